/*
 * The scalable engine (see engine.h for the notation): times, censoring
 * models, the moments at the event times, the Newton-Raphson fit, the
 * score influence of each subject and the sandwich variance.  The
 * censoring correction of the score influence is in correction.cpp, the
 * standard error and influence of the cumulative hazard in hazard.cpp.
 */
#include "engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "../status.h"
#include "sums.h"

namespace fgs {

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const double conv_tol = 1e-5;
const int max_iter = 50;
/* A pivot below this fraction of the largest entry counts as zero. */
const double singular_tol = 1e-12;

fg::Status not_converged(const Data& d)
{
    if (d.cox) return d.strata ? fg::Status::cox_strata_not_converged : fg::Status::cox_not_converged;
    return d.strata ? fg::Status::km_strata_not_converged : fg::Status::km_not_converged;
}

Times make_times(const Data& d)
{
    Times t;
    t.kidx.resize(d.n);
    t.first.push_back(0);
    for (int i = 0; i < d.n; i++) {
        if (i > 0 && d.time[i] < d.time[i - 1])
            throw std::invalid_argument("the data must be sorted by time");
        if (i > 0 && d.time[i] > d.time[i - 1]) t.first.push_back(i);
        t.kidx[i] = (int) t.first.size() - 1;
    }
    t.K = (int) t.first.size();
    t.first.push_back(d.n);
    return t;
}

/* Closes the distinct time k: is it an event time. */
void close_time(const Data& d, const Times& t, Model& m, int k)
{
    double events = 0.0;
    for (int i = t.first[k]; i < t.first[k + 1]; i++) {
        m.event[i] = d.cause[i] == 1 && m.gpos[i];
        if (m.event[i]) events += 1.0;
    }
    if (events > 0.0) {
        m.ek.push_back(k);
        m.d.push_back(events);
        m.E++;
    }
    m.count[k] = m.E;
}

void allocate_model(const Data& d, const Times& t, Model& m)
{
    m.gpos.assign(d.n, 0);
    m.event.assign(d.n, 0);
    m.Gown.assign(d.n, 1.0);
    m.rc.assign(d.n, 1.0);
    m.Hown.assign(d.n, 0.0);
    m.Y.assign(d.n, 0.0);
    m.ncens.assign(d.n, 0.0);
    m.count.assign(t.K, 0);
    m.E = 0;
}

/* Kaplan-Meier within strata (one stratum for the pooled curve): the
 * survival at a time includes the censorings at that time. */
void km_model(const Data& d, const Times& t, Model& m)
{
    const int S = d.nstrata;
    allocate_model(d, t, m);
    std::vector<double> remaining(S, 0.0), G(S, 1.0), nc(S, 0.0), Hc(S, 0.0);
    for (int i = 0; i < d.n; i++) remaining[d.st(i)] += 1.0;
    for (int k = 0; k < t.K; k++) {
        const int a = t.first[k], b = t.first[k + 1];
        for (int i = a; i < b; i++)
            if (d.censored(i)) nc[d.st(i)] += 1.0;
        for (int i = a; i < b; i++)
            if (d.censored(i)) {
                const int s = d.st(i);
                m.Y[i] = remaining[s];
                m.ncens[i] = nc[s];
            }
        for (int i = a; i < b; i++) {
            const int s = d.st(i);
            if (d.censored(i) && nc[s] > 0.0) {
                G[s] = G[s] * (1.0 - nc[s] / remaining[s]);
                Hc[s] += nc[s] / (remaining[s] * remaining[s]);
                nc[s] = 0.0;
            }
        }
        for (int i = a; i < b; i++) {
            m.Gown[i] = G[d.st(i)];
            m.Hown[i] = Hc[d.st(i)];
            m.gpos[i] = m.Gown[i] > 0.0;
        }
        close_time(d, t, m, k);
        for (int i = a; i < b; i++) remaining[d.st(i)] -= 1.0;
    }
}

/* One evaluation of the censoring Cox model at gamma: score and
 * information (everyone whose time has not passed is at risk, within the
 * stratum; Breslow ties).  With fill, also the risk-set sizes, the counts
 * and the means at each censoring, per censored subject. */
void cens_evaluate(const Data& d, const Times& t, const std::vector<double>& gamma,
                   std::vector<double>& rc, std::vector<double>& score,
                   std::vector<double>& info, Model* fill, std::vector<double>* zcbar)
{
    const int pc = d.pc, S = d.nstrata, W = 1 + pc + pc * pc;
    rc.resize(d.n);
    for (int i = 0; i < d.n; i++) {
        double eta = 0.0;
        for (int c = 0; c < pc; c++) eta += gamma[c] * d.zc(i, c);
        rc[i] = std::exp(eta);
    }
    score.assign(pc, 0.0);
    info.assign((std::size_t) pc * pc, 0.0);
    std::vector<double> sums((std::size_t) S * W, 0.0), nc(S, 0.0), zb(pc);
    for (int k = t.K - 1; k >= 0; k--) {
        const int a = t.first[k], b = t.first[k + 1];
        for (int i = a; i < b; i++) {
            double* s = &sums[(std::size_t) d.st(i) * W];
            s[0] += rc[i];
            for (int c = 0; c < pc; c++) {
                const double x = d.zc(i, c);
                s[1 + c] += rc[i] * x;
                for (int e = 0; e < pc; e++) s[1 + pc + c * pc + e] += rc[i] * x * d.zc(i, e);
            }
            if (d.censored(i)) nc[d.st(i)] += 1.0;
        }
        for (int i = a; i < b; i++) {
            if (!d.censored(i)) continue;
            const int st = d.st(i);
            const double* s = &sums[(std::size_t) st * W];
            const double s0 = s[0];
            for (int c = 0; c < pc; c++) zb[c] = s0 > 0.0 ? s[1 + c] / s0 : 0.0;
            for (int c = 0; c < pc; c++) {
                score[c] += d.zc(i, c) - zb[c];
                for (int e = 0; e < pc; e++)
                    info[c * pc + e] += (s0 > 0.0 ? s[1 + pc + c * pc + e] / s0 : 0.0) - zb[c] * zb[e];
            }
            if (fill) {
                fill->Y[i] = s0;
                fill->ncens[i] = nc[st];
                for (int c = 0; c < pc; c++) (*zcbar)[(std::size_t) i * pc + c] = zb[c];
            }
        }
        for (int i = a; i < b; i++) nc[d.st(i)] = 0.0;
    }
}

/* Fits the censoring Cox model from zero; false on failure (with the flag
 * lowered for a tiny determinant, as the library does). */
bool cox_fit(const Data& d, const Times& t, Model& m, double& det_flag, fg::StatusList& status)
{
    const int pc = d.pc;
    if (pc < 1) {
        status.push_back(fg::Status::dimension_too_small);
        return false;
    }
    std::vector<double> gamma(pc, 0.0), rc, score, info, inv;
    int steps = 0;
    double max_change;
    do {
        cens_evaluate(d, t, gamma, rc, score, info, nullptr, nullptr);
        double det;
        const bool ok = lu_inverse(info, pc, inv, det, singular_tol);
        if (!ok || !(std::fabs(det) > 0.0)) return false;
        if (std::fabs(det) < 1e-5) {
            det_flag = 0.0;
            return false;
        }
        max_change = 0.0;
        for (int c = 0; c < pc; c++) {
            double step = 0.0;
            for (int e = 0; e < pc; e++) step += inv[c * pc + e] * score[e];
            const double next = gamma[c] + step;
            if (!std::isfinite(next)) return false;
            const double change = std::fabs(step);
            if (c == 0 || change > max_change) max_change = change;
            gamma[c] = next;
        }
        steps++;
    } while (max_change > conv_tol && steps < max_iter);
    m.cens_steps = steps;
    if (steps >= max_iter) return false;
    m.gamma = gamma;
    return true;
}

/* The censoring Cox model at gamma: per subject hazard at the own time,
 * curves, score residuals; per event time and stratum the hazard and its
 * covariate-weighted form. */
void cox_model(const Data& d, const Times& t, Model& m)
{
    const int pc = d.pc, S = d.nstrata;
    allocate_model(d, t, m);
    std::vector<double> score, zcbar((std::size_t) d.n * pc, 0.0);
    cens_evaluate(d, t, m.gamma, m.rc, score, m.omega, &m, &zcbar);
    m.Lown.assign(d.n, 0.0);
    m.Zown.assign((std::size_t) d.n * pc, 0.0);
    m.Uc.assign((std::size_t) d.n * pc, 0.0);
    std::vector<double> L(S, 0.0), Hc(S, 0.0), Zc((std::size_t) S * pc, 0.0);
    std::vector<char> done(S, 0);
    for (int k = 0; k < t.K; k++) {
        const int a = t.first[k], b = t.first[k + 1];
        for (int i = a; i < b; i++) {
            const int s = d.st(i);
            if (!d.censored(i) || done[s]) continue;
            done[s] = 1;
            const double dL = m.ncens[i] / m.Y[i];
            L[s] += dL;
            Hc[s] += dL / m.Y[i];
            for (int c = 0; c < pc; c++) Zc[(std::size_t) s * pc + c] += zcbar[(std::size_t) i * pc + c] * dL;
        }
        for (int i = a; i < b; i++) {
            const int s = d.st(i);
            done[s] = 0;
            m.Lown[i] = L[s];
            m.Hown[i] = Hc[s];
            m.Gown[i] = std::exp(-m.rc[i] * L[s]);
            m.gpos[i] = m.Gown[i] > 0.0;
            for (int c = 0; c < pc; c++) {
                const double zo = Zc[(std::size_t) s * pc + c];
                m.Zown[(std::size_t) i * pc + c] = zo;
                const double cens = d.censored(i) ? d.zc(i, c) - zcbar[(std::size_t) i * pc + c] : 0.0;
                m.Uc[(std::size_t) i * pc + c] = cens - m.rc[i] * (d.zc(i, c) * L[s] - zo);
            }
        }
        close_time(d, t, m, k);
    }
}

std::vector<double> risk_scores(const Data& d, const std::vector<double>& beta)
{
    std::vector<double> r(d.n);
    for (int i = 0; i < d.n; i++) {
        double eta = 0.0;
        for (int a = 0; a < d.p; a++) eta += beta[a] * d.z(i, a);
        r[i] = std::exp(eta);
    }
    return r;
}

/* Sums over the subjects still under observation at each event time:
 * later times with weight 1, the event time's own subjects when their
 * censoring survival is positive. */
void atrisk_sums(const Data& d, const Times& t, const Model& m, const std::vector<double>& r,
                 std::vector<double>& S)
{
    const int M = packed_size(d.p);
    S.assign((std::size_t) m.E * M, 0.0);
    std::vector<double> suffix(M, 0.0), own(M), all(M), v(M);
    for (int k = t.K - 1; k >= 0; k--) {
        std::fill(own.begin(), own.end(), 0.0);
        std::fill(all.begin(), all.end(), 0.0);
        for (int i = t.first[k]; i < t.first[k + 1]; i++) {
            packed_row(d, i, v.data());
            for (int x = 0; x < M; x++) {
                all[x] += r[i] * v[x];
                if (m.gpos[i]) own[x] += r[i] * v[x];
            }
        }
        const int e = m.count[k] - 1;
        if (e >= 0 && m.ek[e] == k)
            for (int x = 0; x < M; x++) S[(std::size_t) e * M + x] = suffix[x] + own[x];
        for (int x = 0; x < M; x++) suffix[x] += all[x];
    }
}

/* Kaplan-Meier: competing-event part of the sums at each event time,
 *   sum_s G_s(e) C_s(e),  C_s(e) = sum_{j in s, k_j < e} r_j v_j / G_s(k_j),
 * v_j the packed covariate products.  A stratum's term changes only at
 * its own censorings (G_s) and competing events (C_s), so the total is a
 * compensated running sum of those changes: no stratum is visited at an
 * event time it has nothing to do with. */
void km_comp_sums(const Data& d, const Times& t, const Model& m, const std::vector<double>& r,
                  std::vector<double>& scomp)
{
    const int M = packed_size(d.p), S = d.nstrata;
    scomp.assign((std::size_t) m.E * M, 0.0);
    std::vector<double> C((std::size_t) S * M, 0.0), term((std::size_t) S * M, 0.0), G(S, 1.0),
        v(M);
    CompensatedSums total(M);
    auto retake = [&](int s) {
        double* x = &term[(std::size_t) s * M];
        total.add(x, -1.0);
        for (int y = 0; y < M; y++) x[y] = G[s] * C[(std::size_t) s * M + y];
        total.add(x, 1.0);
    };
    for (int k = 0; k < t.K; k++) {
        const int a = t.first[k], b = t.first[k + 1];
        /* the event at u_k already sees the censorings at u_k */
        for (int i = a; i < b; i++) {
            const int s = d.st(i);
            if (m.Gown[i] != G[s]) {
                G[s] = m.Gown[i];
                retake(s);
            }
        }
        const int e = m.events_before(k);
        if (e < m.events_through(k))
            for (int y = 0; y < M; y++) scomp[(std::size_t) e * M + y] = total.value(y);
        for (int j = a; j < b; j++) {
            if (!carries_weight(d, m, j)) continue;
            const int s = d.st(j);
            packed_row(d, j, v.data());
            for (int y = 0; y < M; y++) C[(std::size_t) s * M + y] += r[j] / m.Gown[j] * v[y];
            retake(s);
        }
    }
}

/* Moments, score and information at the event times from the two parts
 * of the sums. */
void moments(const Data& d, const Model& m, const std::vector<double>& satrisk, Moments& mo)
{
    const int p = d.p, M = packed_size(p);
    mo.s0.assign(m.E, 0.0);
    mo.zbar.assign((std::size_t) m.E * p, 0.0);
    mo.score.assign(p, 0.0);
    mo.info.assign((std::size_t) p * p, 0.0);
    std::vector<double> s(M);
    for (int e = 0; e < m.E; e++) {
        for (int x = 0; x < M; x++)
            s[x] = satrisk[(std::size_t) e * M + x] + mo.scomp[(std::size_t) e * M + x];
        const double s0 = s[0];
        mo.s0[e] = s0;
        if (!(s0 > 0.0)) continue;
        double* zb = &mo.zbar[(std::size_t) e * p];
        for (int a = 0; a < p; a++) zb[a] = s[1 + a] / s0;
        int o = 1 + p;
        for (int a = 0; a < p; a++)
            for (int b = a; b < p; b++, o++) {
                const double v = m.d[e] * (s[o] / s0 - zb[a] * zb[b]);
                mo.info[a * p + b] += v;
                if (b != a) mo.info[b * p + a] += v;
            }
        for (int a = 0; a < p; a++) mo.score[a] -= m.d[e] * zb[a];
    }
    for (int i = 0; i < d.n; i++)
        if (m.event[i])
            for (int a = 0; a < p; a++) mo.score[a] += d.z(i, a);
}

std::vector<std::vector<int>> competing_by_stratum(const Data& d, const Times& t,
                                                   const Model& m)
{
    std::vector<std::vector<int>> comps(d.nstrata);
    for (int j = 0; j < d.n; j++)
        if (carries_weight(d, m, j) && m.count[t.kidx[j]] < m.E) comps[d.st(j)].push_back(j);
    return comps;
}

Members stratum_members(const Data& d)
{
    Members g;
    g.start.assign(d.nstrata + 1, 0);
    for (int i = 0; i < d.n; i++) g.start[d.st(i) + 1]++;
    for (int s = 0; s < d.nstrata; s++) g.start[s + 1] += g.start[s];
    g.list.resize(d.n);
    std::vector<int> next(g.start.begin(), g.start.end() - 1);
    for (int i = 0; i < d.n; i++) g.list[next[d.st(i)]++] = i;
    return g;
}

/* Kaplan-Meier: the competing residual of every competing subject j,
 *   A_j = r_j / G_s(k_j) sum_{e > k_j} G_s(e) dL(e) (z_j - zbar(e)),
 * into A (n x p, row-major), by a backward walk over each stratum's
 * subjects: G_s is constant from the event times at a subject's time to
 * those at the next subject's. */
void km_comp_residuals(const Context& c, const Moments& mo, const EventSums& es,
                       std::vector<double>& A)
{
    const Data& d = c.d;
    const Model& m = c.m;
    const int p = d.p;
    std::vector<double> T(1 + p);
    auto take = [&](double G, int from, int to) {
        T[0] += G * (es.PL0[to] - es.PL0[from]);
        for (int a = 0; a < p; a++)
            T[1 + a] += G * (es.PL1[(std::size_t) to * p + a] - es.PL1[(std::size_t) from * p + a]);
    };
    for (int s = 0; s < d.nstrata; s++) {
        if (c.comps[s].empty()) continue;
        std::fill(T.begin(), T.end(), 0.0);
        int cursor = m.E;
        const int* list = &c.members.list[c.members.start[s]];
        for (int x = c.members.start[s + 1] - c.members.start[s] - 1; x >= 0;) {
            const int k = c.t.kidx[list[x]];
            const double G = m.Gown[list[x]];
            const int eb = m.events_before(k), ea = m.events_through(k);
            take(G, ea, cursor);
            for (; x >= 0 && c.t.kidx[list[x]] == k; x--) {
                const int j = list[x];
                if (!carries_weight(d, m, j)) continue;
                const double f = mo.r[j] / m.Gown[j];
                for (int a = 0; a < p; a++) A[(std::size_t) j * p + a] = f * (d.z(j, a) * T[0] - T[1 + a]);
            }
            take(G, eb, ea);
            cursor = eb;
        }
    }
}

/* Newton-Raphson from zero; false (with its outcome) on failure. */
bool newton(const Context& c, std::vector<double>& beta, Result& res)
{
    const int p = c.d.p;
    beta.assign(p, 0.0);
    std::vector<double> inv;
    Moments mo;
    bool ok = p >= 1;
    if (p < 1) res.status.push_back(fg::Status::dimension_too_small);
    int steps = 0;
    double info_scale_at_zero = 0.0;
    while (ok) {
        evaluate(c, beta, mo);
        /* When a coefficient runs off to infinity (separated data) the
         * information shrinks towards 0 while the step can still fall
         * below the tolerance.  Judged against its size at beta = 0 such a
         * matrix is singular, and the fit fails as the float library's
         * does, instead of reporting a meaningless estimate. */
        double scale = 0.0;
        for (double x : mo.info) scale = std::max(scale, std::fabs(x));
        if (steps == 0) info_scale_at_zero = scale;
        const double tol = scale > 0.0 && info_scale_at_zero > scale
                               ? singular_tol * (info_scale_at_zero / scale)
                               : singular_tol;
        double det;
        if (!lu_inverse(mo.info, p, inv, det, tol)) {
            ok = false;
            break;
        }
        double max_change = 0.0;
        for (int a = 0; a < p; a++) {
            double step = 0.0;
            for (int b = 0; b < p; b++) step += inv[a * p + b] * mo.score[b];
            const double next = beta[a] + step;
            if (!std::isfinite(next)) ok = false;
            const double change = std::fabs(step);
            if (a == 0 || change > max_change) max_change = change;
            beta[a] = next;
        }
        steps++;
        if (!ok || !(max_change > conv_tol) || steps >= max_iter) break;
    }
    res.iterations = steps;
    if (!ok || steps >= max_iter) {
        res.status.push_back(not_converged(c.d));
        return false;
    }
    return true;
}

/* The inverse of the censoring information omega (Cox), empty when it is
 * not invertible; false, with its outcome, when the variance needs it
 * (the correction, or any stratified Cox fit) and it fails the library's
 * test. */
bool censoring_information(const Context& c, bool correction, std::vector<double>& omega_inv,
                           fg::StatusList& status)
{
    omega_inv.clear();
    if (!c.d.cox) return true;
    double det = 0.0;
    const bool inv_ok = lu_inverse(c.m.omega, c.d.pc, omega_inv, det, singular_tol);
    const double thr = c.d.strata ? 1e-4 : 0.0;
    if (!inv_ok) omega_inv.clear();
    if ((c.d.strata || correction) && (!inv_ok || !(std::fabs(det) > thr))) {
        status.push_back(fg::Status::cens_info_singular);
        return false;
    }
    return true;
}

/* Score influence of every subject (n x p, row-major): the weighted
 * martingale residual while at risk, the competing residual after a
 * competing event, and the censoring correction when asked for. */
std::vector<double> score_influence(const Context& c, const Moments& mo, const EventSums& es,
                                    bool correction, const std::vector<double>& omega_inv)
{
    const Data& d = c.d;
    const int n = d.n, p = d.p;
    std::vector<double> A((std::size_t) n * p, 0.0), Gmat((std::size_t) p * d.pc, 0.0);
    if (d.cox)
        cox_comp_residuals(d, c.t, c.m, c.seg, c.comps, mo.r, es.dL, mo.zbar, A, Gmat);
    else
        km_comp_residuals(c, mo, es, A);
    std::vector<double> s((std::size_t) n * p, 0.0);
    for (int i = 0; i < n; i++) {
        const OwnTime o = own_time(c.t, c.m, i);
        for (int a = 0; a < p; a++) {
            const double atrisk = d.z(i, a) * es.PL0[o.upto] - es.PL1[(std::size_t) o.upto * p + a];
            double v = -mo.r[i] * atrisk - A[(std::size_t) i * p + a];
            if (c.m.event[i]) v += d.z(i, a) - mo.zbar[(std::size_t) (o.ne - 1) * p + a];
            s[(std::size_t) i * p + a] = v;
        }
    }
    if (correction) add_censoring_correction(c, mo, es, A, Gmat, omega_inv, s);
    return s;
}

/* The sandwich info^-1 (sum_i s_i s_i') info^-1 and the coefficient
 * influence; false, with its outcome, when info is singular
 * (or, stratified Kaplan-Meier, the meat is not finite). */
bool sandwich(const Data& d, const Moments& mo, const std::vector<double>& s,
              std::vector<double>& meat, std::vector<double>& info_inv, Result& res)
{
    const int n = d.n, p = d.p;
    meat.assign((std::size_t) p * p, 0.0);
    bool finite = true;
    for (int i = 0; i < n; i++)
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) meat[a * p + b] += s[(std::size_t) i * p + a] * s[(std::size_t) i * p + b];
    for (double x : meat) finite = finite && std::isfinite(x);
    double det = 0.0;
    const bool inv_ok = lu_inverse(mo.info, p, info_inv, det, singular_tol);
    if (d.strata && !d.cox && !finite) {
        res.status.push_back(fg::Status::inner_mistake);
        return false;
    }
    if (!inv_ok || !(std::fabs(det) > (d.strata && !d.cox ? 1e-4 : 0.0))) {
        res.status.push_back(fg::Status::singular);
        return false;
    }
    res.info = mo.info;
    res.beta_if.assign((std::size_t) n * p, 0.0);
    for (int i = 0; i < n; i++)
        for (int a = 0; a < p; a++) {
            double v = 0.0;
            for (int b = 0; b < p; b++) v += info_inv[a * p + b] * s[(std::size_t) i * p + b];
            res.beta_if[(std::size_t) i * p + a] = v;
        }
    res.var.assign((std::size_t) p * p, 0.0);
    std::vector<double> tmp((std::size_t) p * p, 0.0);
    for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++)
            for (int x = 0; x < p; x++) tmp[a * p + b] += info_inv[a * p + x] * meat[x * p + b];
    for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++)
            for (int x = 0; x < p; x++) res.var[a * p + b] += tmp[a * p + x] * info_inv[x * p + b];
    res.beta_var.resize(p);
    for (int a = 0; a < p; a++) res.beta_var[a] = res.var[a * p + a];
    res.has_variance = true;
    return true;
}

/* Event times and the cumulative hazard at them. */
void hazard_curve(const Context& c, const EventSums& es, std::vector<double>& event_time,
                  std::vector<double>& cum_haz)
{
    const int E = c.m.E;
    event_time.resize(E);
    cum_haz.resize(E);
    double ch = 0.0;
    for (int e = 0; e < E; e++) {
        event_time[e] = c.d.time[c.t.first[c.m.ek[e]]];
        ch += es.dL[e];
        cum_haz[e] = ch;
    }
}

}  // namespace

void packed_row(const Data& d, int i, double* v)
{
    const int p = d.p;
    v[0] = 1.0;
    int o = 1 + p;
    for (int a = 0; a < p; a++) {
        v[1 + a] = d.z(i, a);
        for (int b = a; b < p; b++) v[o++] = d.z(i, a) * d.z(i, b);
    }
}

bool lu_inverse(const std::vector<double>& a, int m, std::vector<double>& inv, double& det,
                double rel_tol)
{
    std::vector<double> w(a);
    inv.assign((std::size_t) m * m, 0.0);
    for (int i = 0; i < m; i++) inv[i * m + i] = 1.0;
    det = 1.0;
    double scale = 0.0;
    for (double x : a) scale = std::max(scale, std::fabs(x));
    if (m < 1) {
        det = 0.0;
        return false;
    }
    if (!std::isfinite(scale)) {
        det = NAN;
        return false;
    }
    for (int c = 0; c < m; c++) {
        int piv = c;
        for (int r = c + 1; r < m; r++)
            if (std::fabs(w[r * m + c]) > std::fabs(w[piv * m + c])) piv = r;
        const double pv = w[piv * m + c];
        if (!(std::fabs(pv) > rel_tol * scale)) {
            det = 0.0;
            return false;
        }
        if (piv != c) {
            for (int x = 0; x < m; x++) {
                std::swap(w[piv * m + x], w[c * m + x]);
                std::swap(inv[piv * m + x], inv[c * m + x]);
            }
            det = -det;
        }
        det *= pv;
        for (int x = 0; x < m; x++) {
            w[c * m + x] /= pv;
            inv[c * m + x] /= pv;
        }
        for (int r = 0; r < m; r++) {
            if (r == c) continue;
            const double f = w[r * m + c];
            if (f == 0.0) continue;
            for (int x = 0; x < m; x++) {
                w[r * m + x] -= f * w[c * m + x];
                inv[r * m + x] -= f * inv[c * m + x];
            }
        }
    }
    return true;
}

/* A stratum's censoring hazard moves at its censoring times; the event
 * times from the first at or after such a time on see the new value, so
 * each censored subject (its Lown and Zown are the stratum's values after
 * its time) starts or, when no event time lies between, updates a
 * segment. */
Segments make_segments(const Data& d, const Times& t, const Model& m)
{
    const int S = d.nstrata, E = m.E, pc = d.pc;
    std::vector<std::vector<int>> cens(S);
    for (int i = 0; i < d.n; i++)
        if (d.censored(i) && m.events_before(t.kidx[i]) < E) cens[d.st(i)].push_back(i);
    Segments g;
    for (int s = 0; s < S; s++) {
        g.start.push_back((int) g.seg_first.size());
        g.seg_first.push_back(0);
        g.lambda.push_back(0.0);
        g.hc.push_back(0.0);
        g.zc.insert(g.zc.end(), pc, 0.0);
        for (int i : cens[s]) {
            const int e = m.events_before(t.kidx[i]);
            if (e != g.seg_first.back()) {
                g.seg_first.push_back(e);
                g.lambda.push_back(0.0);
                g.hc.push_back(0.0);
                g.zc.insert(g.zc.end(), pc, 0.0);
            }
            g.lambda.back() = m.Lown[i];
            g.hc.back() = m.Hown[i];
            std::copy(&m.Zown[(std::size_t) i * pc], &m.Zown[(std::size_t) i * pc] + pc, g.zc.end() - pc);
        }
    }
    g.start.push_back((int) g.seg_first.size());
    return g;
}

int Segments::of(int s, int e) const
{
    const auto first = seg_first.begin() + start[s], last = seg_first.begin() + start[s + 1];
    return (int) (std::upper_bound(first, last, e) - seg_first.begin()) - 1;
}

bool build_context(Context& c, const std::vector<double>* gamma, double& det_flag,
                   fg::StatusList& status)
{
    c.t = make_times(c.d);
    if (c.d.cox) {
        if (gamma) {
            c.m.gamma = *gamma;
        } else if (!cox_fit(c.d, c.t, c.m, det_flag, status)) {
            status.push_back(fg::Status::cens_not_converged);
            return false;
        }
        cox_model(c.d, c.t, c.m);
        c.seg = make_segments(c.d, c.t, c.m);
    } else {
        km_model(c.d, c.t, c.m);
    }
    c.comps = competing_by_stratum(c.d, c.t, c.m);
    c.comp_pos.assign(c.d.n, -1);
    for (const std::vector<int>& js : c.comps)
        for (std::size_t x = 0; x < js.size(); x++) c.comp_pos[js[x]] = (int) x;
    c.members = stratum_members(c.d);
    return true;
}

void evaluate(const Context& c, const std::vector<double>& beta, Moments& mo)
{
    mo.r = risk_scores(c.d, beta);
    std::vector<double> sat;
    atrisk_sums(c.d, c.t, c.m, mo.r, sat);
    if (c.d.cox) {
        mo.scomp.assign((std::size_t) c.m.E * packed_size(c.d.p), 0.0);
        cox_comp_sums(c.d, c.t, c.m, c.seg, c.comps, mo.r, mo.scomp);
    } else {
        km_comp_sums(c.d, c.t, c.m, mo.r, mo.scomp);
    }
    moments(c.d, c.m, sat, mo);
}

EventSums event_sums(const Model& m, const Moments& mo, int p)
{
    const int E = m.E;
    EventSums es;
    es.dL.assign(E, 0.0);
    es.q.assign(E, 0.0);
    es.PL0.assign(E + 1, 0.0);
    es.PL1.assign((std::size_t) (E + 1) * p, 0.0);
    es.Mq.assign(E + 1, 0.0);
    for (int e = 0; e < E; e++) {
        if (mo.s0[e] > 0.0) {
            es.dL[e] = m.d[e] / mo.s0[e];
            es.q[e] = es.dL[e] / mo.s0[e];
        }
        es.PL0[e + 1] = es.PL0[e] + es.dL[e];
        es.Mq[e + 1] = es.Mq[e] + es.q[e];
        for (int a = 0; a < p; a++)
            es.PL1[(std::size_t) (e + 1) * p + a] =
                es.PL1[(std::size_t) e * p + a] + mo.zbar[(std::size_t) e * p + a] * es.dL[e];
    }
    return es;
}

OwnTime own_time(const Times& t, const Model& m, int i)
{
    OwnTime o;
    const int k = t.kidx[i];
    o.ne = m.events_through(k);
    o.upto = !m.gpos[i] && m.events_before(k) < o.ne ? o.ne - 1 : o.ne;
    return o;
}

Result fit(const Data& d, const Options& opt)
{
    Result res;
    Context c(d);
    auto t0 = Clock::now();
    if (!build_context(c, nullptr, res.cens_det_flag, res.status)) {
        res.timing = {seconds_since(t0), 0.0, 0.0};
        return res;
    }
    res.gamma = c.m.gamma;
    const double t_cens = seconds_since(t0);
    t0 = Clock::now();
    std::vector<double> beta;
    if (!newton(c, beta, res)) {
        res.timing = {t_cens, seconds_since(t0), 0.0};
        return res;
    }
    res.converged = true;
    res.beta = beta;
    const double t_reg = seconds_since(t0);
    t0 = Clock::now();
    std::vector<double> omega_inv;
    if (!opt.variance) {
        res.timing = {t_cens, t_reg, 0.0};
        return res;
    }
    if (!censoring_information(c, opt.correction, omega_inv, res.status)) {
        res.converged = false;
        res.timing = {t_cens, t_reg, seconds_since(t0)};
        return res;
    }
    res.gamma_var = omega_inv;
    Moments mo;
    evaluate(c, beta, mo);
    const EventSums es = event_sums(c.m, mo, d.p);
    hazard_curve(c, es, res.event_time, res.cum_haz);
    const std::vector<double> s = score_influence(c, mo, es, opt.correction, omega_inv);
    std::vector<double> meat, info_inv;
    if (sandwich(d, mo, s, meat, info_inv, res))
        res.cum_haz_se =
            hazard_se(c, HazardInputs{mo, es, s, meat, info_inv, omega_inv, opt.correction});
    res.timing = {t_cens, t_reg, seconds_since(t0)};
    return res;
}

HazardResult hazard(const Data& d, const std::vector<double>& beta,
                    const std::vector<double>* gamma, const std::vector<double>& beta_if,
                    bool correction, bool se, const std::vector<int>& which)
{
    const int n = d.n, p = d.p;
    HazardResult out;
    Context c(d);
    if (!build_context(c, gamma, out.cens_det_flag, out.status)) return out;
    out.gamma = c.m.gamma;
    for (int e : which)
        if (e < 0 || e >= c.m.E) throw std::out_of_range("event time index out of range");
    std::vector<double> omega_inv;
    if (!censoring_information(c, correction, omega_inv, out.status)) return out;
    out.gamma_var = omega_inv;
    Moments mo;
    evaluate(c, beta, mo);
    const EventSums es = event_sums(c.m, mo, p);
    hazard_curve(c, es, out.event_time, out.cum_haz);
    std::vector<double> info_inv;
    double det = 0.0;
    if (p < 1 || !lu_inverse(mo.info, p, info_inv, det, singular_tol) || !(std::fabs(det) > 0.0)) {
        out.status.push_back(fg::Status::singular);
        return out;
    }
    /* the score influence whose image under info^-1 is the given beta_if */
    std::vector<double> s((std::size_t) n * p, 0.0), meat((std::size_t) p * p, 0.0);
    for (int i = 0; i < n; i++) {
        double* si = &s[(std::size_t) i * p];
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) si[a] += mo.info[a * p + b] * beta_if[(std::size_t) i * p + b];
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) meat[a * p + b] += si[a] * si[b];
    }
    const HazardInputs in{mo, es, s, meat, info_inv, omega_inv, correction};
    if (se) out.cum_haz_se = hazard_se(c, in);
    if (!which.empty()) out.influence = hazard_columns(c, in, which);
    out.ok = true;
    return out;
}

}  // namespace fgs
