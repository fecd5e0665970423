/*
 * The four data sets, one per way of estimating the censoring distribution.
 *
 * Each holds the input of one call, copied from the caller's flat arrays:
 * the sizes, the observed times (ascending), the status codes (0 censored,
 * 1 the event of interest, greater than 1 a competing event, negative: at
 * risk only), the n x p regression covariates and, where the variant has
 * them, the n x pc censoring covariates and the stratum codes.  Every
 * computation is a const method; results go out through the arguments.
 * The methods delegate to the shared routines of risk_sets, km_weights,
 * cox_weights, censoring_cox, newton_step and the variance files, so that
 * the four classes differ only where their mathematics does.
 */
#ifndef KETUMO_DATASETS_H
#define KETUMO_DATASETS_H

#include <vector>

#include <tnt/tnt.h>

namespace fg {
/* The pairing of subjects in the stratified censoring corrections
 * (variance.h). */
enum class CensoringPairing;
}  // namespace fg

/*
 * One Kaplan-Meier estimate of the censoring survival for all subjects.
 *   riskst    km_weights.cpp: distinct times, counts, weights
 *   fgest1    newton_step.cpp: one Newton-Raphson step of the regression
 *   fgest2km  variance_km.cpp: variance, baseline hazard, influence
 */
class FG_KM {
public:
    int n;
    int p;
    TNT::Array1D<float> time;
    TNT::Array1D<int> cause;
    TNT::Array2D<float> z;

    FG_KM(int n, int p, float* time, int* cause, float* z);

    void riskst(float** event_ind, float** risk_wt, std::vector<float>& ncens,
                std::vector<float>& nrisk, float** cens_ind, int* ntime,
                std::vector<float>& utime) const;
    void fgest1(int ntime, float** risk_wt, float** event_ind, std::vector<float>& beta_prev,
                std::vector<float>& beta_cur, float* fail_flag, int p) const;
    void fgest2km(std::vector<float>& utime, int ntime, float** risk_wt, float** event_ind,
                  float* beta, std::vector<float>& ncens, std::vector<float>& nrisk,
                  float** cens_ind, float* beta_var, int p, float* cum_haz, float* event_time,
                  float* cum_haz_se, float* cum_haz_if, float* beta_if,
                  float* skip_cens_corr) const;
};

/*
 * A Kaplan-Meier estimate of the censoring survival within each stratum
 * (codes 0 … nstrata - 1); the risk sets of the regression stay pooled.
 * The methods as for FG_KM; fgest2km can pair the censoring correction
 * within strata.
 */
class FG_KM_Strata {
public:
    int n;
    int p;
    int nstrata;
    TNT::Array1D<float> time;
    TNT::Array1D<int> cause;
    TNT::Array1D<int> strata;
    TNT::Array2D<float> z;

    FG_KM_Strata(int n, int p, int nstrata, float* time, int* cause, float* z, int* strata);

    void riskst(float** event_ind, float** risk_wt, float** ncens, float** nrisk, float** cens_ind,
                int* ntime, std::vector<float>& utime) const;
    void fgest1(int ntime, float** risk_wt, float** event_ind, std::vector<float>& beta_prev,
                std::vector<float>& beta_cur, float* fail_flag, int p) const;
    void fgest2km(std::vector<float>& utime, int ntime, float** risk_wt, float** event_ind,
                  float* beta, float** ncens, float** nrisk, float** cens_ind, float* beta_var,
                  int p, float* cum_haz, float* event_time, float* cum_haz_se, float* cum_haz_if,
                  float* beta_if, float* skip_cens_corr) const;
    /* The same with the censoring correction's pairing chosen; the form
     * above pairs across strata. */
    void fgest2km(std::vector<float>& utime, int ntime, float** risk_wt, float** event_ind,
                  float* beta, float** ncens, float** nrisk, float** cens_ind, float* beta_var,
                  int p, float* cum_haz, float* event_time, float* cum_haz_se, float* cum_haz_if,
                  float* beta_if, float* skip_cens_corr, fg::CensoringPairing pairing) const;
};

/*
 * A Cox model of the censoring times on the n x pc covariates zc, which
 * gives each subject its own censoring survival curve.
 *   riskst     cox_weights.cpp: the censoring fit (ccox), its Breslow
 *              hazard and means, distinct times, counts, weights
 *   fgest1     newton_step.cpp
 *   fgest2cox  variance_cox.cpp
 */
class FG_COX {
public:
    int n;
    int p;
    int pc;
    TNT::Array1D<float> time;
    TNT::Array1D<int> cause;
    TNT::Array2D<float> z;
    TNT::Array2D<float> zc;

    FG_COX(int n, int p, int pc, float* time, int* cause, float* z, float* zc);

    void riskst(float** event_ind, float** risk_wt, float* cens_fail, std::vector<float>& gamma,
                std::vector<float>& ncens, std::vector<float>& nrisk, float** cens_ind, int* ntime,
                std::vector<float>& utime, float** cens_info, std::vector<float>& cens_cumhaz,
                float** cens_zbar, int pc, float* cens_det_flag) const;
    void fgest1(int ntime, float** risk_wt, float** event_ind, std::vector<float>& beta_prev,
                std::vector<float>& beta_cur, float* fail_flag, int p) const;
    void fgest2cox(std::vector<float>& utime, int ntime, std::vector<float>& gamma,
                   float** cens_info, std::vector<float>& cens_cumhaz, float** cens_zbar,
                   float** risk_wt, float** event_ind, float* beta, std::vector<float>& ncens,
                   std::vector<float>& nrisk, float** cens_ind, float* beta_var, float* cum_haz,
                   float* event_time, float* cum_haz_se, float* cum_haz_if, float* beta_if,
                   float* cens_info_fail, float* skip_cens_corr) const;
};

/*
 * The censoring Cox model with common coefficients and a baseline hazard
 * per stratum (ccox_strata).  The methods as for FG_COX; fgest2cox can pair
 * the censoring correction within strata.
 */
class FG_COX_Strata {
public:
    int n;
    int p;
    int pc;
    int nstrata;
    TNT::Array1D<float> time;
    TNT::Array1D<int> cause;
    TNT::Array1D<int> strata;
    TNT::Array2D<float> z;
    TNT::Array2D<float> zc;

    FG_COX_Strata(int n, int p, int pc, int nstrata, float* time, int* cause, float* z, float* zc,
                  int* strata);

    void riskst(float** event_ind, float** risk_wt, float* cens_fail, std::vector<float>& gamma,
                float** ncens, float** nrisk, float** cens_ind, int* ntime,
                std::vector<float>& utime, float** cens_info, float** cens_cumhaz,
                float*** cens_zbar, int pc, float* cens_det_flag) const;
    void fgest1(int ntime, float** risk_wt, float** event_ind, std::vector<float>& beta_prev,
                std::vector<float>& beta_cur, float* fail_flag, int p) const;
    void fgest2cox(std::vector<float>& utime, int ntime, std::vector<float>& gamma,
                   float** cens_info, float** cens_cumhaz, float*** cens_zbar, float** risk_wt,
                   float** event_ind, float* beta, float** ncens, float** nrisk, float** cens_ind,
                   float* beta_var, float* cum_haz, float* event_time, float* cum_haz_se,
                   float* cum_haz_if, float* beta_if, float* cens_info_fail,
                   float* skip_cens_corr) const;
    /* The same with the censoring correction's pairing chosen; the form
     * above pairs across strata. */
    void fgest2cox(std::vector<float>& utime, int ntime, std::vector<float>& gamma,
                   float** cens_info, float** cens_cumhaz, float*** cens_zbar, float** risk_wt,
                   float** event_ind, float* beta, float** ncens, float** nrisk, float** cens_ind,
                   float* beta_var, float* cum_haz, float* event_time, float* cum_haz_se,
                   float* cum_haz_if, float* beta_if, float* cens_info_fail, float* skip_cens_corr,
                   fg::CensoringPairing pairing) const;
};

#endif
