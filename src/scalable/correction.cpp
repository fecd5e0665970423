/*
 * The censoring correction of the score influence: the influence of each
 * subject on the score through the estimated censoring distribution.
 *
 * With a_j(e) = c_j r_j w_j(e) dL(e) (z_j - zbar(e)) for a competing
 * subject j of case weight c_j after its own time, subject m's censoring
 * martingale (per unit of m's weight) moves the score by
 * the pairing of pairing.h, within m's stratum; a Cox model's coefficients,
 * shared by all strata, move it by G v_m, v_m = Omega^-1 Uc_m and
 *   G = sum_j sum_{e > k_j} a_j(e) (H_j(e) - H_j(k_j))'
 * over every competing subject j, H_j(k) the derivative of rc_j Lc(u_k) in
 * gamma (cox_comp_residuals).
 */
#include <algorithm>

#include "engine.h"
#include "pairing.h"
#include "threads.h"

namespace fgs {

namespace {

/* Kaplan-Meier: alpha'(e) = G_s(e) H_s(e) dL(e) (C1 - zbar(e) C0), C the
 * running sum of c_j r_j (1, z_j) / (G_s(k_j) H_s(X_j)) over the stratum's
 * competing subjects that have passed (c_j the case weight); G_s and C
 * are constant between two subjects of the stratum, H_s over its pieces. */
struct KmScoreAlpha {
    const Context& c;
    const Moments& moments;
    const EventSums& es;
    const int s;
    double G = 1.0;
    std::vector<double> C;
    mutable int near = -1;  // the piece of H_s the last integral began in

    KmScoreAlpha(const Context& ctx, const Moments& mom, const EventSums& sums, int stratum)
        : c(ctx), moments(mom), es(sums), s(stratum), C(1 + ctx.data.p, 0.0)
    {
    }
    void integral(int e0, int e1, double* out) const
    {
        const int p = c.data.p;
        std::fill(out, out + p, 0.0);
        c.m.trunc.pieces(s, e0, e1, [&](double h, int a0, int a1) {
            const double L0 = es.PL0[a1] - es.PL0[a0], gh = G * h;
            for (int a = 0; a < p; a++) {
                const double L1 =
                    es.PL1[(std::size_t) a1 * p + a] - es.PL1[(std::size_t) a0 * p + a];
                out[a] += gh * (C[1 + a] * L0 - C[0] * L1);
            }
        }, &near);
    }
    void censor(int i) { G = c.m.Gown[i]; }
    void add(int j)
    {
        const double f = c.data.wt(j) * moments.r[j] / (c.m.Gown[j] * c.m.Town_at(j));
        C[0] += f;
        for (int a = 0; a < c.data.p; a++) C[1 + a] += f * c.data.z(j, a);
    }
};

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
        [&](int e, const double* weighted) {
            for (int a = 0; a < p; a++)
                table[(std::size_t)(e + 1) * p + a] =
                    table[(std::size_t) e * p + a] +
                    es.dL[e] *
                        (weighted[1 + a] - moments.zbar[(std::size_t) e * p + a] * weighted[0]);
        });
}

}  // namespace

/* The censoring correction of the score influence, added into s (n x p):
 * per stratum with competing subjects the pairing of pairing.h (Kaplan-
 * Meier: alpha' from running sums; Cox: tabulated from the pair sums),
 * and for a Cox model the term G Omega^-1 Uc_i of the shared censoring
 * coefficients. */
void add_censoring_correction(const Context& c, const Moments& moments, const EventSums& es,
                              const std::vector<double>& A, const std::vector<double>& Gmat,
                              const std::vector<double>& omega_inv, std::vector<double>& s)
{
    const Data& data = c.data;
    const int n = data.n, p = data.p, pc = data.pc;
    std::vector<double> aprime(p), table;
    auto scaled = [&](int j) {
        for (int a = 0; a < p; a++) aprime[a] = data.wt(j) * c.m.rc_at(j) * A[(std::size_t) j * p + a];
        return aprime.data();
    };
    auto into_s = [&](int i, const double* term) {
        for (int a = 0; a < p; a++) s[(std::size_t) i * p + a] += term[a];
    };
    /* a stratum without competing subjects has nothing to pair */
    for (int st = 0; st < data.nstrata; st++) {
        if (c.comps[st].empty()) continue;
        if (data.cox) {
            cox_score_alpha(c, moments, es, st, true, table);
            TabulatedAlpha alpha{table, p};
            pair_in_stratum(c, st, p, alpha, scaled, into_s);
        } else {
            KmScoreAlpha alpha(c, moments, es, st);
            pair_in_stratum(c, st, p, alpha, scaled, into_s);
        }
    }
    if (!data.cox) return;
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

/* With delayed entry, the correction of the score influence for the
 * estimated entry distribution, added into s (n x p, row-major): per
 * stratum with competing subjects the pairing with the entries of
 * pairing.h (Kaplan-Meier: alpha' from running sums; Cox: tabulated from
 * the pair sums without rc).  A: the competing residuals (n x p). */
void add_entry_correction(const Context& c, const Moments& moments, const EventSums& es,
                          const std::vector<double>& A, std::vector<double>& s)
{
    const Data& data = c.data;
    const int p = data.p;
    std::vector<double> aprime(p), table;
    auto scaled = [&](int j) {
        for (int a = 0; a < p; a++) aprime[a] = data.wt(j) * A[(std::size_t) j * p + a];
        return aprime.data();
    };
    auto into_s = [&](int i, const double* term) {
        for (int a = 0; a < p; a++) s[(std::size_t) i * p + a] += term[a];
    };
    for (int st = 0; st < data.nstrata; st++) {
        if (c.comps[st].empty()) continue;
        if (data.cox) {
            cox_score_alpha(c, moments, es, st, false, table);
            TabulatedAlpha alpha{table, p};
            pair_with_entries(c, st, p, alpha, scaled, into_s);
        } else {
            KmScoreAlpha alpha(c, moments, es, st);
            pair_with_entries(c, st, p, alpha, scaled, into_s);
        }
    }
}

}  // namespace fgs
