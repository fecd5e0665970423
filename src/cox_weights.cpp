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
#include "newton_step.h"
#include "risk_sets.h"
#include "work_arrays.h"

namespace {

/*
 * The censoring risk set of one stratum at one distinct time, and what it
 * adds to the censoring model's summaries.
 *
 * accumulate() sums over the subjects j of the stratum, ascending, the
 * number at risk (time >= ut), the number censored at ut, and the sums of
 * the risk scores e_j, e_j zc_j and (zc_j zc_j') e_j over those at risk.
 * close() then writes the risk-score-weighted covariate means through
 * zbar(l), adds (S2/S0 - zbar zbar') times the number censored to
 * cens_info (tied censorings all at once), and returns the Breslow
 * cumulative hazard at ut: ncens / S0 plus its previous value.  An empty
 * risk set gives zero means and carries the hazard (0 at the first time).
 */
class CensoringRiskSet {
public:
    explicit CensoringRiskSet(int pc)
        : pc_(pc), s1_(pc), s2_(pc, pc, 0.0f), A_(pc, pc, 0.0f), B_(pc, pc, 0.0f)
    {
    }

    template <class InStratum>
    void accumulate(int n, const TNT::Array1D<float>& time,
                    const TNT::Array1D<int>& cause, const TNT::Array2D<float>& zc,
                    const std::vector<float>& cens_score, float ut, InStratum in)
    {
        nrisk = ncens = s0_ = 0.0f;
        for (int u = 0; u < pc_; u++) {
            s1_[u] = 0.0f;
            for (int v = 0; v < pc_; v++) s2_[u][v] = 0.0f;
        }
        for (int j = 0; j < n; j++) {
            if (!in(j)) continue;
            const float e = cens_score[j];
            if (time[j] >= ut) {
                nrisk += 1.0f;
                s0_ += e;
                for (int u = 0; u < pc_; u++) {
                    s1_[u] += e * zc[j][u];
                    for (int v = 0; v < pc_; v++) s2_[u][v] += (zc[j][u] * zc[j][v]) * e;
                }
            }
            if (time[j] == ut && cause[j] == 0) ncens += 1.0f;
        }
    }

    template <class Zbar>
    float close(bool first, float cumhaz_prev, Zbar zbar, float** cens_info)
    {
        float cumhaz;
        if (std::fabs(s0_) > 0.0f) {
            for (int u = 0; u < pc_; u++) {
                zbar(u) = s1_[u] / s0_;
                for (int v = 0; v < pc_; v++) A_[u][v] = s2_[u][v] / s0_;
            }
            cumhaz = first ? ncens / s0_ : ncens / s0_ + cumhaz_prev;
        } else {
            for (int u = 0; u < pc_; u++) {
                zbar(u) = 0.0f;
                for (int v = 0; v < pc_; v++) A_[u][v] = 0.0f;
            }
            cumhaz = first ? 0.0f : cumhaz_prev;
        }
        for (int u = 0; u < pc_; u++)
            for (int v = 0; v < pc_; v++) {
                B_[u][v] = zbar(u) * zbar(v);
                cens_info[u][v] += (A_[u][v] - B_[u][v]) * ncens;
            }
        return cumhaz;
    }

    float nrisk = 0.0f;
    float ncens = 0.0f;

private:
    int pc_;
    float s0_ = 0.0f;
    std::vector<float> s1_;
    TNT::Array2D<float> s2_, A_, B_;
};

/* G_j at utime[k]: exp(0 - cumhaz * score), the product in float and the
 * exponential in double. */
float censoring_survival(float cumhaz, float score)
{
    return (float) std::exp((double) (0.0f - cumhaz * score));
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
void FG_COX::riskst(float** event_ind, float** risk_wt, float* cens_fail,
                    std::vector<float>& gamma, std::vector<float>& ncens,
                    std::vector<float>& nrisk, float** cens_ind, int* ntime,
                    std::vector<float>& utime, float** cens_info,
                    std::vector<float>& cens_cumhaz, float** cens_zbar, int pc,
                    float* cens_det_flag) const
{
    std::vector<int> time_index(n, 0);
    fg::distinct_times(n, time, utime, ntime, time_index);

    std::vector<float> gamma_prev(pc), gamma_cur(pc);
    if (!fg::iterate_newton(pc, gamma_prev, gamma_cur, *cens_fail, [&] {
            ccox(n, time, cause, zc, utime, *ntime, gamma_prev, gamma_cur, cens_ind,
                 cens_fail, pc, cens_det_flag);
        })) {
        *cens_fail = 1.0f;
        return;
    }
    for (int l = 0; l < pc; l++) gamma[l] = gamma_cur[l];
    const std::vector<float> cens_score = fg::risk_scores(n, zc, gamma.data(), pc);

    for (int u = 0; u < pc; u++)
        for (int v = 0; v < pc; v++) cens_info[u][v] = 0.0f;
    /* Unsorted input can ask for a subject's own-time survival before it is
     * computed; the zero start keeps that read defined. */
    fg::RowMatrix G(n, *ntime);
    CensoringRiskSet risk_set(pc);
    for (int k = 0; k < *ntime; k++) {
        const float ut = utime[k];
        risk_set.accumulate(n, time, cause, zc, cens_score, ut, [](int) { return true; });
        nrisk[k] = risk_set.nrisk;
        ncens[k] = risk_set.ncens;
        cens_cumhaz[k] = risk_set.close(k == 0, k > 0 ? cens_cumhaz[k - 1] : 0.0f,
                                        [&](int l) -> float& { return cens_zbar[k][l]; },
                                        cens_info);
        for (int j = 0; j < n; j++) G[j][k] = censoring_survival(cens_cumhaz[k], cens_score[j]);
        fg::weight_column(n, time, cause, time_index, ut, k,
                          [&](int j, int m) { return G[j][m]; }, event_ind, risk_wt);
    }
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
                           float** cens_info, float** cens_cumhaz,
                           float*** cens_zbar, int pc, float* cens_det_flag) const
{
    std::vector<int> time_index(n, 0);
    fg::distinct_times(n, time, utime, ntime, time_index);

    std::vector<float> gamma_prev(pc), gamma_cur(pc);
    if (!fg::iterate_newton(pc, gamma_prev, gamma_cur, *cens_fail, [&] {
            ccox_strata(n, time, cause, zc, utime, *ntime, gamma_prev, gamma_cur,
                        cens_ind, cens_fail, pc, cens_det_flag, nstrata, strata);
        })) {
        *cens_fail = 1.0f;
        return;
    }
    for (int l = 0; l < pc; l++) gamma[l] = gamma_cur[l];
    const std::vector<float> cens_score = fg::risk_scores(n, zc, gamma.data(), pc);

    for (int u = 0; u < pc; u++)
        for (int v = 0; v < pc; v++) cens_info[u][v] = 0.0f;
    fg::RowMatrix G(n, *ntime);
    CensoringRiskSet risk_set(pc);
    for (int k = 0; k < *ntime; k++) {
        const float ut = utime[k];
        for (int s = 0; s < nstrata; s++) {
            risk_set.accumulate(n, time, cause, zc, cens_score, ut,
                                [&](int j) { return strata[j] == s; });
            nrisk[k][s] = risk_set.nrisk;
            ncens[k][s] = risk_set.ncens;
            cens_cumhaz[k][s] =
                risk_set.close(k == 0, k > 0 ? cens_cumhaz[k - 1][s] : 0.0f,
                               [&](int l) -> float& { return cens_zbar[k][l][s]; },
                               cens_info);
        }
        for (int j = 0; j < n; j++)
            G[j][k] = censoring_survival(cens_cumhaz[k][strata[j]], cens_score[j]);
        fg::weight_column(n, time, cause, time_index, ut, k,
                          [&](int j, int m) { return G[j][m]; }, event_ind, risk_wt);
    }
}
