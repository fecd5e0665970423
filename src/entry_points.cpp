/*
 * The four functions the host calls through .C, and the two through which
 * the package's R layer asks for the stratified fits with the censoring
 * correction paired within strata.
 *
 * Each reads its sizes once, allocates the work arrays of its variant,
 * builds the data set, lets it compute the risk sets and weights (fitting
 * the censoring model first in the Cox variants), runs the Newton-Raphson
 * iteration from zero, writes the coefficients on convergence and, when
 * var_request is exactly 1.0, runs the variance routine.  Failures of the
 * fit print the variant's message and set *converged to 0; the library
 * never writes anything else into *converged.  Sizes below the
 * preconditions (n < 1, p < 0, pc < 0) fail before any caller array is
 * read; stratum codes outside 0 … nstrata - 1 fail before anything is
 * allocated.  All storage belongs to objects of the call and is released
 * on every path.
 */
#include <vector>

#include "datasets.h"
#include "entry_points.h"
#include "fit_driver.h"
#include "messages.h"
#include "risk_sets.h"
#include "variance.h"
#include "work_arrays.h"

namespace {

/*
 * The fit with Kaplan-Meier weights within strata, for FGweight_KM_Strata
 * and ketumo_km_strata_within: the arguments are theirs, and `pairing` is
 * the pairing of the censoring correction.
 */
void km_strata_fit(float* time, int* cause, float* z, int* n_, int* p_, float* beta,
                   float* beta_var, float* event_time, float* cum_haz, float* cum_haz_se,
                   float* cum_haz_if, float* beta_if, int* converged, int* nstrata_,
                   int* strata, float* var_request, float* skip_cens_corr,
                   fg::CensoringPairing pairing)
{
    const int n = *n_;
    const int p = *p_;
    const int nstrata = *nstrata_;
    fg::run_guarded(converged, [&] {
        if (n < 1 || p < 0) {
            Rprintf(MSG_KM_STRATA_NOT_CONVERGED);
            *converged = 0;
            return;
        }
        if (!fg::strata_in_range(n, strata, nstrata)) {
            Rprintf(MSG_BAD_STRATA);
            *converged = 0;
            return;
        }
        std::vector<float> utime(n);
        int ntime = 0;
        fg::RowMatrix event_ind(n, n), risk_wt(n, n), cens_ind(n, n);
        fg::RowMatrix ncens(n, nstrata), nrisk(n, nstrata);
        FG_KM_Strata data(n, p, nstrata, time, cause, z, strata);

        data.riskst(event_ind.get(), risk_wt.get(), ncens.get(), nrisk.get(),
                    cens_ind.get(), &ntime, utime);
        if (!fg::fit_coefficients(data, ntime, risk_wt.get(), event_ind.get(), p, beta)) {
            Rprintf(MSG_KM_STRATA_NOT_CONVERGED);
            *converged = 0;
            return;
        }
        if (*var_request == 1.0f)
            data.fgest2km(utime, ntime, risk_wt.get(), event_ind.get(), beta,
                          ncens.get(), nrisk.get(), cens_ind.get(), beta_var, p,
                          cum_haz, event_time, cum_haz_se, cum_haz_if, beta_if,
                          skip_cens_corr, pairing);
    });
}


/*
 * The fit with stratified Cox weights, for FGweight_COX_Strata and
 * ketumo_cox_strata_within: the arguments are theirs, and `pairing` is
 * the pairing of the censoring correction.
 */
void cox_strata_fit(float* time, int* cause, float* z, float* zc, int* n_, int* p_,
                    int* pc_, float* beta, float* beta_var, float* event_time,
                    float* cum_haz, float* cum_haz_se, float* cum_haz_if, float* beta_if,
                    int* converged, float* cens_det_flag, int* nstrata_, int* strata,
                    float* var_request, float* skip_cens_corr, fg::CensoringPairing pairing)
{
    const int n = *n_;
    const int p = *p_;
    const int pc = *pc_;
    const int nstrata = *nstrata_;
    fg::run_guarded(converged, [&] {
        if (n < 1 || p < 0 || pc < 0) {
            Rprintf(MSG_COX_STRATA_NOT_CONVERGED);
            *converged = 0;
            return;
        }
        if (!fg::strata_in_range(n, strata, nstrata)) {
            Rprintf(MSG_BAD_STRATA);
            *converged = 0;
            return;
        }
        std::vector<float> utime(n), gamma(pc);
        int ntime = 0;
        float cens_fail = 0.0f, cens_info_fail = 0.0f;
        fg::RowMatrix event_ind(n, n), risk_wt(n, n), cens_ind(n, n);
        fg::RowMatrix ncens(n, nstrata), nrisk(n, nstrata), cens_cumhaz(n, nstrata);
        fg::RowMatrix cens_info(pc, pc);
        fg::RowCube cens_zbar(n, pc, nstrata);
        FG_COX_Strata data(n, p, pc, nstrata, time, cause, z, zc, strata);

        data.riskst(event_ind.get(), risk_wt.get(), &cens_fail, gamma, ncens.get(),
                    nrisk.get(), cens_ind.get(), &ntime, utime, cens_info.get(),
                    cens_cumhaz.get(), cens_zbar.get(), pc, cens_det_flag);
        if (cens_fail == 1.0f) {
            Rprintf(MSG_CENS_NOT_CONVERGED);
            *converged = 0;
            return;
        }
        if (!fg::fit_coefficients(data, ntime, risk_wt.get(), event_ind.get(), p, beta)) {
            Rprintf(MSG_COX_STRATA_NOT_CONVERGED);
            *converged = 0;
            return;
        }
        if (*var_request == 1.0f) {
            data.fgest2cox(utime, ntime, gamma, cens_info.get(), cens_cumhaz.get(),
                           cens_zbar.get(), risk_wt.get(), event_ind.get(), beta,
                           ncens.get(), nrisk.get(), cens_ind.get(), beta_var,
                           cum_haz, event_time, cum_haz_se, cum_haz_if, beta_if,
                           &cens_info_fail, skip_cens_corr, pairing);
            if (cens_info_fail == 1.0f) {
                Rprintf(MSG_CENS_INFO_SINGULAR);
                *converged = 0;
            }
        }
    });
}


}  // namespace

extern "C" {

void FGweight_KM(float* time, int* cause, float* z, int* n_, int* p_,
                 float* beta, float* beta_var, float* event_time,
                 float* cum_haz, float* cum_haz_se, float* cum_haz_if,
                 float* beta_if, int* converged, float* var_request,
                 float* skip_cens_corr)
{
    const int n = *n_;
    const int p = *p_;
    fg::run_guarded(converged, [&] {
        if (n < 1 || p < 0) {
            Rprintf(MSG_KM_NOT_CONVERGED);
            *converged = 0;
            return;
        }
        std::vector<float> ncens(n), nrisk(n), utime(n);
        int ntime = 0;
        fg::RowMatrix event_ind(n, n), risk_wt(n, n), cens_ind(n, n);
        FG_KM data(n, p, time, cause, z);

        data.riskst(event_ind.get(), risk_wt.get(), ncens, nrisk, cens_ind.get(),
                    &ntime, utime);
        if (!fg::fit_coefficients(data, ntime, risk_wt.get(), event_ind.get(), p, beta)) {
            Rprintf(MSG_KM_NOT_CONVERGED);
            *converged = 0;
            return;
        }
        if (*var_request == 1.0f)
            data.fgest2km(utime, ntime, risk_wt.get(), event_ind.get(), beta, ncens,
                          nrisk, cens_ind.get(), beta_var, p, cum_haz, event_time,
                          cum_haz_se, cum_haz_if, beta_if, skip_cens_corr);
    });
}

void FGweight_KM_Strata(float* time, int* cause, float* z, int* n_, int* p_,
                        float* beta, float* beta_var, float* event_time,
                        float* cum_haz, float* cum_haz_se, float* cum_haz_if,
                        float* beta_if, int* converged, int* nstrata_,
                        int* strata, float* var_request, float* skip_cens_corr)
{
    km_strata_fit(time, cause, z, n_, p_, beta, beta_var, event_time, cum_haz, cum_haz_se,
                  cum_haz_if, beta_if, converged, nstrata_, strata, var_request,
                  skip_cens_corr, fg::CensoringPairing::across_strata);
}

/*
 * The R layer's entry for the within-stratum censoring correction with
 * Kaplan-Meier weights within strata: the arguments, messages and outputs
 * of FGweight_KM_Strata, the correction pairing each subject's censoring
 * martingale only with the subjects of its own stratum.
 */
void ketumo_km_strata_within(float* time, int* cause, float* z, int* n_, int* p_,
                             float* beta, float* beta_var, float* event_time,
                             float* cum_haz, float* cum_haz_se, float* cum_haz_if,
                             float* beta_if, int* converged, int* nstrata_,
                             int* strata, float* var_request, float* skip_cens_corr)
{
    km_strata_fit(time, cause, z, n_, p_, beta, beta_var, event_time, cum_haz, cum_haz_se,
                  cum_haz_if, beta_if, converged, nstrata_, strata, var_request,
                  skip_cens_corr, fg::CensoringPairing::within_stratum);
}

void FGweight_COX(float* time, int* cause, float* z, float* zc, int* n_,
                  int* p_, int* pc_, float* beta, float* beta_var,
                  float* event_time, float* cum_haz, float* cum_haz_se,
                  float* cum_haz_if, float* beta_if, int* converged,
                  float* cens_det_flag, float* var_request,
                  float* skip_cens_corr)
{
    const int n = *n_;
    const int p = *p_;
    const int pc = *pc_;
    fg::run_guarded(converged, [&] {
        if (n < 1 || p < 0 || pc < 0) {
            Rprintf(MSG_COX_NOT_CONVERGED);
            *converged = 0;
            return;
        }
        std::vector<float> ncens(n), nrisk(n), utime(n), cens_cumhaz(n), gamma(pc);
        int ntime = 0;
        float cens_fail = 0.0f, cens_info_fail = 0.0f;
        fg::RowMatrix event_ind(n, n), risk_wt(n, n), cens_ind(n, n);
        /* Only pc columns of each row of the censoring means are used. */
        fg::RowMatrix cens_zbar(n, pc), cens_info(pc, pc);
        FG_COX data(n, p, pc, time, cause, z, zc);

        data.riskst(event_ind.get(), risk_wt.get(), &cens_fail, gamma, ncens, nrisk,
                    cens_ind.get(), &ntime, utime, cens_info.get(), cens_cumhaz,
                    cens_zbar.get(), pc, cens_det_flag);
        if (cens_fail == 1.0f) {
            Rprintf(MSG_CENS_NOT_CONVERGED);
            *converged = 0;
            return;
        }
        if (!fg::fit_coefficients(data, ntime, risk_wt.get(), event_ind.get(), p, beta)) {
            Rprintf(MSG_COX_NOT_CONVERGED);
            *converged = 0;
            return;
        }
        if (*var_request == 1.0f) {
            data.fgest2cox(utime, ntime, gamma, cens_info.get(), cens_cumhaz,
                           cens_zbar.get(), risk_wt.get(), event_ind.get(), beta,
                           ncens, nrisk, cens_ind.get(), beta_var, cum_haz,
                           event_time, cum_haz_se, cum_haz_if, beta_if,
                           &cens_info_fail, skip_cens_corr);
            if (cens_info_fail == 1.0f) {
                Rprintf(MSG_CENS_INFO_SINGULAR);
                *converged = 0;
            }
        }
    });
}

void FGweight_COX_Strata(float* time, int* cause, float* z, float* zc,
                         int* n_, int* p_, int* pc_, float* beta,
                         float* beta_var, float* event_time, float* cum_haz,
                         float* cum_haz_se, float* cum_haz_if, float* beta_if,
                         int* converged, float* cens_det_flag, int* nstrata_,
                         int* strata, float* var_request, float* skip_cens_corr)
{
    cox_strata_fit(time, cause, z, zc, n_, p_, pc_, beta, beta_var, event_time, cum_haz,
                   cum_haz_se, cum_haz_if, beta_if, converged, cens_det_flag, nstrata_, strata,
                   var_request, skip_cens_corr, fg::CensoringPairing::across_strata);
}

/*
 * The R layer's entry for the within-stratum censoring correction with
 * stratified Cox weights: the arguments, messages and outputs of
 * FGweight_COX_Strata, the part of the correction through the baseline
 * censoring hazards pairing each subject only with the subjects of its own
 * stratum (the part through the shared coefficients pairs everyone).
 */
void ketumo_cox_strata_within(float* time, int* cause, float* z, float* zc,
                              int* n_, int* p_, int* pc_, float* beta,
                              float* beta_var, float* event_time, float* cum_haz,
                              float* cum_haz_se, float* cum_haz_if, float* beta_if,
                              int* converged, float* cens_det_flag, int* nstrata_,
                              int* strata, float* var_request, float* skip_cens_corr)
{
    cox_strata_fit(time, cause, z, zc, n_, p_, pc_, beta, beta_var, event_time, cum_haz,
                   cum_haz_se, cum_haz_if, beta_if, converged, cens_det_flag, nstrata_, strata,
                   var_request, skip_cens_corr, fg::CensoringPairing::within_stratum);
}

}  // extern "C"
