/*
 * Sums of Cox censoring weights by grouped power series.
 *
 * A competing subject j of stratum s enters the risk sets after its own
 * time with the term exp(logw_j - rate_j (lambda(e) - L_j)) v_j at event
 * time e, lambda(e) = Lc_s at e, nondecreasing in e, L_j <= lambda(e).
 * The rate does not factor out of the exponential, so each sum over
 * (member, event time) pairs is taken here through a short power series
 * in the rate, within groups of nearly equal rates and windows of nearly
 * equal hazards.
 *
 * Groups.  Group b holds the rates in [c e^-eta, c e^eta), c = e^((2b+1)
 * eta), eta = 1/4, so that rate_j = c (1 - h t_j) with h = e^eta - 1 and
 * |t_j| <= 1.  (Rate 0 forms a group of its own, c = 0, whose weights are
 * constant.)
 *
 * Windows.  Within a group the event times are cut into windows, each
 * with an anchor a, its first event time: a new window begins at the
 * first event time e with lambda(e) - lambda(a) > W = 1 / (h c).  For e in
 * the window, tau = lambda(e) - lambda(a) lies in [0, W] and sigma =
 * tau / W in [0, 1]; with u_j = exp(logw_j - rate_j (lambda(a) - L_j)),
 *   term_j(e) = u_j exp(-c tau) exp(x),  x = h c t_j tau = t_j sigma,
 * and |x| <= 1.  The series exp(x) = sum_{k <= K} t_j^k sigma^k / k! + R
 * has, by Lagrange's form of the remainder, R = x^(K+1) e^xi / (K+1)!
 * with xi between 0 and x, so that
 *   |R| / e^x <= |x|^(K+1) e^(xi - x) / (K+1)! <= e / (K+1)!
 * which for K = 15 is 1.30e-13.  Every term is therefore replaced by one
 * within a relative 1.3e-13 of it, and a sum by one within 1.3e-13 of the
 * sum of the absolute values of its terms: a relative 1.3e-13 for terms
 * of one sign.  The moments M_k = sum_j u_j t_j^k / k! v_j of the members
 * of a group carry the whole sum at every e of the window,
 *   sum_j term_j(e) v_j = exp(-c tau) sum_k M_k sigma^k,
 * evaluated by Horner's rule; sum_k |M_k| sigma^k is at most e times the
 * sum of |u_j v_j|, itself at most e^2 times that of the terms, so the
 * rounding of the evaluation adds no more than about 2 K e^2 2^-53 < 3e-14
 * of the sum of absolute values.  The moments are summed as any running
 * sum is, with the rounding of the exact pair sums.  Together: at most
 * 1e-10 relative to the sum of absolute values, with a factor of some 700
 * to spare.
 *
 * Underflow.  A member whose exponent logw - rate (lambda(a) - L) at an
 * anchor is below -800 has, at every later event time, a term below
 * e^-800 times |v|, which is 0 in double precision: it is dropped for
 * good.  u_j itself is at most exp(logw_j + rate_j W) <= e^(1/h + 1) e^logw_j
 * for a member that enters after its window's anchor, so that nothing
 * overflows that the exact weights would not.
 *
 * Cost.  At every event time each group with members costs (K + 1) X
 * products; at every new window the group's members are summed afresh.
 * Successive anchors are more than W apart in lambda, so a member stays
 * above the underflow threshold for at most 800 h / e^-eta + 2 < 300
 * windows of its group (for logw of order 1), and for data whose rate
 * times hazard stays
 * moderate, a window or two.  With G groups (the log-range of the rates
 * over 2 eta), the work is O((E G + n windows) (K + 1) X), against the
 * exact pairs' n times the number of segments.
 *
 * Self sums.  sum_j term_j(e) R_j(e-1), R_j(e-1) = sum_{e' < e} term_j(e')
 * q(e'), pairs a member's term with its own earlier ones.  With rho_j the
 * part of R_j before the window's anchor, the rest is
 *   sum_{e' < e in the window} q(e') exp(-c (tau + tau')) sum_j u_j^2
 *                                        exp(t_j (sigma + sigma')),
 * a series in x = t_j (sigma + sigma'), |x| <= 2: by the same bound its
 * relative error is at most e^2 2^(K2+1) / (K2+1)! = 2.8e-14 for K2 = 21,
 * and (sigma + sigma')^k, both nonnegative, is expanded binomially without
 * cancellation.  rho_j is carried from window to window by the backward
 * series over the window just closed (relative 1.3e-13, positive terms);
 * the part sum_j term_j(e) rho_j is a forward sum.  The rounding of the
 * evaluation is below 2 K2 e^4 2^-53 < 3e-13 of the sum.
 */
#include "cox_series.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <map>

#include "threads.h"

namespace fgs {

namespace {

constexpr double kEta = 0.25;
constexpr int kDegree = 15;
constexpr double kDead = -800.0;
constexpr int kDegree2 = 21;  // the self sums' series in t_j (sigma + sigma')

/* The hazard and segment of each event time of a stratum. */
struct Hazards {
    std::vector<double> lambda;
    std::vector<int> seg;
};

Hazards stratum_hazards(const Segments& seg, int s, int E)
{
    Hazards h;
    h.lambda.resize(E);
    h.seg.resize(E);
    int g = seg.start[s];
    for (int e = 0; e < E; e++) {
        while (g + 1 < seg.start[s + 1] && seg.seg_first[g + 1] <= e) g++;
        h.lambda[e] = seg.lambda[g];
        h.seg[e] = g;
    }
    return h;
}

/* One group of members of nearly equal rates: centre c, window width W,
 * its members (by first), its windows' first event times and the hazard
 * at each of them. */
struct Group {
    double c = 0.0, W = INFINITY;
    std::vector<int> members;
    std::vector<int> start;
    std::vector<double> la;
    std::vector<int> seg;  // the segment holding each window's first event time
};

/* Groups the members by rate and cuts each group's event times into
 * windows from its first member's first event time on; t gets each
 * member's t_j.  The hazard moves only where a segment of the stratum
 * begins, so a window begins at the first segment whose hazard exceeds
 * its anchor's by more than W: the walk visits the stratum's segments,
 * not its event times. */
std::vector<Group> make_groups(const std::vector<SeriesMember>& mem, const Segments& seg, int s,
                               int E, std::vector<double>& t)
{
    const double h = std::exp(kEta) - 1.0;
    std::map<long, int> id;
    std::vector<Group> groups;
    t.assign(mem.size(), 0.0);
    Pace pace;
    for (std::size_t j = 0; j < mem.size(); j++) {
        pace.step(64);
        const double rate = mem[j].rate;
        const long key = rate > 0.0 ? (long) std::floor(std::log(rate) / (2.0 * kEta)) : LONG_MIN;
        auto it = id.find(key);
        if (it == id.end()) {
            it = id.emplace(key, (int) groups.size()).first;
            Group g;
            if (key != LONG_MIN) {
                g.c = std::exp((2.0 * key + 1.0) * kEta);
                g.W = 1.0 / (h * g.c);
            }
            groups.push_back(g);
        }
        Group& g = groups[it->second];
        g.members.push_back((int) j);
        if (g.c > 0.0) t[j] = (1.0 - rate / g.c) / h;
    }
    const int last = seg.start[s + 1];
    for (Group& g : groups) {
        const int a = mem[g.members.front()].first;
        int z = seg.of(s, std::min(a, E - 1));
        g.start.push_back(a);
        g.la.push_back(seg.lambda[z]);
        g.seg.push_back(z);
        for (z++; z < last && seg.seg_first[z] < E; z++) {
            pace.step(1);
            if (seg.lambda[z] - g.la.back() > g.W) {
                g.start.push_back(seg.seg_first[z]);
                g.la.push_back(seg.lambda[z]);
                g.seg.push_back(z);
            }
        }
    }
    return groups;
}

/* The window of a group holding event time e, -1 before the first. */
int window_of(const Group& g, int e)
{
    return (int) (std::upper_bound(g.start.begin(), g.start.end(), e) - g.start.begin()) - 1;
}

/* The exponent of member j's factor u_j at the anchor hazard la. */
inline double anchored_exponent(const SeriesMember& m, double la)
{
    return m.logw - m.rate * (la - m.L);
}

/* Adds u t^k / k! v (X values) into the moments M ((K + 1) x X). */
inline void add_moments(double u, double t, const double* v, int X, double* M)
{
    double p = u;
    for (int k = 0; k <= kDegree; k++) {
        for (int x = 0; x < X; x++) M[k * X + x] += p * v[x];
        p *= t / (k + 1);
    }
}

/* A thread's state of one group in the forward sums: window, moments,
 * members summed, and the next member to enter; the group's term f y at
 * the last event time, valid while neither its moments nor its hazard
 * have changed since (the stratum's hazard is constant between its
 * censorings, so most event times repeat the term). */
struct ForwardState {
    int w = -1;
    std::size_t next = 0;
    std::vector<double> M;
    std::vector<int> live;
    std::vector<double> term;
    bool valid = false;
    double tau = 0.0;
};

/* Sums the group's live members afresh at the anchor of window w,
 * dropping those that have underflowed. */
void rebuild(const Group& g, const std::vector<SeriesMember>& mem, const std::vector<double>& t,
             const std::vector<double>& v, int X, ForwardState& st)
{
    const double la = g.la[st.w];
    std::fill(st.M.begin(), st.M.end(), 0.0);
    std::size_t kept = 0;
    for (int j : st.live) {
        const double x = anchored_exponent(mem[j], la);
        if (x < kDead) continue;
        st.live[kept++] = j;
        add_moments(std::exp(x), t[j], &v[(std::size_t) j * X], X, st.M.data());
    }
    st.live.resize(kept);
}

/* The event times from the first member's on at which the forward totals
 * of stratum s can change: its members' first event times and the first
 * event times of its segments (where its hazard and truncation factor
 * move, and where every window begins), below E, ascending.  Between
 * two of them every group keeps its window, members and hazard, so its
 * term and the totals stand. */
std::vector<int> change_points(const Segments& seg, int s, int E,
                               const std::vector<SeriesMember>& mem)
{
    std::vector<int> at;
    const int last = seg.start[s + 1];
    int z = mem.front().first < E ? seg.of(s, mem.front().first) + 1 : last;
    std::size_t j = 0;
    Pace pace;
    for (;;) {
        pace.step(1);
        const int a = j < mem.size() ? mem[j].first : E, b = z < last ? seg.seg_first[z] : E;
        const int e = std::min(a, b);
        if (e >= E) break;
        at.push_back(e);
        while (j < mem.size() && mem[j].first == e) j++;
        if (b == e) z++;
    }
    return at;
}

/* The forward sums at the change points at[k0 .. k1) into totals (X
 * values a point), as a walk over every event time would find them. */
void forward_chunk(const std::vector<Group>& groups, const Segments& seg, int s,
                   const std::vector<SeriesMember>& mem, const std::vector<double>& t,
                   const std::vector<double>& v, int X, const std::vector<int>& at, int k0, int k1,
                   std::vector<double>& totals)
{
    const int e0 = at[k0];
    std::vector<ForwardState> state(groups.size());
    for (std::size_t b = 0; b < groups.size(); b++) {
        const Group& g = groups[b];
        ForwardState& st = state[b];
        st.M.assign((std::size_t)(kDegree + 1) * X, 0.0);
        st.term.assign(X, 0.0);
        for (; st.next < g.members.size() && mem[g.members[st.next]].first < e0; st.next++)
            st.live.push_back(g.members[st.next]);
        st.w = window_of(g, e0 - 1);
        if (st.w >= 0) rebuild(g, mem, t, v, X, st);
    }
    int z = seg.of(s, e0);
    Pace pace;
    for (int k = k0; k < k1; k++) {
        const int e = at[k];
        pace.step(groups.size() * X * kDegree);
        while (z + 1 < seg.start[s + 1] && seg.seg_first[z + 1] <= e) z++;
        double* tot = &totals[(std::size_t) k * X];
        for (std::size_t b = 0; b < groups.size(); b++) {
            const Group& g = groups[b];
            ForwardState& st = state[b];
            if (st.w + 1 < (int) g.start.size() && g.start[st.w + 1] == e) {
                st.w++;
                pace.step(st.live.size() * X * kDegree);
                rebuild(g, mem, t, v, X, st);
                st.valid = false;
            }
            if (st.w < 0) continue;
            const double la = g.la[st.w];
            for (; st.next < g.members.size() && mem[g.members[st.next]].first == e; st.next++) {
                const int j = g.members[st.next];
                st.live.push_back(j);
                add_moments(std::exp(anchored_exponent(mem[j], la)), t[j], &v[(std::size_t) j * X],
                            X, st.M.data());
                st.valid = false;
            }
            if (st.live.empty()) continue;
            const double tau = seg.lambda[z] - la;
            if (!st.valid || tau != st.tau) {
                const double sigma = g.c > 0.0 ? tau / g.W : 0.0;
                const double f = g.c > 0.0 ? std::exp(-g.c * tau) : 1.0;
                for (int x = 0; x < X; x++) {
                    double y = st.M[kDegree * X + x];
                    for (int d = kDegree - 1; d >= 0; d--) y = y * sigma + st.M[d * X + x];
                    st.term[x] = f * y;
                }
                st.valid = true;
                st.tau = tau;
            }
            for (int x = 0; x < X; x++) tot[x] += st.term[x];
        }
    }
}

/* Runs body(id, k) for k = 0 .. count - 1 on up to T threads (the
 * calling one among them, id 0), each taking the next k not yet taken;
 * on the calling thread alone, all as id 0, when the work (Pace units)
 * is too small for threads (run_shares). */
template <class Body>
void share_out(int T, int count, std::size_t work, Body body)
{
    std::atomic<int> next(0);
    run_shares(std::max(1, std::min(T, count)), work, [&](int id) {
        for (int k; (k = next++) < count;) body(id, k);
    });
}

/* The work of a sweep over the groups' event times, in units of one
 * step per group and event time and per member: its work in Pace units
 * is this times the step's products. */
std::size_t sweep_steps(const std::vector<Group>& groups, int E)
{
    std::size_t steps = 0;
    for (const Group& g : groups) steps += (std::size_t)(E - g.start[0]) + g.members.size();
    return steps;
}

/* One group's self sums (see cox_series.h) into out, in one sweep up its
 * event times: P the moments u_j rho_j t_j^k / k!, Q those of u_j^2, T[k,
 * m] the running sum over the window of q exp(-c tau') sigma'^m Q_k. */
class SelfSweep {
public:
    SelfSweep(const Group& g, const Hazards& hz, const std::vector<SeriesMember>& mem,
              const std::vector<double>& t, const std::vector<double>& q)
        : g(g),
          hz(hz),
          mem(mem),
          t(t),
          q(q),
          rho(mem.size(), 0.0),
          P(kDegree + 1),
          Q(kDegree2 + 1),
          T((kDegree2 + 1) * (kDegree2 + 1)),
          binom(T.size(), 0.0)
    {
        for (int k = 0; k <= kDegree2; k++) {
            binom[k * (kDegree2 + 1)] = 1.0;
            for (int l = 1; l <= k; l++)
                binom[k * (kDegree2 + 1) + l] = binom[(k - 1) * (kDegree2 + 1) + l - 1] +
                                                (l < k ? binom[(k - 1) * (kDegree2 + 1) + l] : 0.0);
        }
    }

    void run(int E, std::vector<double>& out)
    {
        std::size_t next = 0;
        int w = 0;
        const int K1 = kDegree2 + 1;
        for (int e = g.start[0]; e < E; e++) {
            pace.step(K1 * K1);
            if (w + 1 < (int) g.start.size() && g.start[w + 1] == e) {
                carry(g.start[w], e);
                w++;
                anchor(g.start[w]);
            } else if (e == g.start[0]) {
                anchor(e);
            }
            for (; next < g.members.size() && mem[g.members[next]].first == e; next++) {
                const int j = g.members[next];
                live.push_back(j);
                add(std::exp(anchored_exponent(mem[j], la)), 0.0, t[j]);
            }
            if (live.empty()) continue;
            const double tau = hz.lambda[e] - la;
            const double sigma = g.c > 0.0 ? tau / g.W : 0.0;
            const double f = g.c > 0.0 ? std::exp(-g.c * tau) : 1.0;
            double y = P[kDegree];
            for (int k = kDegree - 1; k >= 0; k--) y = y * sigma + P[k];
            double z = 0.0;
            for (int k = 0; k <= kDegree2; k++) {
                double sp = 1.0, part = 0.0;
                for (int l = 0; l <= k; l++, sp *= sigma)
                    part += binom[k * K1 + l] * sp * T[k * K1 + k - l];
                z += part;
            }
            out[e] += f * (y + z);
            double sm = q[e] * f;
            for (int m = 0; m <= kDegree2; m++, sm *= sigma)
                for (int k = m; k <= kDegree2; k++) T[k * K1 + m] += sm * Q[k];
        }
    }

private:
    const Group& g;
    const Hazards& hz;
    const std::vector<SeriesMember>& mem;
    const std::vector<double>& t;
    const std::vector<double>& q;
    std::vector<double> rho, P, Q, T, binom;
    std::vector<int> live;
    double la = 0.0;
    Pace pace;

    void add(double u, double r, double tj)
    {
        double p = u;
        for (int k = 0; k <= kDegree2; k++) {
            if (k <= kDegree) P[k] += p * r;
            Q[k] += p * u;
            p *= tj / (k + 1);
        }
    }
    /* The window [a, b) closes: every live member's rho takes its terms
     * there, from its first event time or the anchor on, by a sweep down
     * the window with the backward series. */
    void carry(int a, int b)
    {
        std::vector<double> N(kDegree + 1, 0.0);
        int x = (int) live.size() - 1;
        for (int e = b - 1; e >= a && x >= 0; e--) {
            const double tau = hz.lambda[e] - la;
            const double sigma = g.c > 0.0 ? tau / g.W : 0.0;
            double p = q[e] * (g.c > 0.0 ? std::exp(-g.c * tau) : 1.0);
            for (int k = 0; k <= kDegree; k++, p *= sigma) N[k] += p;
            for (; x >= 0 && (mem[live[x]].first >= e || e == a); x--) {
                pace.step(kDegree);
                const int j = live[x];
                double c = std::exp(anchored_exponent(mem[j], la)), sum = 0.0;
                for (int k = 0; k <= kDegree; k++, c *= t[j] / k) sum += c * N[k];
                rho[j] += sum;
            }
        }
    }
    /* A new window at event time a: the live members' moments afresh. */
    void anchor(int a)
    {
        la = hz.lambda[a];
        std::fill(P.begin(), P.end(), 0.0);
        std::fill(Q.begin(), Q.end(), 0.0);
        std::fill(T.begin(), T.end(), 0.0);
        std::size_t kept = 0;
        for (int j : live) {
            pace.step(kDegree2);
            const double x = anchored_exponent(mem[j], la);
            if (x < kDead) continue;
            live[kept++] = j;
            add(std::exp(x), rho[j], t[j]);
        }
        live.resize(kept);
    }
};

}  // namespace

/* The self sums (see cox_series.h), a group at a time on each thread,
 * each thread's totals added at the end. */
void series_self(const Segments& seg, int s, int E, int threads,
                 const std::vector<SeriesMember>& members, const std::vector<double>& q,
                 std::vector<double>& out)
{
    if (members.empty() || E == 0) return;
    const Hazards hz = stratum_hazards(seg, s, E);
    std::vector<double> t;
    const std::vector<Group> groups = make_groups(members, seg, s, E, t);
    const int T = std::max(1, std::min(threads, (int) groups.size()));
    std::vector<std::vector<double>> part(T, std::vector<double>(E, 0.0));
    const std::size_t K1 = kDegree2 + 1;
    share_out(T, (int) groups.size(), sweep_steps(groups, E) * K1 * K1,
              [&](int id, int b) { SelfSweep(groups[b], hz, members, t, q).run(E, part[id]); });
    for (int th = 0; th < T; th++)
        for (int e = 0; e < E; e++) out[e] += part[th][e];
}

namespace {

/* The first change point at or after event time e. */
int point_of(const std::vector<int>& at, int e)
{
    return (int) (std::lower_bound(at.begin(), at.end(), e) - at.begin());
}

/* Cuts the change points into `chunks` stretches of about equal work for
 * the forward sums: a unit per group and point from the group's first
 * on, and one per member summed afresh at a window's start (its members
 * that entered before it, an upper bound on those still live). */
std::vector<int> balanced_cuts(const std::vector<Group>& groups,
                               const std::vector<SeriesMember>& mem, const std::vector<int>& at,
                               int chunks)
{
    const int P = (int) at.size();
    std::vector<double> active(P + 1, 0.0), work(P + 1, 0.0);
    for (const Group& g : groups) {
        active[point_of(at, g.start[0])] += 1.0;
        std::size_t entered = 0;
        for (int a : g.start) {
            while (entered < g.members.size() && mem[g.members[entered]].first < a) entered++;
            work[point_of(at, a)] += (double) entered;
        }
    }
    for (int k = 0; k < P; k++) {
        if (k > 0) active[k] += active[k - 1];
        work[k + 1] += work[k] + active[k];
    }
    std::vector<int> cut(chunks + 1, P);
    cut[0] = 0;
    for (int k = 1; k < chunks; k++) {
        const double goal = work[P] * k / chunks;
        cut[k] = std::max(
            cut[k - 1],
            (int) (std::lower_bound(work.begin() + 1, work.end(), goal) - work.begin()) - 1);
    }
    return cut;
}

/* The work of the forward sums in units of one step per group and change
 * point and per member. */
std::size_t point_steps(const std::vector<Group>& groups, const std::vector<int>& at)
{
    std::size_t steps = 0;
    for (const Group& g : groups)
        steps += (std::size_t)(at.size() - point_of(at, g.start[0])) + g.members.size();
    return steps;
}

}  // namespace

/* The forward sums (see cox_series.h) at the stratum's change points:
 * the points cut into chunks of about equal work, each thread's chunk
 * starting from the moments summed afresh. */
void series_forward(const Segments& seg, int s, int E, int threads,
                    const std::vector<SeriesMember>& members, int X, const std::vector<double>& v,
                    SeriesPieces& out)
{
    out.at.clear();
    out.totals.clear();
    if (members.empty() || E == 0) return;
    std::vector<double> t;
    const std::vector<Group> groups = make_groups(members, seg, s, E, t);
    out.at = change_points(seg, s, E, members);
    const int P = (int) out.at.size();
    if (P == 0) return;
    out.totals.assign((std::size_t) P * X, 0.0);
    const int chunks = std::max(1, std::min(threads, P / 256));
    const std::vector<int> cut = balanced_cuts(groups, members, out.at, chunks);
    share_out(threads, chunks, point_steps(groups, out.at) * (kDegree + 1) * X, [&](int, int k) {
        forward_chunk(groups, seg, s, members, t, v, X, out.at, cut[k], cut[k + 1], out.totals);
    });
}

/* The backward sums (see cox_series.h), a group at a time on each
 * thread: one sweep down its change points adds each piece to its
 * window's moments N_k = sum exp(-c tau) sigma^k y (tau, and so the
 * factor, standing on the piece); a member, reached at its first event
 * time, takes from its window (partly summed) and the later ones until
 * its factor underflows, the series in t_j on each. */
void series_backward(const Segments& seg, int s, int E, int threads,
                     const std::vector<SeriesMember>& members, int Y,
                     const std::function<void(int, int, int, double, double*)>& column,
                     const std::function<void(int, int, const double*)>& take)
{
    if (members.empty() || E == 0) return;
    std::vector<double> t;
    const std::vector<Group> groups = make_groups(members, seg, s, E, t);
    const std::vector<int> at = change_points(seg, s, E, members);
    const int KY = (kDegree + 1) * Y, P = (int) at.size();
    share_out(threads, (int) groups.size(), point_steps(groups, at) * KY, [&](int, int b) {
        const Group& g = groups[b];
        const int nw = (int) g.start.size();
        std::vector<double> N((std::size_t) nw * KY, 0.0), y(Y), part(Y);
        int w = nw - 1, z = seg.start[s + 1] - 1;
        int x = (int) g.members.size() - 1;
        Pace pace;
        for (int k = P - 1; k >= 0 && at[k] >= g.start[0] && x >= 0; k--) {
            pace.step((std::size_t) Y * kDegree);
            const int e = at[k];
            while (e < g.start[w]) w--;
            while (seg.seg_first[z] > e) z--;
            const double tau = seg.lambda[z] - g.la[w];
            column(e, k + 1 < P ? at[k + 1] : E, g.seg[w], tau, y.data());
            const double sigma = g.c > 0.0 ? tau / g.W : 0.0;
            double p = g.c > 0.0 ? std::exp(-g.c * tau) : 1.0;
            double* Nw = &N[(std::size_t) w * KY];
            for (int d = 0; d <= kDegree; d++, p *= sigma)
                for (int q = 0; q < Y; q++) Nw[d * Y + q] += p * y[q];
            for (; x >= 0 && members[g.members[x]].first == e; x--) {
                const int j = g.members[x];
                for (int w2 = w; w2 < nw; w2++) {
                    const double ex = anchored_exponent(members[j], g.la[w2]);
                    if (ex < kDead) break;
                    pace.step((std::size_t) Y * kDegree);
                    const double* Nv = &N[(std::size_t) w2 * KY];
                    std::fill(part.begin(), part.end(), 0.0);
                    double c = std::exp(ex);
                    for (int d = 0; d <= kDegree; d++, c *= t[j] / d)
                        for (int q = 0; q < Y; q++) part[q] += c * Nv[d * Y + q];
                    take(j, g.seg[w2], part.data());
                }
            }
        }
    });
}

}  // namespace fgs
