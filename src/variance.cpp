/*
 * The regression side of the sandwich variance, shared by the four
 * variance routines (variance.h documents each piece).
 */
#include "variance.h"

#include <algorithm>
#include <cmath>

#include "inverse.h"
#include "status.h"
#include "risk_moments.h"

namespace fg {

namespace {

/* True when the covariates and the risk-set means are bounded
 * (entries_bounded): then every z_j - zbar(k) is finite, and a martingale
 * increment of 0 makes the term (z_j - zbar(k)) dM_j(k) ±0. */
bool residual_factors_bounded(int n, int p, const TNT::Array2D<float>& z, int ntime,
                              const RegressionSweep& sweep)
{
    return entries_bounded(z, n, p) && entries_bounded(sweep.zbar, ntime, p);
}

}  // namespace

RegressionSweep::RegressionSweep(int n, int p, int ntime)
    : s0(ntime),
      base_haz(ntime),
      zbar(ntime, p),
      dmart(n, ntime),
      eta(n, p),
      info_sub((std::size_t) n * p * p, 0.0f),
      haz_mart(0, 0),
      kj(n, 0),
      p_(p)
{
}

void time_sweep(int n, int p, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
                const TNT::Array2D<float>& z, const std::vector<float>& utime, int ntime,
                float** risk_wt, float** event_ind, const float* beta, EventDivision division,
                RegressionSweep& sweep, float* event_time, float* cum_haz)
{
    sweep.risk_score = risk_scores(n, z, beta, p);
    const std::vector<float>& r = sweep.risk_score;
    RowMatrix sums = risk_set_moments(n, z, ntime, risk_wt, r, p);

    /* Per time: the number of events d (a float sum over the subjects in
     * index order, to which a zero adds nothing), and whether a subject of
     * the cause of interest has its event counted there. */
    std::vector<float> d(ntime, 0.0f);
    std::vector<char> is_event(ntime, 0);
    for (int i = 0; i < n; i++)
        for (int k = 0; k < ntime; k++) {
            const float dN = event_ind[i][k];
            if (dN != 0.0f) d[k] = d[k] + dN;
            if (cause[i] == 1 && dN > 0.0f) is_event[k] = 1;
        }

    /* haz_mart has a column per event time only. */
    sweep.haz_mart = RowMatrix(n, std::count(is_event.begin(), is_event.end(), 1));

    /* Per time: zbar, the hazard increment and s2bar - zbar zbar'. */
    std::vector<float> dL(ntime), spread((std::size_t) ntime * p * p);
    std::vector<float> s2bar((std::size_t) p * p);
    int e = 0;
    for (int k = 0; k < ntime; k++) {
        const float s0 = sums[0][k];
        sweep.s0[k] = s0;
        const float base_prev = k > 0 ? sweep.base_haz[k - 1] : 0.0f;
        if (std::fabs(s0) > 0.0f) {
            for (int a = 0; a < p; a++) {
                sweep.zbar[k][a] = sums[1 + a][k] / s0;
                for (int b = 0; b < p; b++) s2bar[a * p + b] = sums[1 + p + a * p + b][k] / s0;
            }
            sweep.base_haz[k] = k > 0 ? d[k] / s0 + base_prev : d[k] / s0;
        } else {
            for (int a = 0; a < p; a++) {
                sweep.zbar[k][a] = 0.0f;
                for (int b = 0; b < p; b++) s2bar[a * p + b] = 0.0f;
            }
            sweep.base_haz[k] = base_prev;
        }
        dL[k] = k > 0 ? sweep.base_haz[k] - base_prev : sweep.base_haz[0];

        /* A distinct time is an event time when some subject of the cause of
         * interest has its event counted there; ties give one entry. */
        const bool divide = division == EventDivision::unguarded || s0 > 0.0f;
        if (is_event[k]) {
            event_time[e] = utime[k];
            if (divide) cum_haz[e] = e > 0 ? d[k] / s0 + cum_haz[e - 1] : d[k] / s0;
            sweep.event_k.push_back(k);
            e++;
        }
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++)
                spread[((std::size_t) k * p + a) * p + b] =
                    s2bar[a * p + b] - sweep.zbar[k][a] * sweep.zbar[k][b];
    }

    /* Each subject's martingale increments, score residual, information and
     * hazard influence: independent sums per subject, each over the times in
     * order.  An increment of 0 adds ±0 to the residual when z - zbar is
     * finite, and a time without an event adds ±0 to the information when
     * the spread is finite; such terms are left out then. */
    const bool skip_residual = residual_factors_bounded(n, p, z, ntime, sweep);
    const bool skip_information =
        ntime == 0 || p == 0 || bounded(spread.data(), spread.size(), INFINITY);
    InterruptPacer pacer(std::size_t(1) << 24);
    for (int i = 0; i < n; i++) {
        pacer.step((std::size_t) ntime * (p + 1) * (p + 1));
        int ev = 0;
        for (int k = 0; k < ntime; k++) {
            const float w = risk_wt[i][k];
            const float dN = event_ind[i][k];
            const float dm = dN - (w * r[i]) * dL[k];
            sweep.dmart[i][k] = dm;
            if (!(skip_residual && dm == 0.0f))
                for (int a = 0; a < p; a++)
                    sweep.eta[i][a] = (z[i][a] - sweep.zbar[k][a]) * dm + sweep.eta[i][a];
            if (!(skip_information && dN == 0.0f))
                for (int a = 0; a < p; a++)
                    for (int b = 0; b < p; b++) {
                        float& f = sweep.info_sub_at(i, a, b);
                        f = spread[((std::size_t) k * p + a) * p + b] * dN + f;
                    }
            if (is_event[k]) {
                const float s0 = sweep.s0[k];
                const float prev = ev > 0 ? sweep.haz_mart[i][ev - 1] : 0.0f;
                if (division == EventDivision::unguarded || s0 > 0.0f)
                    sweep.haz_mart[i][ev] = ev > 0 ? dm / s0 + prev : dm / s0;
                else
                    sweep.haz_mart[i][ev] = prev;
                ev++;
            }
        }
    }

    /* Each subject's own time index; utime is strictly increasing, so the
     * first equal entry is the only one. */
    for (int j = 0; j < n; j++) {
        const auto it = std::lower_bound(utime.begin(), utime.begin() + ntime, time[j]);
        sweep.kj[j] = (it != utime.begin() + ntime && *it == time[j]) ? int(it - utime.begin()) : 0;
    }
}

PairingFactors pairing_factors(int n, int p, const TNT::Array2D<float>& z, int ntime,
                               RegressionSweep& sweep, bool sparse)
{
    PairingFactors f;
    f.sparse = sparse && residual_factors_bounded(n, p, z, ntime, sweep);
    f.start.assign(n + 1, 0);
    for (int j = 0; j < n; j++) {
        f.start[j] = f.k.size();
        for (int k = sweep.kj[j] + 1; k < ntime; k++) {
            const float dm = sweep.dmart[j][k];
            if (f.sparse && dm == 0.0f) continue;
            f.k.push_back(k);
            for (int a = 0; a < p; a++) {
                const float y = (z[j][a] - sweep.zbar[k][a]) * dm;
                if (!std::isfinite(y)) f.finite_factors = false;
                f.y.push_back(y);
            }
        }
    }
    f.start[n] = f.k.size();
    return f;
}

SubjectTotals::SubjectTotals(int n, int p, RegressionSweep& sweep, RowMatrix& psi)
    : score_if(n, p), meat(p, p), info(p, p)
{
    for (int i = 0; i < n; i++) {
        for (int a = 0; a < p; a++) score_if[i][a] = sweep.eta[i][a] + psi[i][a];
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) {
                meat[a][b] = meat[a][b] + score_if[i][a] * score_if[i][b];
                info[a][b] = info[a][b] + sweep.info_sub_at(i, a, b);
            }
    }
}

bool has_nan(RowMatrix& m, int p)
{
    for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++)
            if (std::isnan(m[a][b])) return true;
    return false;
}

void sandwich_outputs(int n, int p, float** event_ind, RegressionSweep& sweep,
                      SubjectTotals& totals, HazardProduct product, SquareSum squares,
                      float* beta_var, float* cum_haz_se, float* cum_haz_if, float* beta_if)
{
    const TNT::Array2D<float> info_inv = invert(to_array(totals.info.get(), p, p));
    if (info_inv.dim1() != p) {
        fg::report(fg::Status::singular);
        return;
    }
    const TNT::Array2D<float> meat = to_array(totals.meat.get(), p, p);
    const TNT::Array2D<float> sandwich = TNT::matmult(TNT::matmult(info_inv, meat), info_inv);
    for (int a = 0; a < p; a++) beta_var[a] = sandwich[a][a];

    const int nevtime = (int) sweep.event_k.size();
    std::vector<float> hbar(p, 0.0f), f(p);
    for (int e = 0; e < nevtime; e++) {
        const int k = sweep.event_k[e];
        const float s0 = sweep.s0[k];
        for (int j = 0; j < n; j++)
            if (s0 > 0.0f)
                for (int a = 0; a < p; a++)
                    hbar[a] = (sweep.zbar[k][a] * event_ind[j][k]) / s0 + hbar[a];
        for (int a = 0; a < p; a++) {
            float sum = 0.0f;
            for (int b = 0; b < p; b++)
                sum +=
                    hbar[b] * (product == HazardProduct::columns ? info_inv[b][a] : info_inv[a][b]);
            f[a] = sum;
        }
        for (int j = 0; j < n; j++) {
            float haz_beta = 0.0f;
            for (int b = 0; b < p; b++) haz_beta += f[b] * totals.score_if[j][b];
            cum_haz_if[(std::size_t) j * nevtime + e] = sweep.haz_mart[j][e] - haz_beta;
        }
    }

    for (int j = 0; j < n; j++)
        for (int a = 0; a < p; a++) {
            float sum = 0.0f;
            for (int b = 0; b < p; b++) sum += info_inv[a][b] * totals.score_if[j][b];
            beta_if[(std::size_t) j * p + a] = sum;
        }

    for (int e = 0; e < nevtime; e++) {
        float s = 0.0f;
        for (int j = 0; j < n; j++) {
            const float x = cum_haz_if[(std::size_t) j * nevtime + e];
            if (squares == SquareSum::via_double)
                s = (float) ((double) s + (double) x * (double) x);
            else
                s = s + x * x;
        }
        cum_haz_se[e] = std::sqrt(s);
    }
}

}  // namespace fg
