/*
 * Risk sets and weights from a Cox model of the censoring times, pooled and
 * with a baseline hazard per stratum.  Each subject has its own censoring
 * survival curve G_j(t) = exp(-Lambda0(t) exp(zc_j' gamma)), Lambda0 the
 * Breslow cumulative censoring hazard of the subject's stratum.
 */
#include <cmath>
#include <vector>

#include "censoring_cox.h"
#include "datasets.h"
#include "iteration.h"
#include "risk_moments.h"
#include "risk_sets.h"

namespace {

/*
 * What the censoring model of a time adds to its summaries, from the risk
 * set sums of stratum s at time k and the number censored there: writes
 * the risk-score-weighted covariate means through zbar(l), adds their
 * spread (S2/S0 - zbar zbar') times the number censored to cens_info
 * (tied censorings all at once), and returns the Breslow cumulative hazard
 * at the time: ncens / S0 plus its previous value.  An empty risk set
 * gives zero means and carries the hazard (0 at the first time).  means
 * and spread are work arrays of pc and pc x pc floats.
 */
template <class Zbar>
float close_risk_set(const fg::CensoringRiskSets& risk_sets, int s, int k, int pc, float ncens,
                     bool first, float cumhaz_prev, Zbar zbar, std::vector<float>& means,
                     TNT::Array2D<float>& spread, float** cens_info)
{
    const float s0 = risk_sets.sum(s, 1, k);
    fg::risk_set_spread(
        s0, pc, [&](int u) { return risk_sets.sum(s, 2 + u, k); },
        [&](int u, int v) { return risk_sets.sum(s, 2 + pc + u * pc + v, k); }, means, spread);
    for (int u = 0; u < pc; u++) zbar(u) = means[u];
    for (int u = 0; u < pc; u++)
        for (int v = 0; v < pc; v++) cens_info[u][v] += spread[u][v] * ncens;
    if (!(std::fabs(s0) > 0.0f)) return first ? 0.0f : cumhaz_prev;
    return first ? ncens / s0 : ncens / s0 + cumhaz_prev;
}

/* The number of subjects of stratum s censored at utime[k], counted in
 * float in index order. */
template <class Stratum>
float count_censored(const fg::CensoringRiskSets& risk_sets, int n, const TNT::Array1D<float>& time,
                     const TNT::Array1D<int>& cause, float ut, int k, int s, Stratum stratum)
{
    float count = 0.0f;
    if (risk_sets.rising) {
        for (int j : risk_sets.censored[k])
            if (stratum(j) == s) count += 1.0f;
    } else {
        for (int j = 0; j < n; j++)
            if (stratum(j) == s && time[j] == ut && cause[j] == 0) count += 1.0f;
    }
    return count;
}

/*
 * Each subject's curve G_j at utime[k], exp(0 - cumhaz * score): the
 * product in float, the exponential in double rounded to float.  cumhaz(j,
 * k) is the cumulative hazard of j's stratum.  Where only the sign matters
 * the exponential is skipped for arguments of at least -100: exp(-100) is
 * about 26 times the smallest float, so such a G is surely positive.
 */
template <class CumHaz>
struct CoxSurvival {
    CumHaz cumhaz;
    const std::vector<float>& score;
    float argument(int j, int k) const { return 0.0f - cumhaz(j, k) * score[j]; }
    float value(int j, int k) const { return (float) std::exp((double) argument(j, k)); }
    bool positive(int j, int k) const { return argument(j, k) >= -100.0f || value(j, k) > 0.0f; }
};

/* The curves of the given hazards and scores (the template arguments
 * deduced from the hazard's lambda). */
template <class CumHaz>
CoxSurvival<CumHaz> cox_survival(CumHaz cumhaz, const std::vector<float>& score)
{
    return CoxSurvival<CumHaz>{cumhaz, score};
}

/*
 * The part of riskst that the pooled and the stratified censoring models
 * share: the distinct times, the censoring fit by repeated steps from zero
 * (step(gamma_prev, gamma_cur) takes one), the fitted gamma, each
 * subject's censoring risk score exp(zc_j' gamma) (inner product in float,
 * exponential in double) and a zeroed cens_info.
 * Returns false, with cens_fail set to 1, when the fit failed.
 */
template <class Step>
bool fit_censoring_model(int n, const TNT::Array1D<float>& time, const TNT::Array2D<float>& zc,
                         std::vector<float>& utime, int* ntime, std::vector<int>& time_index,
                         std::vector<float>& gamma, float* cens_fail, float** cens_info, int pc,
                         std::vector<float>& cens_score, Step step)
{
    fg::distinct_times(n, time, utime, ntime, time_index);
    std::vector<float> gamma_prev(pc), gamma_cur(pc);
    if (!fg::iterate_newton(pc, gamma_prev, gamma_cur, *cens_fail,
                            [&] { step(gamma_prev, gamma_cur); })) {
        *cens_fail = 1.0f;
        return false;
    }
    for (int l = 0; l < pc; l++) gamma[l] = gamma_cur[l];
    cens_score = fg::risk_scores(n, zc, gamma.data(), pc);
    for (int u = 0; u < pc; u++)
        for (int v = 0; v < pc; v++) cens_info[u][v] = 0.0f;
    return true;
}

}  // namespace

/*
 * Fits the censoring Cox model and builds the weights from it.
 *
 * Output on success, for k < ntime: utime, ntime, cens_ind, nrisk, ncens
 * as for Kaplan-Meier weights; gamma the fitted coefficients; cens_info
 * their information matrix at gamma; cens_cumhaz[k] the Breslow cumulative
 * censoring hazard; cens_zbar[k][l] the censoring-risk-set means of zc;
 * event_ind and risk_wt with each subject's own curve G_j.
 * On failure of the censoring fit (cens_fail = 1) only utime, ntime,
 * cens_ind and possibly cens_det_flag have been written.
 * Precondition: n >= 1, times ascending, ntime = 0 on entry.
 */
void FG_COX::riskst(float** event_ind, float** risk_wt, float* cens_fail, std::vector<float>& gamma,
                    std::vector<float>& ncens, std::vector<float>& nrisk, float** cens_ind,
                    int* ntime, std::vector<float>& utime, float** cens_info,
                    std::vector<float>& cens_cumhaz, float** cens_zbar, int pc,
                    float* cens_det_flag) const
{
    std::vector<int> time_index(n, 0);
    std::vector<float> cens_score;
    if (!fit_censoring_model(n, time, zc, utime, ntime, time_index, gamma, cens_fail, cens_info, pc,
                             cens_score, [&](std::vector<float>& prev, std::vector<float>& cur) {
                                 ccox(n, time, cause, zc, utime, *ntime, prev, cur, cens_ind,
                                      cens_fail, pc, cens_det_flag);
                             }))
        return;

    auto pooled = [](int) { return 0; };
    const fg::CensoringRiskSets risk_sets(n, time, cause, zc, utime, *ntime, cens_score, pc, 1,
                                          pooled);
    std::vector<float> means(pc);
    TNT::Array2D<float> spread(pc, pc, 0.0f);
    for (int k = 0; k < *ntime; k++) {
        nrisk[k] = risk_sets.sum(0, 0, k);
        ncens[k] = count_censored(risk_sets, n, time, cause, utime[k], k, 0, pooled);
        cens_cumhaz[k] = close_risk_set(
            risk_sets, 0, k, pc, ncens[k], k == 0, k > 0 ? cens_cumhaz[k - 1] : 0.0f,
            [&](int l) -> float& { return cens_zbar[k][l]; }, means, spread, cens_info);
    }
    fg::weight_rows(n, time, cause, time_index, utime, *ntime,
                    cox_survival([&](int, int k) { return cens_cumhaz[k]; }, cens_score), event_ind,
                    risk_wt);
}

/*
 * The stratified form: common coefficients from ccox_strata, and per
 * stratum s the counts ncens[k][s], nrisk[k][s], the hazard
 * cens_cumhaz[k][s] and the means cens_zbar[k][l][s]; cens_info sums over
 * times and, within a time, over strata in ascending order.  The risk sets
 * of the regression and the weight rules stay pooled.  A stratum whose
 * risk set is empty at the first time starts its hazard at 0.
 * Precondition: as FG_COX::riskst, every code in 0 … nstrata - 1.
 */
void FG_COX_Strata::riskst(float** event_ind, float** risk_wt, float* cens_fail,
                           std::vector<float>& gamma, float** ncens, float** nrisk,
                           float** cens_ind, int* ntime, std::vector<float>& utime,
                           float** cens_info, float** cens_cumhaz, float*** cens_zbar, int pc,
                           float* cens_det_flag) const
{
    std::vector<int> time_index(n, 0);
    std::vector<float> cens_score;
    if (!fit_censoring_model(n, time, zc, utime, ntime, time_index, gamma, cens_fail, cens_info, pc,
                             cens_score, [&](std::vector<float>& prev, std::vector<float>& cur) {
                                 ccox_strata(n, time, cause, zc, utime, *ntime, prev, cur, cens_ind,
                                             cens_fail, pc, cens_det_flag, nstrata, strata);
                             }))
        return;

    auto stratum = [&](int j) { return strata[j]; };
    const fg::CensoringRiskSets risk_sets(n, time, cause, zc, utime, *ntime, cens_score, pc,
                                          nstrata, stratum);
    std::vector<float> means(pc);
    TNT::Array2D<float> spread(pc, pc, 0.0f);
    for (int k = 0; k < *ntime; k++)
        for (int s = 0; s < nstrata; s++) {
            nrisk[k][s] = risk_sets.sum(s, 0, k);
            ncens[k][s] = count_censored(risk_sets, n, time, cause, utime[k], k, s, stratum);
            cens_cumhaz[k][s] = close_risk_set(
                risk_sets, s, k, pc, ncens[k][s], k == 0, k > 0 ? cens_cumhaz[k - 1][s] : 0.0f,
                [&](int l) -> float& { return cens_zbar[k][l][s]; }, means, spread, cens_info);
        }
    fg::weight_rows(
        n, time, cause, time_index, utime, *ntime,
        cox_survival([&](int j, int k) { return cens_cumhaz[k][strata[j]]; }, cens_score),
        event_ind, risk_wt);
}
