/*
 * Kaplan-Meier censoring weights, pooled and within strata.
 */
#include "risk_sets.h"

#include <algorithm>

#include "datasets.h"

namespace fg {

void distinct_times(int n, const TNT::Array1D<float>& time,
                    std::vector<float>& utime, int* ntime,
                    std::vector<int>& time_index)
{
    utime[0] = time[0];
    *ntime = 1;
    time_index[0] = 0;
    for (int i = 1; i < n; i++) {
        if (time[i] > utime[*ntime - 1]) {
            utime[*ntime] = time[i];
            *ntime += 1;
        }
        time_index[i] = *ntime - 1;
    }
}

bool strictly_ascending(const std::vector<float>& utime, int ntime)
{
    for (int t = 1; t < ntime; t++)
        if (!(utime[t - 1] < utime[t])) return false;
    return true;
}

int at_risk_count(float x, const std::vector<float>& utime, int ntime)
{
    return (int) (std::partition_point(utime.begin(), utime.begin() + ntime,
                                       [x](float u) { return x >= u; }) -
                  utime.begin());
}

float product_limit(float prev, float q)
{
    return (float) ((double) prev * (1.0 - (double) q));
}

void censoring_rows(int n, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
                    const std::vector<float>& utime, int ntime, float** cens_ind)
{
    for (int j = 0; j < n; j++)
        for (int k = 0; k < ntime; k++)
            put(cens_ind[j][k], (time[j] == utime[k] && cause[j] == 0) ? 1.0f : 0.0f);
}

bool strata_in_range(int n, const int* strata, int nstrata)
{
    if (nstrata < 1) return false;
    for (int i = 0; i < n; i++)
        if (strata[i] < 0 || strata[i] >= nstrata) return false;
    return true;
}

/* The pooled Kaplan-Meier curve, the same for every subject. */
struct CommonSurvival {
    const std::vector<float>& curve;
    float value(int, int k) const { return curve[k]; }
    bool positive(int, int k) const { return curve[k] > 0.0f; }
};

/* The Kaplan-Meier curve of each subject's stratum, curve[k][stratum]. */
struct StratumSurvival {
    const TNT::Array2D<float>& curve;
    const TNT::Array1D<int>& strata;
    float value(int j, int k) const { return curve[k][strata[j]]; }
    bool positive(int j, int k) const { return curve[k][strata[j]] > 0.0f; }
};

}  // namespace fg

/*
 * Risk sets and weights with one Kaplan-Meier estimate of the censoring
 * survival for all subjects.
 *
 * Output, for distinct-time indices k < ntime (later elements untouched):
 *   utime, ntime   the distinct times
 *   nrisk[k]       subjects with time >= utime[k]
 *   ncens[k]       subjects censored (cause 0) at utime[k]
 *   cens_ind       1 where subject j is censored at utime[k]
 *   event_ind, risk_wt  as weight_rows describes, with G the product-
 *                  limit estimate, which includes the censorings at utime[k]
 * Precondition: n >= 1, times ascending, ntime = 0 on entry.
 */
void FG_KM::riskst(float** event_ind, float** risk_wt, std::vector<float>& ncens,
                   std::vector<float>& nrisk, float** cens_ind, int* ntime,
                   std::vector<float>& utime) const
{
    std::vector<int> time_index(n, 0);
    std::vector<float> cens_surv(n, 0.0f);
    fg::distinct_times(n, time, utime, ntime, time_index);

    for (int k = 0; k < *ntime; k++) {
        const float ut = utime[k];
        nrisk[k] = 0.0f;
        ncens[k] = 0.0f;
        for (int j = 0; j < n; j++) {
            if (time[j] >= ut) nrisk[k] += 1.0f;
            if (time[j] == ut && cause[j] == 0) ncens[k] += 1.0f;
        }
        if (k == 0)
            cens_surv[0] = 1.0f - ncens[0] / nrisk[0];
        else if (nrisk[k] > 0.0f)
            cens_surv[k] = fg::product_limit(cens_surv[k - 1], ncens[k] / nrisk[k]);
        else
            cens_surv[k] = cens_surv[k - 1];
    }
    fg::censoring_rows(n, time, cause, utime, *ntime, cens_ind);
    fg::weight_rows(n, time, cause, time_index, utime, *ntime, fg::CommonSurvival{cens_surv},
                    event_ind, risk_wt);
}

/*
 * Risk sets and weights with a separate Kaplan-Meier estimate of the
 * censoring survival within each stratum.  The distinct times, risk sets
 * and indicators are pooled; only the counts behind the censoring survival
 * are per stratum: nrisk[k][s], ncens[k][s].  A stratum's curve changes only
 * at times where its own subjects are censored.
 * Precondition: as FG_KM::riskst, and every code in 0 … nstrata - 1.
 */
void FG_KM_Strata::riskst(float** event_ind, float** risk_wt, float** ncens,
                          float** nrisk, float** cens_ind, int* ntime,
                          std::vector<float>& utime) const
{
    std::vector<int> time_index(n, 0);
    TNT::Array2D<float> cens_surv(n, nstrata, 0.0f);
    fg::distinct_times(n, time, utime, ntime, time_index);

    for (int k = 0; k < *ntime; k++) {
        const float ut = utime[k];
        for (int s = 0; s < nstrata; s++) {
            ncens[k][s] = 0.0f;
            nrisk[k][s] = 0.0f;
        }
        for (int j = 0; j < n; j++) {
            const int s = strata[j];
            if (time[j] >= ut) nrisk[k][s] += 1.0f;
            if (time[j] == ut && cause[j] == 0) ncens[k][s] += 1.0f;
        }
        for (int s = 0; s < nstrata; s++) {
            const float x = nrisk[k][s];
            if (k == 0) {
                /* A stratum nobody carries keeps its zero survival. */
                if (x != 0.0f) cens_surv[0][s] = 1.0f - ncens[0][s] / x;
            } else if (x > 0.0f) {
                cens_surv[k][s] = fg::product_limit(cens_surv[k - 1][s], ncens[k][s] / x);
            } else {
                cens_surv[k][s] = cens_surv[k - 1][s];
            }
        }
    }
    fg::censoring_rows(n, time, cause, utime, *ntime, cens_ind);
    fg::weight_rows(n, time, cause, time_index, utime, *ntime,
                    fg::StratumSurvival{cens_surv, strata}, event_ind, risk_wt);
}
