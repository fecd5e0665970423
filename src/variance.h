/*
 * The regression side of the sandwich variance, shared by the four
 * variance routines: the time sweep (risk-set moments, baseline hazard,
 * martingale increments, score residuals, information), the pairing of
 * subjects in the censoring correction, the subject totals, and the
 * sandwich with the hazard and coefficient influence terms.  The variants
 * differ only in the censoring correction they add to the score residuals
 * and in the few conventions passed in below.
 */
#ifndef KETUMO_VARIANCE_H
#define KETUMO_VARIANCE_H

#include <vector>

#include <tnt/tnt.h>

#include "work_arrays.h"

namespace fg {

/* How the sweep treats a time with events whose s0 is not positive: the
 * Kaplan-Meier variants skip the division (cum_haz keeps the caller's
 * value, haz_mart carries); the Cox variants divide regardless. */
enum class EventDivision { guarded, unguarded };

/* Which side of info^-1 the hazard influence multiplies: f = hbar info^-1
 * (columns, Kaplan-Meier variants) or f = info^-1 hbar (rows, Cox). */
enum class HazardProduct { columns, rows };

/* How the sum of squares behind cum_haz_se is rounded: each step formed in
 * double and rounded to float (Kaplan-Meier), or all in float (Cox). */
enum class SquareSum { via_double, in_float };

/*
 * What the time sweep leaves for the later stages.
 *   risk_score[i]     exp(z_i' beta)
 *   s0[k]             weighted sum of risk scores at utime[k]
 *   zbar[k][a]        s1 / s0 at utime[k] (0 where s0 is 0 or NaN)
 *   dmart[i][k]       increment of i's weighted subdistribution martingale
 *   eta[i][a]         score residual of i
 *   info_sub[i]       i's contribution to the information, p x p
 *   event_k[e]        distinct-time index of event time e
 *   haz_mart[i][e]    running sum over event times of dmart / s0
 *   kj[i]             first index whose utime equals time[i], 0 if none
 */
struct RegressionSweep {
    RegressionSweep(int n, int p, int ntime);
    std::vector<float> risk_score, s0, base_haz;
    RowMatrix zbar, dmart, eta;
    std::vector<float> info_sub;
    std::vector<int> event_k;
    RowMatrix haz_mart;
    std::vector<int> kj;

    float& info_sub_at(int i, int a, int b) { return info_sub[((std::size_t) i * p_ + a) * p_ + b]; }

private:
    int p_;
};

/*
 * The time sweep: for each distinct time k ascending, the weighted moments
 * over all subjects, zbar and the baseline hazard d / s0 (d the number of
 * events at k), the event-time outputs, and each subject's martingale
 * increment, score residual and information contribution.
 *
 * Input: the data set (n, p, time, cause, z), the riskst output (utime,
 * ntime, risk_wt, event_ind) and the final beta.
 * Output: sw, and event_time[e], cum_haz[e] for every event time e (a
 * distinct time where some subject of cause 1 has event_ind > 0); cum_haz
 * accumulates by reading back its previous entry.
 */
void time_sweep(int n, int p, const TNT::Array1D<float>& time,
                const TNT::Array1D<int>& cause, const TNT::Array2D<float>& z,
                const std::vector<float>& utime, int ntime, float** risk_wt,
                float** event_ind, const float* beta, EventDivision division,
                RegressionSweep& sw, float* event_time, float* cum_haz);

/*
 * The censoring correction's pairing of subjects:
 *   psi[m] += sum_j sum_{k > kj} ((z_j - zbar(k)) dmart_j(k)) D(m, j, kj, k)
 * for every owner m and every subject j, in index order, with the sum over
 * k ascending formed in float and added to psi[m] once per j.  D is the
 * difference of the owner's censoring quantities between j's own time and
 * time k; it is the only part that depends on the censoring model.
 */
template <class Difference>
void pair_subjects(int n, int p, const TNT::Array2D<float>& z, int ntime,
                   RegressionSweep& sw, Difference D, RowMatrix& psi)
{
    std::vector<float> v(p);
    for (int m = 0; m < n; m++) {
        for (int j = 0; j < n; j++) {
            const int kj = sw.kj[j];
            for (int a = 0; a < p; a++) v[a] = 0.0f;
            for (int k = kj + 1; k < ntime; k++) {
                const float d = D(m, j, kj, k);
                for (int a = 0; a < p; a++)
                    v[a] = ((z[j][a] - sw.zbar[k][a]) * sw.dmart[j][k]) * d + v[a];
            }
            for (int a = 0; a < p; a++) psi[m][a] = psi[m][a] + v[a];
        }
    }
}

/* score_if = eta + psi per subject; meat and info their sums over subjects
 * in index order (sum of outer products, sum of info_sub). */
struct SubjectTotals {
    SubjectTotals(int n, int p, RegressionSweep& sw, RowMatrix& psi);
    RowMatrix score_if, meat, info;
};

/* True when some element of the p x p matrix is not a number. */
bool has_nan(RowMatrix& m, int p);

/*
 * The sandwich and the influence outputs, once info has passed its
 * determinant test.
 *
 * Writes beta_var[a] = (info^-1 meat info^-1)[a][a]; for every event time
 * e the influence cum_haz_if[j * nevtime + e] = haz_mart[j][e] -
 * f' score_if_j (f from the running sum hbar of zbar times events over s0,
 * multiplied by info^-1 as `product` says) and its standard error
 * cum_haz_se[e] = sqrt(sum_j x^2) rounded as `squares` says; and
 * beta_if[j * p + a] = (info^-1 score_if_j)[a].
 * When the inverse comes back empty it prints "Singular matrix!\n" and
 * writes nothing.
 */
void sandwich_outputs(int n, int p, float** event_ind, RegressionSweep& sw,
                      SubjectTotals& totals, HazardProduct product,
                      SquareSum squares, float* beta_var, float* cum_haz_se,
                      float* cum_haz_if, float* beta_if);

/* Row-pointer copy into a TNT array, for inversion and products. */
TNT::Array2D<float> to_array(float** m, int rows, int cols);

}  // namespace fg

#endif
