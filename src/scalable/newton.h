/*
 * The Newton-Raphson iteration of the scalable engine and its tolerances,
 * which judge the steps and information matrices of the standardised
 * covariates (standard.h): the same for a covariate on any scale.
 */
#ifndef KETUMO_SCALABLE_NEWTON_H
#define KETUMO_SCALABLE_NEWTON_H

#include <functional>
#include <vector>

#include "../thresholds.h"
#include "engine.h"

namespace fgs {

/* A pivot below this fraction of the largest entry counts as zero. */
const double singular_tol = 1e-12;

/* An iterate whose information has a Cholesky pivot below this fraction
 * of the largest entry of the information at zero counts as separated. */
const double collapse_tol = 1e-8;

/* Fills score and info at the coefficients x. */
using NewtonEvaluate = std::function<void(const std::vector<double>& x, std::vector<double>& score,
                                          std::vector<double>& info)>;

struct NewtonRules {
    double small_det = 0.0;            // |det| below this fails the step (0: no floor)
    bool judge_against_start = false;  // the information judged against its value at zero too
};

/* Newton-Raphson from zero (newton.cpp). */
NewtonOutcome newton_raphson(int dim, const NewtonEvaluate& evaluate, const NewtonRules& rules,
                             std::vector<double>& x);

/* Whether every risk-set sum (S0 at the event times, Y at the
 * censorings) lies within 2^-170 .. 2^170 (newton.cpp). */
bool sums_in_range(const std::vector<double>& sums);

/* Whether every entry of x is finite (newton.cpp). */
bool all_finite(const std::vector<double>& x);

/* The regression coefficients by newton_raphson (newton.cpp); moments is
 * the work space of the evaluations, left at the last iterate. */
bool regression_newton(const Context& c, std::vector<double>& beta, Result& res, Moments& moments);

}  // namespace fgs

#endif
