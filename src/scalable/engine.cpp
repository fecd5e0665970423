/*
 * The scalable engine (see engine.h for the notation): times, censoring
 * models, the Newton-Raphson fit and the sandwich variance with running
 * sums.
 *
 * The censoring correction.  With a_j(e) = r_j w_j(e) dL(e) (z_j - zbar(e))
 * for a competing subject j after its own time, Q_m the running sum of the
 * censoring martingale of subject m over its stratum's risk-set size, and
 * rho_m = rc_m (1 for Kaplan-Meier),
 *   psi_m = - sum_j sum_{e > k_j} a_j(e) [rc_j (Q_m(k_j) - Q_m(e)) + (H_j(k_j) - H_j(e))' v_m]
 * with v_m = Omega^-1 Uc_m (Cox only).  Q_m(k) = c'_m [k >= k_m] - rho_m Hc(min(k, k_m)),
 * c'_m = [m censored] / Y(k_m) and Hc the running sum of dLc / Y in m's
 * stratum.  Exchanging the sums over j and e gives, with A'_j = rc_j sum_e a_j(e),
 * alpha'(e) = sum_{j: k_j < e} rc_j a_j(e), h_m = c'_m - rho_m Hc(k_m),
 *   PA(k) = sum_{j: k_j < k} A'_j,  Palpha(k) = sum_{e: u_e < u_k} alpha'(e),
 *   Psi_s(k) = Hc_s(k-1) PA(k) - sum_{l < k} dHc_s(l) PA(l),
 *   Phi_s(k) = Hc_s(k-1) Palpha(k) - sum_{l < k} dHc_s(l) Palpha(l),
 * the first part of psi_m = - h_m (Palpha(k_m) - PA(k_m)) + rho_m (Psi(k_m) - Phi(k_m)),
 * one forward sweep over the subjects; the second part is G v_m with the
 * p x pc matrix G of cox_comp_residuals, the same for every m.
 *
 * The standard error of the cumulative hazard at every event time comes
 * from the running sums W(e) = sum_j hm_j(e)^2 and V(e) = sum_j hm_j(e) s_j
 * (hm_j the hazard martingale part of subject j's influence, s_j its score
 * influence):  se(e)^2 = W(e) - 2 f(e)' V(e) + f(e)' meat f(e), f = info^-1 hbar.
 */
#include "engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "../messages.h"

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

const char* not_converged_message(const Data& d)
{
    if (d.cox) return d.strata ? MSG_COX_STRATA_NOT_CONVERGED : MSG_COX_NOT_CONVERGED;
    return d.strata ? MSG_KM_STRATA_NOT_CONVERGED : MSG_KM_NOT_CONVERGED;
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

/* Closes the distinct time k: is it an event time, and the per-stratum
 * values there. */
template <class PushStrata>
void close_time(const Data& d, const Times& t, Model& m, int k, PushStrata push)
{
    double events = 0.0;
    for (int i = t.first[k]; i < t.first[k + 1]; i++) {
        m.event[i] = d.cause[i] == 1 && m.gpos[i];
        if (m.event[i]) events += 1.0;
    }
    if (events > 0.0) {
        m.ek.push_back(k);
        m.d.push_back(events);
        push();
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
    std::vector<double> remaining(S, 0.0), G(S, 1.0), nc(S, 0.0);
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
                nc[s] = 0.0;
            }
        }
        for (int i = a; i < b; i++) {
            m.Gown[i] = G[d.st(i)];
            m.gpos[i] = m.Gown[i] > 0.0;
        }
        close_time(d, t, m, k, [&] { m.Gev.insert(m.Gev.end(), G.begin(), G.end()); });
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
bool cox_fit(const Data& d, const Times& t, Model& m, double& det_flag, std::string& message)
{
    const int pc = d.pc;
    if (pc < 1) {
        message += MSG_DIMENSION_TOO_SMALL;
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
    std::vector<double> L(S, 0.0), Zc((std::size_t) S * pc, 0.0);
    std::vector<char> done(S, 0);
    for (int k = 0; k < t.K; k++) {
        const int a = t.first[k], b = t.first[k + 1];
        for (int i = a; i < b; i++) {
            const int s = d.st(i);
            if (!d.censored(i) || done[s]) continue;
            done[s] = 1;
            const double dL = m.ncens[i] / m.Y[i];
            L[s] += dL;
            for (int c = 0; c < pc; c++) Zc[(std::size_t) s * pc + c] += zcbar[(std::size_t) i * pc + c] * dL;
        }
        for (int i = a; i < b; i++) {
            const int s = d.st(i);
            done[s] = 0;
            m.Lown[i] = L[s];
            m.Gown[i] = std::exp(-m.rc[i] * L[s]);
            m.gpos[i] = m.Gown[i] > 0.0;
            for (int c = 0; c < pc; c++) {
                const double zo = Zc[(std::size_t) s * pc + c];
                m.Zown[(std::size_t) i * pc + c] = zo;
                const double cens = d.censored(i) ? d.zc(i, c) - zcbar[(std::size_t) i * pc + c] : 0.0;
                m.Uc[(std::size_t) i * pc + c] = cens - m.rc[i] * (d.zc(i, c) * L[s] - zo);
            }
        }
        close_time(d, t, m, k, [&] {
            m.Lev.insert(m.Lev.end(), L.begin(), L.end());
            m.Zev.insert(m.Zev.end(), Zc.begin(), Zc.end());
        });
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

/* Kaplan-Meier: competing-event part of the sums, G_s(e) times the running
 * sum of r_j v_j / G_s(own) of the stratum. */
void km_comp_sums(const Data& d, const Times& t, const Model& m, const std::vector<double>& r,
                  std::vector<double>& scomp)
{
    const int M = packed_size(d.p), S = d.nstrata;
    scomp.assign((std::size_t) m.E * M, 0.0);
    std::vector<double> C((std::size_t) S * M, 0.0), v(M);
    std::vector<char> active(S, 0);
    std::vector<int> strata_on;
    int j = 0;
    for (int e = 0; e < m.E; e++) {
        const int k = m.ek[e];
        for (; j < d.n && t.kidx[j] < k; j++) {
            if (!d.competing(j) || !m.gpos[j]) continue;
            const int s = d.st(j);
            packed_row(d, j, v.data());
            const double f = r[j] / m.Gown[j];
            for (int x = 0; x < M; x++) C[(std::size_t) s * M + x] += f * v[x];
            if (!active[s]) {
                active[s] = 1;
                strata_on.push_back(s);
            }
        }
        double* out = &scomp[(std::size_t) e * M];
        for (int s : strata_on) {
            const double g = m.Gev[(std::size_t) e * S + s];
            for (int x = 0; x < M; x++) out[x] += g * C[(std::size_t) s * M + x];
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

struct Context {
    const Data& d;
    Times t;
    Model m;
    Segments seg;
    std::vector<std::vector<int>> comps;
    explicit Context(const Data& data) : d(data) {}
};

void evaluate(Context& c, const std::vector<double>& beta, Moments& mo,
              std::vector<double>* src)
{
    mo.r = risk_scores(c.d, beta);
    std::vector<double> sat;
    atrisk_sums(c.d, c.t, c.m, mo.r, sat);
    if (c.d.cox) {
        mo.scomp.assign((std::size_t) c.m.E * packed_size(c.d.p), 0.0);
        cox_comp_sums(c.d, c.t, c.m, c.seg, c.comps, mo.r, mo.scomp, src);
    } else {
        km_comp_sums(c.d, c.t, c.m, mo.r, mo.scomp);
    }
    moments(c.d, c.m, sat, mo);
}

/* Builds the censoring model; false (with the message) when the Cox fit
 * fails. */
bool build_model(Context& c, double& det_flag, std::string& message)
{
    c.t = make_times(c.d);
    if (c.d.cox) {
        if (!cox_fit(c.d, c.t, c.m, det_flag, message)) {
            message += MSG_CENS_NOT_CONVERGED;
            return false;
        }
        cox_model(c.d, c.t, c.m);
        c.seg = make_segments(c.d, c.m);
    } else {
        km_model(c.d, c.t, c.m);
    }
    c.comps = competing_by_stratum(c.d, c.t, c.m);
    return true;
}

/* Index bookkeeping of subject i: number of event times at or before its
 * time, and how many of them carry weight 1 for it. */
struct OwnTime {
    int ne;      // event times with u_e <= own time
    int upto;    // event times with weight 1
    bool is_event_time;
};
OwnTime own_time(const Times& t, const Model& m, int i)
{
    OwnTime o;
    const int k = t.kidx[i];
    o.ne = m.count[k];
    o.is_event_time = o.ne > 0 && m.ek[o.ne - 1] == k;
    o.upto = (!m.gpos[i] && o.is_event_time) ? o.ne - 1 : o.ne;
    return o;
}

/* Kaplan-Meier: A_j = r_j / G_s(own) sum_{e > own} G_s(e) dL(e) (z_j - zbar(e)). */
void km_comp_residuals(const Data& d, const Times& t, const Model& m,
                       const std::vector<std::vector<int>>& comps,
                       const std::vector<double>& r, const std::vector<double>& dL,
                       const std::vector<double>& zbar, std::vector<double>& A)
{
    const int p = d.p, S = d.nstrata, E = m.E;
    std::vector<double> T((std::size_t) (E + 1) * (1 + p));
    for (int s = 0; s < S; s++) {
        if (comps[s].empty()) continue;
        std::fill(T.begin(), T.end(), 0.0);
        for (int e = E - 1; e >= 0; e--) {
            const double g = m.Gev[(std::size_t) e * S + s] * dL[e];
            double* to = &T[(std::size_t) e * (1 + p)];
            const double* from = &T[(std::size_t) (e + 1) * (1 + p)];
            to[0] = from[0] + g;
            for (int a = 0; a < p; a++) to[1 + a] = from[1 + a] + g * zbar[(std::size_t) e * p + a];
        }
        for (int j : comps[s]) {
            const int ej = m.count[t.kidx[j]];
            const double f = r[j] / m.Gown[j];
            const double* x = &T[(std::size_t) ej * (1 + p)];
            for (int a = 0; a < p; a++) A[(std::size_t) j * p + a] = f * (d.z(j, a) * x[0] - x[1 + a]);
        }
    }
}

/* Kaplan-Meier: the competing sums of the hazard variance (see
 * cox_hazard_sums), with R_j(e-1) = (GM_s(e) - GM_s(own)) / G_s(own) and
 * GM_s the running sum of G_s q. */
void km_hazard_sums(const Data& d, const Times& t, const Model& m,
                    const std::vector<double>& r, const std::vector<double>& Mq,
                    const std::vector<double>& q, const std::vector<double>& s,
                    std::vector<double>& C1, std::vector<double>& C2, std::vector<double>& C3)
{
    const int p = d.p, S = d.nstrata, E = m.E;
    C1.assign(E, 0.0);
    C2.assign(E, 0.0);
    C3.assign((std::size_t) E * p, 0.0);
    std::vector<double> U1(S, 0.0), U2(S, 0.0), U3((std::size_t) S * p, 0.0), GM(S, 0.0);
    std::vector<char> active(S, 0);
    std::vector<int> strata_on;
    int j = 0;
    for (int e = 0; e < E; e++) {
        const int k = m.ek[e];
        for (; j < d.n && t.kidx[j] < k; j++) {
            if (!d.competing(j) || !m.gpos[j]) continue;
            const int st = d.st(j);
            const double phi = 1.0 / m.Gown[j], rj = r[j];
            U1[st] += rj * rj * phi * (Mq[e] - phi * GM[st]);
            U2[st] += rj * rj * phi * phi;
            for (int a = 0; a < p; a++) U3[(std::size_t) st * p + a] += rj * phi * s[(std::size_t) j * p + a];
            if (!active[st]) {
                active[st] = 1;
                strata_on.push_back(st);
            }
        }
        for (int st : strata_on) {
            const double g = m.Gev[(std::size_t) e * S + st];
            C1[e] += g * (U1[st] + GM[st] * U2[st]);
            C2[e] += g * g * U2[st];
            for (int a = 0; a < p; a++) C3[(std::size_t) e * p + a] += g * U3[(std::size_t) st * p + a];
        }
        for (int st = 0; st < S; st++) GM[st] += m.Gev[(std::size_t) e * S + st] * q[e];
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

std::vector<std::vector<int>> competing_by_stratum(const Data& d, const Times& t,
                                                   const Model& m)
{
    std::vector<std::vector<int>> comps(d.nstrata);
    for (int j = 0; j < d.n; j++)
        if (d.competing(j) && m.gpos[j] && m.count[t.kidx[j]] < m.E) comps[d.st(j)].push_back(j);
    return comps;
}

Segments make_segments(const Data& d, const Model& m)
{
    Segments g;
    const int S = d.nstrata, E = m.E, pc = d.pc;
    g.seg_of.assign((std::size_t) S * E, 0);
    for (int s = 0; s < S; s++) {
        g.start.push_back((int) g.seg_first.size());
        for (int e = 0; e < E; e++) {
            const double L = m.Lev[(std::size_t) e * S + s];
            if (e == 0 || L != m.Lev[(std::size_t) (e - 1) * S + s]) {
                g.seg_first.push_back(e);
                g.lambda.push_back(L);
                for (int c = 0; c < pc; c++) g.zc.push_back(m.Zev[((std::size_t) e * S + s) * pc + c]);
            }
            g.seg_of[(std::size_t) s * E + e] = (int) g.seg_first.size() - 1;
        }
    }
    g.start.push_back((int) g.seg_first.size());
    return g;
}

Result fit(const Data& d, const Options& opt)
{
    Result res;
    const int p = d.p, n = d.n;
    Context c(d);
    auto t0 = Clock::now();
    if (!build_model(c, res.cens_det_flag, res.message)) {
        res.timing = {seconds_since(t0), 0.0, 0.0};
        return res;
    }
    res.gamma = c.m.gamma;
    const double t_cens = seconds_since(t0);
    t0 = Clock::now();

    /* Newton-Raphson from zero. */
    std::vector<double> beta(p, 0.0), inv;
    Moments mo;
    bool ok = p >= 1;
    if (p < 1) res.message += MSG_DIMENSION_TOO_SMALL;
    int steps = 0;
    double info_scale_at_zero = 0.0;
    while (ok) {
        evaluate(c, beta, mo, nullptr);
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
        res.message += not_converged_message(d);
        res.timing = {t_cens, seconds_since(t0), 0.0};
        return res;
    }
    res.converged = true;
    res.beta = beta;
    const double t_reg = seconds_since(t0);
    t0 = Clock::now();
    if (!opt.variance) {
        res.timing = {t_cens, t_reg, 0.0};
        return res;
    }

    /* Censoring information (Cox): tested as the library does. */
    std::vector<double> omega_inv;
    if (d.cox) {
        double det = 0.0;
        const bool inv_ok = lu_inverse(c.m.omega, d.pc, omega_inv, det, singular_tol);
        const bool need = d.strata != nullptr || opt.correction;
        const double thr = d.strata ? 1e-4 : 0.0;
        if (need && (!inv_ok || !(std::fabs(det) > thr))) {
            res.converged = false;
            res.message += MSG_CENS_INFO_SINGULAR;
            res.timing = {t_cens, t_reg, seconds_since(t0)};
            return res;
        }
    }

    /* The sweep at the final beta. */
    const int E = c.m.E;
    std::vector<double> src;
    evaluate(c, beta, mo, d.cox ? &src : nullptr);
    const std::vector<double>& r = mo.r;
    std::vector<double> dL(E, 0.0), q(E, 0.0);
    for (int e = 0; e < E; e++)
        if (mo.s0[e] > 0.0) {
            dL[e] = c.m.d[e] / mo.s0[e];
            q[e] = dL[e] / mo.s0[e];
        }
    res.event_time.resize(E);
    res.cum_haz.resize(E);
    double ch = 0.0;
    for (int e = 0; e < E; e++) {
        res.event_time[e] = d.time[c.t.first[c.m.ek[e]]];
        ch += dL[e];
        res.cum_haz[e] = ch;
    }
    /* running sums (before index x) of dL, zbar dL and q */
    std::vector<double> PL0(E + 1, 0.0), PL1((std::size_t) (E + 1) * p, 0.0), Mq(E + 1, 0.0);
    for (int e = 0; e < E; e++) {
        PL0[e + 1] = PL0[e] + dL[e];
        Mq[e + 1] = Mq[e] + q[e];
        for (int a = 0; a < p; a++)
            PL1[(std::size_t) (e + 1) * p + a] = PL1[(std::size_t) e * p + a] + mo.zbar[(std::size_t) e * p + a] * dL[e];
    }

    /* Competing subjects' residual after their own time. */
    std::vector<double> A((std::size_t) n * p, 0.0), Gam((std::size_t) p * d.pc, 0.0);
    if (d.cox)
        cox_comp_residuals(d, c.t, c.m, c.seg, c.comps, r, dL, mo.zbar, A, Gam);
    else
        km_comp_residuals(d, c.t, c.m, c.comps, r, dL, mo.zbar, A);

    /* Score residuals. */
    std::vector<double> s((std::size_t) n * p, 0.0);
    for (int i = 0; i < n; i++) {
        const OwnTime o = own_time(c.t, c.m, i);
        for (int a = 0; a < p; a++) {
            const double atrisk = d.z(i, a) * PL0[o.upto] - PL1[(std::size_t) o.upto * p + a];
            double v = -r[i] * atrisk - A[(std::size_t) i * p + a];
            if (c.m.event[i]) v += d.z(i, a) - mo.zbar[(std::size_t) (o.ne - 1) * p + a];
            s[(std::size_t) i * p + a] = v;
        }
    }

    /* Censoring correction. */
    if (opt.correction) {
        const int S = d.nstrata;
        std::vector<double> alpha((std::size_t) E * p, 0.0);
        for (int e = 0; e < E; e++) {
            const double* z = &mo.zbar[(std::size_t) e * p];
            if (d.cox) {
                const double* x = &src[(std::size_t) e * (1 + p)];
                for (int a = 0; a < p; a++) alpha[(std::size_t) e * p + a] = dL[e] * (x[1 + a] - z[a] * x[0]);
            } else {
                const double* x = &mo.scomp[(std::size_t) e * packed_size(p)];
                for (int a = 0; a < p; a++) alpha[(std::size_t) e * p + a] = dL[e] * (x[1 + a] - z[a] * x[0]);
            }
        }
        std::vector<double> PA(p, 0.0), Palpha(p, 0.0), Hc(S, 0.0), Xi((std::size_t) S * p, 0.0),
            Xia((std::size_t) S * p, 0.0), part((std::size_t) n * p);
        std::vector<double> v_m(d.pc);
        std::vector<char> done(S, 0);
        for (int k = 0; k < c.t.K; k++) {
            const int a0 = c.t.first[k], b0 = c.t.first[k + 1];
            for (int i = a0; i < b0; i++) {
                const int st = d.st(i);
                const double rho = c.m.rc[i];
                for (int a = 0; a < p; a++) {
                    const double Psi = Hc[st] * PA[a] - Xi[(std::size_t) st * p + a];
                    const double Phi = Hc[st] * Palpha[a] - Xia[(std::size_t) st * p + a];
                    part[(std::size_t) i * p + a] = rho * (Psi - Phi);
                }
            }
            for (int i = a0; i < b0; i++) {
                const int st = d.st(i);
                if (!d.censored(i) || done[st] || !(c.m.Y[i] > 0.0)) continue;
                done[st] = 1;
                const double dH = c.m.ncens[i] / (c.m.Y[i] * c.m.Y[i]);
                for (int a = 0; a < p; a++) {
                    Xi[(std::size_t) st * p + a] += dH * PA[a];
                    Xia[(std::size_t) st * p + a] += dH * Palpha[a];
                }
                Hc[st] += dH;
            }
            for (int i = a0; i < b0; i++) {
                const int st = d.st(i);
                done[st] = 0;
                const double cprime = d.censored(i) && c.m.Y[i] > 0.0 ? 1.0 / c.m.Y[i] : 0.0;
                const double h = cprime - c.m.rc[i] * Hc[st];
                for (int a = 0; a < p; a++)
                    s[(std::size_t) i * p + a] += -h * (Palpha[a] - PA[a]) + part[(std::size_t) i * p + a];
            }
            for (int i = a0; i < b0; i++)
                for (int a = 0; a < p; a++) PA[a] += c.m.rc[i] * A[(std::size_t) i * p + a];
            const int e = c.m.count[k] - 1;
            if (e >= 0 && c.m.ek[e] == k)
                for (int a = 0; a < p; a++) Palpha[a] += alpha[(std::size_t) e * p + a];
        }
        if (d.cox) {
            /* through the censoring coefficients: G Omega^-1 Uc_m */
            const int pc = d.pc;
            std::vector<double> GO((std::size_t) p * pc, 0.0);
            for (int a = 0; a < p; a++)
                for (int x = 0; x < pc; x++)
                    for (int y = 0; y < pc; y++) GO[a * pc + y] += Gam[a * pc + x] * omega_inv[x * pc + y];
            for (int i = 0; i < n; i++)
                for (int a = 0; a < p; a++) {
                    double v = 0.0;
                    for (int y = 0; y < pc; y++) v += GO[a * pc + y] * c.m.Uc[(std::size_t) i * pc + y];
                    s[(std::size_t) i * p + a] += v;
                }
        }
    }

    /* Sandwich. */
    std::vector<double> meat((std::size_t) p * p, 0.0);
    bool finite = true;
    for (int i = 0; i < n; i++)
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) meat[a * p + b] += s[(std::size_t) i * p + a] * s[(std::size_t) i * p + b];
    for (double x : meat) finite = finite && std::isfinite(x);
    double det = 0.0;
    std::vector<double> info_inv;
    bool inv_ok = lu_inverse(mo.info, p, info_inv, det, singular_tol);
    if (d.strata && !d.cox && !finite) {
        res.message += MSG_INNER_MISTAKE;
        inv_ok = false;
    } else if (!inv_ok || !(std::fabs(det) > (d.strata && !d.cox ? 1e-4 : 0.0))) {
        res.message += MSG_SINGULAR;
        inv_ok = false;
    }
    res.has_variance = inv_ok;
    if (!inv_ok) {
        res.timing = {t_cens, t_reg, seconds_since(t0)};
        return res;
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

    /* Standard errors of the cumulative hazard. */
    std::vector<double> C1, C2, C3;
    if (d.cox)
        cox_hazard_sums(d, c.t, c.m, c.seg, c.comps, r, Mq, s, C1, C2, C3);
    else
        km_hazard_sums(d, c.t, c.m, r, Mq, q, s, C1, C2, C3);
    /* sums over the subjects at risk with weight 1 (R) and over the events */
    std::vector<double> R2(E, 0.0), Rs((std::size_t) E * p, 0.0), Er(E, 0.0), Es((std::size_t) E * p, 0.0);
    {
        double suf2 = 0.0;
        std::vector<double> sufs(p, 0.0);
        for (int k = c.t.K - 1; k >= 0; k--) {
            const int e = c.m.count[k] - 1;
            const bool is_e = e >= 0 && c.m.ek[e] == k;
            double own2 = 0.0, all2 = 0.0;
            std::vector<double> owns(p, 0.0), alls(p, 0.0);
            for (int i = c.t.first[k]; i < c.t.first[k + 1]; i++) {
                const double r2 = r[i] * r[i];
                all2 += r2;
                if (c.m.gpos[i]) own2 += r2;
                for (int a = 0; a < p; a++) {
                    const double rs = r[i] * s[(std::size_t) i * p + a];
                    alls[a] += rs;
                    if (c.m.gpos[i]) owns[a] += rs;
                }
                if (is_e && c.m.event[i]) {
                    Er[e] += r[i];
                    for (int a = 0; a < p; a++) Es[(std::size_t) e * p + a] += s[(std::size_t) i * p + a];
                }
            }
            if (is_e) {
                R2[e] = suf2 + own2;
                for (int a = 0; a < p; a++) Rs[(std::size_t) e * p + a] = sufs[a] + owns[a];
            }
            suf2 += all2;
            for (int a = 0; a < p; a++) sufs[a] += alls[a];
        }
    }
    res.cum_haz_se.assign(E, 0.0);
    double W = 0.0;
    std::vector<double> V(p, 0.0), hbar(p, 0.0), f(p);
    for (int e = 0; e < E; e++) {
        const double s0 = mo.s0[e];
        if (s0 > 0.0) {
            const double qe = q[e], M0 = Mq[e];
            W += -2.0 * M0 * (Er[e] / s0 - qe * R2[e]);
            W += c.m.d[e] / (s0 * s0) - 2.0 * qe / s0 * Er[e] + qe * qe * R2[e];
            W += 2.0 * qe * C1[e] + qe * qe * C2[e];
            for (int a = 0; a < p; a++) {
                V[a] += Es[(std::size_t) e * p + a] / s0 - qe * Rs[(std::size_t) e * p + a] -
                        qe * C3[(std::size_t) e * p + a];
                hbar[a] += mo.zbar[(std::size_t) e * p + a] * dL[e];
            }
        }
        for (int a = 0; a < p; a++) {
            f[a] = 0.0;
            for (int b = 0; b < p; b++) f[a] += info_inv[a * p + b] * hbar[b];
        }
        double se2 = W;
        for (int a = 0; a < p; a++) {
            se2 -= 2.0 * f[a] * V[a];
            for (int b = 0; b < p; b++) se2 += f[a] * meat[a * p + b] * f[b];
        }
        res.cum_haz_se[e] = std::sqrt(std::max(se2, 0.0));
    }
    res.timing = {t_cens, t_reg, seconds_since(t0)};
    return res;
}

std::vector<double> hazard_influence(const Data& d, const std::vector<double>& beta,
                                     const std::vector<double>& gamma,
                                     const std::vector<double>& beta_if,
                                     const std::vector<double>& info,
                                     const std::vector<int>& which, std::string& message)
{
    const int n = d.n, p = d.p, mreq = (int) which.size();
    Context c(d);
    c.t = make_times(d);
    if (d.cox) {
        c.m.gamma = gamma;
        cox_model(d, c.t, c.m);
        c.seg = make_segments(d, c.m);
    } else {
        km_model(d, c.t, c.m);
    }
    c.comps = competing_by_stratum(d, c.t, c.m);
    const int E = c.m.E;
    for (int e : which)
        if (e < 0 || e >= E) {
            message = "event time index out of range";
            return {};
        }
    Moments mo;
    evaluate(c, beta, mo, nullptr);
    const std::vector<double>& r = mo.r;
    std::vector<double> q(E, 0.0), Mq(E + 1, 0.0), hb((std::size_t) (E + 1) * p, 0.0);
    for (int e = 0; e < E; e++) {
        double dL = 0.0;
        if (mo.s0[e] > 0.0) {
            dL = c.m.d[e] / mo.s0[e];
            q[e] = dL / mo.s0[e];
        }
        Mq[e + 1] = Mq[e] + q[e];
        for (int a = 0; a < p; a++)
            hb[(std::size_t) (e + 1) * p + a] = hb[(std::size_t) e * p + a] + mo.zbar[(std::size_t) e * p + a] * dL;
    }
    /* score influence s_j = info beta_if_j, and f(e) = info^-1 hbar(e) */
    std::vector<double> inv;
    double det;
    lu_inverse(info, p, inv, det, 0.0);
    std::vector<int> order(mreq);
    for (int x = 0; x < mreq; x++) order[x] = x;
    std::sort(order.begin(), order.end(), [&](int a, int b) { return which[a] < which[b]; });
    std::vector<int> sorted(mreq);
    for (int x = 0; x < mreq; x++) sorted[x] = which[order[x]];

    std::vector<double> out((std::size_t) n * mreq, 0.0);
    std::vector<double> f((std::size_t) mreq * p, 0.0);
    for (int x = 0; x < mreq; x++)
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++)
                f[(std::size_t) x * p + a] += inv[a * p + b] * hb[(std::size_t) (which[x] + 1) * p + b];

    /* competing part r_j R_j(e) */
    std::vector<double> comp;
    if (d.cox) {
        cox_hazard_walk(d, c.t, c.m, c.seg, c.comps, r, Mq, sorted, comp);
    } else {
        const int S = d.nstrata;
        comp.assign((std::size_t) n * mreq, 0.0);
        std::vector<double> GM(S, 0.0), GMreq((std::size_t) S * mreq, 0.0), GMown(n, 0.0);
        int j = 0, x = 0;
        for (int e = 0; e < E; e++) {
            const int k = c.m.ek[e];
            for (; j < n && c.t.kidx[j] < k; j++) GMown[j] = GM[d.st(j)];
            for (int st = 0; st < S; st++) GM[st] += c.m.Gev[(std::size_t) e * S + st] * q[e];
            for (; x < mreq && sorted[x] == e; x++)
                for (int st = 0; st < S; st++) GMreq[(std::size_t) st * mreq + x] = GM[st];
        }
        for (int st = 0; st < S; st++)
            for (int jj : c.comps[st]) {
                const int ej = c.m.count[c.t.kidx[jj]];
                for (int y = 0; y < mreq; y++)
                    if (sorted[y] >= ej)
                        comp[(std::size_t) jj * mreq + y] =
                            r[jj] / c.m.Gown[jj] * (GMreq[(std::size_t) st * mreq + y] - GMown[jj]);
            }
    }
    std::vector<double> sj(p);
    for (int i = 0; i < n; i++) {
        const OwnTime o = own_time(c.t, c.m, i);
        for (int a = 0; a < p; a++) {
            sj[a] = 0.0;
            for (int b = 0; b < p; b++) sj[a] += info[a * p + b] * beta_if[(std::size_t) i * p + b];
        }
        for (int y = 0; y < mreq; y++) {
            const int e = sorted[y], col = order[y];
            double hm = -r[i] * Mq[std::min(o.upto, e + 1)] - comp[(std::size_t) i * mreq + y];
            if (c.m.event[i] && o.ne - 1 <= e) hm += 1.0 / mo.s0[o.ne - 1];
            double fs = 0.0;
            for (int a = 0; a < p; a++) fs += f[(std::size_t) col * p + a] * sj[a];
            out[(std::size_t) col * n + i] = hm - fs;
        }
    }
    return out;
}

}  // namespace fgs
