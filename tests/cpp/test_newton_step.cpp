/*
 * One Newton-Raphson step of the weighted Fine-Gray partial likelihood:
 *   beta_cur = beta_prev + I^-1 U,
 *   U = sum_t sum_j d_jt (z_j - zbar(t)),
 *   I = sum_t sum_j d_jt (S2(t)/S0(t) - zbar(t) zbar(t)').
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "capture.h"
#include "km_fixtures.h"
#include "inverse.h"

namespace {

using kmt::KmData;
using kmt::kSentinel;
using kmt::LibKm;
using kmt::same_bits;

/* The step written out from the formulas above, in float, subjects then
 * covariates ascending, exp in double; the inverse and the product are the
 * library's matrix utilities, tested on their own. */
std::vector<float> reference_step(const KmData& d, const kmt::RefRiskSets& rs,
                                  const std::vector<float>& beta, bool* ok)
{
    const int n = d.n(), p = d.p;
    auto z = [&](int j, int a) { return d.z[j * p + a]; };
    std::vector<float> r(n);
    for (int j = 0; j < n; j++) {
        float eta = 0.0f;
        for (int a = 0; a < p; a++) eta += beta[a] * z(j, a);
        r[j] = (float) std::exp((double) eta);
    }
    std::vector<float> U(p, 0.0f);
    std::vector<std::vector<float>> I(p, std::vector<float>(p, 0.0f));
    for (int t = 0; t < rs.ntime; t++) {
        float s0 = 0.0f;
        std::vector<float> s1(p, 0.0f), zbar(p, 0.0f);
        std::vector<std::vector<float>> s2(p, std::vector<float>(p, 0.0f)), A = s2;
        for (int j = 0; j < n; j++) {
            const float w = rs.risk_wt[j][t], e = r[j];
            s0 += w * e;
            for (int a = 0; a < p; a++) s1[a] += (w * z(j, a)) * e;
            for (int a = 0; a < p; a++)
                for (int b = 0; b < p; b++) s2[a][b] += ((w * z(j, a)) * z(j, b)) * e;
        }
        if (std::fabs(s0) > 0.0f)
            for (int a = 0; a < p; a++) {
                zbar[a] = s1[a] / s0;
                for (int b = 0; b < p; b++) A[a][b] = s2[a][b] / s0;
            }
        for (int j = 0; j < n; j++) {
            const float dd = rs.event_ind[j][t];
            for (int a = 0; a < p; a++) {
                U[a] += (z(j, a) - zbar[a]) * dd;
                for (int b = 0; b < p; b++) I[a][b] += (A[a][b] - zbar[a] * zbar[b]) * dd;
            }
        }
    }
    std::vector<float*> rows(p);
    for (int a = 0; a < p; a++) rows[a] = I[a].data();
    *ok = std::fabs(Determinant(rows.data(), p)) > 0.0f;
    if (!*ok) return {};
    TNT::Array2D<float> info(p, p);
    TNT::Array2D<float> score(p, 1);
    for (int a = 0; a < p; a++) {
        score[a][0] = U[a];
        for (int b = 0; b < p; b++) info[a][b] = I[a][b];
    }
    TNT::Array2D<float> step = TNT::matmult(invert(info), score);
    std::vector<float> next(p);
    for (int a = 0; a < p; a++) next[a] = beta[a] + step[a][0];
    return next;
}

/* The worked example: two subjects, times 1 and 2, causes 1 and
 * 0, covariate 1 and 0. */
KmData two_subjects()
{
    return KmData({1, 2}, {1, 0}, {1, 0}, 1);
}

KmData mixed(int p)
{
    return kmt::mixed_fixture(p);
}

}  // namespace

TEST(NewtonStep, WorkedExample)
{
    const KmData d = two_subjects();
    LibKm lib(d);
    std::vector<float> prev{0.0f}, cur{kSentinel};
    float fail = 0.0f;
    clear_captured();
    d.pooled().fgest1(lib.ntime, lib.risk_wt.get(), lib.event_ind.get(), prev, cur, &fail, 1);
    EXPECT_EQ(captured(), "");
    EXPECT_TRUE(same_bits(fail, 0.0f));
    EXPECT_TRUE(same_bits(cur[0], 2.0f)) << cur[0];
    EXPECT_TRUE(same_bits(prev[0], 0.0f));
}

TEST(NewtonStep, RaisedFlagNotClearedOnSuccess)
{
    const KmData d = two_subjects();
    LibKm lib(d);
    std::vector<float> prev{0.0f}, cur{kSentinel};
    float fail = 1.0f;
    d.pooled().fgest1(lib.ntime, lib.risk_wt.get(), lib.event_ind.get(), prev, cur, &fail, 1);
    EXPECT_TRUE(same_bits(fail, 1.0f));
    EXPECT_TRUE(same_bits(cur[0], 2.0f));
}

TEST(NewtonStep, FailurePaths)
{
    struct Case {
        std::string name;
        KmData data;
        int ntime_override;  // -1: use riskst's
        std::string message;
    };
    const std::vector<Case> cases = {
        {"p = 0", KmData({1, 2}, {1, 0}, {}, 0), -1, "Dimension too small!\n"},
        {"ntime = 0", two_subjects(), 0, ""},
        {"zero covariate column", KmData({1, 2, 3, 4}, {1, 0, 1, 0}, {1, 0, 0, 0, 2, 0, 1, 0}, 2),
         -1, ""},
        {"no event of interest", KmData({1, 2, 3}, {2, 0, 0}, {1, 0, 2}, 1), -1, ""},
    };
    for (const Case& c : cases) {
        LibKm lib(c.data);
        const int p = c.data.p;
        std::vector<float> prev(p, 0.0f), cur(p, kSentinel);
        float fail = 0.0f;
        const int ntime = c.ntime_override >= 0 ? c.ntime_override : lib.ntime;
        clear_captured();
        c.data.pooled().fgest1(ntime, lib.risk_wt.get(), lib.event_ind.get(), prev, cur, &fail, p);
        EXPECT_EQ(captured(), c.message) << c.name;
        EXPECT_TRUE(same_bits(fail, 1.0f)) << c.name;
        for (int a = 0; a < p; a++) EXPECT_TRUE(same_bits(cur[a], kSentinel)) << c.name;
    }
}

TEST(NewtonStep, MatchesFormulasBitForBit)
{
    for (int p = 1; p <= 3; p++) {
        const KmData d = mixed(p);
        const kmt::RefRiskSets rs = kmt::reference_risk_sets(d);
        LibKm lib(d);
        /* From zero and from a point away from it, so that the risk scores
         * are not all 1. */
        std::vector<std::vector<float>> starts = {std::vector<float>(p, 0.0f), {}};
        for (int a = 0; a < p; a++) starts[1].push_back(0.3f - 0.45f * (float) a);
        for (const std::vector<float>& start : starts) {
            bool ok = false;
            const std::vector<float> expected = reference_step(d, rs, start, &ok);
            ASSERT_TRUE(ok) << "p = " << p;
            std::vector<float> prev = start, cur(p, kSentinel);
            float fail = 0.0f;
            d.pooled().fgest1(lib.ntime, lib.risk_wt.get(), lib.event_ind.get(), prev, cur, &fail,
                              p);
            EXPECT_TRUE(same_bits(fail, 0.0f));
            for (int a = 0; a < p; a++)
                EXPECT_TRUE(same_bits(cur[a], expected[a]))
                    << "p = " << p << ", a = " << a << ": " << cur[a] << " vs " << expected[a];

            /* The stratified data set takes the same step on the same
             * weights. */
            std::vector<float> cur2(p, kSentinel);
            float fail2 = 0.0f;
            d.stratified().fgest1(lib.ntime, lib.risk_wt.get(), lib.event_ind.get(), prev, cur2,
                                  &fail2, p);
            for (int a = 0; a < p; a++) EXPECT_TRUE(same_bits(cur2[a], cur[a]));
        }
    }
}

TEST(NewtonStep, EmptyRiskSetAddsToScoreOnly)
{
    /* An event whose risk set weighs nothing (weights zeroed by hand)
     * adds (z - 0) d to the score and nothing to the information; with
     * another, normal event time the step stays defined. */
    const KmData d({1, 2, 3, 4}, {1, 0, 1, 0}, {1, 0, 0.5f, 2}, 1);
    LibKm lib(d);
    kmt::RefRiskSets rs = kmt::reference_risk_sets(d);
    const int k = rs.time_index[2];
    for (int j = 0; j < d.n(); j++) lib.risk_wt[j][k] = rs.risk_wt[j][k] = 0.0f;
    bool ok = false;
    const std::vector<float> expected = reference_step(d, rs, {0.0f}, &ok);
    ASSERT_TRUE(ok);
    std::vector<float> prev{0.0f}, cur{kSentinel};
    float fail = 0.0f;
    d.pooled().fgest1(lib.ntime, lib.risk_wt.get(), lib.event_ind.get(), prev, cur, &fail, 1);
    EXPECT_TRUE(same_bits(cur[0], expected[0])) << cur[0] << " vs " << expected[0];
}
