/*
 * The Cox censoring family (censoring_family.h; see engine.h for the
 * notation): a Cox model of the censoring times within strata, with
 * Breslow hazards, whose weights exp(-rc_i Lc_s(t)) do not factorise: the
 * competing-event parts are sums over (competing subject, later event
 * time) pairs (cox_pairs.cpp), and the shared coefficients add the terms
 * of the censoring score to every correction.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "../status.h"
#include "censoring_family.h"
#include "engine.h"
#include "hazard.h"
#include "newton.h"
#include "pairing.h"
#include "sums.h"
#include "threads.h"

namespace fgs {

namespace {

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
        for (; data.entry && gone >= 0 && t.entry[gone] >= data.time[a]; gone--) {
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

/* Cox: the running sums before each event time of
 *   alpha'(e) = dL(e) (src1(e) - zbar(e) src0(e)),
 * weighted = sum_{j in s, k_j < e} c_j f_j r_j w_j(e) (1, z_j), into table ((E + 1) x p),
 * f_j = rc_j for the censoring martingales (by_rc), 1 for the entries. */
void cox_score_alpha(const Context& c, const Moments& moments, const EventSums& es, int s,
                     bool by_rc, std::vector<double>& table)
{
    const Data& data = c.data;
    const int p = data.p;
    table.assign((std::size_t)(c.m.E + 1) * p, 0.0);
    cox_stratum_sums(
        data, c.t, c.m, c.seg, s, c.comps[s], moments.r, 1 + p,
        [&](int j, double* v) {
            v[0] = by_rc ? c.m.rc_at(j) : 1.0;
            for (int a = 0; a < p; a++) v[1 + a] = v[0] * data.z(j, a);
        },
        [&](int e0, int e1, const double* weighted) {
            for (int e = e0; e < e1; e++)
                for (int a = 0; a < p; a++)
                    table[(std::size_t)(e + 1) * p + a] =
                        table[(std::size_t) e * p + a] +
                        es.dL[e] *
                            (weighted[1 + a] - moments.zbar[(std::size_t) e * p + a] * weighted[0]);
        });
}

/* The term G Omega^-1 Uc_i of the shared censoring coefficients, added
 * into each row of s (n x p): Gmat the p x pc matrix of
 * cox_comp_residuals. */
void add_coefficient_term(const Context& c, const std::vector<double>& Gmat,
                          const std::vector<double>& omega_inv, std::vector<double>& s)
{
    const int n = c.data.n, p = c.data.p, pc = c.data.pc;
    std::vector<double> g_omega((std::size_t) p * pc, 0.0);
    for (int a = 0; a < p; a++)
        for (int x = 0; x < pc; x++)
            for (int y = 0; y < pc; y++)
                g_omega[a * pc + y] += Gmat[a * pc + x] * omega_inv[x * pc + y];
    Pace pace;
    for (int i = 0; i < n; i++) {
        pace.step((std::size_t) p * pc);
        for (int a = 0; a < p; a++) {
            double v = 0.0;
            for (int y = 0; y < pc; y++)
                v += g_omega[a * pc + y] * c.m.Uc[(std::size_t) i * pc + y];
            s[(std::size_t) i * p + a] += v;
        }
    }
}

/* The inverse of the censoring information omega (Cox), empty when it is
 * not invertible; false, with its outcome, when the variance needs it
 * (the correction, or any stratified Cox fit) and it fails the library's
 * test. */
bool cox_censoring_information(const Context& c, bool correction, std::vector<double>& omega_inv,
                               fg::StatusList& status)
{
    omega_inv.clear();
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

/* The family: the model fitted (or evaluated at a given gamma), its
 * segments, and the pair sums of cox_pairs.cpp. */
class CoxFamily final : public CensoringFamily {
public:
    FamilyKind kind() const override { return FamilyKind::cox; }
    bool build_model(Context& c, const std::vector<double>* gamma, double& det_flag,
                     fg::StatusList& status) const override
    {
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
        return true;
    }
    void finish_model(Context& c) const override { c.seg = make_segments(c.data, c.t, c.m); }
    void competing_sums(const Context& c, Moments& moments) const override
    {
        moments.scomp.assign((std::size_t) c.m.E * packed_size(c.data.p), 0.0);
        cox_comp_sums(c.data, c.t, c.m, c.seg, c.comps, moments.r, moments.scomp);
        for (std::size_t x = 0; x < moments.sums.size(); x++) moments.sums[x] += moments.scomp[x];
    }
    void competing_residuals(const Context& c, const Moments& moments, const EventSums& es,
                             std::vector<double>& A, std::vector<double>& G) const override
    {
        cox_comp_residuals(c.data, c.t, c.m, c.seg, c.comps, moments.r, es, A, G);
    }
    void censoring_correction(const Context& c, const Moments& moments, const EventSums& es,
                              const std::vector<double>& A, const std::vector<double>& G,
                              const std::vector<double>& omega_inv,
                              std::vector<double>& s) const override
    {
        pairings(c, moments, es, A, true, s);
        add_coefficient_term(c, G, omega_inv, s);
    }
    void entry_correction(const Context& c, const Moments& moments, const EventSums& es,
                          const std::vector<double>& A, std::vector<double>& s) const override
    {
        pairings(c, moments, es, A, false, s);
    }
    bool censoring_information(const Context& c, bool correction, std::vector<double>& omega_inv,
                               fg::StatusList& status) const override
    {
        return cox_censoring_information(c, correction, omega_inv, status);
    }
    bool strict_information(const Data&) const override { return false; }
    fg::Status not_converged(const Data& data) const override
    {
        return data.strata ? fg::Status::cox_strata_not_converged : fg::Status::cox_not_converged;
    }
    void influence_columns(const Context& c, const HazardInputs& in, const int* cols, int count,
                           const std::function<void(int, const double*)>& store) const override
    {
        cox_influence_columns(c, in, cols, count, store);
    }

private:
    /* alpha' tabulated from the pair sums: with rc for the censoring
     * martingales, without for the entries */
    static void pairings(const Context& c, const Moments& moments, const EventSums& es,
                         const std::vector<double>& A, bool censoring, std::vector<double>& s)
    {
        std::vector<double> table;
        add_score_pairings(
            c, A, censoring,
            [&](int st, auto run) {
                cox_score_alpha(c, moments, es, st, censoring, table);
                TabulatedAlpha alpha{table, c.data.p};
                run(alpha);
            },
            s);
    }
};

}  // namespace

const CensoringFamily& cox_family()
{
    static const CoxFamily family;
    return family;
}

}  // namespace fgs
