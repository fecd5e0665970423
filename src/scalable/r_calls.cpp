/*
 * .Call entry points of the scalable engine, found by R under their names:
 *   ketumo_scalable_fit(time, cause, Z, Zc, strata, nstrata, weights, entry,
 *                       options, cluster)
 *   ketumo_scalable_hazard(time, cause, Z, Zc, strata, nstrata, weights,
 *                          entry, beta, gamma, beta_if, options, which)
 *   ketumo_scalable_moments(time, cause, Z, Zc, strata, nstrata, weights,
 *                           entry, beta, gamma, options)
 *   ketumo_scalable_hazard_moments(time, cause, Z, Zc, strata, nstrata,
 *                                  weights, entry, beta, gamma, beta_if,
 *                                  options, cluster)
 * time double n, sorted ascending; cause integer n; Z double n x p; Zc
 * double n x pc or NULL; strata integer codes 0 .. nstrata - 1 or NULL;
 * weights double n (finite, >= 0, some positive) or NULL, frequency
 * weights (each row the count of subjects it stands for, Data::frequency)
 * when it has the attribute "frequency" TRUE; entry double n (finite,
 * below time) or NULL, with the attribute "joined" (logical n, TRUE for a
 * row that follows another row of its subject, Data::joined) for several
 * rows per subject; gamma NULL to refit the censoring Cox model;
 * which 0-based event-time indices; cluster integer codes 0 .. G - 1, one
 * per subject, or NULL for each subject its own cluster.  These are the
 * engine's preconditions (fgs::Data): read_data() checks them, once, and
 * the engine trusts them.
 *
 * options: a named list read by name (NamedOptions), exactly these:
 *   fit             variance, correction, threads, exact_pairs, influence, left
 *   hazard          correction, se, threads, exact_pairs, influence, left
 *   moments         threads, left
 *   hazard_moments  correction, threads, left
 * (threads 0: as many as the hardware has, at most 8; exact_pairs: the
 * Cox pair sums exact instead of by series; influence: the coefficient
 * influence as beta_if in the result (fit: otherwise only robust_var;
 * hazard with beta_if NULL: the influence of a fit at beta, from the
 * score); left: the weights take the censoring survivals at their left
 * limits, Data::cens_left).  Their meanings and defaults are R's
 * (engine_options(), R/scalable.R).
 *
 * Each result is a named list built by name (fgr::ResultList), every name
 * present (NULL for what was not computed); see R/scalable.R.  Each has
 * `converged` and `status`, the outcome codes of status.h in the order
 * they happened; a failed allocation gives the result list(converged =
 * FALSE, status = no_memory).
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "engine.h"
#include "r_interface.h"
#include "threads.h"

using fgr::guarded_call;
using fgr::real_vector;
using fgr::thread_count;

namespace {

/* A p x p matrix stored by rows (or symmetric) to an R matrix, NULL when
 * empty. */
SEXP square_matrix(const std::vector<double>& x, int p)
{
    if (x.empty()) return R_NilValue;
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++) REAL(out)[(std::size_t) b * p + a] = x[(std::size_t) a * p + b];
    UNPROTECT(1);
    return out;
}

/* The outcome of a Newton-Raphson iteration over dim coefficients as
 * list(stop, steps, iterate, info): why it stopped (the name of its
 * NewtonStop), the steps taken, the last iterate at which the
 * information was evaluated and that information (NULL when none was). */
SEXP newton_outcome(const fgs::NewtonOutcome& out, int dim)
{
    static const char* const stops[] = {"converged",  "singular", "small_det",    "collapsed",
                                        "not_finite", "max_iter", "out_of_range", "no_dimension"};
    static_assert(sizeof stops / sizeof *stops == (int) fgs::NewtonStop::no_dimension + 1,
                  "a name for every NewtonStop");
    int nprot = 0;
    fgr::ResultList res(nprot, 4);
    res.add("stop", Rf_mkString(stops[(int) out.stop]));
    res.add("steps", Rf_ScalarInteger(out.steps));
    res.add("iterate", real_vector(out.iterate));
    res.add("info",
            out.info.size() == (std::size_t) dim * dim ? square_matrix(out.info, dim) : R_NilValue);
    SEXP list = res.take();
    UNPROTECT(nprot);
    return list;
}

/* Row-major n x p (subject-major) to an R matrix. */
SEXP real_matrix_from_rows(const std::vector<double>& x, int n, int p)
{
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, p));
    double* o = REAL(out);
    for (int i = 0; i < n; i++)
        for (int a = 0; a < p; a++) o[(std::size_t) a * n + i] = x[(std::size_t) i * p + a];
    UNPROTECT(1);
    return out;
}

/* Reads and checks the case weights and entry times (either may be NULL)
 * into d, whose times are read; returns an error text or an empty
 * string. */
std::string read_design(SEXP weights, SEXP entry, fgs::Data& d)
{
    if (!Rf_isNull(weights)) {
        if (!Rf_isReal(weights) || Rf_length(weights) != d.n)
            return "weights must be double, one per subject";
        d.weight = REAL(weights);
        bool positive = false;
        for (int i = 0; i < d.n; i++) {
            if (!R_FINITE(d.weight[i]) || d.weight[i] < 0.0)
                return "weights must be finite and not negative";
            positive = positive || d.weight[i] > 0.0;
        }
        if (!positive) return "no subject has a positive weight";
        d.frequency = Rf_asLogical(Rf_getAttrib(weights, Rf_install("frequency"))) == TRUE;
    }
    if (!Rf_isNull(entry)) {
        if (!Rf_isReal(entry) || Rf_length(entry) != d.n)
            return "entry must be double, one per subject";
        d.entry = REAL(entry);
        for (int i = 0; i < d.n; i++)
            if (!R_FINITE(d.entry[i]) || !(d.entry[i] < d.time[i]))
                return "each entry time must be finite and lie below its subject's time";
        SEXP joined = Rf_getAttrib(entry, Rf_install("joined"));
        if (!Rf_isNull(joined)) {
            if (!Rf_isLogical(joined) || Rf_length(joined) != d.n)
                return "the rows joined to their subject's previous row must be logical, one per "
                       "row";
            d.joined = LOGICAL(joined);
            for (int i = 0; i < d.n; i++)
                if (d.joined[i] == NA_LOGICAL) return "the joined rows must not be NA";
        }
    }
    return "";
}

/* x as an R integer vector. */
SEXP integer_vector(const std::vector<int>& x)
{
    SEXP out = PROTECT(Rf_allocVector(INTSXP, (R_xlen_t) x.size()));
    std::copy(x.begin(), x.end(), INTEGER(out));
    UNPROTECT(1);
    return out;
}

/* The regression strata, the attribute "rstrata" of Z: NULL, or integer
 * codes 0 .. max, one per row, every code present; an error text or an
 * empty string. */
std::string read_rstrata(SEXP rstrata, fgs::Data& d)
{
    if (Rf_isNull(rstrata)) return "";
    if (!Rf_isInteger(rstrata) || Rf_length(rstrata) != d.n)
        return "regression strata must be integer codes, one per row";
    d.rstrata = INTEGER(rstrata);
    d.nrstrata = 0;
    for (int i = 0; i < d.n; i++) {
        if (d.rstrata[i] < 0 || d.rstrata[i] >= d.n)
            return "regression stratum codes must lie between 0 and n - 1";
        d.nrstrata = std::max(d.nrstrata, d.rstrata[i] + 1);
    }
    return "";
}

/* Reads and checks the common data arguments; returns an error text or
 * an empty string. */
std::string read_data(SEXP time, SEXP cause, SEXP Z, SEXP Zc, SEXP strata, SEXP nstrata,
                      SEXP weights, SEXP entry, fgs::Data& d)
{
    if (!Rf_isReal(time) || !Rf_isInteger(cause) || !Rf_isReal(Z) || !Rf_isMatrix(Z))
        return "time and Z must be double, Z a matrix, cause integer";
    d.n = Rf_length(time);
    if (d.n < 1) return "no subjects";
    if (Rf_length(cause) != d.n || Rf_nrows(Z) != d.n) return "the data have different lengths";
    d.p = Rf_ncols(Z);
    d.time = REAL(time);
    d.cause = INTEGER(cause);
    d.Z = REAL(Z);
    for (int i = 0; i < d.n; i++)
        if (!R_FINITE(d.time[i])) return "times must be finite";
    for (int i = 1; i < d.n; i++)
        if (d.time[i] < d.time[i - 1]) return "the data must be sorted by time";
    for (R_xlen_t x = 0; x < Rf_xlength(Z); x++)
        if (!R_FINITE(d.Z[x])) return "covariates must be finite";
    if (!Rf_isNull(Zc)) {
        if (!Rf_isReal(Zc) || !Rf_isMatrix(Zc) || Rf_nrows(Zc) != d.n)
            return "Zc must be a double matrix with a row per subject";
        d.cox = true;
        d.pc = Rf_ncols(Zc);
        d.Zc = REAL(Zc);
        for (R_xlen_t x = 0; x < Rf_xlength(Zc); x++)
            if (!R_FINITE(d.Zc[x])) return "censoring covariates must be finite";
    }
    if (!Rf_isNull(strata)) {
        if (!Rf_isInteger(strata) || Rf_length(strata) != d.n)
            return "strata must be integer codes";
        d.strata = INTEGER(strata);
        d.nstrata = Rf_asInteger(nstrata);
        if (d.nstrata < 1) return "nstrata must be positive";
        for (int i = 0; i < d.n; i++)
            if (d.strata[i] < 0 || d.strata[i] >= d.nstrata)
                return "Stratum codes must lie between 0 and nstrata - 1.";
    }
    const std::string rs = read_rstrata(Rf_getAttrib(Z, Rf_install("rstrata")), d);
    if (!rs.empty()) return rs;
    return read_design(weights, entry, d);
}

/* The calls other than the fit take no regression strata. */
void no_rstrata(const fgs::Data& d)
{
    if (d.rstrata) throw std::invalid_argument("this call takes no regression strata");
}

/*
 * The options of a call, a named list of single numbers or logicals (not
 * NA), read by name.  `names` are the options the call reads: each must
 * be in the list and the list must hold no other, or the call is in
 * error.  The defaults are R's (engine_options(), R/scalable.R).
 */
class NamedOptions {
public:
    NamedOptions(SEXP list, std::initializer_list<const char*> names)
    {
        SEXP given = Rf_getAttrib(list, R_NamesSymbol);
        if (!Rf_isNewList(list) || (Rf_length(list) && Rf_isNull(given)))
            throw std::invalid_argument("the options must be a named list");
        for (int k = 0; k < Rf_length(list); k++) {
            const std::string name = CHAR(STRING_ELT(given, k));
            if (std::find(names.begin(), names.end(), name) == names.end())
                throw std::invalid_argument("unknown option '" + name + "'");
            SEXP v = VECTOR_ELT(list, k);
            if ((!Rf_isReal(v) && !Rf_isInteger(v) && !Rf_isLogical(v)) || Rf_length(v) != 1 ||
                ISNAN(Rf_asReal(v)))
                throw std::invalid_argument("option '" + name + "' must be a single number");
            values_.emplace_back(name, Rf_asReal(v));
        }
        for (const char* name : names)
            if (!find(name))
                throw std::invalid_argument(std::string("missing option '") + name + "'");
    }
    double number(const char* name) const { return find(name)->second; }
    bool flag(const char* name) const { return number(name) != 0.0; }
    bool has(const char* name) const { return find(name) != nullptr; }

private:
    const std::pair<std::string, double>* find(const char* name) const
    {
        for (const auto& v : values_)
            if (v.first == name) return &v;
        return nullptr;
    }
    std::vector<std::pair<std::string, double>> values_;
};

/* The data of a call (read_data(), whose error text is thrown), with the
 * options that say how the engine computes on them: its threads, the
 * exact pair sums (where the call takes them) and the left limits. */
fgs::Data call_data(SEXP time, SEXP cause, SEXP Z, SEXP Zc, SEXP strata, SEXP nstrata, SEXP weights,
                    SEXP entry, const NamedOptions& o)
{
    fgs::Data d;
    const std::string err = read_data(time, cause, Z, Zc, strata, nstrata, weights, entry, d);
    if (!err.empty()) throw std::invalid_argument(err);
    d.threads = thread_count(o.number("threads"));
    d.exact_pairs = o.has("exact_pairs") && o.flag("exact_pairs");
    d.cens_left = o.flag("left");
    return d;
}

/* The p regression coefficients, which must be finite doubles. */
std::vector<double> finite_coefficients(SEXP beta, int p)
{
    if (!Rf_isReal(beta) || Rf_length(beta) != p)
        throw std::invalid_argument("beta does not fit the covariates");
    std::vector<double> b(REAL(beta), REAL(beta) + p);
    for (double x : b)
        if (!R_FINITE(x)) throw std::invalid_argument("beta must be finite");
    return b;
}

/* The censoring Cox coefficients given (empty: none given, or no Cox
 * model). */
std::vector<double> censoring_coefficients(SEXP gamma, const fgs::Data& d)
{
    if (!d.zc_columns() || Rf_isNull(gamma)) return {};
    if (!Rf_isReal(gamma) || Rf_length(gamma) != d.pc)
        throw std::invalid_argument("gamma does not fit");
    return std::vector<double>(REAL(gamma), REAL(gamma) + d.pc);
}

/* The coefficient influence, an R n x p matrix, by rows as the engine
 * reads it; NULL: empty, the engine's own from the score. */
std::vector<double> influence_rows(SEXP beta_if, const fgs::Data& d)
{
    const int p = d.p;
    if (Rf_isNull(beta_if)) return {};
    if (!Rf_isReal(beta_if) || Rf_length(beta_if) != (R_xlen_t) d.n * p)
        throw std::invalid_argument("beta_if does not fit the data");
    std::vector<double> bif((std::size_t) d.n * p);
    for (int i = 0; i < d.n; i++)
        for (int a = 0; a < p; a++)
            bif[(std::size_t) i * p + a] = REAL(beta_if)[(std::size_t) a * d.n + i];
    return bif;
}

/* Cluster codes 0 .. n - 1, one per subject, or NULL: none. */
fgs::Clusters read_clusters(SEXP cluster, int n)
{
    fgs::Clusters cl;
    if (Rf_isNull(cluster)) return cl;
    if (!Rf_isInteger(cluster) || Rf_length(cluster) != n)
        throw std::invalid_argument("cluster must be integer codes, one per subject");
    cl.code = INTEGER(cluster);
    for (int i = 0; i < n; i++) {
        if (cl.code[i] < 0 || cl.code[i] >= n)
            throw std::invalid_argument("cluster codes must lie between 0 and n - 1");
        cl.count = std::max(cl.count, cl.code[i] + 1);
    }
    return cl;
}

/* The sums s2 of the risk-set moments, E x p x p stored by event (e, a,
 * c), as an R array. */
SEXP moment_array(const std::vector<double>& s2, int E, int p)
{
    SEXP out = PROTECT(Rf_alloc3DArray(REALSXP, E, p, p));
    double* o = REAL(out);
    for (int e = 0; e < E; e++)
        for (int a = 0; a < p; a++)
            for (int c = 0; c < p; c++)
                o[e + (std::size_t) E * (a + (std::size_t) p * c)] =
                    s2[((std::size_t) e * p + a) * p + c];
    UNPROTECT(1);
    return out;
}

/* The engine's flags of the subjects as an R logical vector. */
SEXP logical_vector(const std::vector<char>& x)
{
    SEXP out = PROTECT(Rf_allocVector(LGLSXP, (R_xlen_t) x.size()));
    for (std::size_t i = 0; i < x.size(); i++) LOGICAL(out)[i] = x[i] != 0;
    UNPROTECT(1);
    return out;
}

/* A column-major n x k matrix to an R matrix. */
SEXP column_matrix(const std::vector<double>& x, int n, int k)
{
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, k));
    if (!x.empty()) std::memcpy(REAL(out), x.data(), x.size() * sizeof(double));
    UNPROTECT(1);
    return out;
}

SEXP status_vector(const fg::StatusList& status)
{
    return ::status_vector(status.data(), (int) status.size());
}

}  // namespace

extern "C" SEXP ketumo_scalable_fit(SEXP time, SEXP cause, SEXP Z, SEXP Zc, SEXP strata,
                                    SEXP nstrata, SEXP weights, SEXP entry, SEXP options,
                                    SEXP cluster)
{
    return guarded_call([&](int& nprot) {
        const NamedOptions o(
            options, {"variance", "correction", "threads", "exact_pairs", "influence", "left"});
        fgs::Data d = call_data(time, cause, Z, Zc, strata, nstrata, weights, entry, o);
        fgs::Options opt;
        opt.variance = o.flag("variance");
        opt.correction = o.flag("correction");
        opt.influence = o.flag("influence");
        opt.clusters = read_clusters(cluster, d.n);
        const fgs::Result res = fgs::fit(d, opt);

        const int p = d.p;
        const bool var = res.has_variance, hazard = !res.event_time.empty() || var;
        fgr::ResultList out(nprot);
        out.add("beta", res.converged || !res.beta.empty() ? real_vector(res.beta) : R_NilValue);
        out.add("beta_var", var ? real_vector(res.beta_var) : R_NilValue);
        out.add("var", var ? square_matrix(res.var, p) : R_NilValue);
        out.add("beta_if",
                var && opt.influence ? real_matrix_from_rows(res.beta_if, d.n, p) : R_NilValue);
        out.add("event_time", hazard ? real_vector(res.event_time) : R_NilValue);
        out.add("cum_haz", hazard ? real_vector(res.cum_haz) : R_NilValue);
        out.add("cum_haz_se", var ? real_vector(res.cum_haz_se) : R_NilValue);
        out.add("cum_haz_stratum",
                d.rstrata && var ? integer_vector(res.cum_haz_stratum) : R_NilValue);
        out.add("converged", Rf_ScalarLogical(res.converged));
        out.add("status", status_vector(res.status));
        out.add("gamma", res.gamma.empty() ? R_NilValue : real_vector(res.gamma));
        out.add("info", var ? square_matrix(res.info, p) : R_NilValue);
        out.add("cens_det_flag", Rf_ScalarReal(res.cens_det_flag));
        out.add("iterations", Rf_ScalarInteger(res.iterations));
        out.add("threads", Rf_ScalarInteger(d.threads));
        out.add("timing", real_vector(res.timing));
        out.add("gamma_var", square_matrix(res.gamma_var, d.pc));
        const bool clustered = !res.s2.empty();
        out.add("s2", clustered ? real_vector(res.s2) : R_NilValue);
        out.add("C", clustered ? real_matrix_from_rows(res.C, (int) res.s2.size(), p) : R_NilValue);
        out.add("weight_lost", Rf_ScalarInteger(res.weight_lost));
        out.add("robust_var", var ? square_matrix(res.robust_var, p) : R_NilValue);
        out.add("regression_fit", newton_outcome(res.regression_fit, p));
        out.add("censoring_fit",
                d.zc_columns() ? newton_outcome(res.censoring_fit, d.pc) : R_NilValue);
        out.add("out_of_range", Rf_ScalarLogical(res.out_of_range));
        return out.take();
    });
}

extern "C" SEXP ketumo_scalable_hazard(SEXP time, SEXP cause, SEXP Z, SEXP Zc, SEXP strata,
                                       SEXP nstrata, SEXP weights, SEXP entry, SEXP beta,
                                       SEXP gamma, SEXP beta_if, SEXP options, SEXP which)
{
    return guarded_call([&](int& nprot) {
        if (!Rf_isInteger(which)) throw std::invalid_argument("the event indices do not fit");
        const NamedOptions o(options,
                             {"correction", "se", "threads", "exact_pairs", "influence", "left"});
        fgs::Data d = call_data(time, cause, Z, Zc, strata, nstrata, weights, entry, o);
        no_rstrata(d);
        const int p = d.p;
        const bool correction = o.flag("correction"), se = o.flag("se"),
                   influence = o.flag("influence");
        std::vector<double> b = finite_coefficients(beta, p), g = censoring_coefficients(gamma, d);
        const std::vector<double> bif = influence_rows(beta_if, d);
        std::vector<int> w(INTEGER(which), INTEGER(which) + Rf_length(which));
        const fgs::HazardResult res = fgs::hazard(d, b, !g.empty() ? &g : nullptr, bif, correction,
                                                  se, w, nullptr, influence);

        const bool hazard = !res.event_time.empty() || res.ok;
        fgr::ResultList out(nprot);
        out.add("event_time", hazard ? real_vector(res.event_time) : R_NilValue);
        out.add("cum_haz", hazard ? real_vector(res.cum_haz) : R_NilValue);
        out.add("cum_haz_se", res.ok && se ? real_vector(res.cum_haz_se) : R_NilValue);
        out.add("influence", res.ok && !w.empty()
                                 ? column_matrix(res.influence, d.n, (int) w.size())
                                 : R_NilValue);
        out.add("gamma", res.gamma.empty() ? R_NilValue : real_vector(res.gamma));
        out.add("gamma_var", square_matrix(res.gamma_var, d.pc));
        out.add("converged", Rf_ScalarLogical(res.ok));
        out.add("status", status_vector(res.status));
        out.add("cens_det_flag", Rf_ScalarReal(res.cens_det_flag));
        out.add("beta_if",
                res.ok && influence ? real_matrix_from_rows(res.beta_if, d.n, p) : R_NilValue);
        return out.take();
    });
}

extern "C" SEXP ketumo_scalable_moments(SEXP time, SEXP cause, SEXP Z, SEXP Zc, SEXP strata,
                                        SEXP nstrata, SEXP weights, SEXP entry, SEXP beta,
                                        SEXP gamma, SEXP options)
{
    return guarded_call([&](int& nprot) {
        const NamedOptions o(options, {"threads", "left"});
        fgs::Data d = call_data(time, cause, Z, Zc, strata, nstrata, weights, entry, o);
        no_rstrata(d);
        const int p = d.p;
        std::vector<double> b = finite_coefficients(beta, p), g = censoring_coefficients(gamma, d);
        const fgs::SumsResult res = fgs::risk_set_sums(d, b, g.empty() ? nullptr : &g);

        const int E = (int) res.s0.size();
        fgr::ResultList out(nprot);
        out.add("event_time", res.ok ? real_vector(res.event_time) : R_NilValue);
        out.add("n_events", res.ok ? real_vector(res.n_events) : R_NilValue);
        out.add("s0", res.ok ? real_vector(res.s0) : R_NilValue);
        out.add("s1", res.ok ? real_matrix_from_rows(res.s1, E, p) : R_NilValue);
        out.add("s2", res.ok ? moment_array(res.s2, E, p) : R_NilValue);
        out.add("event", res.ok ? logical_vector(res.event) : R_NilValue);
        out.add("gamma", res.gamma.empty() ? R_NilValue : real_vector(res.gamma));
        out.add("converged", Rf_ScalarLogical(res.ok));
        out.add("status", status_vector(res.status));
        out.add("cens_det_flag", Rf_ScalarReal(res.cens_det_flag));
        return out.take();
    });
}

extern "C" SEXP ketumo_scalable_hazard_moments(SEXP time, SEXP cause, SEXP Z, SEXP Zc, SEXP strata,
                                               SEXP nstrata, SEXP weights, SEXP entry, SEXP beta,
                                               SEXP gamma, SEXP beta_if, SEXP options, SEXP cluster)
{
    return guarded_call([&](int& nprot) {
        const NamedOptions o(options, {"correction", "threads", "left"});
        fgs::Data d = call_data(time, cause, Z, Zc, strata, nstrata, weights, entry, o);
        no_rstrata(d);
        const int p = d.p;
        const bool correction = o.flag("correction");
        const fgs::Clusters cl = read_clusters(cluster, d.n);
        const std::vector<double> b = finite_coefficients(beta, p),
                                  g = censoring_coefficients(gamma, d),
                                  bif = influence_rows(beta_if, d);
        const fgs::HazardResult res =
            fgs::hazard(d, b, !g.empty() ? &g : nullptr, bif, correction, false, {}, &cl);

        fgr::ResultList out(nprot);
        out.add("event_time", res.ok ? real_vector(res.event_time) : R_NilValue);
        out.add("s2", res.ok ? real_vector(res.s2) : R_NilValue);
        out.add("C", res.ok ? real_matrix_from_rows(res.C, (int) res.s2.size(), p) : R_NilValue);
        out.add("gamma", res.gamma.empty() ? R_NilValue : real_vector(res.gamma));
        out.add("converged", Rf_ScalarLogical(res.ok));
        out.add("status", status_vector(res.status));
        out.add("cens_det_flag", Rf_ScalarReal(res.cens_det_flag));
        return out.take();
    });
}

/*
 * ketumo_thread_faults(refuse_at, throw_at, no_memory): the faults of the
 * engine's threads for the tests (fgs::inject_thread_faults), counting
 * the thread starts from this call: start number refuse_at and the later
 * ones refused as when the system has no thread to give, the worker of
 * start number throw_at failing (no memory, or an error); 0 and 0 clear
 * them.  Returns NULL.
 */
extern "C" SEXP ketumo_thread_faults(SEXP refuse_at, SEXP throw_at, SEXP no_memory)
{
    fgs::inject_thread_faults(Rf_asInteger(refuse_at), Rf_asInteger(throw_at),
                              Rf_asLogical(no_memory) == TRUE);
    return R_NilValue;
}
