/*
 * The numerical thresholds both engines apply, written once: the
 * single-precision reference engine compares its float results, widened
 * to double, against these same double values, and the double-precision
 * scalable engine compares its own against them directly.
 */
#ifndef KETUMO_THRESHOLDS_H
#define KETUMO_THRESHOLDS_H

namespace fg {

/* Newton-Raphson, regression and censoring Cox fit alike: converged once
 * the largest absolute change of a coefficient is at most conv_tol; the
 * max_iter-th step ends the iteration as a failure. */
const double conv_tol = 1e-5;
const int max_iter = 50;

/* The censoring Cox fit: an information matrix with |det| below this
 * lowers cens_det_flag and stops the fit. */
const double cens_small_det = 1e-5;

/* The variance: the smallest |det| (exclusive) of the regression
 * information with stratified Kaplan-Meier weights, and of the censoring
 * information of a Cox model without and with strata. */
const double km_strata_info_det = 0.0001;
const double cox_cens_info_det = 0.0;
const double cox_strata_cens_info_det = 0.0001;

}  // namespace fg

#endif
