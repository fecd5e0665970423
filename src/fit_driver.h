/*
 * The fitting driver that the entry points share: the checks of the sizes
 * and stratum codes, the work arrays, the risk sets and weights, the
 * Newton-Raphson iteration, the variance on request, the outcomes, and
 * the release of everything on every path.
 */
#ifndef KETUMO_FIT_DRIVER_H
#define KETUMO_FIT_DRIVER_H

#include <new>
#include <stdexcept>
#include <vector>

#include "interrupt.h"
#include "iteration.h"
#include "status.h"
#include "risk_sets.h"
#include "work_arrays.h"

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
bool fit_coefficients(const DataSet& data, int ntime, float** risk_wt, float** event_ind, int p,
                      float* beta)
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
 * A user's interrupt marks the fit failed (the outputs may be partly
 * written); once the body's objects are gone it is reported into the
 * thread's StatusLog when there is one, whose owner raises it in R after
 * its own cleanup, and otherwise handed back to R at once, which then
 * does not return here.
 */
template <class Body>
void run_guarded(int* converged, Body body)
{
    bool interrupted = false;
    try {
        body();
    } catch (const std::bad_alloc&) {
        fg::report(fg::Status::no_memory);
        *converged = 0;
    } catch (const std::length_error&) {
        fg::report(fg::Status::no_memory);
        *converged = 0;
    } catch (const Interrupted&) {
        *converged = 0;
        interrupted = true;
    }
    if (!interrupted) return;
    if (StatusLog::current())
        report(Status::interrupted);
    else
        raise_interrupt();
}

/* The caller's arrays that a fit writes (beta on convergence, the rest
 * only in the variance routine) and the two flags that steer it. */
struct FitOutputs {
    float* beta;
    float* beta_var;
    float* event_time;
    float* cum_haz;
    float* cum_haz_se;
    float* cum_haz_if;
    float* beta_if;
    float* var_request;
    float* skip_cens_corr;
};

/* The work arrays that riskst fills in every variant: the distinct times,
 * their number and the n x n event, weight and censoring matrices. */
struct RiskSetArrays {
    explicit RiskSetArrays(int n) : utime(n), event_ind(n, n), risk_wt(n, n), cens_ind(n, n) {}
    std::vector<float> utime;
    int ntime = 0;
    RowMatrix event_ind, risk_wt, cens_ind;
};

/*
 * One call of an entry point, in the order every variant follows: the
 * sizes (n >= 1, p >= 0, pc >= 0) are checked before any caller array is
 * read and the stratum codes before anything is allocated; then the work
 * arrays and the data set are made, riskst builds the weights (after the
 * censoring fit of the Cox variants), the coefficients are iterated from
 * zero and written on convergence, and the variance routine runs when
 * var_request is exactly 1.0.  Each failure reports its outcome and sets
 * *converged to 0; nothing else ever writes *converged.
 *
 *  sizes_ok       whether n, p and pc meet the preconditions
 *  n, p           the sizes
 *  strata         the stratum codes when Fit::stratified, which must lie
 *                 in 0 … nstrata - 1; not read otherwise
 *  out, converged the caller's outputs and convergence flag
 *  make_fit()     allocates the variant's work arrays and builds its data
 *                 set, returning a Fit with
 *                   Fit::stratified        whether the variant has strata
 *                   arrays, data           its RiskSetArrays and data set
 *                   Fit::failure           the variant's outcome for a
 *                                          fit that did not converge
 *                   weights()              runs riskst; false when the
 *                                          censoring fit failed
 *                   variance(out)          runs the variance routine;
 *                                          false when the censoring
 *                                          information failed its test
 */
template <class Fit, class MakeFit>
void drive_fit(bool sizes_ok, int n, int p, const int* strata, int nstrata, const FitOutputs& out,
               int* converged, MakeFit make_fit)
{
    run_guarded(converged, [&] {
        if (!sizes_ok) {
            report(Fit::failure);
            *converged = 0;
            return;
        }
        if (Fit::stratified && !strata_in_range(n, strata, nstrata)) {
            fg::report(fg::Status::bad_strata);
            *converged = 0;
            return;
        }
        Fit fit = make_fit();
        if (!fit.weights()) {
            fg::report(fg::Status::cens_not_converged);
            *converged = 0;
            return;
        }
        if (!fit_coefficients(fit.data, fit.arrays.ntime, fit.arrays.risk_wt.get(),
                              fit.arrays.event_ind.get(), p, out.beta)) {
            report(Fit::failure);
            *converged = 0;
            return;
        }
        if (*out.var_request == 1.0f && !fit.variance(out)) {
            fg::report(fg::Status::cens_info_singular);
            *converged = 0;
        }
    });
}

}  // namespace fg

#endif
