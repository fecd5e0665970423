/*
 * The Newton-Raphson step of the weighted Fine-Gray partial likelihood,
 * shared by the four data sets.
 */
#ifndef KETUMO_NEWTON_STEP_H
#define KETUMO_NEWTON_STEP_H

#include <vector>

#include <tnt/tnt.h>

#include "work_arrays.h"

namespace fg {

/*
 * One Newton-Raphson step for the regression coefficients:
 *   beta_cur = beta_prev + I(beta_prev)^-1 U(beta_prev),
 *   U = sum_t sum_j d_jt (z_j - zbar(t)),
 *   I = sum_t sum_j d_jt (S2(t)/S0(t) - zbar(t) zbar(t)'),
 * where S0, S1, S2 are sums over all subjects weighted by risk_wt[j][t]
 * times exp(z_j' beta_prev) and d_jt = event_ind[j][t].
 *
 * Input
 *   n, z       subjects and their n x p covariates
 *   ntime      number of distinct times; columns t < ntime are read
 *   risk_wt    weights of each subject in each risk set
 *   event_ind  1 where subject j has the event of interest at time t
 *   beta_prev  current coefficients, p floats
 *   p          number of covariates
 * Output
 *   beta_cur   next coefficients, written only when the step is taken
 *   fail_flag  set to 1 when the step cannot be taken (p < 1, with the
 *              message "Dimension too small!\n"; a zero or NaN determinant
 *              of I; an inverse that comes back empty); else untouched
 *
 * All arithmetic is float in the order of the sums above (subjects, then
 * covariates, ascending) except the exponential, taken in double.
 */
void newton_step(int n, const TNT::Array2D<float>& z, int ntime, float** risk_wt, float** event_ind,
                 const std::vector<float>& beta_prev, std::vector<float>& beta_cur,
                 float* fail_flag, int p);

/*
 * The end of a Newton-Raphson step, shared by the regression and the
 * censoring Cox model: cur = prev + info^-1 score.
 *
 * Input   info (dim x dim) and score (dim x 1)
 *         at prev; small_det_flag null, or the flag that a nearly singular
 *         information lowers
 * Output  cur, written only when the step is taken; fail_flag set to 1 when
 *         dim < 1 (with "Dimension too small!\n"), when the determinant is
 *         zero or NaN, when small_det_flag is given and the determinant,
 *         widened to double, is below 1e-5 in magnitude (which also sets
 *         *small_det_flag to 0), or when the inverse comes back empty
 */
void finish_newton_step(RowMatrix& info, const TNT::Array2D<float>& score, int dim,
                        const std::vector<float>& prev, std::vector<float>& cur, float* fail_flag,
                        float* small_det_flag);

/*
 * Adds one subject's term to the score and information of a Newton-Raphson
 * step at one risk set:
 *   score[a] += (x[a] - zbar[a]) d,  info[a][b] += spread[a][b] d,
 * in float, covariates ascending; x the subject's dim covariates, d its
 * event (or censoring) indicator, zbar and spread the risk set's
 * (risk_set_spread).
 */
inline void add_score_term(const float* x, float d, int dim, const std::vector<float>& zbar,
                           const TNT::Array2D<float>& spread, TNT::Array2D<float>& score,
                           RowMatrix& info)
{
    for (int a = 0; a < dim; a++) {
        score[a][0] += (x[a] - zbar[a]) * d;
        for (int b = 0; b < dim; b++) info[a][b] += spread[a][b] * d;
    }
}

}  // namespace fg

#endif
