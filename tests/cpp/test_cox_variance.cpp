/*
 * Sandwich variance with Cox-model censoring weights: FG_COX::fgest2cox
 * and FG_COX_Strata::fgest2cox.
 *
 * The inputs are the risk sets and censoring-model results of the
 * reference weights (cox_fixtures.h) or arrays set up by hand; the
 * expected outputs come from the reference variance, which writes out
 * the score residuals, the censoring martingales and the correction psi
 * from their definitions with the library's float order.  Outputs are
 * compared bit for bit, together with the messages and cens_info_fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "capture.h"
#include "cox_fixtures.h"

namespace {

using namespace coxt;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

/* Seven subjects: an event and a censoring tied at 2, a competing event
 * at 3, censorings at 2, 4 and 6. */
CoxData seven()
{
    CoxData d;
    d.time = {1, 2, 2, 3, 4, 5, 6};
    d.cause = {1, 0, 1, 2, 0, 1, 0};
    d.p = 1;
    d.z = {0.5f, -1.0f, 1.0f, 0.25f, 0.0f, -0.5f, 1.0f};
    d.pc = 1;
    d.zc = {0.3f, 0.9f, -0.4f, 0.6f, -0.2f, 0.1f, 0.8f};
    return d;
}

/* A second regression covariate chosen so that the float inverse of the
 * information is not exactly symmetric: the hazard influence then shows
 * whether f takes the rows or the columns of the inverse. */
CoxData with_second_z(CoxData d)
{
    Vec z;
    for (int i = 0; i < d.n(); i++) {
        z.push_back(d.z[i]);
        z.push_back(0.1f * (float) ((i * 2 + 4) % 7) - 0.35f);
    }
    d.z = z;
    d.p = 2;
    return d;
}

Vec beta_for(const CoxData& d)
{
    return d.p == 1 ? Vec{0.3f} : Vec{0.3f, -0.45f};
}

VarianceInput fitted_input(const CoxData& d, bool stratified)
{
    const CoxWeights w = ref_cox_weights(d, stratified);
    EXPECT_FALSE(w.fit.fail);
    return input_from(w, beta_for(d));
}

void expect_same(const VarianceOutput& got, const VarianceOutput& want)
{
    EXPECT_EQ(got.printed, want.printed);
    EXPECT_TRUE(same_bits(got.cens_info_fail, want.cens_info_fail)) << got.cens_info_fail;
    EXPECT_TRUE(same_bits(got.beta_var, want.beta_var));
    EXPECT_TRUE(same_bits(got.event_time, want.event_time));
    EXPECT_TRUE(same_bits(got.cum_haz, want.cum_haz));
    EXPECT_TRUE(same_bits(got.cum_haz_se, want.cum_haz_se));
    EXPECT_TRUE(same_bits(got.cum_haz_if, want.cum_haz_if));
    EXPECT_TRUE(same_bits(got.beta_if, want.beta_if));
    for (std::size_t a = 0; a < got.beta_var.size(); a++)
        EXPECT_TRUE(same_bits(got.beta_var[a], want.beta_var[a]))
            << "beta_var[" << a << "] = " << got.beta_var[a] << ", expected " << want.beta_var[a];
}

/* Only event_time and cum_haz written. */
void expect_stopped_after_sweep(const VarianceOutput& got, const VarianceOutput& want)
{
    EXPECT_TRUE(same_bits(got.event_time, want.event_time));
    EXPECT_TRUE(same_bits(got.cum_haz, want.cum_haz));
    EXPECT_FALSE(all_sentinel(got.event_time));
    EXPECT_TRUE(all_sentinel(got.beta_var));
    EXPECT_TRUE(all_sentinel(got.cum_haz_se));
    EXPECT_TRUE(all_sentinel(got.cum_haz_if));
    EXPECT_TRUE(all_sentinel(got.beta_if));
}

TEST(CoxVariance, PooledOutputsMatchTheReference)
{
    for (const CoxData& d : {seven(), with_second_z(seven()), general_data()}) {
        const VarianceInput in = fitted_input(d, false);
        for (float skip : {0.0f, -0.0f, 1.0f, kNaN}) {
            SCOPED_TRACE(testing::Message() << "n " << d.n() << " p " << d.p << " skip " << skip);
            const VarianceOutput want = ref_fgest2cox(d, in, skip, false);
            ASSERT_EQ(want.printed, "");
            expect_same(lib_fgest2cox(d, in, skip, false), want);
        }
        if (d.p == 2) {
            const Mat& inv = ref_fgest2cox(d, in, 0.0f, false).info_inv;
            EXPECT_FALSE(same_bits(inv[0][1], inv[1][0]))
                << "the fixture no longer tells rows from columns";
        }
        /* the correction changes the variance */
        EXPECT_FALSE(same_bits(ref_fgest2cox(d, in, 0.0f, false).beta_var,
                               ref_fgest2cox(d, in, 1.0f, false).beta_var));
    }
}

/* Every risk score underflows to 0, so s0 = 0 at the event times: the
 * hazard takes the quotients as they fall (1 / 0 = inf) instead of
 * keeping the caller's values, and the all-zero information is
 * singular. */
TEST(CoxVariance, EventTimesWithAnEmptyRiskSetAreDividedAnyway)
{
    CoxData d = seven();
    for (float& z : d.z) z = 1.0f;
    VarianceInput in = fitted_input(d, false);
    in.beta = {-200.0f};
    ASSERT_EQ((float) std::exp(-200.0), 0.0f);
    for (float skip : {0.0f, 1.0f}) {
        SCOPED_TRACE(skip);
        const VarianceOutput want = ref_fgest2cox(d, in, skip, false);
        const VarianceOutput got = lib_fgest2cox(d, in, skip, false);
        EXPECT_EQ(got.printed, "Singular matrix!\n");
        EXPECT_TRUE(std::isinf(got.cum_haz[0])) << got.cum_haz[0];
        EXPECT_TRUE(std::isinf(got.cum_haz[1]) || std::isnan(got.cum_haz[1]));
        EXPECT_TRUE(same_bits(got.cens_info_fail, 0.0f));
        expect_stopped_after_sweep(got, want);
    }
}

/* The same input with no censoring covariates. */
CoxData without_covariates(const CoxData& d, VarianceInput& in)
{
    CoxData c = d;
    c.pc = 0;
    c.zc.clear();
    in.gamma.clear();
    in.cens_info.clear();
    for (Mat& m : in.czbar) m.clear();
    return c;
}

TEST(CoxVariance, NoCensoringCovariatesFailTheCensoringTestOnlyWithTheCorrection)
{
    VarianceInput in = fitted_input(seven(), false);
    const CoxData d = without_covariates(seven(), in);
    const VarianceOutput with = lib_fgest2cox(d, in, 0.0f, false);
    EXPECT_EQ(with.printed, "Dimension too small!\n");
    EXPECT_EQ(with.cens_info_fail, 1.0f);
    expect_stopped_after_sweep(with, ref_fgest2cox(d, in, 0.0f, false));

    const VarianceOutput without = lib_fgest2cox(d, in, 1.0f, false);
    EXPECT_EQ(without.printed, "");
    EXPECT_TRUE(same_bits(without.cens_info_fail, 0.0f));
    expect_same(without, ref_fgest2cox(d, in, 1.0f, false));

    /* the stratified routine tests on every call */
    for (float skip : {0.0f, 1.0f}) {
        const VarianceOutput s = lib_fgest2cox(d, in, skip, true);
        EXPECT_EQ(s.printed, "Dimension too small!\n");
        EXPECT_EQ(s.cens_info_fail, 1.0f);
        expect_stopped_after_sweep(s, ref_fgest2cox(d, in, skip, true));
    }
}

TEST(CoxVariance, ASingularRegressionInformationLeavesTheCensoringFlagAlone)
{
    CoxData zero = seven();
    for (float& z : zero.z) z = 0.0f;
    CoxData p0 = seven();
    p0.p = 0;
    p0.z.clear();
    struct Case {
        CoxData d;
        Vec beta;
        const char* printed;
    };
    for (const Case& cs : {Case{zero, {0.3f}, "Singular matrix!\n"},
                           Case{p0, {}, "Dimension too small!\nSingular matrix!\n"}})
        for (bool stratified : {false, true})
            for (float skip : {0.0f, 1.0f}) {
                SCOPED_TRACE(testing::Message() << cs.d.p << stratified << skip);
                VarianceInput in = input_from(ref_cox_weights(cs.d, stratified), cs.beta);
                const VarianceOutput got = lib_fgest2cox(cs.d, in, skip, stratified, kSentinel);
                EXPECT_EQ(got.printed, cs.printed);
                EXPECT_TRUE(same_bits(got.cens_info_fail, kSentinel));
                expect_stopped_after_sweep(got,
                                           ref_fgest2cox(cs.d, in, skip, stratified, kSentinel));
            }
}

/* The pooled routine examines the censoring information only with the
 * correction, and needs no more than a non-zero determinant. */
TEST(CoxVariance, PooledCensoringInformationTest)
{
    const CoxData d = seven();
    const VarianceInput fitted = fitted_input(d, false);
    for (float info : {0.0f, -0.0f, kNaN, 5e-5f, -3e-6f}) {
        SCOPED_TRACE(info);
        VarianceInput in = fitted;
        in.cens_info = {{info}};
        const bool passes = std::fabs(info) > 0.0f;
        const VarianceOutput got = lib_fgest2cox(d, in, 0.0f, false);
        const VarianceOutput want = ref_fgest2cox(d, in, 0.0f, false);
        EXPECT_EQ(got.cens_info_fail, passes ? 0.0f : 1.0f);
        if (passes) {
            expect_same(got, want);
        } else {
            EXPECT_EQ(got.printed, "");
            expect_stopped_after_sweep(got, want);
        }
        /* without the correction the matrix is not looked at */
        const VarianceOutput off = lib_fgest2cox(d, in, 1.0f, false, kSentinel);
        EXPECT_TRUE(same_bits(off.cens_info_fail, kSentinel));
        expect_same(off, ref_fgest2cox(d, in, 1.0f, false, kSentinel));
    }
}

/* ---------------------------------------------------------------------
 * The stratified routine.
 */

TEST(StratifiedCoxVariance, TheCensoringInformationIsTestedAgainstOneTenThousandthOnEveryCall)
{
    const CoxData d = seven();
    const VarianceInput fitted = fitted_input(d, true);
    ASSERT_GT(std::fabs(fitted.cens_info[0][0]), 1e-4f);
    /* 1e-4f lies just below 1e-4 in double, so it fails too */
    ASSERT_LT((double) 1e-4f, 1e-4);
    struct Case {
        float info;
        bool passes;
    };
    for (const Case cs :
         {Case{0.0f, false}, Case{5e-5f, false}, Case{-5e-5f, false}, Case{1e-4f, false},
          Case{kNaN, false}, Case{std::nextafter(1e-4f, 1.0f), true}, Case{-2e-4f, true}})
        for (float skip : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << cs.info << " skip " << skip);
            VarianceInput in = fitted;
            in.cens_info = {{cs.info}};
            const VarianceOutput got = lib_fgest2cox(d, in, skip, true);
            const VarianceOutput want = ref_fgest2cox(d, in, skip, true);
            EXPECT_EQ(got.cens_info_fail, cs.passes ? 0.0f : 1.0f);
            EXPECT_EQ(got.printed, "");
            if (cs.passes)
                expect_same(got, want);
            else
                expect_stopped_after_sweep(got, want);
        }
}

TEST(StratifiedCoxVariance, OneStratumGivesThePooledResults)
{
    for (const CoxData& d : {seven(), with_second_z(seven()), general_data()}) {
        const VarianceInput in = fitted_input(d, false);
        ASSERT_GT((double) std::fabs(det_of(in.cens_info)), 1e-4);
        for (float skip : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << d.n() << " " << d.p << " skip " << skip);
            expect_same(lib_fgest2cox(d, in, skip, true), lib_fgest2cox(d, in, skip, false));
        }
    }
}

/* Stratum 0 holds the competing event (subject 1, time 2); stratum 1
 * holds most censorings.  Stratum 1's censoring martingales enter the
 * correction of subject 1 through the pairing over all subjects, and
 * stratum 0 has nobody at risk at the last two times. */
CoxData two_strata()
{
    CoxData d;
    d.time = {1, 2, 3, 4, 5, 6, 7, 8};
    d.cause = {1, 2, 0, 0, 0, 1, 0, 1};
    d.strata = {0, 0, 1, 0, 1, 0, 1, 1};
    d.nstrata = 2;
    d.p = 1;
    d.z = {0.5f, 1.0f, -0.5f, 0.0f, 1.5f, -1.0f, 0.25f, 0.75f};
    d.pc = 1;
    d.zc = {0.2f, -0.3f, 0.8f, -0.6f, -0.4f, 0.5f, 0.1f, 0.7f};
    return d;
}

TEST(StratifiedCoxVariance, TheCorrectionPairsSubjectsAcrossStrata)
{
    const CoxData d = two_strata();
    const VarianceInput in = fitted_input(d, true);
    ASSERT_GT((double) std::fabs(det_of(in.cens_info)), 1e-4);
    const VarianceOutput want = ref_fgest2cox(d, in, 0.0f, true);
    ASSERT_EQ(want.printed, "");
    expect_same(lib_fgest2cox(d, in, 0.0f, true), want);
    expect_same(lib_fgest2cox(d, in, 1.0f, true), ref_fgest2cox(d, in, 1.0f, true));

    /* the fixture tells the pairing over all subjects from the pairing
     * within strata: the stratum-1 subjects' psi, which comes only through
     * the competing event of stratum 0, loses its part through their
     * baseline hazard */
    const VarianceOutput within =
        ref_fgest2cox(d, in, 0.0f, true, 0.0f, fg::CensoringPairing::within_stratum);
    EXPECT_FALSE(same_bits(within.beta_var, want.beta_var));
    bool cross = false;
    for (int m = 0; m < d.n(); m++)
        if (d.stratum(m) == 1 && !same_bits(want.psi[m][0], within.psi[m][0])) cross = true;
    EXPECT_TRUE(cross);
}

/* The within-stratum form: the part of psi through the baseline hazards
 * pairs only subjects of one stratum, the part through the shared
 * coefficients every two subjects. */
TEST(StratifiedCoxVariance, WithinStrataOutputsMatchTheReference)
{
    for (const CoxData& d : {two_strata(), twin_strata_data(), with_second_z(two_strata())}) {
        const VarianceInput in = fitted_input(d, true);
        ASSERT_GT((double) std::fabs(det_of(in.cens_info)), 1e-4);
        for (float skip : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << "n " << d.n() << " p " << d.p << " skip " << skip);
            const VarianceOutput want =
                ref_fgest2cox(d, in, skip, true, 0.0f, fg::CensoringPairing::within_stratum);
            ASSERT_EQ(want.printed, "");
            expect_same(
                lib_fgest2cox(d, in, skip, true, 0.0f, fg::CensoringPairing::within_stratum), want);
        }
    }
}

TEST(StratifiedCoxVariance, WithinOneStratumIsTheAcrossFormBitForBit)
{
    for (const CoxData& d : {seven(), with_second_z(seven()), general_data()}) {
        const VarianceInput in = fitted_input(d, true);
        SCOPED_TRACE(testing::Message() << d.n() << " " << d.p);
        expect_same(lib_fgest2cox(d, in, 0.0f, true, 0.0f, fg::CensoringPairing::within_stratum),
                    lib_fgest2cox(d, in, 0.0f, true));
    }
}

/* ketumo_cox_strata_within is FGweight_COX_Strata but for the pairing: the
 * same fit, flags and messages; the variance at the fitted beta is the
 * within-stratum reference. */
TEST(StratifiedCoxVariance, WithinStrataThroughItsEntryPoint)
{
    const CoxData d = twin_strata_data();
    const EntryResult across = call_entry(d, true, 1.0f, 0.0f);
    const EntryResult within =
        call_entry(d, true, 1.0f, 0.0f, 7, 3.5f, fg::CensoringPairing::within_stratum);
    EXPECT_EQ(within.converged, 7);
    EXPECT_EQ(within.printed, "");
    EXPECT_TRUE(same_bits(within.cens_det_flag, across.cens_det_flag));
    EXPECT_TRUE(same_bits(within.beta, across.beta));
    VarianceInput in = fitted_input(d, true);
    in.beta = within.beta;
    const VarianceOutput want =
        ref_fgest2cox(d, in, 0.0f, true, 0.0f, fg::CensoringPairing::within_stratum);
    EXPECT_TRUE(same_bits(within.beta_var, want.beta_var));
    EXPECT_TRUE(same_bits(within.beta_if, want.beta_if));
    EXPECT_TRUE(same_bits(within.cum_haz_if, want.cum_haz_if));
    EXPECT_FALSE(same_bits(within.beta_var, across.beta_var));

    /* the failure paths print what FGweight_COX_Strata prints */
    CoxData bad = d;
    bad.strata[3] = 2;
    CoxData none = d;
    for (int& c : none.cause)
        if (c == 1) c = 2;
    for (const CoxData& f : {bad, none}) {
        const EntryResult a = call_entry(f, true, 1.0f, 0.0f);
        const EntryResult b =
            call_entry(f, true, 1.0f, 0.0f, 7, 3.5f, fg::CensoringPairing::within_stratum);
        EXPECT_NE(a.printed, "");
        EXPECT_EQ(b.printed, a.printed);
        EXPECT_EQ(b.converged, a.converged);
        EXPECT_TRUE(same_bits(b.beta, a.beta) && same_bits(b.beta_var, a.beta_var));
    }
}

}  // namespace
