/*
 * The scalable engine's two calls (see engine.h for the notation): the
 * whole fit as a sequence of stages (censoring model, regression,
 * variance, cumulative hazard) and the cumulative hazard with its
 * standard error and influence for given coefficients.
 */
#include "engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "../status.h"
#include "newton.h"
#include "threads.h"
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

/* Refuses covariates that are not finite, as the R layer does: a NaN
 * makes every risk-set sum it enters NaN, which no test on the sums can
 * tell from an empty risk set. */
void check_covariates(const Data& data)
{
    const std::size_t nz = (std::size_t) data.n * data.p;
    const std::size_t nzc = data.cox ? (std::size_t) data.n * data.pc : 0;
    for (std::size_t x = 0; x < nz; x++)
        if (!std::isfinite(data.Z[x])) throw std::invalid_argument("the covariates must be finite");
    for (std::size_t x = 0; x < nzc; x++)
        if (!std::isfinite(data.Zc[x]))
            throw std::invalid_argument("the covariates must be finite");
}

/* Refuses times out of order and entry times that are not below their
 * subject's times: the engine reads the data in time order. */
void check_times(const Data& data)
{
    for (int i = 1; i < data.n; i++)
        if (data.time[i] < data.time[i - 1])
            throw std::invalid_argument("the data must be sorted by time");
    for (int i = 0; data.entry && i < data.n; i++)
        if (!(data.entry[i] < data.time[i]))
            throw std::invalid_argument("each entry time must lie below its subject's time");
}

/* For each column of the n x cols column-major matrix x, the centre of
 * the range of its rows i with keep(i), lo / 2 + hi / 2 (which cannot
 * overflow as a mean's sum can); 0 when no row is kept.  The kept rows
 * are subjects that are in some risk set, so that a subject outside all
 * of them, whose covariates do not matter, cannot move the centre away
 * from those that do. */
template <class Keep>
std::vector<double> column_centres(const double* x, int n, int cols, Keep keep)
{
    std::vector<double> mid(cols, 0.0);
    for (int a = 0; a < cols; a++) {
        const double* col = &x[(std::size_t) a * n];
        double lo = INFINITY, hi = -INFINITY;
        for (int i = 0; i < n; i++)
            if (keep(i)) {
                lo = std::min(lo, col[i]);
                hi = std::max(hi, col[i]);
            }
        if (lo > hi) continue;
        mid[a] = lo / 2 + hi / 2;
    }
    return mid;
}

/*
 * The subjects with a positive case weight, in their order.  A subject of
 * weight 0 is in no sum, and leaving it out keeps its risk score, which
 * nothing then uses and which may be out of range, from meeting the 0
 * (0 * inf), and its time from making an event time or a censoring time
 * of weight 0.  rows lists the given rows kept, empty when every weight is
 * positive (data is then the given data, nothing copied); otherwise the
 * vectors hold the kept rows of the per-subject inputs.  Covariates that
 * are not finite, times out of order and entries not below their times
 * are refused first; a fit with no positive weight throws.
 */
struct Kept {
    std::vector<int> rows;
    std::vector<double> time, weight, entry, Z, Zc;
    std::vector<int> cause, strata;
    Data data;
    explicit Kept(const Data& given) : data(given)
    {
        check_covariates(given);
        check_times(given);
        if (!given.weight) return;
        for (int i = 0; i < given.n; i++)
            if (given.weight[i] > 0.0) rows.push_back(i);
        if (rows.empty()) throw std::invalid_argument("no subject has a positive weight");
        if ((int) rows.size() == given.n) {
            rows.clear();
            return;
        }
        data.n = (int) rows.size();
        data.time = pick(given.time, 1, given.n, time);
        data.weight = pick(given.weight, 1, given.n, weight);
        data.entry = pick(given.entry, 1, given.n, entry);
        data.Z = pick(given.Z, given.p, given.n, Z);
        data.Zc = pick(given.Zc, given.cox ? given.pc : 0, given.n, Zc);
        data.cause = pick(given.cause, 1, given.n, cause);
        data.strata = pick(given.strata, 1, given.n, strata);
    }

private:
    /* The kept rows of the n x cols column-major x into into (x may be
     * null: then null). */
    template <class T>
    const T* pick(const T* x, int cols, int n, std::vector<T>& into) const
    {
        if (!x) return nullptr;
        into.resize(rows.size() * (std::size_t) cols);
        for (int a = 0; a < cols; a++)
            for (std::size_t i = 0; i < rows.size(); i++)
                into[(std::size_t) a * rows.size() + i] = x[(std::size_t) a * n + rows[i]];
        return into.data();
    }
};

/* The n x width matrix whose rows `rows` are those of x (rows.size() x
 * width), the others 0; by_rows: both stored by rows, else by columns.
 * Empty rows: x itself, moved. */
template <class T>
std::vector<T> spread_rows(const std::vector<int>& rows, int n, int width, bool by_rows,
                           std::vector<T> x)
{
    if (rows.empty() || x.empty()) return x;
    const std::size_t m = rows.size();
    std::vector<T> out((std::size_t) n * width, T(0));
    for (std::size_t i = 0; i < m; i++)
        for (int a = 0; a < width; a++) {
            if (by_rows)
                out[(std::size_t) rows[i] * width + a] = x[i * width + a];
            else
                out[(std::size_t) a * n + rows[i]] = x[(std::size_t) a * m + i];
        }
    return out;
}

/* The rows `rows` of the n x width row-major x (empty rows: x). */
template <class T>
std::vector<T> take_rows(const std::vector<int>& rows, int width, const std::vector<T>& x)
{
    if (rows.empty()) return x;
    std::vector<T> out(rows.size() * (std::size_t) width);
    for (std::size_t i = 0; i < rows.size(); i++)
        std::copy(&x[(std::size_t) rows[i] * width], &x[(std::size_t) rows[i] * width] + width,
                  &out[i * width]);
    return out;
}

/*
 * The subjects of positive weight (Kept) with the covariates Z and Zc
 * centred (column_centres), as Data reads them, without a copy: Z at the
 * subjects with the event of interest, each in the risk set at its own
 * time, Zc at the censored ones, each in its censoring risk set.
 * Coefficients, information and every variance are those of the data as
 * given, in exact arithmetic, while the risk scores exp(z'beta) and
 * exp(zc'gamma) stay within range for covariates far from zero (a
 * calendar year).  The censoring model's hazard is used only inside.
 * The cumulative hazard computed is that of z = centre, exp(centre'beta)
 * times the one at z = 0: AtBeta::to_zero moves it, its standard error
 * and its influence back, and hazard.cpp's beta_directions adds the part
 * of that factor that moves with beta.
 */
struct Centred {
    Kept kept;
    std::vector<double> centre, zc_centre;
    Data data;
    explicit Centred(const Data& given) : kept(given), data(kept.data)
    {
        const Data& d = kept.data;
        centre = column_centres(d.Z, d.n, d.p, [&](int i) { return d.cause[i] == 1; });
        zc_centre = column_centres(d.Zc, d.n, d.cox ? d.pc : 0, [&](int i) { return d.censored(i); });
        data.zmid = centre.data();
        data.zcmid = d.cox ? zc_centre.data() : nullptr;
    }
};

/* What every variance and hazard computation starts from: the moments at
 * beta, the hazard increments they give, and exp(-centre'beta), which
 * takes the hazard of z = centre to z = 0. */
struct AtBeta {
    Moments moments;
    EventSums es;
    double to_zero = 1.0;
};

/* x times f, entry by entry. */
void scale_by(std::vector<double>& x, double f)
{
    for (double& v : x) v *= f;
}

/*
 * The moments and hazard increments at beta, with the event times and the
 * cumulative hazard at them (at z = 0) into event_time and cum_haz (E
 * each); the moments are evaluated in the memory of work.
 */
AtBeta at_beta(const Context& c, const std::vector<double>& beta, std::vector<double>& event_time,
               std::vector<double>& cum_haz, Moments work = Moments())
{
    AtBeta at;
    at.moments = std::move(work);
    evaluate(c, beta, at.moments);
    /* the packed sums are spent once the moments are formed */
    std::vector<double>().swap(at.moments.sums);
    std::vector<double>().swap(at.moments.scomp);
    at.es = event_sums(c.m, at.moments, c.data.p);
    double lp = 0.0;
    for (int a = 0; a < c.data.p; a++) lp += c.centre[a] * beta[a];
    at.to_zero = std::exp(-lp);
    const int E = c.m.E;
    event_time.resize(E);
    cum_haz.resize(E);
    double ch = 0.0;
    for (int e = 0; e < E; e++) {
        event_time[e] = c.data.time[c.t.first[c.m.ek[e]]];
        ch += at.es.dL[e];
        cum_haz[e] = ch;
    }
    scale_by(cum_haz, at.to_zero);
    return at;
}

/* The cluster codes of the kept rows (empty: each subject its own
 * cluster). */
std::vector<int> kept_codes(const Kept& kept, const Clusters& clusters, int n)
{
    if (!clusters.code) return {};
    return take_rows(kept.rows, 1, std::vector<int>(clusters.code, clusters.code + n));
}

/* The clustered moments of the hazard's influence into s2 and C, at
 * z = 0, and hazard_se into se where their pass gives it. */
void cluster_moments(const Context& c, const HazardInputs& in, const std::vector<int>& code,
                     int count, double to_zero, std::vector<double>& s2, std::vector<double>& C,
                     std::vector<double>* se = nullptr)
{
    hazard_cluster_moments(c, in, code, count, s2, C, se);
    scale_by(s2, to_zero * to_zero);
    scale_by(C, to_zero);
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
 * The variance stage of a fit at res.beta, its evaluations in the memory
 * of work: the censoring information, the
 * score influence, the sandwich (variance, info), the standard error of
 * the cumulative hazard, with the clustered moments of the hazard's
 * influence when clustered, and last the coefficient influence, formed in
 * the memory of the score influence, into res.  A singular censoring
 * information fails the fit (converged false); a singular regression
 * information leaves the variance out, with its outcome; outputs that are
 * not finite fail the fit (refuse_unless_finite).
 */
void fit_variance(const Context& c, bool correction, const Clusters& clusters,
                  const std::vector<int>& code, Moments work, Result& res)
{
    std::vector<double> omega_inv;
    if (!censoring_information(c, correction, omega_inv, res.status)) {
        res.converged = false;
        return;
    }
    res.gamma_var = omega_inv;
    const AtBeta at = at_beta(c, res.beta, res.event_time, res.cum_haz, std::move(work));
    safe_point();
    std::vector<double> s = score_influence(c, at.moments, at.es, correction, omega_inv);
    std::vector<double> meat, info_inv;
    if (!sandwich(c.data, at.moments, s, meat, info_inv, res)) return;
    safe_point();
    const HazardInputs in{at.moments, at.es, s, meat, info_inv, omega_inv, correction};
    if (clusters.code)
        cluster_moments(c, in, code, clusters.count, at.to_zero, res.s2, res.C, &res.cum_haz_se);
    if (res.cum_haz_se.empty()) res.cum_haz_se = hazard_se(c, in);
    scale_by(res.cum_haz_se, at.to_zero);
    safe_point();
    coefficient_influence(info_inv, c.data.p, s);
    res.beta_if = std::move(s);
    refuse_unless_finite(c.data, res);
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

/*
 * The sums of the centred covariates, packed (E x M, moments.cpp) with the
 * risk scores of the centred fit, moved to the covariates as given: z =
 * zc + centre, and every risk score exp(z'beta) is exp(centre'beta) times
 * the centred one.  S0, S1 (E x p) and S2 (E x p x p), all row-major.
 */
void uncentre_sums(const std::vector<double>& packed, const std::vector<double>& centre,
                   double scale, int E, int p, SumsResult& out)
{
    const int M = packed_size(p);
    out.s0.resize(E);
    out.s1.resize((std::size_t) E * p);
    out.s2.resize((std::size_t) E * p * p);
    for (int e = 0; e < E; e++) {
        const double* P = &packed[(std::size_t) e * M];
        double* s1 = &out.s1[(std::size_t) e * p];
        double* s2 = &out.s2[(std::size_t) e * p * p];
        out.s0[e] = scale * P[0];
        for (int a = 0; a < p; a++) s1[a] = scale * (P[1 + a] + centre[a] * P[0]);
        int o = 1 + p;
        for (int a = 0; a < p; a++)
            for (int b = a; b < p; b++, o++) {
                const double v = P[o] + centre[a] * P[1 + b] + centre[b] * P[1 + a] +
                                 centre[a] * centre[b] * P[0];
                s2[a * p + b] = s2[b * p + a] = scale * v;
            }
    }
}

/* The competing subjects of positive case weight whose weight does not
 * carry on after their own time because the estimated entry distribution
 * is 0 there (every subject of the stratum under observation just after
 * some later entry time entered at it), though their censoring survival
 * is positive: the estimator gives them no value, and they are left out
 * of the later risk sets. */
int weight_lost(const Data& data, const Model& m)
{
    int lost = 0;
    for (int j = 0; j < data.n; j++)
        lost += data.competing(j) && m.gpos[j] && data.wt(j) > 0.0 && !carries_weight(data, m, j);
    return lost;
}

/* The crossproduct sum_g B_g B_g' (p x p) of the rows of the coefficient
 * influence B (n x p by rows), or, with cluster codes, of their sums B_g
 * over each cluster, taken in the order of the rows; a cluster of one
 * subject gives its row, to the bit. */
std::vector<double> robust_variance(const std::vector<double>& B, int n, int p,
                                    const Clusters& clusters)
{
    std::vector<double> sums;
    const double* rows = B.data();
    int count = n;
    if (clusters.code) {
        count = clusters.count;
        sums.assign((std::size_t) count * p, 0.0);
        for (int i = 0; i < n; i++)
            for (int a = 0; a < p; a++)
                sums[(std::size_t) clusters.code[i] * p + a] += B[(std::size_t) i * p + a];
        rows = sums.data();
    }
    std::vector<double> V((std::size_t) p * p, 0.0);
    Pace pace;
    for (int g = 0; g < count; g++) {
        pace.step((std::size_t) p * p);
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++)
                V[a * p + b] += rows[(std::size_t) g * p + a] * rows[(std::size_t) g * p + b];
    }
    return V;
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
    const Centred centred(data);
    Context c(centred.data);
    c.centre = centred.centre;
    StageClock clock;
    safe_point();
    const bool censoring = build_context(c, nullptr, res.cens_det_flag, res.status);
    res.timing[0] = clock.lap();
    if (!censoring) return res;
    res.gamma = c.m.gamma;
    res.weight_lost = weight_lost(c.data, c.m);
    std::vector<double> beta;
    Moments work;
    const bool regression = regression_newton(c, beta, res, work);
    res.timing[1] = clock.lap();
    if (!regression) return res;
    res.converged = true;
    res.beta = beta;
    if (!opt.variance) return res;
    /* the evaluations of the variance reuse the memory of the iterations' */
    fit_variance(c, opt.correction, opt.clusters,
                 kept_codes(centred.kept, opt.clusters, data.n), std::move(work), res);
    res.beta_if = spread_rows(centred.kept.rows, data.n, data.p, true, std::move(res.beta_if));
    safe_point();
    if (res.has_variance) res.robust_var = robust_variance(res.beta_if, data.n, data.p, opt.clusters);
    if (!opt.influence) std::vector<double>().swap(res.beta_if);
    res.timing[2] = clock.lap();
    return res;
}

/*
 * The cumulative hazard at beta with its standard error (se) and its
 * influence at the event times which, for the coefficient influence
 * beta_if, or, beta_if empty, for the score influence of the data at beta
 * (the one a fit's variance is formed from), with the coefficient
 * influence it gives when influence.  Fails, with its outcome, when the
 * censoring model cannot be built, the censoring information fails its
 * test or the information at beta is singular; an event-time index out
 * of range throws.
 */
HazardResult hazard(const Data& data, const std::vector<double>& beta,
                    const std::vector<double>* gamma, const std::vector<double>& beta_if,
                    bool correction, bool se, const std::vector<int>& which,
                    const Clusters* clusters, bool influence)
{
    const int p = data.p;
    HazardResult out;
    const Centred centred(data);
    Context c(centred.data);
    c.centre = centred.centre;
    safe_point();
    if (!build_context(c, gamma, out.cens_det_flag, out.status)) return out;
    out.gamma = c.m.gamma;
    for (int e : which)
        if (e < 0 || e >= c.m.E) throw std::out_of_range("event time index out of range");
    std::vector<double> omega_inv;
    if (!censoring_information(c, correction, omega_inv, out.status)) return out;
    out.gamma_var = omega_inv;
    safe_point();
    const AtBeta at = at_beta(c, beta, out.event_time, out.cum_haz);
    std::vector<double> info_inv;
    double det = 0.0;
    if (p < 1 || !lu_inverse(at.moments.info, p, info_inv, det, singular_tol) ||
        !(std::fabs(det) > 0.0)) {
        out.status.push_back(fg::Status::singular);
        return out;
    }
    std::vector<double> s, meat;
    if (beta_if.empty()) {
        s = score_influence(c, at.moments, at.es, correction, omega_inv);
        meat = score_meat(s, p);
    } else {
        score_from_influence(at.moments.info, take_rows(centred.kept.rows, p, beta_if), c.data.n,
                             p, s, meat);
    }
    safe_point();
    const HazardInputs in{at.moments, at.es, s, meat, info_inv, omega_inv, correction};
    if (se) out.cum_haz_se = hazard_se(c, in);
    safe_point();
    if (!which.empty()) out.influence = hazard_columns(c, in, which);
    if (clusters)
        cluster_moments(c, in, kept_codes(centred.kept, *clusters, data.n), clusters->count,
                        at.to_zero, out.s2, out.C);
    scale_by(out.cum_haz_se, at.to_zero);
    scale_by(out.influence, at.to_zero);
    out.influence =
        spread_rows(centred.kept.rows, data.n, (int) which.size(), false, std::move(out.influence));
    if (influence) {
        coefficient_influence(info_inv, p, s);
        out.beta_if = spread_rows(centred.kept.rows, data.n, p, true, std::move(s));
    }
    out.ok = true;
    return out;
}

/*
 * The risk-set sums at beta from the engine's own evaluation (the packed
 * sums of moments.cpp), moved back to the covariates as given.  Fails,
 * with its outcome, when the censoring model cannot be built.
 */
SumsResult risk_set_sums(const Data& data, const std::vector<double>& beta,
                         const std::vector<double>* gamma)
{
    SumsResult out;
    const Centred centred(data);
    Context c(centred.data);
    c.centre = centred.centre;
    safe_point();
    if (!build_context(c, gamma, out.cens_det_flag, out.status)) return out;
    out.gamma = c.m.gamma;
    safe_point();
    Moments moments;
    std::vector<double> packed;
    evaluate(c, beta, moments, &packed);
    double lp = 0.0;
    for (int a = 0; a < data.p; a++) lp += c.centre[a] * beta[a];
    uncentre_sums(packed, c.centre, std::exp(lp), c.m.E, data.p, out);
    out.event_time.resize(c.m.E);
    /* c's subjects are those of positive weight: read its times, not the caller's */
    for (int e = 0; e < c.m.E; e++) out.event_time[e] = c.data.time[c.t.first[c.m.ek[e]]];
    out.n_events = c.m.n_events;
    out.event = spread_rows(centred.kept.rows, data.n, 1, true, c.m.event);
    out.ok = true;
    return out;
}

}  // namespace fgs
