/*
 * A user's interrupt from R during a fit.  The test support stands in for
 * R's interrupt state (capture.h): a simulated interrupt is found pending
 * at the k-th check a call makes.  For every entry point and every k up to
 * the number of checks of an uninterrupted call, the interrupted call must
 * stop at that check, print nothing, set converged to 0, hand the
 * interrupt back to R exactly once, and leave the outputs as far as the
 * fit had got: nothing written while fitting, the coefficients (and the
 * event times) in the variance phase, whose checks all come before the
 * sandwich.  The sanitizer build checks that no path leaks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "cox_fixtures.h"
#include "interrupt.h"
#include "km_fixtures.h"
#include "inverse.h"

namespace {

using fg::CensoringPairing;

struct Outcome {
    std::vector<float> beta, beta_var, event_time, cum_haz_se, beta_if;
    int converged;
    std::string printed;
};

Outcome km_run(const kmt::KmData& d, bool stratified, CensoringPairing pairing, float var_request)
{
    kmt::Outputs o(d.n(), d.p);
    clear_captured();
    if (stratified)
        kmt::call_km_strata(d, o, var_request, 0.0f, pairing);
    else
        kmt::call_km(d, o, var_request, 0.0f);
    return {o.beta, o.beta_var, o.event_time, o.cum_haz_se, o.beta_if, o.converged, captured()};
}

Outcome cox_run(const coxt::CoxData& d, bool stratified, CensoringPairing pairing,
                float var_request)
{
    const coxt::EntryResult r =
        coxt::call_entry(d, stratified, var_request, 0.0f, 7, 3.5f, pairing);
    return {r.beta, r.beta_var, r.event_time, r.cum_haz_se, r.beta_if, r.converged, r.printed};
}

struct Case {
    std::string name;
    std::function<Outcome(float)> run;  // the call, given var_request
};

std::vector<Case> cases()
{
    kmt::KmData strata = kmt::mixed_fixture(2);
    strata.strata = {0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0};
    strata.nstrata = 2;
    const kmt::KmData pooled = kmt::mixed_fixture(2);
    const coxt::CoxData cox = coxt::general_data(), cox_strata = coxt::twin_strata_data();
    const CensoringPairing across = CensoringPairing::across_strata,
                           within = CensoringPairing::within_stratum;
    return {
        {"FGweight_KM", [=](float v) { return km_run(pooled, false, across, v); }},
        {"FGweight_KM_Strata", [=](float v) { return km_run(strata, true, across, v); }},
        {"ketumo_km_strata_within", [=](float v) { return km_run(strata, true, within, v); }},
        {"FGweight_COX", [=](float v) { return cox_run(cox, false, across, v); }},
        {"FGweight_COX_Strata", [=](float v) { return cox_run(cox_strata, true, across, v); }},
        {"ketumo_cox_strata_within", [=](float v) { return cox_run(cox_strata, true, within, v); }},
    };
}

bool all_sentinel(const std::vector<float>& v)
{
    for (float x : v)
        if (!kmt::same_bits(x, kmt::kSentinel)) return false;
    return true;
}

bool same(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (!kmt::same_bits(a[i], b[i])) return false;
    return true;
}

}  // namespace

TEST(Interrupt, EveryCheckOfEveryEntryPointStopsTheCallCleanly)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        simulate_interrupt_after(0);
        c.run(0.0f);
        const long fit_checks = interrupt_checks();
        simulate_interrupt_after(0);
        const Outcome full = c.run(1.0f);
        const long checks = interrupt_checks();
        ASSERT_EQ(full.converged, 7);
        ASSERT_EQ(full.printed, "");
        EXPECT_EQ(interrupts_raised(), 0);
        /* Newton steps (and censoring-model steps) while fitting; at least
         * one owner block in the correction. */
        ASSERT_GT(fit_checks, 0);
        ASSERT_GT(checks, fit_checks);

        for (long k = 1; k <= checks; k++) {
            SCOPED_TRACE(k);
            simulate_interrupt_after(k);
            const Outcome r = c.run(1.0f);
            EXPECT_EQ(interrupt_checks(), k) << "the call went on after the interrupt";
            EXPECT_EQ(interrupts_raised(), 1);
            EXPECT_EQ(r.converged, 0);
            EXPECT_EQ(r.printed, "");
            EXPECT_TRUE(all_sentinel(r.beta_var) && all_sentinel(r.cum_haz_se) &&
                        all_sentinel(r.beta_if));
            if (k <= fit_checks) {
                EXPECT_TRUE(all_sentinel(r.beta));
                EXPECT_TRUE(all_sentinel(r.event_time));
            } else {
                EXPECT_TRUE(same(r.beta, full.beta));
                EXPECT_TRUE(same(r.event_time, full.event_time));
            }
        }

        /* An interrupt that comes after the last check changes nothing. */
        simulate_interrupt_after(checks + 1);
        const Outcome late = c.run(1.0f);
        EXPECT_EQ(interrupts_raised(), 0);
        EXPECT_EQ(late.converged, 7);
        EXPECT_TRUE(same(late.beta, full.beta) && same(late.beta_var, full.beta_var) &&
                    same(late.beta_if, full.beta_if) && same(late.cum_haz_se, full.cum_haz_se));
    }
    simulate_interrupt_after(0);
}

TEST(Interrupt, ALargeCofactorExpansionCanBeInterrupted)
{
    /* Order 20: about 2^20 minors, enough work for the expansion to look
     * for an interrupt on its own. */
    const int k = 20;
    std::vector<std::vector<float>> rows(k, std::vector<float>(k));
    std::vector<float*> a(k);
    for (int i = 0; i < k; i++) {
        for (int j = 0; j < k; j++)
            rows[i][j] = (i == j ? 2.0f : 0.0f) + 0.01f * (float) ((i * 7 + j * 3) % 5);
        a[i] = rows[i].data();
    }
    simulate_interrupt_after(0);
    const float det = Determinant(a.data(), k);
    const long checks = interrupt_checks();
    ASSERT_GT(checks, 0);
    simulate_interrupt_after(checks);
    EXPECT_THROW(Determinant(a.data(), k), fg::Interrupted);
    simulate_interrupt_after(checks + 1);
    EXPECT_TRUE(kmt::same_bits(Determinant(a.data(), k), det));
    simulate_interrupt_after(0);
}
