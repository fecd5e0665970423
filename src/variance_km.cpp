/*
 * Variance of the fits with Kaplan-Meier censoring weights, pooled and
 * within strata.  The regression side is the shared one (variance.h); here
 * are the corrections for having estimated the censoring survival, which
 * enter each subject's score residual through
 *   psi_m = sum_j sum_{k > k_j} (z_j - zbar(k)) dM_j(k) (Q_m(k_j) - Q_m(k)),
 *   Q_m(k) = sum_{l <= k} dMc_m(l) / Y(l),
 * dMc_m the censoring martingale of subject m against the Nelson-Aalen
 * hazard and Y the number at risk (both within m's stratum when
 * stratified).  The .C entry points pair every two subjects, whatever their
 * strata; the stratified routine can also pair each m with the subjects j
 * of its own stratum only, whose weights are all that m's martingale
 * moves.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "datasets.h"
#include "inverse.h"
#include "status.h"
#include "risk_moments.h"
#include "thresholds.h"
#include "variance.h"

namespace {

/*
 * The pairing with D = Q_m(kj) - Q_m(k), the owners' running sums held by
 * time (row k holds Q_m(k) for every owner m, by lane).  Within strata an
 * owner is paired only with the subjects of its own stratum.
 *
 * An owner's running sum stops changing after the last time L_m at which
 * it moves (at most its own time, for sorted input).  For every k > kj >=
 * L_m both ends of D are then equal, D is ±0 and the owner gets nothing
 * from j.  first_owner(kj) is the first lane with some owner of the lanes
 * up to it moving after kj: the owners of all earlier lanes get nothing
 * from j.  The skipped terms are exact zeros only if every D is finite,
 * which bounded running sums guarantee; otherwise nothing is skipped.
 */
class RunningSumDifference {
public:
    RunningSumDifference(const fg::OwnerLayout& owners, int ntime)
        : owners_(owners),
          ntime_(ntime),
          q_(ntime, owners.lanes()),
          first_(ntime, 0),
          last_(owners.lanes(), 0)
    {
    }

    /* Owner m's running sums Q_m(0 … ntime-1). */
    void add_owner(int m, const float* q)
    {
        const std::size_t lane = owners_.lane(m);
        int last = 0;
        for (int k = 0; k < ntime_; k++) {
            *q_.at(k, lane) = q[k];
            if (k > 0 && !(q[k] == q[k - 1])) last = k;
        }
        last_[lane] = last;
    }

    /* After the last owner. */
    void close()
    {
        /* reach: the latest time at which any owner of the lanes up to the
         * current one moves. */
        std::size_t lane = 0;
        int reach = last_.empty() ? 0 : last_[0];
        for (int kj = 0; kj < ntime_; kj++) {
            while (lane < last_.size() && reach <= kj)
                if (++lane < last_.size()) reach = std::max(reach, last_[lane]);
            first_[kj] = lane;
        }
        finite_ = fg::bounded(q_.all().data(), q_.all().size(), fg::half_float_max);
    }

    bool finite() const { return finite_; }
    std::size_t first_owner(int kj) const { return first_[kj]; }
    std::size_t first_lane(int j) const { return owners_.first_lane(j); }
    std::size_t end_lane(int j) const { return owners_.end_lane(j); }

    void differences(int, int kj, int k, std::size_t first, std::size_t end, float* D)
    {
        const float* qj = q_.at(kj, first) - first;
        const float* qk = q_.at(k, first) - first;
        for (std::size_t m = first; m < end; m += fg::lane_width)
            fg::store(D + m, fg::load(qj + m) - fg::load(qk + m));
    }

private:
    const fg::OwnerLayout& owners_;
    int ntime_;
    fg::OwnerRows q_;
    std::vector<std::size_t> first_;
    std::vector<int> last_;
    bool finite_ = false;
};

/* The end of both Kaplan-Meier corrections, once every owner's running
 * sums are in D: the pairing factors (sparse when D is finite) and the
 * pairing itself, added into psi. */
void pair_with_running_sums(int n, int p, const TNT::Array2D<float>& z, int ntime,
                            fg::RegressionSweep& sweep, const fg::OwnerLayout& owners,
                            RunningSumDifference& D, fg::RowMatrix& psi)
{
    D.close();
    const fg::PairingFactors factors = fg::pairing_factors(n, p, z, ntime, sweep, D.finite());
    fg::pair_subjects(n, p, sweep.kj, factors, owners, D, psi);
}

/* Pooled censoring correction: no guard is needed on nrisk, which is at
 * least 1 at every distinct time of sorted input. */
void km_correction(int n, int p, const FG_KM& data, const std::vector<float>& utime, int ntime,
                   const std::vector<float>& ncens, const std::vector<float>& nrisk,
                   float** cens_ind, fg::RegressionSweep& sweep, fg::RowMatrix& psi)
{
    std::vector<float> cens_haz(ntime);
    for (int k = 0; k < ntime; k++)
        cens_haz[k] = k > 0 ? ncens[k] / nrisk[k] + cens_haz[k - 1] : ncens[k] / nrisk[k];
    /* Each subject's martingale increments and their running sum, row by
     * row: an element needs only the hazard and the row's earlier ones. */
    const fg::OwnerLayout owners(n, 1, fg::CensoringPairing::across_strata, [](int) { return 0; });
    RunningSumDifference D(owners, ntime);
    std::vector<float> cmart_cum(ntime);
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < ntime; k++) {
            const float Y = utime[k] <= data.time[i] ? 1.0f : 0.0f;
            const float cmart = k > 0 ? cens_ind[i][k] - (cens_haz[k] - cens_haz[k - 1]) * Y
                                      : cens_ind[i][0] - Y * cens_haz[0];
            cmart_cum[k] = k > 0 ? cmart / nrisk[k] + cmart_cum[k - 1] : cmart / nrisk[k];
        }
        D.add_owner(i, cmart_cum.data());
    }
    pair_with_running_sums(n, p, data.z, ntime, sweep, owners, D, psi);
}

/* Correction for Kaplan-Meier estimates within strata: each subject's
 * martingale and running sum use its own stratum's hazard and risk set; a
 * stratum nobody is left in adds nothing.  The first distinct time lies
 * after no subject's own time, so its martingale increments are not needed
 * and start at 0.  `pairing` says whose running sums enter a subject's
 * correction: its own stratum's owners or everybody's. */
void km_strata_correction(int n, int p, const FG_KM_Strata& data, const std::vector<float>& utime,
                          int ntime, float** ncens, float** nrisk, float** cens_ind,
                          fg::CensoringPairing pairing, fg::RegressionSweep& sweep,
                          fg::RowMatrix& psi)
{
    const int nstrata = data.nstrata;
    fg::RowMatrix cens_haz(ntime, nstrata);
    for (int k = 0; k < ntime; k++)
        for (int s = 0; s < nstrata; s++) {
            const float prev = k > 0 ? cens_haz[k - 1][s] : 0.0f;
            if (nrisk[k][s] > 0.0f)
                cens_haz[k][s] =
                    k > 0 ? ncens[k][s] / nrisk[k][s] + prev : ncens[k][s] / nrisk[k][s];
            else
                cens_haz[k][s] = prev;
        }
    const fg::OwnerLayout owners(n, nstrata, pairing, [&](int m) { return data.strata[m]; });
    RunningSumDifference D(owners, ntime);
    std::vector<float> cmart_cum(ntime);
    for (int i = 0; i < n; i++) {
        const int s = data.strata[i];
        for (int k = 0; k < ntime; k++) {
            const float Y = utime[k] <= data.time[i] ? 1.0f : 0.0f;
            const float cmart =
                k > 0 ? cens_ind[i][k] - (cens_haz[k][s] - cens_haz[k - 1][s]) * Y : 0.0f;
            const float prev = k > 0 ? cmart_cum[k - 1] : 0.0f;
            if (nrisk[k][s] > 0.0f)
                cmart_cum[k] = k > 0 ? cmart / nrisk[k][s] + prev : cmart / nrisk[k][s];
            else
                cmart_cum[k] = prev;
        }
        D.add_owner(i, cmart_cum.data());
    }
    pair_with_running_sums(n, p, data.z, ntime, sweep, owners, D, psi);
}

}  // namespace

/*
 * Sandwich variance, cumulative baseline subdistribution hazard and
 * influence terms for Kaplan-Meier weights.
 *
 * Input: the riskst output, the converged beta, and *skip_cens_corr
 * (exactly 0 includes the censoring correction; any other value, NaN
 * included, leaves it out).
 * Output: beta_var (p), event_time, cum_haz, cum_haz_se (nevtime each),
 * cum_haz_if (n x nevtime, row-major by subject), beta_if (n x p).
 * A singular information matrix prints "Singular matrix!\n" (after
 * "Dimension too small!\n" when p < 1) and leaves all but event_time and
 * cum_haz unwritten.
 */
void FG_KM::fgest2km(std::vector<float>& utime, int ntime, float** risk_wt, float** event_ind,
                     float* beta, std::vector<float>& ncens, std::vector<float>& nrisk,
                     float** cens_ind, float* beta_var, int p, float* cum_haz, float* event_time,
                     float* cum_haz_se, float* cum_haz_if, float* beta_if,
                     float* skip_cens_corr) const
{
    fg::RegressionSweep sweep(n, p, ntime);
    fg::time_sweep(n, p, time, cause, z, utime, ntime, risk_wt, event_ind, beta,
                   fg::EventDivision::guarded, sweep, event_time, cum_haz);
    fg::RowMatrix psi(n, p);
    if (*skip_cens_corr == 0.0f)
        km_correction(n, p, *this, utime, ntime, ncens, nrisk, cens_ind, sweep, psi);
    fg::SubjectTotals totals(n, p, sweep, psi);

    const float det = Determinant(totals.info.get(), p);
    if (!(std::fabs(det) > 0.0f)) {
        fg::report(fg::Status::singular);
        return;
    }
    fg::sandwich_outputs(n, p, event_ind, sweep, totals, fg::HazardProduct::columns,
                         fg::SquareSum::via_double, beta_var, cum_haz_se, cum_haz_if, beta_if);
}

/*
 * The same outputs for Kaplan-Meier weights within strata.  The regression
 * side pools all subjects; only the correction is stratified, and pairs
 * subjects across strata.  Before the sandwich, a NaN anywhere in the meat
 * stops the routine with "C++ inner mistake.\n", and the information
 * matrix must have |det| > 0.0001.
 */
void FG_KM_Strata::fgest2km(std::vector<float>& utime, int ntime, float** risk_wt,
                            float** event_ind, float* beta, float** ncens, float** nrisk,
                            float** cens_ind, float* beta_var, int p, float* cum_haz,
                            float* event_time, float* cum_haz_se, float* cum_haz_if, float* beta_if,
                            float* skip_cens_corr) const
{
    fgest2km(utime, ntime, risk_wt, event_ind, beta, ncens, nrisk, cens_ind, beta_var, p, cum_haz,
             event_time, cum_haz_se, cum_haz_if, beta_if, skip_cens_corr,
             fg::CensoringPairing::across_strata);
}

/*
 * The same, with the pairing of the censoring correction chosen: across
 * strata as above, or within each stratum (the influence of the
 * stratum-wise Kaplan-Meier estimates).
 */
void FG_KM_Strata::fgest2km(std::vector<float>& utime, int ntime, float** risk_wt,
                            float** event_ind, float* beta, float** ncens, float** nrisk,
                            float** cens_ind, float* beta_var, int p, float* cum_haz,
                            float* event_time, float* cum_haz_se, float* cum_haz_if, float* beta_if,
                            float* skip_cens_corr, fg::CensoringPairing pairing) const
{
    fg::RegressionSweep sweep(n, p, ntime);
    fg::time_sweep(n, p, time, cause, z, utime, ntime, risk_wt, event_ind, beta,
                   fg::EventDivision::guarded, sweep, event_time, cum_haz);
    fg::RowMatrix psi(n, p);
    if (*skip_cens_corr == 0.0f)
        km_strata_correction(n, p, *this, utime, ntime, ncens, nrisk, cens_ind, pairing, sweep,
                             psi);
    fg::SubjectTotals totals(n, p, sweep, psi);

    const float det = Determinant(totals.info.get(), p);
    if (p < 1) {
        fg::report(fg::Status::singular);
        return;
    }
    if (fg::has_nan(totals.meat, p)) {
        fg::report(fg::Status::inner_mistake);
        return;
    }
    if (!((double) std::fabs(det) > fg::km_strata_info_det)) {
        fg::report(fg::Status::singular);
        return;
    }
    fg::sandwich_outputs(n, p, event_ind, sweep, totals, fg::HazardProduct::columns,
                         fg::SquareSum::via_double, beta_var, cum_haz_se, cum_haz_if, beta_if);
}
