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
#include <iterator>
#include <stdexcept>

#include "../status.h"
#include "censoring_family.h"
#include "newton.h"
#include "standard.h"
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

/*
 * The subjects with a positive case weight, in their order.  A subject of
 * weight 0 is in no sum, and leaving it out keeps its risk score, which
 * nothing then uses and which may be out of range, from meeting the 0
 * (0 * inf), and its time from making an event time or a censoring time
 * of weight 0.  rows lists the given rows kept, empty when every weight is
 * positive (data is then the given data, nothing copied); otherwise the
 * vectors hold the kept rows of the per-subject inputs.  The data meet
 * the preconditions of Data (some weight is positive).
 */
struct Kept {
    std::vector<int> rows;
    std::vector<double> time, weight, entry, Z, Zc;
    std::vector<int> cause, strata, joined, rstrata;
    Data data;
    explicit Kept(const Data& given) : data(given)
    {
        if (!given.weight) return;
        for (int i = 0; i < given.n; i++)
            if (given.weight[i] > 0.0) rows.push_back(i);
        if ((int) rows.size() == given.n) {
            rows.clear();
            return;
        }
        data.n = (int) rows.size();
        data.time = pick(given.time, 1, given.n, time);
        data.weight = pick(given.weight, 1, given.n, weight);
        data.entry = pick(given.entry, 1, given.n, entry);
        data.Z = pick(given.Z, given.p, given.n, Z);
        data.Zc = pick(given.Zc, given.zc_columns(), given.n, Zc);
        data.cause = pick(given.cause, 1, given.n, cause);
        data.strata = pick(given.strata, 1, given.n, strata);
        data.joined = pick(given.joined, 1, given.n, joined);
        data.rstrata = pick(given.rstrata, 1, given.n, rstrata);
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
 * standardised (standard.h), as Data reads them, without a copy, each
 * column from the range of its values at the subjects that are surely in
 * some risk set: Z at the subjects with the event of interest, each in the
 * risk set at its own time, Zc at the censored ones, each in its
 * censoring risk set; a subject outside every risk set, whose covariates
 * do not matter, moves neither centre nor factor.  Coefficients,
 * information and every variance are those of the data as given, moved
 * between the units by the factors (Standard), while the risk scores
 * exp(z'beta) and exp(zc'gamma) stay within range for covariates far
 * from zero (a calendar year), and the tolerances of the iterations and
 * of the matrix inverses apply alike to covariates in dollars, in days or
 * on a scale of 1e-150.  The censoring model's hazard is used only inside.
 * The cumulative hazard computed is that of z = centre, exp(centre'beta)
 * times the one at z = 0: AtBeta::to_zero moves it, its standard error
 * and its influence back, and hazard.cpp's beta_directions adds the part
 * of that factor that moves with beta.
 */
struct Standardised {
    Kept kept;
    Standard z, zc;
    Data data;
    explicit Standardised(const Data& given) : kept(given), data(kept.data)
    {
        const Data& d = kept.data;
        z = column_standards(d.Z, d.n, d.p, [&](int i) { return d.cause[i] == 1; });
        zc = column_standards(d.Zc, d.n, d.zc_columns(), [&](int i) { return d.censored(i); });
        data.zmid = z.mid.data();
        data.zmul = z.mul.data();
        data.zcmid = d.zc_columns() ? zc.mid.data() : nullptr;
        data.zcmul = d.zc_columns() ? zc.mul.data() : nullptr;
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
 * cluster), copied once. */
std::vector<int> kept_codes(const Kept& kept, const Clusters& clusters, int n)
{
    if (!clusters.code) return {};
    std::vector<int> all(clusters.code, clusters.code + n);
    return kept.rows.empty() ? all : take_rows(kept.rows, 1, all);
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

/* The robust variance from the coefficient influence B (n x p by rows,
 * the subjects of data): sum_i sh_i B_i B_i', or, with cluster codes (0 ..
 * count - 1, one per subject), the crossproduct sum_g B_g B_g' of their
 * sums over each cluster, taken in the order of the rows, which holds
 * all the copies of a row of frequency weights and so takes no share; a
 * cluster of one subject of sampling weight gives its row, to the bit. */
std::vector<double> robust_variance(const Data& data, const std::vector<double>& B,
                                    const std::vector<int>& code, int count)
{
    const int p = data.p;
    std::vector<double> copy;
    if (code.empty()) return score_meat(B, shared_rows(data, B, p, copy), p);
    std::vector<double> sums((std::size_t) count * p, 0.0);
    for (int i = 0; i < data.n; i++)
        for (int a = 0; a < p; a++)
            sums[(std::size_t) code[i] * p + a] += B[(std::size_t) i * p + a];
    return score_meat(sums, sums, p);
}

/* Whether every output of res is finite. */
bool all_outputs_finite(const Result& res)
{
    const std::vector<double>* outputs[] = {
        &res.beta,    &res.beta_var,   &res.var,   &res.beta_if,   &res.robust_var, &res.info,
        &res.cum_haz, &res.cum_haz_se, &res.gamma, &res.gamma_var, &res.s2,         &res.C};
    return std::all_of(std::begin(outputs), std::end(outputs),
                       [](const std::vector<double>* x) { return all_finite(*x); });
}

/* The outputs of res whose loss to underflow would go unseen: the
 * coefficients and the diagonals of the variances and informations (p
 * regression and pc censoring coefficients), in one vector. */
std::vector<double> key_outputs(const Result& res, int p, int pc)
{
    std::vector<double> k(res.beta);
    k.insert(k.end(), res.gamma.begin(), res.gamma.end());
    auto diagonal = [&](const std::vector<double>& x, int m) {
        if (x.size() == (std::size_t) m * m)
            for (int a = 0; a < m; a++) k.push_back(x[(std::size_t) a * m + a]);
    };
    diagonal(res.var, p);
    diagonal(res.robust_var, p);
    diagonal(res.info, p);
    diagonal(res.gamma_var, pc);
    return k;
}

/* Whether each entry of x, moved from was, is a normal double, or 0 where
 * was is 0: nothing lost to underflow. */
bool kept_normal(const std::vector<double>& was, const std::vector<double>& x)
{
    for (std::size_t k = 0; k < x.size(); k++)
        if (!(x[k] == 0.0 ? was[k] == 0.0 : std::isnormal(x[k]))) return false;
    return true;
}

/* res failed as not converged, rather than report its outputs: it keeps
 * its outcomes, iterations, timing and flag. */
void refuse(const Data& data, Result& res)
{
    Result failed;
    failed.status = res.status;
    failed.status.push_back(censoring_family(data).not_converged(data));
    failed.iterations = res.iterations;
    failed.timing = res.timing;
    failed.cens_det_flag = res.cens_det_flag;
    failed.regression_fit = std::move(res.regression_fit);
    failed.regression_fit.stop = NewtonStop::out_of_range;
    failed.censoring_fit = std::move(res.censoring_fit);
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
 * information leaves the variance out, with its outcome.
 */
void fit_variance(const Context& c, bool correction, const Clusters& clusters,
                  const std::vector<int>& code, Moments work, Result& res)
{
    std::vector<double> omega_inv;
    if (!c.family.censoring_information(c, correction, omega_inv, res.status)) {
        res.converged = false;
        return;
    }
    res.gamma_var = omega_inv;
    const AtBeta at = at_beta(c, res.beta, res.event_time, res.cum_haz, std::move(work));
    safe_point();
    std::vector<double> s = score_influence(c, at.moments, at.es, correction, omega_inv);
    std::vector<double> meat, info_inv, copy;
    const std::vector<double>& shared = shared_rows(c.data, s, c.data.p, copy);
    if (!sandwich(c, at.moments, s, shared, meat, info_inv, res)) return;
    safe_point();
    {
        const HazardInputs in{at.moments, at.es, s, shared, meat, info_inv, omega_inv, correction};
        if (clusters.code)
            cluster_moments(c, in, code, clusters.count, at.to_zero, res.s2, res.C,
                            &res.cum_haz_se);
        if (res.cum_haz_se.empty()) res.cum_haz_se = hazard_se(c, in);
    }
    std::vector<double>().swap(copy);
    scale_by(res.cum_haz_se, at.to_zero);
    safe_point();
    coefficient_influence(info_inv, c.data.p, s);
    res.beta_if = std::move(s);
    res.robust_var = robust_variance(c.data, res.beta_if, code, clusters.count);
}

/*
 * The variance stage of a fit with regression strata (strata.cpp), as
 * fit_variance: the score influence and information summed over the
 * views, the sandwich, and each stratum's cumulative hazard with its
 * standard error at the stratum's event times, the strata one after the
 * other (res.cum_haz_stratum), from its view's moments and the whole
 * fit's coefficient influence, and the moments s2 and C of each
 * stratum's hazard influence at the same entries (clustered with cluster
 * codes), which predictions read as no later hazard call can give them.
 */
void strata_variance(const Context& c, bool correction, const std::vector<int>& code, int count,
                     Result& res)
{
    std::vector<double> omega_inv;
    if (!c.family.censoring_information(c, correction, omega_inv, res.status)) {
        res.converged = false;
        return;
    }
    res.gamma_var = omega_inv;
    const int p = c.data.p;
    std::vector<AtBeta> at;
    std::vector<std::vector<double>> times(c.views.size()), haz(c.views.size());
    std::vector<double> s((std::size_t) c.data.n * p, 0.0);
    Moments total;
    total.info.assign((std::size_t) p * p, 0.0);
    for (std::size_t h = 0; h < c.views.size(); h++) {
        at.push_back(at_beta(*c.views[h], res.beta, times[h], haz[h]));
        const std::vector<double> sh =
            score_influence(*c.views[h], at[h].moments, at[h].es, correction, omega_inv);
        for (std::size_t x = 0; x < s.size(); x++) s[x] += sh[x];
        for (std::size_t x = 0; x < total.info.size(); x++) total.info[x] += at[h].moments.info[x];
        safe_point();
    }
    std::vector<double> meat, info_inv, copy;
    const std::vector<double>& shared = shared_rows(c.data, s, p, copy);
    if (!sandwich(c, total, s, shared, meat, info_inv, res)) return;
    for (std::size_t h = 0; h < c.views.size(); h++) {
        const HazardInputs in{at[h].moments, at[h].es, s,         shared,
                              meat,          info_inv, omega_inv, correction};
        std::vector<double> se, s2, C;
        cluster_moments(*c.views[h], in, code, code.empty() ? c.data.n : count, at[h].to_zero, s2,
                        C, &se);
        if (se.empty()) se = hazard_se(*c.views[h], in);
        for (int e = 0; e < c.m.E; e++)
            if (c.views[h]->m.n_events[e] > 0.0) {
                res.event_time.push_back(times[h][e]);
                res.cum_haz.push_back(haz[h][e]);
                res.cum_haz_se.push_back(se[e] * at[h].to_zero);
                res.cum_haz_stratum.push_back((int) h);
                res.s2.push_back(s2[e]);
                res.C.insert(res.C.end(), C.begin() + (std::ptrdiff_t) e * p,
                             C.begin() + (std::ptrdiff_t)(e + 1) * p);
            }
        safe_point();
    }
    std::vector<double>().swap(copy);
    coefficient_influence(info_inv, p, s);
    res.beta_if = std::move(s);
    res.robust_var = robust_variance(c.data, res.beta_if, code, count);
}

/*
 * The score influence s (n x p, row-major) whose image under info^-1 is
 * the coefficient influence beta_if (n x p).
 */
std::vector<double> score_from_influence(const std::vector<double>& info,
                                         const std::vector<double>& beta_if, int n, int p)
{
    std::vector<double> s((std::size_t) n * p, 0.0);
    for (int i = 0; i < n; i++) {
        double* si = &s[(std::size_t) i * p];
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) si[a] += info[a * p + b] * beta_if[(std::size_t) i * p + b];
    }
    return s;
}

/*
 * The sums of the standardised covariates, packed (E x M, moments.cpp)
 * with the risk scores of the standardised fit, moved to the covariates as
 * given: z = zs / mul + mid, and every risk score exp(z'beta) is
 * exp(mid'beta) (scale) times the standardised one.  S0, S1 (E x p) and
 * S2 (E x p x p), all row-major.
 */
void given_sums(const std::vector<double>& packed, const Standard& st, double scale, int E, int p,
                SumsResult& out)
{
    const int M = packed_size(p);
    const std::vector<double>& mid = st.mid;
    out.s0.resize(E);
    out.s1.resize((std::size_t) E * p);
    out.s2.resize((std::size_t) E * p * p);
    std::vector<double> P1(p);
    for (int e = 0; e < E; e++) {
        const double* P = &packed[(std::size_t) e * M];
        double* s1 = &out.s1[(std::size_t) e * p];
        double* s2 = &out.s2[(std::size_t) e * p * p];
        out.s0[e] = scale * P[0];
        for (int a = 0; a < p; a++) P1[a] = P[1 + a] / st.mul[a];
        for (int a = 0; a < p; a++) s1[a] = scale * (P1[a] + mid[a] * P[0]);
        int o = 1 + p;
        for (int a = 0; a < p; a++)
            for (int b = a; b < p; b++, o++) {
                const double v = P[o] / st.mul[a] / st.mul[b] + mid[a] * P1[b] + mid[b] * P1[a] +
                                 mid[a] * mid[b] * P[0];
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

/*
 * The fit of the standardised data st of the caller's n rows, stage by
 * stage: the censoring model, the regression coefficients and
 * (opt.variance) the variance, in the engine's units, the influence rows
 * and the robust variance formed from them in the caller's rows;
 * res.timing holds the seconds of each stage, 0 for a stage not reached.
 */
Result standardised_fit(const Standardised& st, int n, const Options& opt)
{
    Result res;
    res.timing.assign(3, 0.0);
    const int p = st.data.p;
    Context c(st.data);
    c.centre = st.z.centre();
    StageClock clock;
    safe_point();
    const bool censoring = build_context(c, nullptr, res.cens_det_flag, res.status);
    res.censoring_fit = c.m.gamma_fit;
    res.timing[0] = clock.lap();
    if (!censoring) return res;
    res.gamma = c.m.gamma;
    res.weight_lost = weight_lost(c.data, c.m);
    StrataViews views;
    if (c.data.rstrata) make_strata_views(c, views);
    std::vector<double> beta;
    Moments work;
    const bool regression = regression_newton(c, beta, res, work);
    res.timing[1] = clock.lap();
    if (!regression) return res;
    res.converged = true;
    res.beta = beta;
    if (!opt.variance) return res;
    /* the evaluations of the variance reuse the memory of the iterations' */
    if (c.data.rstrata)
        strata_variance(c, opt.correction, kept_codes(st.kept, opt.clusters, n), opt.clusters.count,
                        res);
    else
        fit_variance(c, opt.correction, opt.clusters, kept_codes(st.kept, opt.clusters, n),
                     std::move(work), res);
    res.beta_if = spread_rows(st.kept.rows, n, p, true, std::move(res.beta_if));
    safe_point();
    if (!opt.influence) std::vector<double>().swap(res.beta_if);
    res.timing[2] = clock.lap();
    return res;
}

}  // namespace

/* The last iterate of an iteration and its information in the caller's
 * units of the columns of z. */
void outcome_to_caller(const Standard& z, NewtonOutcome& outcome)
{
    z.to_caller(outcome.iterate);
    z.information_to_caller(outcome.info);
}

/*
 * The whole fit (standardised_fit), its outputs moved to the caller's
 * units: coefficients, their variances, information and influence, the
 * censoring coefficients and their variance, the iterations' last
 * iterates and informations, and the clustered moments C
 * (the hazard and its moments s2 are the same in both).  A fit whose
 * outputs are not all finite fails (refuse): in the engine's units, where
 * the tests on the Newton iterates should have stopped them; in the
 * caller's, where a covariate on an extreme scale takes them beyond the
 * double range, or a coefficient or a variance below it (out_of_range).
 */
Result fit(const Data& data, const Options& opt)
{
    const Standardised st(data);
    Result res = standardised_fit(st, data.n, opt);
    outcome_to_caller(st.z, res.regression_fit);
    outcome_to_caller(st.zc, res.censoring_fit);
    if (!all_outputs_finite(res)) {
        refuse(data, res);
        return res;
    }
    const std::vector<double> keys = key_outputs(res, data.p, data.pc);
    st.z.to_caller(res.beta);
    st.z.variance_to_caller(res.var);
    st.z.variance_to_caller(res.robust_var);
    /* beta_var is the diagonal of var, to the bit */
    for (std::size_t a = 0; a < res.beta_var.size(); a++)
        res.beta_var[a] = res.var[a * res.beta_var.size() + a];
    st.z.information_to_caller(res.info);
    st.z.to_caller(res.beta_if);
    st.z.to_caller(res.C);
    st.zc.to_caller(res.gamma);
    st.zc.variance_to_caller(res.gamma_var);
    if (!all_outputs_finite(res) || !kept_normal(keys, key_outputs(res, data.p, data.pc))) {
        refuse(data, res);
        res.out_of_range = true;
    }
    return res;
}

namespace {

/*
 * The hazard of the standardised data st of the caller's n rows at beta,
 * of the coefficient influence beta_if of st's rows, and at the censoring
 * coefficients gamma when given, all in the engine's units (hazard()).
 */
HazardResult standardised_hazard(const Standardised& st, int n, const std::vector<double>& beta,
                                 const std::vector<double>* gamma,
                                 const std::vector<double>& beta_if, bool correction, bool se,
                                 const std::vector<int>& which, const Clusters* clusters,
                                 bool influence)
{
    const int p = st.data.p;
    HazardResult out;
    Context c(st.data);
    c.centre = st.z.centre();
    safe_point();
    if (!build_context(c, gamma, out.cens_det_flag, out.status)) return out;
    out.gamma = c.m.gamma;
    for (int e : which)
        if (e < 0 || e >= c.m.E) throw std::out_of_range("event time index out of range");
    std::vector<double> omega_inv;
    if (!c.family.censoring_information(c, correction, omega_inv, out.status)) return out;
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
    std::vector<double> s = beta_if.empty()
                                ? score_influence(c, at.moments, at.es, correction, omega_inv)
                                : score_from_influence(at.moments.info, beta_if, c.data.n, p);
    std::vector<double> copy;
    const std::vector<double>& shared = shared_rows(c.data, s, p, copy);
    const std::vector<double> meat = score_meat(s, shared, p);
    const HazardInputs in{at.moments, at.es, s, shared, meat, info_inv, omega_inv, correction};
    safe_point();
    if (se) out.cum_haz_se = hazard_se(c, in);
    safe_point();
    if (!which.empty()) out.influence = hazard_columns(c, in, which);
    if (clusters)
        cluster_moments(c, in, kept_codes(st.kept, *clusters, n), clusters->count, at.to_zero,
                        out.s2, out.C);
    scale_by(out.cum_haz_se, at.to_zero);
    scale_by(out.influence, at.to_zero);
    out.influence =
        spread_rows(st.kept.rows, n, (int) which.size(), false, std::move(out.influence));
    if (influence) {
        coefficient_influence(info_inv, p, s);
        out.beta_if = spread_rows(st.kept.rows, n, p, true, std::move(s));
    }
    out.ok = true;
    return out;
}

}  // namespace

/*
 * The cumulative hazard at beta with its standard error (se) and its
 * influence at the event times which, for the coefficient influence
 * beta_if, or, beta_if empty, for the score influence of the data at beta
 * (the one a fit's variance is formed from), with the coefficient
 * influence it gives when influence.  beta, gamma and beta_if are on the
 * caller's scale, and so are the censoring coefficients, their variance,
 * the coefficient influence and the clustered moments C returned
 * (standardised_hazard computes in the engine's units).  Fails, with its
 * outcome, when the censoring model cannot be built, the censoring
 * information fails its test or the information at beta is singular; an
 * event-time index out of range throws.
 */
HazardResult hazard(const Data& data, const std::vector<double>& beta,
                    const std::vector<double>* gamma, const std::vector<double>& beta_if,
                    bool correction, bool se, const std::vector<int>& which,
                    const Clusters* clusters, bool influence)
{
    const Standardised st(data);
    std::vector<double> b = beta, g = gamma ? *gamma : std::vector<double>(),
                        bif = beta_if.empty() ? beta_if : take_rows(st.kept.rows, data.p, beta_if);
    st.z.to_engine(b);
    st.zc.to_engine(g);
    st.z.to_engine(bif);
    HazardResult out = standardised_hazard(st, data.n, b, gamma ? &g : nullptr, bif, correction, se,
                                           which, clusters, influence);
    st.zc.to_caller(out.gamma);
    st.zc.variance_to_caller(out.gamma_var);
    st.z.to_caller(out.beta_if);
    st.z.to_caller(out.C);
    return out;
}

/*
 * The risk-set sums at beta from the engine's own evaluation (the packed
 * sums of moments.cpp), moved back to the covariates as given; beta,
 * gamma and the censoring coefficients returned on the caller's scale.
 * Fails, with its outcome, when the censoring model cannot be built.
 */
SumsResult risk_set_sums(const Data& data, const std::vector<double>& beta,
                         const std::vector<double>* gamma)
{
    SumsResult out;
    const Standardised st(data);
    Context c(st.data);
    c.centre = st.z.centre();
    std::vector<double> b = beta, g = gamma ? *gamma : std::vector<double>();
    st.z.to_engine(b);
    st.zc.to_engine(g);
    safe_point();
    if (!build_context(c, gamma ? &g : nullptr, out.cens_det_flag, out.status)) return out;
    safe_point();
    out.gamma = c.m.gamma;
    st.zc.to_caller(out.gamma);
    Moments moments;
    std::vector<double> packed;
    evaluate(c, b, moments, &packed);
    double lp = 0.0;
    for (int a = 0; a < data.p; a++) lp += c.centre[a] * b[a];
    given_sums(packed, st.z, std::exp(lp), c.m.E, data.p, out);
    out.event_time.resize(c.m.E);
    /* c's subjects are those of positive weight: read its times, not the caller's */
    for (int e = 0; e < c.m.E; e++) out.event_time[e] = c.data.time[c.t.first[c.m.ek[e]]];
    out.n_events = c.m.n_events;
    out.event = spread_rows(st.kept.rows, data.n, 1, true, c.m.event);
    out.ok = true;
    return out;
}

}  // namespace fgs
