/*
 * The variance of the scalable engine's coefficients (see engine.h for
 * the notation): the score influence of every subject and the
 * sandwich.  The competing residuals, the censoring corrections of the
 * score influence and the test of the censoring information are the
 * censoring family's (censoring_family.h).
 */
#include <algorithm>
#include <cmath>

#include "../status.h"
#include "censoring_family.h"
#include "engine.h"
#include "newton.h"
#include "threads.h"
#include "variance.h"

namespace fgs {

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
    /* a row for each competing subject with a later event time, the only
     * subjects with a competing residual (Context::comp_row) */
    std::vector<double> A(c.comp_rows() * p, 0.0), Gmat((std::size_t) p * data.pc, 0.0);
    c.family.competing_residuals(c, moments, es, A, Gmat);
    std::vector<double> s((std::size_t) n * p);
    parallel_rows(n, data.threads, [&](int i0, int i1) {
        Pace pace;
        for (int i = i0; i < i1; i++) {
            pace.step(p);
            const OwnTime o = own_time(c.t, c.m, i);
            const int in = c.m.ein_at(i), row = c.comp_row(i);
            for (int a = 0; a < p; a++) {
                const double atrisk =
                    data.z(i, a) * (es.PL0[o.upto] - es.PL0[in]) -
                    (es.PL1[(std::size_t) o.upto * p + a] - es.PL1[(std::size_t) in * p + a]);
                double v = -at_risk_product(moments.r[i], atrisk) -
                           (row < 0 ? 0.0 : A[(std::size_t) row * p + a]);
                if (c.m.event[i]) v += data.z(i, a) - moments.zbar[(std::size_t)(o.ne - 1) * p + a];
                s[(std::size_t) i * p + a] = v;
            }
        }
    });
    if (correction) c.family.censoring_correction(c, moments, es, A, Gmat, omega_inv, s);
    if (correction && data.entry) c.family.entry_correction(c, moments, es, A, s);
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
 * where the family's information is strict, the meat is not finite or
 * the determinant below the library's floor). */
bool sandwich(const Context& c, const Moments& moments, const std::vector<double>& s,
              const std::vector<double>& shared, std::vector<double>& meat,
              std::vector<double>& info_inv, Result& res)
{
    const Data& data = c.data;
    const int p = data.p;
    const bool strict = c.family.strict_information(data);
    meat = score_meat(s, shared, p);
    bool finite = true;
    for (double x : meat) finite = finite && std::isfinite(x);
    double det = 0.0;
    const bool inv_ok = lu_inverse(moments.info, p, info_inv, det, singular_tol);
    if (strict && !finite) {
        res.status.push_back(fg::Status::inner_mistake);
        return false;
    }
    if (!inv_ok || !(std::fabs(det) > (strict ? fg::km_strata_info_det : 0.0))) {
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
