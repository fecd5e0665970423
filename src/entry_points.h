/*
 * The four functions the host calls through .C, with C linkage, and the
 * two internal variants the package's R layer calls.  Every argument is a
 * pointer to a caller-owned array or scalar; floats are 32-bit, counts and
 * codes 32-bit ints.  Input is n subjects sorted by
 * ascending time; z (n x p) and zc (n x pc) are row-major by subject.
 * Outputs: beta (p), beta_var (p), event_time, cum_haz, cum_haz_se (at
 * most n each), cum_haz_if (at most n x n, row length the number of event
 * times), beta_if (n x p); converged is preset by the caller and only ever
 * set to 0.  var_request exactly 1 runs the variance routine;
 * skip_cens_corr exactly 0 includes the censoring correction.  Each
 * outcome of the call (status.h) is printed as its text, or, when the
 * calling thread has a fg::StatusLog, logged there and not printed.  A
 * user's interrupt from R sets *converged to 0, prints nothing, leaves the
 * outputs partly written and is raised in R once the call's storage is
 * released (under a StatusLog it is logged instead, for the log's owner
 * to raise).
 */
#ifndef KETUMO_ENTRY_POINTS_H
#define KETUMO_ENTRY_POINTS_H

extern "C" {

/* Kaplan-Meier censoring weights. */
void FGweight_KM(float* time, int* cause, float* z, int* n, int* p, float* beta, float* beta_var,
                 float* event_time, float* cum_haz, float* cum_haz_se, float* cum_haz_if,
                 float* beta_if, int* converged, float* var_request, float* skip_cens_corr);

/* Kaplan-Meier censoring weights within strata 0 … nstrata - 1. */
void FGweight_KM_Strata(float* time, int* cause, float* z, int* n, int* p, float* beta,
                        float* beta_var, float* event_time, float* cum_haz, float* cum_haz_se,
                        float* cum_haz_if, float* beta_if, int* converged, int* nstrata,
                        int* strata, float* var_request, float* skip_cens_corr);

/* Weights from a Cox model of the censoring times on zc; cens_det_flag is
 * lowered to 0 when that model's information is nearly singular. */
void FGweight_COX(float* time, int* cause, float* z, float* zc, int* n, int* p, int* pc,
                  float* beta, float* beta_var, float* event_time, float* cum_haz,
                  float* cum_haz_se, float* cum_haz_if, float* beta_if, int* converged,
                  float* cens_det_flag, float* var_request, float* skip_cens_corr);

/* The same Cox model with a baseline censoring hazard per stratum. */
void FGweight_COX_Strata(float* time, int* cause, float* z, float* zc, int* n, int* p, int* pc,
                         float* beta, float* beta_var, float* event_time, float* cum_haz,
                         float* cum_haz_se, float* cum_haz_if, float* beta_if, int* converged,
                         float* cens_det_flag, int* nstrata, int* strata, float* var_request,
                         float* skip_cens_corr);

/*
 * The R layer's entries for the within-stratum censoring correction: the
 * arguments of FGweight_KM_Strata and FGweight_COX_Strata, the correction
 * pairing a subject's censoring martingale, through the baseline censoring
 * hazard of its stratum, only with the subjects of that stratum.  Internal
 * to the package.
 */
void ketumo_km_strata_within(float* time, int* cause, float* z, int* n, int* p, float* beta,
                             float* beta_var, float* event_time, float* cum_haz, float* cum_haz_se,
                             float* cum_haz_if, float* beta_if, int* converged, int* nstrata,
                             int* strata, float* var_request, float* skip_cens_corr);
void ketumo_cox_strata_within(float* time, int* cause, float* z, float* zc, int* n, int* p, int* pc,
                              float* beta, float* beta_var, float* event_time, float* cum_haz,
                              float* cum_haz_se, float* cum_haz_if, float* beta_if, int* converged,
                              float* cens_det_flag, int* nstrata, int* strata, float* var_request,
                              float* skip_cens_corr);
}

#endif
