/*
 * The parts of the fitting driver that the four entry points share.
 */
#ifndef KETUMO_FIT_DRIVER_H
#define KETUMO_FIT_DRIVER_H

#include <new>
#include <stdexcept>
#include <vector>

#include "interrupt.h"
#include "iteration.h"
#include "messages.h"

namespace fg {

/*
 * Fits the regression coefficients of a data set whose weights are built.
 *
 *  data               any of the four data sets
 *  ntime, risk_wt, event_ind   the output of its riskst
 *  p                  number of covariates
 *  beta               caller's p floats, written only on convergence
 *
 * Returns true when the iteration converged.
 */
template <class DataSet>
bool fit_coefficients(const DataSet& data, int ntime, float** risk_wt,
                      float** event_ind, int p, float* beta)
{
    std::vector<float> beta_prev(p), beta_cur(p);
    float fail_flag = 0.0f;
    const bool converged = iterate_newton(p, beta_prev, beta_cur, fail_flag, [&] {
        data.fgest1(ntime, risk_wt, event_ind, beta_prev, beta_cur, &fail_flag, p);
    });
    if (converged)
        for (int a = 0; a < p; a++) beta[a] = beta_cur[a];
    return converged;
}

/*
 * Runs the body of an entry point so that no exception reaches the host.
 * Every work array is owned by an object of the body, so unwinding frees
 * it; a failed allocation is reported as such and marks the fit failed.
 * A user's interrupt marks the fit failed without a message (the outputs
 * may be partly written) and, once the body's objects are gone, is handed
 * back to R, which then does not return here.
 */
template <class Body>
void run_guarded(int* converged, Body body)
{
    bool interrupted = false;
    try {
        body();
    } catch (const std::bad_alloc&) {
        Rprintf(MSG_NO_MEMORY);
        *converged = 0;
    } catch (const std::length_error&) {
        Rprintf(MSG_NO_MEMORY);
        *converged = 0;
    } catch (const Interrupted&) {
        *converged = 0;
        interrupted = true;
    }
    if (interrupted) raise_interrupt();
}

}  // namespace fg

#endif
