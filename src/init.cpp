/*
 * Registration of the package's native routines with R: the four .C entry
 * points of the reference engine and its two internal within-stratum
 * entries, and every .Call routine.  The symbols stay findable by name as
 * well (R_useDynamicSymbols), so that .C("FGweight_KM", ..., PACKAGE =
 * "ketumo") keeps working for callers of the entry points.
 */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "call_entries.h"
#include "entry_points.h"

extern "C" {
// C linkage matches these declarations to their definitions by name alone, so a parameter list
// that disagrees with its definition still links. A change of signature has to be made in the
// definition, here and in the count held in call_methods.
SEXP ketumo_scalable_fit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP ketumo_scalable_hazard(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                            SEXP);
SEXP ketumo_scalable_moments(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP ketumo_scalable_hazard_moments(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                    SEXP, SEXP, SEXP);
SEXP ketumo_order_rows(SEXP, SEXP, SEXP);
SEXP ketumo_column_ranges(SEXP);
SEXP ketumo_any_missing(SEXP);
SEXP ketumo_sorted_rows(SEXP, SEXP, SEXP);
SEXP ketumo_matrix_column(SEXP, SEXP);
SEXP ketumo_status_index(SEXP);
SEXP ketumo_gather(SEXP, SEXP);
SEXP ketumo_cluster_numbers(SEXP, SEXP);
SEXP ketumo_centred_crossprod(SEXP, SEXP);
SEXP ketumo_abutting_rows(SEXP, SEXP, SEXP, SEXP);
SEXP ketumo_thread_faults(SEXP, SEXP, SEXP);
SEXP ketumo_gray_stratum(SEXP, SEXP, SEXP, SEXP);
}

namespace {

// Each count must equal the parameters in entry_points.h, because the cast to DL_FUNC hides the
// signature from the compiler. FGweight_KM takes 15; nstrata and strata make 17, while zc, pc and
// cens_det_flag make 18, and all five make 20. The null fourth field declares no argument types,
// so R checks how many arguments a .C call passes but not whether they are single or integer.
const R_CMethodDef c_methods[] = {
    {"FGweight_KM", (DL_FUNC) &FGweight_KM, 15, nullptr},
    {"FGweight_KM_Strata", (DL_FUNC) &FGweight_KM_Strata, 17, nullptr},
    {"FGweight_COX", (DL_FUNC) &FGweight_COX, 18, nullptr},
    {"FGweight_COX_Strata", (DL_FUNC) &FGweight_COX_Strata, 20, nullptr},
    {"ketumo_km_strata_within", (DL_FUNC) &ketumo_km_strata_within, 17, nullptr},
    {"ketumo_cox_strata_within", (DL_FUNC) &ketumo_cox_strata_within, 20, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// R rejects a .Call whose argument count differs from the one given here. No length is passed at
// registration, so the row of nulls is what ends the table and must stay last.
const R_CallMethodDef call_methods[] = {
    {"ketumo_status_table", (DL_FUNC) &ketumo_status_table, 0},
    {"ketumo_reference_fit", (DL_FUNC) &ketumo_reference_fit, 9},
    {"ketumo_scalable_fit", (DL_FUNC) &ketumo_scalable_fit, 10},
    {"ketumo_scalable_hazard", (DL_FUNC) &ketumo_scalable_hazard, 13},
    {"ketumo_scalable_moments", (DL_FUNC) &ketumo_scalable_moments, 11},
    {"ketumo_scalable_hazard_moments", (DL_FUNC) &ketumo_scalable_hazard_moments, 13},
    {"ketumo_order_rows", (DL_FUNC) &ketumo_order_rows, 3},
    {"ketumo_column_ranges", (DL_FUNC) &ketumo_column_ranges, 1},
    {"ketumo_any_missing", (DL_FUNC) &ketumo_any_missing, 1},
    {"ketumo_sorted_rows", (DL_FUNC) &ketumo_sorted_rows, 3},
    {"ketumo_matrix_column", (DL_FUNC) &ketumo_matrix_column, 2},
    {"ketumo_status_index", (DL_FUNC) &ketumo_status_index, 1},
    {"ketumo_gather", (DL_FUNC) &ketumo_gather, 2},
    {"ketumo_cluster_numbers", (DL_FUNC) &ketumo_cluster_numbers, 2},
    {"ketumo_centred_crossprod", (DL_FUNC) &ketumo_centred_crossprod, 2},
    {"ketumo_abutting_rows", (DL_FUNC) &ketumo_abutting_rows, 4},
    {"ketumo_thread_faults", (DL_FUNC) &ketumo_thread_faults, 3},
    {"ketumo_gray_stratum", (DL_FUNC) &ketumo_gray_stratum, 4},
    {nullptr, nullptr, 0}};

}  // namespace

// R finds this function by its name, R_init_ followed by the library's name, and runs it on
// loading the library.
extern "C" void R_init_ketumo(DllInfo* dll)
{
    // The two null tables are those for .Fortran and .External, which have no routines here.
    R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
    // Registered names are searched first, and TRUE keeps the library's exported symbols as the
    // fallback.
    R_useDynamicSymbols(dll, TRUE);
}
