/*
 * Cox proportional-hazards models of the censoring times: one
 * Newton-Raphson step of the Breslow partial likelihood, pooled (ccox) or
 * with a baseline hazard per stratum (ccox_strata).
 */
#ifndef KETUMO_CENSORING_COX_H
#define KETUMO_CENSORING_COX_H

#include <vector>

#include <tnt/tnt.h>

/*
 * One step of the censoring Cox model: a censoring (cause 0) at a distinct
 * time is the event; everyone whose time has not passed is at risk,
 * whatever its cause, without weights; tied censorings share one risk set
 * and each adds its own term (Breslow).
 *
 * Input
 *   n, time, cause, zc   the data set (zc: n x pc censoring covariates)
 *   utime, ntime         its distinct times
 *   gamma_prev           current coefficients, pc floats
 *   pc                   number of censoring covariates
 * Output
 *   gamma_cur      gamma_prev + info^-1 score, written only on success
 *   cens_ind       1 where subject j is censored at utime[t], every t < ntime
 *   cens_fail      set to 1 when the step fails: pc < 1 (with "Dimension
 *                  too small!\n"), |det info| zero or NaN, |det info| below
 *                  1e-5 (which also sets cens_det_flag to 0), or an empty
 *                  inverse
 * The linear predictor is summed in double over float products and
 * exponentiated in double; every other sum is float, subjects ascending.
 */
void ccox(int n, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
          const TNT::Array2D<float>& zc, std::vector<float>& utime, int ntime,
          std::vector<float>& gamma_prev, std::vector<float>& gamma_cur,
          float** cens_ind, float* cens_fail, int pc, float* cens_det_flag);

/*
 * The same step with common coefficients and a separate baseline hazard
 * per stratum: each risk set holds the subjects of one stratum, and the
 * score and information receive at each time the terms of stratum 0, then
 * of stratum 1, and so on, each against its own stratum's means.
 * Further input: nstrata and the stratum code of each subject.  Subjects
 * with a code outside 0 … nstrata - 1 are visited by no stratum.
 */
void ccox_strata(int n, const TNT::Array1D<float>& time,
                 const TNT::Array1D<int>& cause, const TNT::Array2D<float>& zc,
                 std::vector<float>& utime, int ntime,
                 std::vector<float>& gamma_prev, std::vector<float>& gamma_cur,
                 float** cens_ind, float* cens_fail, int pc,
                 float* cens_det_flag, int nstrata,
                 const TNT::Array1D<int>& strata);

#endif
