/*
 * The Cox-weight hazard moments with the correction under delayed entry
 * (NOTES.md, "Delayed entry under Cox weights: every subject by series"):
 * each subject of a stratum, before its entry, at risk and once it has
 * left, is a linear form in a few functions of the event time within the
 * blocks of the series of hazard_cox_left.cpp, and D2 and Ds are
 * quadratic and linear forms of those functions.
 */
#include <algorithm>
#include <vector>

#include "engine.h"
#include "hazard.h"
#include "hazard_cox.h"
#include "sums.h"
#include "threads.h"

namespace fgs {

namespace {

enum class Phase : char { before, at_risk, left };

/* The truncation factor H_s of stratum s at every event time. */
std::vector<double> truncation(const Context& c, int s)
{
    std::vector<double> h(c.m.E, 1.0);
    for (int e = 0, g = c.seg.start[s]; e < c.m.E && !c.seg.trunc.empty(); e++) {
        while (g + 1 < c.seg.start[s + 1] && c.seg.seg_first[g + 1] <= e) g++;
        h[e] = c.seg.trunc[g];
    }
    return h;
}

/* What the form squares: each subject, its square weighed by sh_i and
 * paired with sh_i s_i (cluster null), or each cluster, the sum of its
 * members' c_i D_i, paired with its S_g (count x p). */
struct Units {
    const std::vector<int>* cluster;
    const std::vector<double>* S;
};

/* One stratum s.  Subject i has, on a block [t0, t1) and between the
 * event times where it changes phase,
 *   D_i(t) = kappa_i + z_i' phi(t),
 *   phi(t) = (Gb(t) - Gb(t0 - 1), T(t), Mq(t + 1) - Mq(t0), KA(t + 1) - KA(t0)),
 * T the block's series sums of hazard_cox_left.cpp from t0 (so that phi
 * is 0 at t0 - 1 and kappa_i is D_i(t0 - 1) at the block's start), and
 *   before its entry (t < ein_i)  z_i = (v_i, 0, 0, 0),
 *   at risk (ein_i <= t < e_i)    z_i = (v_i, m'_i, -r_i, rc_i),
 *   once left (t >= e_i)          z_i = (v_i, m'_i + m_i, 0, 0),
 * m_i the left subject's series coefficients of hazard_cox_left.cpp and
 * m'_i those of its entry term, rc_i (Hent_i F'_i(t) - H'_i(t)) plus a
 * constant, F'_i and H'_i the sums F and H of the columns over the
 * competing subjects of times at or before its entry.  Before its entry
 * the pairing terms cancel and only the coefficients' term is left.  At each change of phase (the entry, a time tied with
 * an event under the left limits, the end of the censoring martingale)
 * D_i is taken directly and kappa_i set from it; M = sum sh_i c_i^2 (1,
 * z_i)(1, z_i)' and N = sum c_i sh_i s_i (1, z_i)' are made afresh at
 * each block and follow the subject's old and new terms at a change
 * of phase within it: the sums of the terms in and out, each only added
 * to, whose differences carry the rounding of the terms that stay. */
class EntrySeries {
public:
    EntrySeries(const Context& c, const HazardInputs& in, const CoxTables& tb, int s, Units units)
        : c(c),
          in(in),
          tb(tb),
          s(s),
          p(c.data.p),
          pc(c.data.pc),
          paired(!c.comps[s].empty()),
          nt(paired ? kSeriesTerms : 0),
          cS(1 + pc),
          cM(1 + pc + nt),
          D(2 + pc + nt + (paired ? 1 : 0)),
          W(D * (D + 1) / 2),
          list(c.members.list.data() + c.members.start[s]),
          n_s(c.members.start[s + 1] - c.members.start[s]),
          js(c.comps[s]),
          lam(stratum_lambda(c, s)),
          trunc(truncation(c, s)),
          units(units)
    {
        places();
        group();
        kap.assign(n_s, 0.0);
        ent.assign(n_s, 0.0);
        phase.assign(n_s, Phase::before);
    }

    /* Adds the stratum's subjects to D2 and Ds. */
    void add(std::vector<double>& D2, std::vector<double>& Ds)
    {
        for (const SeriesBlock& b : series_blocks(c, in, s, lam, 0)) run(b, D2, Ds);
    }

private:
    const Context& c;
    const HazardInputs& in;
    const CoxTables& tb;
    const int s, p, pc;
    const bool paired;
    const int nt, cS, cM, D, W;
    const int* list;
    const int n_s;
    const std::vector<int>& js;
    const std::vector<double> lam, trunc;  // Lc_s and H_s at every event time
    /* per position in time order: entry event time, end of the censoring
     * martingale, the competing subjects before it (as the left series
     * count them) and at or before its entry */
    std::vector<int> ein, leave, before, upto_entry;
    std::vector<int> change_start, change;  // the positions changing phase at each event time
    std::vector<double> kap, ent;           // kappa_i, and its entry term at t0 - 1
    std::vector<Phase> phase;
    std::vector<double> PF, PH;  // the block's prefix sums of the competing series
    const Units units;
    /* the units of the stratum: of each position, and the positions of
     * each (unit_start), with a unit's cluster code (unit_code) */
    std::vector<int> unit_of, unit_start, unit_members, unit_code;

    void group();
    void unit_row(int u, const SeriesBlock& b, double* a) const;
    void put_unit(int u, const double* a, CompensatedSums& to) const;

    void places();
    Phase phase_at(int x, int e) const
    {
        return e < ein[x] ? Phase::before : e < leave[x] ? Phase::at_risk : Phase::left;
    }
    void entry_coefficients(int x, double* m) const;
    void row(int x, const SeriesBlock& b, Phase ph, double* z) const;
    double direct(int x, int e, const SeriesBlock& b, Phase ph, const double* psi,
                  const double* Tc);
    void prefix(const SeriesBlock& b);
    void run(const SeriesBlock& b, std::vector<double>& D2, std::vector<double>& Ds);
};

/* The places of the subjects, and their changes of phase bucketed by
 * event time. */
void EntrySeries::places()
{
    const int E = c.m.E;
    ein.resize(n_s);
    leave.resize(n_s);
    before.resize(n_s);
    upto_entry.resize(n_s);
    std::vector<double> comp_time(js.size());
    for (std::size_t g = 0; g < js.size(); g++) comp_time[g] = c.data.time[js[g]];
    int passed = 0, counted = 0;
    for (int x = 0; x < n_s; x++) {
        const int i = list[x], k = c.t.kidx[i];
        if (x == 0 || c.t.kidx[list[x - 1]] != k) {
            counted = passed;
            for (int y = x; y < n_s && c.t.kidx[list[y]] == k; y++)
                passed += c.comp_pos[list[y]] >= 0;
            if (c.m.cens_left) counted = passed;
        }
        before[x] = counted;
        ein[x] = c.m.ein_at(i);
        leave[x] = c.m.cens_seen_from(k);
        upto_entry[x] =
            c.data.entry
                ? (int) (std::upper_bound(comp_time.begin(), comp_time.end(), c.data.entry[i]) -
                         comp_time.begin())
                : 0;
    }
    std::vector<std::vector<int>> at(E);
    for (int x = 0; x < n_s; x++) {
        const int k = c.t.kidx[list[x]], tie = c.m.events_before(k);
        if (ein[x] < leave[x] && ein[x] < E) at[ein[x]].push_back(x);
        if (c.m.cens_left && tie < c.m.events_through(k) && tie > ein[x] && tie < leave[x])
            at[tie].push_back(x);
        if (leave[x] < E) at[leave[x]].push_back(x);
    }
    change_start.assign(E + 1, 0);
    for (int e = 0; e < E; e++) {
        change_start[e + 1] = change_start[e] + (int) at[e].size();
        change.insert(change.end(), at[e].begin(), at[e].end());
    }
}

/* The series prefix sums of the block over the competing subjects in
 * time order: PF[g] and PH[g] over the first g, of c_j rc_j mu_j and
 * c_j rc_j Hown_j mu_j. */
void EntrySeries::prefix(const SeriesBlock& b)
{
    PF.assign((js.size() + 1) * nt, 0.0);
    PH.assign((js.size() + 1) * nt, 0.0);
    std::vector<double> mu(nt);
    for (std::size_t g = 0; g < js.size(); g++) {
        const int j = js[g];
        series_of(c, in, lam, b, nt, j, mu.data());
        const double a = c.data.wt(j) * c.m.rc_at(j), h = a * c.m.Hown[j];
        for (int k = 0; k < nt; k++) {
            PF[(g + 1) * nt + k] = PF[g * nt + k] + a * mu[k];
            PH[(g + 1) * nt + k] = PH[g * nt + k] + h * mu[k];
        }
    }
}

/* m'_i of the entry term of the subject at position x. */
void EntrySeries::entry_coefficients(int x, double* m) const
{
    const int i = list[x];
    const double rc = c.m.rc_at(i), Hent = c.m.Hent_at(i);
    const double *F = PF.data() + (std::size_t) upto_entry[x] * nt,
                 *H = PH.data() + (std::size_t) upto_entry[x] * nt;
    for (int k = 0; k < nt; k++) m[k] = rc * (Hent * F[k] - H[k]);
}

/* (kappa_i, z_i) of the subject at position x in phase ph into z (D). */
void EntrySeries::row(int x, const SeriesBlock& b, Phase ph, double* z) const
{
    const int i = list[x];
    std::fill(z, z + D, 0.0);
    z[0] = kap[x];
    for (int y = 0; y < pc; y++) z[1 + y] = tb.v[(std::size_t) i * pc + y];
    if (ph == Phase::before) return;
    entry_coefficients(x, z + cS);
    if (ph == Phase::at_risk) {
        z[cM] = -in.moments.r[i];
        if (paired) z[cM + 1] = c.m.rc_at(i);
        return;
    }
    if (!paired) return;
    const double rc = c.m.rc_at(i);
    const double cprime = c.data.censored(i) && c.m.Y[i] > 0.0 ? 1.0 / c.m.Y[i] : 0.0;
    const double f = cprime - rc * c.m.Hdone_at(i);
    const double *F = PF.data() + (std::size_t) before[x] * nt,
                 *H = PH.data() + (std::size_t) before[x] * nt;
    double own[kSeriesTerms] = {};
    if (c.comp_pos[i] >= 0) series_of(c, in, lam, b, nt, i, own);
    for (int k = 0; k < nt; k++) z[cS + k] += f * F[k] + rc * H[k] - own[k];
}

/* The units of the stratum's subjects. */
void EntrySeries::group()
{
    std::vector<std::pair<int, int>> by(n_s);
    for (int x = 0; x < n_s; x++) by[x] = {units.cluster ? (*units.cluster)[list[x]] : x, x};
    if (units.cluster) std::sort(by.begin(), by.end());
    unit_of.resize(n_s);
    for (int y = 0; y < n_s; y++) {
        if (y == 0 || by[y].first != by[y - 1].first) {
            unit_start.push_back(y);
            unit_code.push_back(by[y].first);
        }
        unit_of[by[y].second] = (int) unit_start.size() - 1;
        unit_members.push_back(by[y].second);
    }
    unit_start.push_back(n_s);
}

/* a_u = sum c_i (kappa_i, z_i) over the unit's members into a (D). */
void EntrySeries::unit_row(int u, const SeriesBlock& b, double* a) const
{
    std::fill(a, a + D, 0.0);
    thread_local std::vector<double> z;  // scratch, one a thread
    z.resize(D);
    for (int y = unit_start[u]; y < unit_start[u + 1]; y++) {
        const int x = unit_members[y];
        row(x, b, phase[x], z.data());
        const double w = c.data.wt(list[x]);
        for (int k = 0; k < D; k++) a[k] += w * z[k];
    }
}

/* The unit's terms, a a' (upper triangle, by rows; a subject's weighed
 * by sh_i), then its paired scores times a' (p rows of D), into to. */
void EntrySeries::put_unit(int u, const double* a, CompensatedSums& to) const
{
    const int i = list[unit_members[unit_start[u]]];
    const double sq = units.cluster ? 1.0 : c.data.square_share(i);
    const double* pair = units.cluster ? &(*units.S)[(std::size_t) unit_code[u] * p]
                                       : &in.shared[(std::size_t) i * p];
    thread_local std::vector<double> t;  // scratch, one a thread
    t.resize((std::size_t) W + (std::size_t) p * D);
    std::size_t o = 0;
    for (int k = 0; k < D; k++) {
        const double ak = sq * a[k];
        for (int y = k; y < D; y++) t[o++] = ak * a[y];
    }
    for (int k = 0; k < p; k++)
        for (int y = 0; y < D; y++) t[o++] = pair[k] * a[y];
    to.add_row(t.data());
}

/* D_i at event time e, where the subject at position x takes phase ph
 * (not before), psi the block's series terms at e and Tc their sums
 * through e; at its entry event time its entry term starts. */
double EntrySeries::direct(int x, int e, const SeriesBlock& b, Phase ph, const double* psi,
                           const double* Tc)
{
    const int i = list[x], E = c.m.E;
    std::vector<double> m(nt), z(D);
    entry_coefficients(x, m.data());
    double mpsi = 0.0, mT = 0.0;
    for (int k = 0; k < nt; k++) {
        mpsi += m[k] * psi[k];
        mT += m[k] * Tc[k];
    }
    /* the entry term at its start: its increment at e, less rc_i
     * (H'_i - PH)(ein_i) = rc_i KA(ein_i) */
    if (e == ein[x]) ent[x] = mpsi - mT - (paired ? c.m.rc_at(i) * tb.KA[s][e] : 0.0);
    double v;
    martingale_at(c, in, i, &e, 1, &v);
    v += ent[x] + mT;
    for (int y = 0; y < pc; y++)
        v += tb.Gb[(std::size_t) y * E + e] * tb.v[(std::size_t) i * pc + y];
    const double rc = paired ? c.m.rc_at(i) : 0.0;
    if (ph == Phase::at_risk) return paired ? v + rc * tb.KA[s][e + 1] : v;
    if (!paired) return v;
    v += rc * tb.KA[s][e];
    /* the left series' terms at e, less the subject's own where its weight
     * begins only after e */
    row(x, b, Phase::left, z.data());
    const bool own_after = c.comp_pos[i] >= 0 && series_begins(c, i) != e;
    std::vector<double> own(nt, 0.0);
    if (own_after) series_of(c, in, lam, b, nt, i, own.data());
    for (int k = 0; k < nt; k++) v += (z[cS + k] - m[k] + own[k]) * psi[k];
    return v;
}

/* One block: M and N over every subject, its event times in order with
 * the changes of phase at each, then kappa_i and the entry terms moved
 * on to its last event time. */
void EntrySeries::run(const SeriesBlock& b, std::vector<double>& D2, std::vector<double>& Ds)
{
    const int E = c.m.E;
    prefix(b);
    /* the units' terms taken in and, when a member changes phase, out
     * again: M and N are the difference of the two sums, which are only
     * added to and carry only the rounding of the terms that stay
     * (sums.h) */
    const std::size_t width = (std::size_t) W + (std::size_t) p * D;
    const int units_count = (int) unit_start.size() - 1;
    CompensatedSums taken_in(width), taken_out(width);
    std::vector<double> MN(width), z(D), a(D), phi(D, 0.0), psi(nt), Tc(nt, 0.0);
    std::vector<int> touched;
    std::vector<char> is_touched(units_count, 0);
    const double *M = MN.data(), *N = MN.data() + W;
    Pace pace;
    const int T = std::max(1, c.data.threads);
    std::vector<CompensatedSums> part(T, CompensatedSums(width));
    run_shares(T, (std::size_t) units_count * 4 * width, [&](int th) {
        std::vector<double> at(D);
        Pace step;
        for (int u = (int) ((long long) units_count * th / T);
             u < (int) ((long long) units_count * (th + 1) / T); u++) {
            step.step(4 * width);
            unit_row(u, b, at.data());
            put_unit(u, at.data(), part[th]);
        }
    });
    for (const CompensatedSums& q : part) taken_in.add_sums(q);
    phi[0] = 1.0;
    const double* KA = paired ? tb.KA[s].data() : nullptr;
    for (int e = b.t0; e < b.t1; e++) {
        pace.step((std::size_t) D * (D + p) + 3 * width);
        const double tau = b.rate * (lam[e] - b.centre);
        for (int k = 0; k < nt; k++) {
            psi[k] = k == 0 ? in.es.q[e] * trunc[e] : psi[k - 1] * tau / k;
            Tc[k] += psi[k];
            phi[cS + k] = Tc[k];
        }
        for (int y = 0; y < pc; y++)
            phi[1 + y] = tb.Gb[(std::size_t) y * E + e] -
                         (b.t0 > 0 ? tb.Gb[(std::size_t) y * E + b.t0 - 1] : 0.0);
        phi[cM] = in.es.Mq[e + 1] - in.es.Mq[b.t0];
        if (paired) phi[cM + 1] = KA[e + 1] - KA[b.t0];
        for (int w = change_start[e]; w < change_start[e + 1]; w++) {
            const int x = change[w], u = unit_of[x];
            const Phase ph = phase_at(x, e);
            if (!is_touched[u]) {
                is_touched[u] = 1;
                touched.push_back(u);
                unit_row(u, b, a.data());
                put_unit(u, a.data(), taken_out);
            }
            const double Dx = direct(x, e, b, ph, psi.data(), Tc.data());
            phase[x] = ph;
            kap[x] = 0.0;
            row(x, b, ph, z.data());
            double zphi = 0.0;
            for (int y = 1; y < D; y++) zphi += z[y] * phi[y];
            kap[x] = Dx - zphi;
        }
        for (int u : touched) {
            is_touched[u] = 0;
            unit_row(u, b, a.data());
            put_unit(u, a.data(), taken_in);
        }
        touched.clear();
        for (std::size_t o = 0; o < width; o++) MN[o] = taken_in.minus(taken_out, o);
        add_series_forms(M, N, phi.data(), D, p, e, D2, Ds);
    }
    run_shares(T, (std::size_t) n_s * (D + nt), [&](int th) {
        std::vector<double> m(nt), zx(D);
        Pace step;
        for (int x = (int) ((long long) n_s * th / T); x < (int) ((long long) n_s * (th + 1) / T);
             x++) {
            step.step((std::size_t) D + nt);
            row(x, b, phase[x], zx.data());
            for (int y = 1; y < D; y++) kap[x] += zx[y] * phi[y];
            if (phase[x] == Phase::before) continue;
            entry_coefficients(x, m.data());
            for (int k = 0; k < nt; k++) ent[x] += m[k] * Tc[k];
        }
    });
}

}  // namespace

/* The work of the series, a rough count of products: per stratum its
 * subjects in every block (the blocks' count bounded by the largest rate
 * of its competing subjects over its span of censoring hazard) and the
 * event times. */
double cox_entry_work(const Context& c)
{
    const int E = c.m.E, p = c.data.p, pc = c.data.pc;
    double work = 0.0;
    for (int s = 0; s + 1 < (int) c.members.start.size(); s++) {
        const int n_s = c.members.start[s + 1] - c.members.start[s];
        if (n_s == 0) continue;
        double R = 0.0;
        for (int j : c.comps[s]) R = std::max(R, c.m.rc_at(j));
        const double span = c.seg.lambda[c.seg.start[s + 1] - 1] - c.seg.lambda[c.seg.start[s]];
        const double blocks = 1.0 + std::min((double) E, R * span / 3.0);
        const double D = 3.0 + pc + (c.comps[s].empty() ? 0 : kSeriesTerms);
        work += (blocks * n_s + E) * (D * (D + 1) / 2.0 + p * D);
    }
    return work;
}

namespace {

/* The form's sums over the units at every event time into D2 (E) and Ds
 * (E x p), stratum by stratum. */
void unit_forms(const Context& c, const HazardInputs& in, Units units, std::vector<double>& D2,
                std::vector<double>& Ds)
{
    const CoxTables tables = cox_tables(c, in);
    D2.assign(c.m.E, 0.0);
    Ds.assign((std::size_t) c.m.E * c.data.p, 0.0);
    for (int s = 0; s < c.data.nstrata; s++) {
        if (c.members.start[s + 1] == c.members.start[s]) continue;
        safe_point();
        EntrySeries(c, in, tables, s, units).add(D2, Ds);
    }
}

}  // namespace

void cox_entry_moments(const Context& c, const HazardInputs& in, std::vector<double>& D2,
                       std::vector<double>& Ds)
{
    unit_forms(c, in, {nullptr, nullptr}, D2, Ds);
}

void cox_cluster_series(const Context& c, const HazardInputs& in, const std::vector<int>& cluster,
                        const std::vector<double>& S, std::vector<double>& A2,
                        std::vector<double>& AS)
{
    unit_forms(c, in, {&cluster, &S}, A2, AS);
}

/* The series' work with the clusters' rows summed afresh from their
 * members at each change of phase of one of them. */
double cox_cluster_work(const Context& c, const std::vector<int>& cluster, int count)
{
    std::vector<double> size(count, 0.0);
    for (int g : cluster) size[g] += 1.0;
    const double D = 3.0 + c.data.pc + kSeriesTerms;
    double work = cox_entry_work(c);
    for (double k : size) work += 6.0 * k * k * D;
    return work;
}

}  // namespace fgs
