/*
 * Cox proportional-hazards models of the censoring times: one
 * Newton-Raphson step of the Breslow partial likelihood, pooled (ccox) or
 * with a baseline hazard per stratum (ccox_strata).
 */
#ifndef KETUMO_CENSORING_COX_H
#define KETUMO_CENSORING_COX_H

#include <vector>

#include <tnt/tnt.h>

#include "lanes.h"
#include "risk_sets.h"

#include "work_arrays.h"

namespace fg {

/*
 * The risk sets of a censoring Cox model at every distinct time, per
 * stratum: the sums over the subjects j of stratum s with time[j] >=
 * utime[t], in index order, of
 *   1 (the number at risk), v_j, zc_jl v_j and (zc_jl zc_jm) v_j,
 * all in float, v the subjects' risk scores.  of(s)[r] is row r of stratum
 * s, indexed by t: r = 0 the count, 1 S0, 2 + l S1[l], 2 + pc + l pc + m
 * S2[l][m].  stratum(j) gives the stratum of j; subjects outside
 * 0 … nstrata - 1 are in no risk set.
 *
 * The sums of different (stratum, time) are independent and a subject adds
 * the same terms to all the times at which it is at risk, so each subject
 * adds its terms to its stratum's rows in lanes: every sum receives the
 * same terms in the same order as a loop over subjects per time.  With
 * rising distinct times a subject is at risk at a leading stretch of them,
 * and `censored[t]` then lists the subjects (of any stratum) censored at
 * utime[t], ascending; otherwise every time is tested and `censored` is
 * empty.
 */
class CensoringRiskSets {
public:
    template <class Stratum>
    CensoringRiskSets(int n, const TNT::Array1D<float>& time,
                      const TNT::Array1D<int>& cause, const TNT::Array2D<float>& zc,
                      const std::vector<float>& utime, int ntime,
                      const std::vector<float>& score, int pc, int nstrata,
                      Stratum stratum);

    float* const* of(int s) const { return rows_ + (std::size_t) s * nsum; }

    const int nsum;
    const bool rising;
    std::vector<std::vector<int>> censored;

private:
    RowMatrix sums_;
    float* const* rows_;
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
          std::vector<float>& gamma_prev, std::vector<float>& gamma_cur,
          float** cens_ind, float* cens_fail, int pc, float* cens_det_flag);

/*
 * The same step with common coefficients and a separate baseline hazard
 * per stratum: each risk set holds the subjects of one stratum, and the
 * score and information receive at each time the terms of stratum 0, then
 * of stratum 1, and so on, each against its own stratum's means.
 * Further input: nstrata and the stratum code of each subject.  Subjects
 * with a code outside 0 … nstrata - 1 are visited by no stratum.
 */
void ccox_strata(int n, const TNT::Array1D<float>& time,
                 const TNT::Array1D<int>& cause, const TNT::Array2D<float>& zc,
                 std::vector<float>& utime, int ntime,
                 std::vector<float>& gamma_prev, std::vector<float>& gamma_cur,
                 float** cens_ind, float* cens_fail, int pc,
                 float* cens_det_flag, int nstrata,
                 const TNT::Array1D<int>& strata);

namespace fg {

template <class Stratum>
CensoringRiskSets::CensoringRiskSets(int n, const TNT::Array1D<float>& time,
                                     const TNT::Array1D<int>& cause,
                                     const TNT::Array2D<float>& zc,
                                     const std::vector<float>& utime, int ntime,
                                     const std::vector<float>& score, int pc,
                                     int nstrata, Stratum stratum)
    : nsum(2 + pc + pc * pc), rising(strictly_ascending(utime, ntime)),
      censored(rising ? ntime : 0), sums_((std::size_t) nstrata * nsum, padded(ntime)),
      rows_(sums_.get())
{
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
        float* const* own = of(s);
        if (rising) {
            const int at_risk = at_risk_count(time[j], utime, ntime);
            if (at_risk > 0 && cause[j] == 0 && time[j] == utime[at_risk - 1])
                censored[at_risk - 1].push_back(j);
            const int whole = at_risk / lane_width * lane_width;
            for (int r = 0; r < nsum; r++) {
                float* sum = own[r];
                const Lanes add = broadcast(term[r]);
                for (int t = 0; t < whole; t += lane_width) store(sum + t, load(sum + t) + add);
                for (int t = whole; t < at_risk; t++) sum[t] += term[r];
            }
        } else {
            for (int t = 0; t < ntime; t++)
                if (time[j] >= utime[t])
                    for (int r = 0; r < nsum; r++) own[r][t] += term[r];
        }
    }
}

}  // namespace fg

#endif
