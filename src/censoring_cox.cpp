#include "censoring_cox.h"

#include <cmath>

#include "messages.h"
#include "p1.h"
#include "work_arrays.h"

namespace {

/*
 * The step shared by ccox and ccox_strata.  stratum(j) gives subject j's
 * stratum; the pooled model is the case of one stratum holding everyone.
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
    std::vector<float> s1(pc), zbar(pc);
    TNT::Array2D<float> s2(pc, pc, 0.0f), A(pc, pc, 0.0f), B(pc, pc, 0.0f);
    TNT::Array2D<float> score(pc, 1, 0.0f);
    fg::RowMatrix info(pc, pc);

    /* Each subject's risk score is the same at every time, so its linear
     * predictor (in double over float products) and exponential are taken
     * once. */
    std::vector<double> risk(n);
    for (int j = 0; j < n; j++) {
        double eta = 0.0;
        for (int l = 0; l < pc; l++) eta += (double) (gamma_prev[l] * zc[j][l]);
        risk[j] = std::exp(eta);
    }

    for (int t = 0; t < ntime; t++) {
        const float ut = utime[t];
        for (int s = 0; s < nstrata; s++) {
            float s0 = 0.0f;
            for (int l = 0; l < pc; l++) {
                s1[l] = 0.0f;
                for (int m = 0; m < pc; m++) s2[l][m] = 0.0f;
            }
            for (int j = 0; j < n; j++) {
                if (stratum(j) != s) continue;
                if (time[j] >= ut) {
                    const float v = (float) risk[j];
                    s0 += v;
                    for (int l = 0; l < pc; l++) {
                        s1[l] += zc[j][l] * v;
                        for (int m = 0; m < pc; m++) s2[l][m] += (zc[j][l] * zc[j][m]) * v;
                    }
                }
            }
            const bool nonempty = std::fabs(s0) > 0.0f;
            for (int l = 0; l < pc; l++) {
                zbar[l] = nonempty ? s1[l] / s0 : 0.0f;
                for (int m = 0; m < pc; m++) A[l][m] = nonempty ? s2[l][m] / s0 : 0.0f;
            }
            for (int l = 0; l < pc; l++)
                for (int m = 0; m < pc; m++) B[l][m] = zbar[l] * zbar[m];
            for (int j = 0; j < n; j++) {
                if (stratum(j) != s) continue;
                const float h = (time[j] == ut && cause[j] == 0) ? 1.0f : 0.0f;
                cens_ind[j][t] = h;
                for (int l = 0; l < pc; l++) {
                    score[l][0] += (zc[j][l] - zbar[l]) * h;
                    for (int m = 0; m < pc; m++) info[l][m] += (A[l][m] - B[l][m]) * h;
                }
            }
        }
    }

    if (pc < 1) {
        Rprintf(MSG_DIMENSION_TOO_SMALL);
        *cens_fail = 1.0f;
        return;
    }
    const float det = Determinant(info.get(), pc);
    if (!(std::fabs(det) > 0.0f)) {
        *cens_fail = 1.0f;
        return;
    }
    /* A determinant this small means a nearly collinear censoring model;
     * the caller is told through cens_det_flag. */
    if ((double) std::fabs(det) < 1e-5) {
        *cens_det_flag = 0.0f;
        *cens_fail = 1.0f;
        return;
    }
    TNT::Array2D<float> info_copy(pc, pc);
    for (int l = 0; l < pc; l++)
        for (int m = 0; m < pc; m++) info_copy[l][m] = info[l][m];
    const TNT::Array2D<float> inv = invert(info_copy);
    if (inv.dim1() != pc) {
        *cens_fail = 1.0f;
        return;
    }
    const TNT::Array2D<float> step = TNT::matmult(inv, score);
    for (int l = 0; l < pc; l++) gamma_cur[l] = gamma_prev[l] + step[l][0];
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
