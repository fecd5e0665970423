/*
 * The Newton-Raphson iteration shared by the regression and the censoring
 * Cox fits.
 */
#ifndef KETUMO_ITERATION_H
#define KETUMO_ITERATION_H

#include <cmath>
#include <vector>

#include "interrupt.h"
#include "thresholds.h"

namespace fg {

/*
 * Iterates a Newton-Raphson step from zero coefficients.
 *
 *  dim        number of coefficients
 *  prev, cur  coefficient vectors of dim floats; both are zeroed first; on
 *             success cur holds the estimate
 *  fail_flag  the flag the step raises (exactly 1.0) when it cannot be taken
 *  take_step  one step: reads prev, writes cur or raises fail_flag
 *
 * Converged when the largest absolute change, widened to double, is at
 * most conv_tol; the running maximum starts at coefficient 0 and is
 * replaced only by a strictly larger change.  A 50th step ends the
 * iteration as a failure whatever its change, so at most 49 steps can
 * converge.  A step that leaves a coefficient not finite is a failure
 * too: a NaN change would otherwise pass the convergence test.
 * Before each step a pending interrupt from R throws Interrupted.
 * Returns true on convergence.
 */
template <class Step>
bool iterate_newton(int dim, std::vector<float>& prev, std::vector<float>& cur,
                    const float& fail_flag, Step take_step)
{
    for (int i = 0; i < dim; i++) prev[i] = cur[i] = 0.0f;
    int step_count = 0;
    float max_change = 0.0f;
    do {
        check_interrupt();
        take_step();
        if (fail_flag == 1.0f) return false;
        for (int i = 0; i < dim; i++)
            if (!std::isfinite(cur[i])) return false;
        max_change = dim > 0 ? std::fabs(cur[0] - prev[0]) : 0.0f;
        for (int i = 1; i < dim; i++) {
            const float d = std::fabs(cur[i] - prev[i]);
            if (d > max_change) max_change = d;
        }
        for (int i = 0; i < dim; i++) prev[i] = cur[i];
        step_count++;
    } while ((double) max_change > conv_tol && step_count < max_iter);
    return step_count < max_iter;
}

}  // namespace fg

#endif
