/*
 * The library keeps no state between or across calls, so two fits running
 * at the same time in two threads must give, bit for bit, what the same
 * fits give one after the other: the same outputs, flags and printed text
 * (the test Rprintf records per thread).  The same holds when either or
 * both threads call as the .Call wrappers do, under a StatusLog, whose
 * logged codes stand for the text (the log is per thread).
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generate.h"
#include "harness.h"

namespace {

void expect_same(const stress::Outcome& alone, const stress::Outcome& together,
                 const stress::DataSet& d)
{
    EXPECT_EQ(alone.printed, together.printed) << stress::describe(d);
    EXPECT_EQ(alone.converged, together.converged) << stress::describe(d);
    EXPECT_EQ(stress::bits(alone.cens_det_flag), stress::bits(together.cens_det_flag))
        << stress::describe(d);
    EXPECT_TRUE(alone.outputs == together.outputs) << "outputs differ: " << stress::describe(d);
    EXPECT_TRUE(together.problems.empty()) << stress::describe(d);
}

/* Runs a and b at the same moment, one per thread, each under a StatusLog
 * when its flag says so. */
void run_together(const stress::DataSet& a, const stress::DataSet& b, stress::Outcome& out_a,
                  stress::Outcome& out_b, bool log_a = false, bool log_b = false)
{
    std::atomic<int> ready{0};
    auto body = [&ready](const stress::DataSet& d, stress::Outcome& out, bool logged) {
        ready++;
        while (ready.load() < 2) {}
        out = stress::run_and_check(d, logged);
    };
    std::thread ta(body, std::cref(a), std::ref(out_a), log_a);
    std::thread tb(body, std::cref(b), std::ref(out_b), log_b);
    ta.join();
    tb.join();
}

}  // namespace

TEST(Reentrancy, TwoThreadsGiveTheSequentialResults)
{
    stress::Generator gen(777);
    const stress::Entry entries[] = {stress::Entry::km, stress::Entry::km_strata,
                                     stress::Entry::cox, stress::Entry::cox_strata};
    /* Fits that mostly converge and run the variance, of a size that keeps
     * both threads busy at once, and a few of the awkward kind. */
    std::vector<stress::DataSet> sets;
    for (int round = 0; round < 4; round++)
        for (stress::Entry e : entries) sets.push_back(gen.tame(e, 60 + 20 * round));
    for (int i = 0; i < 8; i++) sets.push_back(gen.next(entries[i % 4], false));

    std::vector<stress::Outcome> alone;
    int complete = 0;
    for (const stress::DataSet& d : sets) {
        alone.push_back(stress::run_and_check(d));
        complete += alone.back().variance_complete;
    }
    EXPECT_GE(complete, 8) << "too few fits reached the variance for the test to mean much";

    const std::size_t m = sets.size();
    for (std::size_t i = 0; i < m; i++) {
        /* Against a fit of another variant, and against itself. */
        const std::size_t j = (i + 5) % m;
        stress::Outcome a, b;
        run_together(sets[i], sets[j], a, b);
        expect_same(alone[i], a, sets[i]);
        expect_same(alone[j], b, sets[j]);
        run_together(sets[i], sets[i], a, b);
        expect_same(alone[i], a, sets[i]);
        expect_same(alone[i], b, sets[i]);
        /* One thread logging and one printing, then both logging. */
        run_together(sets[i], sets[j], a, b, true, false);
        expect_same(alone[i], a, sets[i]);
        expect_same(alone[j], b, sets[j]);
        run_together(sets[i], sets[i], a, b, true, true);
        expect_same(alone[i], a, sets[i]);
        expect_same(alone[i], b, sets[i]);
    }
}
