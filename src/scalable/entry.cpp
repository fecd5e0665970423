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
 * weights double n (finite, >= 0, some positive) or NULL; entry double n
 * (finite, below time) or NULL;
 * fit options double c(variance, correction, threads[, exact[, influence]])
 * (influence 0: no beta_if in the result, only robust_var), hazard
 * options double c(correction, se, threads[, exact[, influence]]) (beta_if
 * NULL: the coefficient influence of a fit at beta, from the score;
 * influence nonzero: that influence returned as beta_if), moments options
 * double c(threads), hazard moments options double c(correction, threads)
 * (threads 0: as many as the hardware has, at most 8; exact nonzero: the
 * Cox pair sums exact instead of by series); gamma NULL to refit the
 * censoring Cox model; which 0-based event-time indices; cluster integer
 * codes 0 .. G - 1, one per subject, or NULL for each subject its own
 * cluster.  Every result is double precision; see
 * R/scalable.R.  Each result has `converged` and `status`, the outcome
 * codes of status.h in the order they happened; a failed allocation gives
 * the result list(converged = FALSE, status = no_memory).
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <R.h>
#include <Rinternals.h>

#include "../call_entries.h"
#include "../interrupt.h"
#include "engine.h"
#include "threads.h"

namespace {

/* Threads for the pair sums: the number asked for, or (0) the hardware's,
 * at most 8. */
int thread_count(double asked)
{
    if (asked >= 1.0) return (int) std::min(asked, 64.0);
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : (int) std::min(hw, 8u);
}

SEXP real_vector(const std::vector<double>& x)
{
    SEXP out = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t) x.size()));
    if (!x.empty()) std::memcpy(REAL(out), x.data(), x.size() * sizeof(double));
    UNPROTECT(1);
    return out;
}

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
    }
    if (!Rf_isNull(entry)) {
        if (!Rf_isReal(entry) || Rf_length(entry) != d.n)
            return "entry must be double, one per subject";
        d.entry = REAL(entry);
        for (int i = 0; i < d.n; i++)
            if (!R_FINITE(d.entry[i]) || !(d.entry[i] < d.time[i]))
                return "each entry time must be finite and lie below its subject's time";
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
    return read_design(weights, entry, d);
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
    if (!d.cox || Rf_isNull(gamma)) return {};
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

SEXP status_vector(const fg::StatusList& status)
{
    return ::status_vector(status.data(), (int) status.size());
}

/* The result of a call that could not obtain its memory. */
SEXP memory_failure()
{
    const char* names[] = {"converged", "status", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    const fg::Status code = fg::Status::no_memory;
    SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(FALSE));
    SET_VECTOR_ELT(out, 1, ::status_vector(&code, 1));
    UNPROTECT(1);
    return out;
}

/*
 * Runs the body of an entry point.  The body returns its result and counts
 * what it PROTECTs in nprot.  A failed allocation returns memory_failure();
 * a user's interrupt (fg::Interrupted, from a safe point of the body) is
 * handed back to R and any other C++ exception becomes an R error, both
 * raised only after every C++ object of the body is gone (its threads
 * joined): R's jump leaps over C++ frames without running their
 * destructors.
 */
template <class Body>
SEXP guarded_call(Body body)
{
    char error_text[512] = "";
    int nprot = 0;
    SEXP out = R_NilValue;
    bool no_memory = false, interrupted = false;
    auto keep = [&](const char* text) {
        std::strncpy(error_text, text, sizeof error_text - 1);
        error_text[sizeof error_text - 1] = '\0';
    };
    try {
        out = body(nprot);
    } catch (const std::bad_alloc&) {
        no_memory = true;
    } catch (const std::exception& e) {
        keep(e.what());
    } catch (const fg::Interrupted&) {
        interrupted = true;
    }
    UNPROTECT(nprot);
    if (interrupted) fg::raise_interrupt();
    if (error_text[0] != '\0') Rf_error("%s", error_text);
    return no_memory ? memory_failure() : out;
}

}  // namespace

extern "C" SEXP ketumo_scalable_fit(SEXP time, SEXP cause, SEXP Z, SEXP Zc, SEXP strata,
                                    SEXP nstrata, SEXP weights, SEXP entry, SEXP options,
                                    SEXP cluster)
{
    return guarded_call([&](int& nprot) {
        fgs::Data d;
        const std::string err = read_data(time, cause, Z, Zc, strata, nstrata, weights, entry, d);
        if (!err.empty()) throw std::invalid_argument(err);
        fgs::Options opt;
        if (!Rf_isReal(options) || Rf_length(options) < 2) throw std::invalid_argument("options");
        opt.variance = REAL(options)[0] != 0.0;
        opt.correction = REAL(options)[1] != 0.0;
        d.threads = thread_count(Rf_length(options) > 2 ? REAL(options)[2] : 0.0);
        opt.clusters = read_clusters(cluster, d.n);
        d.exact_pairs = Rf_length(options) > 3 && REAL(options)[3] != 0.0;
        opt.influence = Rf_length(options) <= 4 || REAL(options)[4] != 0.0;
        const fgs::Result res = fgs::fit(d, opt);

        const char* names[] = {"beta",       "beta_var",    "var",        "beta_if",
                               "event_time", "cum_haz",     "cum_haz_se", "converged",
                               "status",     "gamma",       "info",       "cens_det_flag",
                               "iterations", "timing",      "gamma_var",  "s2",
                               "C",          "weight_lost", "robust_var", ""};
        SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
        nprot++;
        const int p = d.p;
        if (res.converged || !res.beta.empty()) SET_VECTOR_ELT(out, 0, real_vector(res.beta));
        if (res.has_variance) {
            SET_VECTOR_ELT(out, 1, real_vector(res.beta_var));
            SET_VECTOR_ELT(out, 2, square_matrix(res.var, p));
            if (opt.influence) SET_VECTOR_ELT(out, 3, real_matrix_from_rows(res.beta_if, d.n, p));
            SET_VECTOR_ELT(out, 18, square_matrix(res.robust_var, p));
            SET_VECTOR_ELT(out, 10, square_matrix(res.info, p));
            SET_VECTOR_ELT(out, 6, real_vector(res.cum_haz_se));
        }
        if (!res.event_time.empty() || res.has_variance) {
            SET_VECTOR_ELT(out, 4, real_vector(res.event_time));
            SET_VECTOR_ELT(out, 5, real_vector(res.cum_haz));
        }
        SET_VECTOR_ELT(out, 7, Rf_ScalarLogical(res.converged));
        SET_VECTOR_ELT(out, 8, status_vector(res.status));
        if (d.cox) SET_VECTOR_ELT(out, 9, real_vector(res.gamma));
        SET_VECTOR_ELT(out, 11, Rf_ScalarReal(res.cens_det_flag));
        SET_VECTOR_ELT(out, 12, Rf_ScalarInteger(res.iterations));
        SET_VECTOR_ELT(out, 13, real_vector(res.timing));
        if (d.cox) SET_VECTOR_ELT(out, 14, square_matrix(res.gamma_var, d.pc));
        if (!res.s2.empty()) {
            SET_VECTOR_ELT(out, 15, real_vector(res.s2));
            SET_VECTOR_ELT(out, 16, real_matrix_from_rows(res.C, (int) res.s2.size(), p));
        }
        SET_VECTOR_ELT(out, 17, Rf_ScalarInteger(res.weight_lost));
        return out;
    });
}

extern "C" SEXP ketumo_scalable_hazard(SEXP time, SEXP cause, SEXP Z, SEXP Zc, SEXP strata,
                                       SEXP nstrata, SEXP weights, SEXP entry, SEXP beta,
                                       SEXP gamma, SEXP beta_if, SEXP options, SEXP which)
{
    return guarded_call([&](int& nprot) {
        fgs::Data d;
        const std::string err = read_data(time, cause, Z, Zc, strata, nstrata, weights, entry, d);
        if (!err.empty()) throw std::invalid_argument(err);
        const int p = d.p;
        if (!Rf_isInteger(which)) throw std::invalid_argument("the event indices do not fit");
        if (!Rf_isReal(options) || Rf_length(options) < 3) throw std::invalid_argument("options");
        const bool correction = REAL(options)[0] != 0.0, se = REAL(options)[1] != 0.0;
        d.threads = thread_count(REAL(options)[2]);
        d.exact_pairs = Rf_length(options) > 3 && REAL(options)[3] != 0.0;
        const bool influence = Rf_length(options) > 4 && REAL(options)[4] != 0.0;
        std::vector<double> b = finite_coefficients(beta, p), g = censoring_coefficients(gamma, d);
        const std::vector<double> bif = influence_rows(beta_if, d);
        std::vector<int> w(INTEGER(which), INTEGER(which) + Rf_length(which));
        const fgs::HazardResult res = fgs::hazard(d, b, d.cox && !g.empty() ? &g : nullptr, bif,
                                                  correction, se, w, nullptr, influence);

        const char* names[] = {"event_time", "cum_haz",   "cum_haz_se", "influence",
                               "gamma",      "gamma_var", "converged",  "status",
                               "cens_det_flag", "beta_if", ""};
        SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
        nprot++;
        if (!res.event_time.empty() || res.ok) {
            SET_VECTOR_ELT(out, 0, real_vector(res.event_time));
            SET_VECTOR_ELT(out, 1, real_vector(res.cum_haz));
        }
        if (res.ok && se) SET_VECTOR_ELT(out, 2, real_vector(res.cum_haz_se));
        if (res.ok && !w.empty()) {
            SEXP inf = PROTECT(Rf_allocMatrix(REALSXP, d.n, (int) w.size()));
            std::memcpy(REAL(inf), res.influence.data(), res.influence.size() * sizeof(double));
            SET_VECTOR_ELT(out, 3, inf);
            UNPROTECT(1);
        }
        if (d.cox) {
            SET_VECTOR_ELT(out, 4, real_vector(res.gamma));
            SET_VECTOR_ELT(out, 5, square_matrix(res.gamma_var, d.pc));
        }
        SET_VECTOR_ELT(out, 6, Rf_ScalarLogical(res.ok));
        SET_VECTOR_ELT(out, 7, status_vector(res.status));
        SET_VECTOR_ELT(out, 8, Rf_ScalarReal(res.cens_det_flag));
        if (res.ok && influence) SET_VECTOR_ELT(out, 9, real_matrix_from_rows(res.beta_if, d.n, p));
        return out;
    });
}

extern "C" SEXP ketumo_scalable_moments(SEXP time, SEXP cause, SEXP Z, SEXP Zc, SEXP strata,
                                        SEXP nstrata, SEXP weights, SEXP entry, SEXP beta,
                                        SEXP gamma, SEXP options)
{
    return guarded_call([&](int& nprot) {
        fgs::Data d;
        const std::string err = read_data(time, cause, Z, Zc, strata, nstrata, weights, entry, d);
        if (!err.empty()) throw std::invalid_argument(err);
        const int p = d.p;
        std::vector<double> b = finite_coefficients(beta, p), g = censoring_coefficients(gamma, d);
        if (!Rf_isReal(options) || Rf_length(options) < 1) throw std::invalid_argument("options");
        d.threads = thread_count(REAL(options)[0]);
        const fgs::SumsResult res = fgs::risk_set_sums(d, b, g.empty() ? nullptr : &g);

        const char* names[] = {"event_time", "n_events",      "s0",    "s1",
                               "s2",         "event",         "gamma", "converged",
                               "status",     "cens_det_flag", ""};
        SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
        nprot++;
        if (res.ok) {
            const int E = (int) res.s0.size();
            SET_VECTOR_ELT(out, 0, real_vector(res.event_time));
            SET_VECTOR_ELT(out, 1, real_vector(res.n_events));
            SET_VECTOR_ELT(out, 2, real_vector(res.s0));
            SET_VECTOR_ELT(out, 3, real_matrix_from_rows(res.s1, E, p));
            SEXP s2 = PROTECT(Rf_alloc3DArray(REALSXP, E, p, p));
            for (int e = 0; e < E; e++)
                for (int a = 0; a < p; a++)
                    for (int c = 0; c < p; c++) REAL(s2)
            [e + (std::size_t) E * (a + (std::size_t) p * c)] =
                res.s2[((std::size_t) e * p + a) * p + c];
            SET_VECTOR_ELT(out, 4, s2);
            UNPROTECT(1);
            SEXP ev = PROTECT(Rf_allocVector(LGLSXP, d.n));
            for (int i = 0; i < d.n; i++) LOGICAL(ev)[i] = res.event[i] != 0;
            SET_VECTOR_ELT(out, 5, ev);
            UNPROTECT(1);
        }
        if (d.cox) SET_VECTOR_ELT(out, 6, real_vector(res.gamma));
        SET_VECTOR_ELT(out, 7, Rf_ScalarLogical(res.ok));
        SET_VECTOR_ELT(out, 8, status_vector(res.status));
        SET_VECTOR_ELT(out, 9, Rf_ScalarReal(res.cens_det_flag));
        return out;
    });
}

extern "C" SEXP ketumo_scalable_hazard_moments(SEXP time, SEXP cause, SEXP Z, SEXP Zc, SEXP strata,
                                               SEXP nstrata, SEXP weights, SEXP entry, SEXP beta,
                                               SEXP gamma, SEXP beta_if, SEXP options,
                                               SEXP cluster)
{
    return guarded_call([&](int& nprot) {
        fgs::Data d;
        const std::string err = read_data(time, cause, Z, Zc, strata, nstrata, weights, entry, d);
        if (!err.empty()) throw std::invalid_argument(err);
        const int p = d.p;
        if (!Rf_isReal(options) || Rf_length(options) < 2) throw std::invalid_argument("options");
        const bool correction = REAL(options)[0] != 0.0;
        d.threads = thread_count(REAL(options)[1]);
        const fgs::Clusters cl = read_clusters(cluster, d.n);
        const std::vector<double> b = finite_coefficients(beta, p),
                                  g = censoring_coefficients(gamma, d),
                                  bif = influence_rows(beta_if, d);
        const fgs::HazardResult res = fgs::hazard(d, b, d.cox && !g.empty() ? &g : nullptr, bif,
                                                  correction, false, {}, &cl);

        const char* names[] = {"event_time", "s2",     "C",      "gamma",
                               "converged",  "status", "cens_det_flag", ""};
        SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
        nprot++;
        if (res.ok) {
            SET_VECTOR_ELT(out, 0, real_vector(res.event_time));
            SET_VECTOR_ELT(out, 1, real_vector(res.s2));
            SET_VECTOR_ELT(out, 2, real_matrix_from_rows(res.C, (int) res.s2.size(), p));
        }
        if (d.cox) SET_VECTOR_ELT(out, 3, real_vector(res.gamma));
        SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(res.ok));
        SET_VECTOR_ELT(out, 5, status_vector(res.status));
        SET_VECTOR_ELT(out, 6, Rf_ScalarReal(res.cens_det_flag));
        return out;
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

/* ---- the sorted arrays the engine takes, formed without R copies ---- */

namespace {

/* The columns of a design: a double matrix, or a list of double or
 * integer vectors of one length.  Column a is read through real(a) or,
 * for an integer vector, integer(a) (the other is null); names(): the
 * names of the columns, or R_NilValue. */
class DesignColumns {
public:
    explicit DesignColumns(SEXP X) : X(X)
    {
        if (Rf_isReal(X) && Rf_isMatrix(X)) {
            n = Rf_nrows(X);
            p = Rf_ncols(X);
            return;
        }
        if (!Rf_isNewList(X)) throw std::invalid_argument("X must be a double matrix or a list of columns");
        p = (int) Rf_xlength(X);
        n = p ? Rf_xlength(VECTOR_ELT(X, 0)) : 0;
        for (int a = 0; a < p; a++) {
            SEXP v = VECTOR_ELT(X, a);
            if ((!Rf_isReal(v) && !Rf_isInteger(v)) || Rf_xlength(v) != n)
                throw std::invalid_argument("the columns must be double or integer vectors of one length");
        }
    }
    R_xlen_t rows() const { return n; }
    int count() const { return p; }
    const double* real(int a) const
    {
        if (!Rf_isNewList(X)) return REAL(X) + (R_xlen_t) a * n;
        return Rf_isReal(VECTOR_ELT(X, a)) ? REAL(VECTOR_ELT(X, a)) : nullptr;
    }
    const int* integer(int a) const
    {
        return Rf_isNewList(X) && Rf_isInteger(VECTOR_ELT(X, a)) ? INTEGER(VECTOR_ELT(X, a)) : nullptr;
    }
    SEXP names() const
    {
        if (Rf_isNewList(X)) return Rf_getAttrib(X, R_NamesSymbol);
        SEXP dn = Rf_getAttrib(X, R_DimNamesSymbol);
        return Rf_isNull(dn) ? R_NilValue : VECTOR_ELT(dn, 1);
    }

private:
    SEXP X;
    R_xlen_t n = 0;
    int p = 0;
};

/* A sort key of a double whose unsigned order is the numeric order, 0 and
 * -0 alike and NaN last. */
std::uint64_t double_key(double x)
{
    if (std::isnan(x)) return ~std::uint64_t(0);
    if (x == 0.0) x = 0.0;
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return (u >> 63) ? ~u : (u | (std::uint64_t(1) << 63));
}

/* One column of sort keys: double or integer (NA last). */
struct KeyColumn {
    const double* d = nullptr;
    const int* i = nullptr;
    std::uint64_t key(std::size_t r) const
    {
        if (d) return double_key(d[r]);
        return i[r] == NA_INTEGER ? ~std::uint64_t(0)
                                  : (std::uint64_t) ((std::uint32_t) i[r] ^ 0x80000000u);
    }
};

/* The keys of the double, integer or logical vector v from its element
 * `from` on. */
KeyColumn key_column(SEXP v, R_xlen_t from = 0)
{
    KeyColumn col;
    if (Rf_isReal(v))
        col.d = REAL(v) + from;
    else if (Rf_isInteger(v) || Rf_isLogical(v))
        col.i = (Rf_isInteger(v) ? INTEGER(v) : LOGICAL(v)) + from;
    else
        throw std::invalid_argument("sort keys must be numeric, with a value for each row");
    return col;
}

/* The key columns of a list of double or integer vectors and matrices of
 * n rows, each matrix column a key of its own, in order. */
std::vector<KeyColumn> key_columns(SEXP keys, R_xlen_t n)
{
    std::vector<KeyColumn> cols;
    for (R_xlen_t k = 0; k < Rf_xlength(keys); k++) {
        SEXP v = VECTOR_ELT(keys, k);
        if ((!Rf_isReal(v) && !Rf_isInteger(v) && !Rf_isLogical(v)) || Rf_xlength(v) % std::max<R_xlen_t>(n, 1) != 0)
            throw std::invalid_argument("sort keys must be numeric, with a value for each row");
        const R_xlen_t width = n ? Rf_xlength(v) / n : 0;
        for (R_xlen_t c = 0; c < width; c++) cols.push_back(key_column(v, c * n));
    }
    return cols;
}

/* The pairs (key, row) of the rows 0 .. n - 1 stably sorted by the
 * unsigned keys: scattered into buckets by the highest bits in which the
 * keys differ (about as many buckets as rows, at most 2^20; the buckets in
 * the order of the keys), then each bucket sorted by key and row, so that
 * equal keys keep the order of their rows, on several threads. */
std::vector<std::pair<std::uint64_t, int>> radix_order(const std::vector<std::uint64_t>& key)
{
    const std::size_t n = key.size();
    std::vector<std::pair<std::uint64_t, int>> sorted(n);
    if (!n) return sorted;
    const auto [lo, hi] = std::minmax_element(key.begin(), key.end());
    int varying = 0;
    for (std::uint64_t d = *lo ^ *hi; d; d >>= 1) varying++;
    /* about a bucket a row, at most 2^20 */
    int bits = 8;
    while (bits < 20 && (std::size_t(1) << bits) < n) bits++;
    const int shift = std::max(0, varying - bits);
    const std::size_t buckets = std::size_t(1) << std::min(varying, bits);
    std::vector<std::size_t> start(buckets + 1, 0);
    auto bucket = [&](std::uint64_t k) { return (std::size_t) (k >> shift) & (buckets - 1); };
    for (std::uint64_t k : key) start[bucket(k) + 1]++;
    for (std::size_t b = 0; b < buckets; b++) start[b + 1] += start[b];
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    fgs::safe_point();
    for (std::size_t r = 0; r < n; r++) sorted[next[bucket(key[r])]++] = {key[r], (int) r};
    fgs::safe_point();
    /* each thread's share of the buckets holds about as many rows */
    const int threads = n < 65536 ? 1 : thread_count(0.0);
    auto first_bucket = [&](int u) {
        return (std::size_t) (std::lower_bound(start.begin(), start.end(), n * u / threads) -
                              start.begin());
    };
    fgs::parallel_rows(
        threads, threads,
        [&](int u0, int u1) {
            fgs::Pace pace;
            for (std::size_t b = first_bucket(u0); b < std::min(first_bucket(u1), buckets); b++) {
                pace.step(16 * (start[b + 1] - start[b] + 1));
                std::sort(sorted.begin() + start[b], sorted.begin() + start[b + 1]);
            }
        },
        1);
    return sorted;
}

}  // namespace

/*
 * ketumo_order_rows(keys): the 1-based permutation that sorts the rows by
 * the keys, lexicographically and stably (ties keep the order of the
 * rows), as order(..., method = "radix") does for numeric keys.  keys: a
 * list of double, integer or logical vectors and matrices with n rows.
 * The first key is sorted by radix; runs of rows equal in it by the rest.
 */
extern "C" SEXP ketumo_order_rows(SEXP keys, SEXP nrows)
{
    return guarded_call([&](int& nprot) {
        const R_xlen_t n = (R_xlen_t) Rf_asReal(nrows);
        if (!Rf_isNewList(keys) || !Rf_xlength(keys) || n < 0 || n > INT_MAX)
            throw std::invalid_argument("keys must be a list of columns");
        const std::vector<KeyColumn> cols = key_columns(keys, n);
        std::vector<std::pair<std::uint64_t, int>> sorted;
        {
            std::vector<std::uint64_t> first(n);
            for (R_xlen_t r = 0; r < n; r++) first[r] = cols[0].key(r);
            sorted = radix_order(first);
        }
        SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
        nprot++;
        int* idx = INTEGER(out);
        for (R_xlen_t r = 0; r < n; r++) idx[r] = sorted[r].second;
        auto before = [&](int a, int b) {
            for (std::size_t c = 1; c < cols.size(); c++) {
                const std::uint64_t ka = cols[c].key(a), kb = cols[c].key(b);
                if (ka != kb) return ka < kb;
            }
            return false;
        };
        fgs::Pace pace;
        for (R_xlen_t lo = 0; lo < n;) {
            R_xlen_t hi = lo + 1;
            while (hi < n && sorted[hi].first == sorted[lo].first) hi++;
            pace.step(4 + (hi - lo > 1 ? 32 * (hi - lo) * cols.size() : 0));
            if (hi - lo > 1 && cols.size() > 1) std::stable_sort(idx + lo, idx + hi, before);
            lo = hi;
        }
        for (R_xlen_t r = 0; r < n; r++) idx[r]++;
        return out;
    });
}

/*
 * ketumo_column_ranges(X): the smallest and the largest value of each
 * column of X, a double matrix or a list of double or integer vectors
 * (the columns of a design), a 2 x ncol matrix, NaN for a column with a
 * missing or NaN value: in one pass, without a copy, which columns are
 * finite and which constant.
 */
extern "C" SEXP ketumo_column_ranges(SEXP X)
{
    return guarded_call([&](int& nprot) {
        const DesignColumns cols(X);
        SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 2, cols.count()));
        nprot++;
        for (int a = 0; a < cols.count(); a++) {
            fgs::safe_point();
            const double* d = cols.real(a);
            const int* k = cols.integer(a);
            double lo = INFINITY, hi = -INFINITY;
            bool nan = false;
            for (R_xlen_t i = 0; i < cols.rows(); i++) {
                const double v = k ? (k[i] == NA_INTEGER ? NAN : (double) k[i]) : d[i];
                nan = nan || std::isnan(v);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            REAL(out)[2 * a] = nan ? NAN : lo;
            REAL(out)[2 * a + 1] = nan ? NAN : hi;
        }
        return out;
    });
}

/*
 * ketumo_any_missing(x): whether the double, integer, logical or
 * character vector or matrix x holds a missing value, its class aside
 * (anyNA() of a classed object calls its is.na() method, which may copy
 * it).
 */
extern "C" SEXP ketumo_any_missing(SEXP x)
{
    const R_xlen_t n = Rf_xlength(x);
    bool na = false;
    switch (TYPEOF(x)) {
    case REALSXP:
        for (R_xlen_t i = 0; i < n && !na; i++) na = std::isnan(REAL(x)[i]);
        break;
    case INTSXP:
    case LGLSXP:
        for (R_xlen_t i = 0; i < n && !na; i++) na = INTEGER(x)[i] == NA_INTEGER;
        break;
    case STRSXP:
        for (R_xlen_t i = 0; i < n && !na; i++) na = STRING_ELT(x, i) == NA_STRING;
        break;
    default:
        Rf_error("x must be an atomic vector");
    }
    return Rf_ScalarLogical(na);
}

namespace {

/* to[r] = from[ord[r] - 1] for r = 0 .. m - 1 (ord 1-based and in range):
 * the reads are scattered, and several threads keep more of them in
 * flight. */
template <class T, class U>
void gather(const T* from, const int* ord, U* to, R_xlen_t m)
{
    fgs::parallel_rows((int) m, thread_count(0.0), [&](int r0, int r1) {
        fgs::Pace pace;
        for (int r = r0; r < r1; r++) {
            pace.step(4);
            to[r] = from[ord[r] - 1];
        }
    });
}

/* ord, checked to be 1-based positions among n. */
const int* positions(SEXP ord, R_xlen_t n)
{
    if (!Rf_isInteger(ord)) throw std::invalid_argument("ord must be integer");
    const int* o = INTEGER(ord);
    for (R_xlen_t r = 0; r < Rf_xlength(ord); r++)
        if (o[r] < 1 || o[r] > n) throw std::invalid_argument("ord out of range");
    return o;
}

}  // namespace

/*
 * ketumo_gather(x, ord): x[ord] of a double or integer vector x without
 * attributes (ord 1-based).
 */
extern "C" SEXP ketumo_gather(SEXP x, SEXP ord)
{
    return guarded_call([&](int& nprot) {
        if (!Rf_isReal(x) && !Rf_isInteger(x)) throw std::invalid_argument("x must be double or integer");
        const int* o = positions(ord, Rf_xlength(x));
        const R_xlen_t m = Rf_xlength(ord);
        SEXP out = PROTECT(Rf_allocVector(TYPEOF(x), m));
        nprot++;
        if (Rf_isReal(x))
            gather(REAL(x), o, REAL(out), m);
        else
            gather(INTEGER(x), o, INTEGER(out), m);
        return out;
    });
}

/*
 * ketumo_cluster_numbers(key, ord): the clusters of the rows ord (1-based)
 * numbered 1, 2, ... in the order of their first rows, key the cluster of
 * every row as a double or integer sort key (equal keys, one cluster).
 * Integer keys within a range of a few times the rows number their
 * clusters in a table indexed by the key; other keys are sorted (stably,
 * so that each run of one cluster starts at its first row) and the runs
 * numbered as the rows meet them: O(n) either way, without hashing.
 */
extern "C" SEXP ketumo_cluster_numbers(SEXP key, SEXP ord)
{
    return guarded_call([&](int& nprot) {
        const R_xlen_t n = Rf_xlength(ord);
        const KeyColumn col = key_column(key);
        const int* o = positions(ord, Rf_xlength(key));
        SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
        nprot++;
        int* number = INTEGER(out);
        int next = 0;
        /* the number of each distinct key, 0 until its first row */
        fgs::Pace pace;
        auto by_table = [&](std::vector<int>& table, auto slot) {
            for (R_xlen_t r = 0; r < n; r++) {
                pace.step(16);
                int& g = table[slot(r)];
                if (!g) g = ++next;
                number[r] = g;
            }
        };
        long long lo = 0, hi = -1;
        if (col.i && n) {
            lo = hi = col.i[o[0] - 1];
            for (R_xlen_t r = 1; r < n; r++) {
                pace.step(8);
                lo = std::min<long long>(lo, col.i[o[r] - 1]);
                hi = std::max<long long>(hi, col.i[o[r] - 1]);
            }
        }
        if (col.i && hi - lo < 4 * (long long) n + 1024) {
            std::vector<int> table((std::size_t) (hi - lo + 1), 0);
            by_table(table, [&](R_xlen_t r) { return (std::size_t) (col.i[o[r] - 1] - lo); });
            return out;
        }
        std::vector<std::uint64_t> k(n);
        for (R_xlen_t r = 0; r < n; r++) k[r] = col.key(o[r] - 1);
        const std::vector<std::pair<std::uint64_t, int>> sorted = radix_order(k);
        std::vector<int> run(n);
        for (R_xlen_t x = 0, id = -1; x < n; x++) {
            if (!x || sorted[x].first != sorted[x - 1].first) id++;
            run[sorted[x].second] = (int) id;
        }
        std::vector<int> table(n ? run[sorted[n - 1].second] + 1 : 0, 0);
        by_table(table, [&](R_xlen_t r) { return (std::size_t) run[r]; });
        return out;
    });
}

/*
 * ketumo_sorted_rows(M, ord, lead): the rows ord (1-based) of M without
 * its first `lead` columns, as a double matrix with M's names of the
 * columns kept and no names of the rows: M[ord, -(1:lead)] without the
 * copy of the row names that R's subsetting makes.  M: a double matrix,
 * or a named list of double or integer vectors (the columns of a design,
 * taken from the model frame without binding them into a matrix first).
 */
extern "C" SEXP ketumo_sorted_rows(SEXP M, SEXP ord, SEXP lead)
{
    return guarded_call([&](int& nprot) {
        const DesignColumns in(M);
        const R_xlen_t m = Rf_xlength(ord);
        const int skip = Rf_asInteger(lead), cols = in.count() - skip;
        if (skip < 0 || cols < 0) throw std::invalid_argument("lead must leave columns");
        const int* o = positions(ord, in.rows());
        SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int) m, cols));
        nprot++;
        for (int a = 0; a < cols; a++) {
            double* to = REAL(out) + (R_xlen_t) a * m;
            if (in.integer(a + skip))
                gather(in.integer(a + skip), o, to, m);
            else
                gather(in.real(a + skip), o, to, m);
        }
        SEXP names = in.names();
        if (!Rf_isNull(names)) {
            SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
            SEXP cn = PROTECT(Rf_allocVector(STRSXP, cols));
            nprot += 2;
            for (int a = 0; a < cols; a++) SET_STRING_ELT(cn, a, STRING_ELT(names, a + skip));
            SET_VECTOR_ELT(dn, 1, cn);
            Rf_setAttrib(out, R_DimNamesSymbol, dn);
        }
        return out;
    });
}

/*
 * ketumo_matrix_column(M, j): column j (1-based) of the double or integer
 * matrix M as a plain vector, without names (M's class aside), in one
 * copy.
 */
extern "C" SEXP ketumo_matrix_column(SEXP M, SEXP j)
{
    if ((!Rf_isReal(M) && !Rf_isInteger(M)) || !Rf_isMatrix(M))
        Rf_error("M must be a double or integer matrix");
    const R_xlen_t n = Rf_nrows(M);
    const int col = Rf_asInteger(j);
    if (col < 1 || col > Rf_ncols(M)) Rf_error("j must select a column");
    SEXP out = PROTECT(Rf_allocVector(TYPEOF(M), n));
    const std::size_t size = Rf_isReal(M) ? sizeof(double) : sizeof(int);
    const char* from = Rf_isReal(M) ? (const char*) REAL(M) : (const char*) INTEGER(M);
    if (n) std::memcpy(Rf_isReal(M) ? (void*) REAL(out) : (void*) INTEGER(out),
                       from + (std::size_t) (col - 1) * n * size, (std::size_t) n * size);
    UNPROTECT(1);
    return out;
}

/*
 * ketumo_status_index(status): the distinct values of the double vector
 * status in order of first appearance and each subject's position among
 * them (1-based), list(values, index): unique(status) and
 * match(status, unique(status)) in one pass.  Values are told apart as
 * unique() tells them: 0 and -0 alike, NA apart from the other NaNs.
 */
extern "C" SEXP ketumo_status_index(SEXP status)
{
    return guarded_call([&](int& nprot) {
        if (!Rf_isReal(status)) throw std::invalid_argument("status must be double");
        const R_xlen_t n = Rf_xlength(status);
        const double* x = REAL(status);
        auto bits = [](double v) {
            if (v == 0.0) v = 0.0;
            if (std::isnan(v) && !R_IsNA(v)) v = R_NaN;
            std::uint64_t u;
            std::memcpy(&u, &v, sizeof u);
            return u;
        };
        std::vector<std::uint64_t> seen;
        std::vector<double> values;
        std::unordered_map<std::uint64_t, int> many;  // once the values are many
        SEXP index = PROTECT(Rf_allocVector(INTSXP, n));
        nprot++;
        int* at = INTEGER(index);
        fgs::Pace pace;
        for (R_xlen_t i = 0; i < n; i++) {
            pace.step(many.empty() ? 2 + seen.size() : 32);
            const std::uint64_t u = bits(x[i]);
            int k = -1;
            if (many.empty()) {
                for (std::size_t y = 0; y < seen.size() && k < 0; y++)
                    if (seen[y] == u) k = (int) y;
            } else {
                const auto hit = many.find(u);
                if (hit != many.end()) k = hit->second;
            }
            if (k < 0) {
                k = (int) seen.size();
                seen.push_back(u);
                values.push_back(x[i]);
                if (!many.empty() || seen.size() > 32)
                    for (std::size_t y = many.size(); y < seen.size(); y++) many[seen[y]] = (int) y;
            }
            at[i] = k + 1;
        }
        const char* names[] = {"values", "index", ""};
        SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
        nprot++;
        SET_VECTOR_ELT(out, 0, real_vector(values));
        SET_VECTOR_ELT(out, 1, index);
        return out;
    });
}
