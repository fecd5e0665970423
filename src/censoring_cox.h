/*
 * Cox proportional-hazards models of the censoring times: one
 * Newton-Raphson step of the Breslow partial likelihood, pooled (ccox) or
 * with a baseline hazard per stratum (ccox_strata).
 */
#ifndef KETUMO_CENSORING_COX_H
#define KETUMO_CENSORING_COX_H

#include <algorithm>
#include <vector>

#include <tnt/tnt.h>

#include "lanes.h"
#include "risk_sets.h"

namespace fg {

/*
 * The risk sets of a censoring Cox model at every distinct time, per
 * stratum: the sums over the subjects j of stratum s with time[j] >=
 * utime[t], in index order, of
 *   1 (the number at risk), v_j, zc_jl v_j and (zc_jl zc_jm) v_j,
 * all in float, v the subjects' risk scores.  sum(s, r, t) is sum r of
 * stratum s at utime[t]: r = 0 the count, 1 S0, 2 + l S1[l], 2 + pc + l pc
 * + m S2[l][m].  stratum(j) gives the stratum of j; subjects outside
 * 0 … nstrata - 1 are in no risk set.
 *
 * The sums of different (stratum, time) are independent and a subject adds
 * the same terms to all the times at which it is at risk, so each subject
 * adds its terms to its stratum's rows in lanes: every sum receives the
 * same terms in the same order as a loop over subjects per time.  With
 * rising distinct times a subject is at risk at a leading stretch of them,
 * and `censored[t]` then lists the subjects (of any stratum) censored at
 * utime[t], ascending; otherwise every time is tested and `censored` is
 * empty.  Only strata with subjects hold rows, each as long as the stretch
 * its subjects reach (all times when they do not rise), so that many
 * strata cost no more than the subjects they hold; elsewhere the sums are
 * 0.
 */
class CensoringRiskSets {
public:
    template <class Stratum>
    CensoringRiskSets(int n, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
                      const TNT::Array2D<float>& zc, const std::vector<float>& utime, int ntime,
                      const std::vector<float>& score, int pc, int nstrata, Stratum stratum);

    float sum(int s, int r, int t) const
    {
        const int slot = slot_[s];
        if (slot < 0 || t >= length_[slot]) return 0.0f;
        return data_[offset_[slot] + (std::size_t) r * padded(length_[slot]) + t];
    }

    const int nsum;
    const bool rising;
    std::vector<std::vector<int>> censored;

private:
    std::vector<int> slot_, length_;
    std::vector<std::size_t> offset_;
    std::vector<float> data_;
};

}  // namespace fg

/*
 * One step of the censoring Cox model: a censoring (cause 0) at a distinct
 * time is the event; everyone whose time has not passed is at risk,
 * whatever its cause, without weights; tied censorings share one risk set
 * and each adds its own term (Breslow).
 *
 * Input
 *   n, time, cause, zc   the data set (zc: n x pc censoring covariates)
 *   utime, ntime         its distinct times
 *   gamma_prev           current coefficients, pc floats
 *   pc                   number of censoring covariates
 * Output
 *   gamma_cur      gamma_prev + info^-1 score, written only on success
 *   cens_ind       1 where subject j is censored at utime[t], every t < ntime
 *   cens_fail      set to 1 when the step fails: pc < 1 (with "Dimension
 *                  too small!\n"), |det info| zero or NaN, |det info| below
 *                  1e-5 (which also sets cens_det_flag to 0), or an empty
 *                  inverse
 * The linear predictor is summed in double over float products and
 * exponentiated in double; every other sum is float, subjects ascending.
 */
void ccox(int n, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
          const TNT::Array2D<float>& zc, std::vector<float>& utime, int ntime,
          std::vector<float>& gamma_prev, std::vector<float>& gamma_cur, float** cens_ind,
          float* cens_fail, int pc, float* cens_det_flag);

/*
 * The same step with common coefficients and a separate baseline hazard
 * per stratum: each risk set holds the subjects of one stratum, and the
 * score and information receive at each time the terms of stratum 0, then
 * of stratum 1, and so on, each against its own stratum's means.
 * Further input: nstrata and the stratum code of each subject.  Subjects
 * with a code outside 0 … nstrata - 1 are visited by no stratum.
 */
void ccox_strata(int n, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
                 const TNT::Array2D<float>& zc, std::vector<float>& utime, int ntime,
                 std::vector<float>& gamma_prev, std::vector<float>& gamma_cur, float** cens_ind,
                 float* cens_fail, int pc, float* cens_det_flag, int nstrata,
                 const TNT::Array1D<int>& strata);

namespace fg {

template <class Stratum>
CensoringRiskSets::CensoringRiskSets(int n, const TNT::Array1D<float>& time,
                                     const TNT::Array1D<int>& cause, const TNT::Array2D<float>& zc,
                                     const std::vector<float>& utime, int ntime,
                                     const std::vector<float>& score, int pc, int nstrata,
                                     Stratum stratum)
    : nsum(2 + pc + pc * pc),
      rising(strictly_ascending(utime, ntime)),
      censored(rising ? ntime : 0),
      slot_(nstrata, -1)
{
    /* The number of times each subject is at risk; each stratum with
     * subjects gets a slot of rows as long as its longest stretch. */
    std::vector<int> at_risk(n, 0);
    for (int j = 0; j < n; j++) {
        const int s = stratum(j);
        if (s < 0 || s >= nstrata) continue;
        at_risk[j] = rising ? at_risk_count(time[j], utime, ntime) : ntime;
        if (slot_[s] < 0) {
            slot_[s] = (int) length_.size();
            length_.push_back(0);
        }
        length_[slot_[s]] = std::max(length_[slot_[s]], at_risk[j]);
    }
    std::size_t total = 0;
    for (int length : length_) {
        offset_.push_back(total);
        total += (std::size_t) nsum * padded(length);
    }
    data_.assign(total, 0.0f);

    std::vector<float> term(nsum);
    for (int j = 0; j < n; j++) {
        const int s = stratum(j);
        if (s < 0 || s >= nstrata) continue;
        const float v = score[j];
        term[0] = 1.0f;
        term[1] = v;
        for (int l = 0; l < pc; l++) {
            term[2 + l] = zc[j][l] * v;
            for (int m = 0; m < pc; m++) term[2 + pc + l * pc + m] = (zc[j][l] * zc[j][m]) * v;
        }
        const std::size_t row = padded(length_[slot_[s]]);
        float* own = data_.data() + offset_[slot_[s]];
        if (rising) {
            const int reach = at_risk[j];
            if (reach > 0 && cause[j] == 0 && time[j] == utime[reach - 1])
                censored[reach - 1].push_back(j);
            const int whole = reach / lane_width * lane_width;
            for (int r = 0; r < nsum; r++) {
                float* sum = own + r * row;
                const Lanes add = broadcast(term[r]);
                for (int t = 0; t < whole; t += lane_width) store(sum + t, load(sum + t) + add);
                for (int t = whole; t < reach; t++) sum[t] += term[r];
            }
        } else {
            for (int t = 0; t < ntime; t++)
                if (time[j] >= utime[t])
                    for (int r = 0; r < nsum; r++) own[r * row + t] += term[r];
        }
    }
}

}  // namespace fg

#endif
