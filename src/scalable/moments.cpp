/*
 * The risk-set sums and moments of the scalable engine (see engine.h for
 * the notation): the packed sums over the subjects at risk with weight 1
 * and over the competing subjects that carry a weight, the score and
 * information they give at one beta, and the running sums of the hazard
 * increments that the variance reads.
 */
#include <algorithm>
#include <cmath>

#include "blocks.h"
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
 * each bin adds its subjects in time order, as one walk would.  Both
 * steps run on the data's threads, the dealing by consecutive ranges of
 * subjects, each given its places in every block after those of the
 * ranges before it, and the gathering by ranges of blocks: each bin still
 * adds its subjects in time order, so that the sums do not depend on the
 * threads. */
void entered_part(const Data& data, const Times& t, const Model& m, const std::vector<double>& r,
                  double top, int after, std::vector<double>& S)
{
    const int M = packed_size(data.p), p = data.p, bits = 8, R = 1 + p;
    int upto = 0;  // the event times at or before top
    while (upto < m.E && data.time[t.first[m.ek[upto]]] <= top) upto++;
    const int blocks = (upto >> bits) + 1, n = data.n - after;
    const int T = row_blocks(n, data.threads);
    /* at[u * (blocks + 1) + b]: the first place of range u in block b */
    std::vector<std::size_t> at((std::size_t) T * (blocks + 1), 0);
    for_blocks(n, T, [&](int u, int i0, int i1) {
        std::size_t* c = &at[(std::size_t) u * (blocks + 1)];
        Pace pace;
        for (int i = after + i0; i < after + i1; i++) {
            pace.step();
            if (m.ein_at(i) < upto) c[(m.ein_at(i) >> bits) + 1]++;
        }
    });
    std::size_t place = 0;
    for (int b = 0; b < blocks; b++)
        for (int u = 0; u < T; u++) {
            const std::size_t c = at[(std::size_t) u * (blocks + 1) + b + 1];
            at[(std::size_t) u * (blocks + 1) + b] = place;
            place += c;
        }
    std::vector<std::size_t> block_start(blocks + 1, place);
    for (int b = 0; b < blocks; b++) block_start[b] = at[b];
    std::vector<double> dealt(place * R);
    std::vector<int> bin(place);
    for_blocks(n, T, [&](int u, int i0, int i1) {
        std::size_t* next = &at[(std::size_t) u * (blocks + 1)];
        Pace pace;
        for (int i = after + i0; i < after + i1; i++) {
            pace.step(R);
            if (m.ein_at(i) >= upto) continue;
            const std::size_t x = next[m.ein_at(i) >> bits]++;
            bin[x] = m.ein_at(i);
            double* d = &dealt[x * R];
            d[0] = data.wt(i) * r[i];
            for (int a = 0; a < p; a++) d[1 + a] = data.z(i, a);
        }
    });
    /* the ranges of blocks, each about as many subjects */
    std::vector<int> first_block(T + 1, blocks);
    for (int u = 0, b = 0; u < T; u++) {
        while (b < blocks && block_start[b] < place * u / T) b++;
        first_block[u] = b;
    }
    run_shares(T, [&](int u) {
        std::vector<double> v(M);
        Pace pace;
        for (std::size_t x = block_start[first_block[u]]; x < block_start[first_block[u + 1]];
             x++) {
            pace.step(M);
            const double* d = &dealt[x * R];
            packed_products(d + 1, p, v.data());
            double* into = &S[(std::size_t) bin[x] * M];
            for (int y = 0; y < M; y++) into[y] += d[0] * v[y];
        }
    });
    for (int e = 1; e < upto; e++)
        for (int y = 0; y < M; y++) S[(std::size_t) e * M + y] += S[(std::size_t)(e - 1) * M + y];
}

/* With delayed entry, the subjects whose time is before after, in order
 * of entry, into early, and their entry times into early_entry: a filter
 * of the order of entry by consecutive ranges on the data's threads. */
void early_subjects(const Data& data, const Times& t, int after, std::vector<int>& early,
                    std::vector<double>& early_entry)
{
    const int T = row_blocks(data.n, data.threads);
    std::vector<int> from(T + 1, 0);
    for_blocks(data.n, T, [&](int u, int x0, int x1) {
        int c = 0;
        for (int x = x0; x < x1; x++) c += t.by_entry[x] < after;
        from[u + 1] = c;
    });
    for (int u = 0; u < T; u++) from[u + 1] += from[u];
    early.resize(from[T]);
    early_entry.resize(from[T]);
    for_blocks(data.n, T, [&](int u, int x0, int x1) {
        Pace pace;
        for (int x = x0, y = from[u]; x < x1; x++) {
            pace.step();
            if (t.by_entry[x] >= after) continue;
            early[y] = t.by_entry[x];
            early_entry[y++] = t.entry[x];
        }
    });
}

/* The packed sums c_i r_i (1, z_i, z_i z_i') over the subjects of the
 * distinct time k: of all of them into all, of those whose censoring
 * survival there is positive (at risk at its event time) into own; v is
 * work space.  All three have packed_size(p) entries. */
void time_sums(const Data& data, const Times& t, const Model& m, const std::vector<double>& r,
               int k, std::vector<double>& own, std::vector<double>& all, std::vector<double>& v)
{
    const int M = (int) own.size();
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
}

/* The sums over the subjects at risk with weight 1 at the event times of
 * the distinct times k0 .. k1 - 1 from the subjects of those times alone,
 * a walk down from k1 - 1 (an event time's own subjects counted where
 * their censoring survival is positive), into S; the total of those
 * subjects into total (M). */
void later_sums(const Data& data, const Times& t, const Model& m, const std::vector<double>& r,
                int k0, int k1, std::vector<double>& S, double* total)
{
    const int M = packed_size(data.p);
    std::vector<double> suffix(M, 0.0), own(M), all(M), v(M);
    Pace pace;
    for (int k = k1 - 1; k >= k0; k--) {
        pace.step((std::size_t) M * (t.first[k + 1] - t.first[k]));
        time_sums(data, t, m, r, k, own, all, v);
        const int e = m.count[k] - 1;
        if (e >= 0 && m.ek[e] == k)
            for (int x = 0; x < M; x++) S[(std::size_t) e * M + x] = suffix[x] + own[x];
        for (int x = 0; x < M; x++) suffix[x] += all[x];
    }
    std::copy(suffix.begin(), suffix.end(), total);
}

/* later_sums over the distinct times k0 .. K - 1 in blocks of time on the
 * data's threads (blocks.h): each block's own sums, and then at its event
 * times the total of the blocks after it. */
void blocked_later_sums(const Data& data, const Times& t, const Model& m,
                        const std::vector<double>& r, int k0, std::vector<double>& S)
{
    const int M = packed_size(data.p);
    const TimeBlocks blocks = time_blocks(t, data.threads, k0, t.K);
    const int B = blocks.count();
    std::vector<double> total((std::size_t) B * M);
    run_shares(B, [&](int b) {
        later_sums(data, t, m, r, blocks.bound[b], blocks.bound[b + 1], S,
                   &total[(std::size_t) b * M]);
    });
    if (B == 1) return;
    std::vector<double> carry((std::size_t) B * M, 0.0);
    for (int b = B - 2; b >= 0; b--)
        for (int x = 0; x < M; x++)
            carry[(std::size_t) b * M + x] =
                carry[(std::size_t)(b + 1) * M + x] + total[(std::size_t)(b + 1) * M + x];
    run_shares(B - 1, [&](int b) {
        const int e0 = events_before_time(t, m, blocks.bound[b]);
        const int e1 = events_before_time(t, m, blocks.bound[b + 1]);
        for (int e = e0; e < e1; e++)
            for (int x = 0; x < M; x++)
                S[(std::size_t) e * M + x] += carry[(std::size_t) b * M + x];
    });
}

/* With delayed entry, the subjects whose time is at or before the last
 * entry (early, in order of entry, with their entry times): the walk down
 * the distinct times k1 - 1 .. k0 of the compensated sums passed (their
 * subjects, time order) and later (the early subjects whose entry is not
 * before the time, descending entry order), from the state given, adding
 * at each event time passed - later and its own subjects into S.  gone:
 * early[gone + 1 ..] are in later.  S null: the sums only, as the walk
 * leaves them. */
struct EarlyWalk {
    const Data& data;
    const Times& t;
    const Model& m;
    const std::vector<double>& r;
    const std::vector<int>& early;
    const std::vector<double>& early_entry;

    void walk(int k0, int k1, CompensatedSums& passed, CompensatedSums& later, int gone,
              std::vector<double>* S) const
    {
        const int M = packed_size(data.p);
        std::vector<double> own(M), all(M), v(M);
        Pace pace;
        for (int k = k1 - 1; k >= k0; k--) {
            pace.step((std::size_t) M * (t.first[k + 1] - t.first[k]));
            time_sums(data, t, m, r, k, own, all, v);
            for (; gone >= 0 && early_entry[gone] >= data.time[t.first[k]]; gone--) {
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
            if (S && e >= 0 && m.ek[e] == k)
                for (int x = 0; x < M; x++) {
                    double& out = (*S)[(std::size_t) e * M + x];
                    out = out + (passed.minus(later, x) + own[x]);
                }
            for (int x = 0; x < M; x++) passed.add(x, all[x]);
        }
    }
    /* early[gone + 1 ..] as the walk down to k1 leaves them: those whose
     * entry is not before u_{k1} (all for k1 = k_after, the first time
     * after the last entry) */
    int gone_at(int k1, int k_after) const
    {
        if (k1 == k_after) return (int) early.size() - 1;
        const double u = data.time[t.first[k1]];
        return (int) (std::lower_bound(early_entry.begin(), early_entry.end(), u) -
                      early_entry.begin()) -
               1;
    }
};

/* The early walk of the distinct times before k_after in blocks of time
 * on the data's threads (blocks.h): each block's own compensated sums
 * first, then each block's walk from the sums of the blocks after it,
 * their totals added with their rounding errors, so that each difference
 * passed - later keeps the rounding of the difference, as in one walk. */
void blocked_early_sums(const EarlyWalk& w, int k_after, std::vector<double>& S)
{
    const int M = packed_size(w.data.p);
    const TimeBlocks blocks = time_blocks(w.t, w.data.threads, 0, k_after);
    const int B = blocks.count();
    std::vector<CompensatedSums> passed(B, CompensatedSums(M)), later(B, CompensatedSums(M));
    if (B > 1) {
        run_shares(B - 1, [&](int x) {
            const int b = x + 1, k0 = blocks.bound[b], k1 = blocks.bound[b + 1];
            w.walk(k0, k1, passed[b], later[b], w.gone_at(k1, k_after), nullptr);
        });
        /* passed[b] and later[b]: the sums of the blocks after b */
        for (int b = 0; b + 1 < B; b++) {
            passed[b] = passed[b + 1];
            later[b] = later[b + 1];
        }
        passed[B - 1] = later[B - 1] = CompensatedSums(M);
        for (int b = B - 3; b >= 0; b--) {
            passed[b].add_sums(passed[b + 1]);
            later[b].add_sums(later[b + 1]);
        }
    }
    run_shares(B, [&](int b) {
        const int k0 = blocks.bound[b], k1 = blocks.bound[b + 1];
        w.walk(k0, k1, passed[b], later[b], w.gone_at(k1, k_after), &S);
    });
}

/* Sums over the subjects still under observation at each event time:
 * later times with weight 1, the event time's own subjects when their
 * censoring survival is positive.  With delayed entry less the subjects
 * whose entry is not before the event time: after the last entry top
 * none is, and up to it the subjects whose time is after top come from
 * entered_part; only those whose time is at or before top (i < after,
 * the data being sorted) are taken as a difference of compensated sums
 * (sums.h), those with a later time less those not entered yet.  The
 * distinct times after top are summed in blocks of time
 * (blocked_later_sums), and so are those before (blocked_early_sums). */
void atrisk_sums(const Data& data, const Times& t, const Model& m, const std::vector<double>& r,
                 std::vector<double>& S)
{
    const int M = packed_size(data.p);
    const double top = data.entry ? t.entry.back() : 0.0;
    const int after =
        data.entry ? (int) (std::upper_bound(data.time, data.time + data.n, top) - data.time) : 0;
    const int k_after = after < data.n ? t.kidx[after] : t.K;
    /* the sums after top are set, not added to: only those up to it are
     * cleared, which spares a pass over the memory of the others */
    S.resize((std::size_t) m.E * M);
    std::fill(S.begin(), S.begin() + (std::size_t) events_before_time(t, m, k_after) * M, 0.0);
    blocked_later_sums(data, t, m, r, k_after, S);
    if (!data.entry) return;
    entered_part(data, t, m, r, top, after, S);
    /* the subjects whose time is at or before top, in order of entry */
    std::vector<int> early;
    std::vector<double> early_entry;
    early_subjects(data, t, after, early, early_entry);
    blocked_early_sums(EarlyWalk{data, t, m, r, early, early_entry}, k_after, S);
}

/* Moments, score and information at the event times from the packed
 * sums of moments; a copy of the sums into packed (E x M) when given.
 * The score and information are summed in blocks of event times and then
 * of subjects on the data's threads (blocks.h), the blocks' sums added in
 * order: one block is one sum, to the bit. */
void moments_from_sums(const Data& data, const Model& m, Moments& moments,
                       std::vector<double>* packed)
{
    const int p = data.p, M = packed_size(p), P = p + p * p;
    moments.s0.assign(m.E, 0.0);
    moments.zbar.assign((std::size_t) m.E * p, 0.0);
    if (packed) *packed = moments.sums;
    const int TE = row_blocks(m.E, data.threads), TN = row_blocks(data.n, data.threads);
    /* per block the score (p) and the information (p x p) */
    std::vector<double> part((std::size_t) std::max(TE, TN) * P + 1, 0.0);
    /* each block sums into memory of its own, which no other thread's
     * writes share a cache line with, and leaves its sums in part */
    for_blocks(m.E, TE, [&](int b, int e0, int e1) {
        std::vector<double> sums(P + 1, 0.0);
        double* score = sums.data();
        double* info = score + p;
        for (int e = e0; e < e1; e++) {
            const double* s = &moments.sums[(std::size_t) e * M];
            const double s0 = s[0];
            moments.s0[e] = s0;
            if (!(s0 > 0.0)) continue;
            double* zb = &moments.zbar[(std::size_t) e * p];
            for (int a = 0; a < p; a++) zb[a] = s[1 + a] / s0;
            int o = 1 + p;
            for (int a = 0; a < p; a++)
                for (int b2 = a; b2 < p; b2++, o++) {
                    const double v = m.n_events[e] * (s[o] / s0 - zb[a] * zb[b2]);
                    info[a * p + b2] += v;
                    if (b2 != a) info[b2 * p + a] += v;
                }
            for (int a = 0; a < p; a++) score[a] -= m.n_events[e] * zb[a];
        }
        std::copy(sums.begin(), sums.begin() + P, &part[(std::size_t) b * P]);
    });
    std::vector<double> total(part.begin(), part.begin() + P);
    for (int b = 1; b < TE; b++)
        for (int y = 0; y < P; y++) total[y] += part[(std::size_t) b * P + y];
    moments.info.assign(total.begin() + p, total.end());
    /* the events' covariates, the first block from the sum so far */
    std::fill(part.begin(), part.end(), 0.0);
    std::copy(total.begin(), total.begin() + p, part.begin());
    for_blocks(data.n, TN, [&](int b, int i0, int i1) {
        std::vector<double> into(&part[(std::size_t) b * P], &part[(std::size_t) b * P] + p);
        Pace pace;
        for (int i = i0; i < i1; i++) {
            pace.step(p);
            if (m.event[i])
                for (int a = 0; a < p; a++) into[a] += data.wt(i) * data.z(i, a);
        }
        std::copy(into.begin(), into.end(), &part[(std::size_t) b * P]);
    });
    moments.score.assign(part.begin(), part.begin() + p);
    for (int b = 1; b < TN; b++)
        for (int a = 0; a < p; a++) moments.score[a] += part[(std::size_t) b * P + a];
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
