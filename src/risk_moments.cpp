/*
 * Risk scores, the weighted risk-set moments and the bound test behind
 * the skipped ±0 terms (risk_moments.h documents each).
 */
#include "risk_moments.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "lanes.h"

namespace fg {

// The linear predictor is summed in float and only the exponential is double. A predictor of 89
// gives about 4.5e38, beyond the float range, so the score becomes infinite; risk_set_moments
// tests for that.
std::vector<float> risk_scores(int n, const TNT::Array2D<float>& z, const float* beta, int p)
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

RowMatrix risk_set_moments(int n, const TNT::Array2D<float>& z, int ntime, float** risk_wt,
                           const std::vector<float>& risk_score, int p)
{
    const std::size_t lanes = padded(ntime);
    // Row 0 holds S0, row 1 + a holds S1 and row 1 + p + a * p + b holds S2; for p = 2, a = 1, b =
    // 0 is row 5.
    RowMatrix sums(1 + p + (std::size_t) p * p, lanes);
    std::vector<float> w(lanes, 0.0f);
    for (int j = 0; j < n; j++) {
        const float* row = risk_wt[j];
        // A zero weight times an infinite or NaN factor is NaN, so the zero ends of a row may be
        // skipped only when the score and covariates are finite.
        bool finite = std::isfinite(risk_score[j]);
        for (int a = 0; a < p; a++) finite = finite && std::isfinite(z[j][a]);
        int lo = 0, hi = ntime;
        if (finite) {
            while (lo < ntime && row[lo] == 0.0f) lo++;
            while (hi > lo && row[hi - 1] == 0.0f) hi--;
            if (lo == hi) continue;
        }
        // Widened to whole blocks: with ntime = 10 and non-zero weights at 5 to 8, lo = 5 and hi =
        // 9 give 4 to 12, and w[10] and w[11] are filled with zero.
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
                    // The grouping of the factors fixes the rounding; reordering them could change
                    // the last bits.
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
            // NaN differs from zero and is kept, while -0 equals it and is dropped.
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
    // Counts go one slot late so that the running sum yields offsets: times 0, 2, 2 with ntime = 3
    // give 0, 1, 0, 2, then 0, 1, 1, 3.
    for (const auto& e : entries) start[e.first + 1]++;
    for (int t = 0; t < ntime; t++) start[t + 1] += start[t];
    subject.resize(entries.size());
    // Filling advances a copy, leaving start intact; entries come in row order, so subjects ascend
    // within each time.
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const auto& e : entries) subject[next[e.first]++] = e.second;
}

}  // namespace fg
