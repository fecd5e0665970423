/*
 * The risk-set sums and moments of the scalable engine (see engine.h for
 * the notation): the packed sums over the subjects at risk with weight 1
 * and over the competing subjects that carry a weight, the score and
 * information they give at one beta, and the running sums of the hazard
 * increments that the variance reads.
 */
#include <algorithm>
#include <cmath>

#include "censoring_family.h"
#include "engine.h"
#include "sums.h"
#include "threads.h"

namespace fgs {

namespace {

/* r_i = exp(z_i' beta) for every subject, into r (its memory reused). */
void risk_scores(const Data& data, const std::vector<double>& beta, std::vector<double>& r)
{
    r.resize(data.n);
    parallel_rows(data.n, data.threads, [&](int i0, int i1) {
        Pace pace;
        for (int i = i0; i < i1; i++) {
            pace.step(data.p);
            double eta = 0.0;
            for (int a = 0; a < data.p; a++) eta += beta[a] * data.z(i, a);
            r[i] = data.in_view(i) ? std::exp(eta) : 0.0;
        }
    });
}

/* With delayed entry, the part of the sums at each event time up to the
 * last entry top from the subjects after, i >= after, whose time is past
 * top: each is at risk there from the first event time after its entry
 * (ein) on, so they are gathered, in time order, by that event time and
 * the gatherings summed up to each event time.  The gathering bins are
 * met in order of entry, at random in time order; so that each stays in
 * cache while it is filled, the subjects are first dealt, in time order,
 * to blocks of 2^bits consecutive bins (their weighted risk score and
 * covariates copied), and the blocks then gathered one after the other:
 * each bin adds its subjects in time order, as one walk would. */
void entered_part(const Data& data, const Times& t, const Model& m, const std::vector<double>& r,
                  double top, int after, std::vector<double>& S)
{
    const int M = packed_size(data.p), p = data.p, bits = 8, R = 1 + p;
    int upto = 0;  // the event times at or before top
    while (upto < m.E && data.time[t.first[m.ek[upto]]] <= top) upto++;
    const int blocks = (upto >> bits) + 1;
    std::vector<std::size_t> at(blocks + 1, 0);
    Pace pace;
    for (int i = after; i < data.n; i++)
        if (m.ein_at(i) < upto) at[(m.ein_at(i) >> bits) + 1]++;
    for (int b = 0; b < blocks; b++) at[b + 1] += at[b];
    std::vector<double> dealt(at[blocks] * R);
    std::vector<int> bin(at[blocks]);
    for (int i = after; i < data.n; i++) {
        pace.step(R);
        if (m.ein_at(i) >= upto) continue;
        const std::size_t x = at[m.ein_at(i) >> bits]++;
        bin[x] = m.ein_at(i);
        double* d = &dealt[x * R];
        d[0] = data.wt(i) * r[i];
        for (int a = 0; a < p; a++) d[1 + a] = data.z(i, a);
    }
    std::vector<double> v(M);
    for (std::size_t x = 0; x < bin.size(); x++) {
        pace.step(M);
        const double* d = &dealt[x * R];
        packed_products(d + 1, p, v.data());
        double* into = &S[(std::size_t) bin[x] * M];
        for (int y = 0; y < M; y++) into[y] += d[0] * v[y];
    }
    for (int e = 1; e < upto; e++)
        for (int y = 0; y < M; y++) S[(std::size_t) e * M + y] += S[(std::size_t)(e - 1) * M + y];
}

/* Sums over the subjects still under observation at each event time:
 * later times with weight 1, the event time's own subjects when their
 * censoring survival is positive.  With delayed entry less the subjects
 * whose entry is not before the event time: after the last entry top
 * none is, and up to it the subjects whose time is after top come from
 * entered_part; only those whose time is at or before top (i < after,
 * the data being sorted) are taken as a difference of compensated sums
 * (sums.h), those with a later time less those not entered yet. */
void atrisk_sums(const Data& data, const Times& t, const Model& m, const std::vector<double>& r,
                 std::vector<double>& S)
{
    const int M = packed_size(data.p);
    S.assign((std::size_t) m.E * M, 0.0);
    const double top = data.entry ? t.entry.back() : 0.0;
    const int after = data.entry
                          ? (int) (std::upper_bound(data.time, data.time + data.n, top) - data.time)
                          : data.n;
    /* the subjects whose time is at or before top, in order of entry with
     * their entry times, and the sums from entered_part, which only the event times up to top
     * read: formed on a thread of their own while those after top are
     * summed */
    std::vector<int> early;
    std::vector<double> early_entry;
    Team entering;
    entering.beside(data.entry && data.threads > 1, [&] {
        if (!data.entry) return;
        entered_part(data, t, m, r, top, after, S);
        early.reserve(after);
        early_entry.reserve(after);
        for (int x = 0; x < data.n; x++)
            if (t.by_entry[x] < after) {
                early.push_back(t.by_entry[x]);
                early_entry.push_back(t.entry[x]);
            }
    });
    std::vector<double> suffix(M, 0.0), own(M), all(M), v(M);
    CompensatedSums passed(data.entry ? M : 0), later(data.entry ? M : 0);
    int gone = -1;  // early[gone + 1 ..] are in later
    bool entered = !data.entry;
    Pace pace;
    for (int k = t.K - 1; k >= 0; k--) {
        pace.step((std::size_t) M * (t.first[k + 1] - t.first[k]));
        std::fill(own.begin(), own.end(), 0.0);
        std::fill(all.begin(), all.end(), 0.0);
        for (int i = t.first[k]; i < t.first[k + 1]; i++) {
            packed_row(data, i, v.data());
            const double wr = data.wt(i) * r[i];
            for (int x = 0; x < M; x++) {
                all[x] += wr * v[x];
                if (m.gpos[i]) own[x] += wr * v[x];
            }
        }
        const bool upto_top = data.entry && data.time[t.first[k]] <= top;
        if (upto_top && !entered) {
            entering.wait();
            entered = true;
            gone = (int) early.size() - 1;
        }
        for (; upto_top && gone >= 0 && early_entry[gone] >= data.time[t.first[k]]; gone--) {
            pace.step(M);
            if (gone >= entry_ahead) {
                fetch_subject(data, early[gone - entry_ahead]);
                fetch(r.data(), early[gone - entry_ahead]);
            }
            const int i = early[gone];
            packed_row(data, i, v.data());
            for (int x = 0; x < M; x++) later.add(x, data.wt(i) * r[i] * v[x]);
        }
        const int e = m.count[k] - 1;
        if (e >= 0 && m.ek[e] == k)
            for (int x = 0; x < M; x++) {
                double& out = S[(std::size_t) e * M + x];
                out = upto_top ? out + (passed.minus(later, x) + own[x]) : suffix[x] + own[x];
            }
        for (int x = 0; x < M; x++) {
            if (upto_top)
                passed.add(x, all[x]);
            else
                suffix[x] += all[x];
        }
    }
    entering.wait();
}

/* Moments, score and information at the event times from the packed
 * sums of moments; a copy of the sums into packed (E x M) when given. */
void moments_from_sums(const Data& data, const Model& m, Moments& moments,
                       std::vector<double>* packed)
{
    const int p = data.p, M = packed_size(p);
    moments.s0.assign(m.E, 0.0);
    moments.zbar.assign((std::size_t) m.E * p, 0.0);
    moments.score.assign(p, 0.0);
    moments.info.assign((std::size_t) p * p, 0.0);
    if (packed) *packed = moments.sums;
    for (int e = 0; e < m.E; e++) {
        const double* s = &moments.sums[(std::size_t) e * M];
        const double s0 = s[0];
        moments.s0[e] = s0;
        if (!(s0 > 0.0)) continue;
        double* zb = &moments.zbar[(std::size_t) e * p];
        for (int a = 0; a < p; a++) zb[a] = s[1 + a] / s0;
        int o = 1 + p;
        for (int a = 0; a < p; a++)
            for (int b = a; b < p; b++, o++) {
                const double v = m.n_events[e] * (s[o] / s0 - zb[a] * zb[b]);
                moments.info[a * p + b] += v;
                if (b != a) moments.info[b * p + a] += v;
            }
        for (int a = 0; a < p; a++) moments.score[a] -= m.n_events[e] * zb[a];
    }
    Pace pace;
    for (int i = 0; i < data.n; i++) {
        pace.step(p);
        if (m.event[i])
            for (int a = 0; a < p; a++) moments.score[a] += data.wt(i) * data.z(i, a);
    }
}

}  // namespace

/* The packed covariate products of the p covariates z(0), ..., z(p - 1)
 * into v (packed_size(p) values): 1, z, then the upper triangle of z z'
 * row by row. */
template <class Covariate>
void packed_of(Covariate z, int p, double* v)
{
    v[0] = 1.0;
    int o = 1 + p;
    for (int a = 0; a < p; a++) {
        v[1 + a] = z(a);
        for (int b = a; b < p; b++) v[o++] = z(a) * z(b);
    }
}

void packed_row(const Data& data, int i, double* v)
{
    packed_of([&](int a) { return data.z(i, a); }, data.p, v);
}

void packed_products(const double* z, int p, double* v)
{
    packed_of([&](int a) { return z[a]; }, p, v);
}

/* The moments at beta: risk scores, the sums over the subjects at risk
 * with weight 1 and over the competing subjects that carry a weight (the
 * censoring family's part), and from them
 * S0, zbar, the score and the information; the packed sums themselves
 * (E x packed_size(p)) into packed when given.  With regression strata
 * (views), the stratified score and information instead (strata.cpp). */
void evaluate(const Context& c, const std::vector<double>& beta, Moments& moments,
              std::vector<double>* packed)
{
    if (!c.views.empty()) {
        strata_moments(c, beta, moments);
        return;
    }
    risk_scores(c.data, beta, moments.r);
    atrisk_sums(c.data, c.t, c.m, moments.r, moments.sums);
    c.family.competing_sums(c, moments);
    moments_from_sums(c.data, c.m, moments, packed);
}

/* The hazard increments dL = d / S0 and q = dL / S0 at each event time
 * (0 where S0 is not positive) and their running sums before each event
 * time: PL0 of dL, PL1 of zbar dL, Mq of q. */
EventSums event_sums(const Model& m, const Moments& moments, int p)
{
    const int E = m.E;
    EventSums es;
    es.dL.assign(E, 0.0);
    es.q.assign(E, 0.0);
    es.PL0.assign(E + 1, 0.0);
    es.PL1.assign((std::size_t)(E + 1) * p, 0.0);
    es.Mq.assign(E + 1, 0.0);
    for (int e = 0; e < E; e++) {
        if (moments.s0[e] > 0.0) {
            es.dL[e] = m.n_events[e] / moments.s0[e];
            es.q[e] = es.dL[e] / moments.s0[e];
        }
        es.PL0[e + 1] = es.PL0[e] + es.dL[e];
        es.Mq[e + 1] = es.Mq[e] + es.q[e];
        for (int a = 0; a < p; a++)
            es.PL1[(std::size_t)(e + 1) * p + a] =
                es.PL1[(std::size_t) e * p + a] + moments.zbar[(std::size_t) e * p + a] * es.dL[e];
    }
    return es;
}

/* The event times at or before subject i's time, and how many of them
 * give it weight 1: all of them, except its own time's when its censoring
 * survival there is 0. */
OwnTime own_time(const Times& t, const Model& m, int i)
{
    OwnTime o;
    const int k = t.kidx[i];
    o.ne = m.events_through(k);
    o.upto = !m.gpos[i] && m.events_before(k) < o.ne ? o.ne - 1 : o.ne;
    return o;
}

}  // namespace fgs
