/*
 * Distinct times, censoring indicators and the check of the stratum codes,
 * for every censoring model (risk_sets.h documents each).
 */
#include "risk_sets.h"

#include <algorithm>

namespace fg {

void distinct_times(int n, const TNT::Array1D<float>& time, std::vector<float>& utime, int* ntime,
                    std::vector<int>& time_index)
{
    // Both vectors are written by index and not grown here, so they must already hold n entries.
    utime[0] = time[0];
    *ntime = 1;
    time_index[0] = 0;
    for (int i = 1; i < n; i++) {
        // Compares with the latest distinct time, not the previous subject: times 2, 5, 3, 6 give
        // utime 2, 5, 6 and indices 0, 1, 1, 2.
        if (time[i] > utime[*ntime - 1]) {
            utime[*ntime] = time[i];
            *ntime += 1;
        }
        time_index[i] = *ntime - 1;
    }
}

bool strictly_ascending(const std::vector<float>& utime, int ntime)
{
    // Negated so that a NaN fails just as a tie does.
    for (int t = 1; t < ntime; t++)
        if (!(utime[t - 1] < utime[t])) return false;
    return true;
}

int at_risk_count(float x, const std::vector<float>& utime, int ntime)
{
    // The search is binary and relies on utime rising: for 1, 3, 5 and x = 3 it gives 2.
    return (int) (std::partition_point(utime.begin(), utime.begin() + ntime,
                                       [x](float u) { return x >= u; }) -
                  utime.begin());
}

void censoring_row(float time, int cause, const std::vector<float>& utime, int ntime, float* row)
{
    // Exact equality works because distinct_times copies utime from the subjects' times.
    for (int k = 0; k < ntime; k++) put(row[k], (time == utime[k] && cause == 0) ? 1.0f : 0.0f);
}

void censoring_rows(int n, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
                    const std::vector<float>& utime, int ntime, float** cens_ind)
{
    for (int j = 0; j < n; j++) censoring_row(time[j], cause[j], utime, ntime, cens_ind[j]);
}

bool strata_in_range(int n, const int* strata, int nstrata)
{
    // Matters when n = 0, where the loop rejects nothing.
    if (nstrata < 1) return false;
    for (int i = 0; i < n; i++)
        if (strata[i] < 0 || strata[i] >= nstrata) return false;
    return true;
}

}  // namespace fg
