/*
 * Distinct times, risk sets and inverse-probability-of-censoring weights:
 * the pieces that every censoring model shares.
 */
#ifndef KETUMO_RISK_SETS_H
#define KETUMO_RISK_SETS_H

#include <vector>

#include <tnt/tnt.h>

namespace fg {

/*
 * Distinct observed times.
 *
 * Input   n >= 1 subjects with their times, ascending.
 * Output  utime[0 … ntime-1] the distinct times; *ntime their number
 *         (0 on entry); time_index[j] the index of subject j's own time.
 * A time that is not above the latest distinct time (unsorted input) opens
 * no new one and takes the index of the latest.
 */
void distinct_times(int n, const TNT::Array1D<float>& time,
                    std::vector<float>& utime, int* ntime,
                    std::vector<int>& time_index);

/*
 * One factor of the product-limit estimate: prev * (1 - q), formed in
 * double from the float survival and the float ratio q = censored / at
 * risk, rounded to float.
 */
float product_limit(float prev, float q);

/*
 * Column k of the event and weight matrices of the Fine-Gray risk sets.
 *
 * Input
 *   time, cause, time_index  the data set and each subject's time index
 *   ut, k                    the distinct time utime[k] and its index
 *   surv(j, m)               subject j's censoring survival at utime[m];
 *                            column k must be known for every j
 * Output
 *   event_ind[j][k]  1 when j has the event of interest at ut and a
 *                    positive censoring survival there, else 0
 *   risk_wt[j][k]    1 while j is under observation (and its survival is
 *                    positive); G_j(ut) / G_j(own time) after a competing
 *                    event, when the denominator is positive; else 0
 */
template <class Survival>
void weight_column(int n, const TNT::Array1D<float>& time,
                   const TNT::Array1D<int>& cause,
                   const std::vector<int>& time_index, float ut, int k,
                   Survival surv, float** event_ind, float** risk_wt)
{
    for (int j = 0; j < n; j++) {
        event_ind[j][k] = 0.0f;
        risk_wt[j][k] = 0.0f;
        const float g = surv(j, k);
        if (time[j] >= ut) {
            if (g > 0.0f) {
                risk_wt[j][k] = 1.0f;
                if (time[j] == ut && cause[j] == 1) event_ind[j][k] = 1.0f;
            }
        } else if (time[j] < ut && cause[j] > 1) {
            /* A competing event keeps the subject in the risk set, weighted
             * by the chance of having stayed uncensored since its time. */
            const float own = surv(j, time_index[j]);
            if (own > 0.0f) risk_wt[j][k] = g / own;
        }
    }
}

/* True when every stratum code lies in 0 … nstrata - 1 (and nstrata >= 1). */
bool strata_in_range(int n, const int* strata, int nstrata);

}  // namespace fg

#endif
