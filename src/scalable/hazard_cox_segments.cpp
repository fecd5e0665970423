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
#include "threads.h"

namespace fgs {

namespace {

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
        const int from = n_s > 0 ? std::min(leave[0], E) : E;
        return work + (double) (E - from) * (D * (D + 1) + p * D);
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

    void add(std::vector<double>& D2, std::vector<double>& Ds) const;

private:
    const Context& c;
    const HazardInputs& in;
    const CoxTables& tb;
    const int s, p, pc, D;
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
void SegmentForm::add(std::vector<double>& D2, std::vector<double>& Ds) const
{
    const int E = c.m.E, gend = c.seg.start[s + 1], W = D * (D + 1) / 2;
    if (n_s == 0 || leave[0] >= E) return;
    const std::vector<double>& Mq = in.es.Mq;
    std::vector<double> R(js.size(), 0.0), M(W), N((std::size_t) p * D), z(D), dz(D), phi(D);
    Segment sg;
    sg.begun = 0;
    Pace pace;
    for (int g = c.seg.start[s]; g < gend; g++) {
        sg.a = c.seg.seg_first[g];
        sg.b = g + 1 < gend ? c.seg.seg_first[g + 1] : E;
        pace.step((std::size_t) 8 * js.size());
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
        /* the competing subjects whose weight begins within the segment */
        int q = (int) (std::upper_bound(first.begin(), first.end(), sg.a) - first.begin());
        for (int t = std::max(sg.a, leave[0]); t < sg.b; t++) {
            pace.step(2 * W + p * D);
            for (; x < n_s && leave[x] == t; x++) {
                const int own = c.comp_pos[list[x]];
                z_of(sg, x, own >= 0 && first[own] <= t, z.data());
                gather(x, z.data(), nullptr, M, N);
            }
            for (; q < (int) js.size() && first[q] <= t; q++) {
                const int at = position[q];
                if (first[q] < t || leave[at] >= t) continue;
                z_of(sg, at, false, z.data());
                std::fill(dz.begin(), dz.end(), 0.0);
                const double w = c.data.wt(js[q]);
                dz[0] = -w * sg.x0[q];
                dz[1] = -w * sg.beta[q];
                gather(at, z.data(), dz.data(), M, N);
            }
            phi[0] = 1.0;
            phi[1] = Mq[t + 1] - Mq[sg.a + 1];
            for (int y = 0; y < pc; y++) phi[2 + y] = tb.Gb[(std::size_t) y * E + t] - sg.Gb[y];
            double q2 = 0.0;
            for (int a = 0, o = 0; a < D; a++) {
                double row = 0.5 * M[o++] * phi[a];
                for (int b = a + 1; b < D; b++) row += M[o++] * phi[b];
                q2 += 2.0 * phi[a] * row;
            }
            D2[t] += q2;
            for (int b = 0; b < p; b++) {
                double v = 0.0;
                for (int a = 0; a < D; a++) v += N[(std::size_t) b * D + a] * phi[a];
                Ds[(std::size_t) t * p + b] += v;
            }
        }
    }
}

}  // namespace

/* The strata of the segment form (left_route), dealt out to the data's
 * threads in contiguous runs of about equal work, each thread's sums
 * added into D2 and Ds in the order of the runs. */
void left_segment_moments(const Context& c, const HazardInputs& in, const CoxTables& tb,
                          std::vector<char>& taken, std::vector<double>& D2,
                          std::vector<double>& Ds)
{
    const int S = c.data.nstrata, E = c.m.E, p = c.data.p;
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
    if (forms.empty()) return;
    const int T = std::max(1, std::min(c.data.threads, (int) forms.size()));
    std::vector<int> cut(T + 1, (int) forms.size());
    cut[0] = 0;
    for (int k = 1; k < T; k++)
        cut[k] =
            (int) (std::lower_bound(work.begin(), work.end(), work.back() * k / T) - work.begin());
    std::vector<std::vector<double>> d2(T), ds(T);
    run_shares(T, (std::size_t) work.back(), [&](int th) {
        d2[th].assign(E, 0.0);
        ds[th].assign((std::size_t) E * p, 0.0);
        for (int k = cut[th]; k < cut[th + 1]; k++) forms[k]->add(d2[th], ds[th]);
    });
    for (int th = 0; th < T; th++) {
        for (int e = 0; e < E; e++) D2[e] += d2[th][e];
        for (std::size_t x = 0; x < ds[th].size(); x++) Ds[x] += ds[th][x];
    }
}

}  // namespace fgs
