/*
 * The Cox-weight hazard moments with the correction: the terms of the
 * subjects that have left the risk set, summed by a truncated series of
 * each competing subject's weight within blocks of event times, with its
 * error bound (see LeftSeries).
 */
#include <algorithm>
#include <cmath>
#include <queue>

#include "engine.h"
#include "hazard.h"
#include "hazard_cox.h"
#include "lanes.h"

namespace fgs {

namespace {

constexpr double kReach = 1.5;
constexpr double kGone = -800.0;

/* Whether competing subject j's term has underflowed at hazard lambda. */
bool series_gone(const Context& c, const HazardInputs& in, int j, double lambda)
{
    return std::log(in.moments.r[j]) - c.m.rc_at(j) * (lambda - c.m.Lown[j]) < kGone;
}

}  // namespace

std::vector<double> stratum_lambda(const Context& c, int s)
{
    std::vector<double> lam(c.m.E);
    for (int e = 0, g = c.seg.start[s]; e < c.m.E; e++) {
        while (g + 1 < c.seg.start[s + 1] && c.seg.seg_first[g + 1] <= e) g++;
        lam[e] = c.seg.lambda[g];
    }
    return lam;
}

int series_begins(const Context& c, int j)
{
    return c.m.count[c.t.kidx[j]];
}

/* The blocks of the header below, greedily: each grows while its rate
 * times its span of hazard stays within 2 chi; the largest live rate
 * from a heap whose underflowed tops are dropped at each block's start. */
std::vector<SeriesBlock> series_blocks(const Context& c, const HazardInputs& in, int s,
                                       const std::vector<double>& lam, int from)
{
    const int E = c.m.E;
    const std::vector<int>& js = c.comps[s];
    std::vector<SeriesBlock> blocks;
    std::priority_queue<std::pair<double, int>> heap;
    std::size_t g = 0;
    for (int t0 = from; t0 < E;) {
        while (!heap.empty() && series_gone(c, in, js[heap.top().second], lam[t0])) heap.pop();
        double R = heap.empty() ? 0.0 : heap.top().first;
        int t1 = t0;
        for (; t1 < E; t1++) {
            double R1 = R;
            std::size_t g1 = g;
            for (; g1 < js.size() && series_begins(c, js[g1]) <= t1; g1++)
                R1 = std::max(R1, c.m.rc_at(js[g1]));
            if (t1 > t0 && R1 * (lam[t1] - lam[t0]) > 2.0 * kReach) break;
            for (; g < g1; g++) heap.push({c.m.rc_at(js[g]), (int) g});
            R = R1;
        }
        blocks.push_back({t0, t1, R, R > 0.0 ? lam[t0] + kReach / R : lam[t0]});
        t0 = t1;
    }
    return blocks;
}

/* r_j omega_j (-rho_j)^k / Town_j of subject j at the block, or 0 when
 * gone or not begun within it (its rate then not in the block's). */
void series_of(const Context& c, const HazardInputs& in, const std::vector<double>& lam,
               const SeriesBlock& b, int nt, int j, double* mu)
{
    const double rc = c.m.rc_at(j);
    double u = series_gone(c, in, j, lam[b.t0]) || series_begins(c, j) >= b.t1
                   ? 0.0
                   : in.moments.r[j] / c.m.Town_at(j) * std::exp(-rc * (b.centre - c.m.Lown[j]));
    const double rho = b.rate > 0.0 ? rc / b.rate : 0.0;
    for (int k = 0; k < nt; k++, u *= -rho) mu[k] = u;
}

namespace {

/* ---- Cox with the correction: the subjects that have left, by series ----
 *
 * Subject i of stratum s has left the risk set at the event times t >=
 * e_i = cens_seen_from(k_i), its censoring martingale ended, where
 * (CoxColumns)
 *   D_i(t) = K_i + f_i F_i(t) + rc_i H_i(t) + Gb(t)' v_i - x_i(t),
 *   F_i(t) = sum_{j < i} a_j x_j(t),  H_i(t) = sum_{j < i} a_j Hown_j x_j(t),
 * the sums over the competing subjects j of the stratum before i's time
 * (under the left limits with those at i's time, i among them: they come
 * before the end of i's censoring martingale, f_i = c'_i - rc_i Hc(k_i)
 * after its time's censorings), a_j = c_j rc_j, x_j(t) = r_j sum_{e'_j
 * <= e <= t} w_j(e) q(e) (the last term of D_i only for a competing i),
 * e'_j = events_through(k_j), w_j(e)
 * = exp(-rc_j (lambda(e) - Lown_j)) and lambda = Lc_s.  Every j < i has
 * e'_j <= e_i, so
 * from e_i on the increments of D_i are
 *   dD_i(e) = gb(e)' v_i + q(e) sum_j b_ij w_j(e),
 * b_ij = a_j (f_i + rc_i Hown_j) for j < i and -r_i for j = i, and at e_i
 * itself D_i(e_i) = hm_i + rc_i KA(e_i) + Gb(e_i)' v_i + q(e_i) (the same
 * sum over j < i, less r_i w_i(e_i) when e'_i = e_i), with the sums before
 * e_i of cox_tables (the P terms of K_i cancel), which the forward series
 * of cox_series.cpp give within 1.3e-13 of the sums of their terms.
 *
 * Blocks.  The stratum's event times are cut into blocks [t0, t1) such
 * that R (lambda(t1 - 1) - lambda(t0)) <= 2 chi, chi = 1.5, R the largest
 * rate among the competing subjects that have begun by t1 - 1 and whose
 * terms have not underflowed at t0 (exponent log r_j - rc_j (lambda(t0) -
 * Lown_j) >= -800: below it every later term is 0 in double precision,
 * as for the exact columns).  With the centre lambda_c = lambda(t0) + chi
 * / R, tau(e) = R (lambda(e) - lambda_c) lies in [-chi, chi] on the block
 * and, with rho_j = rc_j / R in [0, 1] and omega_j = w_j at lambda_c (at
 * most e^chi),
 *   w_j(e) = omega_j exp(-rho_j tau) = omega_j sum_{k < K} (-rho_j)^k
 *            tau^k / k! + R_K,   K = 20 terms.
 * By Lagrange's remainder |R_K| <= omega_j |x|^K e^|x| / K! with x = rho_j
 * tau, |x| <= chi, and w_j >= omega_j e^-chi, so each weight is replaced
 * by one within a relative e^(2 chi) chi^K / K! = 2.7e-14 of it.  The
 * alternating series has sum_k |terms| <= omega_j e^chi <= e^(2 chi) w_j,
 * so its rounding, summed in the moments m_k = sum_j b_ij omega_j
 * (-rho_j)^k and against T_k(t) = sum_{t0 <= e <= t} q(e) tau(e)^k / k!,
 * adds at most about 2 (K + 3) e^(2 chi) 2^-53 < 1e-13 of the sum of the
 * absolute values of the terms.  So within the block D_i(t) = kappa_i +
 * z_i' phi(t), phi(t) = (1, Gb(t) - Gb(t0 - 1), T(t)), z_i = (v_i, m_i),
 * kappa_i its value at t0 - 1 (or, for a subject that leaves within the
 * block, D_i(e_i) - z_i' phi(e_i)), and
 *   D2 = phi' (sum sh_i c_i^2 (kappa_i, z_i)(kappa_i, z_i)') phi,
 *   Ds = (sum c_i sh_i s_i (kappa_i, z_i)') phi,
 * the matrices taken over the subjects that have left, each subject added
 * as it leaves; at t1 - 1 each kappa_i moves on to D_i(t1 - 1).  Every
 * increment of D_i is therefore within 1.3e-13 of the sum of the absolute
 * values of its terms (the rounding of the quadratic form, D = 23 terms,
 * being of the same order), and D_i(t) within that of the sum of the
 * absolute values of all its terms back to its block's start: D2 within
 * 3e-13 of sum_i c_i^2 |D|_i(t)^2, |D|_i that sum, and Ds alike -- at most
 * 1e-10 with a factor of some 300 to spare.
 *
 * Cost.  Per block O(n_left (D^2 + K)) on the data's threads, per event
 * time O(D^2), per subject leaving O(D^2): O((n B + E) D^2) with B the
 * number of blocks, about 1 + R lambda(end) / 3 when the rates stay
 * moderate.  With rates so spread that B approaches the event times, the
 * columns (cox_column_moments) are cheaper, and the stratum takes them.
 */
class LeftSeries {
public:
    LeftSeries(const Context& c, const HazardInputs& in, const CoxTables& tb, int s)
        : c(c),
          in(in),
          tb(tb),
          s(s),
          p(c.data.p),
          pc(c.data.pc),
          nt(c.comps[s].empty() ? 0 : kSeriesTerms),
          D(1 + pc + nt),
          T(std::max(1, c.data.threads)),
          list(c.members.list.data() + c.members.start[s]),
          n_s(c.members.start[s + 1] - c.members.start[s])
    {
        const int E = c.m.E;
        lam = stratum_lambda(c, s);
        nleft = position(E);
        kap.assign(nleft, 0.0);
        for (const SeriesBlock& b : series_blocks(c, in, s, lam, nleft ? leave(0) : E))
            blocks.push_back({b, position(b.t0), position(b.t1)});
    }

    /* Whether the blocks cost less than the columns of the subjects that
     * have left (a rough count of the products of each). */
    bool cheaper() const
    {
        const int E = c.m.E;
        double columns = 0.0, series = 0.0;
        for (int x = 0; x < nleft; x++) columns += (double) (E - leave(x)) * (4 + pc + p);
        for (const Block& b : blocks)
            series += (double) b.x1 * (6.0 * nt + D * (D + 1) / 2.0 + (p + 1.0) * D) +
                      (double) (b.t1 - b.t0) * D * (D + p);
        return series < columns;
    }

    /* Adds the subjects that have left to D2 and Ds. */
    void add(std::vector<double>& D2, std::vector<double>& Ds)
    {
        for (const Block& b : blocks) run(b, D2, Ds);
    }

private:
    struct Block : SeriesBlock {
        int x0, x1;  // the positions leaving before t0 and before t1
    };
    const Context& c;
    const HazardInputs& in;
    const CoxTables& tb;
    const int s, p, pc, nt, D, T;
    const int* list;
    const int n_s;
    int nleft = 0;
    std::vector<double> lam;
    std::vector<double> kap;  // per position that leaves: kappa_i
    std::vector<Block> blocks;

    /* e_i of the subject at position x, and the positions whose subjects
     * leave before event time e. */
    int leave(int x) const { return c.m.cens_seen_from(c.t.kidx[list[x]]); }
    int position(int e) const
    {
        return (
            int) (std::partition_point(list, list + n_s,
                                       [&](int i) { return c.m.cens_seen_from(c.t.kidx[i]) < e; }) -
                  list);
    }
    /* The walk over positions [a, z) (a at a distinct time) with the sums
     * over the competing subjects before a in PF and PH: visit(x, f, rc,
     * own, coef) for each with m_i in coef, own its own series (or null),
     * f and rc its factors; PF and PH leave as the sums before z.  Under
     * the left limits the competing subjects of a distinct time join PF
     * and PH before its subjects are visited. */
    template <class Visit>
    void walk(const Block& b, int a, int z, double* PF, double* PH, Visit visit) const
    {
        std::vector<double> QF(nt, 0.0), QH(nt, 0.0), own(nt), coef(nt);
        int prev = a < z ? c.t.kidx[list[a]] : -1;
        const bool pairing = nt > 0;
        Pace pace;
        /* the competing subjects of the distinct time of position x into PF and PH */
        auto join_time = [&](int x) {
            for (int y = x; y < z && c.t.kidx[list[y]] == c.t.kidx[list[x]]; y++)
                if (c.comp_pos[list[y]] >= 0) {
                    series_of(c, in, lam, b, nt, list[y], own.data());
                    add_member(list[y], own.data(), PF, PH);
                }
        };
        if (c.m.cens_left && a < z) join_time(a);
        for (int x = a; x < z; x++) {
            pace.step((std::size_t) D * D);
            const int i = list[x], k = c.t.kidx[i];
            if (k != prev) {
                for (int y = 0; y < nt; y++) {
                    PF[y] += QF[y];
                    PH[y] += QH[y];
                    QF[y] = QH[y] = 0.0;
                }
                prev = k;
                if (c.m.cens_left) join_time(x);
            }
            const bool comp = c.comp_pos[i] >= 0;
            const double rc = pairing ? c.m.rc_at(i) : 0.0;
            const double cprime = c.data.censored(i) && c.m.Y[i] > 0.0 ? 1.0 / c.m.Y[i] : 0.0;
            const double f = pairing ? cprime - rc * c.m.Hdone_at(i) : 0.0;
            if (comp) series_of(c, in, lam, b, nt, i, own.data());
            for (int y = 0; y < nt; y++) coef[y] = f * PF[y] + rc * PH[y] - (comp ? own[y] : 0.0);
            visit(x, f, rc, comp ? own.data() : nullptr, coef.data());
            if (comp && !c.m.cens_left) add_member(i, own.data(), QF.data(), QH.data());
        }
        for (int y = 0; y < nt; y++) {
            PF[y] += QF[y];
            PH[y] += QH[y];
        }
    }

    /* Competing subject i, of series own, into the sums F and H. */
    void add_member(int i, const double* own, double* F, double* H) const
    {
        const double a = c.data.wt(i) * c.m.rc_at(i), h = a * c.m.Hown[i];
        for (int y = 0; y < nt; y++) {
            F[y] += a * own[y];
            H[y] += h * own[y];
        }
    }

    /* walk() over [0, z) on the threads, cut at distinct times: each
     * thread's chunk first summed, then walked from the sums before it;
     * visit(th, x, f, rc, own, coef).  PF and PH: the sums over [0, z). */
    template <class Visit>
    void sweep(const Block& b, int z, std::vector<double>& PF, std::vector<double>& PH,
               Visit visit) const
    {
        std::vector<int> cut(T + 1);
        for (int th = 0; th <= T; th++) {
            int x = (int) ((long long) z * th / T);
            while (x > 0 && x < z && c.t.kidx[list[x]] == c.t.kidx[list[x - 1]]) x++;
            cut[th] = th == 0 ? 0 : std::max(x, cut[th - 1]);
        }
        std::vector<std::vector<double>> F(T + 1, std::vector<double>(nt, 0.0)), H(F);
        const std::size_t work = (std::size_t) z * 8 * nt;
        run_shares(T, work, [&](int th) {
            std::vector<double> own(nt);
            Pace pace;
            for (int x = cut[th]; x < cut[th + 1]; x++) {
                pace.step(8 * nt);
                const int i = list[x];
                if (c.comp_pos[i] < 0) continue;
                series_of(c, in, lam, b, nt, i, own.data());
                add_member(i, own.data(), F[th + 1].data(), H[th + 1].data());
            }
        });
        for (int th = 0; th < T; th++)
            for (int y = 0; y < nt; y++) {
                F[th + 1][y] += F[th][y];
                H[th + 1][y] += H[th][y];
            }
        PF = F[T];
        PH = H[T];
        run_shares(T, work, [&](int th) {
            walk(b, cut[th], cut[th + 1], F[th].data(), H[th].data(),
                 [&](int x, double f, double rc, const double* own, const double* coef) {
                     visit(th, x, f, rc, own, coef);
                 });
        });
    }

    /* (kappa_i, v_i, m_i) of position x into zx. */
    void state(int x, const double* coef, double* zx) const
    {
        zx[0] = kap[x];
        for (int y = 0; y < pc; y++) zx[1 + y] = tb.v[(std::size_t) list[x] * pc + y];
        std::copy(coef, coef + nt, zx + 1 + pc);
    }
    /* Subjects' rows waiting to be added to M and N together (zx, sh_i
     * c_i^2 zx, c_i sh_i s_i), so that each element of M is loaded once a
     * batch. */
    struct Batch {
        int count = 0;
        std::vector<double> z, wz, ws;
    };
    static constexpr int kBatch = 8;
    Batch batch() const
    {
        Batch bt;
        bt.z.resize(kBatch * D);
        bt.wz.resize(kBatch * D);
        bt.ws.resize(kBatch * p);
        return bt;
    }
    /* sh_i c_i^2 zx zx' (upper triangle, by rows) to M and c_i sh_i s_i zx'
     * to N, by way of the batch. */
    void gather(int x, const double* zx, Batch& bt, double* M, double* N) const
    {
        const int i = list[x];
        const double w = c.data.wt(i), share = c.data.square_share(i);
        for (int y = 0; y < D; y++) {
            bt.z[bt.count * D + y] = zx[y];
            bt.wz[bt.count * D + y] = share * w * w * zx[y];
        }
        for (int a = 0; a < p; a++)
            bt.ws[bt.count * p + a] = w * in.shared[(std::size_t) i * p + a];
        if (++bt.count == kBatch) flush(bt, M, N);
    }
    /* Adds the rows of v (count of them, D wide) times the weights u (of
     * row r at u[r * stride + a] for the output row a) into out, whose row
     * a holds the columns from `from(a)` on. */
    template <class From>
    void add_rows(const Batch& bt, const double* u, int stride, int rows, From from,
                  double* out) const
    {
        for (int a = 0, o = 0; a < rows; a++) {
            const int y0 = from(a);
            int y = y0;
            for (; y + 2 <= D; y += 2) {
                v2d acc = load2(out + o + y - y0);
                for (int r = 0; r < bt.count; r++)
                    acc += splat2(u[r * stride + a]) * load2(&bt.z[r * D + y]);
                store2(out + o + y - y0, acc);
            }
            for (; y < D; y++) {
                double acc = out[o + y - y0];
                for (int r = 0; r < bt.count; r++) acc += u[r * stride + a] * bt.z[r * D + y];
                out[o + y - y0] = acc;
            }
            o += D - y0;
        }
    }
    void flush(Batch& bt, double* M, double* N) const
    {
        add_rows(
            bt, bt.wz.data(), D, D, [](int a) { return a; }, M);
        add_rows(
            bt, bt.ws.data(), p, p, [](int) { return 0; }, N);
        bt.count = 0;
    }

    void run(const Block& b, std::vector<double>& D2, std::vector<double>& Ds);
};

/* One block (see above): the matrices over the subjects that left before
 * it, then its event times in order with the subjects leaving at each,
 * then every kappa moved on to the block's last event time. */
void LeftSeries::run(const Block& b, std::vector<double>& D2, std::vector<double>& Ds)
{
    const int E = c.m.E, P = D * (D + 1) / 2;
    std::vector<std::vector<double>> Mt(T, std::vector<double>(P, 0.0)),
        Nt(T, std::vector<double>((std::size_t) p * D, 0.0)), zt(T, std::vector<double>(D));
    std::vector<Batch> bt(T, batch());
    std::vector<double> PF, PH;
    sweep(b, b.x0, PF, PH, [&](int th, int x, double, double, const double*, const double* coef) {
        state(x, coef, zt[th].data());
        gather(x, zt[th].data(), bt[th], Mt[th].data(), Nt[th].data());
    });
    for (int th = 0; th < T; th++) flush(bt[th], Mt[th].data(), Nt[th].data());
    for (int th = 1; th < T; th++) {
        for (int o = 0; o < P; o++) Mt[0][o] += Mt[th][o];
        for (int o = 0; o < p * D; o++) Nt[0][o] += Nt[th][o];
    }
    double *M = Mt[0].data(), *N = Nt[0].data();
    std::vector<double> phi(D, 0.0), psi(nt), zx(D), Gb0(pc, 0.0);
    phi[0] = 1.0;
    if (b.t0 > 0)
        for (int y = 0; y < pc; y++) Gb0[y] = tb.Gb[(std::size_t) y * E + b.t0 - 1];
    const double* KA = nt ? tb.KA[s].data() : nullptr;
    int x = b.x0;
    Pace pace;
    for (int e = b.t0; e < b.t1; e++) {
        pace.step((std::size_t) D * (D + p));
        const double tau = b.rate * (lam[e] - b.centre);
        for (int k = 0; k < nt; k++) {
            psi[k] = k == 0 ? in.es.q[e] : psi[k - 1] * tau / k;
            phi[1 + pc + k] += psi[k];
        }
        for (int y = 0; y < pc; y++) phi[1 + y] = tb.Gb[(std::size_t) y * E + e] - Gb0[y];
        int z = x;
        while (z < b.x1 && leave(z) == e) z++;
        walk(b, x, z, PF.data(), PH.data(),
             [&](int at, double f, double rc, const double* own, const double* coef) {
                 const int i = list[at];
                 double A = KA ? rc * KA[e] : 0.0, hm;
                 martingale_at(c, in, i, &e, 1, &hm);
                 A += hm;
                 for (int y = 0; y < pc; y++)
                     A += tb.Gb[(std::size_t) y * E + e] * tb.v[(std::size_t) i * pc + y];
                 const bool starts = own && series_begins(c, i) == e;
                 for (int k = 0; k < nt; k++)
                     A += (coef[k] + (own && !starts ? own[k] : 0.0)) * psi[k];
                 kap[at] = 0.0;
                 state(at, coef, zx.data());
                 for (int y = 0; y < D; y++) A -= zx[y] * phi[y];
                 kap[at] = zx[0] = A;
                 gather(at, zx.data(), bt[0], M, N);
             });
        flush(bt[0], M, N);
        x = z;
        add_series_forms(M, N, phi.data(), D, p, e, D2, Ds);
    }
    sweep(b, b.x1, PF, PH, [&](int, int at, double, double, const double*, const double* coef) {
        const int i = list[at];
        double v = 0.0;
        for (int y = 0; y < pc; y++) v += tb.v[(std::size_t) i * pc + y] * phi[1 + y];
        for (int k = 0; k < nt; k++) v += coef[k] * phi[1 + pc + k];
        kap[at] += v;
    });
}

}  // namespace

bool left_series_moments(const Context& c, const HazardInputs& in, const CoxTables& tb, int s,
                         std::vector<double>& D2, std::vector<double>& Ds)
{
    LeftSeries left(c, in, tb, s);
    if (!left.cheaper()) return false;
    left.add(D2, Ds);
    return true;
}

}  // namespace fgs
