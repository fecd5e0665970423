/*
 * The censoring correction of the score influence: the influence of each
 * subject on the score through the estimated censoring distribution.
 *
 * With a_j(e) = r_j w_j(e) dL(e) (z_j - zbar(e)) for a competing subject j
 * after its own time, subject m's censoring martingale moves the score by
 * the pairing of pairing.h, within m's stratum; a Cox model's coefficients,
 * shared by all strata, move it by G v_m, v_m = Omega^-1 Uc_m and
 *   G = sum_j sum_{e > k_j} a_j(e) (H_j(e) - H_j(k_j))'
 * over every competing subject j, H_j(k) the derivative of rc_j Lc(u_k) in
 * gamma (cox_comp_residuals).
 */
#include <algorithm>

#include "engine.h"
#include "pairing.h"

namespace fgs {

namespace {

/* Kaplan-Meier: alpha'(e) = G_s(e) dL(e) (C1 - zbar(e) C0), C the running
 * sum of r_j (1, z_j) / G_s(k_j) over the stratum's competing subjects that
 * have passed; G_s and C are constant between two subjects of the
 * stratum. */
struct KmScoreAlpha {
    const Context& c;
    const Moments& mo;
    const EventSums& es;
    double G = 1.0;
    std::vector<double> C;

    KmScoreAlpha(const Context& ctx, const Moments& mom, const EventSums& sums)
        : c(ctx), mo(mom), es(sums), C(1 + ctx.d.p, 0.0)
    {
    }
    void integral(int e0, int e1, double* out) const
    {
        const int p = c.d.p;
        const double L0 = es.PL0[e1] - es.PL0[e0];
        for (int a = 0; a < p; a++) {
            const double L1 = es.PL1[(std::size_t) e1 * p + a] - es.PL1[(std::size_t) e0 * p + a];
            out[a] = G * (C[1 + a] * L0 - C[0] * L1);
        }
    }
    void censor(int i) { G = c.m.Gown[i]; }
    void add(int j)
    {
        const double f = mo.r[j] / c.m.Gown[j];
        C[0] += f;
        for (int a = 0; a < c.d.p; a++) C[1 + a] += f * c.d.z(j, a);
    }
};

/* Cox: the running sums before each event time of
 *   alpha'(e) = dL(e) (src1(e) - zbar(e) src0(e)),
 * src = sum_{j in s, k_j < e} rc_j r_j w_j(e) (1, z_j), into table ((E + 1) x p). */
void cox_score_alpha(const Context& c, const Moments& mo, const EventSums& es, int s,
                     std::vector<double>& table)
{
    const Data& d = c.d;
    const int p = d.p;
    table.assign((std::size_t) (c.m.E + 1) * p, 0.0);
    cox_stratum_sums(
        d, c.t, c.m, c.seg, s, c.comps[s], mo.r, 1 + p,
        [&](int j, double* v) {
            v[0] = c.m.rc[j];
            for (int a = 0; a < p; a++) v[1 + a] = c.m.rc[j] * d.z(j, a);
        },
        [&](int e, const double* src) {
            for (int a = 0; a < p; a++)
                table[(std::size_t) (e + 1) * p + a] =
                    table[(std::size_t) e * p + a] +
                    es.dL[e] * (src[1 + a] - mo.zbar[(std::size_t) e * p + a] * src[0]);
        });
}

}  // namespace

void add_censoring_correction(const Context& c, const Moments& mo, const EventSums& es,
                              const std::vector<double>& A, const std::vector<double>& Gmat,
                              const std::vector<double>& omega_inv, std::vector<double>& s)
{
    const Data& d = c.d;
    const int n = d.n, p = d.p, pc = d.pc;
    std::vector<double> aprime(p), table;
    auto scaled = [&](int j) {
        for (int a = 0; a < p; a++) aprime[a] = c.m.rc[j] * A[(std::size_t) j * p + a];
        return aprime.data();
    };
    auto into_s = [&](int i, const double* term) {
        for (int a = 0; a < p; a++) s[(std::size_t) i * p + a] += term[a];
    };
    /* a stratum without competing subjects has nothing to pair */
    for (int st = 0; st < d.nstrata; st++) {
        if (c.comps[st].empty()) continue;
        if (d.cox) {
            cox_score_alpha(c, mo, es, st, table);
            TabulatedAlpha alpha{table, p};
            pair_in_stratum(c, st, p, alpha, scaled, into_s);
        } else {
            KmScoreAlpha alpha(c, mo, es);
            pair_in_stratum(c, st, p, alpha, scaled, into_s);
        }
    }
    if (!d.cox) return;
    std::vector<double> GO((std::size_t) p * pc, 0.0);
    for (int a = 0; a < p; a++)
        for (int x = 0; x < pc; x++)
            for (int y = 0; y < pc; y++) GO[a * pc + y] += Gmat[a * pc + x] * omega_inv[x * pc + y];
    for (int i = 0; i < n; i++)
        for (int a = 0; a < p; a++) {
            double v = 0.0;
            for (int y = 0; y < pc; y++) v += GO[a * pc + y] * c.m.Uc[(std::size_t) i * pc + y];
            s[(std::size_t) i * p + a] += v;
        }
}

}  // namespace fgs
