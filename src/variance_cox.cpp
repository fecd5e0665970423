/*
 * Variance of the fits with Cox-model censoring weights, pooled and with a
 * baseline censoring hazard per stratum.  The regression side is the
 * shared one (variance.h).  The correction for the estimated censoring
 * model has two parts, through its baseline hazard and through its
 * coefficients:
 *   psi_m = sum_j sum_{k > k_j} (z_j - zbar(k)) dM_j(k)
 *           [rc_j (Q_m(k_j) - Q_m(k)) + (H_j(k_j) - H_j(k))' Omega^-1 Uc_m],
 *   dMc_i(k) = C_i(k) - Y_i(k) rc_i dLc(k),   Q_i(k) = sum_{l<=k} dMc_i(l) / S0c(l),
 *   H_j(k) = sum_{l<=k} (zc_j - zcbar(l)) rc_j dLc(l),
 *   Uc_i = sum_k (zc_i - zcbar(k)) dMc_i(k),
 * rc the censoring risk scores, Lc the Breslow cumulative censoring hazard,
 * zcbar and S0c the censoring risk-set means and sizes and Omega the
 * censoring information, all within the subject's stratum when stratified.
 * A subject m's martingale moves the baseline hazard of its own stratum
 * (the part through Q_m) and the shared coefficients (the part through
 * Uc_m).  The .C entry points take both parts for every pair (m, j); the
 * stratified routine can also take the first part only for the subjects j
 * of m's stratum, the only ones whose weights that baseline moves.
 */
#include <algorithm>
#include <cmath>

#include "datasets.h"
#include "inverse.h"
#include "status.h"
#include "risk_moments.h"
#include "thresholds.h"
#include "variance.h"

namespace {

/*
 * Tests the censoring information matrix and inverts it: passes when
 * |det|, in double, exceeds threshold (a NaN fails) and the inverse is not
 * empty.  For pc < 1 Determinant prints "Dimension too small!\n".
 */
bool censoring_information_inverse(float** cens_info, int pc, double threshold,
                                   TNT::Array2D<float>& inverse)
{
    const float det = Determinant(cens_info, pc);
    if (!((double) std::fabs(det) > threshold)) return false;
    inverse = invert(fg::to_array(cens_info, pc, pc));
    return inverse.dim1() == pc;
}

/*
 * The pairing's D for the Cox corrections:
 *   D = (Q_m(kj) rc_j + g_j(kj)' Uc_m) - (Q_m(k) rc_j + g_j(k)' Uc_m),
 * g_j(k) = Omega^-1 H_j(k) (the rows of grad_inv), each inner product
 * summed in float from 0 over the censoring covariates.  For an owner
 * outside the lanes `owners` gives j's stratum (none across strata) the
 * terms in Q are left out: D = g_j(kj)' Uc_m - g_j(k)' Uc_m.  The owners'
 * Q and Uc are held by time and by covariate across lanes, so that a block
 * of owners is one row slice.  The first half of D depends on j alone and
 * is formed once per subject.  No owner can be skipped: H_j keeps growing
 * after j's own time.  D is finite for every pair when the magnitudes
 * bound it below half the largest float.
 */
class CoxDifference {
public:
    CoxDifference(const fg::OwnerLayout& owners, int n, int ntime, int pc,
                  const std::vector<float>& cens_score)
        : owners_(owners),
          n_(n),
          ntime_(ntime),
          lanes_(owners.lanes()),
          pc_(pc),
          q_(ntime, lanes_),
          uc_(pc, lanes_),
          start_(lanes_),
          cens_score_(cens_score)
    {
    }

    /* Owner m's running sums Q_m(0 … ntime-1), its Uc_m (pc floats) and
     * its row of g (g_m(k)[c] at k * pc + c), which is only looked at here:
     * the rows are kept later, where the pairing needs them. */
    void add_owner(int m, const float* q, const float* uc, const float* g)
    {
        const std::size_t lane = owners_.lane(m);
        for (int k = 0; k < ntime_; k++) *q_.at(k, lane) = q[k];
        for (int c = 0; c < pc_; c++) uc_[c][lane] = uc[c];
        track(q, ntime_, max_q_);
        track(uc, pc_, max_uc_);
        track(g, (std::size_t) ntime_ * pc_, max_grad_);
    }

    /* After every owner. */
    void close()
    {
        track(cens_score_.data(), n_, max_score_);
        const double bound = 1.001 * (max_q_ * max_score_ + pc_ * max_grad_ * max_uc_);
        finite_ = finite_ && bound < fg::half_float_max;
    }

    /*
     * Keeps of each subject's row of g (grad_row(j, out) writes it) the
     * entries the pairing reads: g_j(kj) and g_j(k) at the times k of j's
     * factors.
     */
    template <class GradRow>
    void keep_grad(const fg::PairingFactors& factors, const std::vector<int>& kj, GradRow grad_row)
    {
        factors_ = &factors;
        g_own_.assign((std::size_t) n_ * pc_, 0.0f);
        g_at_.assign(factors.k.size() * pc_, 0.0f);
        std::vector<float> row((std::size_t) ntime_ * pc_);
        for (int j = 0; j < n_; j++) {
            if (factors.start[j] == factors.start[j + 1]) continue;
            grad_row(j, row.data());
            auto copy = [&](int k, float* to) {
                for (int c = 0; c < pc_; c++) to[c] = row[(std::size_t) k * pc_ + c];
            };
            copy(kj[j], g_own_.data() + (std::size_t) j * pc_);
            for (std::size_t e = factors.start[j]; e < factors.start[j + 1]; e++)
                copy(factors.k[e], g_at_.data() + e * pc_);
        }
    }

    bool finite() const { return finite_; }
    std::size_t first_owner(int) const { return 0; }
    std::size_t first_lane(int) const { return 0; }
    std::size_t end_lane(int) const { return lanes_; }

    void differences(int j, int kj, int k, std::size_t first, std::size_t end, float* D)
    {
        if (j != subject_ || first != first_) {
            side(j, g_own_.data() + (std::size_t) j * pc_, kj, first, end, start_.data());
            subject_ = j;
            first_ = first;
        }
        const auto begin = factors_->k.begin() + factors_->start[j];
        const auto e = std::lower_bound(begin, factors_->k.begin() + factors_->start[j + 1], k) -
                       factors_->k.begin();
        side(j, g_at_.data() + (std::size_t) e * pc_, k, first, end, D);
        for (std::size_t m = first; m < end; m += fg::lane_width)
            fg::store(D + m, fg::load(start_.data() + m) - fg::load(D + m));
    }

private:
    void track(const float* x, std::size_t count, double& max)
    {
        for (std::size_t i = 0; i < count; i++) {
            if (!std::isfinite(x[i])) finite_ = false;
            max = std::max(max, (double) std::fabs(x[i]));
        }
    }

    /* Q_m(k) rc_j + g' Uc_m for the owners m in lanes first … end - 1, g =
     * g_j(k); only g' Uc_m for the owners of other strata than j's when
     * the pairing is within strata. */
    void side(int j, const float* g, int k, std::size_t first, std::size_t end, float* out)
    {
        const std::size_t own_first = std::min(std::max(owners_.first_lane(j), first), end);
        const std::size_t own_end = std::min(std::max(owners_.end_lane(j), own_first), end);
        const float* q = q_.at(k, first) - first;
        const float score = cens_score_[j];
        lanes_of_side<false>(g, q, score, first, own_first, out);
        lanes_of_side<true>(g, q, score, own_first, own_end, out);
        lanes_of_side<false>(g, q, score, own_end, end, out);
    }

    /* One run of lanes of side(), with or without the term in Q. */
    template <bool with_q>
    void lanes_of_side(const float* g, const float* q, float score, std::size_t first,
                       std::size_t end, float* out)
    {
        const fg::Lanes rc = fg::broadcast(score);
        for (std::size_t m = first; m < end; m += fg::lane_width) {
            fg::Lanes sum = fg::broadcast(0.0f);
            for (int c = 0; c < pc_; c++) sum = sum + fg::broadcast(g[c]) * fg::load(uc_[c] + m);
            fg::store(out + m, with_q ? fg::load(q + m) * rc + sum : sum);
        }
    }

    const fg::OwnerLayout& owners_;
    int n_, ntime_;
    std::size_t lanes_;
    int pc_;
    fg::OwnerRows q_;
    fg::RowMatrix uc_;
    std::vector<float> start_, g_own_, g_at_;
    const std::vector<float>& cens_score_;
    const fg::PairingFactors* factors_ = nullptr;
    double max_q_ = 0.0, max_score_ = 0.0, max_grad_ = 0.0, max_uc_ = 0.0;
    int subject_ = -1;
    std::size_t first_ = 0;
    bool finite_ = true;
};

/*
 * The censoring correction, added into psi.
 *
 *  stratum(i)      subject i's stratum (0 for the pooled model)
 *  cumhaz(k, s)    cumulative censoring hazard of stratum s at utime[k]
 *  czbar(k, c, s)  censoring-risk-set mean of zc[., c] in stratum s
 *  cens_score      exp(zc_i' gamma)
 *  inv             the inverse of the censoring information
 *  pairing         which pairs take the part through the baseline hazard
 * A pending interrupt from R throws Interrupted between subjects.
 */
template <class Stratum, class CumHaz, class CensZbar>
void cox_correction(int n, int p, int pc, int nstrata, const TNT::Array1D<float>& time,
                    const TNT::Array2D<float>& z, const TNT::Array2D<float>& zc,
                    const std::vector<float>& utime, int ntime, float** cens_ind,
                    const std::vector<float>& cens_score, Stratum stratum, CumHaz cumhaz,
                    CensZbar czbar, const TNT::Array2D<float>& inv, fg::CensoringPairing pairing,
                    fg::RegressionSweep& sweep, fg::RowMatrix& psi)
{
    auto increment = [&](int k, int s) {
        return k > 0 ? cumhaz(k, s) - cumhaz(k - 1, s) : cumhaz(0, s);
    };

    /* The censoring risk-set sizes: per time and stratum a sum over the
     * subjects at risk in index order. */
    fg::RowMatrix cens_s0(ntime, nstrata);
    for (int i = 0; i < n; i++)
        for (int k = 0; k < ntime; k++)
            if (time[i] >= utime[k]) cens_s0[k][stratum(i)] += cens_score[i];

    /* Then each subject's row: its censoring martingale increments dMc, its
     * Uc (the sum over times of (zc - zcbar) dMc), the running sum Q of
     * dMc / S0c, and H (no at-risk factor: it keeps growing after the
     * subject's own time) times Omega^-1, each entry a 1 x pc product
     * summed in float.  Every element needs only per-time quantities and
     * earlier elements of its own row. */
    auto grad_row = [&](int i, float* g) {
        const int s = stratum(i);
        std::vector<float> grad(pc);
        for (int k = 0; k < ntime; k++) {
            const float dL = increment(k, s);
            for (int c = 0; c < pc; c++) {
                const float h = ((zc[i][c] - czbar(k, c, s)) * cens_score[i]) * dL;
                grad[c] = k > 0 ? h + grad[c] : h;
            }
            for (int c = 0; c < pc; c++) {
                float sum = 0.0f;
                for (int d = 0; d < pc; d++) sum += grad[d] * inv[d][c];
                g[k * pc + c] = sum;
            }
        }
    };
    const fg::OwnerLayout owners(n, nstrata, pairing, stratum);
    CoxDifference D(owners, n, ntime, pc, cens_score);
    std::vector<float> cmart(ntime), cmart_cum(ntime), uc(pc), g((std::size_t) ntime * pc);
    fg::InterruptPacer pacer(std::size_t(1) << 24);
    for (int i = 0; i < n; i++) {
        pacer.step((std::size_t) ntime * (pc + 2) * (pc + 2));
        const int s = stratum(i);
        for (int k = 0; k < ntime; k++) {
            const float Y = utime[k] <= time[i] ? 1.0f : 0.0f;
            cmart[k] = cens_ind[i][k] - (Y * cens_score[i]) * increment(k, s);
        }
        for (int c = 0; c < pc; c++) uc[c] = 0.0f;
        for (int k = 0; k < ntime; k++)
            for (int c = 0; c < pc; c++) uc[c] = (zc[i][c] - czbar(k, c, s)) * cmart[k] + uc[c];
        for (int k = 0; k < ntime; k++) {
            const float s0c = cens_s0[k][s];
            const float prev = k > 0 ? cmart_cum[k - 1] : 0.0f;
            if (s0c > 0.0f)
                cmart_cum[k] = k > 0 ? cmart[k] / s0c + prev : cmart[k] / s0c;
            else
                cmart_cum[k] = prev;
        }
        grad_row(i, g.data());
        D.add_owner(i, cmart_cum.data(), uc.data(), g.data());
    }
    D.close();
    const fg::PairingFactors factors = fg::pairing_factors(n, p, z, ntime, sweep, D.finite());
    D.keep_grad(factors, sweep.kj, grad_row);
    fg::pair_subjects(n, p, sweep.kj, factors, owners, D, psi);
}

/* The end shared by both Cox variants: subject totals, the test of the
 * regression information (|det| > 0) and the sandwich outputs. */
void finish_cox_variance(int n, int p, float** event_ind, fg::RegressionSweep& sweep,
                         fg::RowMatrix& psi, float* beta_var, float* cum_haz_se, float* cum_haz_if,
                         float* beta_if)
{
    fg::SubjectTotals totals(n, p, sweep, psi);
    const float det = Determinant(totals.info.get(), p);
    if (!(std::fabs(det) > 0.0f)) {
        fg::report(fg::Status::singular);
        return;
    }
    fg::sandwich_outputs(n, p, event_ind, sweep, totals, fg::HazardProduct::rows,
                         fg::SquareSum::in_float, beta_var, cum_haz_se, cum_haz_if, beta_if);
}

}  // namespace

/*
 * Sandwich variance, cumulative baseline subdistribution hazard and
 * influence terms for Cox-model weights.
 *
 * Input: the riskst output (utime, ntime, gamma, cens_info, cens_cumhaz[k],
 * cens_zbar[k][c], risk_wt, event_ind, cens_ind), the converged beta and
 * *skip_cens_corr (exactly 0, of either sign, includes the correction).
 * ncens and nrisk are not read.
 * Output: as the Kaplan-Meier routine; in addition *cens_info_fail = 1
 * when the correction is requested and the censoring information has a
 * zero or NaN determinant (or an empty inverse): the routine then stops
 * with only event_time and cum_haz written.  The divisions by s0 at event
 * times are not guarded.
 */
void FG_COX::fgest2cox(std::vector<float>& utime, int ntime, std::vector<float>& gamma,
                       float** cens_info, std::vector<float>& cens_cumhaz, float** cens_zbar,
                       float** risk_wt, float** event_ind, float* beta, std::vector<float>&,
                       std::vector<float>&, float** cens_ind, float* beta_var, float* cum_haz,
                       float* event_time, float* cum_haz_se, float* cum_haz_if, float* beta_if,
                       float* cens_info_fail, float* skip_cens_corr) const
{
    fg::RegressionSweep sweep(n, p, ntime);
    fg::time_sweep(n, p, time, cause, z, utime, ntime, risk_wt, event_ind, beta,
                   fg::EventDivision::unguarded, sweep, event_time, cum_haz);
    fg::RowMatrix psi(n, p);
    if (*skip_cens_corr == 0.0f) {
        TNT::Array2D<float> inv;
        if (!censoring_information_inverse(cens_info, pc, fg::cox_cens_info_det, inv)) {
            *cens_info_fail = 1.0f;
            return;
        }
        const std::vector<float> cens_score = fg::risk_scores(n, zc, gamma.data(), pc);
        cox_correction(
            n, p, pc, 1, time, z, zc, utime, ntime, cens_ind, cens_score, [](int) { return 0; },
            [&](int k, int) { return cens_cumhaz[k]; },
            [&](int k, int c, int) { return cens_zbar[k][c]; }, inv,
            fg::CensoringPairing::across_strata, sweep, psi);
    }
    finish_cox_variance(n, p, event_ind, sweep, psi, beta_var, cum_haz_se, cum_haz_if, beta_if);
}

/*
 * The same for the stratified censoring model (cens_cumhaz[k][s],
 * cens_zbar[k][c][s]), pairing subjects across strata.  The censoring
 * information is tested on every call, whether or not the correction is
 * requested, and must have |det| > 0.0001; otherwise *cens_info_fail = 1
 * and the routine stops.
 */
void FG_COX_Strata::fgest2cox(std::vector<float>& utime, int ntime, std::vector<float>& gamma,
                              float** cens_info, float** cens_cumhaz, float*** cens_zbar,
                              float** risk_wt, float** event_ind, float* beta, float** ncens,
                              float** nrisk, float** cens_ind, float* beta_var, float* cum_haz,
                              float* event_time, float* cum_haz_se, float* cum_haz_if,
                              float* beta_if, float* cens_info_fail, float* skip_cens_corr) const
{
    fgest2cox(utime, ntime, gamma, cens_info, cens_cumhaz, cens_zbar, risk_wt, event_ind, beta,
              ncens, nrisk, cens_ind, beta_var, cum_haz, event_time, cum_haz_se, cum_haz_if,
              beta_if, cens_info_fail, skip_cens_corr, fg::CensoringPairing::across_strata);
}

/*
 * The same, with the pairing of the censoring correction chosen: across
 * strata as above, or within each stratum for the part through the
 * baseline censoring hazards (the influence of the stratified censoring
 * model).
 */
void FG_COX_Strata::fgest2cox(std::vector<float>& utime, int ntime, std::vector<float>& gamma,
                              float** cens_info, float** cens_cumhaz, float*** cens_zbar,
                              float** risk_wt, float** event_ind, float* beta, float**, float**,
                              float** cens_ind, float* beta_var, float* cum_haz, float* event_time,
                              float* cum_haz_se, float* cum_haz_if, float* beta_if,
                              float* cens_info_fail, float* skip_cens_corr,
                              fg::CensoringPairing pairing) const
{
    fg::RegressionSweep sweep(n, p, ntime);
    fg::time_sweep(n, p, time, cause, z, utime, ntime, risk_wt, event_ind, beta,
                   fg::EventDivision::unguarded, sweep, event_time, cum_haz);
    TNT::Array2D<float> inv;
    if (!censoring_information_inverse(cens_info, pc, fg::cox_strata_cens_info_det, inv)) {
        *cens_info_fail = 1.0f;
        return;
    }
    fg::RowMatrix psi(n, p);
    if (*skip_cens_corr == 0.0f) {
        const std::vector<float> cens_score = fg::risk_scores(n, zc, gamma.data(), pc);
        cox_correction(
            n, p, pc, nstrata, time, z, zc, utime, ntime, cens_ind, cens_score,
            [&](int i) { return strata[i]; }, [&](int k, int s) { return cens_cumhaz[k][s]; },
            [&](int k, int c, int s) { return cens_zbar[k][c][s]; }, inv, pairing, sweep, psi);
    }
    finish_cox_variance(n, p, event_ind, sweep, psi, beta_var, cum_haz_se, cum_haz_if, beta_if);
}
