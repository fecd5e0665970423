/*
 * The censoring model of the scalable engine (see engine.h for the
 * notation): the distinct times, the Kaplan-Meier curves within strata,
 * the censoring Cox fit and its Breslow hazards, the stretches of event
 * times over which a stratum's censoring hazard is constant, and the
 * per-stratum lists of subjects that a variance computation walks.
 */
#include <algorithm>
#include <utility>
#include <cmath>

#include "../status.h"
#include "engine.h"
#include "newton.h"
#include "sums.h"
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
    if (data.entry) t.by_entry = entry_order(data);
    return t;
}

/* Calls f(i) for the subjects, in order of entry, that enter before the
 * distinct time k and are not counted in next yet; next counts them. */
template <class F>
void enter_before(const Data& data, const Times& t, int k, std::size_t& next, F f)
{
    const double u = data.time[t.first[k]];
    for (; next < t.by_entry.size() && data.entry[t.by_entry[next]] < u; next++)
        f(t.by_entry[next]);
}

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

/* Sizes the per-subject and per-time entries of m that both censoring
 * models fill, at their values for a subject no censoring has touched
 * (rc for the Cox models only, the entry's entries with delayed entry
 * only: Model's accessors stand in for them otherwise). */
void allocate_model(const Data& data, const Times& t, Model& m)
{
    m.cens_left = data.cens_left;
    m.Hdone.assign(data.cens_left ? data.n : 0, 0.0);
    m.gpos.assign(data.n, 0);
    m.event.assign(data.n, 0);
    m.Gown.assign(data.n, 1.0);
    m.rc.assign(data.cox ? data.n : 0, 1.0);
    m.Hown.assign(data.n, 0.0);
    const int delayed = data.entry ? data.n : 0;
    m.Hent.assign(delayed, 0.0);
    m.ein.assign(delayed, 0);
    m.Town.assign(delayed, 1.0);
    m.Y.assign(data.n, 0.0);
    m.ncens.assign(data.n, 0.0);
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

/* Kaplan-Meier within strata (one stratum for the pooled curve): the
 * survival at a time includes the censorings at that time; a subject is in
 * the risk sets of the times after its entry, up to its own.  The survival
 * is 0 exactly when every subject at risk is censored (counted: weighted
 * sums added and taken out in different orders need not cancel).  The
 * subjects' own values as Model states them, with the left limits from
 * before_censorings(). */
void km_model(const Data& data, const Times& t, Model& m)
{
    const int S = data.nstrata;
    allocate_model(data, t, m);
    std::vector<double> remaining(S, 0.0), G(S, 1.0), nc(S, 0.0), Hc(S, 0.0);
    std::vector<int> at_risk(S, 0), censored(S, 0);
    auto enter = [&](int i) {
        remaining[data.st(i)] += data.wt(i);
        at_risk[data.st(i)]++;
    };
    if (!data.entry)
        for (int i = 0; i < data.n; i++) enter(i);
    std::size_t entered = 0;
    Pace pace;
    for (int k = 0; k < t.K; k++) {
        const int a = t.first[k], b = t.first[k + 1];
        pace.step((std::size_t) 16 * (b - a));
        enter_before(data, t, k, entered, [&](int i) {
            pace.step(4);
            enter(i);
            m.Hent[i] = Hc[data.st(i)];
        });
        for (int i = a; i < b; i++)
            if (data.censored(i)) {
                nc[data.st(i)] += data.wt(i);
                censored[data.st(i)]++;
            }
        for (int i = a; i < b; i++)
            if (data.censored(i)) {
                const int s = data.st(i);
                m.Y[i] = remaining[s];
                m.ncens[i] = nc[s];
            }
        before_censorings(data, a, b, G, Hc, m);
        for (int i = a; i < b; i++) {
            const int s = data.st(i);
            if (data.censored(i) && nc[s] > 0.0) {
                G[s] = censored[s] == at_risk[s] ? 0.0 : G[s] * (1.0 - nc[s] / remaining[s]);
                Hc[s] += nc[s] / (remaining[s] * remaining[s]);
                nc[s] = 0.0;
                censored[s] = 0;
            }
        }
        for (int i = a; i < b; i++) {
            if (data.cens_left) m.Hdone[i] = Hc[data.st(i)];
            if (data.cens_left && !data.censored(i)) continue;
            m.Gown[i] = G[data.st(i)];
            m.Hown[i] = Hc[data.st(i)];
            if (!data.cens_left) m.gpos[i] = m.Gown[i] > 0.0;
        }
        close_time(data, t, m, k);
        for (int i = a; i < b; i++) {
            remaining[data.st(i)] -= data.wt(i);
            at_risk[data.st(i)]--;
        }
    }
}

/* One evaluation of the censoring Cox model at gamma: score, information
 * (everyone whose time has not passed and, with delayed entry, whose entry
 * lies before the time is at risk, within the stratum; Breslow ties) and
 * the risk-set sums Y at the censorings, one per censored subject, into
 * ysums.  With fill, also the risk-set sizes, the counts and the means at
 * each censoring, per censored subject.  The sums add each subject at its
 * time, walking backwards; with delayed entry a risk-set sum is the
 * difference of those and of the sums over the subjects whose entry is not
 * before the time, both compensated (sums.h). */
void cens_evaluate(const Data& data, const Times& t, const std::vector<double>& gamma,
                   std::vector<double>& rc, std::vector<double>& score, std::vector<double>& info,
                   std::vector<double>& ysums, Model* fill, std::vector<double>* zcbar)
{
    const int pc = data.pc, S = data.nstrata, W = 1 + pc + pc * pc;
    rc.resize(data.n);
    Pace pace;
    for (int i = 0; i < data.n; i++) {
        pace.step(8 + pc);
        double eta = 0.0;
        for (int c = 0; c < pc; c++) eta += gamma[c] * data.zc(i, c);
        rc[i] = std::exp(eta);
    }
    score.assign(pc, 0.0);
    info.assign((std::size_t) pc * pc, 0.0);
    ysums.clear();
    std::vector<double> sums((std::size_t) S * W, 0.0), nc(S, 0.0), zb(pc), sv(W);
    const std::size_t delayed = data.entry ? (std::size_t) S * W : 0;
    CompensatedSums passed(delayed), later(delayed);
    /* subject i's terms, to sums, or (delayed entry) to the compensated into */
    auto add = [&](int i, CompensatedSums* into) {
        const std::size_t o = (std::size_t) data.st(i) * W;
        auto put = [&](int y, double v) {
            if (into)
                into->add(o + y, v);
            else
                sums[o + y] += v;
        };
        const double wr = data.wt(i) * rc[i];
        put(0, wr);
        for (int c = 0; c < pc; c++) {
            const double x = data.zc(i, c);
            put(1 + c, wr * x);
            for (int e = 0; e < pc; e++) put(1 + pc + c * pc + e, wr * x * data.zc(i, e));
        }
    };
    int gone = data.n - 1;  // by_entry[gone + 1 ..] are in later
    for (int k = t.K - 1; k >= 0; k--) {
        const int a = t.first[k], b = t.first[k + 1];
        pace.step((std::size_t) 4 * W * (b - a));
        for (int i = a; i < b; i++) {
            add(i, data.entry ? &passed : nullptr);
            if (data.censored(i)) nc[data.st(i)] += data.wt(i);
        }
        for (; data.entry && gone >= 0 && data.entry[t.by_entry[gone]] >= data.time[a]; gone--) {
            pace.step(4 * W);
            add(t.by_entry[gone], &later);
        }
        for (int i = a; i < b; i++) {
            if (!data.censored(i)) continue;
            const int st = data.st(i);
            const double* s = &sums[(std::size_t) st * W];
            if (data.entry) {
                for (int y = 0; y < W; y++) sv[y] = passed.minus(later, (std::size_t) st * W + y);
                s = sv.data();
            }
            const double s0 = s[0];
            ysums.push_back(s0);
            for (int c = 0; c < pc; c++) zb[c] = s0 > 0.0 ? s[1 + c] / s0 : 0.0;
            const double w = data.wt(i);
            for (int c = 0; c < pc; c++) {
                score[c] += w * (data.zc(i, c) - zb[c]);
                for (int e = 0; e < pc; e++)
                    info[c * pc + e] +=
                        w * ((s0 > 0.0 ? s[1 + pc + c * pc + e] / s0 : 0.0) - zb[c] * zb[e]);
            }
            if (fill) {
                fill->Y[i] = s0;
                fill->ncens[i] = nc[st];
                for (int c = 0; c < pc; c++) (*zcbar)[(std::size_t) i * pc + c] = zb[c];
            }
        }
        for (int i = a; i < b; i++) nc[data.st(i)] = 0.0;
    }
}

/* Fits the censoring Cox model from zero; false on failure (with the flag
 * lowered for a tiny determinant, as the library does), the information
 * judged against its value at zero and the last iterate's risk-set sums
 * in range, as the regression's are.  m.gamma_fit keeps the iteration's
 * outcome. */
bool cox_fit(const Data& data, const Times& t, Model& m, double& det_flag, fg::StatusList& status)
{
    const int pc = data.pc;
    if (pc < 1) {
        status.push_back(fg::Status::dimension_too_small);
        return false;
    }
    std::vector<double> risk, ysums;
    const NewtonEvaluate at = [&](const std::vector<double>& gamma, std::vector<double>& score,
                                  std::vector<double>& info) {
        cens_evaluate(data, t, gamma, risk, score, info, ysums, nullptr, nullptr);
    };
    NewtonRules rules;
    rules.small_det = fg::cens_small_det;
    rules.judge_against_start = true;
    std::vector<double> gamma;
    m.gamma_fit = newton_raphson(pc, at, rules, gamma);
    NewtonOutcome& out = m.gamma_fit;
    if (out.stop == NewtonStop::small_det) det_flag = 0.0;
    if (out.converged && !sums_in_range(ysums)) out.stop = NewtonStop::out_of_range;
    if (out.stop != NewtonStop::converged) return false;
    m.gamma = gamma;
    return true;
}

/* The censoring Cox model at gamma: per subject hazard at the own time,
 * curves, score residuals (their at-risk part from the entry on); per
 * event time and stratum the hazard and its covariate-weighted form.  False when a risk score rc overflows, a
 * risk-set sum is out of range (sums_in_range) or a curve or residual is
 * not finite: exp(-rc Lc) and rc (zc Lc - ...) would turn into NaN at
 * rc Lc = inf * 0, dropping events and the variance. */
bool cox_model(const Data& data, const Times& t, Model& m)
{
    const int pc = data.pc, S = data.nstrata;
    allocate_model(data, t, m);
    std::vector<double> score, ysums, zcbar((std::size_t) data.n * pc, 0.0);
    cens_evaluate(data, t, m.gamma, m.rc, score, m.omega, ysums, &m, &zcbar);
    m.Lown.assign(data.n, 0.0);
    m.Zown.assign((std::size_t) data.n * pc, 0.0);
    m.Uc.assign((std::size_t) data.n * pc, 0.0);
    std::vector<double> L(S, 0.0), Hc(S, 0.0), Zc((std::size_t) S * pc, 0.0);
    std::vector<double> Lent(data.entry ? data.n : 0), Zent(data.entry ? data.n * pc : 0);
    std::vector<char> done(S, 0);
    /* subject i's own values (Model) from its stratum's hazard so far */
    auto own_values = [&](int i) {
        const int s = data.st(i);
        m.Lown[i] = L[s];
        m.Hown[i] = Hc[s];
        m.Gown[i] = std::exp(-m.rc_at(i) * L[s]);
        std::copy(&Zc[(std::size_t) s * pc], &Zc[(std::size_t) s * pc] + pc,
                  &m.Zown[(std::size_t) i * pc]);
    };
    std::size_t entered = 0;
    Pace pace;
    for (int k = 0; k < t.K; k++) {
        const int a = t.first[k], b = t.first[k + 1];
        pace.step((std::size_t) 16 * (pc + 1) * (b - a));
        enter_before(data, t, k, entered, [&](int i) {
            pace.step(pc + 2);
            const int s = data.st(i);
            Lent[i] = L[s];
            m.Hent[i] = Hc[s];
            for (int c = 0; c < pc; c++)
                Zent[(std::size_t) i * pc + c] = Zc[(std::size_t) s * pc + c];
        });
        /* with the left limits, what the weights see before the censorings at u_k */
        for (int i = a; i < b && data.cens_left; i++) {
            own_values(i);
            m.gpos[i] = m.Gown[i] > 0.0;
        }
        for (int i = a; i < b; i++) {
            const int s = data.st(i);
            if (!data.censored(i) || done[s]) continue;
            done[s] = 1;
            const double dL = m.ncens[i] / m.Y[i];
            L[s] += dL;
            Hc[s] += dL / m.Y[i];
            for (int c = 0; c < pc; c++)
                Zc[(std::size_t) s * pc + c] += zcbar[(std::size_t) i * pc + c] * dL;
        }
        for (int i = a; i < b; i++) {
            const int s = data.st(i);
            done[s] = 0;
            if (data.cens_left) m.Hdone[i] = Hc[s];
            if (!data.cens_left || data.censored(i)) own_values(i);
            if (!data.cens_left) m.gpos[i] = m.Gown[i] > 0.0;
            /* the censoring score residual runs through the censorings at u_k */
            for (int c = 0; c < pc; c++) {
                const double zo = Zc[(std::size_t) s * pc + c];
                const double cens =
                    data.censored(i) ? data.zc(i, c) - zcbar[(std::size_t) i * pc + c] : 0.0;
                const double le = data.entry ? Lent[i] : 0.0;
                const double ze = data.entry ? Zent[(std::size_t) i * pc + c] : 0.0;
                m.Uc[(std::size_t) i * pc + c] =
                    cens - m.rc_at(i) * (data.zc(i, c) * (L[s] - le) - (zo - ze));
            }
        }
        close_time(data, t, m, k);
    }
    return all_finite(m.rc) && sums_in_range(ysums) && all_finite(m.Gown) && all_finite(m.Uc);
}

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
 * order of entry (counting sorts by stratum of the sorted data and of
 * t.by_entry). */
Members stratum_members(const Data& data, const Times& t)
{
    Members g;
    g.start.assign(data.nstrata + 1, 0);
    for (int i = 0; i < data.n; i++) g.start[data.st(i) + 1]++;
    for (int s = 0; s < data.nstrata; s++) g.start[s + 1] += g.start[s];
    g.list.resize(data.n);
    std::vector<int> next(g.start.begin(), g.start.end() - 1);
    for (int i = 0; i < data.n; i++) g.list[next[data.st(i)]++] = i;
    if (t.by_entry.empty()) return g;
    g.by_entry.resize(data.n);
    g.entry_pos.resize(data.n);
    std::copy(g.start.begin(), g.start.end() - 1, next.begin());
    for (int i : t.by_entry) {
        const int x = next[data.st(i)]++;
        g.by_entry[x] = i;
        g.entry_pos[i] = x;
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
    if (c.data.cox) {
        if (gamma) {
            c.m.gamma = *gamma;
        } else if (!cox_fit(c.data, c.t, c.m, det_flag, status)) {
            status.push_back(fg::Status::cens_not_converged);
            return false;
        }
        if (!cox_model(c.data, c.t, c.m)) {
            c.m.gamma_fit.stop = NewtonStop::out_of_range;
            status.push_back(fg::Status::cens_not_converged);
            return false;
        }
        entries.wait();
        truncation_model(c.data, c.t, products, c.m);
        safe_point();
        c.seg = make_segments(c.data, c.t, c.m);
    } else {
        km_model(c.data, c.t, c.m);
        entries.wait();
        truncation_model(c.data, c.t, products, c.m);
    }
    safe_point();
    c.comps = competing_by_stratum(c.data, c.t, c.m);
    c.comp_pos.assign(c.data.n, -1);
    for (const std::vector<int>& js : c.comps)
        for (std::size_t x = 0; x < js.size(); x++) c.comp_pos[js[x]] = (int) x;
    safe_point();
    c.members = stratum_members(c.data, c.t);
    return true;
}

}  // namespace fgs
