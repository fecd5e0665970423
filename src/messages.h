/*
 * Every text the library prints.  Each is a string literal so that it can
 * be handed to Rprintf as its own format.
 */
#ifndef KETUMO_MESSAGES_H
#define KETUMO_MESSAGES_H

#include <R_ext/Print.h>

/* Since each text is itself the format, a percent sign added to one must be doubled, or Rprintf
   would look for an argument that is not passed. */
#define MSG_KM_NOT_CONVERGED \
    "Algorithm did not converge when fitting the model with a Kaplan-Meier weight\n Program stopped.\n\n"
#define MSG_KM_STRATA_NOT_CONVERGED \
    "Algorithm did not converge when fitting the model with a stratified Kaplan-Meier weight\n Program stopped.\n\n"
#define MSG_COX_NOT_CONVERGED \
    "Algorithm did not converge when fitting the model with a Cox weight\n Program stopped.\n\n"
#define MSG_COX_STRATA_NOT_CONVERGED \
    "Algorithm did not converge when fitting the model with a stratified-Cox weight\n Program stopped.\n\n"
#define MSG_CENS_NOT_CONVERGED \
    "Warning message:\n Algorithm did not converge when fitting the censoring distribution.\n Program stopped.\n\n"
#define MSG_CENS_INFO_SINGULAR \
    "Warning message:\n Information matrix using a COX weight is not invertable.\n Program stopped.\n\n"
/* Determinant prints this for an order below 1; finish_newton_step tests the same case and returns
   before calling it, so the text appears once per step. */
#define MSG_DIMENSION_TOO_SMALL "Dimension too small!\n"
#define MSG_SINGULAR "Singular matrix!\n"
#define MSG_INNER_MISTAKE "C++ inner mistake.\n"
#define MSG_NO_MEMORY "Not enough memory to fit the model.\n"
/* With nstrata = 3 the codes 0, 1 and 2 are in range and 3 is not. */
#define MSG_BAD_STRATA \
    "Stratum codes must lie between 0 and nstrata - 1.\n Program stopped.\n\n"

#endif
