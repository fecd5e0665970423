/*
 * The variance of the scalable engine's coefficients (see engine.h for
 * the notation): the competing residuals, the score influence of every
 * subject, the test of the censoring information and the sandwich.  The
 * censoring correction of the score influence is in correction.cpp.
 */
#include <algorithm>
#include <cmath>

#include "../status.h"
#include "engine.h"
#include "newton.h"
#include "threads.h"
#include "variance.h"

namespace fgs {

namespace {

/* Kaplan-Meier: the competing residual of every competing subject j,
 *   A_j = r_j / (G_s(k_j) H_s(X_j)) sum_{e > k_j} G_s(e) H_s(e) dL(e) (z_j - zbar(e)),
 * into A (n x p, row-major), by a backward walk over each stratum's
 * subjects: G_s is constant from the event times that see the
 * censorings at a subject's time (Model::cens_seen_from) to those that
 * see the next subject's, H_s over its pieces. */
void km_comp_residuals(const Context& c, const Moments& moments, const EventSums& es,
                       std::vector<double>& A)
{
    const Data& data = c.data;
    const Model& m = c.m;
    const int p = data.p;
    std::vector<double> T(1 + p);
    int s = 0, near = -1;
    auto take = [&](double G, int from, int to) {
        m.trunc.pieces(s, from, to, [&](double h, int e0, int e1) {
            const double gh = G * h;
            T[0] += gh * (es.PL0[e1] - es.PL0[e0]);
            for (int a = 0; a < p; a++)
                T[1 + a] +=
                    gh * (es.PL1[(std::size_t) e1 * p + a] - es.PL1[(std::size_t) e0 * p + a]);
        }, &near);
    };
    for (; s < data.nstrata; s++) {
        if (c.comps[s].empty()) continue;
        std::fill(T.begin(), T.end(), 0.0);
        int cursor = m.E;
        const int* list = &c.members.list[c.members.start[s]];
        Pace pace;
        for (int x = c.members.start[s + 1] - c.members.start[s] - 1; x >= 0;) {
            pace.step(p);
            const int k = c.t.kidx[list[x]];
            int low = x;
            while (low > 0 && c.t.kidx[list[low - 1]] == k) low--;
            const double G = survival_after(data, m, list, low, x + 1);
            const int seen = m.cens_seen_from(k), ea = m.events_through(k);
            take(G, ea, cursor);
            for (; x >= low; x--) {
                const int j = list[x];
                if (!carries_weight(data, m, j)) continue;
                const double f = moments.r[j] / (m.Gown[j] * m.Town_at(j));
                for (int a = 0; a < p; a++)
                    A[(std::size_t) j * p + a] = f * (data.z(j, a) * T[0] - T[1 + a]);
            }
            /* the event time here, when it sees this time's censorings;
             * else the walk takes it with the survival before them */
            take(G, seen, ea);
            cursor = seen;
        }
    }
}

}  // namespace

/* The inverse of the censoring information omega (Cox), empty when it is
 * not invertible; false, with its outcome, when the variance needs it
 * (the correction, or any stratified Cox fit) and it fails the library's
 * test. */
bool censoring_information(const Context& c, bool correction, std::vector<double>& omega_inv,
                           fg::StatusList& status)
{
    omega_inv.clear();
    if (!c.data.cox) return true;
    double det = 0.0;
    const bool inv_ok = lu_inverse(c.m.omega, c.data.pc, omega_inv, det, singular_tol);
    const double thr = c.data.strata ? fg::cox_strata_cens_info_det : fg::cox_cens_info_det;
    if (!inv_ok) omega_inv.clear();
    if ((c.data.strata || correction) && (!inv_ok || !(std::fabs(det) > thr))) {
        status.push_back(fg::Status::cens_info_singular);
        return false;
    }
    return true;
}

/* Score influence of every subject (n x p, row-major): the weighted
 * martingale residual while at risk, the competing residual after a
 * competing event, and the corrections for the estimated censoring and
 * (with delayed entry) entry distributions when asked for, each subject's
 * row the derivative of the score in its case weight times that
 * weight. */
std::vector<double> score_influence(const Context& c, const Moments& moments, const EventSums& es,
                                    bool correction, const std::vector<double>& omega_inv)
{
    const Data& data = c.data;
    const int n = data.n, p = data.p;
    std::vector<double> A((std::size_t) n * p, 0.0), Gmat((std::size_t) p * data.pc, 0.0);
    if (data.cox)
        cox_comp_residuals(data, c.t, c.m, c.seg, c.comps, moments.r, es, A, Gmat);
    else
        km_comp_residuals(c, moments, es, A);
    std::vector<double> s((std::size_t) n * p);
    parallel_rows(n, data.threads, [&](int i0, int i1) {
        Pace pace;
        for (int i = i0; i < i1; i++) {
            pace.step(p);
            const OwnTime o = own_time(c.t, c.m, i);
            const int in = c.m.ein_at(i);
            for (int a = 0; a < p; a++) {
                const double atrisk =
                    data.z(i, a) * (es.PL0[o.upto] - es.PL0[in]) -
                    (es.PL1[(std::size_t) o.upto * p + a] - es.PL1[(std::size_t) in * p + a]);
                double v = -at_risk_product(moments.r[i], atrisk) - A[(std::size_t) i * p + a];
                if (c.m.event[i]) v += data.z(i, a) - moments.zbar[(std::size_t)(o.ne - 1) * p + a];
                s[(std::size_t) i * p + a] = v;
            }
        }
    });
    if (correction) add_censoring_correction(c, moments, es, A, Gmat, omega_inv, s);
    if (correction && data.entry) add_entry_correction(c, moments, es, A, s);
    for (int i = 0; i < n; i++)
        for (int a = 0; a < p; a++) s[(std::size_t) i * p + a] *= data.wt(i);
    return s;
}

/* The rows of x (n x p by rows, the subjects of data) times their square
 * shares sh_i, the partners of x in the sums of squares over the subjects
 * (engine.h): into out, which is returned, for frequency weights; x
 * itself, with out left empty, for sampling weights, whose shares are 1. */
const std::vector<double>& shared_rows(const Data& data, const std::vector<double>& x, int p,
                                       std::vector<double>& out)
{
    out.clear();
    if (!data.frequency) return x;
    out.resize(x.size());
    for (int i = 0; i < data.n; i++)
        for (int a = 0; a < p; a++)
            out[(std::size_t) i * p + a] = data.square_share(i) * x[(std::size_t) i * p + a];
    return out;
}

/* The meat sum_i s_i shared_i' (p x p) of the score influence s and its
 * shared rows (both n x p by rows): sum_i sh_i s_i s_i'. */
std::vector<double> score_meat(const std::vector<double>& s, const std::vector<double>& shared,
                               int p)
{
    const std::size_t n = s.size() / std::max(p, 1);
    std::vector<double> meat((std::size_t) p * p, 0.0);
    Pace pace;
    for (std::size_t i = 0; i < n; i++) {
        pace.step((std::size_t) p * p);
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) meat[a * p + b] += s[i * p + a] * shared[i * p + b];
    }
    return meat;
}

/* The sandwich info^-1 (sum_i sh_i s_i s_i') info^-1 with its meat,
 * info^-1 and info; false, with its outcome, when info is singular (or,
 * stratified Kaplan-Meier, the meat is not finite). */
bool sandwich(const Data& data, const Moments& moments, const std::vector<double>& s,
              const std::vector<double>& shared, std::vector<double>& meat,
              std::vector<double>& info_inv, Result& res)
{
    const int p = data.p;
    meat = score_meat(s, shared, p);
    bool finite = true;
    for (double x : meat) finite = finite && std::isfinite(x);
    double det = 0.0;
    const bool inv_ok = lu_inverse(moments.info, p, info_inv, det, singular_tol);
    if (data.strata && !data.cox && !finite) {
        res.status.push_back(fg::Status::inner_mistake);
        return false;
    }
    if (!inv_ok || !(std::fabs(det) > (data.strata && !data.cox ? fg::km_strata_info_det : 0.0))) {
        res.status.push_back(fg::Status::singular);
        return false;
    }
    res.info = moments.info;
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

/* The coefficient influence info^-1 s_i of every subject, n x p by rows,
 * in place of the score influence s (the rows are independent). */
void coefficient_influence(const std::vector<double>& info_inv, int p, std::vector<double>& s)
{
    const int n = (int) (s.size() / std::max(p, 1));
    std::vector<double> row(p);
    Pace pace;
    for (int i = 0; i < n; i++) {
        pace.step((std::size_t) p * p);
        double* si = &s[(std::size_t) i * p];
        for (int a = 0; a < p; a++) {
            double v = 0.0;
            for (int b = 0; b < p; b++) v += info_inv[a * p + b] * si[b];
            row[a] = v;
        }
        std::copy(row.begin(), row.end(), si);
    }
}

}  // namespace fgs
