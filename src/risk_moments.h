/*
 * The weighted moments of the Fine-Gray risk sets, the risk scores they
 * are weighted by, and the bound tests that say when a term known to be
 * ±0 may be left out of a float sum.  Shared by the Newton-Raphson step,
 * the censoring Cox step and the variance routines.
 */
#ifndef KETUMO_RISK_MOMENTS_H
#define KETUMO_RISK_MOMENTS_H

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <tnt/tnt.h>

#include "work_arrays.h"

namespace fg {

/* Half the largest float: the difference of two numbers below it is finite. */
const double half_float_max = std::numeric_limits<float>::max() / 2.0;

/* True when every element of x[0 … count-1] is finite and below `limit` in
 * magnitude, the magnitude widened to double. */
bool bounded(const float* x, std::size_t count, double limit);

/*
 * True when every entry of a rows x cols float matrix is finite and below
 * half_float_max in magnitude; an empty matrix is.  m is a TNT array or a
 * RowMatrix, whose entries lie contiguously from m[0].  Then a difference
 * of two entries, or of an entry and a mean of them, is finite, and a term
 * it forms with a factor of 0 is ±0.
 */
template <class Matrix>
bool entries_bounded(const Matrix& m, int rows, int cols)
{
    return rows == 0 || cols == 0 || bounded(m[0], (std::size_t) rows * cols, half_float_max);
}

/*
 * The mean and spread of the covariates over one risk set, from its
 * weighted sums S0 = s0, S1[a] = s1(a) and S2[a][b] = s2(a, b):
 *   zbar[a] = S1[a] / S0,  spread[a][b] = S2[a][b] / S0 - zbar[a] zbar[b],
 * every division and product in float; zbar has dim entries and spread is
 * dim x dim.  A risk set whose weighted size is zero or not a number has
 * zero means and spread.
 * Returns true when every mean is below half_float_max in magnitude and
 * every entry of the spread is finite: then a subject with bounded
 * covariates and a zero indicator adds ±0 to the score and information.
 */
template <class S1, class S2>
bool risk_set_spread(float s0, int dim, S1 s1, S2 s2, std::vector<float>& zbar,
                     TNT::Array2D<float>& spread)
{
    const bool nonempty = std::fabs(s0) > 0.0f;
    for (int a = 0; a < dim; a++) zbar[a] = nonempty ? s1(a) / s0 : 0.0f;
    bool bounded_terms = true;
    for (int a = 0; a < dim; a++)
        for (int b = 0; b < dim; b++) {
            const float mean = nonempty ? s2(a, b) / s0 : 0.0f;
            spread[a][b] = mean - zbar[a] * zbar[b];
            bounded_terms = bounded_terms && std::fabs((double) zbar[a]) < half_float_max &&
                            std::isfinite(spread[a][b]);
        }
    return bounded_terms;
}

/*
 * Risk scores exp(z_i' beta): the inner product in float from 0 with the
 * covariates ascending, the exponential in double rounded to float.  With
 * p = 0 every score is 1.
 */
std::vector<float> risk_scores(int n, const TNT::Array2D<float>& z, const float* beta, int p);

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
RowMatrix risk_set_moments(int n, const TNT::Array2D<float>& z, int ntime, float** risk_wt,
                           const std::vector<float>& risk_score, int p);

/*
 * The subjects with a non-zero entry in each column t of an n-row matrix
 * (event_ind), ascending: subject[start[t]] … subject[start[t+1] - 1].
 */
struct ColumnSupport {
    ColumnSupport(int n, int ntime, float** m);
    std::vector<std::size_t> start;
    std::vector<int> subject;
};

}  // namespace fg

#endif
