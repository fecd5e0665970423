#include "newton_step.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "datasets.h"
#include "messages.h"
#include "p1.h"
#include "lanes.h"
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

bool bounded(const float* x, std::size_t count, double limit)
{
    for (std::size_t i = 0; i < count; i++)
        if (!(std::fabs((double) x[i]) < limit)) return false;
    return true;
}

RowMatrix risk_set_moments(int n, const TNT::Array2D<float>& z, int ntime,
                           float** risk_wt, const std::vector<float>& risk_score, int p)
{
    const std::size_t lanes = padded(ntime);
    RowMatrix sums(1 + p + (std::size_t) p * p, lanes);
    std::vector<float> w(lanes, 0.0f);
    for (int j = 0; j < n; j++) {
        const float* row = risk_wt[j];
        bool finite = std::isfinite(risk_score[j]);
        for (int a = 0; a < p; a++) finite = finite && std::isfinite(z[j][a]);
        int lo = 0, hi = ntime;
        if (finite) {
            while (lo < ntime && row[lo] == 0.0f) lo++;
            while (hi > lo && row[hi - 1] == 0.0f) hi--;
            if (lo == hi) continue;
        }
        const std::size_t begin = lo / lane_width * lane_width, end = padded(hi);
        for (std::size_t t = begin; t < end; t++) w[t] = t < (std::size_t) ntime ? row[t] : 0.0f;
        const Lanes e = broadcast(risk_score[j]);
        for (std::size_t t = begin; t < end; t += lane_width) {
            const Lanes wt = load(w.data() + t);
            store(sums[0] + t, load(sums[0] + t) + wt * e);
            for (int a = 0; a < p; a++) {
                const Lanes wz = wt * broadcast(z[j][a]);
                float* s1 = sums[1 + a] + t;
                store(s1, load(s1) + wz * e);
                for (int b = 0; b < p; b++) {
                    float* s2 = sums[1 + p + a * p + b] + t;
                    store(s2, load(s2) + (wz * broadcast(z[j][b])) * e);
                }
            }
        }
    }
    return sums;
}

ColumnSupport::ColumnSupport(int n, int ntime, float** m) : start(ntime + 1, 0)
{
    /* One pass over the rows collects the non-zero entries in row order;
     * blocks of zeros are passed over a lane block pair at a time. */
    std::vector<std::pair<int, int>> entries;
    const Lanes zero = broadcast(0.0f);
    for (int j = 0; j < n; j++) {
        const float* row = m[j];
        int t = 0;
        for (; t + 2 * lane_width <= ntime; t += 2 * lane_width) {
            const auto nonzero = (load(row + t) != zero) | (load(row + t + lane_width) != zero);
            unsigned long long bits[sizeof nonzero / sizeof(unsigned long long)];
            std::memcpy(bits, &nonzero, sizeof bits);
            unsigned long long any = 0;
            for (unsigned long long b : bits) any |= b;
            if (any == 0) continue;
            for (int u = t; u < t + 2 * lane_width; u++)
                if (row[u] != 0.0f) entries.emplace_back(u, j);
        }
        for (; t < ntime; t++)
            if (row[t] != 0.0f) entries.emplace_back(t, j);
    }
    for (const auto& e : entries) start[e.first + 1]++;
    for (int t = 0; t < ntime; t++) start[t + 1] += start[t];
    subject.resize(entries.size());
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const auto& e : entries) subject[next[e.first]++] = e.second;
}

void newton_step(int n, const TNT::Array2D<float>& z, int ntime,
                 float** risk_wt, float** event_ind,
                 const std::vector<float>& beta_prev,
                 std::vector<float>& beta_cur, float* fail_flag, int p)
{
    const std::vector<float> risk_score = risk_scores(n, z, beta_prev.data(), p);
    RowMatrix sums = risk_set_moments(n, z, ntime, risk_wt, risk_score, p);
    const ColumnSupport events(n, ntime, event_ind);
    const bool finite_z = n == 0 || p == 0 || bounded(z[0], (std::size_t) n * p, half_float_max);

    std::vector<float> s1(p), zbar(p);
    TNT::Array2D<float> s2(p, p, 0.0f), A(p, p, 0.0f), B(p, p, 0.0f);
    TNT::Array2D<float> score(p, 1, 0.0f);
    RowMatrix info(p, p);

    for (int t = 0; t < ntime; t++) {
        const float s0 = sums[0][t];
        bool finite = finite_z;
        for (int a = 0; a < p; a++) {
            s1[a] = sums[1 + a][t];
            for (int b = 0; b < p; b++) s2[a][b] = sums[1 + p + a * p + b][t];
        }
        /* A risk set whose weighted size is zero adds its events to the
         * score against a zero mean and nothing to the information. */
        const bool nonempty = std::fabs(s0) > 0.0f;
        for (int a = 0; a < p; a++) {
            zbar[a] = nonempty ? s1[a] / s0 : 0.0f;
            for (int b = 0; b < p; b++) A[a][b] = nonempty ? s2[a][b] / s0 : 0.0f;
        }
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) {
                B[a][b] = zbar[a] * zbar[b];
                finite = finite && std::fabs((double) zbar[a]) < half_float_max &&
                         std::isfinite(A[a][b] - B[a][b]);
            }
        /* Tied events each add their own term.  A subject without an event
         * adds ±0 when the terms are finite, and is then left out. */
        auto add_event = [&](int j) {
            const float d = event_ind[j][t];
            for (int a = 0; a < p; a++) {
                score[a][0] += (z[j][a] - zbar[a]) * d;
                for (int b = 0; b < p; b++) info[a][b] += (A[a][b] - B[a][b]) * d;
            }
        };
        if (finite)
            for (std::size_t e = events.start[t]; e < events.start[t + 1]; e++) add_event(events.subject[e]);
        else
            for (int j = 0; j < n; j++) add_event(j);
    }

    finish_newton_step(info, score, p, beta_prev, beta_cur, fail_flag, nullptr);
}

void finish_newton_step(RowMatrix& info, const TNT::Array2D<float>& score, int dim,
                        const std::vector<float>& prev, std::vector<float>& cur,
                        float* fail_flag, float* small_det_flag)
{
    if (dim < 1) {
        Rprintf(MSG_DIMENSION_TOO_SMALL);
        *fail_flag = 1.0f;
        return;
    }
    const float det = Determinant(info.get(), dim);
    if (!(std::fabs(det) > 0.0f)) {
        *fail_flag = 1.0f;
        return;
    }
    if (small_det_flag && (double) std::fabs(det) < 1e-5) {
        *small_det_flag = 0.0f;
        *fail_flag = 1.0f;
        return;
    }
    TNT::Array2D<float> info_copy(dim, dim);
    for (int a = 0; a < dim; a++)
        for (int b = 0; b < dim; b++) info_copy[a][b] = info[a][b];
    const TNT::Array2D<float> inv = invert(info_copy);
    if (inv.dim1() != dim) {
        *fail_flag = 1.0f;
        return;
    }
    const TNT::Array2D<float> step = TNT::matmult(inv, score);
    for (int a = 0; a < dim; a++) cur[a] = prev[a] + step[a][0];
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
