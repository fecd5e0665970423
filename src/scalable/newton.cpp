/*
 * The Newton-Raphson fit of the regression coefficients of the scalable
 * engine and the dense LU inverse it and the variance use.
 */
#include <algorithm>
#include <cmath>

#include "../status.h"
#include "censoring_family.h"
#include "engine.h"
#include "newton.h"
#include "threads.h"

namespace fgs {

namespace {

double max_abs(const std::vector<double>& x)
{
    double m = 0.0;
    for (double v : x) m = std::max(m, std::fabs(v));
    return m;
}

/* Whether the information info (m x m, row-major) is positive definite
 * with no Cholesky pivot below collapse_tol * scale0. */
bool settled(const std::vector<double>& info, int m, double scale0)
{
    std::vector<double> l(info);
    for (int j = 0; j < m; j++) {
        double pivot = l[j * m + j];
        for (int k = 0; k < j; k++) pivot -= l[j * m + k] * l[j * m + k];
        if (!(pivot > collapse_tol * scale0) || !std::isfinite(pivot)) return false;
        const double root = std::sqrt(pivot);
        l[j * m + j] = root;
        for (int i = j + 1; i < m; i++) {
            double v = l[i * m + j];
            for (int k = 0; k < j; k++) v -= l[i * m + k] * l[j * m + k];
            l[i * m + j] = v / root;
        }
    }
    return true;
}

}  // namespace

/* The variance forms products of up to six risk-set sums and their
 * inverses (r^2 Mq^2, Mq ~ 1 / S0^2, and the like), which stay finite and
 * normal for sums within 2^-170 .. 2^170. */
bool sums_in_range(const std::vector<double>& sums)
{
    static const double lo = std::ldexp(1.0, -170), hi = std::ldexp(1.0, 170);
    for (double x : sums)
        if (!(x >= lo && x <= hi)) return false;
    return true;
}

bool all_finite(const std::vector<double>& x)
{
    for (double v : x)
        if (!std::isfinite(v)) return false;
    return true;
}

/*
 * Newton-Raphson from zero coefficients, the one iteration of the
 * regression and of the censoring Cox fit.
 *
 *  dim       number of coefficients
 *  evaluate  fills the score (dim) and information (dim x dim, row-major)
 *            at the coefficients given
 *  rules     the determinant floor and the pivot test (NewtonRules)
 *  x         the coefficients: zero at the start, the estimate after
 *
 * Each step adds info^-1 score.  It fails when the LU inverse fails or
 * its determinant is 0 (or below the floor: small_det), and when a
 * coefficient leaves the finite numbers.  Converged when the largest
 * absolute step, the running maximum starting at coefficient 0, is at
 * most conv_tol, before the max_iter-th step.  With judge_against_start,
 * the information must also be positive definite with no Cholesky pivot
 * below collapse_tol times the largest entry of the information at zero:
 * when a coefficient runs off to infinity (separated data) the
 * information collapses towards 0, or loses its definiteness to rounding,
 * while the step can still fall below the tolerance, and the fit then
 * fails instead of reporting a meaningless estimate.  dim < 1 fails
 * without a step.  The outcome says why the iteration stopped and keeps
 * the last iterate at which the information was evaluated, with that
 * information.  Before each evaluation the calling thread looks for an
 * interrupt from R (safe_point, which throws fg::Interrupted).
 */
NewtonOutcome newton_raphson(int dim, const NewtonEvaluate& evaluate, const NewtonRules& rules,
                             std::vector<double>& x)
{
    x.assign(dim, 0.0);
    NewtonOutcome out;
    if (dim < 1) return out;
    std::vector<double> score, inv;
    std::vector<double>& info = out.info;
    double scale_at_zero = 0.0;
    const auto stop = [&](NewtonStop why) {
        out.stop = why;
        return out;
    };
    for (;;) {
        safe_point();
        evaluate(x, score, info);
        out.iterate = x;
        if (out.steps == 0) scale_at_zero = max_abs(info);
        double det;
        if (!lu_inverse(info, dim, inv, det, singular_tol) || !(std::fabs(det) > 0.0))
            return stop(NewtonStop::singular);
        if (std::fabs(det) < rules.small_det) return stop(NewtonStop::small_det);
        if (rules.judge_against_start && !settled(info, dim, scale_at_zero))
            return stop(NewtonStop::collapsed);
        double max_change = 0.0;
        bool finite = true;
        for (int a = 0; a < dim; a++) {
            double step = 0.0;
            for (int b = 0; b < dim; b++) step += inv[a * dim + b] * score[b];
            const double next = x[a] + step;
            finite = finite && std::isfinite(next);
            const double change = std::fabs(step);
            if (a == 0 || change > max_change) max_change = change;
            x[a] = next;
        }
        out.steps++;
        if (!finite) return stop(NewtonStop::not_finite);
        if (!(max_change > fg::conv_tol)) {
            out.converged = out.steps < fg::max_iter;
            return stop(out.converged ? NewtonStop::converged : NewtonStop::max_iter);
        }
        if (out.steps >= fg::max_iter) return stop(NewtonStop::max_iter);
    }
}

/* The regression coefficients beta by Newton-Raphson from zero at the
 * moments of c, evaluated in moments (whose memory the caller may use
 * again); false, with its outcome in res, when the iteration fails or its
 * last iterate's risk-set sums are out of range.  res.iterations counts
 * the steps taken, res.regression_fit keeps the iteration's outcome. */
bool regression_newton(const Context& c, std::vector<double>& beta, Result& res, Moments& moments)
{
    const int p = c.data.p;
    if (p < 1) res.status.push_back(fg::Status::dimension_too_small);
    const NewtonEvaluate at = [&](const std::vector<double>& b, std::vector<double>& score,
                                  std::vector<double>& info) {
        evaluate(c, b, moments);
        score = moments.score;
        info = moments.info;
    };
    NewtonRules rules;
    rules.judge_against_start = true;
    res.regression_fit = newton_raphson(p, at, rules, beta);
    NewtonOutcome& out = res.regression_fit;
    res.iterations = out.steps;
    if (out.converged && !sums_in_range(moments.s0)) out.stop = NewtonStop::out_of_range;
    if (out.stop != NewtonStop::converged) {
        res.status.push_back(c.family.not_converged(c.data));
        return false;
    }
    return true;
}

/*
 * The inverse of the m x m row-major matrix a by Gauss-Jordan elimination
 * with partial pivoting, into inv, and its determinant into det.  False
 * (det 0, or NaN for a matrix that is not finite) when m < 1 or a pivot
 * is not above rel_tol times the largest absolute entry of a.
 */
bool lu_inverse(const std::vector<double>& a, int m, std::vector<double>& inv, double& det,
                double rel_tol)
{
    std::vector<double> w(a);
    inv.assign((std::size_t) m * m, 0.0);
    for (int i = 0; i < m; i++) inv[i * m + i] = 1.0;
    det = 1.0;
    double scale = 0.0;
    for (double x : a) scale = std::max(scale, std::fabs(x));
    if (m < 1) {
        det = 0.0;
        return false;
    }
    if (!std::isfinite(scale)) {
        det = NAN;
        return false;
    }
    for (int c = 0; c < m; c++) {
        int piv = c;
        for (int r = c + 1; r < m; r++)
            if (std::fabs(w[r * m + c]) > std::fabs(w[piv * m + c])) piv = r;
        const double pv = w[piv * m + c];
        if (!(std::fabs(pv) > rel_tol * scale)) {
            det = 0.0;
            return false;
        }
        if (piv != c) {
            for (int x = 0; x < m; x++) {
                std::swap(w[piv * m + x], w[c * m + x]);
                std::swap(inv[piv * m + x], inv[c * m + x]);
            }
            det = -det;
        }
        det *= pv;
        for (int x = 0; x < m; x++) {
            w[c * m + x] /= pv;
            inv[c * m + x] /= pv;
        }
        for (int r = 0; r < m; r++) {
            if (r == c) continue;
            const double f = w[r * m + c];
            if (f == 0.0) continue;
            for (int x = 0; x < m; x++) {
                w[r * m + x] -= f * w[c * m + x];
                inv[r * m + x] -= f * inv[c * m + x];
            }
        }
    }
    return true;
}

}  // namespace fgs
