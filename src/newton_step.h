/*
 * The Newton-Raphson step of the weighted Fine-Gray partial likelihood,
 * shared by the four data sets.
 */
#ifndef KETUMO_NEWTON_STEP_H
#define KETUMO_NEWTON_STEP_H

#include <cstddef>
#include <limits>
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
void newton_step(int n, const TNT::Array2D<float>& z, int ntime,
                 float** risk_wt, float** event_ind,
                 const std::vector<float>& beta_prev,
                 std::vector<float>& beta_cur, float* fail_flag, int p);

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
                        const std::vector<float>& prev, std::vector<float>& cur,
                        float* fail_flag, float* small_det_flag);

/*
 * The weighted sums of the Fine-Gray risk sets at every distinct time t:
 *   S0(t) = sum_j w_jt e_j,  S1(t)[a] = sum_j (w_jt z_ja) e_j,
 *   S2(t)[a][b] = sum_j ((w_jt z_ja) z_jb) e_j,
 * each formed in float over the subjects in index order, w = risk_wt and
 * e the risk scores.  Row 0 of sums holds S0, row 1 + a S1[a] and row
 * 1 + p + a p + b S2[a][b], each indexed by t (rows padded to whole
 * blocks; columns t >= ntime hold nothing of use).
 *
 * The times are independent sums, so each subject's row of weights is
 * added to all of them in lanes.  A subject whose risk score and
 * covariates are finite adds ±0 wherever its weight is 0, which leaves a
 * sum that started at +0 unchanged; only the stretch of its row from its
 * first to its last non-zero weight is therefore visited.  Any other
 * subject is added at every time.
 */
RowMatrix risk_set_moments(int n, const TNT::Array2D<float>& z, int ntime,
                           float** risk_wt, const std::vector<float>& risk_score, int p);

/*
 * The subjects with a non-zero entry in each column t of an n-row matrix
 * (event_ind), ascending: subject[start[t]] … subject[start[t+1] - 1].
 */
struct ColumnSupport {
    ColumnSupport(int n, int ntime, float** m);
    std::vector<std::size_t> start;
    std::vector<int> subject;
};

/* True when every element is finite and below `limit` in magnitude. */
bool bounded(const float* x, std::size_t count, double limit);

/* Half the largest float: the difference of two numbers below it is finite. */
const double half_float_max = std::numeric_limits<float>::max() / 2.0;

/*
 * Risk scores exp(z_i' beta): the inner product in float from 0 with the
 * covariates ascending, the exponential in double rounded to float.  With
 * p = 0 every score is 1.
 */
std::vector<float> risk_scores(int n, const TNT::Array2D<float>& z,
                               const float* beta, int p);

}  // namespace fg

#endif
