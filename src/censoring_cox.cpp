/*
 * One Newton-Raphson step of the censoring Cox model, pooled and with a
 * baseline hazard per stratum.
 */
#include "censoring_cox.h"

#include <cmath>

#include "newton_step.h"
#include "risk_moments.h"
#include "risk_sets.h"
#include "work_arrays.h"

namespace {

/*
 * The step shared by ccox and ccox_strata.  stratum(j) gives subject j's
 * stratum; the pooled model is the case of one stratum holding everyone.
 *
 * A subject not censored at a time adds (zc - zbar) 0 and spread 0 to the
 * score and the information: ±0, which leaves a sum that started at +0
 * unchanged when the terms are finite.  Then only the censored subjects of
 * each time are visited; otherwise every subject of the stratum is.
 */
template <class Stratum>
void censoring_cox_step(int n, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
                        const TNT::Array2D<float>& zc, const std::vector<float>& utime, int ntime,
                        const std::vector<float>& gamma_prev, std::vector<float>& gamma_cur,
                        float** cens_ind, float* cens_fail, int pc, float* cens_det_flag,
                        int nstrata, Stratum stratum)
{
    /* Each subject's risk score is the same at every time: its linear
     * predictor in double over float products, exponentiated in double. */
    std::vector<float> risk(n);
    for (int j = 0; j < n; j++) {
        double eta = 0.0;
        for (int l = 0; l < pc; l++) eta += (double) (gamma_prev[l] * zc[j][l]);
        risk[j] = (float) std::exp(eta);
    }
    for (int j = 0; j < n; j++) {
        const int s = stratum(j);
        if (s >= 0 && s < nstrata) fg::censoring_row(time[j], cause[j], utime, ntime, cens_ind[j]);
    }
    const fg::CensoringRiskSets risk_sets(n, time, cause, zc, utime, ntime, risk, pc, nstrata,
                                          stratum);

    std::vector<float> zbar(pc);
    TNT::Array2D<float> spread(pc, pc, 0.0f), score(pc, 1, 0.0f);
    fg::RowMatrix info(pc, pc);
    const bool bounded_zc = fg::entries_bounded(zc, n, pc);
    for (int t = 0; t < ntime; t++) {
        for (int s = 0; s < nstrata; s++) {
            const bool bounded_terms = fg::risk_set_spread(
                risk_sets.sum(s, 1, t), pc, [&](int l) { return risk_sets.sum(s, 2 + l, t); },
                [&](int l, int m) { return risk_sets.sum(s, 2 + pc + l * pc + m, t); }, zbar,
                spread);
            auto add = [&](int j) {
                fg::add_score_term(zc[j], cens_ind[j][t], pc, zbar, spread, score, info);
            };
            if (risk_sets.rising && bounded_zc && bounded_terms) {
                for (int j : risk_sets.censored[t])
                    if (stratum(j) == s) add(j);
            } else {
                for (int j = 0; j < n; j++)
                    if (stratum(j) == s) add(j);
            }
        }
    }

    fg::finish_newton_step(info, score, pc, gamma_prev, gamma_cur, cens_fail, cens_det_flag);
}

}  // namespace

void ccox(int n, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
          const TNT::Array2D<float>& zc, std::vector<float>& utime, int ntime,
          std::vector<float>& gamma_prev, std::vector<float>& gamma_cur, float** cens_ind,
          float* cens_fail, int pc, float* cens_det_flag)
{
    censoring_cox_step(n, time, cause, zc, utime, ntime, gamma_prev, gamma_cur, cens_ind, cens_fail,
                       pc, cens_det_flag, 1, [](int) { return 0; });
}

void ccox_strata(int n, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
                 const TNT::Array2D<float>& zc, std::vector<float>& utime, int ntime,
                 std::vector<float>& gamma_prev, std::vector<float>& gamma_cur, float** cens_ind,
                 float* cens_fail, int pc, float* cens_det_flag, int nstrata,
                 const TNT::Array1D<int>& strata)
{
    censoring_cox_step(n, time, cause, zc, utime, ntime, gamma_prev, gamma_cur, cens_ind, cens_fail,
                       pc, cens_det_flag, nstrata, [&](int j) { return strata[j]; });
}
