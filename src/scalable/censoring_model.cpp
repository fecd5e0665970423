/*
 * The context of a fit in the scalable engine (see engine.h for the
 * notation): the distinct times, the steps of a censoring model that
 * every family shares (censoring_family.h; the curves themselves are the
 * families'), the stretches of event times over which a stratum's
 * censoring hazard is constant, and the per-stratum lists of subjects
 * that a variance computation walks.
 */
#include <algorithm>
#include <utility>
#include <cmath>

#include "../status.h"
#include "censoring_family.h"
#include "engine.h"
#include "threads.h"

namespace fgs {

namespace {

/* The distinct times of the sorted data (engine.cpp checks the order and
 * the entry times): each subject's index kidx and the first subject of
 * each time (K + 1 entries, the last n), and with delayed entry the
 * subjects in ascending order of entry (ties in time order). */
Times make_times(const Data& data)
{
    Times t;
    t.kidx.resize(data.n);
    t.first.push_back(0);
    for (int i = 0; i < data.n; i++) {
        if (i > 0 && data.time[i] > data.time[i - 1]) t.first.push_back(i);
        t.kidx[i] = (int) t.first.size() - 1;
    }
    t.K = (int) t.first.size();
    t.first.push_back(data.n);
    if (!data.entry) return t;
    t.by_entry = entry_order(data);
    t.entry.resize(data.n);
    for (int x = 0; x < data.n; x++) {
        if (x + entry_ahead < data.n) fetch(data.entry, t.by_entry[x + entry_ahead]);
        t.entry[x] = data.entry[t.by_entry[x]];
    }
    return t;
}

}  // namespace

/* Closes the distinct time k: is it an event time. */
void close_time(const Data& data, const Times& t, Model& m, int k)
{
    double events = 0.0;
    for (int i = t.first[k]; i < t.first[k + 1]; i++) {
        m.event[i] = data.cause[i] == 1 && m.gpos[i];
        if (m.event[i]) events += data.wt(i);
    }
    if (events > 0.0) {
        m.ek.push_back(k);
        m.n_events.push_back(events);
        m.E++;
    }
    m.count[k] = m.E;
}

/* Sizes the per-subject and per-time entries of m that every censoring
 * family fills, at their values for a subject no censoring has touched
 * (the entry's entries with delayed entry only: Model's accessors stand
 * in for them otherwise; a family with censoring risk scores sizes rc
 * itself). */
void allocate_model(const Data& data, const Times& t, Model& m)
{
    m.cens_left = data.cens_left;
    m.Hdone.assign(data.cens_left ? data.n : 0, 0.0);
    m.gpos.assign(data.n, 0);
    m.event.assign(data.n, 0);
    m.Gown.assign(data.n, 1.0);
    m.Hown.assign(data.n, 0.0);
    const int delayed = data.entry ? data.n : 0;
    m.Hent.assign(delayed, 0.0);
    m.ein.assign(delayed, 0);
    m.Town.assign(delayed, 1.0);
    m.Y.assign(data, 0.0);
    m.ncens.assign(data, 0.0);
    m.count.assign(t.K, 0);
    m.E = 0;
}

/* Under the left limits, what the weights of the subjects at the
 * distinct time [a, b) see there: their stratum's G and Hc before its
 * censorings (the caller has not yet moved them past those).  gpos judges
 * them for every subject; a subject that is not censored keeps them as its
 * own values (Model). */
void before_censorings(const Data& data, int a, int b, const std::vector<double>& G,
                       const std::vector<double>& Hc, Model& m)
{
    for (int i = a; i < b && data.cens_left; i++) {
        const int s = data.st(i);
        m.gpos[i] = G[s] > 0.0;
        m.Gown[i] = G[s];
        m.Hown[i] = Hc[s];
    }
}

namespace {

/* The competing subjects whose weight carries on to a later event time,
 * in time order, per stratum. */
std::vector<std::vector<int>> competing_by_stratum(const Data& data, const Times& t, const Model& m)
{
    std::vector<std::vector<int>> comps(data.nstrata);
    Pace pace;
    for (int j = 0; j < data.n; j++) {
        pace.step(8);
        if (carries_weight(data, m, j) && m.count[t.kidx[j]] < m.E) comps[data.st(j)].push_back(j);
    }
    return comps;
}

/* The subjects of each stratum in time order, and with delayed entry in
 * order of entry with their entry times and places in time order
 * (counting sorts by stratum of the sorted data and of t.by_entry). */
Members stratum_members(const Data& data, const Times& t)
{
    Members g;
    g.start.assign(data.nstrata + 1, 0);
    for (int i = 0; i < data.n; i++) g.start[data.st(i) + 1]++;
    for (int s = 0; s < data.nstrata; s++) g.start[s + 1] += g.start[s];
    g.list.resize(data.n);
    std::vector<int> next(g.start.begin(), g.start.end() - 1);
    const bool delayed = !t.by_entry.empty();
    if (delayed) g.time_pos.resize(data.n);
    for (int i = 0; i < data.n; i++) {
        const int x = next[data.st(i)]++;
        g.list[x] = i;
        if (delayed) g.time_pos[i] = x;
    }
    if (!delayed) return g;
    g.by_entry.resize(data.n);
    g.entry.resize(data.n);
    std::copy(g.start.begin(), g.start.end() - 1, next.begin());
    for (int y = 0; y < data.n; y++) {
        if (y + entry_ahead < data.n) fetch(data.strata, t.by_entry[y + entry_ahead]);
        const int i = t.by_entry[y], x = next[data.st(i)]++;
        g.by_entry[x] = i;
        g.entry[x] = t.entry[y];
    }
    return g;
}

}  // namespace

/* A stratum's censoring hazard moves at its censoring times; the event
 * times from the first that sees such a time's censorings on
 * (Model::cens_seen_from) see the new value, so each censored subject
 * (its Lown and Zown are the stratum's values after its time) starts or,
 * when no event time lies between, updates a segment.  With delayed entry
 * the pieces of the truncation factor start or update segments too, which
 * carry its value. */
Segments make_segments(const Data& data, const Times& t, const Model& m)
{
    const int S = data.nstrata, E = m.E, pc = data.pc;
    const Truncation& tr = m.trunc;
    std::vector<std::vector<int>> cens(S);
    for (int i = 0; i < data.n; i++)
        if (data.censored(i) && m.cens_seen_from(t.kidx[i]) < E) cens[data.st(i)].push_back(i);
    Segments g;
    /* a new segment from event time e on, with the values of the last */
    auto open = [&](int e) {
        g.seg_first.push_back(e);
        g.lambda.push_back(g.lambda.back());
        g.hc.push_back(g.hc.back());
        const std::vector<double> zc(g.zc.end() - pc, g.zc.end());
        g.zc.insert(g.zc.end(), zc.begin(), zc.end());
        if (!tr.none()) g.trunc.push_back(g.trunc.back());
    };
    for (int s = 0; s < S; s++) {
        g.start.push_back((int) g.seg_first.size());
        g.seg_first.push_back(0);
        g.lambda.push_back(0.0);
        g.hc.push_back(0.0);
        g.zc.insert(g.zc.end(), pc, 0.0);
        if (!tr.none()) g.trunc.push_back(tr.value[tr.start[s]]);
        const int pieces = tr.none() ? 0 : tr.start[s + 1] - tr.start[s];
        std::size_t x = 0;
        for (int y = 1; x < cens[s].size() || y < pieces;) {
            const int ec = x < cens[s].size() ? m.cens_seen_from(t.kidx[cens[s][x]]) : E;
            const int et = y < pieces ? tr.first[tr.start[s] + y] : E;
            const int e = std::min(ec, et);
            if (e != g.seg_first.back()) open(e);
            if (et == e && y < pieces) {
                g.trunc.back() = tr.value[tr.start[s] + y++];
                continue;
            }
            const int i = cens[s][x++];
            g.lambda.back() = m.Lown[i];
            g.hc.back() = m.Hown[i];
            std::copy(&m.Zown[(std::size_t) i * pc], &m.Zown[(std::size_t) i * pc] + pc,
                      g.zc.end() - pc);
        }
    }
    g.start.push_back((int) g.seg_first.size());
    return g;
}

/* The segment of stratum s that holds event time e: the last whose first
 * event time is at or before e. */
int Segments::of(int s, int e) const
{
    const auto first = seg_first.begin() + start[s], last = seg_first.begin() + start[s + 1];
    return (int) (std::upper_bound(first, last, e) - seg_first.begin()) - 1;
}

/* Builds everything a fit or a hazard reads about the data: times, the
 * censoring model (the Cox model fitted from zero unless gamma is given),
 * its segments, the competing subjects and the members of each stratum.
 * False, with its outcome, when the censoring Cox model cannot be fitted
 * or evaluated; det_flag is lowered to 0 when its information became too
 * small.  Raises std::invalid_argument for times out of order. */
bool build_context(Context& c, const std::vector<double>* gamma, double& det_flag,
                   fg::StatusList& status)
{
    c.t = make_times(c.data);
    safe_point();
    /* the entry distribution's products need neither model: formed on a
     * thread of their own while the censoring model is */
    std::vector<EntryProducts> products;
    Team entries;
    entries.beside(c.data.entry && c.data.threads > 1, [&] {
        if (c.data.entry) products = entry_products(c.data, c.t);
    });
    if (!c.family.build_model(c, gamma, det_flag, status)) return false;
    entries.wait();
    truncation_model(c.data, c.t, products, c.m);
    safe_point();
    c.family.finish_model(c);
    safe_point();
    c.comps = competing_by_stratum(c.data, c.t, c.m);
    c.comp_pos.assign(c.data.n, -1);
    c.comp_first.assign(1, 0);
    for (const std::vector<int>& js : c.comps) {
        for (std::size_t x = 0; x < js.size(); x++) c.comp_pos[js[x]] = (int) x;
        c.comp_first.push_back(c.comp_first.back() + (int) js.size());
    }
    safe_point();
    c.members = stratum_members(c.data, c.t);
    return true;
}

}  // namespace fgs
