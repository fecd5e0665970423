/*
 * The four functions the host calls through .C, and the two through which
 * the package's R layer asks for the stratified fits with the censoring
 * correction paired within strata.
 *
 * Each reads its sizes once and hands its variant to the shared driver
 * (fg::drive_fit), which allocates the work arrays, builds the data set,
 * lets it compute the risk sets and weights (fitting the censoring model
 * first in the Cox variants), runs the Newton-Raphson iteration from zero,
 * writes the coefficients on convergence and, when var_request is exactly
 * 1.0, runs the variance routine.  Failures of the fit report the
 * variant's outcome (fg::report: printed, unless the thread has a
 * StatusLog) and set *converged to 0; the library never writes anything else
 * into *converged.  Sizes below the preconditions (n < 1, p < 0, pc < 0)
 * fail before any caller array is read; stratum codes outside 0 …
 * nstrata - 1 fail before anything is allocated.  All storage belongs to
 * objects of the call and is released on every path.
 */
#include <vector>

#include "datasets.h"
#include "entry_points.h"
#include "fit_driver.h"
#include "status.h"
#include "variance.h"
#include "work_arrays.h"

namespace {

using fg::FitOutputs;

/*
 * The variants of the fit, as fg::drive_fit takes them: each owns the
 * work arrays of its variant, allocated at their full size, and the data
 * set, and knows its failure outcome and the argument lists of its riskst
 * and variance routine.
 */

/* Kaplan-Meier weights for all subjects (FGweight_KM). */
struct KmFit {
    static constexpr bool stratified = false;
    static constexpr fg::Status failure = fg::Status::km_not_converged;

    KmFit(int n, int p, float* time, int* cause, float* z)
        : arrays(n), ncens(n), nrisk(n), data(n, p, time, cause, z)
    {
    }

    bool weights()
    {
        data.riskst(arrays.event_ind.get(), arrays.risk_wt.get(), ncens, nrisk,
                    arrays.cens_ind.get(), &arrays.ntime, arrays.utime);
        return true;
    }

    bool variance(const FitOutputs& out)
    {
        data.fgest2km(arrays.utime, arrays.ntime, arrays.risk_wt.get(), arrays.event_ind.get(),
                      out.beta, ncens, nrisk, arrays.cens_ind.get(), out.beta_var, data.p,
                      out.cum_haz, out.event_time, out.cum_haz_se, out.cum_haz_if, out.beta_if,
                      out.skip_cens_corr);
        return true;
    }

    fg::RiskSetArrays arrays;
    std::vector<float> ncens, nrisk;
    FG_KM data;
};

/* Kaplan-Meier weights within strata (FGweight_KM_Strata and
 * ketumo_km_strata_within, which differ in the pairing of the censoring
 * correction). */
struct KmStrataFit {
    static constexpr bool stratified = true;
    static constexpr fg::Status failure = fg::Status::km_strata_not_converged;

    KmStrataFit(int n, int p, int nstrata, float* time, int* cause, float* z, int* strata,
                fg::CensoringPairing pairing)
        : arrays(n),
          ncens(n, nstrata),
          nrisk(n, nstrata),
          data(n, p, nstrata, time, cause, z, strata),
          pairing(pairing)
    {
    }

    bool weights()
    {
        data.riskst(arrays.event_ind.get(), arrays.risk_wt.get(), ncens.get(), nrisk.get(),
                    arrays.cens_ind.get(), &arrays.ntime, arrays.utime);
        return true;
    }

    bool variance(const FitOutputs& out)
    {
        data.fgest2km(arrays.utime, arrays.ntime, arrays.risk_wt.get(), arrays.event_ind.get(),
                      out.beta, ncens.get(), nrisk.get(), arrays.cens_ind.get(), out.beta_var,
                      data.p, out.cum_haz, out.event_time, out.cum_haz_se, out.cum_haz_if,
                      out.beta_if, out.skip_cens_corr, pairing);
        return true;
    }

    fg::RiskSetArrays arrays;
    fg::RowMatrix ncens, nrisk;
    FG_KM_Strata data;
    fg::CensoringPairing pairing;
};

/* Weights from a Cox model of the censoring times (FGweight_COX).  Only
 * pc columns of each row of the censoring means are used. */
struct CoxFit {
    static constexpr bool stratified = false;
    static constexpr fg::Status failure = fg::Status::cox_not_converged;

    CoxFit(int n, int p, int pc, float* time, int* cause, float* z, float* zc, float* cens_det_flag)
        : arrays(n),
          ncens(n),
          nrisk(n),
          cens_cumhaz(n),
          gamma(pc),
          cens_zbar(n, pc),
          cens_info(pc, pc),
          data(n, p, pc, time, cause, z, zc),
          cens_det_flag(cens_det_flag)
    {
    }

    bool weights()
    {
        data.riskst(arrays.event_ind.get(), arrays.risk_wt.get(), &cens_fail, gamma, ncens, nrisk,
                    arrays.cens_ind.get(), &arrays.ntime, arrays.utime, cens_info.get(),
                    cens_cumhaz, cens_zbar.get(), data.pc, cens_det_flag);
        return !(cens_fail == 1.0f);
    }

    bool variance(const FitOutputs& out)
    {
        data.fgest2cox(arrays.utime, arrays.ntime, gamma, cens_info.get(), cens_cumhaz,
                       cens_zbar.get(), arrays.risk_wt.get(), arrays.event_ind.get(), out.beta,
                       ncens, nrisk, arrays.cens_ind.get(), out.beta_var, out.cum_haz,
                       out.event_time, out.cum_haz_se, out.cum_haz_if, out.beta_if, &cens_info_fail,
                       out.skip_cens_corr);
        return !(cens_info_fail == 1.0f);
    }

    fg::RiskSetArrays arrays;
    std::vector<float> ncens, nrisk, cens_cumhaz, gamma;
    fg::RowMatrix cens_zbar, cens_info;
    FG_COX data;
    float* cens_det_flag;
    float cens_fail = 0.0f, cens_info_fail = 0.0f;
};

/* Weights from a Cox model with a baseline censoring hazard per stratum
 * (FGweight_COX_Strata and ketumo_cox_strata_within, which differ in the
 * pairing of the censoring correction). */
struct CoxStrataFit {
    static constexpr bool stratified = true;
    static constexpr fg::Status failure = fg::Status::cox_strata_not_converged;

    CoxStrataFit(int n, int p, int pc, int nstrata, float* time, int* cause, float* z, float* zc,
                 int* strata, float* cens_det_flag, fg::CensoringPairing pairing)
        : arrays(n),
          gamma(pc),
          ncens(n, nstrata),
          nrisk(n, nstrata),
          cens_cumhaz(n, nstrata),
          cens_info(pc, pc),
          cens_zbar(n, pc, nstrata),
          data(n, p, pc, nstrata, time, cause, z, zc, strata),
          cens_det_flag(cens_det_flag),
          pairing(pairing)
    {
    }

    bool weights()
    {
        data.riskst(arrays.event_ind.get(), arrays.risk_wt.get(), &cens_fail, gamma, ncens.get(),
                    nrisk.get(), arrays.cens_ind.get(), &arrays.ntime, arrays.utime,
                    cens_info.get(), cens_cumhaz.get(), cens_zbar.get(), data.pc, cens_det_flag);
        return !(cens_fail == 1.0f);
    }

    bool variance(const FitOutputs& out)
    {
        data.fgest2cox(arrays.utime, arrays.ntime, gamma, cens_info.get(), cens_cumhaz.get(),
                       cens_zbar.get(), arrays.risk_wt.get(), arrays.event_ind.get(), out.beta,
                       ncens.get(), nrisk.get(), arrays.cens_ind.get(), out.beta_var, out.cum_haz,
                       out.event_time, out.cum_haz_se, out.cum_haz_if, out.beta_if, &cens_info_fail,
                       out.skip_cens_corr, pairing);
        return !(cens_info_fail == 1.0f);
    }

    fg::RiskSetArrays arrays;
    std::vector<float> gamma;
    fg::RowMatrix ncens, nrisk, cens_cumhaz, cens_info;
    fg::RowCube cens_zbar;
    FG_COX_Strata data;
    float* cens_det_flag;
    fg::CensoringPairing pairing;
    float cens_fail = 0.0f, cens_info_fail = 0.0f;
};

/*
 * The fit with Kaplan-Meier weights within strata, for FGweight_KM_Strata
 * and ketumo_km_strata_within: the arguments are theirs, and `pairing` is
 * the pairing of the censoring correction.
 */
void km_strata_entry(float* time, int* cause, float* z, int* n_, int* p_, float* beta,
                     float* beta_var, float* event_time, float* cum_haz, float* cum_haz_se,
                     float* cum_haz_if, float* beta_if, int* converged, int* nstrata_, int* strata,
                     float* var_request, float* skip_cens_corr, fg::CensoringPairing pairing)
{
    const int n = *n_;
    const int p = *p_;
    const int nstrata = *nstrata_;
    const FitOutputs out{beta,       beta_var, event_time,  cum_haz,       cum_haz_se,
                         cum_haz_if, beta_if,  var_request, skip_cens_corr};
    fg::drive_fit<KmStrataFit>(n >= 1 && p >= 0, n, p, strata, nstrata, out, converged, [&] {
        return KmStrataFit(n, p, nstrata, time, cause, z, strata, pairing);
    });
}

/*
 * The fit with stratified Cox weights, for FGweight_COX_Strata and
 * ketumo_cox_strata_within: the arguments are theirs, and `pairing` is
 * the pairing of the censoring correction.
 */
void cox_strata_entry(float* time, int* cause, float* z, float* zc, int* n_, int* p_, int* pc_,
                      float* beta, float* beta_var, float* event_time, float* cum_haz,
                      float* cum_haz_se, float* cum_haz_if, float* beta_if, int* converged,
                      float* cens_det_flag, int* nstrata_, int* strata, float* var_request,
                      float* skip_cens_corr, fg::CensoringPairing pairing)
{
    const int n = *n_;
    const int p = *p_;
    const int pc = *pc_;
    const int nstrata = *nstrata_;
    const FitOutputs out{beta,       beta_var, event_time,  cum_haz,       cum_haz_se,
                         cum_haz_if, beta_if,  var_request, skip_cens_corr};
    fg::drive_fit<CoxStrataFit>(n >= 1 && p >= 0 && pc >= 0, n, p, strata, nstrata, out, converged,
                                [&] {
                                    return CoxStrataFit(n, p, pc, nstrata, time, cause, z, zc,
                                                        strata, cens_det_flag, pairing);
                                });
}

}  // namespace

extern "C" {

/* The fit with one Kaplan-Meier censoring survival for all subjects; the
 * arguments are those of entry_points.h. */
void FGweight_KM(float* time, int* cause, float* z, int* n_, int* p_, float* beta, float* beta_var,
                 float* event_time, float* cum_haz, float* cum_haz_se, float* cum_haz_if,
                 float* beta_if, int* converged, float* var_request, float* skip_cens_corr)
{
    const int n = *n_;
    const int p = *p_;
    const FitOutputs out{beta,       beta_var, event_time,  cum_haz,       cum_haz_se,
                         cum_haz_if, beta_if,  var_request, skip_cens_corr};
    fg::drive_fit<KmFit>(n >= 1 && p >= 0, n, p, nullptr, 0, out, converged,
                         [&] { return KmFit(n, p, time, cause, z); });
}

/* The fit with a Kaplan-Meier censoring survival within each stratum, the
 * censoring correction pairing subjects across strata. */
void FGweight_KM_Strata(float* time, int* cause, float* z, int* n_, int* p_, float* beta,
                        float* beta_var, float* event_time, float* cum_haz, float* cum_haz_se,
                        float* cum_haz_if, float* beta_if, int* converged, int* nstrata_,
                        int* strata, float* var_request, float* skip_cens_corr)
{
    km_strata_entry(time, cause, z, n_, p_, beta, beta_var, event_time, cum_haz, cum_haz_se,
                    cum_haz_if, beta_if, converged, nstrata_, strata, var_request, skip_cens_corr,
                    fg::CensoringPairing::across_strata);
}

/*
 * The R layer's entry for the within-stratum censoring correction with
 * Kaplan-Meier weights within strata: the arguments, messages and outputs
 * of FGweight_KM_Strata, the correction pairing each subject's censoring
 * martingale only with the subjects of its own stratum.
 */
void ketumo_km_strata_within(float* time, int* cause, float* z, int* n_, int* p_, float* beta,
                             float* beta_var, float* event_time, float* cum_haz, float* cum_haz_se,
                             float* cum_haz_if, float* beta_if, int* converged, int* nstrata_,
                             int* strata, float* var_request, float* skip_cens_corr)
{
    km_strata_entry(time, cause, z, n_, p_, beta, beta_var, event_time, cum_haz, cum_haz_se,
                    cum_haz_if, beta_if, converged, nstrata_, strata, var_request, skip_cens_corr,
                    fg::CensoringPairing::within_stratum);
}

/* The fit with each subject's censoring survival from a Cox model of the
 * censoring times on zc. */
void FGweight_COX(float* time, int* cause, float* z, float* zc, int* n_, int* p_, int* pc_,
                  float* beta, float* beta_var, float* event_time, float* cum_haz,
                  float* cum_haz_se, float* cum_haz_if, float* beta_if, int* converged,
                  float* cens_det_flag, float* var_request, float* skip_cens_corr)
{
    const int n = *n_;
    const int p = *p_;
    const int pc = *pc_;
    const FitOutputs out{beta,       beta_var, event_time,  cum_haz,       cum_haz_se,
                         cum_haz_if, beta_if,  var_request, skip_cens_corr};
    fg::drive_fit<CoxFit>(n >= 1 && p >= 0 && pc >= 0, n, p, nullptr, 0, out, converged,
                          [&] { return CoxFit(n, p, pc, time, cause, z, zc, cens_det_flag); });
}

/* The fit with the censoring Cox model stratified (a baseline censoring
 * hazard per stratum), the censoring correction pairing subjects across
 * strata. */
void FGweight_COX_Strata(float* time, int* cause, float* z, float* zc, int* n_, int* p_, int* pc_,
                         float* beta, float* beta_var, float* event_time, float* cum_haz,
                         float* cum_haz_se, float* cum_haz_if, float* beta_if, int* converged,
                         float* cens_det_flag, int* nstrata_, int* strata, float* var_request,
                         float* skip_cens_corr)
{
    cox_strata_entry(time, cause, z, zc, n_, p_, pc_, beta, beta_var, event_time, cum_haz,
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
void ketumo_cox_strata_within(float* time, int* cause, float* z, float* zc, int* n_, int* p_,
                              int* pc_, float* beta, float* beta_var, float* event_time,
                              float* cum_haz, float* cum_haz_se, float* cum_haz_if, float* beta_if,
                              int* converged, float* cens_det_flag, int* nstrata_, int* strata,
                              float* var_request, float* skip_cens_corr)
{
    cox_strata_entry(time, cause, z, zc, n_, p_, pc_, beta, beta_var, event_time, cum_haz,
                     cum_haz_se, cum_haz_if, beta_if, converged, cens_det_flag, nstrata_, strata,
                     var_request, skip_cens_corr, fg::CensoringPairing::within_stratum);
}

}  // extern "C"
