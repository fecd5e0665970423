/*
 * The outcome protocol (status.h): the table, fg::report with and without
 * a StatusLog, and the entry points called as the .Call wrappers call
 * them, under a log: nothing printed, the logged codes' texts exactly the
 * text the same call prints without one, every output bit for bit the
 * same, and an interrupt logged for the log's owner instead of raised.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "capture.h"
#include "status.h"
#include "stress/generate.h"
#include "stress/harness.h"

TEST(Status, TheTableHasADistinctNameForEveryCode)
{
    std::set<std::string> names;
    for (int i = 0; i < fg::status_count; i++) names.insert(fg::status_table[i].name);
    EXPECT_EQ((int) names.size(), fg::status_count);
    EXPECT_STREQ(fg::status_table[0].name, "converged");
    EXPECT_STREQ(fg::status_text(fg::Status::converged), "");
    EXPECT_STREQ(fg::status_text(fg::Status::interrupted), "");
    EXPECT_STREQ(fg::status_table[fg::status_count - 1].name, "interrupted");
}

TEST(Status, ReportPrintsWithoutALogAndRecordsUnderOne)
{
    clear_captured();
    fg::report(fg::Status::singular);
    fg::report(fg::Status::interrupted);
    EXPECT_EQ(captured(), "Singular matrix!\n");
    clear_captured();
    {
        fg::StatusLog outer;
        fg::report(fg::Status::dimension_too_small);
        {
            fg::StatusLog inner;
            fg::report(fg::Status::singular);
            ASSERT_EQ(inner.size(), 1);
            EXPECT_EQ(inner[0], fg::Status::singular);
        }
        fg::report(fg::Status::km_not_converged);
        ASSERT_EQ(outer.size(), 2);
        EXPECT_EQ(outer[0], fg::Status::dimension_too_small);
        EXPECT_EQ(outer[1], fg::Status::km_not_converged);
        EXPECT_TRUE(outer.has(fg::Status::km_not_converged));
        EXPECT_FALSE(outer.has(fg::Status::singular));
        for (int i = 0; i < fg::StatusLog::capacity; i++) fg::report(fg::Status::singular);
        EXPECT_EQ(outer.size(), fg::StatusLog::capacity);
        EXPECT_EQ(outer.dropped(), 2);
    }
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(fg::StatusLog::current(), nullptr);
}

/* Every entry point, on data sets of every kind the stress test makes:
 * the same outcome logged as printed. */
TEST(Status, LoggedCallsGiveThePrintedCallsOutcomes)
{
    stress::Generator gen(4242);
    const stress::Entry entries[] = {stress::Entry::km, stress::Entry::km_strata,
                                     stress::Entry::cox, stress::Entry::cox_strata};
    int failures = 0, variances = 0;
    for (int i = 0; i < 400; i++) {
        const stress::Entry e = entries[i % 4];
        const stress::DataSet d = i % 2 ? gen.next(e, false) : gen.tame(e, 5 + i % 40);
        const stress::Outcome printed = stress::run_and_check(d);
        const stress::Outcome logged = stress::run_and_check(d, true);
        EXPECT_EQ(printed.printed, logged.printed) << stress::describe(d);
        EXPECT_EQ(printed.converged, logged.converged) << stress::describe(d);
        EXPECT_EQ(stress::bits(printed.cens_det_flag), stress::bits(logged.cens_det_flag));
        EXPECT_TRUE(printed.outputs == logged.outputs) << stress::describe(d);
        EXPECT_TRUE(logged.problems.empty()) << logged.problems.front() << stress::describe(d);
        failures += printed.failed;
        variances += printed.variance_complete;
    }
    EXPECT_GT(failures, 20);
    EXPECT_GT(variances, 20);
}

/* An interrupt under a log is logged, last, and not raised: the log's
 * owner raises it once the call has returned. */
TEST(Status, AnInterruptUnderALogIsLoggedNotRaised)
{
    stress::Generator gen(99);
    const stress::Entry entries[] = {stress::Entry::km, stress::Entry::km_strata,
                                     stress::Entry::cox, stress::Entry::cox_strata};
    for (stress::Entry e : entries) {
        const stress::DataSet d = gen.tame(e, 30);
        for (long k = 1; k <= 3; k++) {
            fg::StatusLog log;
            clear_captured();
            simulate_interrupt_after(k);
            const stress::Outcome out = stress::run_and_check(d, false);
            EXPECT_EQ(interrupts_raised(), 0);
            EXPECT_EQ(out.converged, 0);
            EXPECT_EQ(captured(), "");
            ASSERT_GE(log.size(), 1);
            EXPECT_EQ(log[log.size() - 1], fg::Status::interrupted);
        }
    }
    simulate_interrupt_after(0);
}
