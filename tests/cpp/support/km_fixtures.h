/*
 * Shared pieces of the Kaplan-Meier unit tests: bit-level float
 * comparison, caller-style row-pointer matrices pre-filled with a sentinel
 * (so that a test sees which entries a routine wrote), small data sets,
 * and an independent reference for the distinct times, counts, censoring
 * survival and weights of the (stratified) Kaplan-Meier risk sets.
 */
#ifndef KETUMO_TEST_KM_FIXTURES_H
#define KETUMO_TEST_KM_FIXTURES_H

#include <cmath>
#include <utility>
#include <vector>

#include "datasets.h"
#include "entry_call.h"
#include "float_bits.h"
#include "variance.h"

namespace kmt {

using testbits::bits;
using testbits::same_bits;

/* A value no routine computes: marks entries a routine must not write. */
const float kSentinel = -777.25f;

/* A rows x cols matrix the way a caller allocates one: an array of row
 * pointers to separately allocated rows, here filled with a sentinel. */
class SentinelMatrix {
public:
    SentinelMatrix(int rows, int cols, float fill = kSentinel)
        : rows_(rows, std::vector<float>(cols > 0 ? cols : 1, fill)), ptrs_(rows)
    {
        for (int r = 0; r < rows; r++) ptrs_[r] = rows_[r].data();
    }
    float** get() { return ptrs_.data(); }
    float* operator[](int r) { return rows_[r].data(); }
    const std::vector<float>& row(int r) const { return rows_[r]; }

private:
    std::vector<std::vector<float>> rows_;
    std::vector<float*> ptrs_;
};

/* One call's input, sorted by time; z is row-major by subject. */
struct KmData {
    KmData(std::vector<float> t, std::vector<int> c, std::vector<float> zz = {}, int np = 0)
        : time(std::move(t)), cause(std::move(c)), z(std::move(zz)), p(np)
    {
    }
    std::vector<float> time;
    std::vector<int> cause;
    std::vector<float> z;
    int p = 0;
    std::vector<int> strata;  // empty for the pooled variant
    int nstrata = 1;

    int n() const { return (int) time.size(); }
    FG_KM pooled() const
    {
        return FG_KM(n(), p, const_cast<float*>(time.data()), const_cast<int*>(cause.data()),
                     const_cast<float*>(z.data()));
    }
    FG_KM_Strata stratified() const
    {
        std::vector<int> s = strata.empty() ? std::vector<int>(n(), 0) : strata;
        return FG_KM_Strata(n(), p, nstrata, const_cast<float*>(time.data()),
                            const_cast<int*>(cause.data()), const_cast<float*>(z.data()), s.data());
    }
    int stratum(int j) const { return strata.empty() ? 0 : strata[j]; }
};

/* The Kaplan-Meier risk sets, written out directly from their definition:
 *   G_s(t_k) = prod_{l <= k} (1 - c_s(l) / r_s(l)), the product in double
 *              from the float ratio (the first factor in float),
 *   w_j(t_k) = 1 while time_j >= t_k and G >= 0 is positive,
 *              G_s(t_k) / G_s(time_j) after a competing event,
 * with s the stratum of subject j (a single stratum for the pooled fit).
 * Matrices are [subject][time] and [time][stratum]. */
struct RefRiskSets {
    std::vector<float> utime;
    int ntime = 0;
    std::vector<int> time_index;
    std::vector<std::vector<float>> nrisk, ncens, surv;            // [k][s]
    std::vector<std::vector<float>> event_ind, risk_wt, cens_ind;  // [j][k]
};

inline RefRiskSets reference_risk_sets(const KmData& d)
{
    const int n = d.n();
    const int S = d.nstrata;
    RefRiskSets r;
    for (int i = 0; i < n; i++) {
        if (r.utime.empty() || d.time[i] > r.utime.back()) r.utime.push_back(d.time[i]);
        r.time_index.push_back((int) r.utime.size() - 1);
    }
    r.ntime = (int) r.utime.size();
    const int T = r.ntime;
    r.nrisk.assign(T, std::vector<float>(S, 0.0f));
    r.ncens = r.nrisk;
    r.surv = r.nrisk;
    r.event_ind.assign(n, std::vector<float>(T, 0.0f));
    r.risk_wt = r.event_ind;
    r.cens_ind = r.event_ind;
    for (int k = 0; k < T; k++) {
        const float t = r.utime[k];
        for (int j = 0; j < n; j++) {
            const int s = d.stratum(j);
            if (d.time[j] >= t) r.nrisk[k][s] += 1.0f;
            if (d.time[j] == t && d.cause[j] == 0) {
                r.ncens[k][s] += 1.0f;
                r.cens_ind[j][k] = 1.0f;
            }
        }
        for (int s = 0; s < S; s++) {
            const float x = r.nrisk[k][s];
            if (k == 0) {
                if (x != 0.0f) r.surv[0][s] = 1.0f - r.ncens[0][s] / x;
            } else if (x > 0.0f) {
                const float q = r.ncens[k][s] / x;
                r.surv[k][s] = (float) ((double) r.surv[k - 1][s] * (1.0 - (double) q));
            } else {
                r.surv[k][s] = r.surv[k - 1][s];
            }
        }
        for (int j = 0; j < n; j++) {
            const int s = d.stratum(j);
            const float g = r.surv[k][s];
            if (d.time[j] >= t) {
                r.risk_wt[j][k] = g > 0.0f ? 1.0f : 0.0f;
                if (d.time[j] == t && d.cause[j] == 1 && g > 0.0f) r.event_ind[j][k] = 1.0f;
            } else if (d.cause[j] > 1) {
                const float own = r.surv[r.time_index[j]][s];
                if (own > 0.0f) r.risk_wt[j][k] = g / own;
            }
        }
    }
    return r;
}

/* The library's pooled risk sets in caller-owned storage (n x n sentinel
 * matrices, zero-filled vectors), as the entry point hands them over. */
struct LibKm {
    explicit LibKm(const KmData& d)
        : n(d.n()),
          event_ind(n, n),
          risk_wt(n, n),
          cens_ind(n, n),
          ncens(n, 0.0f),
          nrisk(n, 0.0f),
          utime(n, 0.0f)
    {
        d.pooled().riskst(event_ind.get(), risk_wt.get(), ncens, nrisk, cens_ind.get(), &ntime,
                          utime);
    }
    int n;
    SentinelMatrix event_ind, risk_wt, cens_ind;
    std::vector<float> ncens, nrisk, utime;
    int ntime = 0;
};

/* The library's stratified risk sets; ncens and nrisk are n x nstrata. */
struct LibKmStrata {
    explicit LibKmStrata(const KmData& d)
        : n(d.n()),
          event_ind(n, n),
          risk_wt(n, n),
          cens_ind(n, n),
          ncens(n, d.nstrata),
          nrisk(n, d.nstrata),
          utime(n, 0.0f)
    {
        d.stratified().riskst(event_ind.get(), risk_wt.get(), ncens.get(), nrisk.get(),
                              cens_ind.get(), &ntime, utime);
    }
    int n;
    SentinelMatrix event_ind, risk_wt, cens_ind, ncens, nrisk;
    std::vector<float> utime;
    int ntime = 0;
};

/* A fixture with ties, competing events and censorings: 12 subjects and p
 * covariates of mixed signs and magnitudes. */
inline KmData mixed_fixture(int p)
{
    KmData d({0.5f, 1, 1, 1.5f, 2, 2, 2.5f, 3, 3.5f, 4, 4.5f, 5},
             {1, 2, 1, 0, 1, 2, 0, 1, 2, 1, 0, 1}, {}, p);
    for (int j = 0; j < d.n(); j++)
        for (int a = 0; a < p; a++)
            d.z.push_back((float) ((j * (a + 3) + 2 * a) % 7) * 0.37f - 1.1f + 0.05f * (float) a);
    return d;
}

/* The caller's side of an entry-point call: every output array at its
 * full size, filled with the sentinel, and converged preset to 7. */
struct Outputs {
    Outputs(int n, int p)
        : beta(p > 0 ? p : 1, kSentinel),
          beta_var(beta.size(), kSentinel),
          event_time(n, kSentinel),
          cum_haz(n, kSentinel),
          cum_haz_se(n, kSentinel),
          cum_haz_if((std::size_t) n * n, kSentinel),
          beta_if((std::size_t) n * (p > 0 ? p : 1), kSentinel)
    {
    }
    std::vector<float> beta, beta_var, event_time, cum_haz, cum_haz_se, cum_haz_if, beta_if;
    int converged = 7;

    /* Arguments 7 to 12 all still hold the sentinel. */
    bool variance_untouched() const
    {
        for (const std::vector<float>* v :
             {&beta_var, &event_time, &cum_haz, &cum_haz_se, &cum_haz_if, &beta_if})
            for (float x : *v)
                if (!same_bits(x, kSentinel)) return false;
        return true;
    }
    bool beta_untouched() const
    {
        for (float x : beta)
            if (!same_bits(x, kSentinel)) return false;
        return true;
    }
};

/* FGweight_KM, or with `stratified` FGweight_KM_Strata (its twin
 * ketumo_km_strata_within when the correction is to pair within strata),
 * on a copy of the data. */
inline void call_km(const KmData& d, Outputs& o, float var_request, float skip_cens_corr,
                    bool stratified = false,
                    fg::CensoringPairing pairing = fg::CensoringPairing::across_strata)
{
    KmData c = d;
    int n = c.n(), p = c.p, nstrata = c.nstrata;
    std::vector<int> strata = c.strata.empty() ? std::vector<int>(n, 0) : c.strata;
    testcall::call_entry(stratified ? testcall::Variant::km_strata : testcall::Variant::km,
                         {c.time.data(),
                          c.cause.data(),
                          c.z.data(),
                          nullptr,
                          &n,
                          &p,
                          nullptr,
                          o.beta.data(),
                          o.beta_var.data(),
                          o.event_time.data(),
                          o.cum_haz.data(),
                          o.cum_haz_se.data(),
                          o.cum_haz_if.data(),
                          o.beta_if.data(),
                          &o.converged,
                          nullptr,
                          &nstrata,
                          strata.data(),
                          &var_request,
                          &skip_cens_corr},
                         pairing == fg::CensoringPairing::within_stratum);
}

/* FGweight_KM_Strata, or ketumo_km_strata_within: call_km, stratified. */
inline void call_km_strata(const KmData& d, Outputs& o, float var_request, float skip_cens_corr,
                           fg::CensoringPairing pairing = fg::CensoringPairing::across_strata)
{
    call_km(d, o, var_request, skip_cens_corr, true, pairing);
}

}  // namespace kmt

#endif
