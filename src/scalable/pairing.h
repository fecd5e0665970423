/*
 * The pairing of each subject's censoring martingale with the weights of
 * the competing subjects of its stratum, shared by the censoring
 * correction of the score (add_score_pairings below, for each censoring
 * family) and of the cumulative hazard (hazard.cpp): one walk over the
 * stratum's subjects in time order, with the running sums PA, Psi, Pal
 * and Phi and an Alpha source that gives
 *   integral(e0, e1, out)  sum of alpha'(e) over e0 <= e < e1 (X values),
 *   censor(i)              the stratum's censorings at subject i's time,
 *   add(j)                 competing subject j has passed.
 * The derivation, with the left limits and delayed entry, is in NOTES.md
 * ("The pairing of the censoring martingales").
 */
#ifndef KETUMO_SCALABLE_PAIRING_H
#define KETUMO_SCALABLE_PAIRING_H

#include <limits>
#include <vector>

#include "engine.h"
#include "sums.h"
#include "threads.h"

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
    /* with delayed entry: the term each subject gains at its entry, at
     * its place in time order */
    std::vector<double> at_entry(data.entry ? (std::size_t) count * X : 0);
    int entered = 0;
    Pace pace;
    auto enter_before = [&](double u) {
        const int* by_entry = c.members.by_entry.data() + c.members.start[s];
        const double* entry = c.members.entry.data() + c.members.start[s];
        for (; entered < count && entry[entered] < u; entered++) {
            pace.step(X);
            if (entered + entry_ahead < count) {
                const int j = by_entry[entered + entry_ahead];
                fetch(c.members.time_pos.data(), j);
                fetch(m.ein.data(), j);
                fetch(m.rc.data(), j);
                fetch(m.Hent.data(), j);
            }
            if (entered + entry_ahead / 2 < count)
                fetch(at_entry.data(),
                      (std::size_t)(c.members.time_pos[by_entry[entered + entry_ahead / 2]] -
                                    c.members.start[s]) *
                          X);
            const int i = by_entry[entered];
            fold(m.ein_at(i));
            double* a = &at_entry[(std::size_t)(c.members.time_pos[i] - c.members.start[s]) * X];
            for (int y = 0; y < X; y++)
                a[y] = m.rc_at(i) * (m.Hent_at(i) * (PA[y] - Pal[y]) - (Psi[y] - Phi[y]));
        }
    };
    for (int g = 0; g < count;) {
        const int k = c.t.kidx[list[g]];
        int h = g;
        while (h < count && c.t.kidx[list[h]] == k) h++;
        pace.step((std::size_t) X * (h - g));
        if (data.entry) enter_before(data.time[list[g]]);
        auto censorings = [&] {
            fold(m.events_before(k));
            for (int x = g; x < h; x++)
                if (data.censored(list[x])) {
                    alpha.censor(list[x]);
                    break;
                }
            Hc = m.Hdone_at(list[g]);
            /* PA - Pal is what the competing subjects passed still take
             * from the event times that see these censorings on: none are
             * left after the last one, where the two sums, equal but added
             * in different orders, would leave their rounding to be
             * multiplied by c'_m = 1 / Y(k_m). */
            const bool tail = folded < m.E;
            for (int x = g; x < h; x++) {
                const int i = list[x];
                const double cprime = data.censored(i) && m.Y[i] > 0.0 ? 1.0 / m.Y[i] : 0.0;
                const double f = cprime - m.rc_at(i) * Hc;
                for (int y = 0; y < X; y++)
                    term[y] = (tail ? f * (PA[y] - Pal[y]) : 0.0) + m.rc_at(i) * (Psi[y] - Phi[y]);
                if (data.entry) {
                    const double* a = &at_entry[(std::size_t) x * X];
                    for (int y = 0; y < X; y++) term[y] += a[y];
                }
                sink(i, term.data());
            }
        };
        /* the event at u_k, and the competing events after it */
        auto events = [&] {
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
        };
        in_tie_order(m, censorings, events);
        g = h;
    }
}

/* The pairing of each subject's entry with the weights of the competing
 * subjects of its stratum, for the estimated entry distribution.
 *
 * After its own time X_j a competing subject carries the factor
 * H_s(u_e) / H_s(X_j) = 1 / prod_{v in [X_j, u_e)} (1 - a(v) / N(v)) over
 * the stratum's entry values v (truncation.cpp).  Subject m's case weight
 * enters a(v) at its entry (unless m is a row that follows another of its
 * subject, Data::joined) and N(v) on [entry_m, X_m), so it moves the log
 * of the factor by the sum over v in [X_j, u_e) of
 *   ([v = entry_m] - [entry_m <= v < X_m] a(v) / N(v)) / (N(v) - a(v)),
 * the exact derivative of the product-limit factors.  With
 *   B(v) = sum over the pairs X_j <= v < u_e of a_j(e) = PA(v) - Pal(v),
 * PA(v) the sum of A_j over the competing subjects with X_j <= v and
 * Pal(v) that of alpha(e) over the event times u_e <= v (a_j, A_j and
 * alpha as in the pairing above, without the factor rc_j: the entry
 * distribution is a product-limit estimate for every censoring model), an
 * estimate F with a_j(e) = -dF / dlog w_j(e) moves by
 *   -B(entry_m) / (N - a)(entry_m) + sum_{v in [entry_m, X_m)} B(v) d(v),
 * d(v) = a(v) / (N(v) (N(v) - a(v))).  One walk over the stratum's entry
 * values in ascending order, the subjects passed in time order as the
 * pairing above passes them, gives B(v) at each value and the running sum
 * DB of B d before it: an entrant at v takes -B(v) / (N - a)(v) - DB, a
 * subject takes DB when the first value at or after its time comes (or at
 * the end).  sink_ahead(i) asks the cache for what sink(i, .) will
 * write (entry_ahead), the entrants being met at random in time order.
 * Where N(v) = a(v) every subject then under observation
 * enters at v, H_s is 0 up to v, no competing subject with X_j <= v
 * carries weight, B(v) = 0, and v adds nothing. */
template <class Alpha, class Aprime, class Sink, class Ahead>
void pair_with_entries(const Context& c, int s, int X, Alpha& alpha, Aprime aprime, Sink sink,
                       Ahead sink_ahead)
{
    const Data& data = c.data;
    const Model& m = c.m;
    std::vector<double> PA(X, 0.0), Pal(X, 0.0), piece(X), B(X), DB(X, 0.0), term(X), DBneg(X);
    int folded = 0;
    auto fold = [&](int to) {
        if (to <= folded) return;
        alpha.integral(folded, to, piece.data());
        for (int x = 0; x < X; x++) Pal[x] += piece[x];
        folded = to;
    };
    const int* list = c.members.list.data() + c.members.start[s];
    const int* by_entry = c.members.by_entry.data() + c.members.start[s];
    const double* entry = c.members.entry.data() + c.members.start[s];
    const int count = c.members.start[s + 1] - c.members.start[s];
    CompensatedSums entered(1), left(1);
    int under = 0;  // subjects entered and not yet passed
    int ahead = 0;  // the entrants whose data have been asked for
    int g = 0;
    Pace pace;
    /* the subjects with time at or before u, as pair_in_stratum passes them */
    auto pass_through = [&](double u) {
        while (g < count && data.time[list[g]] <= u) {
            const int k = c.t.kidx[list[g]];
            int h = g;
            while (h < count && c.t.kidx[list[h]] == k) h++;
            pace.step((std::size_t) X * (h - g));
            auto censorings = [&] {
                fold(m.events_before(k));
                for (int x = g; x < h; x++)
                    if (data.censored(list[x])) {
                        alpha.censor(list[x]);
                        break;
                    }
            };
            auto events = [&] {
                fold(m.events_through(k));
                for (int x = g; x < h; x++) {
                    const int i = list[x];
                    sink(i, DB.data());
                    left.add(0, data.wt(i));
                    under--;
                    if (!carries_weight(data, m, i)) continue;
                    const double* a = aprime(i);
                    for (int y = 0; y < X; y++) PA[y] += a[y];
                    alpha.add(i);
                }
            };
            in_tie_order(m, censorings, events);
            g = h;
        }
    };
    for (int x = 0; x < count;) {
        const double v = entry[x];
        pace.step(X);
        /* what the entrants read and are told, at random in time order */
        for (; ahead < std::min(x + entry_ahead, count); ahead++) {
            fetch(m.ein.data(), by_entry[ahead]);
            sink_ahead(by_entry[ahead]);
        }
        pass_through(v);
        fold(m.ein_at(by_entry[x]));
        int y = x, entrants = 0;
        double av = 0.0;
        for (; y < count && entry[y] == v; y++) {
            const int j = by_entry[y];
            entered.add(0, data.wt(j));
            if (!data.enters(j)) continue;
            av += data.wt(j);
            entrants++;
        }
        under += y - x;
        /* counted, as the weighted sums need not cancel to 0 exactly */
        const bool defined = under > entrants;
        const double N = entered.minus(left, 0);
        const double cprime = defined ? 1.0 / (N - av) : 0.0;
        const double d = defined ? av / (N * (N - av)) : 0.0;
        for (int z = 0; z < X; z++) {
            B[z] = PA[z] - Pal[z];
            term[z] = -cprime * B[z] - DB[z];
            DBneg[z] = -DB[z];
        }
        /* a row that follows another of its subject enters N only */
        for (int e = x; e < y; e++)
            sink(by_entry[e], data.enters(by_entry[e]) ? term.data() : DBneg.data());
        for (int z = 0; z < X; z++) DB[z] += d * B[z];
        x = y;
    }
    pass_through(std::numeric_limits<double>::infinity());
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

/*
 * A correction of the score influence, added into s (n x p, row-major):
 * for every stratum with competing subjects, the pairing of each
 * subject's censoring martingale (censoring: pair_in_stratum, A'_j = c_j
 * rc_j A_j) or of its entry and time under observation (else:
 * pair_with_entries, A'_j = c_j A_j) with the weights of the stratum's
 * competing subjects.  A: the competing residuals (a row for each
 * subject of c.comps, Context::comp_row);
 * with_alpha(st, run) calls run(alpha) with the family's Alpha source of
 * stratum st (the censoring or the entry form, as censoring says).
 * (derivation: NOTES.md, "The censoring correction of the score").
 */
template <class WithAlpha>
void add_score_pairings(const Context& c, const std::vector<double>& A, bool censoring,
                        WithAlpha with_alpha, std::vector<double>& s)
{
    const Data& data = c.data;
    const int p = data.p;
    std::vector<double> aprime(p);
    /* a competing subject without a later event time has no row: its
     * residual is 0 */
    auto scaled = [&](int j) {
        const double f = censoring ? data.wt(j) * c.m.rc_at(j) : data.wt(j);
        const int row = c.comp_row(j);
        for (int a = 0; a < p; a++) aprime[a] = row < 0 ? 0.0 : f * A[(std::size_t) row * p + a];
        return aprime.data();
    };
    auto into_s = [&](int i, const double* term) {
        for (int a = 0; a < p; a++) s[(std::size_t) i * p + a] += term[a];
    };
    /* a stratum without competing subjects has nothing to pair */
    for (int st = 0; st < data.nstrata; st++) {
        if (c.comps[st].empty()) continue;
        with_alpha(st, [&](auto& alpha) {
            if (censoring)
                pair_in_stratum(c, st, p, alpha, scaled, into_s);
            else
                pair_with_entries(c, st, p, alpha, scaled, into_s,
                                  [&](int i) { fetch(s.data(), (std::size_t) i * p); });
        });
    }
}

}  // namespace fgs

#endif
