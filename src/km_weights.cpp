/*
 * Risk sets and weights with Kaplan-Meier estimates of the censoring
 * survival: one for all subjects (FG_KM) or one within each stratum
 * (FG_KM_Strata).  Each subject's weight at a time after its competing
 * event is the ratio of its curve at that time to its curve at its own
 * time (weight_rows).
 */
#include <vector>

#include <tnt/tnt.h>

#include "datasets.h"
#include "risk_sets.h"

namespace {

/*
 * One factor of the product-limit estimate: prev * (1 - q), formed in
 * double from the float survival and the float ratio q = censored / at
 * risk, rounded to float.
 */
float product_limit(float prev, float q)
{
    return (float) ((double) prev * (1.0 - (double) q));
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

}  // namespace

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
            cens_surv[k] = product_limit(cens_surv[k - 1], ncens[k] / nrisk[k]);
        else
            cens_surv[k] = cens_surv[k - 1];
    }
    fg::censoring_rows(n, time, cause, utime, *ntime, cens_ind);
    fg::weight_rows(n, time, cause, time_index, utime, *ntime, CommonSurvival{cens_surv}, event_ind,
                    risk_wt);
}

/*
 * Risk sets and weights with a separate Kaplan-Meier estimate of the
 * censoring survival within each stratum.  The distinct times, risk sets
 * and indicators are pooled; only the counts behind the censoring survival
 * are per stratum: nrisk[k][s], ncens[k][s].  A stratum's curve changes only
 * at times where its own subjects are censored.
 * Precondition: as FG_KM::riskst, and every code in 0 … nstrata - 1.
 */
void FG_KM_Strata::riskst(float** event_ind, float** risk_wt, float** ncens, float** nrisk,
                          float** cens_ind, int* ntime, std::vector<float>& utime) const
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
            const float at_risk = nrisk[k][s];
            if (k == 0) {
                /* A stratum nobody carries keeps its zero survival. */
                if (at_risk != 0.0f) cens_surv[0][s] = 1.0f - ncens[0][s] / at_risk;
            } else if (at_risk > 0.0f) {
                cens_surv[k][s] = product_limit(cens_surv[k - 1][s], ncens[k][s] / at_risk);
            } else {
                cens_surv[k][s] = cens_surv[k - 1][s];
            }
        }
    }
    fg::censoring_rows(n, time, cause, utime, *ntime, cens_ind);
    fg::weight_rows(n, time, cause, time_index, utime, *ntime, StratumSurvival{cens_surv, strata},
                    event_ind, risk_wt);
}
