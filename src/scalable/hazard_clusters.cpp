/*
 * The clustered moments of the cumulative hazard's influence at every
 * event time e,
 *   s2(e) = sum_g H_g(e)^2,  C(e) = sum_g H_g(e) B_g,
 * H_g the cluster sum of the influences H_i(e) = c_i D_i(e) - f(e)' s_i
 * of hazard.cpp and B_g = info^-1 S_g, S_g = sum_{i in g} s_i, by one of
 * three routes that cluster_route (routes.cpp) chooses: the unit moments
 * of hazard.cpp where each subject is its own cluster, the clusters'
 * running form of Kaplan-Meier weights (ClusterForm), or the influence
 * columns summed by cluster.  The derivation of the clusters' form is in
 * NOTES.md ("The clustered moments of the hazard's influence").
 */
#include <algorithm>

#include "engine.h"
#include "hazard.h"
#include "routes.h"
#include "sums.h"
#include "threads.h"

namespace fgs {

namespace {

/* S_g = sum_{i in g} s_i (count x p) and M = sum_g S_g S_g' (p x p). */
struct ClusterScores {
    std::vector<double> S, M;
};

ClusterScores cluster_scores(const Context& c, const HazardInputs& in,
                             const std::vector<int>& cluster, int count)
{
    const int p = c.data.p;
    ClusterScores cs;
    cs.S.assign((std::size_t) count * p, 0.0);
    cs.M.assign((std::size_t) p * p, 0.0);
    Pace pace;
    for (int i = 0; i < c.data.n; i++) {
        pace.step(4 * p);
        for (int a = 0; a < p; a++)
            cs.S[(std::size_t) cluster[i] * p + a] += in.s[(std::size_t) i * p + a];
    }
    for (int g = 0; g < count; g++) {
        pace.step((std::size_t) p * p);
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++)
                cs.M[a * p + b] += cs.S[(std::size_t) g * p + a] * cs.S[(std::size_t) g * p + b];
    }
    return cs;
}

/* Row i: sh_i s_i, then S_g of its cluster g (n x 2p), so that the
 * running form's Ds over these rows gives sum_i c_i D_i sh_i s_i and
 * sum_g A_g S_g = sum_i c_i D_i S_g(i) in one pass. */
std::vector<double> paired_scores(const HazardInputs& in, const std::vector<int>& cluster,
                                  const ClusterScores& cs, int p)
{
    const std::size_t n = cluster.size();
    std::vector<double> v(n * 2 * p);
    Pace pace;
    for (std::size_t i = 0; i < n; i++) {
        pace.step(4 * p);
        std::copy(&in.shared[i * p], &in.shared[i * p] + p, &v[i * 2 * p]);
        const double* S = &cs.S[(std::size_t) cluster[i] * p];
        std::copy(S, S + p, &v[i * 2 * p + p]);
    }
    return v;
}

/* s2 and C (p) at one event time from A2 = sum_g A_g^2, AS = sum_g A_g
 * S_g (p), M and f = f(e) (p). */
void finish(const HazardInputs& in, int p, const double* f, double A2, const double* AS,
            const std::vector<double>& M, double& s2, double* C)
{
    s2 = influence_square(f, A2, AS, M, p);
    std::vector<double> v(p);
    for (int b = 0; b < p; b++) {
        v[b] = AS[b];
        for (int d = 0; d < p; d++) v[b] -= M[b * p + d] * f[d];
    }
    for (int a = 0; a < p; a++) {
        C[a] = 0.0;
        for (int b = 0; b < p; b++) C[a] += in.info_inv[a * p + b] * v[b];
    }
}

/* The clusters of one part of km_cluster_squares, read from the codes of
 * all clusters rather than copied for each part: cluster g is the part's
 * cluster g / parts when g mod parts is the part's number k, and not the
 * part's (-1) otherwise. */
struct PartCodes {
    const std::vector<int>& code;
    int parts, k;
    int operator[](int i) const
    {
        const int g = code[i];
        return g % parts == k ? g / parts : -1;
    }
};

/* Kaplan-Meier with clusters: Q of the block comment, kept as the running
 * form of hazard.cpp tells of the subjects' coefficients, and sum_g A_g^2
 * = U' Q U into A2 at each event time.  Each subject's coefficients are
 * noted as told; a cluster whose members' coefficients moved is marked,
 * and at the next event time its sum a_g is formed afresh from its
 * members and its terms in Q replaced: the products it had added taken
 * out, bit for bit, and the new ones added, so that, the sums being
 * compensated (sums.h), Q stays the sum of the clusters' current terms
 * however large the terms that have come and gone.  The constant's row
 * of Q (Q0) is kept apart, as it alone moves with the origin: when it
 * moves, each cluster's constant is restated from its coefficients,
 * c0 + shift c1 + sum_s G0_s c_Gamma_s, and Q0 built afresh from them,
 * O(count k), the rest of Q standing.  A member's own constant is
 * restated, by the same steps, only when its cluster is next renewed.
 * The members sit in the order of the clusters (at[i] is subject i's
 * place), so that a cluster's members are read together; a renewal reads
 * its cluster's span, members and slots, which the renewal before it has
 * fetched ahead.  Subjects of cluster -1 are not the form's: it hears
 * nothing of them. */
class ClusterForm : public KmTermObserver {
public:
    ClusterForm(const Context& c, const PartCodes& cluster, int count, std::vector<double>& A2)
        : c(c),
          cluster(cluster),
          S(c.data.nstrata),
          D(2 + 2 * S),
          A2(A2),
          spans(count + 1),
          at(c.data.n, -1),
          marked(count, 1),
          fresh(D),
          Q((std::size_t) D * D),
          Q0(D),
          zero((std::size_t) D * D),
          U(D)
    {
        place_strata(count);
        for (int g = 0; g < count; g++) stale.push_back(g);
    }

    void coefficients(int i, const double* a) override
    {
        const int g = cluster[i];
        if (g < 0) return;
        Place& x = places[at[i]];
        std::copy(a, a + 4, x.a);
        x.moved = (int) shifts.size();
        if (marked[g]) return;
        marked[g] = 1;
        stale.push_back(g);
        __builtin_prefetch(&spans[g]);
    }

    /* The marked clusters renewed at the old origin; then each cluster's
     * constant restated for the new one and Q0 built anew. */
    void forget(double shift, const double* G0) override
    {
        renew_marked();
        shifts.push_back(shift);
        origins.insert(origins.end(), G0, G0 + S);
        Q0 = CompensatedSums(D);
        for (std::size_t g = 0; g + 1 < spans.size(); g++) {
            Slot* b = &slots[spans[g].first];
            const int k = spans[g + 1].first - spans[g].first;
            pace.step(4 * k);
            double c0 = b[0].coef + shift * b[1].coef;
            for (int v = 2; v < k; v += 2) c0 += G0[(b[v].fun - 2) / 2] * b[v].coef;
            b[0].coef = c0;
            if (c0 == 0.0) continue;
            for (int v = 0; v < k; v++)
                if (b[v].coef != 0.0) Q0.add(b[v].fun, c0 * b[v].coef);
        }
    }

    void event_time(int e, double x, const double* gamma, const double* K) override
    {
        renew_marked();
        U[0] = 1.0;
        U[1] = x;
        for (int s = 0; s < S; s++) {
            U[2 + 2 * s] = gamma[s];
            U[3 + 2 * s] = K[s];
        }
        double sum = 0.0;
        for (int u = 0; u < D; u++) {
            double row = 0.0;
            for (int v = u + 1; v < D; v++) row += q(u, v) * U[v];
            sum += U[u] * (q(u, u) * U[u] + 2.0 * row);
        }
        A2[e] = sum;
    }

private:
    /* cluster g's slots from first, its members' places from start, to
     * those of g + 1 */
    struct Span {
        int first, start;
    };
    /* a cluster's coefficient (as last added to Q) of the function fun of
     * U: 1, x, then Gamma_s, K_s of each stratum s it spans, ascending */
    struct Slot {
        double coef;
        int fun;
    };
    /* a member's coefficients as last told, the constant restated through
     * the first `moved` origin moves; its stratum, and the place of that
     * stratum's Gamma among its cluster's slots */
    struct Place {
        double a[4];
        int stratum, slot, moved;
    };
    const Context& c;
    const PartCodes cluster;
    const int S, D;
    std::vector<double>& A2;
    std::vector<Span> spans;
    std::vector<int> at;
    std::vector<Place> places;
    std::vector<Slot> slots;
    std::vector<char> marked;
    std::vector<int> stale;
    std::vector<double> fresh;
    /* the origin moves so far: shift and, S to a move, G0 */
    std::vector<double> shifts, origins;
    /* Q by its upper triangle, entry (u, w) at u * D + w for u > 0, and
     * Q0 at w */
    CompensatedSums Q, Q0, zero;
    std::vector<double> U;
    Pace pace;

    /* The term was of entry y of sums becomes now. */
    static void replace(CompensatedSums& sums, std::size_t y, double was, double now)
    {
        sums.add(y, -was);
        sums.add(y, now);
    }

    double q(int u, int w) const
    {
        return u == 0 ? Q0.minus(zero, w) : Q.minus(zero, (std::size_t) u * D + w);
    }

    /* A member's constant through every origin move. */
    void restate(Place& x) const
    {
        for (int j = x.moved; j < (int) shifts.size(); j++)
            x.a[0] += shifts[j] * x.a[1] + origins[(std::size_t) j * S + x.stratum] * x.a[2];
        x.moved = (int) shifts.size();
    }

    /* Cluster g's sum a_g afresh from its members' coefficients, and its
     * terms in Q replaced. */
    void renew(int g)
    {
        Slot* b = &slots[spans[g].first];
        const int k = spans[g + 1].first - spans[g].first;
        std::fill_n(fresh.begin(), k, 0.0);
        for (int y = spans[g].start; y < spans[g + 1].start; y++) {
            Place& x = places[y];
            restate(x);
            fresh[0] += x.a[0];
            fresh[1] += x.a[1];
            fresh[x.slot] += x.a[2];
            fresh[x.slot + 1] += x.a[3];
        }
        for (int v = 0; v < k; v++) {
            const int u = b[v].fun;
            for (int w = v; w < k; w++) {
                const double was = b[v].coef * b[w].coef, now = fresh[v] * fresh[w];
                if (u == 0)
                    replace(Q0, b[w].fun, was, now);
                else
                    replace(Q, (std::size_t) u * D + b[w].fun, was, now);
            }
        }
        for (int v = 0; v < k; v++) b[v].coef = fresh[v];
    }

    /* Fetched ahead for cluster g's renewal: its slots and members. */
    void fetch(int g) const
    {
        __builtin_prefetch(&slots[spans[g].first], 1);
        for (int y = spans[g].start; y < spans[g + 1].start; y += 2)
            __builtin_prefetch(&places[y], 1);
    }

    void renew_marked()
    {
        for (std::size_t j = 0; j < stale.size(); j++) {
            if (j + 1 < stale.size()) fetch(stale[j + 1]);
            const int g = stale[j], k = spans[g + 1].first - spans[g].first;
            pace.step((std::size_t) 4 * k * k + 4 * (spans[g + 1].start - spans[g].start));
            renew(stale[j]);
            marked[stale[j]] = 0;
        }
        stale.clear();
    }

    /* The places of the subjects, by cluster and in order within each, and
     * the slots of each cluster, its strata in ascending order, each
     * cluster's strata marked with its number. */
    void place_strata(int count)
    {
        const int n = c.data.n;
        std::vector<int> mark(c.data.nstrata, -1), strata, fill(count, 0);
        for (int i = 0; i < n; i++) {
            pace.step(8);
            if (cluster[i] >= 0) fill[cluster[i]]++;
        }
        for (int g = 0; g < count; g++) spans[g + 1].start = spans[g].start + fill[g];
        for (int g = 0; g < count; g++) fill[g] = spans[g].start;
        std::vector<int> list(spans[count].start);
        places.resize(list.size());
        for (int i = 0; i < n; i++) {
            pace.step(16);
            if (cluster[i] >= 0) {
                at[i] = fill[cluster[i]]++;
                list[at[i]] = i;
            }
        }
        slots.reserve((std::size_t) 4 * count);
        for (int g = 0; g < count; g++) {
            pace.step(16 * (spans[g + 1].start - spans[g].start + 1));
            spans[g].first = (int) slots.size();
            slots.push_back({0.0, 0});
            slots.push_back({0.0, 1});
            strata.clear();
            for (int y = spans[g].start; y < spans[g + 1].start; y++) {
                const int s = c.data.st(list[y]);
                if (mark[s] != g) strata.push_back(s);
                mark[s] = g;
            }
            std::sort(strata.begin(), strata.end());
            for (int s : strata) {
                slots.push_back({0.0, 2 + 2 * s});
                slots.push_back({0.0, 3 + 2 * s});
            }
            for (int y = spans[g].start; y < spans[g + 1].start; y++) {
                Place& x = places[y];
                x.stratum = c.data.st(list[y]);
                x.slot = 2 + 2 * (int) (std::lower_bound(strata.begin(), strata.end(), x.stratum) -
                                        strata.begin());
                x.moved = 0;
                std::fill(x.a, x.a + 4, 0.0);
            }
        }
        spans[count].first = (int) slots.size();
    }
};

/* The influence columns a block of event times at a time, summed by
 * cluster and paired with the rows S of the cluster sums S_g; with
 * cluster empty, each subject its own, its square taken sh_i times and S
 * the shared rows sh_i s_i. */
void column_moments(const Context& c, const HazardInputs& in, const std::vector<int>& cluster,
                    int count, const std::vector<double>& S, std::vector<double>& s2,
                    std::vector<double>& C)
{
    const int E = c.m.E, n = c.data.n, p = c.data.p;
    const int width = (int) std::max<std::size_t>(1, std::min<std::size_t>(64, (1u << 22) / n));
    const std::vector<double> f = beta_directions(c, in, all_event_times(E).data(), E);
    std::vector<double> sums;
    for (int y0 = 0; y0 < E; y0 += width) {
        safe_point();
        const int m = std::min(width, E - y0);
        std::vector<int> block(m);
        for (int y = 0; y < m; y++) block[y] = y0 + y;
        std::vector<double> col = hazard_columns(c, in, block);
        if (!cluster.empty()) {
            sums.assign((std::size_t) count * m, 0.0);
            for (int y = 0; y < m; y++)
                for (int i = 0; i < n; i++)
                    sums[(std::size_t) y * count + cluster[i]] += col[(std::size_t) y * n + i];
            col.swap(sums);
        }
        const int rows = cluster.empty() ? n : count;
        for (int y = 0; y < m; y++) {
            const double* h = &col[(std::size_t) y * rows];
            double ss = 0.0;
            std::vector<double> hs(p, 0.0);
            for (int g = 0; g < rows; g++) {
                ss += (cluster.empty() ? c.data.square_share(g) : 1.0) * h[g] * h[g];
                for (int a = 0; a < p; a++) hs[a] += h[g] * S[(std::size_t) g * p + a];
            }
            /* hs = sum_g H_g S_g = AS - M f: C = info^-1 hs */
            const int e = y0 + y;
            s2[e] = ss;
            for (int a = 0; a < p; a++) {
                double v = 0.0;
                for (int b = 0; b < p; b++) v += in.info_inv[a * p + b] * hs[b];
                C[(std::size_t) e * p + a] = v;
            }
        }
    }
}

/* sum_g A_g^2 at every event time into A2, with the running form's D2 and
 * its Ds over the rows of scores.  The clusters' form costs more than the
 * running form, and a cluster's terms need only its own members: on
 * several threads (up to three) the clusters are dealt out, cluster g to
 * part g mod parts as its number g / parts there, each part a form of its
 * own, built and told by a running form of its own on a thread of its
 * own, and A2 is the sum of the parts' sums. */
void km_cluster_squares(const Context& c, const HazardInputs& in, const std::vector<int>& cluster,
                        int count, const std::vector<double>& scores, std::vector<double>& A2,
                        std::vector<double>& D2, std::vector<double>& Ds)
{
    const int n = c.data.n, parts = n < (1 << 14) ? 1 : std::max(1, std::min(c.data.threads, 3));
    std::vector<std::vector<double>> sums(parts);
    auto part = [&](int k, const std::vector<double>& rows, std::vector<double>& d2,
                    std::vector<double>& ds) {
        safe_point();
        sums[k].assign(A2.size(), 0.0);
        ClusterForm form(c, PartCodes{cluster, parts, k}, (count - k + parts - 1) / parts, sums[k]);
        km_observe(c, in, form, rows, d2, ds);
    };
    run_shares(parts, [&](int k) {
        if (k == 0) return part(0, scores, D2, Ds);
        std::vector<double> d2, ds;
        part(k, in.s, d2, ds);
    });
    A2 = sums[0];
    for (int k = 1; k < parts; k++)
        for (std::size_t e = 0; e < A2.size(); e++) A2[e] += sums[k][e];
}

}  // namespace

/* The three routes of the block comment, as cluster_route (routes.cpp)
 * chooses them; the first two have the running sums of hazard_se, and
 * give it into se. */
void hazard_cluster_moments(const Context& c, const HazardInputs& in,
                            const std::vector<int>& cluster, int count, std::vector<double>& s2,
                            std::vector<double>& C, std::vector<double>* se)
{
    const int E = c.m.E, p = c.data.p, n = c.data.n;
    s2.assign(E, 0.0);
    C.assign((std::size_t) E * p, 0.0);
    std::vector<double> D2, Ds;
    const ClusterRoute route = cluster_route(c, in.correction, cluster, count);
    if (route == ClusterRoute::unit_moments) {
        unit_moments(c, in, D2, Ds);
        const std::vector<double> f = beta_directions(c, in, all_event_times(E).data(), E);
        for (int e = 0; e < E; e++)
            finish(in, p, &f[(std::size_t) e * p], D2[e], &Ds[(std::size_t) e * p], in.meat, s2[e],
                   &C[(std::size_t) e * p]);
        if (se) *se = unit_se(in, p, f, D2, Ds, p);
        return;
    }
    if (route == ClusterRoute::subject_columns) {
        column_moments(c, in, cluster, n, in.shared, s2, C);
        return;
    }
    const ClusterScores cs = cluster_scores(c, in, cluster, count);
    if (route == ClusterRoute::cox_cluster_series) {
        std::vector<double> AS;
        cox_cluster_series(c, in, cluster, cs.S, s2, AS);
        const std::vector<double> f = beta_directions(c, in, all_event_times(E).data(), E);
        for (int e = 0; e < E; e++)
            finish(in, p, &f[(std::size_t) e * p], s2[e], &AS[(std::size_t) e * p], cs.M, s2[e],
                   &C[(std::size_t) e * p]);
        if (se && unit_moments(c, in, D2, Ds)) *se = unit_se(in, p, f, D2, Ds, p);
        return;
    }
    if (route == ClusterRoute::km_cluster_form) {
        km_cluster_squares(c, in, cluster, count, paired_scores(in, cluster, cs, p), s2, D2, Ds);
        const std::vector<double> f = beta_directions(c, in, all_event_times(E).data(), E);
        /* Ds holds sum_i c_i D_i sh_i s_i, then sum_g A_g S_g, at each event time */
        for (int e = 0; e < E; e++)
            finish(in, p, &f[(std::size_t) e * p], s2[e], &Ds[(std::size_t) e * 2 * p + p], cs.M,
                   s2[e], &C[(std::size_t) e * p]);
        if (se) *se = unit_se(in, p, f, D2, Ds, 2 * p);
        return;
    }
    column_moments(c, in, cluster, count, cs.S, s2, C);
}

}  // namespace fgs
