/*
 * The parts of the cumulative hazard's standard error and influence
 * shared by hazard.cpp and hazard_cox.cpp.
 */
#ifndef KETUMO_SCALABLE_HAZARD_H
#define KETUMO_SCALABLE_HAZARD_H

#include <functional>
#include <vector>

#include "engine.h"

namespace fgs {

/* The event-time indices 0 .. E - 1. */
inline std::vector<int> all_event_times(int E)
{
    std::vector<int> cols(E);
    for (int e = 0; e < E; e++) cols[e] = e;
    return cols;
}

/* The martingale part hm_i of subject i at the event times cols into D
 * (hazard.cpp). */
void martingale_at(const Context& c, const HazardInputs& in, int i, const int* cols, int count,
                   double* D);

/* Cox weights: D2 and Ds at every event time without the correction, and
 * with it (hazard_cox.cpp). */
void cox_martingale_moments(const Context& c, const HazardInputs& in, std::vector<double>& D2,
                            std::vector<double>& Ds);
void cox_column_moments(const Context& c, const HazardInputs& in, std::vector<double>& D2,
                        std::vector<double>& Ds);

/* Cox weights: the influence columns of every subject (hazard_cox.cpp). */
void cox_influence_columns(const Context& c, const HazardInputs& in, const int* cols, int count,
                           const std::function<void(int, const double*)>& store);

}  // namespace fgs

#endif
