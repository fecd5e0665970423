/*
 * Distinct times, censoring indicators and inverse-probability-of-censoring
 * weights: the pieces that every censoring model shares.  The Kaplan-Meier
 * censoring survival is in km_weights.cpp, the Cox one in cox_weights.cpp.
 */
#ifndef KETUMO_RISK_SETS_H
#define KETUMO_RISK_SETS_H

#include <cstring>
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
void distinct_times(int n, const TNT::Array1D<float>& time, std::vector<float>& utime, int* ntime,
                    std::vector<int>& time_index);

/*
 * True when utime[0 … ntime-1] rises strictly, as distinct_times leaves it;
 * a single time counts as rising, even one that is not a number.  Then the
 * distinct times at which a subject is at risk (its time >= utime[t]) are
 * t = 0 … at_risk_count - 1.
 */
bool strictly_ascending(const std::vector<float>& utime, int ntime);

/* The number of rising distinct times utime[0 … ntime-1] at or below x
 * (none when x is not a number). */
int at_risk_count(float x, const std::vector<float>& utime, int ntime);

/*
 * dst = v, stored only when dst does not already hold v bit for bit: the
 * work matrices come zero-filled as pages that cost no memory until they
 * are written, and the mostly-zero rows of the indicator and weight
 * matrices then leave most of those pages unwritten.
 */
inline void put(float& dst, float v)
{
    if (std::memcmp(&dst, &v, sizeof v) != 0) dst = v;
}

/*
 * The event and weight matrices of the Fine-Gray risk sets, row by row.
 *
 * Input
 *   time, cause, time_index  the data set and each subject's time index
 *   utime, ntime             the distinct times
 *   surv                     subject j's censoring survival G_j at utime[k]:
 *                            surv.value(j, k), and surv.positive(j, k), which
 *                            is true exactly when surv.value(j, k) > 0
 * Output, for every subject j and k < ntime:
 *   event_ind[j][k]  1 when j has the event of interest at utime[k] and a
 *                    positive censoring survival there, else 0
 *   risk_wt[j][k]    1 while j is under observation (and its survival is
 *                    positive); G_j(utime[k]) / G_j(own time) after a
 *                    competing event, when the denominator is positive;
 *                    else 0
 * Every element depends only on the survival curves, so the rows can be
 * written one after the other.  With unsorted input a subject's own time
 * can have a larger index than a later time it is weighted at; its own-time
 * survival is then taken as 0, as it is in a pass over the times that has
 * not reached that index yet.
 */
template <class Survival>
void weight_rows(int n, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
                 const std::vector<int>& time_index, const std::vector<float>& utime, int ntime,
                 const Survival& surv, float** event_ind, float** risk_wt)
{
    for (int j = 0; j < n; j++) {
        float* event = event_ind[j];
        float* weight = risk_wt[j];
        const int own_k = time_index[j];
        const bool competing = cause[j] > 1;
        const float own = competing ? surv.value(j, own_k) : 0.0f;
        for (int k = 0; k < ntime; k++) {
            const float ut = utime[k];
            float e = 0.0f, w = 0.0f;
            if (time[j] >= ut) {
                if (surv.positive(j, k)) {
                    w = 1.0f;
                    if (time[j] == ut && cause[j] == 1) e = 1.0f;
                }
            } else if (time[j] < ut && competing) {
                /* A competing event keeps the subject in the risk set,
                 * weighted by the chance of having stayed uncensored since
                 * its time. */
                const float g_own = own_k <= k ? own : 0.0f;
                if (g_own > 0.0f) w = surv.value(j, k) / g_own;
            }
            put(event[k], e);
            put(weight[k], w);
        }
    }
}

/* Writes a subject's row of the censoring indicators, row[k] for k <
 * ntime: 1 where the subject (its time and cause) is censored (cause 0) at
 * utime[k], else 0. */
void censoring_row(float time, int cause, const std::vector<float>& utime, int ntime, float* row);

/* The rows of every subject: cens_ind[j][k] for j < n, k < ntime. */
void censoring_rows(int n, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
                    const std::vector<float>& utime, int ntime, float** cens_ind);

/* True when every stratum code lies in 0 … nstrata - 1 (and nstrata >= 1). */
bool strata_in_range(int n, const int* strata, int nstrata);

}  // namespace fg

#endif
