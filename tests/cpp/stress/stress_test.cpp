/*
 * Randomized end-to-end stress test of the four entry points.
 *
 * Each entry point is called on a fixed-seed stream of generated data sets
 * (generate.h) and every call is checked by run_and_check (harness.h).
 * Under the sanitizer build the same calls also prove that nothing is read
 * or written outside the caller's arrays (every other data set is given
 * arrays of exactly the owed size, so that AddressSanitizer's redzones
 * surround them), that every allocation is released and that no undefined
 * behaviour occurs.
 *
 * KETUMO_STRESS_COUNT sets the number of data sets per entry point (default
 * 5000), KETUMO_STRESS_SEED the seed.
 */
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "generate.h"
#include "harness.h"

namespace {

long env_or(const char* name, long fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

std::string short_name(const std::string& message)
{
    /* The first line, or the second after "Warning message:". */
    const std::string warning = "Warning message:\n ";
    const std::size_t from = message.compare(0, warning.size(), warning) == 0 ? warning.size() : 0;
    return message.substr(from, message.find('\n', from) - from);
}

void stress_entry(stress::Entry entry)
{
    const long count = env_or("KETUMO_STRESS_COUNT", 5000);
    const std::uint64_t seed = (std::uint64_t) env_or("KETUMO_STRESS_SEED", 20261222);
    stress::Generator gen(seed * 4 + (std::uint64_t) entry);

    std::map<std::string, long> tally;
    int reported = 0;
    for (long i = 0; i < count; i++) {
        const stress::DataSet d = gen.next(entry, i % 2 == 0);
        const stress::Outcome out = stress::run_and_check(d);
        tally[out.failed              ? "failed: " + short_name(out.own_message)
              : out.variance_complete ? "converged, variance complete"
              : out.variance_ran      ? "converged, variance stopped"
                                      : "converged, no variance"]++;
        if (out.variance_ran && out.nevtime > 0) tally["variance with event times"]++;
        if (!out.problems.empty() && reported < 10) {
            reported++;
            std::string all;
            for (const std::string& p : out.problems) all += "\n  - " + p;
            ADD_FAILURE() << "data set " << i << ": " << stress::describe(d) << all
                          << "\n printed: " << out.printed;
        }
    }
    std::cout << stress::entry_name(entry) << ": " << count << " data sets (seed " << seed << ")\n";
    for (const auto& t : tally) std::cout << "  " << t.second << "  " << t.first << "\n";
}

}  // namespace

TEST(Stress, KaplanMeier)
{
    stress_entry(stress::Entry::km);
}
TEST(Stress, StratifiedKaplanMeier)
{
    stress_entry(stress::Entry::km_strata);
}
TEST(Stress, Cox)
{
    stress_entry(stress::Entry::cox);
}
TEST(Stress, StratifiedCox)
{
    stress_entry(stress::Entry::cox_strata);
}
