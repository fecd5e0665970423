/*
 * Shared pieces of the unit tests of the Cox-model censoring weights:
 * bit-level float comparison, caller-style row-pointer arrays pre-filled
 * with a sentinel (so that a test sees which entries a routine wrote),
 * small data sets, and independent reference computations written out
 * directly from the mathematics of
 *   - one Newton-Raphson step of the censoring Cox model (Breslow ties,
 *     pooled or with a baseline hazard per stratum) and its iteration,
 *   - the per-subject censoring curves G_j(t) = exp(-L_s(t) exp(zc_j' g))
 *     and the Fine-Gray risk-set weights built from them,
 *   - the sandwich variance with the correction for the estimated
 *     censoring model.
 * The references keep every float and double operation of the library's
 * documented arithmetic, so their results can be compared bit for bit.
 * Only the matrix utilities (Determinant for order >= 3, invert) and
 * TNT::matmult are borrowed from the library and its dependency; they are
 * tested on their own.
 */
#ifndef KETUMO_TEST_COX_FIXTURES_H
#define KETUMO_TEST_COX_FIXTURES_H

#include <cmath>
#include <string>
#include <vector>

#include <tnt/tnt.h>

#include "capture.h"
#include "datasets.h"
#include "entry_call.h"
#include "float_bits.h"
#include "inverse.h"
#include "variance.h"

namespace coxt {

using Vec = std::vector<float>;
using Mat = std::vector<std::vector<float>>;
using Cube = std::vector<Mat>;

using testbits::bits;
using testbits::same_bits;

inline bool same_bits(const Vec& a, const Vec& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (!same_bits(a[i], b[i])) return false;
    return true;
}

/* A value no routine computes: marks entries a routine must not write. */
const float kSentinel = -777.25f;

inline Mat filled(int rows, int cols, float v)
{
    return Mat(rows, Vec(cols, v));
}

/* A rows x cols matrix the way a caller allocates one: an array of row
 * pointers to separately allocated rows, filled with a sentinel. */
class RowPtrs {
public:
    RowPtrs(int rows, int cols, float fill = kSentinel)
        : rows_(rows, Vec(cols > 0 ? cols : 1, fill)), ptrs_(rows > 0 ? rows : 1, nullptr)
    {
        for (int r = 0; r < rows; r++) ptrs_[r] = rows_[r].data();
    }
    /* A copy of m, each row at least min_cols long (padding = sentinel). */
    explicit RowPtrs(const Mat& m, int min_cols = 1)
        : rows_(m), ptrs_(m.size() > 0 ? m.size() : 1, nullptr)
    {
        for (std::size_t r = 0; r < rows_.size(); r++) {
            if ((int) rows_[r].size() < min_cols) rows_[r].resize(min_cols, kSentinel);
            ptrs_[r] = rows_[r].data();
        }
    }
    float** get() { return ptrs_.data(); }
    float* operator[](int r) { return rows_[r].data(); }
    const Mat& rows() const { return rows_; }
    /* The leading rows x cols block. */
    Mat block(int rows, int cols) const
    {
        Mat out(rows, Vec(cols));
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) out[r][c] = rows_[r][c];
        return out;
    }

private:
    Mat rows_;
    std::vector<float*> ptrs_;
};

/* A d1 x d2 x d3 array seen as float*** [i][j][k], filled with a value. */
class CubePtrs {
public:
    CubePtrs(int d1, int d2, int d3, float fill = kSentinel)
        : d1_(d1),
          d2_(d2),
          d3_(d3),
          store_((std::size_t)(d1 > 0 ? d1 : 1) * (d2 > 0 ? d2 : 1) * (d3 > 0 ? d3 : 1), fill),
          rows_((std::size_t)(d1 > 0 ? d1 : 1) * (d2 > 0 ? d2 : 1)),
          planes_(d1 > 0 ? d1 : 1)
    {
        const int e2 = d2 > 0 ? d2 : 1, e3 = d3 > 0 ? d3 : 1;
        for (std::size_t r = 0; r < rows_.size(); r++) rows_[r] = store_.data() + r * e3;
        for (std::size_t i = 0; i < planes_.size(); i++) planes_[i] = rows_.data() + i * e2;
    }
    explicit CubePtrs(const Cube& c)
        : CubePtrs((int) c.size(), c.empty() ? 0 : (int) c[0].size(),
                   c.empty() || c[0].empty() ? 0 : (int) c[0][0].size())
    {
        for (int i = 0; i < d1_; i++)
            for (int j = 0; j < d2_; j++)
                for (int k = 0; k < d3_; k++) planes_[i][j][k] = c[i][j][k];
    }
    float*** get() { return planes_.data(); }
    float at(int i, int j, int k) const { return planes_[i][j][k]; }
    Cube block(int b1, int b2, int b3) const
    {
        Cube out(b1, Mat(b2, Vec(b3)));
        for (int i = 0; i < b1; i++)
            for (int j = 0; j < b2; j++)
                for (int k = 0; k < b3; k++) out[i][j][k] = planes_[i][j][k];
        return out;
    }

private:
    int d1_, d2_, d3_;
    Vec store_;
    std::vector<float*> rows_;
    std::vector<float**> planes_;
};

/* One call's input, sorted by time; z and zc row-major by subject. */
struct CoxData {
    Vec time;
    std::vector<int> cause;
    Vec z;
    int p = 1;
    Vec zc;
    int pc = 1;
    std::vector<int> strata;  // empty: everybody in stratum 0
    int nstrata = 1;

    int n() const { return (int) time.size(); }
    float Z(int i, int a) const { return z[(std::size_t) i * p + a]; }
    float ZC(int i, int c) const { return zc[(std::size_t) i * pc + c]; }
    int stratum(int i) const { return strata.empty() ? 0 : strata[i]; }
    std::vector<int> codes() const { return strata.empty() ? std::vector<int>(n(), 0) : strata; }

    FG_COX pooled() const
    {
        return FG_COX(n(), p, pc, const_cast<float*>(time.data()), const_cast<int*>(cause.data()),
                      const_cast<float*>(z.data()), const_cast<float*>(zc.data()));
    }
    FG_COX_Strata stratified() const
    {
        std::vector<int> s = codes();
        return FG_COX_Strata(n(), p, pc, nstrata, const_cast<float*>(time.data()),
                             const_cast<int*>(cause.data()), const_cast<float*>(z.data()),
                             const_cast<float*>(zc.data()), s.data());
    }
};

/* ---------------------------------------------------------------------
 * Small linear algebra for the references.
 */
inline float det_of(const Mat& m)
{
    const int k = (int) m.size();
    if (k == 1) return m[0][0];
    if (k == 2) return m[0][0] * m[1][1] - m[1][0] * m[0][1];
    RowPtrs r(m);
    return Determinant(r.get(), k);
}

inline TNT::Array2D<float> to_tnt(const Mat& m, int rows, int cols)
{
    TNT::Array2D<float> a(rows, cols, 0.0f);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++) a[i][j] = m[i][j];
    return a;
}

inline float exp_in_double(float x)
{
    return (float) std::exp((double) x);
}

/* Distinct times: a new one whenever a time exceeds the latest. */
inline void distinct(const CoxData& d, Vec& utime, std::vector<int>& index)
{
    utime.clear();
    index.clear();
    for (int i = 0; i < d.n(); i++) {
        if (utime.empty() || d.time[i] > utime.back()) utime.push_back(d.time[i]);
        index.push_back((int) utime.size() - 1);
    }
}

/* ---------------------------------------------------------------------
 * One Newton-Raphson step of the censoring Cox model.
 *   score = sum_t sum_{j censored at t} (zc_j - zbar_s(t)),
 *   info  = sum_t sum_{j censored at t} (S2_s(t)/S0_s(t) - zbar zbar'),
 * S_s the sums over the subjects of j's stratum s at risk at t with
 * weights exp(zc' gamma), the linear predictor summed in double over
 * float products.  Each tied censoring adds its own term.
 */
struct CcoxStep {
    bool fail = false;
    bool det_lowered = false;
    bool dim_msg = false;
    float det = 0.0f;
    Vec score;
    Mat info;
    Vec gamma_cur;  // valid when !fail
    Mat cens_ind;   // [j][t]; kSentinel where no stratum pass reaches
};

inline CcoxStep ref_ccox_step(const CoxData& d, const Vec& utime, const Vec& gamma_prev,
                              bool stratified)
{
    const int n = d.n(), pc = d.pc, T = (int) utime.size();
    const int S = stratified ? d.nstrata : 1;
    CcoxStep r;
    r.score.assign(pc, 0.0f);
    r.info = filled(pc, pc, 0.0f);
    r.cens_ind = filled(n, T, kSentinel);
    auto in_stratum = [&](int j, int s) { return (stratified ? d.stratum(j) : 0) == s; };
    for (int t = 0; t < T; t++) {
        for (int s = 0; s < S; s++) {
            float s0 = 0.0f;
            Vec s1(pc, 0.0f);
            Mat s2 = filled(pc, pc, 0.0f);
            for (int j = 0; j < n; j++) {
                if (!in_stratum(j, s)) continue;
                double eta = 0.0;
                for (int l = 0; l < pc; l++) eta += (double) (gamma_prev[l] * d.ZC(j, l));
                const double e = std::exp(eta);
                if (d.time[j] >= utime[t]) {
                    const float v = (float) e;
                    s0 += v;
                    for (int k = 0; k < pc; k++) {
                        s1[k] += d.ZC(j, k) * v;
                        for (int l = 0; l < pc; l++) s2[k][l] += (d.ZC(j, k) * d.ZC(j, l)) * v;
                    }
                }
            }
            Vec zbar(pc, 0.0f);
            Mat A = filled(pc, pc, 0.0f), B = filled(pc, pc, 0.0f);
            if (std::fabs(s0) > 0.0f)
                for (int k = 0; k < pc; k++) {
                    zbar[k] = s1[k] / s0;
                    for (int l = 0; l < pc; l++) A[k][l] = s2[k][l] / s0;
                }
            for (int k = 0; k < pc; k++)
                for (int l = 0; l < pc; l++) B[k][l] = zbar[k] * zbar[l];
            for (int j = 0; j < n; j++) {
                if (!in_stratum(j, s)) continue;
                const float h = (d.time[j] == utime[t] && d.cause[j] == 0) ? 1.0f : 0.0f;
                r.cens_ind[j][t] = h;
                for (int k = 0; k < pc; k++) {
                    r.score[k] += (d.ZC(j, k) - zbar[k]) * h;
                    for (int l = 0; l < pc; l++) r.info[k][l] += (A[k][l] - B[k][l]) * h;
                }
            }
        }
    }
    if (pc < 1) {
        r.dim_msg = true;
        r.fail = true;
        return r;
    }
    r.det = det_of(r.info);
    if (!(std::fabs(r.det) > 0.0f)) {
        r.fail = true;
        return r;
    }
    if ((double) std::fabs(r.det) < 1e-5) {
        r.det_lowered = true;
        r.fail = true;
        return r;
    }
    const TNT::Array2D<float> inv = invert(to_tnt(r.info, pc, pc));
    if (inv.dim1() != pc) {
        r.fail = true;
        return r;
    }
    TNT::Array2D<float> sc(pc, 1, 0.0f);
    for (int l = 0; l < pc; l++) sc[l][0] = r.score[l];
    const TNT::Array2D<float> step = TNT::matmult(inv, sc);
    r.gamma_cur.assign(pc, 0.0f);
    for (int l = 0; l < pc; l++) r.gamma_cur[l] = gamma_prev[l] + step[l][0];
    return r;
}

/* The censoring fit: steps from zero while the largest change (widened to
 * double) exceeds 1e-5, at most 49 accepted steps; a non-finite
 * coefficient ends the fit as a failure. */
struct CcoxFit {
    bool fail = false;
    bool det_lowered = false;
    bool dim_msg = false;
    int steps = 0;
    Vec gamma;
    Mat cens_ind;
};

inline CcoxFit ref_ccox_fit(const CoxData& d, const Vec& utime, bool stratified)
{
    CcoxFit f;
    Vec prev(d.pc, 0.0f), cur(d.pc, 0.0f);
    float change = 0.0f;
    do {
        const CcoxStep s = ref_ccox_step(d, utime, prev, stratified);
        f.cens_ind = s.cens_ind;
        f.det_lowered = f.det_lowered || s.det_lowered;
        f.dim_msg = f.dim_msg || s.dim_msg;
        if (s.fail) {
            f.fail = true;
            return f;
        }
        cur = s.gamma_cur;
        for (float g : cur)
            if (!std::isfinite(g)) {
                f.fail = true;
                return f;
            }
        change = d.pc > 0 ? std::fabs(cur[0] - prev[0]) : 0.0f;
        for (int l = 1; l < d.pc; l++) {
            const float x = std::fabs(cur[l] - prev[l]);
            if (x > change) change = x;
        }
        prev = cur;
        f.steps++;
    } while ((double) change > 1e-5 && f.steps <= 49);
    if (f.steps == 50) {
        f.fail = true;
        return f;
    }
    f.gamma = cur;
    return f;
}

/* ---------------------------------------------------------------------
 * Censoring curves and Fine-Gray weights.
 *   rc_j     = exp(zc_j' gamma), the inner product in float,
 *   L_s(t_k) = sum_{l <= k} c_s(l) / S0_s(l), Breslow, per stratum,
 *   G_j(t_k) = exp(-L_s(t_k) rc_j),
 *   w_j(t_k) = 1 while time_j >= t_k (and G_j > 0),
 *              G_j(t_k) / G_j(time_j) after a competing event,
 * cens_info = sum_k sum_s c_s(k) (S2_s/S0_s - zbar_s zbar_s')(k).
 */
struct CoxWeights {
    Vec utime;
    int ntime = 0;
    std::vector<int> time_index;
    CcoxFit fit;
    Vec gamma, cens_score;
    Mat ncens, nrisk, cumhaz;             // [k][s]
    Cube czbar;                           // [k][l][s]
    Mat cens_info;                        // pc x pc
    Mat G, event_ind, risk_wt, cens_ind;  // [j][k]
};

inline CoxWeights ref_cox_weights(const CoxData& d, bool stratified)
{
    const int n = d.n(), pc = d.pc;
    const int S = stratified ? d.nstrata : 1;
    CoxWeights w;
    distinct(d, w.utime, w.time_index);
    const int T = w.ntime = (int) w.utime.size();
    w.fit = ref_ccox_fit(d, w.utime, stratified);
    w.cens_ind = w.fit.cens_ind;
    if (w.fit.fail) return w;
    w.gamma = w.fit.gamma;
    w.cens_score.assign(n, 0.0f);
    for (int j = 0; j < n; j++) {
        float eta = 0.0f;
        for (int l = 0; l < pc; l++) eta += w.gamma[l] * d.ZC(j, l);
        w.cens_score[j] = exp_in_double(eta);
    }
    auto st = [&](int j) { return stratified ? d.stratum(j) : 0; };
    w.ncens = filled(T, S, 0.0f);
    w.nrisk = filled(T, S, 0.0f);
    w.cumhaz = filled(T, S, 0.0f);
    w.czbar.assign(T, filled(pc, S, 0.0f));
    w.cens_info = filled(pc, pc, 0.0f);
    w.G = filled(n, T, 0.0f);
    w.event_ind = filled(n, T, 0.0f);
    w.risk_wt = filled(n, T, 0.0f);
    for (int k = 0; k < T; k++) {
        const float t = w.utime[k];
        for (int s = 0; s < S; s++) {
            float s0 = 0.0f;
            Vec s1(pc, 0.0f);
            Mat s2 = filled(pc, pc, 0.0f);
            for (int j = 0; j < n; j++) {
                if (st(j) != s) continue;
                const float e = w.cens_score[j];
                if (d.time[j] >= t) {
                    w.nrisk[k][s] += 1.0f;
                    s0 += e;
                    for (int u = 0; u < pc; u++) {
                        s1[u] += e * d.ZC(j, u);
                        for (int v = 0; v < pc; v++) s2[u][v] += (d.ZC(j, u) * d.ZC(j, v)) * e;
                    }
                }
                if (d.time[j] == t && d.cause[j] == 0) w.ncens[k][s] += 1.0f;
            }
            Mat A = filled(pc, pc, 0.0f);
            if (std::fabs(s0) > 0.0f) {
                for (int u = 0; u < pc; u++) {
                    w.czbar[k][u][s] = s1[u] / s0;
                    for (int v = 0; v < pc; v++) A[u][v] = s2[u][v] / s0;
                }
                w.cumhaz[k][s] =
                    k == 0 ? w.ncens[k][s] / s0 : w.ncens[k][s] / s0 + w.cumhaz[k - 1][s];
            } else {
                w.cumhaz[k][s] = k == 0 ? 0.0f : w.cumhaz[k - 1][s];
            }
            for (int u = 0; u < pc; u++)
                for (int v = 0; v < pc; v++) {
                    const float b = w.czbar[k][u][s] * w.czbar[k][v][s];
                    w.cens_info[u][v] += (A[u][v] - b) * w.ncens[k][s];
                }
        }
        for (int j = 0; j < n; j++)
            w.G[j][k] = exp_in_double(0.0f - w.cumhaz[k][st(j)] * w.cens_score[j]);
        for (int j = 0; j < n; j++) {
            const float g = w.G[j][k];
            if (d.time[j] >= t) {
                w.risk_wt[j][k] = g > 0.0f ? 1.0f : 0.0f;
                if (d.time[j] == t && d.cause[j] == 1 && g > 0.0f) w.event_ind[j][k] = 1.0f;
            } else if (d.cause[j] > 1) {
                const float own = w.G[j][w.time_index[j]];
                if (own > 0.0f) w.risk_wt[j][k] = g / own;
            }
        }
    }
    return w;
}

/* The library's riskst with caller-style arrays pre-filled with the
 * sentinel, at the sizes the entry points allocate. */
struct LibWeights {
    int ntime = 0;
    float cens_fail = 0.0f;
    float det_flag = 3.5f;
    Vec utime, gamma;
    RowPtrs event_ind, risk_wt, cens_ind, cens_info;
    /* pooled */
    Vec ncens, nrisk, cumhaz;
    RowPtrs czbar;
    /* stratified */
    RowPtrs ncens_s, nrisk_s, cumhaz_s;
    CubePtrs czbar_s;

    explicit LibWeights(const CoxData& d)
        : utime(d.n(), kSentinel),
          gamma(d.pc, kSentinel),
          event_ind(d.n(), d.n()),
          risk_wt(d.n(), d.n()),
          cens_ind(d.n(), d.n()),
          cens_info(d.pc, d.pc),
          ncens(d.n(), kSentinel),
          nrisk(d.n(), kSentinel),
          cumhaz(d.n(), kSentinel),
          czbar(d.n(), d.n() > d.pc ? d.n() : d.pc),
          ncens_s(d.n(), d.nstrata),
          nrisk_s(d.n(), d.nstrata),
          cumhaz_s(d.n(), d.nstrata),
          czbar_s(d.n(), d.pc, d.nstrata)
    {
    }
};

inline void run_pooled_riskst(const CoxData& d, LibWeights& w)
{
    FG_COX data = d.pooled();
    data.riskst(w.event_ind.get(), w.risk_wt.get(), &w.cens_fail, w.gamma, w.ncens, w.nrisk,
                w.cens_ind.get(), &w.ntime, w.utime, w.cens_info.get(), w.cumhaz, w.czbar.get(),
                d.pc, &w.det_flag);
}

inline void run_strata_riskst(const CoxData& d, LibWeights& w)
{
    FG_COX_Strata data = d.stratified();
    data.riskst(w.event_ind.get(), w.risk_wt.get(), &w.cens_fail, w.gamma, w.ncens_s.get(),
                w.nrisk_s.get(), w.cens_ind.get(), &w.ntime, w.utime, w.cens_info.get(),
                w.cumhaz_s.get(), w.czbar_s.get(), d.pc, &w.det_flag);
}

/* ---------------------------------------------------------------------
 * The variance with Cox-model weights.
 */
struct VarianceInput {
    Vec utime;
    int ntime = 0;
    Vec gamma;
    Mat cens_info;                     // pc x pc
    Mat cumhaz;                        // [k][s]
    Cube czbar;                        // [k][c][s]
    Mat risk_wt, event_ind, cens_ind;  // [j][k]
    Vec beta;
};

inline VarianceInput input_from(const CoxWeights& w, const Vec& beta)
{
    VarianceInput in;
    in.utime = w.utime;
    in.ntime = w.ntime;
    in.gamma = w.gamma;
    in.cens_info = w.cens_info;
    in.cumhaz = w.cumhaz;
    in.czbar = w.czbar;
    in.risk_wt = w.risk_wt;
    in.event_ind = w.event_ind;
    in.cens_ind = w.cens_ind;
    in.beta = beta;
    return in;
}

struct VarianceOutput {
    Vec beta_var, cum_haz, event_time, cum_haz_se, cum_haz_if, beta_if;
    float cens_info_fail = 0.0f;
    std::string printed;
    int nevtime = 0;  // reference only
    Mat psi;          // reference only, [i][a]
    Mat info_inv;     // reference only

    VarianceOutput(int n, int p, float flag)
        : beta_var(p, kSentinel),
          cum_haz(n, kSentinel),
          event_time(n, kSentinel),
          cum_haz_se(n, kSentinel),
          cum_haz_if((std::size_t) n * n, kSentinel),
          beta_if((std::size_t) n * p, kSentinel),
          cens_info_fail(flag)
    {
    }
};

/*
 * The sandwich variance written out from its definition:
 *   dL(k)    = d(k) / S0(k),  dM_i(k) = N_i(k) - w_i(k) r_i dL(k),
 *   eta_i    = sum_k (z_i - zbar(k)) dM_i(k),
 *   dMc_i(k) = C_i(k) - Y_i(k) rc_i dLc_s(k),  Uc_i = sum_k (zc_i - czbar_s(k)) dMc_i(k),
 *   Q_i(k)   = sum_{l<=k} dMc_i(l) / S0c_s(l),  H_j(k) = sum_{l<=k} (zc_j - czbar_s(l)) rc_j dLc_s(l),
 *   psi_m    = sum_j sum_{k>k_j} (z_j - zbar(k)) dM_j(k)
 *              [rc_j (Q_m(k_j) - Q_m(k)) + (H_j(k_j) - H_j(k))' Omega^-1 Uc_m],
 *   var      = I^-1 (sum_i (eta_i + psi_i)(eta_i + psi_i)') I^-1.
 * stratified selects the variant with a hazard per stratum: its censoring
 * information is tested on every call against |det| > 0.0001; the pooled
 * variant tests it against |det| > 0 and only with the correction.  With
 * the pairing within strata, the pairs (m, j) of different strata keep
 * only the part through the coefficients,
 *   (H_j(k_j) - H_j(k))' Omega^-1 Uc_m.
 */
inline VarianceOutput ref_fgest2cox(
    const CoxData& d, const VarianceInput& in, float skip, bool stratified, float flag_in = 0.0f,
    fg::CensoringPairing pairing = fg::CensoringPairing::across_strata)
{
    const int n = d.n(), p = d.p, pc = d.pc, T = in.ntime;
    VarianceOutput out(n, p, flag_in);
    auto st = [&](int i) { return stratified ? d.stratum(i) : 0; };
    const int S = stratified ? d.nstrata : 1;

    Vec r(n), rc(n);
    for (int i = 0; i < n; i++) {
        float x = 0.0f;
        for (int a = 0; a < p; a++) x += in.beta[a] * d.Z(i, a);
        r[i] = exp_in_double(x);
        float y = 0.0f;
        for (int c = 0; c < pc; c++) y += in.gamma[c] * d.ZC(i, c);
        rc[i] = exp_in_double(y);
    }

    /* time sweep */
    Vec s0(T, 0.0f), base(T, 0.0f);
    Mat zbar = filled(T, p, 0.0f), dmart = filled(n, T, 0.0f), eta = filled(n, p, 0.0f);
    Cube info_sub(n, filled(p, p, 0.0f));
    std::vector<int> ev_k;
    Mat haz_mart = filled(n, T, 0.0f);  // [i][e]
    for (int k = 0; k < T; k++) {
        Vec s1(p, 0.0f);
        Mat s2 = filled(p, p, 0.0f), s2bar = filled(p, p, 0.0f), zz = filled(p, p, 0.0f);
        float dk = 0.0f;
        for (int i = 0; i < n; i++) {
            const float w = in.risk_wt[i][k];
            s0[k] = s0[k] + w * r[i];
            for (int a = 0; a < p; a++) {
                s1[a] = (w * d.Z(i, a)) * r[i] + s1[a];
                for (int b = 0; b < p; b++)
                    s2[a][b] = ((w * d.Z(i, a)) * d.Z(i, b)) * r[i] + s2[a][b];
            }
            dk = dk + in.event_ind[i][k];
        }
        if (std::fabs(s0[k]) > 0.0f) {
            for (int a = 0; a < p; a++) {
                zbar[k][a] = s1[a] / s0[k];
                for (int b = 0; b < p; b++) s2bar[a][b] = s2[a][b] / s0[k];
            }
            base[k] = k == 0 ? dk / s0[0] : dk / s0[k] + base[k - 1];
        } else {
            base[k] = k == 0 ? 0.0f : base[k - 1];
        }
        int first = -1;
        for (int i = 0; i < n && first < 0; i++)
            if (d.cause[i] == 1 && in.event_ind[i][k] > 0.0f) first = i;
        const int e = (int) ev_k.size();
        if (first >= 0) {
            out.event_time[e] = in.utime[k];
            out.cum_haz[e] = e == 0 ? dk / s0[k] : dk / s0[k] + out.cum_haz[e - 1];
        }
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) zz[a][b] = zbar[k][a] * zbar[k][b];
        for (int i = 0; i < n; i++) {
            const float w = in.risk_wt[i][k];
            dmart[i][k] = k == 0 ? in.event_ind[i][0] - (w * r[i]) * base[0]
                                 : in.event_ind[i][k] - (w * r[i]) * (base[k] - base[k - 1]);
            for (int a = 0; a < p; a++) {
                eta[i][a] = (d.Z(i, a) - zbar[k][a]) * dmart[i][k] + eta[i][a];
                for (int b = 0; b < p; b++)
                    info_sub[i][a][b] =
                        (s2bar[a][b] - zz[a][b]) * in.event_ind[i][k] + info_sub[i][a][b];
            }
        }
        if (first >= 0) {
            for (int i = 0; i < n; i++)
                haz_mart[i][e] =
                    e == 0 ? dmart[i][k] / s0[k] : dmart[i][k] / s0[k] + haz_mart[i][e - 1];
            ev_k.push_back(k);
        }
    }
    const int E = out.nevtime = (int) ev_k.size();

    auto dL = [&](int k, int s) {
        return k == 0 ? in.cumhaz[0][s] : in.cumhaz[k][s] - in.cumhaz[k - 1][s];
    };
    Mat cinv;
    auto test_cens_info = [&](double threshold) {
        float det = 0.0f;
        if (pc < 1) {
            out.printed += "Dimension too small!\n";
        } else {
            det = det_of(in.cens_info);
        }
        if (!((double) std::fabs(det) > threshold)) return false;
        const TNT::Array2D<float> inv = invert(to_tnt(in.cens_info, pc, pc));
        if (inv.dim1() != pc) return false;
        cinv = filled(pc, pc, 0.0f);
        for (int a = 0; a < pc; a++)
            for (int b = 0; b < pc; b++) cinv[a][b] = inv[a][b];
        return true;
    };

    Mat psi = filled(n, p, 0.0f);
    const bool correct = skip == 0.0f;
    bool tested = false;
    if (stratified) {
        if (!test_cens_info(0.0001)) {
            out.cens_info_fail = 1.0f;
            return out;
        }
        tested = true;
    }
    if (correct) {
        if (!tested && !test_cens_info(0.0)) {
            out.cens_info_fail = 1.0f;
            return out;
        }
        Mat cmart = filled(n, T, 0.0f);
        for (int k = 0; k < T; k++)
            for (int i = 0; i < n; i++) {
                const float Y = in.utime[k] <= d.time[i] ? 1.0f : 0.0f;
                cmart[i][k] = in.cens_ind[i][k] - (Y * rc[i]) * dL(k, st(i));
            }
        Mat cs0 = filled(T, S, 0.0f);
        for (int s = 0; s < S; s++)
            for (int k = 0; k < T; k++)
                for (int i = 0; i < n; i++)
                    if (d.time[i] >= in.utime[k] && st(i) == s) cs0[k][s] = cs0[k][s] + rc[i];
        Cube grad(n, filled(T, pc, 0.0f));
        for (int k = 0; k < T; k++)
            for (int i = 0; i < n; i++)
                for (int c = 0; c < pc; c++) {
                    const float g = ((d.ZC(i, c) - in.czbar[k][c][st(i)]) * rc[i]) * dL(k, st(i));
                    grad[i][k][c] = k == 0 ? g : g + grad[i][k - 1][c];
                }
        Mat ceta = filled(n, pc, 0.0f);
        for (int i = 0; i < n; i++)
            for (int k = 0; k < T; k++)
                for (int c = 0; c < pc; c++)
                    ceta[i][c] = (d.ZC(i, c) - in.czbar[k][c][st(i)]) * cmart[i][k] + ceta[i][c];
        Mat qcum = filled(n, T, 0.0f);
        for (int k = 0; k < T; k++)
            for (int i = 0; i < n; i++) {
                const float x = cs0[k][st(i)];
                const float prev = k == 0 ? 0.0f : qcum[i][k - 1];
                if (x > 0.0f)
                    qcum[i][k] = k == 0 ? cmart[i][k] / x : cmart[i][k] / x + prev;
                else
                    qcum[i][k] = prev;
            }
        Cube ginv(n, filled(T, pc, 0.0f));
        for (int i = 0; i < n; i++)
            for (int k = 0; k < T; k++)
                for (int c = 0; c < pc; c++) {
                    float sum = 0.0f;
                    for (int b = 0; b < pc; b++) sum += grad[i][k][b] * cinv[b][c];
                    ginv[i][k][c] = sum;
                }
        for (int m = 0; m < n; m++)
            for (int j = 0; j < n; j++) {
                const bool own = pairing == fg::CensoringPairing::across_strata || st(m) == st(j);
                int kj = 0;
                for (int k = 0; k < T; k++)
                    if (in.utime[k] == d.time[j]) {
                        kj = k;
                        break;
                    }
                Vec v(p, 0.0f);
                for (int k = kj + 1; k < T; k++) {
                    float g0 = 0.0f, g1 = 0.0f;
                    for (int c = 0; c < pc; c++) g0 += ginv[j][kj][c] * ceta[m][c];
                    for (int c = 0; c < pc; c++) g1 += ginv[j][k][c] * ceta[m][c];
                    const float A = own ? qcum[m][kj] * rc[j] + g0 : g0;
                    const float B = own ? qcum[m][k] * rc[j] + g1 : g1;
                    const float D = A - B;
                    for (int a = 0; a < p; a++)
                        v[a] = ((d.Z(j, a) - zbar[k][a]) * dmart[j][k]) * D + v[a];
                }
                for (int a = 0; a < p; a++) psi[m][a] = psi[m][a] + v[a];
            }
    }
    out.psi = psi;

    Mat score_if = filled(n, p, 0.0f), meat = filled(p, p, 0.0f), info = filled(p, p, 0.0f);
    for (int i = 0; i < n; i++) {
        for (int a = 0; a < p; a++) score_if[i][a] = eta[i][a] + psi[i][a];
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) {
                meat[a][b] = meat[a][b] + score_if[i][a] * score_if[i][b];
                info[a][b] = info[a][b] + info_sub[i][a][b];
            }
    }
    float det = 0.0f;
    if (p < 1)
        out.printed += "Dimension too small!\n";
    else
        det = det_of(info);
    if (!(std::fabs(det) > 0.0f)) {
        out.printed += "Singular matrix!\n";
        return out;
    }
    const TNT::Array2D<float> iinv = invert(to_tnt(info, p, p));
    out.info_inv = filled(p, p, 0.0f);
    for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++) out.info_inv[a][b] = iinv[a][b];
    const TNT::Array2D<float> sand = TNT::matmult(TNT::matmult(iinv, to_tnt(meat, p, p)), iinv);
    for (int a = 0; a < p; a++) out.beta_var[a] = sand[a][a];

    Vec hbar(p, 0.0f), f(p);
    for (int e = 0; e < E; e++) {
        const int k = ev_k[e];
        for (int j = 0; j < n; j++)
            for (int a = 0; a < p; a++)
                if (s0[k] > 0.0f) hbar[a] = (zbar[k][a] * in.event_ind[j][k]) / s0[k] + hbar[a];
        for (int a = 0; a < p; a++) {
            float sum = 0.0f;
            for (int b = 0; b < p; b++) sum += hbar[b] * iinv[a][b];
            f[a] = sum;
        }
        for (int j = 0; j < n; j++) {
            float hb = 0.0f;
            for (int a = 0; a < p; a++) hb += f[a] * score_if[j][a];
            out.cum_haz_if[(std::size_t) j * E + e] = haz_mart[j][e] - hb;
        }
    }
    for (int j = 0; j < n; j++)
        for (int a = 0; a < p; a++) {
            float sum = 0.0f;
            for (int b = 0; b < p; b++) sum += iinv[a][b] * score_if[j][b];
            out.beta_if[(std::size_t) j * p + a] = sum;
        }
    for (int e = 0; e < E; e++) {
        float s = 0.0f;
        for (int j = 0; j < n; j++) {
            const float x = out.cum_haz_if[(std::size_t) j * E + e];
            s = s + x * x;
        }
        out.cum_haz_se[e] = std::sqrt(s);
    }
    return out;
}

/* The library's variance routines on the same input, through caller-style
 * row-pointer arrays; the outputs start as sentinels. */
inline VarianceOutput lib_fgest2cox(
    const CoxData& d, const VarianceInput& in, float skip, bool stratified, float flag_in = 0.0f,
    fg::CensoringPairing pairing = fg::CensoringPairing::across_strata)
{
    const int n = d.n();
    VarianceOutput out(n, d.p, flag_in);
    VarianceInput c = in;
    RowPtrs risk_wt(c.risk_wt), event_ind(c.event_ind), cens_ind(c.cens_ind);
    RowPtrs cens_info(c.cens_info);
    Vec beta = c.beta;
    beta.resize(beta.size() + 1, kSentinel);  // never read past p
    clear_captured();
    if (!stratified) {
        Vec cumhaz(n, kSentinel), ncens(n, kSentinel), nrisk(n, kSentinel);
        for (int k = 0; k < c.ntime; k++) cumhaz[k] = c.cumhaz[k][0];
        RowPtrs czbar(n, d.pc > 0 ? d.pc : 1);
        for (int k = 0; k < c.ntime; k++)
            for (int l = 0; l < d.pc; l++) czbar[k][l] = c.czbar[k][l][0];
        FG_COX data = d.pooled();
        data.fgest2cox(c.utime, c.ntime, c.gamma, cens_info.get(), cumhaz, czbar.get(),
                       risk_wt.get(), event_ind.get(), beta.data(), ncens, nrisk, cens_ind.get(),
                       out.beta_var.data(), out.cum_haz.data(), out.event_time.data(),
                       out.cum_haz_se.data(), out.cum_haz_if.data(), out.beta_if.data(),
                       &out.cens_info_fail, &skip);
    } else {
        RowPtrs cumhaz(c.cumhaz);
        CubePtrs czbar(c.czbar);
        FG_COX_Strata data = d.stratified();
        data.fgest2cox(c.utime, c.ntime, c.gamma, cens_info.get(), cumhaz.get(), czbar.get(),
                       risk_wt.get(), event_ind.get(), beta.data(), nullptr, nullptr,
                       cens_ind.get(), out.beta_var.data(), out.cum_haz.data(),
                       out.event_time.data(), out.cum_haz_se.data(), out.cum_haz_if.data(),
                       out.beta_if.data(), &out.cens_info_fail, &skip, pairing);
    }
    out.printed = captured();
    return out;
}

/* ---------------------------------------------------------------------
 * Entry points with outputs of exactly the documented sizes, pre-filled
 * with the sentinel.
 */
struct EntryResult {
    Vec beta, beta_var, event_time, cum_haz, cum_haz_se, cum_haz_if, beta_if;
    int converged = 0;
    float cens_det_flag = 0.0f;
    std::string printed;
};

/* FGweight_COX or FGweight_COX_Strata; with the pairing within strata,
 * the stratified fit through ketumo_cox_strata_within. */
inline EntryResult call_entry(const CoxData& d, bool stratified, float var_request, float skip,
                              int converged_in = 7, float det_flag_in = 3.5f,
                              fg::CensoringPairing pairing = fg::CensoringPairing::across_strata)
{
    CoxData c = d;
    int n = c.n(), p = c.p, pc = c.pc, nstrata = c.nstrata;
    std::vector<int> codes = c.codes();
    EntryResult r;
    r.beta.assign(p, kSentinel);
    r.beta_var.assign(p, kSentinel);
    r.event_time.assign(n, kSentinel);
    r.cum_haz.assign(n, kSentinel);
    r.cum_haz_se.assign(n, kSentinel);
    r.cum_haz_if.assign((std::size_t) n * n, kSentinel);
    r.beta_if.assign((std::size_t) n * p, kSentinel);
    r.converged = converged_in;
    r.cens_det_flag = det_flag_in;
    clear_captured();
    testcall::call_entry(stratified ? testcall::Variant::cox_strata : testcall::Variant::cox,
                         {c.time.data(),
                          c.cause.data(),
                          c.z.data(),
                          c.zc.data(),
                          &n,
                          &p,
                          &pc,
                          r.beta.data(),
                          r.beta_var.data(),
                          r.event_time.data(),
                          r.cum_haz.data(),
                          r.cum_haz_se.data(),
                          r.cum_haz_if.data(),
                          r.beta_if.data(),
                          &r.converged,
                          &r.cens_det_flag,
                          &nstrata,
                          codes.data(),
                          &var_request,
                          &skip},
                         pairing == fg::CensoringPairing::within_stratum);
    r.printed = captured();
    return r;
}

inline bool all_sentinel(const Vec& v)
{
    for (float x : v)
        if (!same_bits(x, kSentinel)) return false;
    return true;
}

/* ---------------------------------------------------------------------
 * Data sets.
 */

/* Censoring covariate symmetric in every censoring risk set: the score of
 * the censoring model at 0 is exactly 0, so the fit stops after one step
 * at gamma = 0.  utime = 0.5, 1, 2, 3, 4; censorings at 1 (two) and 4
 * (two); competing events at 2 (two, with different zc) and events of
 * interest at 0.5 and 3. */
inline CoxData symmetric_data()
{
    CoxData d;
    d.time = {0.5f, 1, 1, 2, 2, 3, 3, 4, 4};
    d.cause = {1, 0, 0, 2, 2, 1, 1, 0, 0};
    d.p = 1;
    d.z = {0.5f, 0.0f, 1.0f, -0.5f, 1.0f, 0.0f, 1.5f, 0.25f, -1.0f};
    d.pc = 1;
    d.zc = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f, 1.0f, -1.0f};
    return d;
}

/* A fit with a non-zero censoring coefficient: censorings at 1.5 (two, a
 * tie), 4 and 6; competing events at 2 (two, different zc) and 5; events
 * of interest at 1, 3, 3 (a tie) and 7. */
inline CoxData general_data()
{
    CoxData d;
    d.time = {1, 1.5f, 1.5f, 2, 2, 3, 3, 4, 5, 6, 7};
    d.cause = {1, 0, 0, 2, 2, 1, 1, 0, 2, 0, 1};
    d.p = 1;
    d.z = {1.0f, 0.0f, 0.5f, -0.5f, 1.0f, 0.25f, -1.0f, 0.75f, 0.0f, 1.5f, -0.25f};
    d.pc = 1;
    d.zc = {0.3f, 1.0f, -0.4f, 0.9f, -0.6f, 0.0f, 0.5f, 1.2f, -0.2f, 0.1f, 0.7f};
    return d;
}

/* The subjects of general_data twice, once per stratum, with the same
 * times and covariates; stratum 1 has its censorings at other times. */
inline CoxData twin_strata_data()
{
    const CoxData g = general_data();
    std::vector<int> cause1 = {0, 1, 0, 2, 2, 0, 1, 1, 2, 0, 0};
    CoxData d;
    d.nstrata = 2;
    for (int i = 0; i < g.n(); i++)
        for (int s = 0; s < 2; s++) {
            d.time.push_back(g.time[i]);
            d.cause.push_back(s == 0 ? g.cause[i] : cause1[i]);
            d.z.push_back(g.z[i]);
            d.zc.push_back(g.zc[i]);
            d.strata.push_back(s);
        }
    return d;
}

}  // namespace coxt

#endif
