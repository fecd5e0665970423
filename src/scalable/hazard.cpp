/*
 * The standard error and the influence of the cumulative baseline hazard
 * Lambda(t) = sum_{e <= t} d(e) / S0(e).
 *
 * Subject i's influence on Lambda(t) is c_i D_i(t) - f(t)' s_i: c_i its
 * case weight, D_i(t) its term per unit of weight, s_i its score influence
 * (info^-1 s_i its influence on beta), f(t) = info^-1 hbar(t),
 * hbar(t) = sum_{e <= t} zbar(e) dL(e), and
 *   D_i(t) = hm_i(t) + c_i(t),
 *   hm_i(t) = sum_{e <= t} dM_i(e) / S0(e)  (its martingale at the weights),
 *   c_i(t)  = the move of Lambda(t) through the censoring distribution.
 * S0(e) = sum_j c_j r_j w_j(e) moves with the weights: dLambda(e) /
 * dlog w_j(e) = -c_j r_j w_j(e) q(e), so c_i(t) is the pairing of pairing.h
 * with the scalar a_j(e) = c_j r_j w_j(e) q(e) cut at e <= t, plus for a
 * Cox model Gb(t)' v_i,
 *   Gb(t) = sum_{e <= t} sum_j c_j r_j w_j(e) q(e) (H_j(e) - H_j(k_j)),
 * v_i = Omega^-1 Uc_i.  The standard error at t is the norm of the
 * influence: se(t)^2 = D2(t) - 2 f(t)' Ds(t) + f(t)' meat f(t) with
 * D2 = sum_i sh_i c_i^2 D_i^2, Ds = sum_i sh_i c_i D_i s_i, meat = sum_i
 * sh_i s_i s_i', sh_i the square share of engine.h (1 for sampling weights).
 * Every running form below weighs its squares of c_i D_i by sh_i and pairs
 * c_i D_i with the shared rows sh_i s_i (HazardInputs::shared).
 *
 * D2 and Ds come, for Kaplan-Meier weights, from running sums over the
 * subjects (KmMoments, here); for Cox weights (hazard_cox.cpp) without the
 * correction from the pair sums of cox_hazard_sums, with the correction
 * from the influence columns themselves, a block of event times at a time.
 */
#include <algorithm>
#include <cmath>
#include <functional>

#include "blocks.h"
#include "censoring_family.h"
#include "engine.h"
#include "hazard.h"
#include "pairing.h"
#include "routes.h"
#include "sums.h"
#include "threads.h"

namespace fgs {

/* f(e) = info^-1 hbar(e) for the event times cols (E x p when all).
 * With covariates centred at c (c.centre), hbar is formed with the means
 * of the covariates as given, zbar(e) + c: the hazard of the centred fit
 * is that of z = c, exp(c'beta) times the one at z = 0, whose derivative
 * in beta adds c Lambda(t) to hbar(t). */
std::vector<double> beta_directions(const Context& c, const HazardInputs& in, const int* cols,
                                    int count)
{
    const int p = c.data.p;
    std::vector<double> f((std::size_t) count * p, 0.0), h(p);
    for (int y = 0; y < count; y++) {
        const int e = cols[y] + 1;
        for (int b = 0; b < p; b++)
            h[b] = in.es.PL1[(std::size_t) e * p + b] +
                   (c.centre.empty() ? 0.0 : c.centre[b] * in.es.PL0[e]);
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) f[(std::size_t) y * p + a] += in.info_inv[a * p + b] * h[b];
    }
    return f;
}

namespace {

/* ---- Kaplan-Meier: running sums ---- */

/* One stratum's state in the Kaplan-Meier running form.  With x = the
 * running sum of q through the event time t and Gamma(t) = sum_{e <= t}
 * G_s(e) q(e) = a + g x (G_s constant since the stratum's last censoring),
 *   R(l)  = sum_{j in s, k_j < l} r_j / G_s(k_j)     (competing subjects),
 *   XR(t) = sum_{l <= t} dHc(l) R(l),  YR(t) = sum_{l <= t} dHc(l) R(l) Gamma(l-),
 * the censoring term of a subject m still at risk is -(Gamma XR - YR), and
 * of a subject that has left, Gamma(t) X_m - Y_m with
 *   X_m = c'_m R(k_m) - XR(k_m),  Y_m = c'_m R(k_m) Gamma(k_m-) - YR(k_m).
 * Its martingale term is -r_m x while at risk, and afterwards a constant
 * minus, for a competing subject, r_m / G_s(k_m) (Gamma(t) - Gamma(k_m)).
 * So D_m(t) = -r_m x - K(t) while at risk, K = Gamma XR - YR, and
 * A_m + B_m Gamma(t) once left, and the stratum's shares of D2 and Ds are
 * polynomials in x whose coefficients change only at its own subjects'
 * times.  G_s is G_s H_s under delayed entry, whose pieces move it too.
 *
 * With delayed entry, m's martingale starts at its entry (pairing.h): with
 * chi_m and y_m the stratum's XR and YR when m enters and x_m the running
 * sum of q there, D_m(t) = -r_m (x - x_m) - K(t) + chi_m Gamma(t) - y_m
 * while at risk, 0 before, and once left A_m and B_m gain -y_m + r_m x_m
 * and chi_m.  The at-risk part is then, with phi_m = (1, chi_m, beta_m =
 * r_m x_m - y_m, r_m), c_m phi_m' (alpha0 + x alpha1), alpha0 = (-(a XR -
 * YR), a, 1, 0), alpha1 = (-g XR, g, 0, -1): quadratic forms in the sums
 * of c_m^2 phi_m phi_m' and c_m phi_m s_m' over the subjects at risk, the
 * differences of compensated sums over those that have entered and those
 * that have left (sums.h).
 *
 * All of this holds with x and each Gamma measured from any origin (x0,
 * G0_s) instead of 0: Gamma - G0 = a' + g (x - x0), YR, y_m and A_m
 * restated against G0, x_m against x0; without delayed entry the
 * at-risk term is then -r_m (x - x0) - r_m x0 - K.  KmMoments::rebase
 * moves the origin. */
struct KmStratumState {
    double G = 1.0, H = 1.0, R = 0.0, XR = 0.0, YR = 0.0, a = 0.0, g = 1.0;
    double SA2 = 0.0, SAB = 0.0, SB2 = 0.0;  // over the subjects that have left
};

/* x' M y for the symmetric 4 x 4 M packed by rows of its upper triangle. */
inline double form4(const double* M, const double* x, const double* y)
{
    double v = 0.0;
    for (int u = 0, o = 0; u < 4; u++)
        for (int w = u; w < 4; w++, o++)
            v += M[o] * (u == w ? x[u] * y[u] : x[u] * y[w] + x[w] * y[u]);
    return v;
}

/* D2 and Ds at every event time for Kaplan-Meier weights, in one pass
 * over the distinct times: each stratum's share is the polynomial in the
 * running sum of q that KmStratumState describes, kept up to date as its
 * subjects censor and leave, and the total over strata kept over their
 * current shares (sums.h).  D2 = sum_i sh_i c_i^2 D_i^2; Ds = sum_i c_i
 * D_i v_i takes v_i from the rows of scores when given (any number of
 * columns, Ds as many), else the shared rows sh_i s_i of the score
 * influence. */
class KmMoments {
public:
    KmMoments(const Context& c, const HazardInputs& in, KmTermObserver* obs = nullptr,
              const std::vector<double>* scores = nullptr)
        : c(c),
          in(in),
          obs(obs),
          sc(scores ? *scores : in.shared),
          p(scores ? (int) (scores->size() / c.data.n) : c.data.p),
          S(c.data.nstrata),
          W(3 + 2 * p),
          delayed(c.data.entry != nullptr),
          st(S),
          left((std::size_t) S * 2 * p, 0.0),
          atrisk(delayed ? 0 : (std::size_t) S * R, 0.0),
          total(S, W),
          mark(S, 0),
          row(delayed ? V : R),
          t(W),
          phase(c.data.n, 0),
          A_left(c.data.n),
          B_left(c.data.n)
    {
        safe_point();
        if (delayed) {
            start_delayed();
            return;
        }
        /* Backwards through each stratum's subjects, adding them as they
         * enter: after row i, the stratum's subjects later than i.  Never
         * subtracting a subject that leaves, the sums keep no trace of
         * one whose r is out of scale.  Those sums are kept at the top of
         * every block of `block` subjects only (checkpoints), and a
         * block's are restated when its first subject leaves (refill). */
        cp_start.assign(S + 1, 0);
        buf_start.assign(S + 1, 0);
        for (int s = 0; s < S; s++) {
            const int size = c.members.start[s + 1] - c.members.start[s];
            cp_start[s + 1] = cp_start[s] + (size + block - 1) / block;
            buf_start[s + 1] = buf_start[s] + std::min(size, block);
        }
        checkpoint.resize(cp_start[S] * R);
        buffer.resize(buf_start[S] * R);
        gone.assign(S, 0);
        for (int s = 0; s < S; s++) {
            double* sum = &atrisk[(std::size_t) s * R];
            const int size = c.members.start[s + 1] - c.members.start[s];
            for (int x = size - 1; x >= 0; x--) {
                pace.step(R);
                if (x == size - 1 || x % block == block - 1)
                    std::copy(sum, sum + R, &checkpoint[(cp_start[s] + x / block) * R]);
                at_risk_row(c.members.list[c.members.start[s] + x], row.data());
                for (int y = 0; y < R; y++) sum[y] += row[y];
            }
            retake(s);
        }
    }

    void run(std::vector<double>& D2, std::vector<double>& Ds)
    {
        const Model& m = c.m;
        D2.assign(m.E, 0.0);
        Ds.assign((std::size_t) m.E * p, 0.0);
        for (int i = 0; obs && !delayed && i < c.data.n; i++) {
            pace.step(16);
            tell_at_risk(i);
        }
        for (int k = 0; k < c.t.K; k++) {
            const int a0 = c.t.first[k], b0 = c.t.first[k + 1];
            const int eb = m.events_before(k), seen = m.cens_seen_from(k);
            pace.step((std::size_t) W * (b0 - a0));
            if (xq(eb) > 2.0 * span) rebase(eb);
            if (delayed) enter_before(k, eb);
            /* leave() reads the running sum of q at each subject's entry,
             * at random in time order */
            for (int i = a0 + entry_ahead; delayed && i < std::min(b0 + entry_ahead, c.data.n); i++)
                fetch(in.es.Mq.data(), c.m.ein[i]);
            /* The subjects leave with the censorings at their time, which
             * complete their terms.  Under the left limits those come after
             * the event time there, which store() still reads with the
             * completed terms: they are the subjects' terms there too, as
             * the censorings at u_k move them only from the next event
             * time on. */
            auto censorings = [&] {
                for (int i = a0; i < b0; i++) censor(i, seen);
                for (int i = a0; i < b0; i++) leave(i, seen, m.events_through(k));
            };
            auto competing = [&] {
                for (int j = a0; j < b0; j++)
                    if (carries_weight(c.data, m, j))
                        st[c.data.st(j)].R +=
                            c.data.wt(j) * in.moments.r[j] / (m.Gown[j] * m.Town_at(j));
            };
            in_tie_order(m, censorings, competing);
            for (int s : touched) {
                retake(s);
                mark[s] = 0;
            }
            touched.clear();
            if (eb < m.events_through(k)) store(eb, D2, Ds);
        }
    }

private:
    const Context& c;
    const HazardInputs& in;
    KmTermObserver* const obs;
    const std::vector<double>& sc;  // the vectors s_i of Ds, p to a subject
    const int p, S, W, R = 3 + 2 * p, V = 10 + 4 * p;
    const bool delayed;
    std::vector<KmStratumState> st;
    std::vector<double> left;    // per stratum: sum A s, sum B s
    std::vector<double> atrisk;  // per stratum: count, sum r, sum r^2, sum r s, sum s
    /* without delayed entry: per stratum, atrisk at the top of each block
     * of its subjects, and for the block its subjects are leaving from,
     * atrisk once each of them and those before it have left; the
     * stratum's subjects that have left */
    static constexpr int block = 1024;
    std::vector<std::size_t> cp_start, buf_start;
    std::vector<double> checkpoint, buffer;
    std::vector<int> gone;
    TermTotal total;  // over the strata's polynomials
    std::vector<char> mark;
    std::vector<int> touched;
    std::vector<double> row, t;
    /* delayed entry: per stratum the rows (V wide) of the subjects that
     * have entered and of those that have left again, whose difference is
     * over the subjects at risk (compensated, sums.h), each subject's chi
     * and y, the truncation pieces after each stratum's first in order of
     * their first event time, and how many subjects and pieces have been
     * taken in */
    std::vector<CompensatedSums> came, went;
    std::vector<int> pieces;
    std::vector<double> chi, ylag;
    std::size_t next_entry = 0, next_piece = 0;
    std::vector<double> gamma_s, K_s;  // the stratum functions told to obs
    /* the origin of x and the stretch of x before it; per subject 0
     * before its entry (at risk from the start without delayed entry), 1
     * at risk, 2 left, and A and B once left */
    double x0 = 0.0, span = 0.0;
    std::vector<char> phase;
    std::vector<double> A_left, B_left;
    Pace pace;

    /* The running sum of q through the event times before e, from x0. */
    double xq(int e) const { return in.es.Mq[e] - x0; }

    /* Subject i's coefficients while at risk to the observer. */
    void tell_at_risk(int i)
    {
        const double w = c.data.wt(i), r = in.moments.r[i];
        if (delayed) {
            const double a[4] = {w * (at_risk_product(r, xq(c.m.ein_at(i))) - ylag[i]), -w * r,
                                 w * chi[i], -w};
            obs->coefficients(i, a);
        } else {
            const double a[4] = {-w * at_risk_product(r, x0), -w * r, 0.0, -w};
            obs->coefficients(i, a);
        }
    }
    /* Moves the origin of x to x0 + xq(eb), and that of each stratum's
     * Gamma to its value there, G0: a polynomial in x - x0 loses to
     * rounding the part of a subject's term that is small against x0, so
     * the origin follows x whenever x has grown by more than twice the
     * stretch before the last origin: each stretch more than doubles, so
     * there are at most 1 + log2(x at the end / the first q > 0) moves.
     * Everything that holds x or Gamma is restated from its parts: a
     * stratum's Gamma = a + g x with a = 0, YR less G0 XR, each subject
     * at risk its y less chi G0 and its row in the sums of those at risk,
     * each that has left its A plus B G0 and the sums over those; the
     * observer is told the move, shift and G0.  O(n p + S), the subjects
     * by blocks of rows on the data's threads (restate). */
    void rebase(int eb)
    {
        const double shift = xq(eb);
        std::vector<double> G0(S);
        for (int s = 0; s < S; s++) {
            KmStratumState& x = st[s];
            G0[s] = x.a + x.g * shift;
            x.a = 0.0;
            x.YR -= G0[s] * x.XR;
            x.SA2 = x.SAB = x.SB2 = 0.0;
            if (delayed) came[s] = went[s] = CompensatedSums(V);
        }
        span = shift;
        x0 += shift;
        std::fill(left.begin(), left.end(), 0.0);
        if (obs) obs->forget(shift, G0.data());
        restate(G0);
        for (int s = 0; s < S; s++) touch(s);
    }
    /* The sums over the subjects of one block of rows, per stratum, as
     * rebase restates them: SA2, SAB, SB2, the sums of A s and B s, and
     * with delayed entry the rows of those at risk. */
    struct Restated {
        std::vector<double> squares, left;
        std::vector<CompensatedSums> came;
    };
    /* The subjects' terms and the sums over them restated against the
     * new origins G0, the rows cut into blocks (blocks.h), each block's
     * sums from zero, added into the strata's in the order of the blocks:
     * one block, as on one thread, adds each subject's row into sums of
     * zero, to the bit the sums of one walk.  More blocks hold S (V + 3 +
     * 2p) sums each, so only while that is small against n. */
    void restate(const std::vector<double>& G0)
    {
        const int n = c.data.n;
        const std::size_t width = (std::size_t) S * (V + 3 + 2 * p);
        int T = row_blocks(n, c.data.threads);
        if (width * T > (std::size_t) n) T = 1;
        std::vector<Restated> part(T);
        for_blocks(n, T, [&](int b, int i0, int i1) {
            Restated& r = part[b];
            r.squares.assign((std::size_t) S * 3, 0.0);
            r.left.assign((std::size_t) S * 2 * p, 0.0);
            if (delayed) r.came.assign(S, CompensatedSums(V));
            std::vector<double> v(V);
            Pace pace;
            for (int i = i0; i < i1; i++) {
                pace.step(2 * p);
                const int s = c.data.st(i);
                if (phase[i] == 2) {
                    A_left[i] += B_left[i] * G0[s];
                    double* q = &r.squares[(std::size_t) s * 3];
                    add_left_to(i, q[0], q[1], q[2], &r.left[(std::size_t) s * 2 * p]);
                } else if (phase[i] == 1) {
                    ylag[i] -= chi[i] * G0[s];
                    entered_row(i, v.data());
                    for (int y = 0; y < V; y++) r.came[s].add(y, v[y]);
                }
            }
        });
        for (const Restated& r : part)
            for (int s = 0; s < S; s++) {
                st[s].SA2 += r.squares[(std::size_t) s * 3];
                st[s].SAB += r.squares[(std::size_t) s * 3 + 1];
                st[s].SB2 += r.squares[(std::size_t) s * 3 + 2];
                for (int a = 0; a < 2 * p; a++)
                    left[(std::size_t) s * 2 * p + a] += r.left[(std::size_t) s * 2 * p + a];
                if (delayed) came[s].add_sums(r.came[s]);
            }
    }
    /* Subject i, left with A_left and B_left, into its stratum's sums. */
    void add_left(int i)
    {
        KmStratumState& x = st[c.data.st(i)];
        add_left_to(i, x.SA2, x.SAB, x.SB2, &left[(std::size_t) c.data.st(i) * 2 * p]);
    }
    /* Subject i, left with A_left and B_left, into the sums SA2, SAB,
     * SB2 and l = (sum A s, sum B s) of the subjects that have left. */
    void add_left_to(int i, double& SA2, double& SAB, double& SB2, double* l) const
    {
        const double A = A_left[i], B = B_left[i], share = c.data.square_share(i);
        SA2 += share * A * A;
        SAB += share * A * B;
        SB2 += share * B * B;
        for (int a = 0; a < p; a++) {
            l[a] += A * sc[(std::size_t) i * p + a];
            l[p + a] += B * sc[(std::size_t) i * p + a];
        }
    }

    void start_delayed()
    {
        const Truncation& tr = c.m.trunc;
        chi.assign(c.data.n, 0.0);
        ylag.assign(c.data.n, 0.0);
        came.assign(S, CompensatedSums(V));
        went.assign(S, CompensatedSums(V));
        for (int s = 0; s < S; s++) {
            st[s].H = tr.value[tr.start[s]];
            st[s].g = st[s].G * st[s].H;
            for (int x = tr.start[s] + 1; x < tr.start[s + 1]; x++) pieces.push_back(x);
            retake(s);
        }
        safe_point();
        std::stable_sort(pieces.begin(), pieces.end(),
                         [&](int u, int v) { return tr.first[u] < tr.first[v]; });
    }
    /* The stratum owning truncation piece x. */
    int piece_stratum(int x) const
    {
        const std::vector<int>& b = c.m.trunc.start;
        return (int) (std::upper_bound(b.begin(), b.end(), x) - b.begin()) - 1;
    }
    /* Gamma continues with G_s H_s = G H from the event time eb on. */
    void reanchor(KmStratumState& x, int eb, double G, double H)
    {
        const double gamma_before = x.a + x.g * xq(eb);
        x.G = G;
        x.H = H;
        x.g = x.G * x.H;
        x.a = gamma_before - x.g * xq(eb);
    }
    /* The pieces of H starting by the event time eb, and the subjects
     * entering before the distinct time k: their rows join the sums of
     * the subjects at risk. */
    void enter_before(int k, int eb)
    {
        const Truncation& tr = c.m.trunc;
        for (; next_piece < pieces.size() && tr.first[pieces[next_piece]] <= eb; next_piece++) {
            const int x = pieces[next_piece], s = piece_stratum(x);
            reanchor(st[s], tr.first[x], st[s].G, tr.value[x]);
            touch(s);
        }
        const double u = c.data.time[c.t.first[k]];
        for (; next_entry < c.t.by_entry.size() && c.t.entry[next_entry] < u; next_entry++) {
            pace.step(V);
            if (next_entry - ahead_from >= ahead.size()) gather_entering(next_entry);
            const std::size_t at = next_entry - ahead_from;
            if (at + entry_ahead < ahead.size()) {
                const int j = ahead[at + entry_ahead].i;
                fetch(chi.data(), j);
                fetch(ylag.data(), j);
                fetch(phase.data(), j);
            }
            const Entering& g = ahead[at];
            const int i = g.i, s = g.s;
            chi[i] = st[s].XR;
            ylag[i] = st[s].YR;
            phase[i] = 1;
            row_of(g.w, g.r, g.share, chi[i], ylag[i], g.mq - x0, &ahead_sc[at * p], row.data());
            for (int y = 0; y < V; y++) came[s].add(y, row[y]);
            touch(s);
            if (obs) tell_at_risk(i);
        }
    }
    /* What enter_before reads of a subject entering, gathered in entry
     * order: the subjects enter at random in time order, and their values
     * read one at a time between the additions of their rows would each
     * wait for memory. */
    struct Entering {
        int i, s;
        double w, r, share, mq;  // mq: the running sum of q at its entry
    };
    static constexpr std::size_t ahead_count = 1 << 16;
    std::vector<Entering> ahead;
    std::vector<double> ahead_sc;  // their rows of scores, p to a subject
    std::size_t ahead_from = 0;
    /* The next ahead_count subjects in entry order from entry position
     * `from` into ahead, by ranges on the data's threads (independent
     * reads: the same values on any number of them). */
    void gather_entering(std::size_t from)
    {
        const std::vector<int>& order = c.t.by_entry;
        const int count = (int) std::min(ahead_count, order.size() - from);
        ahead.resize(count);
        ahead_sc.resize((std::size_t) count * p);
        ahead_from = from;
        parallel_rows(
            count, c.data.threads,
            [&](int x0, int x1) {
                for (int x = x0; x < x1; x++) {
                    if (x + entry_ahead < x1) fetch_entering(order[from + x + entry_ahead]);
                    const int i = order[from + x];
                    ahead[x] = {i,
                                c.data.st(i),
                                c.data.wt(i),
                                in.moments.r[i],
                                c.data.square_share(i),
                                in.es.Mq[c.m.ein_at(i)]};
                    std::copy(&sc[(std::size_t) i * p], &sc[(std::size_t) i * p] + p,
                              &ahead_sc[(std::size_t) x * p]);
                }
            },
            8192);
    }
    /* What gather_entering reads of subject i. */
    [[gnu::always_inline]] void fetch_entering(int i) const
    {
        fetch(c.data.strata, i);
        fetch(c.data.weight, i);
        fetch(in.moments.r.data(), i);
        fetch(c.m.ein.data(), i);
        fetch(sc.data(), (std::size_t) i * p);
    }
    /* sh_i c_i^2 phi_i phi_i' (packed) and c_i phi_i s_i' of a subject
     * entering. */
    void entered_row(int i, double* v) const
    {
        row_of(c.data.wt(i), in.moments.r[i], c.data.square_share(i), chi[i], ylag[i],
               xq(c.m.ein_at(i)), &sc[(std::size_t) i * p], v);
    }
    /* The row of entered_row from a subject's weight w, r, share sh,
     * chi, y, the running sum xin of q at its entry (from x0) and its
     * scores. */
    void row_of(double w, double r, double share, double chi_i, double y, double xin,
                const double* score, double* v) const
    {
        const double phi[4] = {1.0, chi_i, at_risk_product(r, xin) - y, r};
        for (int u = 0, o = 0; u < 4; u++)
            for (int z = u; z < 4; z++, o++) v[o] = share * w * w * phi[u] * phi[z];
        for (int u = 0; u < 4; u++)
            for (int a = 0; a < p; a++) v[10 + u * p + a] = w * phi[u] * score[a];
    }

    /* D_i is c_i times its unit term: the squares weigh sh_i c_i^2, the
     * products with s_i (which has c_i in it, and sh_i when the rows are
     * the shared ones) c_i. */
    void at_risk_row(int i, double* row) const
    {
        const double w = c.data.wt(i), wr = w * in.moments.r[i], share = c.data.square_share(i);
        row[0] = share * w * w;
        row[1] = share * w * wr;
        row[2] = share * wr * wr;
        for (int a = 0; a < p; a++) {
            row[3 + a] = wr * sc[(std::size_t) i * p + a];
            row[3 + p + a] = w * sc[(std::size_t) i * p + a];
        }
    }
    void touch(int s)
    {
        if (!mark[s]) touched.push_back(s);
        mark[s] = 1;
    }
    /* The stratum's censorings at subject i's time: Hc and G move, and
     * Gamma continues with the new G from the event time eb on, the first
     * that sees them. */
    void censor(int i, int eb)
    {
        const Model& m = c.m;
        const int s = c.data.st(i);
        KmStratumState& x = st[s];
        if (!c.data.censored(i) || m.Gown[i] == x.G) return;
        const double gamma_before = x.a + x.g * xq(eb);
        if (in.correction) {
            const double dH = m.ncens[i] / (m.Y[i] * m.Y[i]);
            x.XR += dH * x.R;
            x.YR += dH * x.R * gamma_before;
        }
        reanchor(x, eb, m.Gown[i], x.H);
        touch(s);
    }
    /* Subject i's term completes with the censorings at its time, seen
     * from the event time eb on; ea: the event times through its time. */
    void leave(int i, int eb, int ea)
    {
        const Model& m = c.m;
        const int s = c.data.st(i);
        KmStratumState& x = st[s];
        const double r = in.moments.r[i];
        const double gamma_before = x.a + x.g * xq(eb);
        const double cprime = in.correction && c.data.censored(i) ? 1.0 / m.Y[i] : 0.0;
        const double X = cprime * x.R - x.XR, Yv = cprime * x.R * gamma_before - x.YR;
        const double phi = carries_weight(c.data, m, i) ? r / (m.Gown[i] * m.Town_at(i)) : 0.0;
        const OwnTime o = own_time(c.t, m, i);
        const int in0 = m.ein_at(i);
        double alpha =
            -at_risk_product(r, in.es.Mq[o.upto] - in.es.Mq[in0]) + phi * (x.a + x.g * xq(ea));
        if (m.event[i]) alpha += 1.0 / in.moments.s0[o.ne - 1];
        const double w = c.data.wt(i);
        const double A = delayed ? w * (alpha - Yv - ylag[i]) : w * (alpha - Yv);
        const double B = delayed ? w * (X - phi + chi[i]) : w * (X - phi);
        if (obs) {
            const double a[4] = {A, 0.0, B, 0.0};
            obs->coefficients(i, a);
        }
        A_left[i] = A;
        B_left[i] = B;
        phase[i] = 2;
        add_left(i);
        if (delayed) {
            entered_row(i, row.data());
            for (int y = 0; y < V; y++) went[s].add(y, row[y]);
        } else {
            const int x = gone[s]++;
            if (x % block == 0) refill(s, x / block);
            const double* b = &buffer[(buf_start[s] + x % block) * R];
            std::copy(b, b + R, &atrisk[(std::size_t) s * R]);
        }
        touch(s);
    }
    /* The sums over stratum s's subjects after each of block b's, by the
     * additions of the first pass from the block's checkpoint on, so that
     * they are those sums to the bit. */
    void refill(int s, int b)
    {
        const int size = c.members.start[s + 1] - c.members.start[s];
        const int lo = b * block, hi = std::min(size, lo + block);
        std::vector<double> sum(&checkpoint[(cp_start[s] + b) * R],
                                &checkpoint[(cp_start[s] + b) * R] + R);
        std::vector<double> v(R);
        for (int x = hi - 1; x >= lo; x--) {
            std::copy(sum.begin(), sum.end(), &buffer[(buf_start[s] + x - lo) * R]);
            at_risk_row(c.members.list[c.members.start[s] + x], v.data());
            for (int y = 0; y < R; y++) sum[y] += v[y];
        }
    }
    /* The stratum's polynomial: D2 = c0 + c1 x + c2 x^2, Ds = d0 + d1 x,
     * the part of the subjects that have left, then of those at risk. */
    void retake(int s)
    {
        const KmStratumState& x = st[s];
        const double k0 = x.a * x.XR - x.YR, k1 = x.g * x.XR;
        const double* l = &left[(std::size_t) s * 2 * p];
        t[0] = x.SA2 + 2.0 * x.a * x.SAB + x.a * x.a * x.SB2;
        t[1] = 2.0 * x.g * x.SAB + 2.0 * x.a * x.g * x.SB2;
        t[2] = x.g * x.g * x.SB2;
        for (int a = 0; a < p; a++) {
            t[3 + a] = l[a] + x.a * l[p + a];
            t[3 + p + a] = x.g * l[p + a];
        }
        if (delayed) {
            const double a0[4] = {-k0, x.a, 1.0, 0.0}, a1[4] = {-k1, x.g, 0.0, -1.0};
            double M[10];
            for (int o = 0; o < 10; o++) M[o] = came[s].minus(went[s], o);
            t[0] += form4(M, a0, a0);
            t[1] += 2.0 * form4(M, a0, a1);
            t[2] += form4(M, a1, a1);
            for (int a = 0; a < p; a++)
                for (int u = 0; u < 4; u++) {
                    const double N = came[s].minus(went[s], 10 + u * p + a);
                    t[3 + a] += a0[u] * N;
                    t[3 + p + a] += a1[u] * N;
                }
        } else {
            const double* N = &atrisk[(std::size_t) s * R];
            const double N0 = N[0], Nr = N[1], Nr2 = N[2];
            t[0] += k0 * k0 * N0;
            t[1] += 2.0 * k0 * Nr;
            t[1] += 2.0 * k0 * k1 * N0;
            t[2] += Nr2;
            t[2] += 2.0 * k1 * Nr;
            t[2] += k1 * k1 * N0;
            for (int a = 0; a < p; a++) {
                const double Nrs = N[3 + a], Ns = N[3 + p + a];
                t[3 + a] -= k0 * Ns;
                t[3 + p + a] -= Nrs;
                t[3 + p + a] -= k1 * Ns;
            }
            if (x0 != 0.0) shifted_at_risk(N, k0, k1);
        }
        total.set(s, t.data());
    }
    /* Without delayed entry the term of a subject at risk is -r x - K
     * with x measured from 0, -(r + k1) x' - (r x0 + k0) in x' = x - x0:
     * the parts of its square and of its product with s that x0 adds. */
    void shifted_at_risk(const double* N, double k0, double k1)
    {
        const double Nr = N[1], Nr2 = N[2];
        t[0] += x0 * (x0 * Nr2 + 2.0 * k0 * Nr);
        t[1] += 2.0 * x0 * (Nr2 + k1 * Nr);
        for (int a = 0; a < p; a++) t[3 + a] -= x0 * N[3 + a];
    }
    void store(int e, std::vector<double>& D2, std::vector<double>& Ds)
    {
        const double x = xq(e + 1);
        if (obs) tell(e, x);
        D2[e] = total.value(0) + x * (total.value(1) + x * total.value(2));
        for (int a = 0; a < p; a++)
            Ds[(std::size_t) e * p + a] = total.value(3 + a) + x * total.value(3 + p + a);
    }
    /* The stratum functions Gamma_s = a + g x and K_s = Gamma_s XR - YR
     * at event time e to the observer. */
    void tell(int e, double x)
    {
        gamma_s.resize(S);
        K_s.resize(S);
        for (int s = 0; s < S; s++) {
            gamma_s[s] = st[s].a + st[s].g * x;
            K_s[s] = gamma_s[s] * st[s].XR - st[s].YR;
        }
        obs->event_time(e, x, gamma_s.data(), K_s.data());
    }
};

/* ---- influence columns ---- */

/* Kaplan-Meier: alpha'(e) = q(e) G_s(e) H_s(e) C0 cut at each column, C0
 * the running sum of c_j r_j / (G_s(k_j) H_s(X_j)) over the competing
 * subjects that have passed. */
struct KmHazardAlpha {
    const Data& data;
    const Model& m;
    const Moments& moments;
    const EventSums& es;
    const int s;
    const int* cols;
    int count;
    double G = 1.0, C0 = 0.0;
    mutable int near = -1;  // the piece of H_s the last integral began in
    void integral(int e0, int e1, double* out) const
    {
        std::fill(out, out + count, 0.0);
        m.trunc.pieces(
            s, e0, e1,
            [&](double h, int a, int b) {
                for (int y = 0; y < count; y++) {
                    const int cap = cols[y] + 1;
                    out[y] += G * C0 * h * (es.Mq[std::min(b, cap)] - es.Mq[std::min(a, cap)]);
                }
            },
            &near);
    }
    void censor(int i) { G = m.Gown[i]; }
    void add(int j) { C0 += data.wt(j) * moments.r[j] / (m.Gown[j] * m.Town_at(j)); }
};

/* Kaplan-Meier: r_j R_j(t) = r_j / (G_s(k_j) H_s(X_j)) (Gamma(t) -
 * Gamma(k_j)) for the competing subjects of stratum s (rows) at the
 * columns, by one walk over the stratum's subjects; Gamma(t) = sum_{e <= t}
 * G_s(e) H_s(e) q(e). */
void km_competing_walk(const Context& c, const HazardInputs& in, int s, const int* cols, int count,
                       std::vector<double>& BB)
{
    const Model& m = c.m;
    const std::vector<int>& js = c.comps[s];
    const std::vector<double>& Mq = in.es.Mq;
    BB.assign(js.size() * (std::size_t) count, 0.0);
    if (js.empty()) return;
    std::vector<double> gamma_at(count), own(js.size());
    double G = 1.0, gamma_sum = 0.0;
    int near = -1;
    /* sum of G_s H_s q over the event times from .. to - 1, G_s constant */
    auto over = [&](int from, int to) {
        double v = 0.0;
        m.trunc.pieces(
            s, from, to, [&](double h, int a, int b) { v += G * h * (Mq[b] - Mq[a]); }, &near);
        return v;
    };
    int cursor = 0, y = 0;
    std::size_t x = 0;
    const int* list = c.members.list.data() + c.members.start[s];
    const int n_s = c.members.start[s + 1] - c.members.start[s];
    for (int g = 0; g < n_s;) {
        const int k = c.t.kidx[list[g]];
        int h = g;
        while (h < n_s && c.t.kidx[list[h]] == k) h++;
        const int seen = m.cens_seen_from(k);
        for (; y < count && cols[y] < seen; y++)
            gamma_at[y] = gamma_sum + over(cursor, cols[y] + 1);
        gamma_sum += over(cursor, seen);
        cursor = seen;
        G = survival_after(c.data, m, list, g, h);
        for (; x < js.size() && c.t.kidx[js[x]] == k; x++)
            own[x] = gamma_sum + over(seen, m.events_through(k));
        g = h;
    }
    for (; y < count; y++) gamma_at[y] = gamma_sum + over(cursor, cols[y] + 1);
    Pace pace;
    for (x = 0; x < js.size(); x++) {
        pace.step(count);
        const int j = js[x], ej = m.events_through(c.t.kidx[j]);
        const double phi = in.moments.r[j] / (m.Gown[j] * m.Town_at(j));
        for (y = 0; y < count; y++)
            if (cols[y] >= ej) BB[x * count + y] = phi * (gamma_at[y] - own[x]);
    }
}

/* Kaplan-Meier: D_i at the columns for the subjects i of stratum s, in
 * time order, into sink(i, D): the martingale part, less r_i R_i (BB, the
 * rows of the stratum's competing subjects), plus the pairing of
 * pairing.h. */
template <class Sink>
void km_stratum_columns(const Context& c, const HazardInputs& in, int s, const int* cols, int count,
                        const std::vector<double>& BB, Sink sink)
{
    const Model& m = c.m;
    std::vector<double> D(count), aprime(count);
    auto row = [&](int j) {
        return c.comp_pos[j] < 0 ? nullptr : &BB[(std::size_t) c.comp_pos[j] * count];
    };
    Pace pace;
    auto assemble = [&](int i, const double* cq) {
        pace.step((std::size_t) 4 * count);
        martingale_at(c, in, i, cols, count, D.data());
        if (const double* b = row(i))
            for (int y = 0; y < count; y++) D[y] -= b[y];
        if (cq)
            for (int y = 0; y < count; y++) D[y] += cq[y];
        sink(i, D.data());
    };
    if (!in.correction || c.comps[s].empty()) {
        for (int x = c.members.start[s]; x < c.members.start[s + 1]; x++)
            assemble(c.members.list[x], nullptr);
        return;
    }
    auto competing = [&](int j) {
        const double* b = row(j);
        const double w = c.data.wt(j);
        for (int y = 0; y < count; y++) aprime[y] = b ? w * b[y] : 0.0;
        return aprime.data();
    };
    KmHazardAlpha alpha{c.data, m, in.moments, in.es, s, cols, count};
    pair_in_stratum(c, s, count, alpha, competing, assemble);
}

}  // namespace

/* Kaplan-Meier: the terms c_i D_i at the columns, stratum by stratum. */
void km_influence_columns(const Context& c, const HazardInputs& in, const int* cols, int count,
                          const std::function<void(int, const double*)>& store)
{
    std::vector<double> BB;
    for (int s = 0; s < c.data.nstrata; s++) {
        km_competing_walk(c, in, s, cols, count, BB);
        km_stratum_columns(c, in, s, cols, count, BB, store);
    }
}

/* The martingale part hm_i at the columns without the competing part:
 * the event's jump once it has happened, less r_i q while at risk (from
 * the entry on). */
void martingale_at(const Context& c, const HazardInputs& in, int i, const int* cols, int count,
                   double* D)
{
    const OwnTime o = own_time(c.t, c.m, i);
    const double jump = c.m.event[i] ? 1.0 / in.moments.s0[o.ne - 1] : 0.0;
    const int in0 = c.m.ein_at(i);
    for (int y = 0; y < count; y++) {
        const int t = cols[y];
        const double x = in.es.Mq[std::max(std::min(o.upto, t + 1), in0)] - in.es.Mq[in0];
        D[y] = -at_risk_product(in.moments.r[i], x) + (o.ne - 1 <= t ? jump : 0.0);
    }
}

/* The standard error of the cumulative hazard at every event time from
 * its influence columns H_i, sqrt(sum_i sh_i H_i^2), a block of event
 * times at a time: the
 * route of Cox weights with the correction under delayed entry where
 * moment_route takes no series (exact pairs, or too many strata). */
std::vector<double> se_from_columns(const Context& c, const HazardInputs& in)
{
    const int E = c.m.E, n = c.data.n, width = 64;
    std::vector<double> se(E);
    for (int y0 = 0; y0 < E; y0 += width) {
        safe_point();
        std::vector<int> block(std::min(width, E - y0));
        for (std::size_t y = 0; y < block.size(); y++) block[y] = y0 + (int) y;
        const std::vector<double> col = hazard_columns(c, in, block);
        for (std::size_t y = 0; y < block.size(); y++) {
            double ss = 0.0;
            for (int i = 0; i < n; i++)
                ss += c.data.square_share(i) * col[y * n + i] * col[y * n + i];
            se[y0 + y] = std::sqrt(ss);
        }
    }
    return se;
}

/* D2 and Ds by the route moment_route (routes.cpp) chooses; false, with
 * nothing computed, where it has none. */
bool unit_moments(const Context& c, const HazardInputs& in, std::vector<double>& D2,
                  std::vector<double>& Ds)
{
    switch (moment_route(c, in.correction)) {
        case MomentRoute::km_running:
            KmMoments(c, in).run(D2, Ds);
            return true;
        case MomentRoute::cox_martingale:
            cox_martingale_moments(c, in, D2, Ds);
            return true;
        case MomentRoute::cox_columns:
            cox_column_moments(c, in, D2, Ds);
            return true;
        case MomentRoute::cox_entry_series:
            cox_entry_moments(c, in, D2, Ds);
            return true;
        case MomentRoute::columns:
            break;
    }
    return false;
}

/* One pass of KmMoments telling obs, with its D2 and Ds over the rows of
 * scores. */
void km_observe(const Context& c, const HazardInputs& in, KmTermObserver& obs,
                const std::vector<double>& scores, std::vector<double>& D2, std::vector<double>& Ds)
{
    KmMoments(c, in, &obs, &scores).run(D2, Ds);
}

double influence_square(const double* f, double D2, const double* Ds, const std::vector<double>& M,
                        int p)
{
    double v = D2;
    for (int a = 0; a < p; a++) {
        v -= 2.0 * f[a] * Ds[a];
        for (int b = 0; b < p; b++) v += f[a] * M[a * p + b] * f[b];
    }
    return v;
}

/* The standard error of the cumulative hazard at every event time,
 * se(t)^2 = D2(t) - 2 f(t)' Ds(t) + f(t)' meat f(t) (negative rounding
 * clipped to 0), D2 and Ds by unit_moments, or the norm of the columns
 * where it has no route. */
std::vector<double> hazard_se(const Context& c, const HazardInputs& in)
{
    std::vector<double> D2, Ds;
    if (!unit_moments(c, in, D2, Ds)) return se_from_columns(c, in);
    const int E = c.m.E;
    return unit_se(in, c.data.p, beta_directions(c, in, all_event_times(E).data(), E), D2, Ds,
                   c.data.p);
}

std::vector<double> unit_se(const HazardInputs& in, int p, const std::vector<double>& f,
                            const std::vector<double>& D2, const std::vector<double>& Ds, int width)
{
    std::vector<double> se(D2.size());
    for (std::size_t e = 0; e < se.size(); e++) {
        const double se2 = influence_square(&f[e * p], D2[e], &Ds[e * width], in.meat, p);
        se[e] = std::sqrt(std::max(se2, 0.0));
    }
    return se;
}

/* The influence c_i D_i(t) - f(t)' s_i of every subject on the cumulative
 * hazard at the event times which (any order, repeats allowed), n x
 * length(which) column-major; the distinct columns are computed once, in
 * ascending order, stratum by stratum. */
std::vector<double> hazard_columns(const Context& c, const HazardInputs& in,
                                   const std::vector<int>& which)
{
    const int n = c.data.n, p = c.data.p;
    std::vector<int> cols(which);
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    const int count = (int) cols.size();
    const std::vector<double> f = beta_directions(c, in, cols.data(), count);
    std::vector<double> sorted((std::size_t) n * count);
    const std::function<void(int, const double*)> store = [&](int i, const double* D) {
        for (int y = 0; y < count; y++) {
            double v = c.data.wt(i) * D[y];
            for (int a = 0; a < p; a++)
                v -= f[(std::size_t) y * p + a] * in.s[(std::size_t) i * p + a];
            sorted[(std::size_t) y * n + i] = v;
        }
    };
    c.family.influence_columns(c, in, cols.data(), count, store);
    std::vector<double> out((std::size_t) n * which.size());
    for (std::size_t x = 0; x < which.size(); x++) {
        const int y = (int) (std::lower_bound(cols.begin(), cols.end(), which[x]) - cols.begin());
        std::copy(sorted.begin() + (std::size_t) y * n, sorted.begin() + (std::size_t)(y + 1) * n,
                  out.begin() + x * n);
    }
    return out;
}

}  // namespace fgs
