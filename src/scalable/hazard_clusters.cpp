/*
 * The clustered moments of the cumulative hazard's influence at every
 * event time e,
 *   s2(e) = sum_g H_g(e)^2,  C(e) = sum_g H_g(e) B_g,
 * H_g = sum_{i in g} H_i the cluster sum of the influences
 * H_i(e) = c_i D_i(e) - f(e)' s_i of hazard.cpp, B_g = info^-1 S_g and
 * S_g = sum_{i in g} s_i.  With A_g(e) = sum_{i in g} c_i D_i(e),
 *   s2 = sum_g A_g^2 - 2 f' sum_g A_g S_g + f' M f,
 *   C  = info^-1 (sum_g A_g S_g - M f),   M = sum_g S_g S_g',
 * so only the sums of A_g^2 and A_g S_g move with e.  Three routes:
 *
 * Each subject its own cluster (no clusters, or none of two subjects):
 * they are D2 and Ds of hazard.cpp, by its running sums (unit_moments),
 * O(n + E), and s2 is cum_haz_se^2 as the fit computes it.
 *
 * Kaplan-Meier weights with clusters: by running sums.  The running form
 * of hazard.cpp writes subject i's term as c_i D_i(t) = a_i(t)' u_s(t),
 * u_s = (1, x, Gamma_s, K_s): x the running sum of q through t, Gamma_s(t)
 * = sum_{e <= t} G_s(e) H_s(e) q(e) and K_s = Gamma_s XR_s - YR_s the
 * censoring functions of i's stratum s, and a_i constant between the
 * subject's breakpoints: 0 before its entry, while at risk
 *   a_i = c_i (r_i x_i - y_i, -r_i, chi_i, -1)
 * (x_i, chi_i, y_i: x, XR_s and YR_s at its entry, all 0 without delayed
 * entry), since D_i = -r_i (x - x_i) - K_s + chi_i Gamma_s - y_i, and once
 * it has left (A_i, 0, B_i, 0), D_i = A_i + B_i Gamma_s.  Stack the
 * functions of all strata, U = (1, x, Gamma_0, K_0, ..., Gamma_{S-1},
 * K_{S-1}) of length 2 + 2S: a cluster's sum A_g = a_g' U, a_g the sum of
 * its members' coefficients placed at their strata, and
 *   sum_g A_g^2 = U' Q U,  Q = sum_g a_g a_g',
 *   sum_g A_g S_g = P U,   P = sum_g S_g a_g'.
 * When a member of g passes a breakpoint, a_g is summed afresh from its
 * members and its terms in Q and P replaced: O((2 + 2 k_g)^2 + p (2 +
 * 2 k_g)) for a cluster spanning k_g strata.  Q and P are compensated
 * sums (sums.h) from which each product leaves exactly as it came, so
 * that they stay the sums of the clusters' current terms.  When the
 * running form moves the origin of x and Gamma_s (KmTermObserver::forget)
 * only the constant's coefficients move: the members' constants are
 * restated, the constant's row of Q and column of P built afresh from
 * them, O(n + count (k_g + p)).  At each event time the form costs
 * (2 + 2S)^2 + p (2 + 2S); with many strata that exceeds the n of a
 * column, and then the columns are taken instead.
 *
 * Otherwise (Cox weights, or the strata too many): the influence columns
 * of hazard_columns, a block of event times at a time (on the data's
 * threads for Cox weights), summed by cluster before they are squared;
 * no n x E matrix is formed.
 */
#include <algorithm>

#include "engine.h"
#include "hazard.h"
#include "sums.h"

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
    for (int i = 0; i < c.data.n; i++)
        for (int a = 0; a < p; a++)
            cs.S[(std::size_t) cluster[i] * p + a] += in.s[(std::size_t) i * p + a];
    for (int g = 0; g < count; g++)
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++)
                cs.M[a * p + b] += cs.S[(std::size_t) g * p + a] * cs.S[(std::size_t) g * p + b];
    return cs;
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

/* Kaplan-Meier with clusters: Q and P of the block comment, kept as the
 * running form of hazard.cpp tells of the subjects' coefficients, and s2,
 * C formed at each event time.  Each subject's coefficients are noted as
 * told; a cluster whose members' coefficients moved is marked, and at the
 * next event time its sum a_g is formed afresh from its members and its
 * terms in Q and P replaced: the products it had added taken out, bit for
 * bit, and the new ones added, so that, the sums being compensated
 * (sums.h), Q and P stay the sums of the clusters' current terms however
 * large the terms that have come and gone.  The constant's row of Q (Q0)
 * and column of P (P0) are kept apart, as they alone move with the
 * origin: when it moves, the members' constants are restated and Q0 and
 * P0 built afresh from them, O(n + count p), the rest of Q and P
 * standing.  The subjects' coefficients sit in the order of the clusters
 * (at[i] is subject i's place), so that a cluster's members are read
 * together. */
class ClusterForm : public KmTermObserver {
public:
    ClusterForm(const Context& c, const HazardInputs& in, const std::vector<int>& cluster,
                int count, const ClusterScores& cs, std::vector<double>& s2,
                std::vector<double>& C)
        : c(c),
          in(in),
          cluster(cluster),
          cs(cs),
          p(c.data.p),
          D(2 + 2 * c.data.nstrata),
          s2(s2),
          C(C),
          first(count + 1, 0),
          start(count + 1, 0),
          at(c.data.n),
          own(c.data.n),
          marked(count, 1),
          member((std::size_t) c.data.n * 4, 0.0),
          Q((std::size_t) D * D),
          P((std::size_t) p * D),
          Q0(D),
          P0(p),
          zero((std::size_t) std::max(D * D, p * D)),
          U(D),
          AS(p),
          f(beta_directions(c, in, all_event_times(c.m.E).data(), c.m.E))
    {
        place_strata(count);
        for (int g = 0; g < count; g++) stale.push_back(g);
    }

    /* The form costs more per event time than a column. */
    static bool too_wide(const Context& c)
    {
        const double D = 2.0 + 2.0 * c.data.nstrata;
        return D * D + c.data.p * D > (double) c.data.n;
    }

    void coefficients(int i, const double* a) override
    {
        std::copy(a, a + 4, &member[(std::size_t) at[i] * 4]);
        const int g = cluster[i];
        if (marked[g]) return;
        marked[g] = 1;
        stale.push_back(g);
        /* what renew reads, on its way while the running form goes on */
        __builtin_prefetch(&first[g]);
        __builtin_prefetch(&start[g]);
        __builtin_prefetch(&cs.S[(std::size_t) g * p]);
    }

    /* The marked clusters renewed at the old origin; then, in one sweep,
     * the members' constants restated for the new one, each cluster's
     * constant summed afresh from them, and Q0 and P0 built anew. */
    void forget(double shift, const double* G0) override
    {
        renew_marked();
        Q0 = CompensatedSums(D);
        P0 = CompensatedSums(p);
        const int count = (int) start.size() - 1;
        for (int g = 0; g < count; g++) {
            const int b0 = first[g];
            double c0 = 0.0;
            for (int x = start[g]; x < start[g + 1]; x++) {
                double* m = &member[(std::size_t) x * 4];
                m[0] += shift * m[1] + G0[(slot_fun[own[x]] - 2) / 2] * m[2];
                c0 += m[0];
            }
            coef[b0] = c0;
            if (c0 == 0.0) continue;
            for (int v = b0; v < first[g + 1]; v++)
                if (coef[v] != 0.0) Q0.add(slot_fun[v], coef[b0] * coef[v]);
            for (int b = 0; b < p; b++) P0.add(b, cs.S[(std::size_t) g * p + b] * c0);
        }
    }

    void event_time(int e, double x, const double* gamma, const double* K) override
    {
        renew_marked();
        U[0] = 1.0;
        U[1] = x;
        for (int s = 0; s + 1 < D / 2; s++) {
            U[2 + 2 * s] = gamma[s];
            U[3 + 2 * s] = K[s];
        }
        double A2 = 0.0;
        for (int u = 0; u < D; u++) {
            double row = 0.0;
            for (int v = u + 1; v < D; v++) row += q(u, v) * U[v];
            A2 += U[u] * (q(u, u) * U[u] + 2.0 * row);
        }
        for (int b = 0; b < p; b++) {
            AS[b] = P0.minus(zero, b);
            for (int v = 1; v < D; v++) AS[b] += P.minus(zero, (std::size_t) b * D + v) * U[v];
        }
        finish(in, p, &f[(std::size_t) e * p], A2, AS.data(), cs.M, s2[e], &C[(std::size_t) e * p]);
    }

private:
    const Context& c;
    const HazardInputs& in;
    const std::vector<int>& cluster;
    const ClusterScores& cs;
    const int p, D;
    std::vector<double>&s2, &C;
    /* cluster g's slots first[g] .. first[g + 1] - 1: the functions 1, x,
     * then Gamma_s, K_s of each stratum s it spans, slot_fun the index of
     * each in U and coef the cluster's coefficient there (as last added
     * to Q and P); its members at the places start[g] .. start[g + 1] - 1,
     * own[x] the slot of Gamma_s for the stratum of the member at place
     * x, member[x] its coefficients (as last told, the constant restated
     * since) */
    std::vector<int> first, start, at, own, slot_fun;
    std::vector<char> marked;
    std::vector<int> stale;
    std::vector<double> coef, fresh, member;
    /* Q by its upper triangle, entry (u, w) at u * D + w, and P, entry
     * (b, w) at b * D + w, for u, w > 0; Q0 and P0 at w and b */
    CompensatedSums Q, P, Q0, P0, zero;
    std::vector<double> U, AS;
    const std::vector<double> f;

    /* The term was of entry y of sums becomes now. */
    static void replace(CompensatedSums& sums, std::size_t y, double was, double now)
    {
        if (was == now) return;
        if (was != 0.0) sums.add(y, -was);
        if (now != 0.0) sums.add(y, now);
    }

    double q(int u, int w) const
    {
        return u == 0 ? Q0.minus(zero, w) : Q.minus(zero, (std::size_t) u * D + w);
    }

    /* Cluster g's sum a_g afresh from its members' coefficients, and its
     * terms in Q and P replaced. */
    void renew(int g)
    {
        const int b0 = first[g], k = first[g + 1] - b0;
        fresh.assign(k, 0.0);
        for (int x = start[g]; x < start[g + 1]; x++) {
            const double* m = &member[(std::size_t) x * 4];
            fresh[0] += m[0];
            fresh[1] += m[1];
            fresh[own[x] - b0] += m[2];
            fresh[own[x] - b0 + 1] += m[3];
        }
        const double* old = &coef[b0];
        const double* S = &cs.S[(std::size_t) g * p];
        for (int v = 0; v < k; v++) {
            const int u = slot_fun[b0 + v];
            for (int w = v; w < k; w++) {
                const int y = slot_fun[b0 + w];
                if (u == 0)
                    replace(Q0, y, old[v] * old[w], fresh[v] * fresh[w]);
                else
                    replace(Q, (std::size_t) u * D + y, old[v] * old[w], fresh[v] * fresh[w]);
            }
            if (old[v] == fresh[v]) continue;
            for (int b = 0; b < p; b++) {
                if (u == 0)
                    replace(P0, b, S[b] * old[v], S[b] * fresh[v]);
                else
                    replace(P, (std::size_t) b * D + u, S[b] * old[v], S[b] * fresh[v]);
            }
        }
        std::copy(fresh.begin(), fresh.end(), &coef[b0]);
    }

    void renew_marked()
    {
        for (int g : stale) {
            renew(g);
            marked[g] = 0;
        }
        stale.clear();
    }

    /* The places of the subjects, by cluster and in order within each, and
     * the slots of each cluster, its strata in ascending order, each
     * cluster's strata marked with its number. */
    void place_strata(int count)
    {
        const int n = c.data.n;
        std::vector<int> mark(c.data.nstrata, -1), strata, list(n);
        for (int i = 0; i < n; i++) start[cluster[i] + 1]++;
        for (int g = 0; g < count; g++) start[g + 1] += start[g];
        std::vector<int> fill(start.begin(), start.end() - 1);
        for (int i = 0; i < n; i++) {
            at[i] = fill[cluster[i]]++;
            list[at[i]] = i;
        }
        for (int g = 0; g < count; g++) {
            first[g] = (int) slot_fun.size();
            slot_fun.push_back(0);
            slot_fun.push_back(1);
            strata.clear();
            for (int x = start[g]; x < start[g + 1]; x++) {
                const int s = c.data.st(list[x]);
                if (mark[s] != g) strata.push_back(s);
                mark[s] = g;
            }
            std::sort(strata.begin(), strata.end());
            for (int s : strata) {
                slot_fun.push_back(2 + 2 * s);
                slot_fun.push_back(3 + 2 * s);
            }
            for (int x = start[g]; x < start[g + 1]; x++)
                own[x] = first[g] + 2 +
                         2 * (int) (std::lower_bound(strata.begin(), strata.end(),
                                                     c.data.st(list[x])) -
                                    strata.begin());
        }
        first[count] = (int) slot_fun.size();
        coef.assign(slot_fun.size(), 0.0);
    }
};

/* The influence columns a block of event times at a time, summed by
 * cluster (each subject its own when cluster is empty). */
void column_moments(const Context& c, const HazardInputs& in, const std::vector<int>& cluster,
                    int count, const ClusterScores& cs, std::vector<double>& s2,
                    std::vector<double>& C)
{
    const int E = c.m.E, n = c.data.n, p = c.data.p;
    const int width = (int) std::max<std::size_t>(1, std::min<std::size_t>(64, (1u << 22) / n));
    const std::vector<double> f = beta_directions(c, in, all_event_times(E).data(), E);
    std::vector<double> sums;
    for (int y0 = 0; y0 < E; y0 += width) {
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
                ss += h[g] * h[g];
                for (int a = 0; a < p; a++) hs[a] += h[g] * cs.S[(std::size_t) g * p + a];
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

/* Whether no two subjects share a cluster. */
bool singletons(const std::vector<int>& cluster, int count)
{
    std::vector<char> seen(count, 0);
    for (int g : cluster) {
        if (seen[g]) return false;
        seen[g] = 1;
    }
    return true;
}

}  // namespace

/* The three routes of the block comment, chosen by the censoring model,
 * the clusters and the number of strata; the first two have the running
 * sums of hazard_se, and give it into se. */
void hazard_cluster_moments(const Context& c, const HazardInputs& in,
                            const std::vector<int>& cluster, int count, std::vector<double>& s2,
                            std::vector<double>& C, std::vector<double>* se)
{
    const int E = c.m.E, p = c.data.p, n = c.data.n;
    s2.assign(E, 0.0);
    C.assign((std::size_t) E * p, 0.0);
    std::vector<double> D2, Ds;
    if ((cluster.empty() || singletons(cluster, count)) && unit_moments(c, in, D2, Ds)) {
        const std::vector<double> f = beta_directions(c, in, all_event_times(E).data(), E);
        for (int e = 0; e < E; e++)
            finish(in, p, &f[(std::size_t) e * p], D2[e], &Ds[(std::size_t) e * p], in.meat, s2[e],
                   &C[(std::size_t) e * p]);
        if (se) *se = unit_se(c, in, D2, Ds);
        return;
    }
    std::vector<int> own;
    const std::vector<int>& g = cluster.empty() ? own : cluster;
    if (cluster.empty()) {
        own.resize(n);
        for (int i = 0; i < n; i++) own[i] = i;
        count = n;
    }
    const ClusterScores cs = cluster_scores(c, in, g, count);
    if (!c.data.cox && !ClusterForm::too_wide(c)) {
        ClusterForm form(c, in, g, count, cs, s2, C);
        km_observe(c, in, form, D2, Ds);
        if (se) *se = unit_se(c, in, D2, Ds);
        return;
    }
    column_moments(c, in, cluster, count, cs, s2, C);
}

}  // namespace fgs
