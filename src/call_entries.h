/*
 * The .Call interface of the reference engine and the outcome codes as R
 * sees them (call_entries.cpp).
 */
#ifndef KETUMO_CALL_ENTRIES_H
#define KETUMO_CALL_ENTRIES_H

#include <Rinternals.h>

#include "status.h"

/* codes[0 … count - 1] as an R integer vector. */
SEXP status_vector(const fg::Status* codes, int count);

extern "C" {
SEXP ketumo_status_table(void);
SEXP ketumo_reference_fit(SEXP time, SEXP cause, SEXP z, SEXP zc, SEXP strata, SEXP nstrata,
                          SEXP var_request, SEXP skip_cens_corr, SEXP within);
}

#endif
