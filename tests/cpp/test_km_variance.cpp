/*
 * Sandwich variance, cumulative baseline subdistribution hazard and
 * influence terms with Kaplan-Meier censoring weights, pooled and within
 * strata.
 *
 * The reference below computes every output from the data and the risk
 * sets by the formulas of the estimator, step by step, in the float/double
 * types and the summation order the library promises:
 *   dL(k)   = d(k) / s0(k),
 *   dM_i(k) = N_i(k) - w_i(k) r_i dL(k),     eta_i = sum_k (z_i - zbar(k)) dM_i(k),
 *   dLc(k)  = c(k) / Y(k),  dMc_i(k) = C_i(k) - Y_i(k) dLc(k),  Q_i(k) = sum_{l<=k} dMc_i(l) / Y(l),
 *   psi_m   = sum_j sum_{k > k_j} (z_j - zbar(k)) dM_j(k) (Q_m(k_j) - Q_m(k)),
 *   V       = I^-1 (sum_i (eta_i + psi_i)(eta_i + psi_i)') I^-1,
 * with the censoring quantities taken in each subject's own stratum when
 * stratified, and, when the pairing is within strata, the sum for psi_m
 * over the subjects j of m's stratum only.  Only the inverse and the
 * determinant are the library's (they are tested on their own).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "capture.h"
#include "km_fixtures.h"
#include "inverse.h"
#include "variance.h"

namespace {

using fg::CensoringPairing;
using kmt::KmData;
using kmt::kSentinel;
using kmt::same_bits;

using Mat = std::vector<std::vector<float>>;

Mat zeros(int r, int c)
{
    return Mat(r, std::vector<float>(c > 0 ? c : 0, 0.0f));
}

/* Product of float matrices, each entry summed in float over the inner
 * index ascending. */
Mat product(const Mat& A, const Mat& B)
{
    const int r = (int) A.size(), m = (int) B.size(), c = m ? (int) B[0].size() : 0;
    Mat C = zeros(r, c);
    for (int i = 0; i < r; i++)
        for (int j = 0; j < c; j++) {
            float s = 0.0f;
            for (int k = 0; k < m; k++) s += A[i][k] * B[k][j];
            C[i][j] = s;
        }
    return C;
}

struct RefVariance {
    std::string printed;
    int nevtime = 0;
    std::vector<float> beta_var, event_time, cum_haz, cum_haz_se, cum_haz_if, beta_if;
};

/* Outputs of full size, every element a sentinel, so that a comparison
 * also shows which elements were left unwritten. */
RefVariance sentinel_outputs(int n, int p)
{
    RefVariance out;
    out.beta_var.assign(p > 0 ? p : 1, kSentinel);
    out.event_time.assign(n, kSentinel);
    out.cum_haz.assign(n, kSentinel);
    out.cum_haz_se.assign(n, kSentinel);
    out.cum_haz_if.assign((std::size_t) n * n, kSentinel);
    out.beta_if.assign((std::size_t) n * (p > 0 ? p : 1), kSentinel);
    return out;
}

/* stratified: the censoring correction of the stratified routine (per
 * stratum hazards with empty-risk-set guards, martingale increments from
 * the second distinct time on), its NaN check of the meat and its 0.0001
 * threshold on the determinant; pairing: whether psi pairs the subjects
 * of different strata. */
RefVariance reference_variance(const KmData& d, const std::vector<float>& beta, float skip,
                               bool stratified,
                               CensoringPairing pairing = CensoringPairing::across_strata)
{
    const kmt::RefRiskSets rs = kmt::reference_risk_sets(d);
    const int n = d.n(), p = d.p, T = rs.ntime, S = d.nstrata;
    auto z = [&](int i, int a) { return d.z[(std::size_t) i * p + a]; };
    RefVariance out = sentinel_outputs(n, p);

    /* 1. Risk scores. */
    std::vector<float> r(n);
    for (int i = 0; i < n; i++) {
        float lp = 0.0f;
        for (int a = 0; a < p; a++) lp += beta[a] * z(i, a);
        r[i] = p < 1 ? 1.0f : (float) std::exp((double) lp);
    }

    /* 2. Time sweep. */
    std::vector<float> s0(T, 0.0f), base(T, 0.0f);
    Mat zbar = zeros(T, p), dmart = zeros(n, T), eta = zeros(n, p), haz_mart = zeros(n, T);
    std::vector<Mat> info_sub(n, zeros(p, p));
    std::vector<int> event_k;
    for (int k = 0; k < T; k++) {
        std::vector<float> s1(p, 0.0f);
        Mat s2 = zeros(p, p), s2bar = zeros(p, p), outer = zeros(p, p);
        float dk = 0.0f;
        for (int i = 0; i < n; i++) {
            const float w = rs.risk_wt[i][k];
            s0[k] = s0[k] + w * r[i];
            for (int a = 0; a < p; a++) s1[a] = (w * z(i, a)) * r[i] + s1[a];
            for (int a = 0; a < p; a++)
                for (int b = 0; b < p; b++) s2[a][b] = ((w * z(i, a)) * z(i, b)) * r[i] + s2[a][b];
            dk = dk + rs.event_ind[i][k];
        }
        const float prev_base = k > 0 ? base[k - 1] : 0.0f;
        if (std::fabs(s0[k]) > 0.0f) {
            for (int a = 0; a < p; a++) {
                zbar[k][a] = s1[a] / s0[k];
                for (int b = 0; b < p; b++) s2bar[a][b] = s2[a][b] / s0[k];
            }
            base[k] = k > 0 ? dk / s0[k] + base[k - 1] : dk / s0[k];
        } else {
            base[k] = prev_base;
        }
        bool is_event = false;
        for (int i = 0; i < n && !is_event; i++)
            is_event = d.cause[i] == 1 && rs.event_ind[i][k] > 0.0f;
        const int e = out.nevtime;
        if (is_event) {
            event_k.push_back(k);
            out.event_time[e] = rs.utime[k];
            if (s0[k] > 0.0f) out.cum_haz[e] = e > 0 ? dk / s0[k] + out.cum_haz[e - 1] : dk / s0[k];
            out.nevtime++;
        }
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) outer[a][b] = zbar[k][a] * zbar[k][b];
        for (int i = 0; i < n; i++) {
            const float wr = rs.risk_wt[i][k] * r[i];
            dmart[i][k] = k > 0 ? rs.event_ind[i][k] - wr * (base[k] - base[k - 1])
                                : rs.event_ind[i][0] - wr * base[0];
            for (int a = 0; a < p; a++)
                eta[i][a] = (z(i, a) - zbar[k][a]) * dmart[i][k] + eta[i][a];
            for (int a = 0; a < p; a++)
                for (int b = 0; b < p; b++)
                    info_sub[i][a][b] =
                        (s2bar[a][b] - outer[a][b]) * rs.event_ind[i][k] + info_sub[i][a][b];
        }
        if (is_event)
            for (int i = 0; i < n; i++) {
                const float prev = e > 0 ? haz_mart[i][e - 1] : 0.0f;
                haz_mart[i][e] = s0[k] > 0.0f ? dmart[i][k] / s0[k] + prev : prev;
            }
    }

    /* 3. Censoring correction. */
    Mat psi = zeros(n, p);
    if (skip == 0.0f) {
        Mat ch = zeros(T, S), cmart = zeros(n, T), Q = zeros(n, T);
        for (int k = 0; k < T; k++)
            for (int s = 0; s < S; s++) {
                const float prev = k > 0 ? ch[k - 1][s] : 0.0f;
                const float y = rs.nrisk[k][s], c = rs.ncens[k][s];
                if (!stratified)
                    ch[k][s] = k > 0 ? c / y + prev : c / y;
                else
                    ch[k][s] = y > 0.0f ? (k > 0 ? c / y + prev : c / y) : prev;
            }
        for (int k = 0; k < T; k++)
            for (int i = 0; i < n; i++) {
                const int s = d.stratum(i);
                const float Y = rs.utime[k] <= d.time[i] ? 1.0f : 0.0f;
                if (k == 0)
                    cmart[i][0] = stratified ? 0.0f : rs.cens_ind[i][0] - Y * ch[0][s];
                else
                    cmart[i][k] = rs.cens_ind[i][k] - (ch[k][s] - ch[k - 1][s]) * Y;
            }
        for (int k = 0; k < T; k++)
            for (int i = 0; i < n; i++) {
                const int s = d.stratum(i);
                const float prev = k > 0 ? Q[i][k - 1] : 0.0f;
                const float y = rs.nrisk[k][s];
                if (!stratified)
                    Q[i][k] = k > 0 ? cmart[i][k] / y + prev : cmart[i][k] / y;
                else
                    Q[i][k] = y > 0.0f ? (k > 0 ? cmart[i][k] / y + prev : cmart[i][k] / y) : prev;
            }
        for (int m = 0; m < n; m++)
            for (int j = 0; j < n; j++) {
                if (pairing == CensoringPairing::within_stratum && d.stratum(m) != d.stratum(j))
                    continue;
                int kj = 0;
                while (kj < T && rs.utime[kj] != d.time[j]) kj++;
                std::vector<float> v(p, 0.0f);
                for (int k = kj + 1; k < T; k++)
                    for (int a = 0; a < p; a++)
                        v[a] = ((z(j, a) - zbar[k][a]) * dmart[j][k]) * (Q[m][kj] - Q[m][k]) + v[a];
                for (int a = 0; a < p; a++) psi[m][a] = psi[m][a] + v[a];
            }
    }

    /* 4. Subject totals. */
    Mat score_if = zeros(n, p), meat = zeros(p, p), info = zeros(p, p);
    for (int i = 0; i < n; i++) {
        for (int a = 0; a < p; a++) score_if[i][a] = eta[i][a] + psi[i][a];
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) {
                meat[a][b] = meat[a][b] + score_if[i][a] * score_if[i][b];
                info[a][b] = info[a][b] + info_sub[i][a][b];
            }
    }

    /* 5. Checks. */
    std::vector<float*> rows(p);
    for (int a = 0; a < p; a++) rows[a] = info[a].data();
    clear_captured();
    const float det = Determinant(rows.data(), p);
    out.printed = captured();
    if (stratified) {
        if (p < 1) {
            out.printed += "Singular matrix!\n";
            return out;
        }
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++)
                if (std::isnan(meat[a][b])) {
                    out.printed += "C++ inner mistake.\n";
                    return out;
                }
        if (!((double) std::fabs(det) > 0.0001)) {
            out.printed += "Singular matrix!\n";
            return out;
        }
    } else if (!(std::fabs(det) > 0.0f)) {
        out.printed += "Singular matrix!\n";
        return out;
    }

    /* 6. Sandwich. */
    TNT::Array2D<float> info_arr(p, p);
    for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++) info_arr[a][b] = info[a][b];
    const TNT::Array2D<float> inv_arr = invert(info_arr);
    EXPECT_EQ(inv_arr.dim1(), p) << "fixture must give an invertible information";
    Mat inv = zeros(p, p);
    for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++) inv[a][b] = inv_arr[a][b];
    const Mat sandwich = product(product(inv, meat), inv);
    for (int a = 0; a < p; a++) out.beta_var[a] = sandwich[a][a];

    /* 7, 8. Hazard influence and outputs. */
    const int E = out.nevtime;
    Mat hbar = zeros(E, p), haz_beta = zeros(n, E);
    for (int e = 0; e < E; e++) {
        const int k = event_k[e];
        if (e > 0) hbar[e] = hbar[e - 1];
        for (int j = 0; j < n; j++)
            if (s0[k] > 0.0f)
                for (int a = 0; a < p; a++)
                    hbar[e][a] = (zbar[k][a] * rs.event_ind[j][k]) / s0[k] + hbar[e][a];
        std::vector<float> f(p, 0.0f);
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) f[a] += hbar[e][b] * inv[b][a];
        for (int j = 0; j < n; j++) {
            float h = 0.0f;
            for (int b = 0; b < p; b++) h += f[b] * score_if[j][b];
            haz_beta[j][e] = h;
        }
    }
    for (int j = 0; j < n; j++)
        for (int e = 0; e < E; e++)
            out.cum_haz_if[(std::size_t) j * E + e] = haz_mart[j][e] - haz_beta[j][e];
    for (int j = 0; j < n; j++)
        for (int a = 0; a < p; a++) {
            float s = 0.0f;
            for (int b = 0; b < p; b++) s += inv[a][b] * score_if[j][b];
            out.beta_if[(std::size_t) j * p + a] = s;
        }
    for (int e = 0; e < E; e++) {
        float s = 0.0f;
        for (int j = 0; j < n; j++) {
            const float x = out.cum_haz_if[(std::size_t) j * E + e];
            s = (float) ((double) s + (double) x * (double) x);
        }
        out.cum_haz_se[e] = std::sqrt(s);
    }
    return out;
}

/* The library's routine on its own risk sets, into sentinel-filled
 * outputs of full size. */
RefVariance library_variance(const KmData& d, std::vector<float> beta, float skip, bool stratified,
                             CensoringPairing pairing = CensoringPairing::across_strata)
{
    const int n = d.n(), p = d.p;
    RefVariance out = sentinel_outputs(n, p);
    if (beta.empty()) beta.push_back(0.0f);
    if (!stratified) {
        kmt::LibKm lib(d);
        clear_captured();
        d.pooled().fgest2km(lib.utime, lib.ntime, lib.risk_wt.get(), lib.event_ind.get(),
                            beta.data(), lib.ncens, lib.nrisk, lib.cens_ind.get(),
                            out.beta_var.data(), p, out.cum_haz.data(), out.event_time.data(),
                            out.cum_haz_se.data(), out.cum_haz_if.data(), out.beta_if.data(),
                            &skip);
    } else {
        kmt::LibKmStrata lib(d);
        clear_captured();
        d.stratified().fgest2km(lib.utime, lib.ntime, lib.risk_wt.get(), lib.event_ind.get(),
                                beta.data(), lib.ncens.get(), lib.nrisk.get(), lib.cens_ind.get(),
                                out.beta_var.data(), p, out.cum_haz.data(), out.event_time.data(),
                                out.cum_haz_se.data(), out.cum_haz_if.data(), out.beta_if.data(),
                                &skip, pairing);
    }
    out.printed = captured();
    return out;
}

void expect_same(const std::vector<float>& got, const std::vector<float>& want,
                 const std::string& what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    for (std::size_t i = 0; i < got.size(); i++)
        if (!same_bits(got[i], want[i]) && bad++ < 5)
            ADD_FAILURE() << what << "[" << i << "]: " << got[i] << " (" << std::hexfloat << got[i]
                          << ") vs " << want[i] << " (" << want[i] << std::defaultfloat << ")";
}

void expect_same(const RefVariance& got, const RefVariance& want, const std::string& what)
{
    EXPECT_EQ(got.printed, want.printed) << what;
    expect_same(got.beta_var, want.beta_var, what + " beta_var");
    expect_same(got.event_time, want.event_time, what + " event_time");
    expect_same(got.cum_haz, want.cum_haz, what + " cum_haz");
    expect_same(got.cum_haz_se, want.cum_haz_se, what + " cum_haz_se");
    expect_same(got.cum_haz_if, want.cum_haz_if, what + " cum_haz_if");
    expect_same(got.beta_if, want.beta_if, what + " beta_if");
}

bool untouched(const std::vector<float>& v)
{
    for (float x : v)
        if (!same_bits(x, kSentinel)) return false;
    return true;
}

/* Six subjects, one covariate: a tie of an event with a competing event
 * at time 2, a censoring at 3 before later events, and a competing event
 * whose weight decays after it. */
KmData six_subjects()
{
    return KmData({1, 2, 2, 3, 4, 5}, {1, 2, 1, 0, 2, 1}, {0.5f, -1.0f, 1.5f, 0.25f, 2.0f, -0.5f},
                  1);
}

struct Fixture {
    std::string name;
    KmData data;
    std::vector<float> beta;
};

std::vector<Fixture> fixtures()
{
    KmData strat2 = kmt::mixed_fixture(2);
    strat2.strata = {0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0};
    strat2.nstrata = 2;
    KmData strat3 = kmt::mixed_fixture(1);
    strat3.strata = {2, 0, 1, 0, 2, 1, 1, 0, 2, 0, 1, 2};
    strat3.nstrata = 3;
    /* Censorings at the first distinct time, in both strata. */
    KmData early(
        {1, 1, 1, 1, 2, 2, 3, 4, 4, 5, 6, 7, 8}, {0, 2, 1, 0, 0, 2, 1, 2, 0, 1, 2, 1, 0},
        {0.3f, -1.1f, 0.7f, 1.9f, -0.4f, 0.45f, 1.3f, -0.8f, 0.05f, 0.6f, -1.7f, 1.1f, 0.2f}, 1);
    early.strata = {0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0};
    early.nstrata = 2;
    return {
        {"censored first, two strata", early, {0.3f}},
        {"six subjects", six_subjects(), {0.4f}},
        {"six subjects at zero", six_subjects(), {0.0f}},
        {"mixed p=1", kmt::mixed_fixture(1), {-0.3f}},
        {"mixed p=2", kmt::mixed_fixture(2), {0.35f, -0.2f}},
        {"mixed p=3", kmt::mixed_fixture(3), {0.1f, -0.25f, 0.3f}},
        {"two strata p=2", strat2, {0.35f, -0.2f}},
        {"three strata p=1", strat3, {0.2f}},
    };
}

}  // namespace

TEST(KmVariance, PooledMatchesFormulasBitForBit)
{
    for (const Fixture& f : fixtures()) {
        if (f.data.nstrata != 1) continue;
        for (float skip : {0.0f, 1.0f}) {
            const std::string what =
                f.name + (skip == 0.0f ? " with correction" : " without correction");
            const RefVariance want = reference_variance(f.data, f.beta, skip, false);
            ASSERT_EQ(want.printed, "") << what;
            ASSERT_GT(want.nevtime, 0);
            expect_same(library_variance(f.data, f.beta, skip, false), want, what);
        }
    }
}

TEST(KmVariance, SixSubjectsShape)
{
    /* Four event times at most; here the event times are 1, 2 and 5. */
    const KmData d = six_subjects();
    const RefVariance lib = library_variance(d, {0.4f}, 0.0f, false);
    EXPECT_EQ(lib.printed, "");
    EXPECT_TRUE(same_bits(lib.event_time[0], 1.0f));
    EXPECT_TRUE(same_bits(lib.event_time[1], 2.0f));
    EXPECT_TRUE(same_bits(lib.event_time[2], 5.0f));
    EXPECT_TRUE(same_bits(lib.event_time[3], kSentinel));
    EXPECT_TRUE(same_bits(lib.cum_haz[3], kSentinel));
    EXPECT_TRUE(same_bits(lib.cum_haz_se[3], kSentinel));
    /* cum_haz_if has row length 3: exactly 6 x 3 entries written. */
    for (std::size_t i = 0; i < lib.cum_haz_if.size(); i++)
        EXPECT_EQ(same_bits(lib.cum_haz_if[i], kSentinel), i >= 18) << i;
    EXPECT_GT(lib.beta_var[0], 0.0f);
    /* Leaving out the correction changes the variance: the competing
     * events feed it. */
    const RefVariance naive = library_variance(d, {0.4f}, 1.0f, false);
    EXPECT_FALSE(same_bits(naive.beta_var[0], lib.beta_var[0]));
    expect_same(naive.cum_haz, lib.cum_haz, "cum_haz does not depend on the correction");
    /* Any value other than exactly 0 leaves the correction out. */
    expect_same(library_variance(d, {0.4f}, std::numeric_limits<float>::quiet_NaN(), false), naive,
                "NaN skip");
    expect_same(library_variance(d, {0.4f}, -0.0f, false), lib, "-0 counts as 0");
}

TEST(KmVariance, StratifiedMatchesFormulasBitForBit)
{
    for (const Fixture& f : fixtures())
        for (float skip : {0.0f, 1.0f}) {
            const std::string what =
                f.name + (skip == 0.0f ? " stratified, corrected" : " stratified");
            const RefVariance want = reference_variance(f.data, f.beta, skip, true);
            ASSERT_EQ(want.printed, "") << what;
            expect_same(library_variance(f.data, f.beta, skip, true), want, what);
        }
}

TEST(KmVariance, WithinStrataMatchesFormulasBitForBit)
{
    for (const Fixture& f : fixtures()) {
        if (f.data.nstrata == 1) continue;
        const std::string what = f.name + " within strata";
        const RefVariance want =
            reference_variance(f.data, f.beta, 0.0f, true, CensoringPairing::within_stratum);
        ASSERT_EQ(want.printed, "") << what;
        expect_same(library_variance(f.data, f.beta, 0.0f, true, CensoringPairing::within_stratum),
                    want, what);
        EXPECT_FALSE(
            same_bits(want.beta_var[0], reference_variance(f.data, f.beta, 0.0f, true).beta_var[0]))
            << what << ": the fixture does not tell the pairings apart";
        /* Without the correction the pairing changes nothing. */
        expect_same(library_variance(f.data, f.beta, 1.0f, true, CensoringPairing::within_stratum),
                    library_variance(f.data, f.beta, 1.0f, true), what + ", uncorrected");
    }
}

TEST(KmVariance, WithinOneStratumIsTheAcrossFormBitForBit)
{
    for (const Fixture& f : fixtures()) {
        KmData one = f.data;
        one.strata.clear();
        one.nstrata = 1;
        expect_same(library_variance(one, f.beta, 0.0f, true, CensoringPairing::within_stratum),
                    library_variance(one, f.beta, 0.0f, true), f.name);
    }
}

TEST(KmVariance, WithinStrataAStratumWithoutCompetingEventsGetsNoCorrection)
{
    /* Only a competing event keeps a subject's weight, and so its
     * martingale, alive after its own time.  Stratum 1 has none, so within
     * strata its subjects' psi is exactly 0 and their coefficient influence
     * is the uncorrected one; across strata the competing events of
     * stratum 0 (times 3 and 7) meet the censorings of stratum 1 (4, 8). */
    KmData d({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 1, 2, 0, 0, 1, 2, 0, 1, 1},
             {0.4f, -0.6f, 1.1f, 0.2f, -1.3f, 0.8f, 0.05f, -0.35f, 1.6f, -0.9f}, 1);
    d.strata = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    d.nstrata = 2;
    const RefVariance within =
        library_variance(d, {0.2f}, 0.0f, true, CensoringPairing::within_stratum);
    const RefVariance across = library_variance(d, {0.2f}, 0.0f, true);
    const RefVariance naive = library_variance(d, {0.2f}, 1.0f, true);
    ASSERT_EQ(within.printed, "");
    bool moved = false;
    for (int m = 0; m < d.n(); m++) {
        if (d.strata[m] != 1) continue;
        EXPECT_TRUE(same_bits(within.beta_if[m], naive.beta_if[m])) << m;
        moved = moved || !same_bits(across.beta_if[m], naive.beta_if[m]);
    }
    EXPECT_TRUE(moved);
    /* Subject 4, censored at 5 in stratum 0, keeps its correction. */
    EXPECT_FALSE(same_bits(within.beta_if[4], naive.beta_if[4]));
    expect_same(within, reference_variance(d, {0.2f}, 0.0f, true, CensoringPairing::within_stratum),
                "within-stratum reference");
}

TEST(KmVariance, WithinStrataThroughItsEntryPoint)
{
    /* ketumo_km_strata_within is FGweight_KM_Strata but for the pairing:
     * the same fit and messages, the variance at the fitted beta. */
    KmData s = kmt::mixed_fixture(2);
    s.strata = {0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0};
    s.nstrata = 2;
    kmt::Outputs across(s.n(), 2), within(s.n(), 2);
    kmt::call_km_strata(s, across, 1.0f, 0.0f);
    clear_captured();
    kmt::call_km_strata(s, within, 1.0f, 0.0f, CensoringPairing::within_stratum);
    EXPECT_EQ(captured(), "");
    ASSERT_EQ(within.converged, 7);
    expect_same(within.beta, across.beta, "beta");
    const RefVariance want = reference_variance(s, {within.beta[0], within.beta[1]}, 0.0f, true,
                                                CensoringPairing::within_stratum);
    expect_same(within.beta_var, want.beta_var, "beta_var");
    expect_same(within.cum_haz_se, want.cum_haz_se, "cum_haz_se");
    expect_same(within.cum_haz_if, want.cum_haz_if, "cum_haz_if");
    expect_same(within.beta_if, want.beta_if, "beta_if");

    /* The failure paths print what FGweight_KM_Strata prints. */
    KmData bad = s;
    bad.strata[4] = 2;
    const KmData none({1, 2, 3, 4}, {2, 0, 2, 0}, {1, 0, 2, 0.5f}, 1);
    for (const KmData& f : {bad, none}) {
        kmt::Outputs a(f.n(), f.p), b(f.n(), f.p);
        clear_captured();
        kmt::call_km_strata(f, a, 1.0f, 0.0f);
        const std::string printed = captured();
        clear_captured();
        kmt::call_km_strata(f, b, 1.0f, 0.0f, CensoringPairing::within_stratum);
        EXPECT_NE(printed, "");
        EXPECT_EQ(captured(), printed);
        EXPECT_EQ(b.converged, a.converged);
        expect_same(b.beta, a.beta, "beta");
        expect_same(b.beta_var, a.beta_var, "beta_var");
    }
}

TEST(KmVariance, OneStratumAgreesWithPooled)
{
    /* No censoring at the first distinct time: the pooled censoring
     * martingale is 0 there too, so the two routines agree to the bit. */
    for (const Fixture& f : fixtures()) {
        if (f.data.nstrata != 1) continue;
        const kmt::RefRiskSets rs = kmt::reference_risk_sets(f.data);
        ASSERT_TRUE(same_bits(rs.ncens[0][0], 0.0f)) << f.name;
        expect_same(library_variance(f.data, f.beta, 0.0f, true),
                    library_variance(f.data, f.beta, 0.0f, false), f.name);
    }
    /* With a censoring at the first time the running sums start from
     * different values; the results agree to rounding. */
    const KmData d({1, 1, 2, 2, 3, 4, 5, 6}, {0, 1, 2, 1, 0, 1, 2, 1},
                   {0.3f, 1, -0.5f, 0.2f, 1.2f, -1, 0.7f, 0.1f}, 1);
    const RefVariance pooled = library_variance(d, {0.2f}, 0.0f, false);
    const RefVariance strat = library_variance(d, {0.2f}, 0.0f, true);
    EXPECT_EQ(strat.printed, "");
    EXPECT_NEAR(strat.beta_var[0], pooled.beta_var[0],
                1e-5f * std::fabs(pooled.beta_var[0]) + 1e-7f);
    for (int i = 0; i < d.n(); i++) EXPECT_NEAR(strat.beta_if[i], pooled.beta_if[i], 1e-5f);
    expect_same(strat.cum_haz, pooled.cum_haz, "cum_haz is not stratified");
    expect_same(reference_variance(d, {0.2f}, 0.0f, true), strat, "stratified reference");
}

TEST(KmVariance, NoEventOfInterestIsSingular)
{
    const KmData d({1, 2, 3, 4}, {2, 0, 2, 0}, {1, 0, 2, 0.5f}, 1);
    for (bool stratified : {false, true}) {
        const RefVariance got = library_variance(d, {0.3f}, 0.0f, stratified);
        EXPECT_EQ(got.printed, "Singular matrix!\n");
        for (const std::vector<float>* v : {&got.beta_var, &got.event_time, &got.cum_haz,
                                            &got.cum_haz_se, &got.cum_haz_if, &got.beta_if})
            EXPECT_TRUE(untouched(*v));
    }
}

TEST(KmVariance, ZeroCovariatesPrintTwoMessages)
{
    const KmData d({1, 2, 2, 3}, {1, 2, 1, 0}, {}, 0);
    for (bool stratified : {false, true}) {
        const RefVariance got = library_variance(d, {}, 0.0f, stratified);
        EXPECT_EQ(got.printed, "Dimension too small!\nSingular matrix!\n");
        /* The event-time outputs are written by the sweep before the test. */
        const RefVariance want = reference_variance(d, {}, 0.0f, stratified);
        expect_same(got, want, stratified ? "stratified p = 0" : "p = 0");
        EXPECT_TRUE(same_bits(got.event_time[0], 1.0f));
        EXPECT_TRUE(untouched(got.beta_var) && untouched(got.cum_haz_se) &&
                    untouched(got.cum_haz_if) && untouched(got.beta_if));
    }
}

TEST(KmVariance, StratifiedDeterminantThreshold)
{
    /* Two subjects at risk at the only weighted event time, covariates x
     * and y: the information is (x^2 + y^2)/2 - ((x + y)/2)^2 in float.
     * These pairs make it exactly the float nearest 0.0001 (below the
     * double constant, rejected) and the next float (accepted). */
    auto info_of = [](float x, float y) {
        const float s1 = y + x, s2 = y * y + x * x, zb = s1 / 2.0f;
        return s2 / 2.0f - zb * zb;
    };
    const float nearest = 0.0001f, above = std::nextafter(nearest, 1.0f);
    ASSERT_LT((double) nearest, 0.0001);
    const float x0 = 0x1.581062p-6f, y0 = 0x1.0624dep-10f;
    const float x1 = 0x1.60418ap-6f, y1 = 0x1.89374cp-10f;
    ASSERT_TRUE(same_bits(info_of(x0, y0), nearest));
    ASSERT_TRUE(same_bits(info_of(x1, y1), above));

    const KmData at({1, 2}, {1, 0}, {x0, y0}, 1);
    const RefVariance rejected = library_variance(at, {0.0f}, 0.0f, true);
    EXPECT_EQ(rejected.printed, "Singular matrix!\n");
    EXPECT_TRUE(untouched(rejected.beta_var) && untouched(rejected.beta_if) &&
                untouched(rejected.cum_haz_se) && untouched(rejected.cum_haz_if));
    EXPECT_TRUE(same_bits(rejected.event_time[0], 1.0f));
    /* The pooled routine only needs a non-zero determinant. */
    const RefVariance pooled = library_variance(at, {0.0f}, 0.0f, false);
    EXPECT_EQ(pooled.printed, "");
    expect_same(pooled, reference_variance(at, {0.0f}, 0.0f, false), "pooled accepts");

    const KmData past({1, 2}, {1, 0}, {x1, y1}, 1);
    const RefVariance accepted = library_variance(past, {0.0f}, 0.0f, true);
    EXPECT_EQ(accepted.printed, "");
    expect_same(accepted, reference_variance(past, {0.0f}, 0.0f, true), "just above the threshold");

    /* Well inside (0, 0.0001]. */
    const KmData small({1, 2}, {1, 0}, {0.01f, 0.0f}, 1);
    EXPECT_EQ(library_variance(small, {0.0f}, 0.0f, true).printed, "Singular matrix!\n");
    EXPECT_EQ(library_variance(small, {0.0f}, 0.0f, false).printed, "");
}

TEST(KmVariance, StratifiedNanInMeatIsAnInnerMistake)
{
    /* A NaN covariate makes its risk score NaN, and 0 x NaN keeps s0 NaN
     * at every time even after the subject has left: zbar and
     * the information are 0 (singular), while the score residuals and the
     * meat are NaN.  Only the NaN message is printed. */
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const KmData d({1, 2, 3, 4}, {1, 0, 1, 0}, {0.5f, nan, 1.0f, 0.0f}, 1);
    const RefVariance got = library_variance(d, {0.3f}, 0.0f, true);
    EXPECT_EQ(got.printed, "C++ inner mistake.\n");
    EXPECT_TRUE(untouched(got.beta_var) && untouched(got.beta_if) && untouched(got.cum_haz_se) &&
                untouched(got.cum_haz_if));
    expect_same(got, reference_variance(d, {0.3f}, 0.0f, true), "NaN covariate");
    /* The pooled routine has no such check: the zero determinant stops it. */
    EXPECT_EQ(library_variance(d, {0.3f}, 0.0f, false).printed, "Singular matrix!\n");
}

TEST(KmVariance, ThroughTheEntryPoint)
{
    /* FGweight_KM hands the converged beta and the caller's arrays to the
     * variance routine: the outputs equal the routine's at that beta. */
    const KmData d = kmt::mixed_fixture(2);
    kmt::Outputs o(d.n(), 2);
    kmt::call_km(d, o, 1.0f, 0.0f);
    ASSERT_EQ(o.converged, 7);
    const RefVariance want = reference_variance(d, {o.beta[0], o.beta[1]}, 0.0f, false);
    expect_same(o.beta_var, want.beta_var, "beta_var");
    expect_same(o.event_time, want.event_time, "event_time");
    expect_same(o.cum_haz, want.cum_haz, "cum_haz");
    expect_same(o.cum_haz_se, want.cum_haz_se, "cum_haz_se");
    expect_same(o.cum_haz_if, want.cum_haz_if, "cum_haz_if");
    expect_same(o.beta_if, want.beta_if, "beta_if");

    KmData s = d;
    s.strata = {0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0};
    s.nstrata = 2;
    kmt::Outputs os(s.n(), 2);
    kmt::call_km_strata(s, os, 1.0f, 1.0f);
    ASSERT_EQ(os.converged, 7);
    const RefVariance ws = reference_variance(s, {os.beta[0], os.beta[1]}, 1.0f, true);
    expect_same(os.beta_var, ws.beta_var, "stratified beta_var");
    expect_same(os.cum_haz_if, ws.cum_haz_if, "stratified cum_haz_if");
    expect_same(os.beta_if, ws.beta_if, "stratified beta_if");
}

TEST(KmVariance, EventTimeWithVanishingRiskScores)
{
    /* At beta = -200 the risk score of z = 1 underflows to 0, so the
     * event at time 4, where only z = 1 subjects remain, has s0 = 0: its
     * cum_haz entry keeps the caller's value, the hazard martingale and
     * hbar carry the previous event time's values. */
    const KmData d({1, 2, 3, 4, 5, 6}, {1, 1, 0, 1, 0, 1}, {0.0f, 0.1f, 0.05f, 1.0f, 1.0f, 1.0f},
                   1);
    ASSERT_TRUE(same_bits((float) std::exp(-200.0), 0.0f));
    const RefVariance got = library_variance(d, {-200.0f}, 0.0f, false);
    EXPECT_EQ(got.printed, "");
    EXPECT_TRUE(same_bits(got.event_time[2], 4.0f));
    EXPECT_TRUE(same_bits(got.cum_haz[2], kSentinel));
    EXPECT_TRUE(same_bits(got.event_time[3], 6.0f));
    EXPECT_TRUE(same_bits(got.cum_haz[3], kSentinel)) << "s0 = 0 at time 6 too";
    expect_same(got, reference_variance(d, {-200.0f}, 0.0f, false), "vanishing risk scores");
}
