/*
 * What the Cox-weight hazard moments with the correction share between
 * the columns and pair sums of hazard_cox.cpp and the series of the
 * subjects that have left the risk set (hazard_cox_left.cpp).
 */
#ifndef KETUMO_SCALABLE_HAZARD_COX_H
#define KETUMO_SCALABLE_HAZARD_COX_H

#include <vector>

#include "engine.h"
#include "hazard.h"
#include "threads.h"

namespace fgs {

/* Cox with the correction: v_i = Omega^-1 Uc_i (n x pc), Gb at every
 * event time (E x pc), and per stratum with competing subjects the running
 * sums before each event time of beta'(e) = q(e) sum_{j in s, k_j < e}
 * rc_j r_j w_j(e) (P), of Hc_s(e) beta'(e) (PH), and KA = HA - PH, HA
 * the same sum with Hown_j inside, from one pass of pair sums per stratum:
 * KA(t + 1) is kappa_s(t). */
struct CoxTables {
    std::vector<double> v, Gb;  // Gb by coefficient: Gb[x * E + e]
    std::vector<std::vector<double>> P, PH, KA;
};

CoxTables cox_tables(const Context& c, const HazardInputs& in);

/* Subject i of stratum s once its censoring martingale has ended, from
 * event time eb = cens_seen_from(k_i) on (CoxColumns):
 *   D_i(t) = K + f F_i(t) + rho H_i(t) + Gb(t)' v_i - [i competing] r_i R_i(t),
 * F_i and H_i the sums over the competing subjects of the stratum before
 * it, K its martingale part at event time col (none when col < 0) less f
 * P_s(eb) + rho PH_s(eb), f = c'_i - rc_i Hc(k_i), rho = rc_i; without
 * the tables (no competing subject in s, or no correction) f = rho = 0. */
struct LeftTerms {
    double K, f, rho;
};
LeftTerms left_terms(const Context& c, const HazardInputs& in, const CoxTables* tb, int s, int i,
                     int col);

/* The truncated series of the competing subjects' weights within blocks
 * of event times (hazard_cox_left.cpp, whose header bounds their error):
 * on block [t0, t1) of stratum s, with tau(e) = rate (lambda(e) -
 * centre), r_j w_j(e) = H_s(e) sum_{k < kSeriesTerms} mu_jk tau(e)^k / k!,
 * H_s the truncation factor (1 without delayed entry). */
constexpr int kSeriesTerms = 20;
struct SeriesBlock {
    int t0, t1;
    double rate, centre;
};
/* Lc_s at every event time. */
std::vector<double> stratum_lambda(const Context& c, int s);
/* The first event time at which competing subject j carries a weight. */
int series_begins(const Context& c, int j);
/* The blocks of stratum s from event time `from` to the last. */
std::vector<SeriesBlock> series_blocks(const Context& c, const HazardInputs& in, int s,
                                       const std::vector<double>& lam, int from);
/* mu_jk of competing subject j on block b (nt of them), 0 when its term
 * has underflowed or it begins after the block. */
void series_of(const Context& c, const HazardInputs& in, const std::vector<double>& lam,
               const SeriesBlock& b, int nt, int j, double* mu);

/* Adds the terms of event time e of a series whose subjects' sums at e
 * are the packed symmetric D x D matrix M (upper triangle by rows) and
 * the p x D matrix N, evaluated at the running functions phi (D): to
 * D2[e] the quadratic form phi' M phi, to Ds[e] (p) the product N phi. */
inline void add_series_forms(const double* M, const double* N, const double* phi, int D, int p,
                             int e, std::vector<double>& D2, std::vector<double>& Ds)
{
    double q2 = 0.0;
    for (int a = 0, o = 0; a < D; a++) {
        double r = 0.5 * M[o++] * phi[a];
        for (int y = a + 1; y < D; y++) r += M[o++] * phi[y];
        q2 += 2.0 * phi[a] * r;
    }
    D2[e] += q2;
    for (int a = 0; a < p; a++) {
        double v = 0.0;
        for (int y = 0; y < D; y++) v += N[a * D + y] * phi[y];
        Ds[(std::size_t) e * p + a] += v;
    }
}

/* Adds to D2 (E) and Ds (E x p) the terms of the subjects that have left
 * the risk set of every stratum where left_route (routes.cpp) takes the
 * segment form, a segment of its censoring hazard at a time, on the
 * data's threads; taken (S) marks those strata
 * (hazard_cox_segments.cpp). */
void left_segment_moments(const Context& c, const HazardInputs& in, const CoxTables& tb,
                          std::vector<char>& taken, std::vector<double>& D2,
                          std::vector<double>& Ds);

/* Adds to D2 (E) and Ds (E x p) the terms of stratum s's subjects after
 * they have left the risk set, by series in blocks of event times, when
 * that costs less than their influence columns; returns whether it did
 * (and added nothing when not).  tb from cox_tables for the same c and
 * in. */
bool left_series_moments(const Context& c, const HazardInputs& in, const CoxTables& tb, int s,
                         std::vector<double>& D2, std::vector<double>& Ds);

}  // namespace fgs

#endif
