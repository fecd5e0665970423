#include "newton_step.h"

#include <cmath>

#include "datasets.h"
#include "messages.h"
#include "p1.h"
#include "work_arrays.h"

namespace fg {

std::vector<float> risk_scores(int n, const TNT::Array2D<float>& z,
                               const float* beta, int p)
{
    std::vector<float> score(n);
    for (int i = 0; i < n; i++) {
        float eta = 0.0f;
        for (int a = 0; a < p; a++) eta += beta[a] * z[i][a];
        score[i] = (float) std::exp((double) eta);
    }
    return score;
}

void newton_step(int n, const TNT::Array2D<float>& z, int ntime,
                 float** risk_wt, float** event_ind,
                 const std::vector<float>& beta_prev,
                 std::vector<float>& beta_cur, float* fail_flag, int p)
{
    const std::vector<float> risk_score = risk_scores(n, z, beta_prev.data(), p);

    std::vector<float> s1(p), zbar(p);
    TNT::Array2D<float> s2(p, p, 0.0f), A(p, p, 0.0f), B(p, p, 0.0f);
    TNT::Array2D<float> score(p, 1, 0.0f);
    RowMatrix info(p, p);

    for (int t = 0; t < ntime; t++) {
        float s0 = 0.0f;
        for (int a = 0; a < p; a++) {
            s1[a] = 0.0f;
            for (int b = 0; b < p; b++) s2[a][b] = 0.0f;
        }
        for (int j = 0; j < n; j++) {
            const float w = risk_wt[j][t];
            const float e = risk_score[j];
            s0 += w * e;
            for (int a = 0; a < p; a++) {
                s1[a] += (w * z[j][a]) * e;
                for (int b = 0; b < p; b++) s2[a][b] += ((w * z[j][a]) * z[j][b]) * e;
            }
        }
        /* A risk set whose weighted size is zero adds its events to the
         * score against a zero mean and nothing to the information. */
        const bool nonempty = std::fabs(s0) > 0.0f;
        for (int a = 0; a < p; a++) {
            zbar[a] = nonempty ? s1[a] / s0 : 0.0f;
            for (int b = 0; b < p; b++) A[a][b] = nonempty ? s2[a][b] / s0 : 0.0f;
        }
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) B[a][b] = zbar[a] * zbar[b];
        /* Tied events each add their own term. */
        for (int j = 0; j < n; j++) {
            const float d = event_ind[j][t];
            for (int a = 0; a < p; a++) {
                score[a][0] += (z[j][a] - zbar[a]) * d;
                for (int b = 0; b < p; b++) info[a][b] += (A[a][b] - B[a][b]) * d;
            }
        }
    }

    if (p < 1) {
        Rprintf(MSG_DIMENSION_TOO_SMALL);
        *fail_flag = 1.0f;
        return;
    }
    const float det = Determinant(info.get(), p);
    if (!(std::fabs(det) > 0.0f)) {
        *fail_flag = 1.0f;
        return;
    }
    TNT::Array2D<float> info_copy(p, p);
    for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++) info_copy[a][b] = info[a][b];
    const TNT::Array2D<float> inv = invert(info_copy);
    if (inv.dim1() != p) {
        *fail_flag = 1.0f;
        return;
    }
    const TNT::Array2D<float> step = TNT::matmult(inv, score);
    for (int a = 0; a < p; a++) beta_cur[a] = beta_prev[a] + step[a][0];
}

}  // namespace fg

void FG_KM::fgest1(int ntime, float** risk_wt, float** event_ind,
                   std::vector<float>& beta_prev, std::vector<float>& beta_cur,
                   float* fail_flag, int p) const
{
    fg::newton_step(n, z, ntime, risk_wt, event_ind, beta_prev, beta_cur, fail_flag, p);
}

void FG_KM_Strata::fgest1(int ntime, float** risk_wt, float** event_ind,
                          std::vector<float>& beta_prev,
                          std::vector<float>& beta_cur, float* fail_flag,
                          int p) const
{
    fg::newton_step(n, z, ntime, risk_wt, event_ind, beta_prev, beta_cur, fail_flag, p);
}

void FG_COX::fgest1(int ntime, float** risk_wt, float** event_ind,
                    std::vector<float>& beta_prev, std::vector<float>& beta_cur,
                    float* fail_flag, int p) const
{
    fg::newton_step(n, z, ntime, risk_wt, event_ind, beta_prev, beta_cur, fail_flag, p);
}

void FG_COX_Strata::fgest1(int ntime, float** risk_wt, float** event_ind,
                           std::vector<float>& beta_prev,
                           std::vector<float>& beta_cur, float* fail_flag,
                           int p) const
{
    fg::newton_step(n, z, ntime, risk_wt, event_ind, beta_prev, beta_cur, fail_flag, p);
}
