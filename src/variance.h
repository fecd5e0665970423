/*
 * The regression side of the sandwich variance, shared by the four
 * variance routines: the time sweep (risk-set moments, baseline hazard,
 * martingale increments, score residuals, information), the pairing of
 * subjects in the censoring correction, the subject totals, and the
 * sandwich with the hazard and coefficient influence terms.  The variants
 * differ only in the censoring correction they add to the score residuals
 * and in the few conventions passed in below.
 */
#ifndef KETUMO_VARIANCE_H
#define KETUMO_VARIANCE_H

#include <algorithm>
#include <vector>

#include <tnt/tnt.h>

#include "interrupt.h"
#include "lanes.h"
#include "work_arrays.h"

namespace fg {

/* How the sweep treats a time with events whose s0 is not positive: the
 * Kaplan-Meier variants skip the division (cum_haz keeps the caller's
 * value, haz_mart carries); the Cox variants divide regardless. */
enum class EventDivision { guarded, unguarded };

/* Which side of info^-1 the hazard influence multiplies: f = hbar info^-1
 * (columns, Kaplan-Meier variants) or f = info^-1 hbar (rows, Cox). */
enum class HazardProduct { columns, rows };

/* How the sum of squares behind cum_haz_se is rounded: each step formed in
 * double and rounded to float (Kaplan-Meier), or all in float (Cox). */
enum class SquareSum { via_double, in_float };

/*
 * Which subjects the stratified censoring corrections pair through the
 * censoring martingales.  A subject's censoring martingale moves only the
 * baseline censoring hazard of its own stratum, and so only the weights of
 * that stratum's subjects: within_stratum pairs the owner m of a
 * martingale with the subjects j of its own stratum and leaves the terms
 * of the other strata out.  across_strata pairs every m with every j, the
 * form of the four .C entry points.  The censoring coefficients of a
 * stratified Cox model are shared, so their part of the correction pairs
 * every m with every j either way.
 */
enum class CensoringPairing { across_strata, within_stratum };

/*
 * What the time sweep leaves for the later stages.
 *   risk_score[i]     exp(z_i' beta)
 *   s0[k]             weighted sum of risk scores at utime[k]
 *   zbar[k][a]        s1 / s0 at utime[k] (0 where s0 is 0 or NaN)
 *   dmart[i][k]       increment of i's weighted subdistribution martingale
 *   eta[i][a]         score residual of i
 *   info_sub[i]       i's contribution to the information, p x p
 *   event_k[e]        distinct-time index of event time e
 *   haz_mart[i][e]    running sum over event times of dmart / s0 (sized
 *                     by time_sweep, a column per event time)
 *   kj[i]             first index whose utime equals time[i], 0 if none
 */
struct RegressionSweep {
    RegressionSweep(int n, int p, int ntime);
    std::vector<float> risk_score, s0, base_haz;
    RowMatrix zbar, dmart, eta;
    std::vector<float> info_sub;
    std::vector<int> event_k;
    RowMatrix haz_mart;
    std::vector<int> kj;

    float& info_sub_at(int i, int a, int b)
    {
        return info_sub[((std::size_t) i * p_ + a) * p_ + b];
    }

private:
    int p_;
};

/*
 * The time sweep: for each distinct time k ascending, the weighted moments
 * over all subjects, zbar and the baseline hazard d / s0 (d the number of
 * events at k), the event-time outputs, and each subject's martingale
 * increment, score residual and information contribution.
 *
 * Input: the data set (n, p, time, cause, z), the riskst output (utime,
 * ntime, risk_wt, event_ind) and the final beta.
 * Output: sweep, and event_time[e], cum_haz[e] for every event time e (a
 * distinct time where some subject of cause 1 has event_ind > 0); cum_haz
 * accumulates by reading back its previous entry.  A pending interrupt
 * from R throws Interrupted between subjects.
 */
void time_sweep(int n, int p, const TNT::Array1D<float>& time, const TNT::Array1D<int>& cause,
                const TNT::Array2D<float>& z, const std::vector<float>& utime, int ntime,
                float** risk_wt, float** event_ind, const float* beta, EventDivision division,
                RegressionSweep& sweep, float* event_time, float* cum_haz);

/*
 * The factors y_j(k) = (z_j - zbar(k)) dmart_j(k) of the pairing below, for
 * every subject j and every k > kj ascending: entries start[j] … start[j+1]
 * - 1 hold the time index k and p factors each.
 *
 * With sparse set, only the entries with dmart_j(k) != 0 are kept.  A
 * dropped entry would add ((z_j - zbar(k)) 0) D = ±0 to a sum, which
 * changes nothing as long as the difference z_j - zbar(k) and every D are
 * finite; the caller vouches for D, and pairing_factors checks the rest
 * (finite_factors is false when some kept factor is not finite: a dropped
 * entry is still exact then, but y D with D = ±0 is not).
 */
struct PairingFactors {
    bool sparse = false;
    bool finite_factors = true;
    std::vector<std::size_t> start;
    std::vector<int> k;
    std::vector<float> y;
};

PairingFactors pairing_factors(int n, int p, const TNT::Array2D<float>& z, int ntime,
                               RegressionSweep& sweep, bool sparse);

/*
 * The pairing runs over blocks of this many owners, all subjects passing
 * over one block before the next: the owners' quantities at every time for
 * one block then stay in cache.
 */
const std::size_t owner_block = 256;

/*
 * Where the pairing keeps each owner's accumulators: owner m in lane
 * lane(m) of a run of lanes() lanes, a whole number of blocks of
 * lane_width.  Across strata the owners keep their index order.  Within
 * strata they are grouped by stratum, ascending, in index order within
 * each, and every stratum starts on a new block of lanes, so that no block
 * mixes strata; the lanes left over at the end of a stratum belong to no
 * owner.
 *
 *  n         number of subjects (owners)
 *  nstrata   number of strata; stratum(m) must lie in 0 … nstrata - 1
 *            (not called across strata)
 */
class OwnerLayout {
public:
    template <class Stratum>
    OwnerLayout(int n, int nstrata, CensoringPairing pairing, Stratum stratum)
        : within_(pairing == CensoringPairing::within_stratum),
          lane_(n),
          stratum_of_(within_ ? n : 0)
    {
        if (!within_) {
            for (int m = 0; m < n; m++) lane_[m] = m;
            first_.assign({0, padded(n)});
            return;
        }
        std::vector<std::size_t> count(nstrata, 0);
        for (int m = 0; m < n; m++) stratum_of_[m] = stratum(m);
        for (int m = 0; m < n; m++) count[stratum_of_[m]]++;
        first_.assign(nstrata + 1, 0);
        for (int s = 0; s < nstrata; s++) first_[s + 1] = first_[s] + padded(count[s]);
        std::vector<std::size_t> next(first_.begin(), first_.end() - 1);
        for (int m = 0; m < n; m++) lane_[m] = next[stratum_of_[m]]++;
    }

    std::size_t lanes() const { return first_.back(); }
    std::size_t lane(int m) const { return lane_[m]; }

    /* The lanes [first, end) of the owners whose martingales move the
     * baseline censoring hazard of subject j's stratum: all lanes across
     * strata. */
    std::size_t first_lane(int j) const { return within_ ? first_[stratum_of_[j]] : 0; }
    std::size_t end_lane(int j) const { return within_ ? first_[stratum_of_[j] + 1] : lanes(); }

private:
    bool within_;
    std::vector<std::size_t> lane_;
    std::vector<int> stratum_of_;
    std::vector<std::size_t> first_;
};

/*
 * A rows x lanes float matrix, zero-filled, held block by block of
 * owner_block lanes (lanes padded to whole blocks of lane_width): the rows
 * of one block are contiguous, and at(r, m) … at(r, m) + the rest of lane
 * m's block are consecutive lanes of row r.
 */
class OwnerRows {
public:
    OwnerRows(std::size_t rows, std::size_t lanes)
        : rows_(rows), lanes_(padded(lanes)), data_(rows_ * lanes_, 0.0f)
    {
    }

    float* at(std::size_t r, std::size_t m)
    {
        const std::size_t block = m / owner_block * owner_block;
        const std::size_t width = std::min(owner_block, lanes_ - block);
        return data_.data() + block * rows_ + r * width + (m - block);
    }

    const std::vector<float>& all() const { return data_; }

private:
    std::size_t rows_, lanes_;
    std::vector<float> data_;
};

/*
 * The censoring correction's pairing of subjects:
 *   psi[m] += sum_j sum_{k > kj} ((z_j - zbar(k)) dmart_j(k)) D(m, j, kj, k)
 * for every owner m and every subject j paired with it, j in index order,
 * with the sum over k ascending formed in float and added to psi[m] once
 * per j.  D is the difference of the owner's censoring quantities between
 * j's own time and time k; it is the only part that depends on the
 * censoring model.
 *
 * The owners are independent accumulators, so they are worked in blocks of
 * lanes (placed by `owners`), each lane doing exactly the scalar
 * operations of its owner, and the lanes are taken a block of owner_block
 * at a time: each owner still receives its terms in the order above.  With
 * sparse factors, the terms known to be ±0 are skipped: the dropped
 * entries of the factors, and the lanes before model.first_owner(kj), for
 * whose owners D is ±0 at every k > kj.  psi starts at +0 and a sum that
 * starts at +0 never becomes -0, so adding ±0 to it leaves it unchanged
 * bit for bit.  A pending interrupt from R throws Interrupted, looked for
 * before each block of owners and between subjects of a long block.
 *
 * The model supplies, for lanes first … end - 1 (whole blocks of lanes
 * within one owner block):
 *   first_owner(kj)                      the first lane that can get a term
 *   first_lane(j), end_lane(j)           the lanes of the owners paired with j
 *   differences(j, kj, k, first, end, D) D(m, j, kj, k) into D[lane(m)]
 */
template <class Model>
void pair_subjects(int n, int p, const std::vector<int>& kj_of, const PairingFactors& factors,
                   const OwnerLayout& owners, Model& model, RowMatrix& psi)
{
    const std::size_t lanes = owners.lanes();
    std::vector<float> total((std::size_t) p * lanes, 0.0f), v((std::size_t) p * lanes);
    std::vector<float> D(lanes, 0.0f);
    for (int a = 0; a < p; a++)
        for (int m = 0; m < n; m++) total[a * lanes + owners.lane(m)] = psi[m][a];

    InterruptPacer pacer(std::size_t(1) << 24);
    for (std::size_t block = 0; block < lanes; block += owner_block) {
        check_interrupt();
        const std::size_t block_end = std::min(lanes, block + owner_block);
        for (int j = 0; j < n; j++) {
            const std::size_t begin = factors.start[j], end = factors.start[j + 1];
            /* No term: v stays +0 and adding it changes nothing. */
            if (begin == end) continue;
            const int kj = kj_of[j];
            const std::size_t skipped =
                factors.sparse && factors.finite_factors
                    ? (std::size_t) model.first_owner(kj) / lane_width * lane_width
                    : 0;
            const std::size_t first = std::max({block, skipped, model.first_lane(j)});
            const std::size_t last = std::min(block_end, model.end_lane(j));
            if (first >= last) continue;
            for (int a = 0; a < p; a++)
                for (std::size_t m = first; m < last; m++) v[a * lanes + m] = 0.0f;
            for (std::size_t e = begin; e < end; e++) {
                model.differences(j, kj, factors.k[e], first, last, D.data());
                for (int a = 0; a < p; a++) {
                    const Lanes y = broadcast(factors.y[e * p + a]);
                    float* va = v.data() + a * lanes;
                    for (std::size_t m = first; m < last; m += lane_width)
                        store(va + m, y * load(D.data() + m) + load(va + m));
                }
            }
            for (int a = 0; a < p; a++) {
                float* ta = total.data() + a * lanes;
                const float* va = v.data() + a * lanes;
                for (std::size_t m = first; m < last; m += lane_width)
                    store(ta + m, load(ta + m) + load(va + m));
            }
            pacer.step((end - begin) * (last - first) * (std::size_t)(p + 1));
        }
    }
    for (int a = 0; a < p; a++)
        for (int m = 0; m < n; m++) psi[m][a] = total[a * lanes + owners.lane(m)];
}

/* score_if = eta + psi per subject; meat and info their sums over subjects
 * in index order (sum of outer products, sum of info_sub). */
struct SubjectTotals {
    SubjectTotals(int n, int p, RegressionSweep& sweep, RowMatrix& psi);
    RowMatrix score_if, meat, info;
};

/* True when some element of the p x p matrix is not a number. */
bool has_nan(RowMatrix& m, int p);

/*
 * The sandwich and the influence outputs, once info has passed its
 * determinant test.
 *
 * Writes beta_var[a] = (info^-1 meat info^-1)[a][a]; for every event time
 * e the influence cum_haz_if[j * nevtime + e] = haz_mart[j][e] -
 * f' score_if_j (f from the running sum hbar of zbar times events over s0,
 * multiplied by info^-1 as `product` says) and its standard error
 * cum_haz_se[e] = sqrt(sum_j x^2) rounded as `squares` says; and
 * beta_if[j * p + a] = (info^-1 score_if_j)[a].
 * When the inverse comes back empty it prints "Singular matrix!\n" and
 * writes nothing.
 */
void sandwich_outputs(int n, int p, float** event_ind, RegressionSweep& sweep,
                      SubjectTotals& totals, HazardProduct product, SquareSum squares,
                      float* beta_var, float* cum_haz_se, float* cum_haz_if, float* beta_if);

}  // namespace fg

#endif
