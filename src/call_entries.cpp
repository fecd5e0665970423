/*
 * The .Call wrappers of the reference engine: the same six entry points
 * (entry_points.cpp), run with a StatusLog on the calling thread, so that
 * nothing is printed and R receives the outcome codes with the outputs.
 *
 * R's doubles become the engine's floats by the C cast (float) x, as .C
 * converts an as.single() argument, and the floats come back by the cast
 * (double) f, as .C returns them: every output is bit for bit the one the
 * .C call gives with its outputs preset to NA.
 */
#include <cstring>

#include <R.h>

#include "call_entries.h"
#include "entry_points.h"
#include "interrupt.h"

namespace {

/* The sizes and flags of one call, read from its arguments. */
struct Shape {
    int n, p, pc, nstrata;
    bool cox, stratified, within, variance;
};

/* The engine's arrays, all R_alloc'ed (freed by R when the call ends). */
struct Arrays {
    float *time, *z, *zc, *beta, *beta_var, *event_time, *cum_haz, *cum_haz_se, *cum_haz_if,
        *beta_if;
    int *cause, *strata;
    int n, p, pc, nstrata, converged;
    float cens_det_flag, var_request, skip_cens_corr;
};

bool is_matrix_of(SEXP m, int n)
{
    return Rf_isReal(m) && Rf_isMatrix(m) && Rf_nrows(m) == n;
}

/* Checks the arguments (an R error for a misuse: this runs before any
 * C++ object exists) and reads the sizes. */
Shape read_shape(SEXP time, SEXP cause, SEXP z, SEXP zc, SEXP strata, SEXP nstrata,
                 SEXP var_request, SEXP skip_cens_corr, SEXP within)
{
    Shape s{};
    if (!Rf_isReal(time) || !Rf_isInteger(cause) || Rf_length(cause) != Rf_length(time))
        Rf_error("time must be double and cause integer, of the same length");
    s.n = Rf_length(time);
    if (!is_matrix_of(z, s.n)) Rf_error("z must be a double matrix with a row per subject");
    s.p = Rf_ncols(z);
    s.cox = !Rf_isNull(zc);
    if (s.cox && !is_matrix_of(zc, s.n))
        Rf_error("zc must be NULL or a double matrix with a row per subject");
    s.pc = s.cox ? Rf_ncols(zc) : 0;
    s.stratified = !Rf_isNull(strata);
    if (s.stratified && (!Rf_isInteger(strata) || Rf_length(strata) != s.n))
        Rf_error("strata must be NULL or integer codes, one per subject");
    s.nstrata = s.stratified ? Rf_asInteger(nstrata) : 0;
    if (!Rf_isReal(var_request) || Rf_length(var_request) != 1 || !Rf_isReal(skip_cens_corr) ||
        Rf_length(skip_cens_corr) != 1 || !Rf_isLogical(within) || Rf_length(within) != 1)
        Rf_error("var_request and skip_cens_corr must be double scalars, within a logical");
    s.within = s.stratified && LOGICAL(within)[0] == TRUE;
    s.variance = (float) REAL(var_request)[0] == 1.0f;
    return s;
}

float* float_copy(const double* x, R_xlen_t len)
{
    float* f = (float*) R_alloc(len > 0 ? len : 1, sizeof(float));
    for (R_xlen_t i = 0; i < len; i++) f[i] = (float) x[i];
    return f;
}

/* An R matrix (column-major) as the engine's subject-major floats. */
float* float_rows(SEXP m, int n, int k)
{
    float* f = (float*) R_alloc((std::size_t) n * k > 0 ? (std::size_t) n * k : 1, sizeof(float));
    const double* x = REAL(m);
    for (int i = 0; i < n; i++)
        for (int a = 0; a < k; a++) f[(std::size_t) i * k + a] = (float) x[(std::size_t) a * n + i];
    return f;
}

/* An output of len floats preset to NA, as R's .C receives as.single(NA). */
float* float_output(std::size_t len)
{
    float* f = (float*) R_alloc(len > 0 ? len : 1, sizeof(float));
    const float na = (float) NA_REAL;
    for (std::size_t i = 0; i < (len > 0 ? len : 1); i++) f[i] = na;
    return f;
}

/* The engine's inputs and outputs; the event-time outputs hold the n
 * event times an entry point may write, and are only written by the
 * variance routine. */
Arrays make_arrays(const Shape& s, SEXP time, SEXP cause, SEXP z, SEXP zc, SEXP strata,
                   SEXP var_request, SEXP skip_cens_corr)
{
    const std::size_t n = s.n, p = s.p, nev = s.variance ? n : 0;
    Arrays a{};
    a.time = float_copy(REAL(time), s.n);
    a.cause = INTEGER(cause);
    a.z = float_rows(z, s.n, s.p);
    a.zc = s.cox ? float_rows(zc, s.n, s.pc) : nullptr;
    a.strata = s.stratified ? INTEGER(strata) : nullptr;
    a.beta = float_output(p);
    a.beta_var = float_output(p);
    a.event_time = float_output(nev);
    a.cum_haz = float_output(nev);
    a.cum_haz_se = float_output(nev);
    a.cum_haz_if = float_output(n * nev);
    a.beta_if = float_output(n * p);
    a.n = s.n;
    a.p = s.p;
    a.pc = s.pc;
    a.nstrata = s.nstrata;
    a.converged = 1;
    a.cens_det_flag = 1.0f;
    a.var_request = (float) REAL(var_request)[0];
    a.skip_cens_corr = (float) REAL(skip_cens_corr)[0];
    return a;
}

/* Runs the entry point of the call's variant on a. */
void call_entry(const Shape& s, Arrays& a)
{
    if (!s.cox && !s.stratified)
        FGweight_KM(a.time, a.cause, a.z, &a.n, &a.p, a.beta, a.beta_var, a.event_time, a.cum_haz,
                    a.cum_haz_se, a.cum_haz_if, a.beta_if, &a.converged, &a.var_request,
                    &a.skip_cens_corr);
    else if (!s.cox)
        (s.within ? ketumo_km_strata_within : FGweight_KM_Strata)(
            a.time, a.cause, a.z, &a.n, &a.p, a.beta, a.beta_var, a.event_time, a.cum_haz,
            a.cum_haz_se, a.cum_haz_if, a.beta_if, &a.converged, &a.nstrata, a.strata,
            &a.var_request, &a.skip_cens_corr);
    else if (!s.stratified)
        FGweight_COX(a.time, a.cause, a.z, a.zc, &a.n, &a.p, &a.pc, a.beta, a.beta_var,
                     a.event_time, a.cum_haz, a.cum_haz_se, a.cum_haz_if, a.beta_if, &a.converged,
                     &a.cens_det_flag, &a.var_request, &a.skip_cens_corr);
    else
        (s.within ? ketumo_cox_strata_within : FGweight_COX_Strata)(
            a.time, a.cause, a.z, a.zc, &a.n, &a.p, &a.pc, a.beta, a.beta_var, a.event_time,
            a.cum_haz, a.cum_haz_se, a.cum_haz_if, a.beta_if, &a.converged, &a.cens_det_flag,
            &a.nstrata, a.strata, &a.var_request, &a.skip_cens_corr);
}

SEXP double_vector(const float* f, std::size_t len)
{
    SEXP out = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t) len));
    for (std::size_t i = 0; i < len; i++) REAL(out)[i] = (double) f[i];
    UNPROTECT(1);
    return out;
}

/* n x k subject-major floats of row length `stride` as an R matrix. */
SEXP double_matrix(const float* f, int n, int k, int stride)
{
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, k));
    for (int i = 0; i < n; i++)
        for (int a = 0; a < k; a++)
            REAL(out)[(std::size_t) a * n + i] = (double) f[(std::size_t) i * stride + a];
    UNPROTECT(1);
    return out;
}

/* The outputs as R sees them: the event-time outputs cut to the times the
 * engine wrote (the leading ones that are no longer NA). */
SEXP fit_result(const Shape& s, const Arrays& a, const fg::Status* codes, int ncodes)
{
    int nev = 0;
    if (s.variance)
        while (nev < s.n && !ISNAN(a.event_time[nev])) nev++;
    const char* names[] = {"beta",
                           "beta_var",
                           "event_time",
                           "cum_haz",
                           "cum_haz_se",
                           "cum_haz_if",
                           "beta_if",
                           "converged",
                           "cens_det_flag",
                           "status",
                           ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, double_vector(a.beta, s.p));
    SET_VECTOR_ELT(out, 1, double_vector(a.beta_var, s.p));
    SET_VECTOR_ELT(out, 2, double_vector(a.event_time, nev));
    SET_VECTOR_ELT(out, 3, double_vector(a.cum_haz, nev));
    SET_VECTOR_ELT(out, 4, double_vector(a.cum_haz_se, nev));
    SET_VECTOR_ELT(out, 5, double_matrix(a.cum_haz_if, s.n, nev, nev));
    SET_VECTOR_ELT(out, 6, double_matrix(a.beta_if, s.n, s.p, s.p));
    SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(a.converged));
    SET_VECTOR_ELT(out, 8, Rf_ScalarReal(s.cox ? (double) a.cens_det_flag : NA_REAL));
    SET_VECTOR_ELT(out, 9, status_vector(codes, ncodes));
    UNPROTECT(1);
    return out;
}

}  // namespace

SEXP status_vector(const fg::Status* codes, int count)
{
    SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
    for (int i = 0; i < count; i++) INTEGER(out)[i] = (int) codes[i];
    UNPROTECT(1);
    return out;
}

/*
 * The table of outcomes: list(code, name, text, severity, class), one
 * entry per code in the order of the codes; text is what a .C entry
 * point prints, severity the name of its fg::Severity, class the R
 * condition class it is raised as ("" for none).
 */
extern "C" SEXP ketumo_status_table(void)
{
    const char* names[] = {"code", "name", "text", "severity", "class", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP code = Rf_allocVector(INTSXP, fg::status_count);
    SET_VECTOR_ELT(out, 0, code);
    for (int k = 1; k < 5; k++) SET_VECTOR_ELT(out, k, Rf_allocVector(STRSXP, fg::status_count));
    for (int i = 0; i < fg::status_count; i++) {
        const fg::StatusEntry& e = fg::status_table[i];
        INTEGER(code)[i] = i;
        SET_STRING_ELT(VECTOR_ELT(out, 1), i, Rf_mkChar(e.name));
        SET_STRING_ELT(VECTOR_ELT(out, 2), i, Rf_mkChar(e.text));
        SET_STRING_ELT(VECTOR_ELT(out, 3), i, Rf_mkChar(fg::severity_names[(int) e.severity]));
        SET_STRING_ELT(VECTOR_ELT(out, 4), i, Rf_mkChar(e.condition_class));
    }
    UNPROTECT(1);
    return out;
}

/*
 * One fit of the reference engine.
 *
 *  time           double n, ascending; cause integer n
 *  z              double n x p matrix; zc NULL (Kaplan-Meier weights) or
 *                 a double n x pc matrix (Cox weights)
 *  strata         NULL or integer codes 0 … nstrata - 1 (stratified
 *                 weights); nstrata an integer
 *  var_request, skip_cens_corr   doubles, as the .C arguments of the name
 *  within         TRUE: a stratified fit's censoring correction pairs
 *                 within strata (ketumo_*_strata_within); ignored without
 *                 strata
 *
 * Returns list(beta, beta_var (p), event_time, cum_haz, cum_haz_se (the
 * nevtime written), cum_haz_if (n x nevtime), beta_if (n x p), converged
 * (integer, 0 on a failure), cens_det_flag (NA for Kaplan-Meier weights),
 * status (the outcome codes in the order they happened)).  An interrupt
 * is raised in R once the entry point's storage is released.
 */
extern "C" SEXP ketumo_reference_fit(SEXP time, SEXP cause, SEXP z, SEXP zc, SEXP strata,
                                     SEXP nstrata, SEXP var_request, SEXP skip_cens_corr,
                                     SEXP within)
{
    const Shape s =
        read_shape(time, cause, z, zc, strata, nstrata, var_request, skip_cens_corr, within);
    Arrays a = make_arrays(s, time, cause, z, zc, strata, var_request, skip_cens_corr);
    fg::Status codes[fg::StatusLog::capacity];
    int ncodes = 0;
    bool interrupted = false;
    {
        fg::StatusLog log;
        call_entry(s, a);
        ncodes = log.size();
        for (int i = 0; i < ncodes; i++) codes[i] = log[i];
        interrupted = log.has(fg::Status::interrupted);
    }
    if (interrupted) fg::raise_interrupt();
    return fit_result(s, a, codes, ncodes);
}
