/*
 * The Cox-weight hazard moments with the correction: the terms of the
 * subjects of one stratum that have left the risk set, a segment of the
 * stratum's censoring hazard at a time (NOTES.md, "The segment form of
 * the subjects that have left").  The route of small strata: its work is
 * the stratum's segments times its subjects, and the event times from
 * the first that one of them has left by, whatever the other strata.
 */
#include <algorithm>
#include <memory>
#include <vector>

#include "engine.h"
#include "hazard.h"
#include "hazard_cox.h"
#include "routes.h"
#include "sums.h"
#include "threads.h"

namespace fgs {

namespace {

constexpr int kBlock = 256;  // event times sharing an origin in the sweep over the strata

/* A stratum's form from each event time t at which it changes: the
 * origin a (the first event time of its segment) and M then N (packed
 * as SegmentForm keeps them), width values at a time. */
struct Snapshots {
    std::vector<int> t, a;
    std::vector<double> values;
};

/* Stratum s's subjects that have left, by segments.  On a segment [a,
 * b) of the stratum every competing subject j that has begun keeps the
 * weight r_j w_j = beta_j, so that x_j(t) = r_j R_j(t) = x0_j + beta_j
 * dX(t), dX(t) = Mq(t + 1) - Mq(a + 1), and a subject i that has left
 * has (LeftTerms)
 *   D_i(t) = kappa_i + B_i dX(t) + (Gb(t) - Gb(a))' v_i,
 *   kappa_i = K + f F0_i + rho H0_i - x0_i + Gb(a)' v_i,
 *   B_i = f Fb_i + rho Hb_i - beta_i,
 * F0_i, Fb_i (H0_i, Hb_i) the sums of c_j rc_j x0_j and c_j rc_j beta_j
 * (times Hown_j) over the competing subjects before i, the own terms only
 * for a competing i whose weight has begun.  D2 and Ds at t are then
 * phi' M phi and N phi, phi = (1, dX, Gb(t) - Gb(a)), M = sum sh_i z_i
 * z_i', N = sum sh_i s_i z_i', z_i = c_i (kappa_i, B_i, v_i), over the
 * subjects that have left: made afresh at each segment, a subject added
 * as it leaves, and a change of z_i added where its own weight begins
 * after it has left. */
class SegmentForm {
public:
    SegmentForm(const Context& c, const HazardInputs& in, const CoxTables& tb, int s)
        : c(c),
          in(in),
          tb(tb),
          s(s),
          p(c.data.p),
          pc(c.data.pc),
          D(2 + pc),
          W(D * (D + 1) / 2),
          list(c.members.list.data() + c.members.start[s]),
          n_s(c.members.start[s + 1] - c.members.start[s]),
          js(c.comps[s])
    {
        const int E = c.m.E;
        leave.resize(n_s);
        position.resize(js.size());
        before.resize(n_s);
        terms.resize(n_s);
        int added = 0, passed = 0;
        for (int x = 0; x < n_s; x++) {
            const int i = list[x], k = c.t.kidx[i];
            if (x == 0 || c.t.kidx[list[x - 1]] != k) {
                added = passed;
                for (int y = x; c.m.cens_left && y < n_s && c.t.kidx[list[y]] == k; y++)
                    passed += c.comp_pos[list[y]] >= 0;
                added = passed;
            }
            before[x] = added;
            if (c.comp_pos[i] >= 0) position[c.comp_pos[i]] = x;
            if (!c.m.cens_left) passed += c.comp_pos[i] >= 0;
            leave[x] = c.m.cens_seen_from(k);
            terms[x] =
                left_terms(c, in, js.empty() ? nullptr : &tb, s, i, leave[x] < E ? leave[x] : -1);
        }
        first.resize(js.size());
        for (std::size_t q = 0; q < js.size(); q++) first[q] = c.m.count[c.t.kidx[js[q]]];
    }

    /* The products of add(), of the columns and the lower bound of the
     * series (hazard_cox_left.cpp) for the same subjects, about. */
    double cost() const
    {
        const int E = c.m.E, gend = c.seg.start[s + 1];
        double work = 0.0;
        int x = 0, q = 0;
        for (int g = c.seg.start[s]; g < gend; g++) {
            const int b = g + 1 < gend ? c.seg.seg_first[g + 1] : E;
            while (x < n_s && leave[x] < b) x++;
            while (q < (int) js.size() && first[q] < b) q++;
            work += 8.0 * q + (double) x * (D * (D + 1) / 2 + p * D);
        }
        /* each change and each block of the sweep moves a snapshot */
        const int from = n_s > 0 ? std::min(leave[0], E) : E;
        const double moves = n_s + (gend - c.seg.start[s]) + (double) (E - from) / kBlock;
        return work + moves * (W + p * D) * (D + 16);
    }
    double columns_cost() const
    {
        double work = 0.0;
        for (int x = 0; x < n_s; x++) work += (double) std::max(0, c.m.E - leave[x]) * (4 + pc + p);
        return work;
    }
    double series_floor() const
    {
        const int Dser = 1 + pc + (js.empty() ? 0 : 20);
        return (double) (c.m.E - (n_s > 0 ? std::min(leave[0], c.m.E) : c.m.E)) * Dser * (Dser + p);
    }

    /* The form's snapshots (M, N and the origin a) from each event time
     * at which it changes, in time order. */
    void record(Snapshots& out) const;

private:
    const Context& c;
    const HazardInputs& in;
    const CoxTables& tb;
    const int s, p, pc, D, W;
    const int* list;
    const int n_s;
    const std::vector<int>& js;
    std::vector<int> leave, before;    // per member: its leave, the competing subjects before it
    std::vector<int> first, position;  // per competing subject: its weight's first event time,
                                       // its place among the members
    std::vector<LeftTerms> terms;

    /* The walk of the competing subjects' weights over one segment. */
    struct Segment {
        int a, b, begun;                     // event times [a, b), competing begun by b - 1
        std::vector<double> x0, beta;        // per competing subject
        std::vector<double> F0, Fb, H0, Hb;  // sums over the first q competing subjects
        std::vector<double> Gb;              // Gb(a) by coefficient
    };

    /* z_i of the member at position x, its own weight counted or not. */
    void z_of(const Segment& sg, int x, bool own, double* z) const
    {
        const int i = list[x], G = before[x], q = c.comp_pos[i];
        const LeftTerms& L = terms[x];
        const double* v = &tb.v[(std::size_t) i * pc];
        double k = L.K + L.f * sg.F0[G] + L.rho * sg.H0[G], B = L.f * sg.Fb[G] + L.rho * sg.Hb[G];
        if (own) {
            k -= sg.x0[q];
            B -= sg.beta[q];
        }
        for (int y = 0; y < pc; y++) k += sg.Gb[y] * v[y];
        const double w = c.data.wt(i);
        z[0] = w * k;
        z[1] = w * B;
        for (int y = 0; y < pc; y++) z[2 + y] = w * v[y];
    }
    /* Adds sh_i z z' into M (packed by rows, upper triangle) and s_i z'
     * into N (p x D), or, with dz, the change from z to z + dz. */
    void gather(int x, const double* z, const double* dz, std::vector<double>& M,
                std::vector<double>& N) const
    {
        const int i = list[x];
        const double share = c.data.square_share(i);
        const double* si = &in.shared[(std::size_t) i * p];
        for (int a = 0, o = 0; a < D; a++)
            for (int b = a; b < D; b++, o++)
                M[o] += share * (dz ? z[a] * dz[b] + dz[a] * z[b] + dz[a] * dz[b] : z[a] * z[b]);
        const double* d = dz ? dz : z;
        for (int b = 0; b < p; b++)
            for (int a = 0; a < D; a++) N[(std::size_t) b * D + a] += si[b] * d[a];
    }
    void walk_weights(int g, std::vector<double>& R, Segment& sg) const;
};

/* The competing subjects' weights on segment g: x0, beta and their sums
 * over the first q subjects; R carries each r_j R_j to the segment's end
 * as HazardWalk does. */
void SegmentForm::walk_weights(int g, std::vector<double>& R, Segment& sg) const
{
    const std::vector<double>& Mq = in.es.Mq;
    const int nc = (int) js.size();
    while (sg.begun < nc && first[sg.begun] < sg.b) sg.begun++;
    sg.x0.assign(nc, 0.0);
    sg.beta.assign(nc, 0.0);
    for (int q = 0; q < sg.begun; q++) {
        const int j = js[q], origin = std::max(sg.a, first[q]);
        segment_weights(c.m, c.seg, j, in.moments.r[j], g, 1, &sg.beta[q]);
        sg.x0[q] = R[q] + sg.beta[q] * (Mq[sg.a + 1] - Mq[origin]);
        R[q] += sg.beta[q] * (Mq[sg.b] - Mq[origin]);
    }
    for (auto* v : {&sg.F0, &sg.Fb, &sg.H0, &sg.Hb}) v->assign(nc + 1, 0.0);
    for (int q = 0; q < nc; q++) {
        const int j = js[q];
        const double a = c.data.wt(j) * c.m.rc_at(j), ah = a * c.m.Hown[j];
        sg.F0[q + 1] = sg.F0[q] + a * sg.x0[q];
        sg.Fb[q + 1] = sg.Fb[q] + a * sg.beta[q];
        sg.H0[q + 1] = sg.H0[q] + ah * sg.x0[q];
        sg.Hb[q + 1] = sg.Hb[q] + ah * sg.beta[q];
    }
    sg.Gb.resize(pc);
    for (int y = 0; y < pc; y++) sg.Gb[y] = tb.Gb[(std::size_t) y * c.m.E + sg.a];
}

/* Adds the subjects that have left to D2 and Ds, segment by segment. */
void SegmentForm::record(Snapshots& out) const
{
    const int E = c.m.E, gend = c.seg.start[s + 1], nc = (int) js.size();
    if (n_s == 0 || leave[0] >= E) return;
    std::vector<double> R(nc, 0.0), M(W), N((std::size_t) p * D), z(D), dz(D);
    Segment sg;
    sg.begun = 0;
    Pace pace;
    auto emit = [&](int t) {
        out.t.push_back(t);
        out.a.push_back(sg.a);
        out.values.insert(out.values.end(), M.begin(), M.end());
        out.values.insert(out.values.end(), N.begin(), N.end());
    };
    for (int g = c.seg.start[s]; g < gend; g++) {
        sg.a = c.seg.seg_first[g];
        sg.b = g + 1 < gend ? c.seg.seg_first[g + 1] : E;
        pace.step((std::size_t) 8 * nc);
        walk_weights(g, R, sg);
        if (sg.b <= leave[0]) continue;
        std::fill(M.begin(), M.end(), 0.0);
        std::fill(N.begin(), N.end(), 0.0);
        int x = 0;
        for (; x < n_s && leave[x] <= sg.a; x++) {
            pace.step(W + p * D);
            const int q = c.comp_pos[list[x]];
            z_of(sg, x, q >= 0 && first[q] <= sg.a, z.data());
            gather(x, z.data(), nullptr, M, N);
        }
        if (x > 0) emit(sg.a);
        /* the competing subjects whose weight begins within the segment */
        int q = (int) (std::upper_bound(first.begin(), first.end(), sg.a) - first.begin());
        for (;;) {
            const int t = std::min(x < n_s ? leave[x] : E, q < nc ? first[q] : E);
            if (t >= sg.b) break;
            pace.step(2 * W + p * D);
            for (; x < n_s && leave[x] == t; x++) {
                const int own = c.comp_pos[list[x]];
                z_of(sg, x, own >= 0 && first[own] <= t, z.data());
                gather(x, z.data(), nullptr, M, N);
            }
            for (; q < nc && first[q] == t; q++) {
                const int at = position[q];
                if (leave[at] >= t) continue;
                z_of(sg, at, false, z.data());
                std::fill(dz.begin(), dz.end(), 0.0);
                const double w = c.data.wt(js[q]);
                dz[0] = -w * sg.x0[q];
                dz[1] = -w * sg.beta[q];
                gather(at, z.data(), dz.data(), M, N);
            }
            if (x > 0) emit(t);
        }
    }
}

/* Snapshot k of out with its origin moved to event time o, into term:
 * phi_a(t) = L phi_o(t), L = I + d e_0', d = (0, Mq(o + 1) - Mq(a + 1),
 * Gb(o) - Gb(a)), so that M becomes L' M L and N becomes N L. */
void move_origin(const Context& c, const HazardInputs& in, const CoxTables& tb, int D,
                 const Snapshots& out, std::size_t k, int o, double* term)
{
    const int p = c.data.p, pc = c.data.pc, E = c.m.E, W = D * (D + 1) / 2, a = out.a[k];
    const double* M = &out.values[k * (W + (std::size_t) p * D)];
    const double* N = M + W;
    std::vector<double> d(D, 0.0), Md(D, 0.0);
    d[1] = in.es.Mq[o + 1] - in.es.Mq[a + 1];
    for (int y = 0; y < pc; y++)
        d[2 + y] = tb.Gb[(std::size_t) y * E + o] - tb.Gb[(std::size_t) y * E + a];
    /* Md = M d, M symmetric, packed by rows */
    for (int i = 0, x = 0; i < D; i++)
        for (int j = i; j < D; j++, x++) {
            Md[i] += M[x] * d[j];
            if (j != i) Md[j] += M[x] * d[i];
        }
    double dMd = 0.0;
    for (int i = 0; i < D; i++) dMd += d[i] * Md[i];
    std::copy(M, M + W + (std::size_t) p * D, term);
    term[0] = M[0] + 2.0 * Md[0] + dMd;
    for (int j = 1; j < D; j++) term[j] = M[j] + Md[j];
    for (int b = 0; b < p; b++) {
        double v = 0.0;
        for (int i = 0; i < D; i++) v += N[(std::size_t) b * D + i] * d[i];
        term[W + (std::size_t) b * D] = N[(std::size_t) b * D] + v;
    }
}

}  // namespace

/* The strata of the segment form (left_route): each stratum's snapshots
 * on the data's threads, then one sweep up the event times in blocks of
 * kBlock, each stratum's current snapshot a term of a TermTotal (sums.h)
 * with its origin moved to the block's first event time, replaced where
 * the stratum has a new one and at each block, so that the form is
 * evaluated once an event time for all the strata. */
void left_segment_moments(const Context& c, const HazardInputs& in, const CoxTables& tb,
                          std::vector<char>& taken, std::vector<double>& D2,
                          std::vector<double>& Ds)
{
    const int S = c.data.nstrata, E = c.m.E, p = c.data.p, D = 2 + c.data.pc, W = D * (D + 1) / 2,
              width = W + p * D;
    std::vector<std::unique_ptr<SegmentForm>> forms;
    std::vector<double> work(1, 0.0);
    taken.assign(S, 0);
    for (int s = 0; s < S; s++) {
        if (c.members.start[s + 1] == c.members.start[s]) continue;
        std::unique_ptr<SegmentForm> form(new SegmentForm(c, in, tb, s));
        const double cost = form->cost();
        if (left_route(c.data, cost, std::min(form->columns_cost(), form->series_floor())) !=
            LeftRoute::segment_form)
            continue;
        taken[s] = 1;
        forms.push_back(std::move(form));
        work.push_back(work.back() + cost);
    }
    const int F = (int) forms.size();
    if (F == 0) return;
    std::vector<Snapshots> snaps(F);
    const int T = std::max(1, std::min(c.data.threads, F));
    std::vector<int> cut(T + 1, F);
    cut[0] = 0;
    for (int k = 1; k < T; k++)
        cut[k] =
            (int) (std::lower_bound(work.begin(), work.end(), work.back() * k / T) - work.begin());
    run_shares(T, (std::size_t) work.back(), [&](int th) {
        for (int f = cut[th]; f < cut[th + 1]; f++) forms[f]->record(snaps[f]);
    });
    /* the snapshots in order of their event time, the strata in order */
    std::vector<int> begins(E + 1, 0);
    for (const Snapshots& sn : snaps)
        for (int t : sn.t) begins[t + 1]++;
    for (int e = 0; e < E; e++) begins[e + 1] += begins[e];
    std::vector<int> fill(begins.begin(), begins.end() - 1), form_of(begins[E]), index(begins[E]);
    for (int f = 0; f < F; f++)
        for (std::size_t k = 0; k < snaps[f].t.size(); k++) {
            const int at = fill[snaps[f].t[k]]++;
            form_of[at] = f;
            index[at] = (int) k;
        }
    TermTotal total(F, width);
    std::vector<int> current(F, -1), live;
    std::vector<double> term(width), phi(D);
    Pace pace;
    for (int t0 = 0, x = 0; t0 < E; t0 += kBlock) {
        for (int f : live) {
            pace.step((std::size_t) width * (D + 16));
            move_origin(c, in, tb, D, snaps[f], current[f], t0, term.data());
            total.set(f, term.data());
        }
        for (int t = t0; t < std::min(E, t0 + kBlock); t++) {
            pace.step((std::size_t) 2 * width);
            for (; x < begins[t + 1]; x++) {
                const int f = form_of[x];
                pace.step((std::size_t) width * (D + 16));
                if (current[f] < 0) live.push_back(f);
                current[f] = index[x];
                move_origin(c, in, tb, D, snaps[f], current[f], t0, term.data());
                total.set(f, term.data());
            }
            if (live.empty()) continue;
            phi[0] = 1.0;
            phi[1] = in.es.Mq[t + 1] - in.es.Mq[t0 + 1];
            for (int y = 0; y < c.data.pc; y++)
                phi[2 + y] = tb.Gb[(std::size_t) y * E + t] - tb.Gb[(std::size_t) y * E + t0];
            double q2 = 0.0;
            for (int a = 0, o = 0; a < D; a++) {
                double row = 0.5 * total.value(o++) * phi[a];
                for (int b = a + 1; b < D; b++) row += total.value(o++) * phi[b];
                q2 += 2.0 * phi[a] * row;
            }
            D2[t] += q2;
            for (int b = 0; b < p; b++) {
                double v = 0.0;
                for (int a = 0; a < D; a++) v += total.value(W + (std::size_t) b * D + a) * phi[a];
                Ds[(std::size_t) t * p + b] += v;
            }
        }
    }
}

}  // namespace fgs
