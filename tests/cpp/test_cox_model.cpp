/*
 * One Newton-Raphson step of the Cox model of the censoring times, pooled
 * (ccox) and with a baseline hazard per stratum (ccox_strata).
 *
 * The expected coefficients come from the reference step of
 * cox_fixtures.h or, for the smallest cases, from the step written out by
 * hand below; both keep the library's arithmetic (linear predictor summed
 * in double, everything else in float), so coefficients compare bit for
 * bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "capture.h"
#include "censoring_cox.h"
#include "cox_fixtures.h"

namespace {

using namespace coxt;

struct StepCall {
    Vec gamma_cur;
    RowPtrs cens_ind;
    float cens_fail;
    float det_flag;
    int ntime = 0;
    std::string printed;

    StepCall(int n, int pc, float cens_ind_fill, float fail_in, float det_in)
        : gamma_cur(pc, kSentinel),
          cens_ind(n, n, cens_ind_fill),
          cens_fail(fail_in),
          det_flag(det_in)
    {
    }
};

/* One library step from gamma_prev, on caller-style arrays. */
StepCall lib_step(const CoxData& d, const Vec& gamma_prev, bool stratified,
                  float cens_ind_fill = kSentinel, float fail_in = 0.0f, float det_in = 3.5f)
{
    StepCall c(d.n(), d.pc, cens_ind_fill, fail_in, det_in);
    Vec utime;
    std::vector<int> index;
    distinct(d, utime, index);
    c.ntime = (int) utime.size();
    utime.resize(d.n(), kSentinel);
    Vec prev = gamma_prev;
    clear_captured();
    if (!stratified) {
        const FG_COX data = d.pooled();
        ccox(d.n(), data.time, data.cause, data.zc, utime, c.ntime, prev, c.gamma_cur,
             c.cens_ind.get(), &c.cens_fail, d.pc, &c.det_flag);
    } else {
        const FG_COX_Strata data = d.stratified();
        ccox_strata(d.n(), data.time, data.cause, data.zc, utime, c.ntime, prev, c.gamma_cur,
                    c.cens_ind.get(), &c.cens_fail, d.pc, &c.det_flag, d.nstrata, data.strata);
    }
    c.printed = captured();
    return c;
}

CcoxStep ref_step(const CoxData& d, const Vec& gamma_prev, bool stratified)
{
    Vec utime;
    std::vector<int> index;
    distinct(d, utime, index);
    return ref_ccox_step(d, utime, gamma_prev, stratified);
}

/* cens_ind holds the expected 0/1 for t < ntime and keeps `beyond` after. */
void expect_cens_ind(const StepCall& c, const Mat& expected, float beyond)
{
    const Mat& got = c.cens_ind.rows();
    for (std::size_t j = 0; j < got.size(); j++)
        for (std::size_t t = 0; t < got[j].size(); t++) {
            const float want = (int) t < c.ntime ? expected[j][t] : beyond;
            EXPECT_TRUE(same_bits(got[j][t], want))
                << "cens_ind[" << j << "][" << t << "] = " << got[j][t] << ", expected " << want;
        }
}

CoxData without_censoring(CoxData d)
{
    for (int& c : d.cause)
        if (c == 0) c = 1;
    return d;
}

CoxData with_two_covariates(CoxData d)
{
    Vec zc;
    for (int i = 0; i < d.n(); i++) {
        zc.push_back(d.zc[i]);
        zc.push_back(0.1f * (float) ((i * 7) % 5) - 0.3f);
    }
    d.zc = zc;
    d.pc = 2;
    return d;
}

CoxData scaled_covariate(CoxData d, float scale)
{
    for (float& x : d.zc) x *= scale;
    return d;
}

TEST(CensoringCoxStep, WithoutCensoringsTheInformationIsZeroAndTheStepFails)
{
    const CoxData d = without_censoring(general_data());
    const StepCall c = lib_step(d, {0.0f}, false);
    EXPECT_EQ(c.cens_fail, 1.0f);
    EXPECT_TRUE(same_bits(c.det_flag, 3.5f)) << "a zero determinant is not the near-singular case";
    EXPECT_TRUE(all_sentinel(c.gamma_cur));
    EXPECT_EQ(c.printed, "");
    expect_cens_ind(c, filled(d.n(), c.ntime, 0.0f), kSentinel);
}

TEST(CensoringCoxStep, ACovariateThatIsZeroForEveryoneGivesAZeroDeterminant)
{
    CoxData one = general_data();
    for (float& x : one.zc) x = 0.0f;
    CoxData two = with_two_covariates(general_data());
    for (int i = 0; i < two.n(); i++) two.zc[i * 2 + 1] = 0.0f;
    for (const CoxData& d : {one, two}) {
        SCOPED_TRACE(d.pc);
        ASSERT_TRUE(same_bits(ref_step(d, Vec(d.pc, 0.0f), false).det, 0.0f));
        const StepCall c = lib_step(d, Vec(d.pc, 0.0f), false);
        EXPECT_EQ(c.cens_fail, 1.0f);
        EXPECT_TRUE(same_bits(c.det_flag, 3.5f));
        EXPECT_TRUE(all_sentinel(c.gamma_cur));
        EXPECT_EQ(c.printed, "");
    }
}

/* Scaling zc by s scales the information by s^2: small scales give a
 * positive determinant below 1e-5 (near-singular: the flag is lowered),
 * larger ones a regular step. */
TEST(CensoringCoxStep, ADeterminantBelowTheToleranceLowersTheFlag)
{
    for (float scale : {1e-3f, 2e-3f, 5e-3f, 1.0f}) {
        SCOPED_TRACE(scale);
        const CoxData d = scaled_covariate(general_data(), scale);
        const CcoxStep want = ref_step(d, {0.0f}, false);
        const bool tiny = (double) std::fabs(want.det) < 1e-5;
        ASSERT_GT(std::fabs(want.det), 0.0f);
        if (scale <= 2e-3f) {
            ASSERT_TRUE(tiny) << want.det;
        }
        if (scale == 1.0f) {
            ASSERT_FALSE(tiny);
        }
        const StepCall c = lib_step(d, {0.0f}, false);
        EXPECT_EQ(c.printed, "");
        if (tiny) {
            EXPECT_EQ(c.cens_fail, 1.0f);
            EXPECT_TRUE(same_bits(c.det_flag, 0.0f));
            EXPECT_TRUE(all_sentinel(c.gamma_cur));
        } else {
            EXPECT_TRUE(same_bits(c.cens_fail, 0.0f));
            EXPECT_TRUE(same_bits(c.det_flag, 3.5f));
            EXPECT_TRUE(same_bits(c.gamma_cur, want.gamma_cur));
        }
    }
}

TEST(CensoringCoxStep, NoCovariatesIsReportedOnceAndFails)
{
    CoxData d = general_data();
    d.pc = 0;
    d.zc.clear();
    for (bool stratified : {false, true}) {
        SCOPED_TRACE(stratified);
        const StepCall c = lib_step(d, {}, stratified);
        EXPECT_EQ(c.printed, "Dimension too small!\n");
        EXPECT_EQ(c.cens_fail, 1.0f);
        EXPECT_TRUE(same_bits(c.det_flag, 3.5f));
        /* cens_ind is written before the dimension test */
        expect_cens_ind(c, ref_step(d, {}, stratified).cens_ind, kSentinel);
    }
}

/* Two censorings at time 1 share the risk set {0, 1, 2}; each adds its own
 * term (zc_j - zbar) to the score and A - zbar^2 to the information. */
TEST(CensoringCoxStep, TiedCensoringsEachAddTheirOwnTerm)
{
    CoxData d;
    d.time = {1, 1, 2};
    d.cause = {0, 0, 1};
    d.z = {0, 0, 0};
    d.zc = {1.0f, 0.0f, 0.0f};
    const float s0 = 3.0f, s1 = 1.0f, s2 = 1.0f;
    const float zbar = s1 / s0, A = s2 / s0, B = zbar * zbar;
    float score = 0.0f, info = 0.0f;
    score += (1.0f - zbar) * 1.0f;
    info += (A - B) * 1.0f;
    score += (0.0f - zbar) * 1.0f;
    info += (A - B) * 1.0f;
    const float gamma = 0.0f + (1.0f / info) * score;

    const StepCall c = lib_step(d, {0.0f}, false);
    ASSERT_TRUE(same_bits(c.cens_fail, 0.0f));
    EXPECT_TRUE(same_bits(c.gamma_cur[0], gamma)) << c.gamma_cur[0] << " vs " << gamma;
    /* one term for the tied pair would give a different step */
    EXPECT_FALSE(same_bits(c.gamma_cur[0], 0.0f + (1.0f / (A - B)) * (1.0f - zbar)));
    expect_cens_ind(c, {{1, 0}, {1, 0}, {0, 0}}, kSentinel);
}

/* Steps away from zero, where the linear predictor summed in double over
 * float products matters: the fixtures are chosen so that at least one
 * risk score differs from the one an all-float sum would give. */
TEST(CensoringCoxStep, StepsFromNonZeroCoefficientsMatchTheReference)
{
    struct Case {
        CoxData d;
        Vec gamma_prev;
    };
    const std::vector<Case> cases = {
        {general_data(), {0.8f}},
        {general_data(), {-1.7f}},
        {with_two_covariates(general_data()), {0.37f, -1.3f}},
        {with_two_covariates(general_data()), {-2.1f, 0.61f}},
    };
    bool sensitive = false;
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.gamma_prev[0]);
        const CcoxStep want = ref_step(cs.d, cs.gamma_prev, false);
        ASSERT_FALSE(want.fail);
        const StepCall c = lib_step(cs.d, cs.gamma_prev, false);
        EXPECT_TRUE(same_bits(c.cens_fail, 0.0f));
        EXPECT_TRUE(same_bits(c.gamma_cur, want.gamma_cur));
        expect_cens_ind(c, want.cens_ind, kSentinel);
        for (int j = 0; j < cs.d.n(); j++) {
            double dsum = 0.0;
            float fsum = 0.0f;
            for (int l = 0; l < cs.d.pc; l++) {
                dsum += (double) (cs.gamma_prev[l] * cs.d.ZC(j, l));
                fsum += cs.gamma_prev[l] * cs.d.ZC(j, l);
            }
            if (!same_bits((float) std::exp(dsum), (float) std::exp((double) fsum)))
                sensitive = true;
        }
    }
    EXPECT_TRUE(sensitive) << "no fixture distinguishes a double from a float linear predictor";
}

TEST(CensoringCoxStep, CensoringIndicatorsAreRewrittenWithTheSameContent)
{
    const CoxData d = general_data();
    const CcoxStep want = ref_step(d, {0.25f}, false);
    /* a caller's garbage inside the used columns is overwritten, the rest
     * of each row is left alone */
    StepCall c = lib_step(d, {0.25f}, false, 9.0f);
    expect_cens_ind(c, want.cens_ind, 9.0f);
    const Mat first = c.cens_ind.rows();
    Vec utime;
    std::vector<int> index;
    distinct(d, utime, index);
    utime.resize(d.n(), kSentinel);
    const FG_COX data = d.pooled();
    Vec prev = c.gamma_cur;
    ccox(d.n(), data.time, data.cause, data.zc, utime, c.ntime, prev, c.gamma_cur, c.cens_ind.get(),
         &c.cens_fail, d.pc, &c.det_flag);
    for (int j = 0; j < d.n(); j++) EXPECT_TRUE(same_bits(c.cens_ind.rows()[j], first[j])) << j;
}

/* ---------------------------------------------------------------------
 * The stratified step.
 */

TEST(StratifiedCensoringCoxStep, OneStratumIsThePooledStep)
{
    CoxData pc0 = general_data();
    pc0.pc = 0;
    pc0.zc.clear();
    CoxData zero = general_data();
    for (float& x : zero.zc) x = 0.0f;
    struct Case {
        const char* name;
        CoxData d;
        Vec gamma_prev;
    };
    const std::vector<Case> cases = {
        {"regular", general_data(), {0.0f}},
        {"from 0.8", general_data(), {0.8f}},
        {"symmetric", symmetric_data(), {0.0f}},
        {"two covariates", with_two_covariates(general_data()), {0.37f, -1.3f}},
        {"no censoring", without_censoring(general_data()), {0.0f}},
        {"zero covariate", zero, {0.0f}},
        {"tiny determinant", scaled_covariate(general_data(), 1e-3f), {0.0f}},
        {"no covariates", pc0, {}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        const StepCall a = lib_step(cs.d, cs.gamma_prev, false);
        const StepCall b = lib_step(cs.d, cs.gamma_prev, true);
        EXPECT_TRUE(same_bits(a.gamma_cur, b.gamma_cur));
        EXPECT_TRUE(same_bits(a.cens_fail, b.cens_fail));
        EXPECT_TRUE(same_bits(a.det_flag, b.det_flag));
        EXPECT_EQ(a.printed, b.printed);
        for (int j = 0; j < cs.d.n(); j++)
            EXPECT_TRUE(same_bits(a.cens_ind.rows()[j], b.cens_ind.rows()[j]));
    }
}

/* Stratum 1 holds only early times, so at the later distinct times its
 * risk set is empty and adds nothing, while stratum 0's terms are taken
 * against stratum 0's own means. */
TEST(StratifiedCensoringCoxStep, StrataMatchTheReferenceAndAnEmptyStratumAddsNothing)
{
    CoxData d;
    d.time = {1, 1, 2, 2, 3, 3, 4, 5, 6, 6};
    d.cause = {0, 1, 0, 2, 0, 1, 0, 0, 1, 0};
    d.strata = {1, 0, 0, 1, 1, 0, 0, 0, 0, 0};
    d.nstrata = 2;
    d.z.assign(d.n(), 0.0f);
    d.zc = {0.4f, -0.2f, 1.1f, 0.3f, -0.7f, 0.9f, 0.2f, -0.5f, 0.6f, 1.3f};
    for (const Vec& g : {Vec{0.0f}, Vec{0.45f}, Vec{-1.2f}}) {
        SCOPED_TRACE(g[0]);
        const CcoxStep want = ref_step(d, g, true);
        ASSERT_FALSE(want.fail);
        const StepCall c = lib_step(d, g, true);
        EXPECT_TRUE(same_bits(c.cens_fail, 0.0f));
        EXPECT_TRUE(same_bits(c.gamma_cur, want.gamma_cur));
        expect_cens_ind(c, want.cens_ind, kSentinel);
        /* the strata really are separate: the pooled step differs */
        EXPECT_FALSE(same_bits(c.gamma_cur, ref_step(d, g, false).gamma_cur));
    }
}

/* Subjects of a stratum without censorings add only zero terms: the step
 * equals the one without them (their times are times of the others, so
 * the distinct times are the same). */
TEST(StratifiedCensoringCoxStep, AStratumWithoutCensoringsLeavesTheStepUnchanged)
{
    const CoxData base = general_data();
    struct Row {
        float time;
        int cause;
        float z, zc;
        int stratum;
    };
    std::vector<Row> rows;
    for (int i = 0; i < base.n(); i++)
        rows.push_back({base.time[i], base.cause[i], base.z[i], base.zc[i], 0});
    rows.push_back({1.5f, 1, 0.0f, 2.5f, 1});
    rows.push_back({3.0f, 2, 0.0f, 1.5f, 1});
    rows.push_back({6.0f, 1, 0.0f, 0.5f, 1});
    rows.push_back({7.0f, 2, 0.0f, -0.5f, 1});
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.time < b.time; });
    CoxData merged;
    merged.nstrata = 2;
    for (const Row& r : rows) {
        merged.time.push_back(r.time);
        merged.cause.push_back(r.cause);
        merged.z.push_back(r.z);
        merged.zc.push_back(r.zc);
        merged.strata.push_back(r.stratum);
    }
    ASSERT_EQ(merged.n(), base.n() + 4);
    for (int i = 1; i < merged.n(); i++) ASSERT_LE(merged.time[i - 1], merged.time[i]);
    for (const Vec& g : {Vec{0.0f}, Vec{0.6f}}) {
        const StepCall a = lib_step(base, g, false);
        const StepCall b = lib_step(merged, g, true);
        ASSERT_TRUE(same_bits(a.cens_fail, 0.0f));
        EXPECT_TRUE(same_bits(a.gamma_cur, b.gamma_cur))
            << a.gamma_cur[0] << " vs " << b.gamma_cur[0];
    }
}

}  // namespace
