/*
 * The Newton-Raphson step of the weighted Fine-Gray partial likelihood,
 * shared by the four data sets.
 */
#ifndef KETUMO_NEWTON_STEP_H
#define KETUMO_NEWTON_STEP_H

#include <vector>

#include <tnt/tnt.h>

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
void newton_step(int n, const TNT::Array2D<float>& z, int ntime,
                 float** risk_wt, float** event_ind,
                 const std::vector<float>& beta_prev,
                 std::vector<float>& beta_cur, float* fail_flag, int p);

/*
 * Risk scores exp(z_i' beta): the inner product in float from 0 with the
 * covariates ascending, the exponential in double rounded to float.  With
 * p = 0 every score is 1.
 */
std::vector<float> risk_scores(int n, const TNT::Array2D<float>& z,
                               const float* beta, int p);

}  // namespace fg

#endif
