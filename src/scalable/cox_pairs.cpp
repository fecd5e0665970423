/*
 * The competing-event sums of the Cox-weight variants.  A competing
 * subject j of stratum s weighs, at an event time e after its own time,
 *   r_j w_j(e) = exp(eta_j + rc_j (Lc_s(own) - Lc_s(e))),
 * which does not factorise in (j, e).  Lc_s is constant over stretches of
 * event times (segments) between the stratum's censorings, so every sum
 * is taken once per (subject, segment) pair: the segment the subject
 * enters part-way is added at its first event time ("join"), the later
 * segments as a whole ("base"), and the per-event-time totals are the
 * segment's base plus the joins so far in the segment.  Cost: one
 * exponential and a few products per pair, the number of pairs being at
 * most (competing subjects) x (segments).
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>

#include "cox_series.h"
#include "engine.h"
#include "lanes.h"
#include "routes.h"
#include "sums.h"
#include "threads.h"

namespace fgs {

namespace {

/* Per-stratum scatter buffers: base[x * G + g] and join[x * E + e]. */
struct Scatter {
    int X, G, E, g0;
    std::vector<double> base, join;
    Scatter(int X_, int g_begin, int g_end, int E_)
        : X(X_),
          G(g_end - g_begin),
          E(E_),
          g0(g_begin),
          base((std::size_t) X_ * (g_end - g_begin), 0.0),
          join((std::size_t) X_ * E_, 0.0)
    {
    }
    void add(const Scatter& o)
    {
        for (std::size_t x = 0; x < base.size(); x++) base[x] += o.base[x];
        for (std::size_t x = 0; x < join.size(); x++) join[x] += o.join[x];
    }
    /* Calls out(e, totals) for every event time of the stratum's segments. */
    template <class Out>
    void totals(const Segments& seg, Out out) const
    {
        std::vector<double> run(X);
        for (int g = 0; g < G; g++) {
            const int first = seg.seg_first[g0 + g];
            const int end = g + 1 < G ? seg.seg_first[g0 + g + 1] : E;
            for (int x = 0; x < X; x++) run[x] = base[(std::size_t) x * G + g];
            for (int e = first; e < end; e++) {
                for (int x = 0; x < X; x++) run[x] += join[(std::size_t) x * E + e];
                out(e, run.data());
            }
        }
    }
};

typedef long long v2i __attribute__((vector_size(16)));

/* exp on two lanes: round-to-nearest reduction by ln 2 (in two parts),
 * Taylor polynomial of degree 12 on |r| <= ln(2) / 2 (relative error
 * below 1e-15), scaling by 2^n through the exponent bits.  Arguments are
 * clamped to [-708, 709]. */
inline v2d exp2lanes(v2d x)
{
    const v2d lo = {-708.0, -708.0}, hi = {709.0, 709.0};
    const v2d shifter = {6755399441055744.0, 6755399441055744.0};  // 1.5 * 2^52
    x = x < lo ? lo : x;
    x = x > hi ? hi : x;
    const v2d t = x * 1.4426950408889634 + shifter;
    const v2d nn = t - shifter;
    v2d r = x - nn * 0.693147180369123816490;
    r = r - nn * 1.90821492927058770002e-10;
    v2d q = r * (1.0 / 479001600.0) + 1.0 / 39916800.0;
    q = q * r + 1.0 / 3628800.0;
    q = q * r + 1.0 / 362880.0;
    q = q * r + 1.0 / 40320.0;
    q = q * r + 1.0 / 5040.0;
    q = q * r + 1.0 / 720.0;
    q = q * r + 1.0 / 120.0;
    q = q * r + 1.0 / 24.0;
    q = q * r + 1.0 / 6.0;
    q = q * r + 0.5;
    q = q * r + 1.0;
    q = q * r + 1.0;
    v2i bits = (v2i) t;
    bits = (bits + 1023) << 52;
    return q * (v2d) bits;
}

}  // namespace

/* Weights r_j w_j of subject j (risk score r) on the count segments from
 * g0 into w: exp(c - rc_j lambda_g), c = log r + rc_j Lc_s(own), times
 * H_s(g) / H_s(X_j) with delayed entry. */
void segment_weights(const Model& m, const Segments& seg, int j, double r, int g0, int count,
                     double* w)
{
    const double rc = m.rc_at(j), c = std::log(r) + rc * m.Lown[j];
    const double* lambda = &seg.lambda[g0];
    const v2d cc = {c, c}, rr = {rc, rc};
    int g = 0;
    for (; g + 2 <= count; g += 2) {
        v2d l;
        std::memcpy(&l, lambda + g, sizeof l);
        const v2d y = exp2lanes(cc - rr * l);
        std::memcpy(w + g, &y, sizeof y);
    }
    if (g < count) {
        const v2d l = {lambda[g], lambda[g]};
        w[g] = exp2lanes(cc - rr * l)[0];
    }
    if (seg.trunc.empty()) return;
    const double* h = &seg.trunc[g0];
    for (g = 0; g < count; g++) w[g] = w[g] * h[g] / m.Town_at(j);
}

namespace {

/* Runs body(thread, begin, end) over the competing subjects js split into
 * contiguous chunks of about equal work (segments to visit). */
template <class Body>
void run_split(const Data& data, const Times& t, const Model& m, const Segments& seg, int s,
               const std::vector<int>& js, Body body)
{
    const int T = std::max(1, std::min(data.threads, (int) js.size() / 64));
    if (T == 1) {
        body(0, 0, (int) js.size());
        return;
    }
    const int ge = seg.start[s + 1];
    std::vector<double> cum(js.size() + 1, 0.0);
    for (std::size_t x = 0; x < js.size(); x++) {
        const int g0 = seg.of(s, m.count[t.kidx[js[x]]]);
        cum[x + 1] = cum[x] + (ge - g0) + 1;
    }
    std::vector<int> cut(T + 1, (int) js.size());
    cut[0] = 0;
    for (int k = 1; k < T; k++)
        cut[k] = (int) (std::lower_bound(cum.begin(), cum.end(), cum.back() * k / T) - cum.begin());
    run_shares(T, [&](int k) { body(k, cut[k], cut[k + 1]); });
}

/* The competing subjects js of a stratum as the series sums take them:
 * first later event time, rate rc_j, factor r_j / H_s(own) (the
 * truncation factor, 1 without delayed entry), own hazard.  The factor
 * H_s(e) of the weights at e is the same for the whole stratum: the
 * callers apply it to the event time's side (truncation_at). */
std::vector<SeriesMember> series_members(const Times& t, const Model& m, const std::vector<int>& js,
                                         const std::vector<double>& r)
{
    std::vector<SeriesMember> mem(js.size());
    for (std::size_t x = 0; x < js.size(); x++) {
        const int j = js[x];
        mem[x] = SeriesMember{m.count[t.kidx[j]], m.rc_at(j),
                              std::log(r[j]) - std::log(m.Town_at(j)), m.Lown[j]};
    }
    return mem;
}

/* H_s at every event time: the truncation factor of stratum s's
 * segments, 1 without delayed entry. */
std::vector<double> truncation_at(const Segments& seg, int s, int E)
{
    std::vector<double> h(E, 1.0);
    if (seg.trunc.empty()) return h;
    for (int e = 0, g = seg.start[s]; e < E; e++) {
        while (g + 1 < seg.start[s + 1] && seg.seg_first[g + 1] <= e) g++;
        h[e] = seg.trunc[g];
    }
    return h;
}

/* cox_stratum_sums by the grouped series of cox_series.h: a piece a
 * change point of the forward sums, each within one segment, whose
 * truncation factor it takes. */
void series_stratum_sums(const Data& data, const Times& t, const Model& m, const Segments& seg,
                         int s, const std::vector<int>& js, const std::vector<double>& r, int X,
                         const std::function<void(int, double*)>& row,
                         const std::function<void(int, int, const double*)>& out)
{
    std::vector<double> v(js.size() * (std::size_t) X);
    Pace pace;
    for (std::size_t x = 0; x < js.size(); x++) {
        pace.step(X);
        row(js[x], &v[x * X]);
        for (int y = 0; y < X; y++) v[x * X + y] *= data.wt(js[x]);
    }
    SeriesPieces pieces;
    series_forward(seg, s, m.E, std::max(1, data.threads), series_members(t, m, js, r), X, v,
                   pieces);
    const std::vector<int>& at = pieces.at;
    for (std::size_t k = 0, g = seg.start[s]; k < at.size(); k++) {
        double* tot = &pieces.totals[k * X];
        if (!seg.trunc.empty()) {
            while ((int) g + 1 < seg.start[s + 1] && seg.seg_first[g + 1] <= at[k]) g++;
            for (int x = 0; x < X; x++) tot[x] *= seg.trunc[g];
        }
        out(at[k], k + 1 < at.size() ? at[k + 1] : m.E, tot);
    }
}

}  // namespace

/* The weighted sums over the competing subjects js of stratum s (see
 * engine.h), by the series of cox_series.h unless the exact pairs are
 * asked for: each thread scatters its chunk of subjects, r_j w_j times
 * row(j) times the case weight of j, into the join of the segment it
 * enters and the bases of the
 * later ones; the chunks are added and the totals handed to out in
 * event-time order. */
void cox_stratum_sums(const Data& data, const Times& t, const Model& m, const Segments& seg, int s,
                      const std::vector<int>& js, const std::vector<double>& r, int X,
                      const std::function<void(int, double*)>& row,
                      const std::function<void(int, int, const double*)>& out)
{
    const int E = m.E, T = std::max(1, data.threads);
    if (js.empty()) return;
    if (pair_route(data) == PairRoute::series)
        return series_stratum_sums(data, t, m, seg, s, js, r, X, row, out);
    const int gb = seg.start[s], ge = seg.start[s + 1];
    std::vector<Scatter> sc(T, Scatter(X, gb, ge, E));
    std::vector<std::vector<double>> wbuf(T, std::vector<double>(ge - gb)),
        vbuf(T, std::vector<double>(X));
    run_split(data, t, m, seg, s, js, [&](int th, int b, int e_) {
        double* w = wbuf[th].data();
        double* v = vbuf[th].data();
        Scatter& S = sc[th];
        Pace pace;
        for (int x0 = b; x0 < e_; x0++) {
            const int j = js[x0];
            const int ej = m.count[t.kidx[j]];
            const int g0 = seg.of(s, ej);
            pace.step((std::size_t) X * (ge - g0));
            row(j, v);
            for (int x = 0; x < X; x++) v[x] *= data.wt(j);
            const int count = ge - g0;
            segment_weights(m, seg, j, r[j], g0, count, w);
            for (int x = 0; x < X; x++) S.join[(std::size_t) x * E + ej] += w[0] * v[x];
            const int off = g0 - gb;
            for (int x = 0; x < X; x++)
                axpy(&S.base[(std::size_t) x * S.G + off + 1], w + 1, v[x], count - 1);
        }
    });
    for (int th = 1; th < T; th++) sc[0].add(sc[th]);
    sc[0].totals(seg, [&](int e, const double* tot) { out(e, e + 1, tot); });
}

/* The competing-event part of the packed sums (see engine.h): each
 * stratum's totals come as pieces, and the sum over the strata at each
 * event time is a TermTotal (sums.h) of the strata's current pieces,
 * replaced where a piece begins, so that the work is the pieces and
 * event times and not the strata times the event times. */
void cox_comp_sums(const Data& data, const Times& t, const Model& m, const Segments& seg,
                   const std::vector<std::vector<int>>& comps, const std::vector<double>& r,
                   std::vector<double>& scomp)
{
    const int M = packed_size(data.p), S = data.nstrata, E = m.E;
    std::vector<int> first, stratum, begins(E + 1, 0);
    std::vector<double> values;
    for (int s = 0; s < S; s++)
        cox_stratum_sums(
            data, t, m, seg, s, comps[s], r, M, [&](int j, double* v) { packed_row(data, j, v); },
            [&](int e, int, const double* tot) {
                /* the exact pairs' totals come an event time at a time */
                if (!stratum.empty() && stratum.back() == s &&
                    std::equal(tot, tot + M, values.end() - M))
                    return;
                first.push_back(e);
                stratum.push_back(s);
                values.insert(values.end(), tot, tot + M);
                begins[e + 1]++;
            });
    /* the pieces by their first event time, the strata in order */
    for (int e = 0; e < E; e++) begins[e + 1] += begins[e];
    std::vector<int> order(first.size()), fill(begins.begin(), begins.end() - 1);
    for (std::size_t k = 0; k < first.size(); k++) order[fill[first[k]]++] = (int) k;
    TermTotal total(S, M);
    Pace pace;
    for (int e = 0, k = 0; e < E; e++) {
        pace.step(M);
        for (; k < begins[e + 1]; k++) {
            pace.step((std::size_t) M * 8);
            total.set(stratum[order[k]], &values[(std::size_t) order[k] * M]);
        }
        if (k == 0) continue;
        for (int x = 0; x < M; x++) scomp[(std::size_t) e * M + x] += total.value(x);
    }
}

namespace {

/* cox_comp_residuals by the backward series of cox_series.h, stratum by
 * stratum.  The factors lambda(e) - Lc(own) and Zc(e) - Zown of the G
 * matrix are split at the anchor a of each window, as tau + (lambda(a) -
 * Lc(own)) and (Zc(e) - Zc(a)) + (Zc(a) - Zown), so that each window's
 * sums carry y(e) = (dL, zbar dL) x (1, tau, Zc(e) - Zc(a)), summed over
 * each piece of the series (one segment) as differences of PL0 and PL1. */
void series_comp_residuals(const Data& data, const Times& t, const Model& m, const Segments& seg,
                           const std::vector<std::vector<int>>& comps, const std::vector<double>& r,
                           const EventSums& es, std::vector<double>& A, std::vector<double>& G)
{
    const int p = data.p, pc = data.pc, B = 2 + pc, Y = (1 + p) * B;
    const std::vector<double>&PL0 = es.PL0, &PL1 = es.PL1;
    /* per member: B0, B1 (p), B0d, B1d (p), B0Z (pc), B1Z (p x pc) */
    const int W = (1 + p) * (2 + pc);
    std::size_t row0 = 0;  // the row in A of the stratum's first competing subject
    for (int s = 0; s < data.nstrata; row0 += comps[s].size(), s++) {
        const std::vector<int>& js = comps[s];
        if (js.empty()) continue;
        std::vector<double> acc(js.size() * (std::size_t) W, 0.0);
        series_backward(
            seg, s, m.E, std::max(1, data.threads), series_members(t, m, js, r), Y,
            [&](int e0, int e1, int ga, double tau, double* y) {
                const int g = seg.of(s, e0);
                const double h = seg.trunc.empty() ? 1.0 : seg.trunc[g];
                for (int a = 0; a <= p; a++) {
                    const double base = h * (a == 0 ? PL0[e1] - PL0[e0]
                                                    : PL1[(std::size_t) e1 * p + a - 1] -
                                                          PL1[(std::size_t) e0 * p + a - 1]);
                    y[a * B] = base;
                    y[a * B + 1] = base * tau;
                    for (int x = 0; x < pc; x++)
                        y[a * B + 2 + x] = base * (seg.zc[(std::size_t) g * pc + x] -
                                                   seg.zc[(std::size_t) ga * pc + x]);
                }
            },
            [&](int x0, int ga, const double* part) {
                const int j = js[x0];
                double* o = &acc[(std::size_t) x0 * W];
                const double dl = seg.lambda[ga] - m.Lown[j];
                for (int a = 0; a <= p; a++) {
                    const double* q = part + a * B;
                    o[a] += q[0];
                    o[1 + p + a] += q[1] + dl * q[0];
                    for (int x = 0; x < pc; x++)
                        o[2 * (1 + p) + a * pc + x] +=
                            q[2 + x] +
                            (seg.zc[(std::size_t) ga * pc + x] - m.Zown[(std::size_t) j * pc + x]) *
                                q[0];
                }
            });
        Pace pace;
        for (std::size_t x0 = 0; x0 < js.size(); x0++) {
            pace.step(W);
            const int j = js[x0];
            const double* o = &acc[x0 * W];
            const double *B1 = o + 1, *B1d = o + 2 + p, *B0Z = o + 2 * (1 + p), *B1Z = B0Z + pc;
            const double rc = m.rc_at(j);
            for (int a = 0; a < p; a++) {
                const double z = data.z(j, a);
                A[(row0 + x0) * p + a] = z * o[0] - B1[a];
                for (int x = 0; x < pc; x++) {
                    const double zc = data.zc(j, x);
                    G[a * pc + x] += data.wt(j) * rc *
                                     (z * zc * o[1 + p] - z * B0Z[x] - B1d[a] * zc +
                                      B1Z[(std::size_t) a * pc + x]);
                }
            }
        }
    }
}

}  // namespace

/* The competing residuals A_j and the matrix G of the censoring
 * coefficients (see engine.h), by the series of cox_series.h unless the
 * exact pairs are asked for; exactly, from the running sums of dL and
 * zbar dL in es,
 * each thread over its chunk of every stratum's competing subjects, the
 * threads' G added at the end. */
void cox_comp_residuals(const Data& data, const Times& t, const Model& m, const Segments& seg,
                        const std::vector<std::vector<int>>& comps, const std::vector<double>& r,
                        const EventSums& es, std::vector<double>& A, std::vector<double>& G)
{
    if (pair_route(data) == PairRoute::series)
        return series_comp_residuals(data, t, m, seg, comps, r, es, A, G);
    const int p = data.p, pc = data.pc, E = m.E, T = std::max(1, data.threads);
    const std::vector<double>&PL0 = es.PL0, &PL1 = es.PL1;
    std::vector<std::vector<double>> Gt(T, std::vector<double>((std::size_t) p * pc, 0.0));
    std::size_t row0 = 0;  // the row in A of the stratum's first competing subject
    for (int s = 0; s < data.nstrata; row0 += comps[s].size(), s++) {
        const std::vector<int>& js = comps[s];
        if (js.empty()) continue;
        const int gb = seg.start[s], ge = seg.start[s + 1];
        std::vector<std::vector<double>> wbuf(T, std::vector<double>(ge - gb));
        std::vector<std::vector<double>> work(T, std::vector<double>(3 * p + 2 * pc + p * pc + p));
        run_split(data, t, m, seg, s, js, [&](int th, int b, int e_) {
            double* w = wbuf[th].data();
            double* B1 = work[th].data();
            double* B1d = B1 + p;
            double* B0Z = B1d + p;
            double* B1Z = B0Z + pc;
            double* dZ = B1Z + p * pc;
            double* z = dZ + pc;
            double* Gm = Gt[th].data();
            Pace pace;
            for (int x0 = b; x0 < e_; x0++) {
                const int j = js[x0];
                const int ej = m.count[t.kidx[j]];
                const int g0 = seg.of(s, ej);
                pace.step((std::size_t)(p + 1) * (pc + 1) * (ge - g0));
                const double rc = m.rc_at(j), Lo = m.Lown[j];
                segment_weights(m, seg, j, r[j], g0, ge - g0, w);
                double B0 = 0.0, B0d = 0.0;
                for (int a = 0; a < p; a++) B1[a] = B1d[a] = 0.0;
                for (int x = 0; x < pc; x++) B0Z[x] = 0.0;
                for (int x = 0; x < p * pc; x++) B1Z[x] = 0.0;
                for (int g = g0; g < ge; g++) {
                    const int first = g == g0 ? ej : seg.seg_first[g];
                    const int end = g + 1 < ge ? seg.seg_first[g + 1] : E;
                    const double wr = w[g - g0];
                    const double l0 = wr * (PL0[end] - PL0[first]);
                    const double dl = seg.lambda[g] - Lo;
                    for (int x = 0; x < pc; x++)
                        dZ[x] = seg.zc[(std::size_t) g * pc + x] - m.Zown[(std::size_t) j * pc + x];
                    B0 += l0;
                    B0d += l0 * dl;
                    for (int x = 0; x < pc; x++) B0Z[x] += l0 * dZ[x];
                    for (int a = 0; a < p; a++) {
                        const double l1 = wr * (PL1[(std::size_t) end * p + a] -
                                                PL1[(std::size_t) first * p + a]);
                        B1[a] += l1;
                        B1d[a] += l1 * dl;
                        for (int x = 0; x < pc; x++) B1Z[a * pc + x] += l1 * dZ[x];
                    }
                }
                for (int a = 0; a < p; a++) z[a] = data.z(j, a);
                for (int a = 0; a < p; a++) {
                    A[(row0 + x0) * p + a] = z[a] * B0 - B1[a];
                    for (int x = 0; x < pc; x++) {
                        const double zc = data.zc(j, x);
                        Gm[a * pc + x] +=
                            data.wt(j) * rc *
                            (z[a] * zc * B0d - z[a] * B0Z[x] - B1d[a] * zc + B1Z[a * pc + x]);
                    }
                }
            }
        });
    }
    for (int th = 0; th < T; th++)
        for (int x = 0; x < p * pc; x++) G[x] += Gt[th][x];
}

namespace {

/* The totals of pieces at every event time into out (E x X). */
void spread(const SeriesPieces& pieces, int E, int X, std::vector<double>& out)
{
    out.assign((std::size_t) E * X, 0.0);
    for (std::size_t k = 0; k < pieces.at.size(); k++) {
        const int end = k + 1 < pieces.at.size() ? pieces.at[k + 1] : E;
        for (int e = pieces.at[k]; e < end; e++)
            std::copy(&pieces.totals[k * X], &pieces.totals[k * X] + X, &out[(std::size_t) e * X]);
    }
}

/* cox_hazard_sums by the series of cox_series.h, stratum by stratum,
 * with c_j the case weight and sh_j its square share: r_j w_j (sh_j c_j^2
 * r_j (M(own) - M(entry)), c_j s_j) forward, sh_j c_j^2 r_j^2 w_j^2
 * forward at twice the rate, and sh_j c_j^2 r_j^2 w_j(e) R_j(e-1) as self
 * sums of the terms sqrt(sh_j) c_j r_j w_j (whose log is formed as
 * log c_j + log(sh_j) / 2, log c_j itself for sampling weights). */
void series_hazard_sums(const Data& data, const Times& t, const Model& m, const Segments& seg,
                        const std::vector<std::vector<int>>& comps, const std::vector<double>& r,
                        const std::vector<double>& Mq, const std::vector<double>& s,
                        std::vector<double>& C1, std::vector<double>& C2, std::vector<double>& C3)
{
    const int p = data.p, E = m.E, T = std::max(1, data.threads), X = 1 + p;
    for (int st = 0; st < data.nstrata; st++) {
        const std::vector<int>& js = comps[st];
        if (js.empty()) continue;
        const std::vector<double> h = truncation_at(seg, st, E);
        std::vector<double> dq(E), self(E, 0.0);
        for (int e = 0; e < E; e++) dq[e] = h[e] * (Mq[e + 1] - Mq[e]);
        std::vector<SeriesMember> mem = series_members(t, m, js, r);
        std::vector<double> v(js.size() * (std::size_t) X), cw2(js.size()), logc(js.size()), tot,
            sq;
        SeriesPieces pieces;
        Pace pace;
        for (std::size_t x = 0; x < js.size(); x++) {
            pace.step(X);
            const int j = js[x];
            const double cw = data.wt(j), share = data.square_share(j);
            cw2[x] = share * cw * cw;
            logc[x] = std::log(cw) + 0.5 * std::log(share);
            v[x * X] = cw2[x] * r[j] * (Mq[mem[x].first] - Mq[m.ein_at(j)]);
            for (int a = 0; a < p; a++) v[x * X + 1 + a] = cw * s[(std::size_t) j * p + a];
        }
        series_forward(seg, st, E, T, mem, X, v, pieces);
        spread(pieces, E, X, tot);
        for (std::size_t x = 0; x < js.size(); x++) mem[x].logw += logc[x];
        series_self(seg, st, E, T, mem, dq, self);
        for (std::size_t x = 0; x < js.size(); x++) {
            mem[x].rate *= 2.0;
            mem[x].logw = 2.0 * (mem[x].logw - logc[x]);
        }
        series_forward(seg, st, E, T, mem, 1, cw2, pieces);
        spread(pieces, E, 1, sq);
        for (int e = 0; e < E; e++) {
            C1[e] += h[e] * (tot[(std::size_t) e * X] + self[e]);
            C2[e] += h[e] * h[e] * sq[e];
            for (int a = 0; a < p; a++)
                C3[(std::size_t) e * p + a] += h[e] * tot[(std::size_t) e * X + 1 + a];
        }
    }
}

}  // namespace

/* The competing-event sums C1, C2, C3 of the hazard variance (see
 * engine.h), by the series of cox_series.h unless the exact pairs are
 * asked for; exactly, per subject, the pairs with the segments it reaches, the
 * running R_j carried from segment to segment. */
void cox_hazard_sums(const Data& data, const Times& t, const Model& m, const Segments& seg,
                     const std::vector<std::vector<int>>& comps, const std::vector<double>& r,
                     const std::vector<double>& Mq, const std::vector<double>& s,
                     std::vector<double>& C1, std::vector<double>& C2, std::vector<double>& C3)
{
    const int p = data.p, E = m.E, X = 2 + p, T = std::max(1, data.threads);
    C1.assign(E, 0.0);
    C2.assign(E, 0.0);
    C3.assign((std::size_t) E * p, 0.0);
    if (pair_route(data) == PairRoute::series)
        return series_hazard_sums(data, t, m, seg, comps, r, Mq, s, C1, C2, C3);
    for (int st = 0; st < data.nstrata; st++) {
        const std::vector<int>& js = comps[st];
        if (js.empty()) continue;
        const int gb = seg.start[st], ge = seg.start[st + 1];
        std::vector<Scatter> sc(T, Scatter(X, gb, ge, E));
        std::vector<std::vector<double>> wbuf(T, std::vector<double>(ge - gb));
        run_split(data, t, m, seg, st, js, [&](int th, int b, int e_) {
            double* w = wbuf[th].data();
            Scatter& S = sc[th];
            Pace pace;
            for (int x0 = b; x0 < e_; x0++) {
                const int j = js[x0];
                const int ej = m.count[t.kidx[j]];
                const int g0 = seg.of(st, ej);
                pace.step((std::size_t) X * (ge - g0));
                const double rj = r[j];
                segment_weights(m, seg, j, rj, g0, ge - g0, w);
                const double rM = rj * (Mq[ej] - Mq[m.ein_at(j)]), cw = data.wt(j),
                             cw2 = data.square_share(j) * cw * cw;
                double Rr = 0.0;
                for (int g = g0; g < ge; g++) {
                    const int first = g == g0 ? ej : seg.seg_first[g];
                    const int end = g + 1 < ge ? seg.seg_first[g + 1] : E;
                    const double wr = w[g - g0];
                    double* dst;
                    std::size_t stride, at;
                    if (g == g0) {
                        dst = S.join.data();
                        stride = E;
                        at = ej;
                    } else {
                        dst = S.base.data();
                        stride = S.G;
                        at = g - gb;
                    }
                    dst[at] += cw2 * wr * (rM + Rr - wr * Mq[first]);
                    dst[stride + at] += cw2 * wr * wr;
                    for (int a = 0; a < p; a++)
                        dst[(2 + a) * stride + at] += cw * wr * s[(std::size_t) j * p + a];
                    Rr += wr * (Mq[end] - Mq[first]);
                }
            }
        });
        for (int th = 1; th < T; th++) sc[0].add(sc[th]);
        sc[0].totals(seg, [&](int e, const double* tot) {
            C1[e] += tot[0] + Mq[e] * tot[1];
            C2[e] += tot[1];
            for (int a = 0; a < p; a++) C3[(std::size_t) e * p + a] += tot[2 + a];
        });
    }
}

/* Starts the walk of every competing subject at the segment of its first
 * later event time, with nothing summed yet. */
HazardWalk::HazardWalk(const Data& data, const Times& times, const Model& model,
                       const Segments& segments, int stratum, const std::vector<int>& subjects,
                       const std::vector<double>& risk, const std::vector<double>& M)
    : data(data),
      t(times),
      m(model),
      seg(segments),
      s(stratum),
      js(subjects),
      r(risk),
      Mq(M),
      g_at(subjects.size()),
      R_at(subjects.size(), 0.0)
{
    for (std::size_t x = 0; x < js.size(); x++) g_at[x] = seg.of(s, m.count[t.kidx[js[x]]]);
}

/* r_j R_j at the columns for js[x0 .. x1), each subject's walk carried
 * from the segment it had reached to that of the last column. */
void HazardWalk::rows(int x0, int x1, const int* cols, int count, double* out,
                      std::vector<double>& w)
{
    const int E = m.E, ge = seg.start[s + 1];
    std::fill(out, out + (std::size_t)(x1 - x0) * count, 0.0);
    if (count == 0) return;
    const int g_last = seg.of(s, cols[count - 1]);
    w.resize(ge - seg.start[s]);
    Pace pace;
    for (int x = x0; x < x1; x++) {
        const int j = js[x];
        const int ej = m.count[t.kidx[j]];
        pace.step(1);
        if (cols[count - 1] < ej) continue;
        const int g1 = g_at[x];
        pace.step((std::size_t) 4 * (g_last + 1 - g1) + count);
        segment_weights(m, seg, j, r[j], g1, g_last + 1 - g1, w.data());
        double* o = out + (std::size_t)(x - x0) * count;
        int y = (int) (std::lower_bound(cols, cols + count, ej) - cols);
        double R = R_at[x];
        for (int g = g1; g <= g_last; g++) {
            const int first = std::max(seg.seg_first[g], ej);
            const int end = g + 1 < ge ? seg.seg_first[g + 1] : E;
            const double wr = w[g - g1];
            for (; y < count && cols[y] < end; y++) o[y] = R + wr * (Mq[cols[y] + 1] - Mq[first]);
            if (g < g_last) R += wr * (Mq[end] - Mq[first]);
        }
        g_at[x] = g_last;
        R_at[x] = R;
    }
}

/* rows() for every competing subject, in chunks on the data's threads. */
void HazardWalk::next(const int* cols, int count, std::vector<double>& out)
{
    out.resize(js.size() * (std::size_t) count);
    wbuf.resize(std::max(1, data.threads));
    run_split(data, t, m, seg, s, js, [&](int th, int b, int e) {
        rows(b, e, cols, count, out.data() + (std::size_t) b * count, wbuf[th]);
    });
}

}  // namespace fgs
