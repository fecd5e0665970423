/*
 * Risk sets and weights from a Cox model of the censoring times:
 * FG_COX::riskst and FG_COX_Strata::riskst.
 *
 * Each subject has its own censoring curve G_j(t) = exp(-L(t) rc_j), with
 * rc_j = exp(zc_j' gamma) and L the Breslow cumulative censoring hazard
 * (of the subject's stratum).  A subject under observation has weight 1;
 * after a competing event at T_j it keeps G_j(t) / G_j(T_j).  Expected
 * values come from the reference of cox_fixtures.h and, where the
 * mathematics allows a closed form, from that form written out here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "capture.h"
#include "cox_fixtures.h"

namespace {

using namespace coxt;

/* Row j of a caller matrix: columns k < ntime as expected, the rest
 * untouched. */
void expect_columns(const Mat& got, const Mat& want, int ntime, const char* what)
{
    for (std::size_t j = 0; j < got.size(); j++)
        for (std::size_t k = 0; k < got[j].size(); k++) {
            const float w = (int) k < ntime ? want[j][k] : kSentinel;
            EXPECT_TRUE(same_bits(got[j][k], w))
                << what << "[" << j << "][" << k << "] = " << got[j][k] << ", expected " << w;
        }
}

void expect_vector(const Vec& got, const Vec& want_head, const char* what)
{
    for (std::size_t k = 0; k < got.size(); k++) {
        const float w = k < want_head.size() ? want_head[k] : kSentinel;
        EXPECT_TRUE(same_bits(got[k], w))
            << what << "[" << k << "] = " << got[k] << ", expected " << w;
    }
}

Vec column(const Mat& m, int s)
{
    Vec v;
    for (const Vec& row : m) v.push_back(row[s]);
    return v;
}

void expect_common(const CoxData& d, const LibWeights& lib, const CoxWeights& ref)
{
    ASSERT_EQ(lib.ntime, ref.ntime);
    expect_vector(lib.utime, ref.utime, "utime");
    expect_columns(lib.cens_ind.rows(), ref.cens_ind, ref.ntime, "cens_ind");
    if (ref.fit.fail) return;
    EXPECT_TRUE(same_bits(lib.cens_fail, 0.0f));
    EXPECT_TRUE(same_bits(lib.gamma, ref.gamma));
    expect_columns(lib.event_ind.rows(), ref.event_ind, ref.ntime, "event_ind");
    expect_columns(lib.risk_wt.rows(), ref.risk_wt, ref.ntime, "risk_wt");
    for (int u = 0; u < d.pc; u++)
        EXPECT_TRUE(same_bits(lib.cens_info.rows()[u], ref.cens_info[u])) << u;
}

void expect_pooled(const CoxData& d, const LibWeights& lib, const CoxWeights& ref)
{
    expect_common(d, lib, ref);
    if (ref.fit.fail) return;
    expect_vector(lib.ncens, column(ref.ncens, 0), "ncens");
    expect_vector(lib.nrisk, column(ref.nrisk, 0), "nrisk");
    expect_vector(lib.cumhaz, column(ref.cumhaz, 0), "cens_cumhaz");
    const Mat& z = lib.czbar.rows();
    for (int k = 0; k < d.n(); k++)
        for (std::size_t l = 0; l < z[k].size(); l++) {
            const float w = (k < ref.ntime && (int) l < d.pc) ? ref.czbar[k][l][0] : kSentinel;
            EXPECT_TRUE(same_bits(z[k][l], w)) << "cens_zbar[" << k << "][" << l << "]";
        }
}

void expect_stratified(const CoxData& d, const LibWeights& lib, const CoxWeights& ref)
{
    expect_common(d, lib, ref);
    if (ref.fit.fail) return;
    for (int k = 0; k < d.n(); k++)
        for (int s = 0; s < d.nstrata; s++) {
            const bool used = k < ref.ntime;
            EXPECT_TRUE(same_bits(lib.ncens_s.rows()[k][s], used ? ref.ncens[k][s] : kSentinel))
                << k << "," << s;
            EXPECT_TRUE(same_bits(lib.nrisk_s.rows()[k][s], used ? ref.nrisk[k][s] : kSentinel))
                << k << "," << s;
            EXPECT_TRUE(same_bits(lib.cumhaz_s.rows()[k][s], used ? ref.cumhaz[k][s] : kSentinel))
                << "cens_cumhaz[" << k << "][" << s << "] = " << lib.cumhaz_s.rows()[k][s];
            for (int l = 0; l < d.pc; l++)
                EXPECT_TRUE(
                    same_bits(lib.czbar_s.at(k, l, s), used ? ref.czbar[k][l][s] : kSentinel))
                    << "cens_zbar[" << k << "][" << l << "][" << s << "]";
        }
}

CoxData with_two_covariates(CoxData d)
{
    Vec zc;
    for (int i = 0; i < d.n(); i++) {
        zc.push_back(d.zc[i]);
        zc.push_back(0.2f * (float) ((i * 3) % 4) - 0.25f);
    }
    d.zc = zc;
    d.pc = 2;
    return d;
}

/* A subject with a negative code is only ever at risk. */
CoxData with_negative_code(CoxData d)
{
    d.cause[6] = -1;
    return d;
}

TEST(CoxWeights, PooledWeightsMatchTheReference)
{
    for (const CoxData& d : {general_data(), symmetric_data(), with_two_covariates(general_data()),
                             with_negative_code(general_data())}) {
        SCOPED_TRACE(d.n() * 10 + d.pc);
        const CoxWeights ref = ref_cox_weights(d, false);
        ASSERT_FALSE(ref.fit.fail);
        LibWeights lib(d);
        clear_captured();
        run_pooled_riskst(d, lib);
        EXPECT_EQ(captured(), "");
        EXPECT_TRUE(same_bits(lib.det_flag, 3.5f));
        expect_pooled(d, lib, ref);
    }
}

/* With a zero censoring score at gamma = 0 the fit stops after one step
 * at gamma = 0: every censoring score is 1, the hazard is the running sum
 * of censored / at risk and every curve is exp(-hazard). */
TEST(CoxWeights, ZeroCoefficientsReduceEveryCurveToTheNelsonAalenForm)
{
    const CoxData d = symmetric_data();
    LibWeights lib(d);
    run_pooled_riskst(d, lib);
    ASSERT_TRUE(same_bits(lib.cens_fail, 0.0f));
    ASSERT_EQ(lib.ntime, 5);
    EXPECT_TRUE(same_bits(lib.gamma[0], 0.0f));

    /* utime 0.5 1 2 3 4; at risk 9 8 6 4 2; censored 0 2 0 0 2 */
    const Vec nrisk = {9, 8, 6, 4, 2}, ncens = {0, 2, 0, 0, 2};
    Vec H(5);
    H[0] = ncens[0] / nrisk[0];
    for (int k = 1; k < 5; k++) H[k] = ncens[k] / nrisk[k] + H[k - 1];
    expect_vector(lib.nrisk, nrisk, "nrisk");
    expect_vector(lib.ncens, ncens, "ncens");
    expect_vector(lib.cumhaz, H, "cens_cumhaz");
    /* zero before the first censoring, carried where nobody is censored */
    EXPECT_TRUE(same_bits(lib.cumhaz[0], 0.0f));
    EXPECT_TRUE(same_bits(lib.cumhaz[2], lib.cumhaz[1]));
    EXPECT_TRUE(same_bits(lib.cumhaz[3], lib.cumhaz[1]));

    Vec G(5);
    for (int k = 0; k < 5; k++) G[k] = (float) std::exp(-(double) H[k]);
    Mat risk_wt = filled(d.n(), 5, 0.0f), event_ind = filled(d.n(), 5, 0.0f);
    const std::vector<std::size_t> own = {0, 1, 1, 2, 2, 3, 3, 4, 4};
    for (int j = 0; j < d.n(); j++)
        for (std::size_t k = 0; k < 5; k++) {
            if (k <= own[j])
                risk_wt[j][k] = 1.0f;
            else if (d.cause[j] == 2)
                risk_wt[j][k] = G[k] / G[own[j]];
        }
    event_ind[0][0] = event_ind[5][3] = event_ind[6][3] = 1.0f;
    expect_columns(lib.risk_wt.rows(), risk_wt, 5, "risk_wt");
    expect_columns(lib.event_ind.rows(), event_ind, 5, "event_ind");
    /* the competing pair at time 2 shares its weights when gamma = 0 */
    EXPECT_TRUE(same_bits(lib.risk_wt[3][4], lib.risk_wt[4][4]));
    EXPECT_LT(lib.risk_wt[3][4], 1.0f);
}

/* Subjects 3 and 4 both have a competing event at time 2 (k = 2) with zc
 * 0.9 and -0.6; with gamma != 0 their curves, and so their later
 * weights, differ. */
TEST(CoxWeights, CompetingEventsAtOneTimeWithDifferentCovariatesGetTheirOwnWeights)
{
    const CoxData d = general_data();
    LibWeights lib(d);
    run_pooled_riskst(d, lib);
    ASSERT_TRUE(same_bits(lib.cens_fail, 0.0f));
    const float gamma = lib.gamma[0];
    ASSERT_NE(gamma, 0.0f);
    const int T = lib.ntime, own = 2;
    ASSERT_EQ(lib.utime[own], 2.0f);
    bool differ = false;
    for (int j : {3, 4}) {
        const float rc = (float) std::exp((double) (0.0f + gamma * d.zc[j]));
        auto Gj = [&](int k) { return (float) std::exp((double) (0.0f - lib.cumhaz[k] * rc)); };
        for (int k = 0; k < T; k++) {
            const float want = k <= own ? 1.0f : Gj(k) / Gj(own);
            EXPECT_TRUE(same_bits(lib.risk_wt[j][k], want))
                << "risk_wt[" << j << "][" << k << "] = " << lib.risk_wt[j][k] << ", expected "
                << want;
        }
    }
    for (int k = own + 1; k < T; k++)
        if (!same_bits(lib.risk_wt[3][k], lib.risk_wt[4][k])) differ = true;
    EXPECT_TRUE(differ);
    /* the hazard is 0 up to the first censoring (at 1.5) and constant
     * across times without censorings */
    EXPECT_TRUE(same_bits(lib.cumhaz[0], 0.0f));
    for (int k = 1; k < T; k++)
        if (lib.ncens[k] == 0.0f) {
            EXPECT_TRUE(same_bits(lib.cumhaz[k], lib.cumhaz[k - 1])) << k;
        }
}

/* When the censoring fit fails, only the distinct times, their number and
 * the censoring indicators (and, near singularity, cens_det_flag) are
 * written; every other caller array keeps its sentinel. */
TEST(CoxWeights, AFailedCensoringFitWritesOnlyTimesAndIndicators)
{
    CoxData none = general_data();
    for (int& c : none.cause)
        if (c == 0) c = 2;
    CoxData pc0 = general_data();
    pc0.pc = 0;
    pc0.zc.clear();
    CoxData tiny = general_data();
    for (float& x : tiny.zc) x *= 1e-3f;
    /* the censored subject has the largest zc in every censoring risk
     * set: the likelihood keeps rising and the fit cannot settle */
    CoxData separated = general_data();
    separated.zc = {0.0f, 3.0f, 3.0f, 0.1f, 0.2f, 0.3f, 0.4f, 2.0f, 0.5f, 1.0f, 0.6f};
    /* at this scale gamma is near 95, where neighbouring floats lie about
     * 1e-5 apart: the change never settles below the tolerance and the
     * iteration reaches its 50th step */
    CoxData unsettled = general_data();
    for (float& x : unsettled.zc) x *= 4e-3f;
    ASSERT_EQ(ref_cox_weights(unsettled, false).fit.steps, 50);
    struct Case {
        const char* name;
        CoxData d;
        const char* printed;
    };
    const std::vector<Case> cases = {
        {"fifty steps", unsettled, ""},
        {"no censoring", none, ""},
        {"no covariates", pc0, "Dimension too small!\n"},
        {"near singular", tiny, ""},
        {"separated", separated, ""},
    };
    for (const Case& cs : cases)
        for (bool stratified : {false, true}) {
            SCOPED_TRACE(std::string(cs.name) + (stratified ? " stratified" : " pooled"));
            const CoxWeights ref = ref_cox_weights(cs.d, stratified);
            ASSERT_TRUE(ref.fit.fail);
            LibWeights lib(cs.d);
            clear_captured();
            if (stratified)
                run_strata_riskst(cs.d, lib);
            else
                run_pooled_riskst(cs.d, lib);
            EXPECT_EQ(captured(), cs.printed);
            EXPECT_EQ(lib.cens_fail, 1.0f);
            EXPECT_TRUE(same_bits(lib.det_flag, ref.fit.det_lowered ? 0.0f : 3.5f));
            expect_common(cs.d, lib, ref);
            EXPECT_TRUE(all_sentinel(lib.gamma));
            for (const RowPtrs* m : {&lib.event_ind, &lib.risk_wt, &lib.cens_info, &lib.czbar,
                                     &lib.ncens_s, &lib.nrisk_s, &lib.cumhaz_s})
                for (const Vec& row : m->rows()) EXPECT_TRUE(all_sentinel(row));
            EXPECT_TRUE(all_sentinel(lib.ncens));
            EXPECT_TRUE(all_sentinel(lib.nrisk));
            EXPECT_TRUE(all_sentinel(lib.cumhaz));
            for (int k = 0; k < cs.d.n(); k++)
                for (int l = 0; l < cs.d.pc; l++)
                    EXPECT_TRUE(same_bits(lib.czbar_s.at(k, l, 0), kSentinel));
        }
    EXPECT_TRUE(ref_cox_weights(tiny, false).fit.det_lowered);
}

/* ---------------------------------------------------------------------
 * The stratified form.
 */

TEST(StratifiedCoxWeights, OneStratumReproducesThePooledWeights)
{
    for (const CoxData& d :
         {general_data(), symmetric_data(), with_two_covariates(general_data())}) {
        SCOPED_TRACE(d.n() * 10 + d.pc);
        LibWeights a(d), b(d);
        run_pooled_riskst(d, a);
        run_strata_riskst(d, b);
        ASSERT_TRUE(same_bits(a.cens_fail, 0.0f));
        EXPECT_TRUE(same_bits(b.cens_fail, 0.0f));
        EXPECT_TRUE(same_bits(a.gamma, b.gamma));
        EXPECT_EQ(a.ntime, b.ntime);
        for (int j = 0; j < d.n(); j++) {
            EXPECT_TRUE(same_bits(a.event_ind.rows()[j], b.event_ind.rows()[j])) << j;
            EXPECT_TRUE(same_bits(a.risk_wt.rows()[j], b.risk_wt.rows()[j])) << j;
            EXPECT_TRUE(same_bits(a.cens_ind.rows()[j], b.cens_ind.rows()[j])) << j;
        }
        for (int u = 0; u < d.pc; u++)
            EXPECT_TRUE(same_bits(a.cens_info.rows()[u], b.cens_info.rows()[u]));
        for (int k = 0; k < a.ntime; k++) {
            EXPECT_TRUE(same_bits(a.ncens[k], b.ncens_s[k][0]));
            EXPECT_TRUE(same_bits(a.nrisk[k], b.nrisk_s[k][0]));
            EXPECT_TRUE(same_bits(a.cumhaz[k], b.cumhaz_s[k][0]));
            for (int l = 0; l < d.pc; l++)
                EXPECT_TRUE(same_bits(a.czbar[k][l], b.czbar_s.at(k, l, 0)));
        }
    }
}

TEST(StratifiedCoxWeights, StrataWithEqualCovariatesAndDifferentCensoringGetTheirOwnHazards)
{
    const CoxData d = twin_strata_data();
    const CoxWeights ref = ref_cox_weights(d, true);
    ASSERT_FALSE(ref.fit.fail);
    LibWeights lib(d);
    clear_captured();
    run_strata_riskst(d, lib);
    EXPECT_EQ(captured(), "");
    expect_stratified(d, lib, ref);

    bool hazards_differ = false, weights_differ = false;
    for (int k = 0; k < lib.ntime; k++)
        if (!same_bits(lib.cumhaz_s[k][0], lib.cumhaz_s[k][1])) hazards_differ = true;
    /* subjects 6 and 7 are the twins with a competing event at time 2 */
    ASSERT_EQ(d.cause[6], 2);
    ASSERT_EQ(d.cause[7], 2);
    for (int k = 0; k < lib.ntime; k++)
        if (!same_bits(lib.risk_wt[6][k], lib.risk_wt[7][k])) weights_differ = true;
    EXPECT_TRUE(hazards_differ);
    EXPECT_TRUE(weights_differ);
    /* a stratum's hazard is carried across times without its censorings */
    for (int k = 1; k < lib.ntime; k++)
        for (int s = 0; s < 2; s++)
            if (lib.ncens_s[k][s] == 0.0f) {
                EXPECT_TRUE(same_bits(lib.cumhaz_s[k][s], lib.cumhaz_s[k - 1][s]));
            }
}

/* Stratum 1 has no subjects, so its risk set is empty at the first time:
 * its hazard starts at 0 and stays there, and it changes nothing for the
 * other strata. */
TEST(StratifiedCoxWeights, AStratumEmptyAtTheFirstTimeStartsItsHazardAtZero)
{
    CoxData two = twin_strata_data();
    CoxData three = two;
    three.nstrata = 3;
    for (int& s : three.strata) s = s == 0 ? 0 : 2;
    LibWeights a(two), b(three);
    run_strata_riskst(two, a);
    run_strata_riskst(three, b);
    ASSERT_TRUE(same_bits(b.cens_fail, 0.0f));
    expect_stratified(three, b, ref_cox_weights(three, true));
    for (int k = 0; k < b.ntime; k++) {
        EXPECT_TRUE(same_bits(b.cumhaz_s[k][1], 0.0f)) << k;
        EXPECT_TRUE(same_bits(b.nrisk_s[k][1], 0.0f));
        EXPECT_TRUE(same_bits(b.ncens_s[k][1], 0.0f));
        EXPECT_TRUE(same_bits(b.cumhaz_s[k][0], a.cumhaz_s[k][0]));
        EXPECT_TRUE(same_bits(b.cumhaz_s[k][2], a.cumhaz_s[k][1]));
    }
    EXPECT_TRUE(same_bits(a.gamma, b.gamma));
    for (int j = 0; j < two.n(); j++)
        EXPECT_TRUE(same_bits(a.risk_wt.rows()[j], b.risk_wt.rows()[j]));
    EXPECT_TRUE(same_bits(a.cens_info.rows()[0], b.cens_info.rows()[0]));
}

}  // namespace
