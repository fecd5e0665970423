/*
 * The pairing of each subject's censoring martingale with the weights of
 * the competing subjects of its stratum, shared by the censoring
 * correction of the score (correction.cpp) and of the cumulative hazard
 * (hazard.cpp).
 *
 * A competing subject j keeps the weight w_j(e) = G_j(u_e) / G_j(u_{k_j})
 * after its own time.  Subject m moves log w_j(e), for j in m's stratum s,
 * by rc_j (Q_m(k_j) - Q_m(e)), where
 *   Q_m(k) = c'_m [k >= k_m] - rho_m Hc(min(k, k_m)),
 * c'_m = [m censored] / Y(k_m), rho_m = rc_m (1 for Kaplan-Meier), Y the
 * stratum's censoring risk-set size (rc-weighted for Cox) and Hc the
 * running sum of dLc / Y over the stratum's censoring times: Q_m is the
 * running sum of m's censoring martingale over Y, the influence of m on
 * the stratum's cumulative censoring hazard.  m's martingale moves only
 * its own stratum's curve, so j of other strata do not move.
 *
 * An estimate F that depends on the weights, with a_j(e) = -dF / dlog w_j(e)
 * (for the score r_j w_j(e) dL(e) (z_j - zbar(e)), for the cumulative
 * hazard r_j w_j(e) q(e)), therefore moves by
 *   -sum_{j in s} sum_{e > k_j} rc_j a_j(e) (Q_m(k_j) - Q_m(e)).
 * Exchanging the sums, with A'_j = rc_j sum_{e > k_j} a_j(e) and
 * alpha'(e) = sum_{j in s, k_j < e} rc_j a_j(e),
 *   PA(k)  = sum_{j in s, k_j < k} A'_j,    Psi(k) = sum_{j in s, k_j < k} A'_j Hc(k_j),
 *   Pal(k) = sum_{u_e < u_k} alpha'(e),     Phi(k) = sum_{u_e < u_k} Hc(e) alpha'(e),
 * the term of subject m is
 *   (c'_m - rho_m Hc(k_m)) (PA(k_m) - Pal(k_m)) + rho_m (Psi(k_m) - Phi(k_m)),
 * one walk over the stratum's subjects in time order.
 *
 * With delayed entry m's martingale starts at its entry: Q_m(k) takes
 * Hc(max(min(k, k_m), entry_m)), which moves the pairs with k_j or e at or
 * before the entry.  With the four sums taken over u_{k_j} <= entry_m and
 * u_e <= entry_m (marked "ent") the term gains
 *   rho_m (Hc(ent) (PA(ent) - Pal(ent)) - (Psi(ent) - Phi(ent))),
 * formed when the walk passes m's entry.
 *
 * Hc is constant between two subjects of the stratum, so Phi needs only
 * the integral of alpha' over the event times in between, which the
 * Alpha source gives:
 *   integral(e0, e1, out)  sum of alpha'(e) over e0 <= e < e1 (X values),
 *   censor(i)              the stratum's censorings at subject i's time,
 *   add(j)                 competing subject j has passed.
 */
#ifndef KETUMO_SCALABLE_PAIRING_H
#define KETUMO_SCALABLE_PAIRING_H

#include <vector>

#include "engine.h"

namespace fgs {

/* For the subjects i of stratum s in time order, calls sink(i, term) with
 * the X values of subject i's term; aprime(j) gives A'_j (X values) of a
 * competing subject j whose weight carries on. */
template <class Alpha, class Aprime, class Sink>
void pair_in_stratum(const Context& c, int s, int X, Alpha& alpha, Aprime aprime, Sink sink)
{
    const Data& data = c.data;
    const Model& m = c.m;
    std::vector<double> PA(X, 0.0), Psi(X, 0.0), Pal(X, 0.0), Phi(X, 0.0), piece(X), term(X);
    double Hc = 0.0;  // the stratum's, through the subjects walked
    int folded = 0;
    auto fold = [&](int to) {
        if (to <= folded) return;
        alpha.integral(folded, to, piece.data());
        for (int x = 0; x < X; x++) {
            Pal[x] += piece[x];
            Phi[x] += Hc * piece[x];
        }
        folded = to;
    };
    const int* list = c.members.list.data() + c.members.start[s];
    const int count = c.members.start[s + 1] - c.members.start[s];
    /* with delayed entry: the term each subject gains at its entry */
    std::vector<double> at_entry(data.entry ? (std::size_t) count * X : 0);
    int entered = 0;
    auto enter_before = [&](double u) {
        const int* by_entry = c.members.by_entry.data() + c.members.start[s];
        for (; entered < count && data.entry[by_entry[entered]] < u; entered++) {
            const int i = by_entry[entered];
            fold(m.ein[i]);
            double* a = &at_entry[(std::size_t) entered * X];
            for (int y = 0; y < X; y++)
                a[y] = m.rc[i] * (m.Hent[i] * (PA[y] - Pal[y]) - (Psi[y] - Phi[y]));
        }
    };
    for (int g = 0; g < count;) {
        const int k = c.t.kidx[list[g]];
        int h = g;
        while (h < count && c.t.kidx[list[h]] == k) h++;
        if (data.entry) enter_before(data.time[list[g]]);
        fold(m.events_before(k));
        for (int x = g; x < h; x++)
            if (data.censored(list[x])) {
                alpha.censor(list[x]);
                break;
            }
        Hc = m.Hown[list[g]];
        /* PA - Pal is what the competing subjects passed still take from
         * the event times from u_k on: none are left after the last one,
         * where the two sums, equal but added in different orders, would
         * leave their rounding to be multiplied by c'_m = 1 / Y(k_m). */
        const bool tail = m.events_before(k) < m.E;
        for (int x = g; x < h; x++) {
            const int i = list[x];
            const double cprime = data.censored(i) && m.Y[i] > 0.0 ? 1.0 / m.Y[i] : 0.0;
            const double f = cprime - m.rc[i] * Hc;
            for (int y = 0; y < X; y++)
                term[y] = (tail ? f * (PA[y] - Pal[y]) : 0.0) + m.rc[i] * (Psi[y] - Phi[y]);
            if (data.entry) {
                const double* a =
                    &at_entry[(std::size_t)(c.members.entry_pos[i] - c.members.start[s]) * X];
                for (int y = 0; y < X; y++) term[y] += a[y];
            }
            sink(i, term.data());
        }
        /* the event at u_k sees the censorings at u_k, not the competing events */
        fold(m.events_through(k));
        for (int x = g; x < h; x++) {
            const int j = list[x];
            if (!carries_weight(data, m, j)) continue;
            const double* a = aprime(j);
            for (int y = 0; y < X; y++) {
                PA[y] += a[y];
                Psi[y] += Hc * a[y];
            }
            alpha.add(j);
        }
        g = h;
    }
}

/* An Alpha source tabulated per event time: table (E + 1) x X holds the
 * running sums of alpha' before each event time. */
struct TabulatedAlpha {
    const std::vector<double>& table;
    int X;
    void integral(int e0, int e1, double* out) const
    {
        for (int x = 0; x < X; x++)
            out[x] = table[(std::size_t) e1 * X + x] - table[(std::size_t) e0 * X + x];
    }
    void censor(int) const {}
    void add(int) const {}
};

}  // namespace fgs

#endif
