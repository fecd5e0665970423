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

#include "engine.h"

namespace fgs {

namespace {

/* Per-stratum scatter buffers: base[x * G + g] and join[x * E + e]. */
struct Scatter {
    int X, G, E, g0;
    std::vector<double> base, join;
    Scatter(int X_, int g_begin, int g_end, int E_)
        : X(X_), G(g_end - g_begin), E(E_), g0(g_begin),
          base((std::size_t) X_ * (g_end - g_begin), 0.0), join((std::size_t) X_ * E_, 0.0)
    {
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

/* Weights r_j w_j over the segments g_from .. g_end - 1 into w (indexed
 * from 0). */
inline void segment_weights(double c, double rc, const double* lambda, int count, double* w)
{
    for (int g = 0; g < count; g++) w[g] = std::exp(c - rc * lambda[g]);
}

void packed(const Data& d, int i, double* v)
{
    const int p = d.p;
    v[0] = 1.0;
    int o = 1 + p;
    for (int a = 0; a < p; a++) {
        v[1 + a] = d.z(i, a);
        for (int b = a; b < p; b++) v[o++] = d.z(i, a) * d.z(i, b);
    }
}

}  // namespace

void cox_comp_sums(const Data& d, const Times& t, const Model& m, const Segments& seg,
                   const std::vector<std::vector<int>>& comps, const std::vector<double>& r,
                   std::vector<double>& scomp, std::vector<double>* src)
{
    const int p = d.p, M = packed_size(p), X = M + (src ? 1 + p : 0), E = m.E;
    if (src) src->assign((std::size_t) E * (1 + p), 0.0);
    std::vector<double> v(X), w;
    for (int s = 0; s < d.nstrata; s++) {
        if (comps[s].empty()) continue;
        const int gb = seg.start[s], ge = seg.start[s + 1];
        Scatter sc(X, gb, ge, E);
        w.resize(ge - gb);
        for (int j : comps[s]) {
            const int ej = m.count[t.kidx[j]];
            const int g0 = seg.seg_of[(std::size_t) s * E + ej];
            const double rc = m.rc[j];
            const double c = std::log(r[j]) + rc * m.Lown[j];
            packed(d, j, v.data());
            if (src) {
                v[M] = rc;
                for (int a = 0; a < p; a++) v[M + 1 + a] = rc * d.z(j, a);
            }
            const int count = ge - g0;
            segment_weights(c, rc, &seg.lambda[g0], count, w.data());
            for (int x = 0; x < X; x++) sc.join[(std::size_t) x * E + ej] += w[0] * v[x];
            const int off = g0 - gb;
            for (int x = 0; x < X; x++) {
                double* b = &sc.base[(std::size_t) x * sc.G + off];
                const double vx = v[x];
                for (int g = 1; g < count; g++) b[g] += w[g] * vx;
            }
        }
        sc.totals(seg, [&](int e, const double* tot) {
            for (int x = 0; x < M; x++) scomp[(std::size_t) e * M + x] += tot[x];
            if (src)
                for (int x = 0; x < 1 + p; x++) (*src)[(std::size_t) e * (1 + p) + x] += tot[M + x];
        });
    }
}

void cox_comp_residuals(const Data& d, const Times& t, const Model& m, const Segments& seg,
                        const std::vector<std::vector<int>>& comps, const std::vector<double>& r,
                        const std::vector<double>& dL, const std::vector<double>& zbar,
                        std::vector<double>& A, std::vector<double>& G)
{
    const int p = d.p, pc = d.pc, E = m.E;
    std::vector<double> PL0(E + 1, 0.0), PL1((std::size_t) (E + 1) * p, 0.0);
    for (int e = 0; e < E; e++) {
        PL0[e + 1] = PL0[e] + dL[e];
        for (int a = 0; a < p; a++)
            PL1[(std::size_t) (e + 1) * p + a] = PL1[(std::size_t) e * p + a] + zbar[(std::size_t) e * p + a] * dL[e];
    }
    std::vector<double> w, B1(p), B1d(p), B0Z(pc), B1Z((std::size_t) p * pc), dZ(pc), z(p), zc(pc);
    for (int s = 0; s < d.nstrata; s++) {
        const int gb = seg.start[s], ge = seg.start[s + 1];
        w.resize(ge - gb);
        for (int j : comps[s]) {
            const int ej = m.count[t.kidx[j]];
            const int g0 = seg.seg_of[(std::size_t) s * E + ej];
            const double rc = m.rc[j], Lo = m.Lown[j];
            const double c = std::log(r[j]) + rc * Lo;
            segment_weights(c, rc, &seg.lambda[g0], ge - g0, w.data());
            double B0 = 0.0, B0d = 0.0;
            std::fill(B1.begin(), B1.end(), 0.0);
            std::fill(B1d.begin(), B1d.end(), 0.0);
            std::fill(B0Z.begin(), B0Z.end(), 0.0);
            std::fill(B1Z.begin(), B1Z.end(), 0.0);
            for (int g = g0; g < ge; g++) {
                const int first = g == g0 ? ej : seg.seg_first[g];
                const int end = g + 1 < ge ? seg.seg_first[g + 1] : E;
                const double wr = w[g - g0];
                const double l0 = wr * (PL0[end] - PL0[first]);
                const double dl = seg.lambda[g] - Lo;
                for (int x = 0; x < pc; x++) dZ[x] = seg.zc[(std::size_t) g * pc + x] - m.Zown[(std::size_t) j * pc + x];
                B0 += l0;
                B0d += l0 * dl;
                for (int x = 0; x < pc; x++) B0Z[x] += l0 * dZ[x];
                for (int a = 0; a < p; a++) {
                    const double l1 = wr * (PL1[(std::size_t) end * p + a] - PL1[(std::size_t) first * p + a]);
                    B1[a] += l1;
                    B1d[a] += l1 * dl;
                    for (int x = 0; x < pc; x++) B1Z[a * pc + x] += l1 * dZ[x];
                }
            }
            for (int a = 0; a < p; a++) z[a] = d.z(j, a);
            for (int x = 0; x < pc; x++) zc[x] = d.zc(j, x);
            for (int a = 0; a < p; a++) {
                A[(std::size_t) j * p + a] = z[a] * B0 - B1[a];
                for (int x = 0; x < pc; x++)
                    G[a * pc + x] += rc * (z[a] * zc[x] * B0d - z[a] * B0Z[x] - B1d[a] * zc[x] + B1Z[a * pc + x]);
            }
        }
    }
}

void cox_hazard_sums(const Data& d, const Times& t, const Model& m, const Segments& seg,
                     const std::vector<std::vector<int>>& comps, const std::vector<double>& r,
                     const std::vector<double>& Mq, const std::vector<double>& s,
                     std::vector<double>& C1, std::vector<double>& C2, std::vector<double>& C3)
{
    const int p = d.p, E = m.E, X = 2 + p;
    C1.assign(E, 0.0);
    C2.assign(E, 0.0);
    C3.assign((std::size_t) E * p, 0.0);
    std::vector<double> w;
    for (int st = 0; st < d.nstrata; st++) {
        if (comps[st].empty()) continue;
        const int gb = seg.start[st], ge = seg.start[st + 1];
        Scatter sc(X, gb, ge, E);
        w.resize(ge - gb);
        for (int j : comps[st]) {
            const int ej = m.count[t.kidx[j]];
            const int g0 = seg.seg_of[(std::size_t) st * E + ej];
            const double rc = m.rc[j], rj = r[j];
            const double c = std::log(rj) + rc * m.Lown[j];
            segment_weights(c, rc, &seg.lambda[g0], ge - g0, w.data());
            const double rM = rj * Mq[ej];
            double Rr = 0.0;
            for (int g = g0; g < ge; g++) {
                const int first = g == g0 ? ej : seg.seg_first[g];
                const int end = g + 1 < ge ? seg.seg_first[g + 1] : E;
                const double wr = w[g - g0];
                double* dst;
                std::size_t stride, at;
                if (g == g0) {
                    dst = sc.join.data();
                    stride = E;
                    at = ej;
                } else {
                    dst = sc.base.data();
                    stride = sc.G;
                    at = g - gb;
                }
                dst[at] += wr * (rM + Rr - wr * Mq[first]);
                dst[stride + at] += wr * wr;
                for (int a = 0; a < p; a++) dst[(2 + a) * stride + at] += wr * s[(std::size_t) j * p + a];
                Rr += wr * (Mq[end] - Mq[first]);
            }
        }
        sc.totals(seg, [&](int e, const double* tot) {
            C1[e] += tot[0] + Mq[e] * tot[1];
            C2[e] += tot[1];
            for (int a = 0; a < p; a++) C3[(std::size_t) e * p + a] += tot[2 + a];
        });
    }
}

void cox_hazard_walk(const Data& d, const Times& t, const Model& m, const Segments& seg,
                     const std::vector<std::vector<int>>& comps, const std::vector<double>& r,
                     const std::vector<double>& Mq, const std::vector<int>& which,
                     std::vector<double>& out)
{
    const int E = m.E, mreq = (int) which.size();
    out.assign((std::size_t) d.n * mreq, 0.0);
    if (mreq == 0) return;
    const int last = which.back();
    std::vector<double> w;
    for (int st = 0; st < d.nstrata; st++) {
        const int gb = seg.start[st], ge = seg.start[st + 1];
        w.resize(ge - gb);
        for (int j : comps[st]) {
            const int ej = m.count[t.kidx[j]];
            if (ej > last) continue;
            const int g0 = seg.seg_of[(std::size_t) st * E + ej];
            const int g_last = seg.seg_of[(std::size_t) st * E + last];
            const double rc = m.rc[j];
            const double c = std::log(r[j]) + rc * m.Lown[j];
            segment_weights(c, rc, &seg.lambda[g0], g_last + 1 - g0, w.data());
            int y = (int) (std::lower_bound(which.begin(), which.end(), ej) - which.begin());
            double Rr = 0.0;
            for (int g = g0; g <= g_last && y < mreq; g++) {
                const int first = g == g0 ? ej : seg.seg_first[g];
                const int end = g + 1 < ge ? seg.seg_first[g + 1] : E;
                const double wr = w[g - g0];
                for (; y < mreq && which[y] < end; y++)
                    out[(std::size_t) j * mreq + y] = Rr + wr * (Mq[which[y] + 1] - Mq[first]);
                Rr += wr * (Mq[end] - Mq[first]);
            }
        }
    }
}

}  // namespace fgs
