/*
 * The standard error and the influence of the cumulative baseline hazard
 * for Cox weights (see hazard.cpp for the notation): without the
 * correction D2 and Ds from the pair sums of cox_hazard_sums; with it the
 * tables of the censoring term (CoxTables), the influence columns of a
 * stratum in closed form (CoxColumns), the subjects still at risk summed
 * once (AtRiskSums), and those that have left either by series in blocks
 * of event times (hazard_cox_left.cpp) or from their columns a block of
 * event times at a time.  A subject has left once its censoring
 * martingale has ended (Model::cens_seen_from); under the left limits
 * the subjects at an event's own time are between the two, and
 * AtRiskSums adds them at that event time.
 */
#include <algorithm>
#include <functional>
#include <memory>

#include "engine.h"
#include "hazard.h"
#include "hazard_cox.h"
#include "lanes.h"
#include "routes.h"
#include "sums.h"
#include "threads.h"

namespace fgs {

/* The tables of CoxTables (hazard_cox.h), one pass of pair sums per
 * stratum with competing subjects. */
CoxTables cox_tables(const Context& c, const HazardInputs& in)
{
    const Data& data = c.data;
    const Model& m = c.m;
    const int E = m.E, pc = data.pc, S = data.nstrata;
    CoxTables tb;
    tb.v.assign((std::size_t) data.n * pc, 0.0);
    Pace pace;
    for (int i = 0; i < data.n; i++) {
        pace.step((std::size_t) pc * pc);
        for (int x = 0; x < pc; x++)
            for (int y = 0; y < pc; y++)
                tb.v[(std::size_t) i * pc + x] +=
                    in.omega_inv[x * pc + y] * m.Uc[(std::size_t) i * pc + y];
    }
    std::vector<double> gb((std::size_t) E * pc, 0.0);
    tb.P.assign(S, {});
    tb.PH.assign(S, {});
    tb.KA.assign(S, {});
    for (int s = 0; s < S; s++) {
        if (c.comps[s].empty()) continue;
        std::vector<double>&P = tb.P[s], &PH = tb.PH[s], &KA = tb.KA[s];
        P.assign(E + 1, 0.0);
        PH.assign(E + 1, 0.0);
        KA.assign(E + 1, 0.0);
        int g = c.seg.start[s];
        double HA = 0.0;
        cox_stratum_sums(
            data, c.t, m, c.seg, s, c.comps[s], in.moments.r, 2 + 3 * pc,
            [&](int j, double* v) {
                const double rc = m.rc_at(j);
                v[0] = rc;
                for (int x = 0; x < pc; x++) {
                    v[1 + x] = rc * data.zc(j, x);
                    v[1 + pc + x] = rc * data.zc(j, x) * m.Lown[j];
                    v[1 + 2 * pc + x] = rc * m.Zown[(std::size_t) j * pc + x];
                }
                v[1 + 3 * pc] = rc * m.Hown[j];
            },
            [&](int e0, int e1, const double* tot) {
                for (int e = e0; e < e1; e++) {
                    while (g + 1 < c.seg.start[s + 1] && c.seg.seg_first[g + 1] <= e) g++;
                    const double q = in.es.q[e], L = c.seg.lambda[g];
                    P[e + 1] = P[e] + q * tot[0];
                    PH[e + 1] = PH[e] + c.seg.hc[g] * q * tot[0];
                    HA += q * tot[1 + 3 * pc];
                    KA[e + 1] = HA - PH[e + 1];
                    for (int x = 0; x < pc; x++)
                        gb[(std::size_t) e * pc + x] +=
                            q * (L * tot[1 + x] - tot[1 + pc + x] -
                                 c.seg.zc[(std::size_t) g * pc + x] * tot[0] + tot[1 + 2 * pc + x]);
                }
            });
    }
    tb.Gb.assign((std::size_t) E * pc, 0.0);
    for (int x = 0; x < pc; x++)
        for (int e = 0; e < E; e++)
            tb.Gb[(std::size_t) x * E + e] =
                (e > 0 ? tb.Gb[(std::size_t) x * E + e - 1] : 0.0) + gb[(std::size_t) e * pc + x];
    return tb;
}

/* The constants of subject i's term once it has left (hazard_cox.h). */
LeftTerms left_terms(const Context& c, const HazardInputs& in, const CoxTables* tb, int s, int i,
                     int col)
{
    const Model& m = c.m;
    const int eb = m.cens_seen_from(c.t.kidx[i]);
    LeftTerms L{0.0, 0.0, 0.0};
    if (col >= 0) martingale_at(c, in, i, &col, 1, &L.K);
    if (!tb) return L;
    const double cprime = c.data.censored(i) && m.Y[i] > 0.0 ? 1.0 / m.Y[i] : 0.0;
    L.rho = m.rc_at(i);
    L.f = cprime - L.rho * m.Hdone_at(i);
    L.K -= L.f * tb->P[s][eb] + L.rho * tb->PH[s][eb];
    return L;
}

namespace {

/* Cox: the influence columns of one stratum s at a set of event times.
 * BB holds r_j R_j of the stratum's competing subjects (rows `stride`
 * apart).  With the correction the pairing of pairing.h takes a closed
 * form: for column t and subject m, with g the competing subjects before
 * m (under the left limits with those at m's time), F_g(t) = sum_{j in
 * g} rc_j r_j R_j(t), H_g(t) the same weighted by Hc_s(k_j) (Hown_j), and
 * e_m = cens_seen_from(k_m),
 *   PA - Pal  = F_g(t) - P(min(e_m, t + 1)),
 *   Psi - Phi = H_g(t) - PH(min(e_m, t + 1)),
 * and the coefficients add Gb(t)' v_m.  While m is still at risk (t <
 * e_m) the first is 0 and the second the same for every such m, kappa(t)
 * = H_all(t) - PH(t + 1). */
class CoxColumns {
public:
    CoxColumns(const Context& c, const HazardInputs& in, const CoxTables* tb, int s,
               const int* cols, int count)
        : c(c), in(in), tb(tb), s(s), cols(cols), count(count), pairing(tb && !c.comps[s].empty())
    {
        if (!tb) return;
        const int pc = c.data.pc;
        gb.resize((std::size_t) pc * count);
        for (int x = 0; x < pc; x++)
            for (int y = 0; y < count; y++)
                gb[(std::size_t) x * count + y] = tb->Gb[(std::size_t) x * c.m.E + cols[y]];
    }

    /* Calls visit(i, from, own) for the stratum's subjects list[x0 .. x1)
     * in time order (x0 the first of its time), F and H then holding the
     * sums over the competing subjects before subject i (under the left
     * limits, with those at its time); from is 0, or (left_only) the first
     * column that its censoring martingale has ended by, own its row of BB
     * or null.  arrive(i) comes first at each distinct time, i its first
     * subject, F and H then over the competing subjects of the times
     * before.  F and H enter as the sums over the competing subjects
     * before list[x0] and leave as the sums over those before list[x1]'s
     * time; BB holds the rows of the competing subjects among list[x0 ..
     * x1), the first of them comps[s][g0]. */
    template <class Visit, class Arrive>
    void run(int x0, int x1, int g0, const double* BB, double* F, double* H, bool left_only,
             Visit visit, Arrive arrive) const
    {
        const int* list = c.members.list.data() + c.members.start[s];
        int g = g0, passed = g0;  // competing subjects added to F and H, and walked past
        Pace pace;
        auto add_passed = [&] {
            for (; g < passed; g++)
                add_competing(BB + (std::size_t)(g - g0) * count, c.comps[s][g], F, H);
        };
        for (int x = x0; x < x1; x++) {
            pace.step((std::size_t) 4 * count);
            const int i = list[x], k = c.t.kidx[i];
            if (x == x0 || c.t.kidx[list[x - 1]] != k) {
                add_passed();
                arrive(i);
                if (c.m.cens_left) {
                    int end = x;
                    while (end < x1 && c.t.kidx[list[end]] == k) end++;
                    passed += rows_in(x, end);
                    add_passed();
                }
            }
            const int from = left_only ? first_column(c.m.cens_seen_from(k)) : 0;
            const double* own =
                c.comp_pos[i] >= 0 ? BB + (std::size_t)(c.comp_pos[i] - g0) * count : nullptr;
            visit(i, from, own);
            if (!c.m.cens_left) passed += own != nullptr;
        }
        add_passed();
    }

    /* D_i at the columns from `from` on into D. */
    void subject(int i, int from, const double* F, const double* H, const double* own,
                 double* D) const
    {
        const Left L = left_terms(i, own);
        const int left = std::max(from, L.left);
        /* still at risk: weight 1, no event yet, the caps at the column;
         * PA - Pal is 0 there, and is not formed as F - P, whose rounding
         * f = c'_m - rho_m Hc would multiply by 1 / Y(k_m) */
        martingale_at(c, in, i, cols + from, left - from, D + from);
        for (int y = from; y < left; y++) {
            if (pairing) D[y] += L.rho * (H[y] - tb->PH[s][cols[y] + 1]);
            D[y] += coefficients_part(L, y);
        }
        for (int y = left; y < count; y++) D[y] = left_value(L, F, H, y);
    }

    /* Adds sh_i c_i^2 D_i^2 and c_i D_i sh_i s_i at the columns from `from`
     * on, all at or after subject i's time, into acc ((1 + p) x count). */
    void accumulate(int i, int from, const double* F, const double* H, const double* own,
                    double* acc) const
    {
        const int p = c.data.p, pc = c.data.pc;
        const Left L = left_terms(i, own);
        const double* si = &in.shared[(std::size_t) i * p];
        const double w = c.data.wt(i), share = c.data.square_share(i);
        int y = from;
        for (; y + 2 <= count; y += 2) {
            v2d D = splat2(L.K) + splat2(L.f) * load2(F + y) + splat2(L.rho) * load2(H + y);
            if (L.v)
                for (int x = 0; x < pc; x++)
                    D += load2(&gb[(std::size_t) x * count + y]) * splat2(L.v[x]);
            if (L.own) D -= load2(L.own + y);
            D = splat2(w) * D;
            store2(acc + y, load2(acc + y) + splat2(share) * D * D);
            for (int a = 0; a < p; a++) {
                double* to = acc + (std::size_t)(1 + a) * count + y;
                store2(to, load2(to) + D * splat2(si[a]));
            }
        }
        for (; y < count; y++) {
            const double D = w * left_value(L, F, H, y);
            acc[y] += share * D * D;
            for (int a = 0; a < p; a++) acc[(std::size_t)(1 + a) * count + y] += D * si[a];
        }
    }

    /* The competing subjects (comps[s]) among list[x0 .. x1). */
    int rows_in(int x0, int x1) const
    {
        const int* list = c.members.list.data() + c.members.start[s];
        int rows = 0;
        for (int x = x0; x < x1; x++) rows += c.comp_pos[list[x]] >= 0;
        return rows;
    }

    /* The first column at or after event time e. */
    int first_column(int e) const { return (int) (std::lower_bound(cols, cols + count, e) - cols); }

    /* F and H move on past the competing subject j, whose row of BB is b. */
    void add_competing(const double* b, int j, double* F, double* H) const
    {
        if (!pairing) return;
        const double w = c.data.wt(j);
        axpy(F, b, w * c.m.rc_at(j), count);
        axpy(H, b, w * c.m.rc_at(j) * c.m.Hown[j], count);
    }

    /* With delayed entry, the term subject i gains at its entry (pairing.h)
     * at every column into out, F and H then holding the sums over the
     * competing subjects up to the entry:
     *   rc_i (Hc(ent) (F(t) - P(e)) - (H(t) - PH(e))),  e = min(ein_i, t + 1). */
    void entry_term(int i, const double* F, const double* H, double* out) const
    {
        const double rho = c.m.rc_at(i), Hent = c.m.Hent_at(i);
        for (int y = 0; y < count; y++) {
            const int e = std::min(c.m.ein_at(i), cols[y] + 1);
            out[y] = pairing ? rho * (Hent * (F[y] - tb->P[s][e]) - (H[y] - tb->PH[s][e])) : 0.0;
        }
    }

    /* kappa at every column into out, from H over all the competing
     * subjects. */
    void kappa(const double* H, double* out) const
    {
        for (int y = 0; y < count; y++) out[y] = pairing ? H[y] - tb->PH[s][cols[y] + 1] : 0.0;
    }

private:
    const Context& c;
    const HazardInputs& in;
    const CoxTables* tb;
    const int s;
    const int* cols;
    const int count;
    const bool pairing;

    std::vector<double> gb;  // Gb at the columns, by coefficient

    /* Subject i from its time on: D_i(t) = K + f F(t) + rho H(t) - r_i R_i(t)
     * + Gb(t)' v_i, its martingale part (without the competing part) and
     * the caps constant. */
    struct Left {
        double K, f, rho;
        const double* own;
        const double* v;
        int left;  // the first column its censoring martingale has ended by
    };
    Left left_terms(int i, const double* own) const
    {
        const int left = first_column(c.m.cens_seen_from(c.t.kidx[i]));
        const LeftTerms T =
            fgs::left_terms(c, in, pairing ? tb : nullptr, s, i, left < count ? cols[left] : -1);
        return Left{T.K, T.f, T.rho, own, tb ? &tb->v[(std::size_t) i * c.data.pc] : nullptr, left};
    }
    double coefficients_part(const Left& L, int y) const
    {
        double v = 0.0;
        if (L.v)
            for (int x = 0; x < c.data.pc; x++) v += gb[(std::size_t) x * count + y] * L.v[x];
        return v;
    }
    double left_value(const Left& L, const double* F, const double* H, int y) const
    {
        double v = L.K + L.f * F[y] + L.rho * H[y];
        if (L.v)
            for (int x = 0; x < c.data.pc; x++) v += gb[(std::size_t) x * count + y] * L.v[x];
        return L.own ? v - L.own[y] : v;
    }
};

/* Cox with the correction: sums over the subjects still at risk at each
 * event time t (those with events_before(k_i) > t), for the part of D2
 * and Ds of those subjects, D_i(t) = -r_i Mq(t + 1) + rc_i kappa_s(t) +
 * Gb(t)' v_i.  Over all strata per event time (E rows): r^2, r v, v v',
 * r s, v s'; per stratum with competing subjects, after each of its
 * subjects in time order (rows from its first subject on): rc^2, rc r,
 * rc v, rc s; the products of two terms of c_i D_i weighed by sh_i, s
 * the shared rows sh_i s_i.  Under the left limits the subjects at t's
 * own time, whose censoring martingales have not ended at t, are added
 * one by one (tied()). */
class AtRiskSums {
public:
    AtRiskSums(const Context& c, const HazardInputs& in, const CoxTables& tb)
        : c(c),
          in(in),
          tb(tb),
          p(c.data.p),
          pc(c.data.pc),
          W(1 + pc + pc * pc + p + pc * p),
          V(2 + pc + p),
          all((std::size_t)(c.m.E + 1) * W, 0.0),
          own(c.data.nstrata)
    {
        for (int s = 0; s < c.data.nstrata; s++)
            if (!c.comps[s].empty()) paired.push_back(s);
        slot.assign(c.data.nstrata, -1);
        for (std::size_t z = 0; z < paired.size(); z++) slot[paired[z]] = (int) z;
        std::vector<double> run(W, 0.0), row(W);
        Pace pace;
        for (int i = c.data.n - 1, e = c.m.E - 1; e >= 0; e--) {
            pace.step(W);
            for (; i >= 0 && c.m.events_before(c.t.kidx[i]) > e; i--) {
                pace.step(2 * W);
                global_row(i, row.data());
                for (int x = 0; x < W; x++) run[x] += row[x];
            }
            std::copy(run.begin(), run.end(), all.begin() + (std::size_t) e * W);
        }
        for (int s : paired) {
            const int a = c.members.start[s], b = c.members.start[s + 1];
            std::vector<double>& o = own[s];
            o.assign((std::size_t)(b - a + 1) * V, 0.0);
            for (int x = b - 1; x >= a; x--) {
                pace.step(V);
                const int i = c.members.list[x];
                const double w = c.data.wt(i), rc = w * c.m.rc_at(i),
                             share = c.data.square_share(i);
                double* to = &o[(std::size_t)(x - a) * V];
                const double* from = to + V;
                to[0] = from[0] + share * rc * rc;
                to[1] = from[1] + share * rc * (w * in.moments.r[i]);
                for (int y = 0; y < pc; y++)
                    to[2 + y] = from[2 + y] + share * rc * (w * tb.v[(std::size_t) i * pc + y]);
                for (int y = 0; y < p; y++)
                    to[2 + pc + y] = from[2 + pc + y] + rc * in.shared[(std::size_t) i * p + y];
            }
        }
    }

    /* The strata with competing subjects, whose subjects at risk carry
     * kappa. */
    const std::vector<int>& strata() const { return paired; }

    /* Adds the subjects at risk at the event times block[0 .. count)
     * (ascending) to D2 and Ds; kappa(z, y) for the stratum strata()[z]
     * at block[y].  The strata's terms are taken a stratum at a time over
     * the block, which reads each stratum's sums in order, and each event
     * time's sum gains them in the order of the strata, as one event time
     * at a time would add them. */
    template <class Kappa>
    void add(const int* block, int count, Kappa kappa, std::vector<double>& D2,
             std::vector<double>& Ds) const
    {
        const int E = c.m.E;
        std::vector<double> q(count), X(count), Gb((std::size_t) count * pc);
        for (int y = 0; y < count; y++) {
            const int t = block[y];
            X[y] = in.es.Mq[t + 1];
            double* g = &Gb[(std::size_t) y * pc];
            for (int x = 0; x < pc; x++) g[x] = tb.Gb[(std::size_t) x * E + t];
            const double* a = &all[(std::size_t) t * W];
            const double *rv = a + 1, *vv = rv + pc, *rs = vv + pc * pc, *vs = rs + p;
            q[y] = X[y] * X[y] * a[0];
            for (int x = 0; x < pc; x++) {
                q[y] -= 2.0 * X[y] * g[x] * rv[x];
                for (int z = 0; z < pc; z++) q[y] += g[x] * vv[x * pc + z] * g[z];
            }
            for (int b = 0; b < p; b++) {
                double v = -X[y] * rs[b];
                for (int x = 0; x < pc; x++) v += g[x] * vs[x * p + b];
                Ds[(std::size_t) t * p + b] += v;
            }
        }
        for (std::size_t z = 0; z < paired.size(); z++) {
            const int s = paired[z];
            const int* list = c.members.list.data() + c.members.start[s];
            const int n_s = c.members.start[s + 1] - c.members.start[s];
            int x0 = 0;
            for (int y = 0; y < count; y++) {
                const int t = block[y];
                while (x0 < n_s && c.m.events_before(c.t.kidx[list[x0]]) <= t) x0++;
                const double k = kappa(z, y), *g = &Gb[(std::size_t) y * pc];
                const double* o = &own[s][(std::size_t) x0 * V];
                double lin = -X[y] * o[1];
                for (int x = 0; x < pc; x++) lin += g[x] * o[2 + x];
                q[y] += k * k * o[0] + 2.0 * k * lin;
                for (int b = 0; b < p; b++) Ds[(std::size_t) t * p + b] += k * o[2 + pc + b];
            }
        }
        for (int y = 0; y < count; y++) {
            const int t = block[y];
            if (c.m.cens_left)
                tied(
                    t, [&](std::size_t z) { return kappa(z, y); }, &Gb[(std::size_t) y * pc], q[y],
                    &Ds[(std::size_t) t * p]);
            D2[t] += q[y];
        }
    }

private:
    const Context& c;
    const HazardInputs& in;
    const CoxTables& tb;
    const int p, pc, W, V;
    std::vector<double> all;
    std::vector<std::vector<double>> own;
    std::vector<int> paired, slot;  // slot: a stratum's place in paired, or -1

    /* Under the left limits, the subjects whose time is that of event time
     * t, through its event in their martingales and still at risk for the
     * censorings at their time: D_i(t) = hm_i(t) + rc_i kappa_s(t) + Gb(t)'
     * v_i, added into q and Ds, the square of c_i D_i weighed by sh_i and
     * paired with the shared row sh_i s_i, as in global_row(). */
    template <class Kappa>
    void tied(int t, Kappa kappa, const double* Gb, double& q, double* Ds) const
    {
        const int k = c.m.ek[t];
        for (int i = c.t.first[k]; i < c.t.first[k + 1]; i++) {
            double D;
            martingale_at(c, in, i, &t, 1, &D);
            const int z = slot[c.data.st(i)];
            if (z >= 0) D += c.m.rc_at(i) * kappa(z);
            for (int x = 0; x < pc; x++) D += Gb[x] * tb.v[(std::size_t) i * pc + x];
            D *= c.data.wt(i);
            q += c.data.square_share(i) * D * D;
            for (int b = 0; b < p; b++) Ds[b] += D * in.shared[(std::size_t) i * p + b];
        }
    }

    /* The terms of c_i D_i: r and v carry the case weight c_i, s_i has it
     * (and the shared rows sh_i); the squares weigh sh_i. */
    void global_row(int i, double* row) const
    {
        const double w = c.data.wt(i), r = w * in.moments.r[i], share = c.data.square_share(i);
        const double* v0 = &tb.v[(std::size_t) i * pc];
        const double* si = &in.shared[(std::size_t) i * p];
        row[0] = share * r * r;
        for (int x = 0; x < pc; x++) {
            const double vx = w * v0[x];
            row[1 + x] = share * r * vx;
            for (int y = 0; y < pc; y++) row[1 + pc + x * pc + y] = share * vx * (w * v0[y]);
            for (int b = 0; b < p; b++) row[1 + pc + pc * pc + p + x * p + b] = vx * si[b];
        }
        for (int b = 0; b < p; b++) row[1 + pc + pc * pc + b] = r * si[b];
    }
};

/* The subjects that have left of the strata that take the segment form
 * or the series (added into D2 and Ds, marked in by_series), and the
 * walks of the competing subjects of the others, which take the
 * columns. */
std::vector<std::unique_ptr<HazardWalk>> left_by_forms(const Context& c, const HazardInputs& in,
                                                       const CoxTables& tables,
                                                       std::vector<char>& by_series,
                                                       std::vector<double>& D2,
                                                       std::vector<double>& Ds)
{
    const int S = c.data.nstrata;
    left_segment_moments(c, in, tables, by_series, D2, Ds);
    for (int s = 0; s < S && pair_route(c.data) == PairRoute::series; s++) {
        if (c.members.start[s + 1] == c.members.start[s] || by_series[s]) continue;
        by_series[s] = left_series_moments(c, in, tables, s, D2, Ds);
    }
    std::vector<std::unique_ptr<HazardWalk>> walks(S);
    for (int s = 0; s < S; s++)
        if (c.members.start[s + 1] > c.members.start[s] && !by_series[s])
            walks[s].reset(
                new HazardWalk(c.data, c.t, c.m, c.seg, s, c.comps[s], in.moments.r, in.es.Mq));
    return walks;
}

/* The threads' sums of the columns at the event times block[0 .. count)
 * ((1 + p) x count each, D2's row first), in thread order, into D2 and
 * Ds. */
void add_threads_sums(const std::vector<std::vector<double>>& acc, const int* block, int count,
                      int p, std::vector<double>& D2, std::vector<double>& Ds)
{
    for (int y = 0; y < count; y++) {
        const int e = block[y];
        for (const std::vector<double>& a : acc) {
            D2[e] += a[y];
            for (int b = 0; b < p; b++)
                Ds[(std::size_t) e * p + b] += a[(std::size_t)(1 + b) * count + y];
        }
    }
}

}  // namespace

/* Cox with the correction: D2 and Ds at every event time.  The subjects
 * that have left the risk set: by the segment form of left_segment_moments
 * for the strata where left_route takes it, by the series of
 * left_series_moments for each other stratum where they cost less (neither
 * under exact pairs), otherwise from
 * their influence columns, a block of event times at a time (the walks of
 * the competing subjects carry on from block to block).  Within a block the
 * subjects that have left the risk set by its last event time are cut,
 * at distinct times, into one chunk per thread: each thread walks its
 * chunk's competing subjects, then, with the sums F and H carried over
 * from the chunks before, adds its subjects' columns.  The subjects still
 * at risk come from AtRiskSums, with kappa from those sums or, for a
 * stratum by segments or series, from the tables. */
void cox_column_moments(const Context& c, const HazardInputs& in, std::vector<double>& D2,
                        std::vector<double>& Ds)
{
    const int E = c.m.E, p = c.data.p, S = c.data.nstrata, T = std::max(1, c.data.threads),
              width = 256;
    const std::vector<int> cols = all_event_times(E);
    const CoxTables tables = cox_tables(c, in);
    const AtRiskSums atrisk(c, in, tables);
    D2.assign(E, 0.0);
    Ds.assign((std::size_t) E * p, 0.0);
    std::vector<int> slot(S, -1);
    for (std::size_t z = 0; z < atrisk.strata().size(); z++) slot[atrisk.strata()[z]] = (int) z;
    std::vector<char> by_series;
    const std::vector<std::unique_ptr<HazardWalk>> walks =
        left_by_forms(c, in, tables, by_series, D2, Ds);
    /* the kappa rows of the strata with competing subjects that are walked */
    std::vector<int> walked(atrisk.strata().size(), -1);
    int n_walked = 0;
    for (std::size_t z = 0; z < walked.size(); z++)
        if (walks[atrisk.strata()[z]]) walked[z] = n_walked++;
    std::vector<std::vector<double>> BB(T), w(T), acc(T), dF(T), dH(T);
    std::vector<int> cut(T + 1), g0(T + 1);
    std::vector<double> kappa;
    for (int y0 = 0; y0 < E; y0 += width) {
        safe_point();
        const int count = std::min(width, E - y0);
        const int* block = cols.data() + y0;
        kappa.assign((std::size_t) n_walked * count, 0.0);
        for (int th = 0; th < T; th++) acc[th].assign((std::size_t)(1 + p) * count, 0.0);
        for (int s = 0; s < S; s++) {
            if (!walks[s]) continue;
            const CoxColumns cc(c, in, &tables, s, block, count);
            const int* list = c.members.list.data() + c.members.start[s];
            const int n_s = c.members.start[s + 1] - c.members.start[s];
            const int left =
                (int) (std::partition_point(list, list + n_s,
                                            [&](int i) {
                                                return c.m.cens_seen_from(c.t.kidx[i]) <=
                                                       block[count - 1];
                                            }) -
                       list);
            for (int th = 0; th <= T; th++) {
                int x = (int) ((long long) left * th / T);
                while (x > 0 && x < left && c.t.kidx[list[x]] == c.t.kidx[list[x - 1]]) x++;
                cut[th] = th == 0 ? 0 : std::max(x, cut[th - 1]);
                g0[th] = th == 0 ? 0 : g0[th - 1] + cc.rows_in(cut[th - 1], cut[th]);
            }
            /* the walks' and the columns' products, about */
            const std::size_t work = (std::size_t)(g0[T] + left) * count * (2 + p);
            run_shares(T, work, [&](int th) {
                BB[th].resize((std::size_t)(g0[th + 1] - g0[th]) * count);
                walks[s]->rows(g0[th], g0[th + 1], block, count, BB[th].data(), w[th]);
                dF[th].assign(count, 0.0);
                dH[th].assign(count, 0.0);
                for (int g = g0[th]; g < g0[th + 1]; g++)
                    cc.add_competing(&BB[th][(std::size_t)(g - g0[th]) * count], c.comps[s][g],
                                     dF[th].data(), dH[th].data());
            });
            /* the sums before each chunk, and over all the competing
             * subjects that move in the block */
            std::vector<double> F((std::size_t)(T + 1) * count, 0.0), H(F);
            for (int th = 0; th < T; th++)
                for (int y = 0; y < count; y++) {
                    F[(std::size_t)(th + 1) * count + y] =
                        F[(std::size_t) th * count + y] + dF[th][y];
                    H[(std::size_t)(th + 1) * count + y] =
                        H[(std::size_t) th * count + y] + dH[th][y];
                }
            if (slot[s] >= 0)
                cc.kappa(&H[(std::size_t) T * count],
                         &kappa[(std::size_t) walked[slot[s]] * count]);
            run_shares(T, work, [&](int th) {
                double* a = acc[th].data();
                double* Fth = &F[(std::size_t) th * count];
                double* Hth = &H[(std::size_t) th * count];
                cc.run(
                    cut[th], cut[th + 1], g0[th], BB[th].data(), Fth, Hth, true,
                    [&](int i, int from, const double* own) {
                        cc.accumulate(i, from, Fth, Hth, own, a);
                    },
                    [](int) {});
            });
        }
        add_threads_sums(acc, block, count, p, D2, Ds);
        atrisk.add(
            block, count,
            [&](std::size_t z, int y) {
                const int s = atrisk.strata()[z];
                return by_series[s] ? tables.KA[s][block[y] + 1]
                                    : kappa[(std::size_t) walked[z] * count + y];
            },
            D2, Ds);
    }
}
/* ---- Cox without the correction: pair sums ---- */

/* D2 = sum_i sh_i c_i^2 hm_i^2 and Ds = sum_i c_i hm_i sh_i s_i from running sums
 * over the subjects at risk with weight 1 and over the events, and the
 * competing sums of cox_hazard_sums.  With delayed entry hm_i starts at
 * the entry, -r_i (M - M(entry)) while at risk, M the running sum of q:
 * the sums over the subjects at risk leave out those not entered and carry
 * M(entry) (R2m, Erm).  They are kept over the current rows of the
 * subjects at risk (sums.h), never as differences: squared risk scores
 * span twice the range of the scores, and the rounding of a difference
 * of sums that held a subject far out of scale would swamp them. */
void cox_martingale_moments(const Context& c, const HazardInputs& in, std::vector<double>& D2,
                            std::vector<double>& Ds)
{
    const Data& data = c.data;
    const Model& m = c.m;
    const int E = m.E, p = data.p;
    const std::vector<double>& r = in.moments.r;
    std::vector<double> C1, C2, C3;
    cox_hazard_sums(data, c.t, m, c.seg, c.comps, r, in.es.Mq, in.shared, C1, C2, C3);
    std::vector<double> R2(E, 0.0), Rs((std::size_t) E * p, 0.0), Er(E, 0.0), Ew2(E, 0.0),
        Es((std::size_t) E * p, 0.0), R2m(E, 0.0), Erm(E, 0.0);
    double suf2 = 0.0;
    std::vector<double> sufs(p, 0.0), owns(p), alls(p);
    /* delayed entry: sh c^2 r^2, sh c^2 r^2 M(entry), c r sh s of each subject
     * whose time has passed and whose entry has not */
    const int width = 2 + p;
    TermTotal passed(data.entry ? data.n : 1, width);
    std::vector<double> row(width, 0.0);
    auto put = [&](int i, bool at_risk) {
        const double wr = at_risk ? data.wt(i) * r[i] : 0.0, r2 = data.square_share(i) * wr * wr;
        row[0] = r2;
        row[1] = r2 * in.es.Mq[m.ein_at(i)];
        for (int a = 0; a < p; a++) row[2 + a] = wr * in.shared[(std::size_t) i * p + a];
        passed.set(i, row.data());
    };
    int gone = data.n - 1;  // t.by_entry[gone + 1 ..] are out
    Pace pace;
    for (int k = c.t.K - 1; k >= 0; k--) {
        pace.step((std::size_t) 4 * p * (c.t.first[k + 1] - c.t.first[k]));
        const int e = m.events_before(k);
        const bool is_e = e < m.events_through(k);
        for (; data.entry && gone >= 0 && c.t.entry[gone] >= data.time[c.t.first[k]]; gone--) {
            pace.step(4 * p);
            put(c.t.by_entry[gone], false);
        }
        double own2 = 0.0, all2 = 0.0, ownm = 0.0;
        std::fill(owns.begin(), owns.end(), 0.0);
        std::fill(alls.begin(), alls.end(), 0.0);
        for (int i = c.t.first[k]; i < c.t.first[k + 1]; i++) {
            const double w = data.wt(i), wr = w * r[i], share = data.square_share(i),
                         r2 = share * wr * wr;
            all2 += r2;
            if (m.gpos[i]) own2 += r2;
            if (data.entry && m.gpos[i]) ownm += r2 * in.es.Mq[m.ein_at(i)];
            for (int a = 0; a < p; a++) {
                const double rs = wr * in.shared[(std::size_t) i * p + a];
                alls[a] += rs;
                if (m.gpos[i]) owns[a] += rs;
            }
            if (is_e && m.event[i]) {
                Er[e] += share * w * wr;
                Erm[e] += share * w * wr * in.es.Mq[m.ein_at(i)];
                Ew2[e] += share * w * w;
                for (int a = 0; a < p; a++)
                    Es[(std::size_t) e * p + a] += w * in.shared[(std::size_t) i * p + a];
            }
        }
        if (is_e && !data.entry) {
            R2[e] = suf2 + own2;
            for (int a = 0; a < p; a++) Rs[(std::size_t) e * p + a] = sufs[a] + owns[a];
        } else if (is_e) {
            R2[e] = passed.value(0) + own2;
            R2m[e] = passed.value(1) + ownm;
            for (int a = 0; a < p; a++) Rs[(std::size_t) e * p + a] = passed.value(2 + a) + owns[a];
        }
        suf2 += all2;
        for (int a = 0; a < p; a++) sufs[a] += alls[a];
        for (int i = c.t.first[k]; data.entry && i < c.t.first[k + 1]; i++) put(i, true);
    }
    D2.assign(E, 0.0);
    Ds.assign((std::size_t) E * p, 0.0);
    double W = 0.0;
    std::vector<double> V(p, 0.0);
    for (int e = 0; e < E; e++) {
        const double s0 = in.moments.s0[e];
        if (s0 > 0.0) {
            const double qe = in.es.q[e], M0 = in.es.Mq[e];
            W += -2.0 * M0 * (Er[e] / s0 - qe * R2[e]);
            if (data.entry) W += 2.0 * (Erm[e] / s0 - qe * R2m[e]);
            W += Ew2[e] / (s0 * s0) - 2.0 * qe / s0 * Er[e] + qe * qe * R2[e];
            W += 2.0 * qe * C1[e] + qe * qe * C2[e];
            for (int a = 0; a < p; a++)
                V[a] += Es[(std::size_t) e * p + a] / s0 - qe * Rs[(std::size_t) e * p + a] -
                        qe * C3[(std::size_t) e * p + a];
        }
        D2[e] = W;
        for (int a = 0; a < p; a++) Ds[(std::size_t) e * p + a] = V[a];
    }
}

/* The influence columns D_i at the event times cols (ascending, count of
 * them) of every subject, stratum by stratum, into store(i, D). */
void cox_influence_columns(const Context& c, const HazardInputs& in, const int* cols, int count,
                           const std::function<void(int, const double*)>& store)
{
    CoxTables tables;
    if (in.correction) tables = cox_tables(c, in);
    std::vector<double> BB;
    for (int s = 0; s < c.data.nstrata; s++) {
        HazardWalk(c.data, c.t, c.m, c.seg, s, c.comps[s], in.moments.r, in.es.Mq)
            .next(cols, count, BB);
        const CoxColumns cc(c, in, in.correction ? &tables : nullptr, s, cols, count);
        const int first = c.members.start[s], n_s = c.members.start[s + 1] - first;
        std::vector<double> F(count, 0.0), H(count, 0.0), D(count);
        /* with delayed entry, the entry terms of the subjects that have
         * entered, at their places in time order */
        std::vector<double> at_entry(c.data.entry ? (std::size_t) n_s * count : 0);
        int entered = 0;
        Pace pace;
        cc.run(
            0, n_s, 0, BB.data(), F.data(), H.data(), false,
            [&](int i, int, const double* own) {
                cc.subject(i, 0, F.data(), H.data(), own, D.data());
                if (c.data.entry)
                    for (int y = 0; y < count; y++)
                        D[y] += at_entry[(std::size_t)(c.members.time_pos[i] - first) * count + y];
                store(i, D.data());
            },
            [&](int i) {
                for (; c.data.entry && entered < n_s &&
                       c.members.entry[first + entered] < c.data.time[i];
                     entered++) {
                    pace.step((std::size_t) 4 * count);
                    const int j = c.members.by_entry[first + entered];
                    cc.entry_term(j, F.data(), H.data(),
                                  &at_entry[(std::size_t)(c.members.time_pos[j] - first) * count]);
                }
            });
    }
}

}  // namespace fgs
