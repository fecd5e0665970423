/*
 * The Newton-Raphson step of the regression and its end, shared with the
 * censoring Cox model; the data sets' fgest1.
 */
#include "newton_step.h"

#include <cmath>

#include "datasets.h"
#include "inverse.h"
#include "status.h"
#include "risk_moments.h"
#include "thresholds.h"

namespace fg {

void newton_step(int n, const TNT::Array2D<float>& z, int ntime, float** risk_wt, float** event_ind,
                 const std::vector<float>& beta_prev, std::vector<float>& beta_cur,
                 float* fail_flag, int p)
{
    const std::vector<float> risk_score = risk_scores(n, z, beta_prev.data(), p);
    RowMatrix sums = risk_set_moments(n, z, ntime, risk_wt, risk_score, p);
    const ColumnSupport events(n, ntime, event_ind);
    const bool bounded_z = entries_bounded(z, n, p);

    std::vector<float> zbar(p);
    TNT::Array2D<float> spread(p, p, 0.0f), score(p, 1, 0.0f);
    RowMatrix info(p, p);

    for (int t = 0; t < ntime; t++) {
        /* A risk set whose weighted size is zero adds its events to the
         * score against a zero mean and nothing to the information. */
        const bool bounded_terms = risk_set_spread(
            sums[0][t], p, [&](int a) { return sums[1 + a][t]; },
            [&](int a, int b) { return sums[1 + p + a * p + b][t]; }, zbar, spread);
        /* Tied events each add their own term.  A subject without an event
         * adds ±0 when the terms are finite, and is then left out. */
        auto add_event = [&](int j) {
            add_score_term(z[j], event_ind[j][t], p, zbar, spread, score, info);
        };
        if (bounded_z && bounded_terms)
            for (std::size_t e = events.start[t]; e < events.start[t + 1]; e++)
                add_event(events.subject[e]);
        else
            for (int j = 0; j < n; j++) add_event(j);
    }

    finish_newton_step(info, score, p, beta_prev, beta_cur, fail_flag, nullptr);
}

void finish_newton_step(RowMatrix& info, const TNT::Array2D<float>& score, int dim,
                        const std::vector<float>& prev, std::vector<float>& cur, float* fail_flag,
                        float* small_det_flag)
{
    if (dim < 1) {
        fg::report(fg::Status::dimension_too_small);
        *fail_flag = 1.0f;
        return;
    }
    const float det = Determinant(info.get(), dim);
    if (!(std::fabs(det) > 0.0f)) {
        *fail_flag = 1.0f;
        return;
    }
    if (small_det_flag && (double) std::fabs(det) < cens_small_det) {
        *small_det_flag = 0.0f;
        *fail_flag = 1.0f;
        return;
    }
    const TNT::Array2D<float> inv = invert(to_array(info.get(), dim, dim));
    if (inv.dim1() != dim) {
        *fail_flag = 1.0f;
        return;
    }
    const TNT::Array2D<float> step = TNT::matmult(inv, score);
    for (int a = 0; a < dim; a++) cur[a] = prev[a] + step[a][0];
}

}  // namespace fg

/*
 * One Newton-Raphson step of each data set's regression (newton_step):
 * the step is the same whichever model estimated the censoring weights.
 */
void FG_KM::fgest1(int ntime, float** risk_wt, float** event_ind, std::vector<float>& beta_prev,
                   std::vector<float>& beta_cur, float* fail_flag, int p) const
{
    fg::newton_step(n, z, ntime, risk_wt, event_ind, beta_prev, beta_cur, fail_flag, p);
}

void FG_KM_Strata::fgest1(int ntime, float** risk_wt, float** event_ind,
                          std::vector<float>& beta_prev, std::vector<float>& beta_cur,
                          float* fail_flag, int p) const
{
    fg::newton_step(n, z, ntime, risk_wt, event_ind, beta_prev, beta_cur, fail_flag, p);
}

void FG_COX::fgest1(int ntime, float** risk_wt, float** event_ind, std::vector<float>& beta_prev,
                    std::vector<float>& beta_cur, float* fail_flag, int p) const
{
    fg::newton_step(n, z, ntime, risk_wt, event_ind, beta_prev, beta_cur, fail_flag, p);
}

void FG_COX_Strata::fgest1(int ntime, float** risk_wt, float** event_ind,
                           std::vector<float>& beta_prev, std::vector<float>& beta_cur,
                           float* fail_flag, int p) const
{
    fg::newton_step(n, z, ntime, risk_wt, event_ind, beta_prev, beta_cur, fail_flag, p);
}
