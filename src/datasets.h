/*
 * The four data sets, one per way of estimating the censoring distribution.
 *
 * Each holds the input of one call, copied from the caller's flat arrays:
 * the sizes, the observed times (ascending), the status codes (0 censored,
 * 1 the event of interest, greater than 1 a competing event, negative: at
 * risk only), the n x p regression covariates and, where the variant has
 * them, the n x pc censoring covariates and the stratum codes.  Every
 * computation is a const method; results go out through the arguments.
 * The methods delegate to the shared routines of risk_sets, censoring_cox,
 * newton_step and the variance files, so that the four classes differ only
 * where their mathematics does.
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
    void fgest1(int ntime, float** risk_wt, float** event_ind,
                std::vector<float>& beta_prev, std::vector<float>& beta_cur,
                float* fail_flag, int p) const;
    void fgest2km(std::vector<float>& utime, int ntime, float** risk_wt,
                  float** event_ind, float* beta, std::vector<float>& ncens,
                  std::vector<float>& nrisk, float** cens_ind, float* beta_var,
                  int p, float* cum_haz, float* event_time, float* cum_haz_se,
                  float* cum_haz_if, float* beta_if, float* skip_cens_corr) const;
};

class FG_KM_Strata {
public:
    int n;
    int p;
    int nstrata;
    TNT::Array1D<float> time;
    TNT::Array1D<int> cause;
    TNT::Array1D<int> strata;
    TNT::Array2D<float> z;

    FG_KM_Strata(int n, int p, int nstrata, float* time, int* cause, float* z,
                 int* strata);

    void riskst(float** event_ind, float** risk_wt, float** ncens,
                float** nrisk, float** cens_ind, int* ntime,
                std::vector<float>& utime) const;
    void fgest1(int ntime, float** risk_wt, float** event_ind,
                std::vector<float>& beta_prev, std::vector<float>& beta_cur,
                float* fail_flag, int p) const;
    void fgest2km(std::vector<float>& utime, int ntime, float** risk_wt,
                  float** event_ind, float* beta, float** ncens, float** nrisk,
                  float** cens_ind, float* beta_var, int p, float* cum_haz,
                  float* event_time, float* cum_haz_se, float* cum_haz_if,
                  float* beta_if, float* skip_cens_corr) const;
    /* The same with the censoring correction's pairing chosen; the form
     * above pairs across strata. */
    void fgest2km(std::vector<float>& utime, int ntime, float** risk_wt,
                  float** event_ind, float* beta, float** ncens, float** nrisk,
                  float** cens_ind, float* beta_var, int p, float* cum_haz,
                  float* event_time, float* cum_haz_se, float* cum_haz_if,
                  float* beta_if, float* skip_cens_corr,
                  fg::CensoringPairing pairing) const;
};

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

    void riskst(float** event_ind, float** risk_wt, float* cens_fail,
                std::vector<float>& gamma, std::vector<float>& ncens,
                std::vector<float>& nrisk, float** cens_ind, int* ntime,
                std::vector<float>& utime, float** cens_info,
                std::vector<float>& cens_cumhaz, float** cens_zbar, int pc,
                float* cens_det_flag) const;
    void fgest1(int ntime, float** risk_wt, float** event_ind,
                std::vector<float>& beta_prev, std::vector<float>& beta_cur,
                float* fail_flag, int p) const;
    void fgest2cox(std::vector<float>& utime, int ntime,
                   std::vector<float>& gamma, float** cens_info,
                   std::vector<float>& cens_cumhaz, float** cens_zbar,
                   float** risk_wt, float** event_ind, float* beta,
                   std::vector<float>& ncens, std::vector<float>& nrisk,
                   float** cens_ind, float* beta_var, float* cum_haz,
                   float* event_time, float* cum_haz_se, float* cum_haz_if,
                   float* beta_if, float* cens_info_fail,
                   float* skip_cens_corr) const;
};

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

    FG_COX_Strata(int n, int p, int pc, int nstrata, float* time, int* cause,
                  float* z, float* zc, int* strata);

    void riskst(float** event_ind, float** risk_wt, float* cens_fail,
                std::vector<float>& gamma, float** ncens, float** nrisk,
                float** cens_ind, int* ntime, std::vector<float>& utime,
                float** cens_info, float** cens_cumhaz, float*** cens_zbar,
                int pc, float* cens_det_flag) const;
    void fgest1(int ntime, float** risk_wt, float** event_ind,
                std::vector<float>& beta_prev, std::vector<float>& beta_cur,
                float* fail_flag, int p) const;
    void fgest2cox(std::vector<float>& utime, int ntime,
                   std::vector<float>& gamma, float** cens_info,
                   float** cens_cumhaz, float*** cens_zbar, float** risk_wt,
                   float** event_ind, float* beta, float** ncens,
                   float** nrisk, float** cens_ind, float* beta_var,
                   float* cum_haz, float* event_time, float* cum_haz_se,
                   float* cum_haz_if, float* beta_if, float* cens_info_fail,
                   float* skip_cens_corr) const;
    /* The same with the censoring correction's pairing chosen; the form
     * above pairs across strata. */
    void fgest2cox(std::vector<float>& utime, int ntime,
                   std::vector<float>& gamma, float** cens_info,
                   float** cens_cumhaz, float*** cens_zbar, float** risk_wt,
                   float** event_ind, float* beta, float** ncens,
                   float** nrisk, float** cens_ind, float* beta_var,
                   float* cum_haz, float* event_time, float* cum_haz_se,
                   float* cum_haz_if, float* beta_if, float* cens_info_fail,
                   float* skip_cens_corr, fg::CensoringPairing pairing) const;
};

#endif
