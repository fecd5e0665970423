/*
 * The scalable engine's two calls (see engine.h for the notation): the
 * whole fit as a sequence of stages (censoring model, regression,
 * variance, cumulative hazard) and the cumulative hazard with its
 * standard error and influence for given coefficients.
 */
#include "engine.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "../status.h"
#include "newton.h"
#include "variance.h"

namespace fgs {

namespace {

using Clock = std::chrono::steady_clock;

/* Seconds spent in each stage, one lap at a time. */
class StageClock {
public:
    double lap()
    {
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - t0).count();
        t0 = now;
        return seconds;
    }

private:
    Clock::time_point t0 = Clock::now();
};

/* What every variance and hazard computation starts from: the moments at
 * beta and the hazard increments they give. */
struct AtBeta {
    Moments moments;
    EventSums es;
};

/*
 * The moments and hazard increments at beta, with the event times and the
 * cumulative hazard at them into event_time and cum_haz (E each).
 */
AtBeta at_beta(const Context& c, const std::vector<double>& beta,
               std::vector<double>& event_time, std::vector<double>& cum_haz)
{
    AtBeta at;
    evaluate(c, beta, at.moments);
    at.es = event_sums(c.m, at.moments, c.data.p);
    const int E = c.m.E;
    event_time.resize(E);
    cum_haz.resize(E);
    double ch = 0.0;
    for (int e = 0; e < E; e++) {
        event_time[e] = c.data.time[c.t.first[c.m.ek[e]]];
        ch += at.es.dL[e];
        cum_haz[e] = ch;
    }
    return at;
}

/*
 * A fit whose variance outputs are not all finite, which the tests on the
 * Newton iterates should have stopped, fails as not converged rather
 * than report them: res keeps its outcomes, iterations, timing and flag.
 */
void refuse_unless_finite(const Data& data, Result& res)
{
    if (all_finite(res.var) && all_finite(res.beta_if) && all_finite(res.cum_haz) &&
        all_finite(res.cum_haz_se))
        return;
    Result failed;
    failed.status = res.status;
    failed.status.push_back(not_converged(data));
    failed.iterations = res.iterations;
    failed.timing = res.timing;
    failed.cens_det_flag = res.cens_det_flag;
    res = failed;
}

/*
 * The variance stage of a fit at res.beta: the censoring information, the
 * score influence, the sandwich (variance, coefficient influence, info)
 * and the standard error of the cumulative hazard, into res.  A singular
 * censoring information fails the fit (converged false); a singular
 * regression information leaves the variance out, with its outcome;
 * outputs that are not finite fail the fit (refuse_unless_finite).
 */
void fit_variance(const Context& c, bool correction, Result& res)
{
    std::vector<double> omega_inv;
    if (!censoring_information(c, correction, omega_inv, res.status)) {
        res.converged = false;
        return;
    }
    res.gamma_var = omega_inv;
    const AtBeta at = at_beta(c, res.beta, res.event_time, res.cum_haz);
    const std::vector<double> s = score_influence(c, at.moments, at.es, correction, omega_inv);
    std::vector<double> meat, info_inv;
    if (sandwich(c.data, at.moments, s, meat, info_inv, res)) {
        res.cum_haz_se =
            hazard_se(c, HazardInputs{at.moments, at.es, s, meat, info_inv, omega_inv, correction});
        refuse_unless_finite(c.data, res);
    }
}

/*
 * The score influence s (n x p, row-major) whose image under info^-1 is
 * the coefficient influence beta_if (n x p), and its crossproduct meat
 * (p x p).
 */
void score_from_influence(const std::vector<double>& info, const std::vector<double>& beta_if,
                          int n, int p, std::vector<double>& s, std::vector<double>& meat)
{
    s.assign((std::size_t) n * p, 0.0);
    meat.assign((std::size_t) p * p, 0.0);
    for (int i = 0; i < n; i++) {
        double* si = &s[(std::size_t) i * p];
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) si[a] += info[a * p + b] * beta_if[(std::size_t) i * p + b];
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) meat[a * p + b] += si[a] * si[b];
    }
}

}  // namespace

/*
 * The whole fit, stage by stage: the censoring model, the regression
 * coefficients and (opt.variance) the variance; res.timing holds the
 * seconds of each stage, 0 for a stage not reached.
 */
Result fit(const Data& data, const Options& opt)
{
    Result res;
    res.timing.assign(3, 0.0);
    Context c(data);
    StageClock clock;
    const bool censoring = build_context(c, nullptr, res.cens_det_flag, res.status);
    res.timing[0] = clock.lap();
    if (!censoring) return res;
    res.gamma = c.m.gamma;
    std::vector<double> beta;
    const bool regression = regression_newton(c, beta, res);
    res.timing[1] = clock.lap();
    if (!regression) return res;
    res.converged = true;
    res.beta = beta;
    if (!opt.variance) return res;
    fit_variance(c, opt.correction, res);
    res.timing[2] = clock.lap();
    return res;
}

/*
 * The cumulative hazard at beta with its standard error (se) and its
 * influence at the event times which, for the coefficient influence
 * beta_if.  Fails, with its outcome, when the censoring model cannot be
 * built, the censoring information fails its test or the information at
 * beta is singular; an event-time index out of range throws.
 */
HazardResult hazard(const Data& data, const std::vector<double>& beta,
                    const std::vector<double>* gamma, const std::vector<double>& beta_if,
                    bool correction, bool se, const std::vector<int>& which)
{
    const int n = data.n, p = data.p;
    HazardResult out;
    Context c(data);
    if (!build_context(c, gamma, out.cens_det_flag, out.status)) return out;
    out.gamma = c.m.gamma;
    for (int e : which)
        if (e < 0 || e >= c.m.E) throw std::out_of_range("event time index out of range");
    std::vector<double> omega_inv;
    if (!censoring_information(c, correction, omega_inv, out.status)) return out;
    out.gamma_var = omega_inv;
    const AtBeta at = at_beta(c, beta, out.event_time, out.cum_haz);
    std::vector<double> info_inv;
    double det = 0.0;
    if (p < 1 || !lu_inverse(at.moments.info, p, info_inv, det, singular_tol) || !(std::fabs(det) > 0.0)) {
        out.status.push_back(fg::Status::singular);
        return out;
    }
    std::vector<double> s, meat;
    score_from_influence(at.moments.info, beta_if, n, p, s, meat);
    const HazardInputs in{at.moments, at.es, s, meat, info_inv, omega_inv, correction};
    if (se) out.cum_haz_se = hazard_se(c, in);
    if (!which.empty()) out.influence = hazard_columns(c, in, which);
    out.ok = true;
    return out;
}

}  // namespace fgs
