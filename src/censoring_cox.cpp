#include "censoring_cox.h"

#include <cmath>

#include "newton_step.h"
#include "work_arrays.h"

namespace {

/*
 * The step shared by ccox and ccox_strata.  stratum(j) gives subject j's
 * stratum; the pooled model is the case of one stratum holding everyone.
 *
 * A subject not censored at a time adds (zc - zbar) 0 and (A - B) 0 to the
 * score and the information: ±0, which leaves a sum that started at +0
 * unchanged when the terms are finite.  Then only the censored subjects of
 * each time are visited; otherwise every subject of the stratum is.
 */
template <class Stratum>
void censoring_cox_step(int n, const TNT::Array1D<float>& time,
                        const TNT::Array1D<int>& cause,
                        const TNT::Array2D<float>& zc,
                        const std::vector<float>& utime, int ntime,
                        const std::vector<float>& gamma_prev,
                        std::vector<float>& gamma_cur, float** cens_ind,
                        float* cens_fail, int pc, float* cens_det_flag,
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
        if (s < 0 || s >= nstrata) continue;
        for (int t = 0; t < ntime; t++)
            fg::put(cens_ind[j][t], (time[j] == utime[t] && cause[j] == 0) ? 1.0f : 0.0f);
    }
    const fg::CensoringRiskSets risk_sets(n, time, cause, zc, utime, ntime, risk, pc,
                                          nstrata, stratum);

    std::vector<float> zbar(pc);
    TNT::Array2D<float> A(pc, pc, 0.0f), B(pc, pc, 0.0f);
    TNT::Array2D<float> score(pc, 1, 0.0f);
    fg::RowMatrix info(pc, pc);
    const bool bounded_zc =
        n == 0 || pc == 0 || fg::bounded(zc[0], (std::size_t) n * pc, fg::half_float_max);
    for (int t = 0; t < ntime; t++) {
        for (int s = 0; s < nstrata; s++) {
            const float s0 = risk_sets.sum(s, 1, t);
            const bool nonempty = std::fabs(s0) > 0.0f;
            bool finite = risk_sets.rising && bounded_zc;
            for (int l = 0; l < pc; l++) {
                zbar[l] = nonempty ? risk_sets.sum(s, 2 + l, t) / s0 : 0.0f;
                for (int m = 0; m < pc; m++)
                    A[l][m] = nonempty ? risk_sets.sum(s, 2 + pc + l * pc + m, t) / s0 : 0.0f;
            }
            for (int l = 0; l < pc; l++)
                for (int m = 0; m < pc; m++) {
                    B[l][m] = zbar[l] * zbar[m];
                    finite = finite && std::fabs((double) zbar[l]) < fg::half_float_max &&
                             std::isfinite(A[l][m] - B[l][m]);
                }
            auto add = [&](int j, float h) {
                for (int l = 0; l < pc; l++) {
                    score[l][0] += (zc[j][l] - zbar[l]) * h;
                    for (int m = 0; m < pc; m++) info[l][m] += (A[l][m] - B[l][m]) * h;
                }
            };
            if (finite) {
                for (int j : risk_sets.censored[t])
                    if (stratum(j) == s) add(j, 1.0f);
            } else {
                for (int j = 0; j < n; j++)
                    if (stratum(j) == s)
                        add(j, (time[j] == utime[t] && cause[j] == 0) ? 1.0f : 0.0f);
            }
        }
    }

    fg::finish_newton_step(info, score, pc, gamma_prev, gamma_cur, cens_fail, cens_det_flag);
}

}  // namespace

void ccox(int n, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
          const TNT::Array2D<float>& zc, std::vector<float>& utime, int ntime,
          std::vector<float>& gamma_prev, std::vector<float>& gamma_cur,
          float** cens_ind, float* cens_fail, int pc, float* cens_det_flag)
{
    censoring_cox_step(n, time, cause, zc, utime, ntime, gamma_prev, gamma_cur,
                       cens_ind, cens_fail, pc, cens_det_flag, 1, [](int) { return 0; });
}

void ccox_strata(int n, const TNT::Array1D<float>& time,
                 const TNT::Array1D<int>& cause, const TNT::Array2D<float>& zc,
                 std::vector<float>& utime, int ntime,
                 std::vector<float>& gamma_prev, std::vector<float>& gamma_cur,
                 float** cens_ind, float* cens_fail, int pc,
                 float* cens_det_flag, int nstrata,
                 const TNT::Array1D<int>& strata)
{
    censoring_cox_step(n, time, cause, zc, utime, ntime, gamma_prev, gamma_cur,
                       cens_ind, cens_fail, pc, cens_det_flag, nstrata,
                       [&](int j) { return strata[j]; });
}
