/*
 * Delayed entry in the scalable engine (see engine.h for the notation):
 * the event times at or before each subject's entry, and the truncation
 * factor H_s, the product-limit estimate in reverse time of the entry
 * distribution H(t) = P(entry < t) within each censoring stratum s,
 *   H_s(t) = prod over entry times v >= t of (1 - a_s(v) / N_s(v)),
 * a_s(v) the weighted number of the stratum's subjects entering at v and
 * N_s(v) the weighted number with entry <= v < time (counted over rows:
 * a row that follows another of its subject, Data::joined, is in N_s from
 * its start but no entry in a_s).  A subject entering
 * at v is not at risk at v, so an event at t needs entry < t and the
 * product takes in v = t.  A competing subject j weighs, after its time,
 * its censoring ratio times H_s(t) / H_s(X_j).
 *
 * Tie conventions of delayed entry, for every model: a subject is at risk
 * on (entry, time], in the risk sets of the events, of the censorings
 * (Kaplan-Meier and Cox) and of its censoring martingale, so that an
 * entry tied with an event, a censoring or another subject's time comes
 * after it; H_s at an event time takes in the entries at that time.  The
 * censoring survival keeps its convention without delayed entry: the
 * censorings at a time count in the survival at that time.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "blocks.h"
#include "engine.h"
#include "threads.h"

namespace fgs {

/* A stable least-significant-digit radix sort of the entries, 11 bits a
 * pass, on their bit patterns made to order as the doubles do (the sign
 * bit set for the positive, every bit flipped for the negative, -0 taken
 * as 0); a pass on which every key has the same digit is skipped.  Ties
 * keep the time order, as a sort of (entry, subject) pairs gives them.
 * Each pass counts and moves the keys by consecutive ranges on the data's
 * threads (blocks.h), each range given its places in every bucket after
 * those of the ranges before it: a stable sort, whose order is the same
 * on any number of threads. */
std::vector<int> entry_order(const Data& data)
{
    const int n = data.n, bits = 11, width = 1 << bits;
    const int T = row_blocks(n, data.threads);
    std::vector<std::uint64_t> key(n), key2(n);
    std::vector<int> order(n), order2(n);
    /* count[u * width + d]: range u's keys of digit d, then its first place */
    std::vector<int> count((std::size_t) T * width);
    for_blocks(n, T, [&](int, int i0, int i1) {
        for (int i = i0; i < i1; i++) {
            const double v = data.entry[i] + 0.0;
            std::uint64_t u;
            std::memcpy(&u, &v, sizeof u);
            key[i] = u >> 63 ? ~u : u | (std::uint64_t) 1 << 63;
            order[i] = i;
        }
    });
    for (int shift = 0; shift < 64; shift += bits) {
        safe_point();
        std::fill(count.begin(), count.end(), 0);
        for_blocks(n, T, [&](int u, int i0, int i1) {
            int* c = &count[(std::size_t) u * width];
            for (int i = i0; i < i1; i++) c[(key[i] >> shift) & (width - 1)]++;
        });
        bool one_digit = false;
        for (int d = 0; d < width && !one_digit; d++) {
            int all = 0;
            for (int u = 0; u < T; u++) all += count[(std::size_t) u * width + d];
            one_digit = all == n;
        }
        if (one_digit) continue;
        for (int d = 0, at = 0; d < width; d++)
            for (int u = 0; u < T; u++) {
                int& c = count[(std::size_t) u * width + d];
                const int here = c;
                c = at;
                at += here;
            }
        for_blocks(n, T, [&](int u, int i0, int i1) {
            int* next = &count[(std::size_t) u * width];
            for (int i = i0; i < i1; i++) {
                const int to = next[(key[i] >> shift) & (width - 1)]++;
                key2[to] = key[i];
                order2[to] = order[i];
            }
        });
        key.swap(key2);
        order.swap(order2);
    }
    return order;
}

/* The products of every stratum, by one walk down the distinct entry
 * values: a subject is counted in N from the first value below its time
 * and taken out once its own entry value is done.  The factor is 0
 * exactly when every subject in N enters at v (counted, as the weighted
 * sums, added and taken out in different orders, need not cancel). */
std::vector<EntryProducts> entry_products(const Data& data, const Times& t)
{
    const int S = data.nstrata;
    std::vector<EntryProducts> out(S);
    std::vector<double> N(S, 0.0), a(S, 0.0), P(S, 1.0);
    std::vector<int> count(S, 0), entering(S, 0), touched;
    int i = data.n - 1;
    Pace pace;
    for (int x = data.n - 1; x >= 0;) {
        pace.step(16);
        const double v = t.entry[x];
        for (; i >= 0 && data.time[i] > v; i--) {
            N[data.st(i)] += data.wt(i);
            count[data.st(i)]++;
        }
        int y = x;
        for (; y >= 0 && t.entry[y] == v; y--) {
            const int j = t.by_entry[y], s = data.st(j);
            if (!data.enters(j)) continue;
            if (entering[s]++ == 0) touched.push_back(s);
            a[s] += data.wt(j);
        }
        for (int s : touched) {
            P[s] *= entering[s] == count[s] ? 0.0 : 1.0 - a[s] / N[s];
            out[s].v.push_back(v);
            out[s].P.push_back(P[s]);
        }
        for (int z = x; z > y; z--) {
            N[data.st(t.by_entry[z])] -= data.wt(t.by_entry[z]);
            count[data.st(t.by_entry[z])]--;
        }
        for (int s : touched) a[s] = 0.0, entering[s] = 0;
        touched.clear();
        x = y;
    }
    return out;
}

namespace {

/* Walks ascending arguments u over the values of a stratum's products
 * (pr.v descending): at(u) is H_s(u), the product from the smallest
 * entry value at or above u, 1 above them all. */
class FactorWalk {
public:
    explicit FactorWalk(const EntryProducts& pr) : pr(pr), x(pr.v.size()) {}
    /* Starts the walk at u, where the walk from below would be on
     * reaching it: x the number of values >= u, found by bisection. */
    void seek(double u)
    {
        x = (std::size_t)(
            std::partition_point(pr.v.begin(), pr.v.end(), [u](double v) { return !(v < u); }) -
            pr.v.begin());
    }
    double at(double u)
    {
        /* the values before x are those >= u */
        while (x > 0 && pr.v[x - 1] < u) x--;
        return x == 0 ? 1.0 : pr.P[x - 1];
    }

private:
    const EntryProducts& pr;
    std::size_t x;
};

}  // namespace

/* With delayed entry: per subject the event times at or before its entry
 * (ein) and H_s at its own time (Town); per stratum H_s at the event times
 * as pieces of the event-time index (m.trunc), from the products pr of
 * entry_products.  Reads the event times of m; nothing without delayed
 * entry.  Every argument is met in ascending
 * order (the entries by t.by_entry, the times as sorted, each stratum's
 * entry values from the smallest), so the event times and the products
 * are walked, not searched: O(n + E), the subjects by ranges on the
 * data's threads (each range's walks started by bisection). */
void truncation_model(const Data& data, const Times& t, const std::vector<EntryProducts>& pr,
                      Model& m)
{
    if (!data.entry) return;
    std::vector<double> ue(m.E);
    for (int e = 0; e < m.E; e++) ue[e] = data.time[t.first[m.ek[e]]];
    /* the event times at or before ascending u */
    int upto = 0;
    const auto events_upto = [&](double u) {
        while (upto < m.E && ue[upto] <= u) upto++;
        return upto;
    };
    /* Counts and looked-up values, the same on any number of threads:
     * each range of rows starts its walks where a walk from the first
     * row would be on reaching it. */
    parallel_rows(data.n, data.threads, [&](int x0, int x1) {
        int at = (int) (std::upper_bound(ue.begin(), ue.end(), t.entry[x0]) - ue.begin());
        Pace pace;
        for (int x = x0; x < x1; x++) {
            pace.step(8);
            if (x + entry_ahead < x1) fetch(m.ein.data(), t.by_entry[x + entry_ahead]);
            while (at < m.E && ue[at] <= t.entry[x]) at++;
            m.ein[t.by_entry[x]] = at;
        }
    });
    parallel_rows(data.n, data.threads, [&](int i0, int i1) {
        std::vector<FactorWalk> walk(pr.begin(), pr.end());
        for (FactorWalk& w : walk) w.seek(data.time[i0]);
        Pace pace;
        for (int i = i0; i < i1; i++) {
            pace.step(4);
            m.Town[i] = walk[data.st(i)].at(data.time[i]);
        }
    });
    Truncation& tr = m.trunc;
    tr.start.clear();
    tr.first.clear();
    tr.value.clear();
    auto piece = [&](int first, double value) {
        if (first >= std::max(m.E, 1)) return;
        if (tr.first.size() > (std::size_t) tr.start.back() && tr.first.back() == first)
            tr.value.back() = value;
        else {
            tr.first.push_back(first);
            tr.value.push_back(value);
        }
    };
    for (int s = 0; s < data.nstrata; s++) {
        tr.start.push_back((int) tr.first.size());
        /* ascending entry values: the events up to v_1 see P(v_1), those in
         * (v_{l-1}, v_l] P(v_l), those above every value 1 */
        const EntryProducts& p = pr[s];
        int from = 0;
        upto = 0;
        for (std::size_t l = p.v.size(); l-- > 0;) {
            piece(from, p.P[l]);
            from = events_upto(p.v[l]);
        }
        piece(from, 1.0);
        if ((int) tr.first.size() == tr.start.back()) piece(0, 1.0);
    }
    tr.start.push_back((int) tr.first.size());
}

}  // namespace fgs
