/*
 * The Kaplan-Meier censoring family (censoring_family.h; see engine.h for
 * the notation): the Kaplan-Meier curves within strata, whose weights
 * factorise, G(t) / G(own time), so that every competing-event sum is a
 * running sum over the time-sorted subjects.
 */
#include <algorithm>

#include "../status.h"
#include "blocks.h"
#include "censoring_family.h"
#include "engine.h"
#include "hazard.h"
#include "pairing.h"
#include "sums.h"
#include "threads.h"

namespace fgs {

namespace {

/* Kaplan-Meier within strata (one stratum for the pooled curve): the
 * survival at a time includes the censorings at that time; a subject is in
 * the risk sets of the times after its entry, up to its own.  The survival
 * is 0 exactly when every subject at risk is censored (counted: weighted
 * sums added and taken out in different orders need not cancel).  The
 * subjects' own values as Model states them, with the left limits from
 * before_censorings(). */
void km_model(const Data& data, const Times& t, Model& m)
{
    const int S = data.nstrata;
    allocate_model(data, t, m);
    std::vector<double> remaining(S, 0.0), G(S, 1.0), nc(S, 0.0), Hc(S, 0.0);
    std::vector<int> at_risk(S, 0), censored(S, 0);
    auto enter = [&](int i) {
        remaining[data.st(i)] += data.wt(i);
        at_risk[data.st(i)]++;
    };
    if (!data.entry)
        for (int i = 0; i < data.n; i++) enter(i);
    std::size_t entered = 0;
    Pace pace;
    for (int k = 0; k < t.K; k++) {
        const int a = t.first[k], b = t.first[k + 1];
        pace.step((std::size_t) 16 * (b - a));
        enter_before(data, t, k, entered, [&](int i) {
            pace.step(4);
            enter(i);
            m.Hent[i] = Hc[data.st(i)];
        });
        for (int i = a; i < b; i++)
            if (data.censored(i)) {
                nc[data.st(i)] += data.wt(i);
                censored[data.st(i)]++;
            }
        for (int i = a; i < b; i++)
            if (data.censored(i)) {
                const int s = data.st(i);
                m.Y[i] = remaining[s];
                m.ncens[i] = nc[s];
            }
        before_censorings(data, a, b, G, Hc, m);
        for (int i = a; i < b; i++) {
            const int s = data.st(i);
            if (data.censored(i) && nc[s] > 0.0) {
                G[s] = censored[s] == at_risk[s] ? 0.0 : G[s] * (1.0 - nc[s] / remaining[s]);
                Hc[s] += nc[s] / (remaining[s] * remaining[s]);
                nc[s] = 0.0;
                censored[s] = 0;
            }
        }
        for (int i = a; i < b; i++) {
            if (data.cens_left) m.Hdone[i] = Hc[data.st(i)];
            if (data.cens_left && !data.censored(i)) continue;
            m.Gown[i] = G[data.st(i)];
            m.Hown[i] = Hc[data.st(i)];
            if (!data.cens_left) m.gpos[i] = m.Gown[i] > 0.0;
        }
        close_time(data, t, m, k);
        for (int i = a; i < b; i++) {
            remaining[data.st(i)] -= data.wt(i);
            at_risk[data.st(i)]--;
        }
    }
}

/* Kaplan-Meier: the competing-event part of the sums at each event time,
 * added into sums (E x M, there the sums over the subjects at risk),
 *   sum_s G_s(e) H_s(e) C_s(e),
 *   C_s(e) = sum_{j in s, k_j < e} c_j r_j v_j / (G_s(k_j) H_s(X_j)),
 * v_j the packed covariate products, H_s the truncation factor (1 without
 * delayed entry), G_s(e) the survival the event time sees (the censored
 * subjects move it, in the order of in_tie_order).  A stratum's term
 * changes only at its own censorings (G_s), competing events (C_s) and
 * pieces of H_s, so the total is kept over the strata's current terms
 * (sums.h): no stratum is visited at an event time it has nothing to do
 * with.  KmCompWalk walks a stretch of distinct times from the state at
 * its first (blocks.h): G_s and H_s there read off the model, C_s carried
 * from the stretches before. */
class KmCompWalk {
public:
    KmCompWalk(const Data& data, const Times& t, const Model& m, const std::vector<double>& r)
        : data(data), t(t), m(m), r(r), M(packed_size(data.p)), S(data.nstrata)
    {
        const Truncation& tr = m.trunc;
        for (int s = 0; !tr.none() && s < S; s++)
            for (int x = tr.start[s] + 1; x < tr.start[s + 1]; x++) pieces.push_back(x);
        std::stable_sort(pieces.begin(), pieces.end(),
                         [&](int a, int b) { return tr.first[a] < tr.first[b]; });
        owner.resize(tr.none() ? 0 : tr.first.size());
        for (int s = 0; !tr.none() && s < S; s++)
            for (int x = tr.start[s]; x < tr.start[s + 1]; x++) owner[x] = s;
    }

    /* The sums at the event times of the distinct times k0 .. k1 - 1 into
     * sums with C_s from 0 at k0, and C_s at k1 into C (S x M).  The sums
     * being linear in C_s, those of C_s at k0 follow from G_s(e) H_s(e),
     * which go, when gh is given, to gh[(e - events_before(k0)) * S + s]. */
    void walk(int k0, int k1, std::vector<double>& sums, double* Cend, double* gh) const
    {
        const Truncation& tr = m.trunc;
        std::vector<double> C((std::size_t) S * M, 0.0), G(S, 1.0), H(S, 1.0), v(M), term(M);
        const int e0 = events_before_time(t, m, k0);
        TermTotal total(S, M);
        auto retake = [&](int s) {
            const double gh = G[s] * H[s];
            for (int y = 0; y < M; y++) term[y] = gh * C[(std::size_t) s * M + y];
            total.set(s, term.data());
        };
        /* the pieces of H_s taken in by the events before k0 */
        const int e_in = k0 > 0 ? m.events_before(k0 - 1) : 0;
        std::size_t next = 0;
        while (k0 > 0 && next < pieces.size() && tr.first[pieces[next]] <= e_in) next++;
        for (int s = 0; !tr.none() && s < S; s++)
            H[s] = tr.value[tr.piece_of(s, k0 > 0 ? e_in : 0)];
        if (k0 > 0) G = survivals_before(k0);
        Pace pace;
        for (int k = k0; k < k1; k++) {
            const int a = t.first[k], b = t.first[k + 1];
            pace.step((std::size_t) M * (b - a));
            auto censorings = [&] {
                for (int i = a; i < b; i++) {
                    const int s = data.st(i);
                    if (data.censored(i) && m.Gown[i] != G[s]) {
                        G[s] = m.Gown[i];
                        retake(s);
                    }
                }
            };
            auto events = [&] {
                const int e = m.events_before(k);
                for (; next < pieces.size() && tr.first[pieces[next]] <= e; next++) {
                    H[owner[pieces[next]]] = tr.value[pieces[next]];
                    retake(owner[pieces[next]]);
                }
                if (e < m.events_through(k)) {
                    for (int y = 0; y < M; y++) sums[(std::size_t) e * M + y] += total.value(y);
                    for (int s = 0; gh && s < S; s++)
                        gh[(std::size_t)(e - e0) * S + s] = G[s] * H[s];
                }
                for (int j = a; j < b; j++) {
                    if (!carries_weight(data, m, j)) continue;
                    const int s = data.st(j);
                    packed_row(data, j, v.data());
                    const double f = data.wt(j) * r[j] / (m.Gown[j] * m.Town_at(j));
                    for (int y = 0; y < M; y++) C[(std::size_t) s * M + y] += f * v[y];
                    retake(s);
                }
            };
            in_tie_order(m, censorings, events);
        }
        std::copy(C.begin(), C.end(), Cend);
    }

private:
    const Data& data;
    const Times& t;
    const Model& m;
    const std::vector<double>& r;
    const int M, S;
    std::vector<int> pieces;  // pieces after each stratum's first, by first event time
    std::vector<int> owner;   // the stratum of each piece

    /* G_s of every stratum once the distinct times before k are walked:
     * the survival of the stratum's last censored subject before k, 1
     * before any; a walk back from k that ends once every stratum is
     * found. */
    std::vector<double> survivals_before(int k) const
    {
        std::vector<double> G(S, 1.0);
        std::vector<char> found(S, 0);
        int left = S;
        Pace pace;
        for (int i = t.first[k] - 1; i >= 0 && left > 0; i--) {
            pace.step();
            const int s = data.st(i);
            if (data.censored(i) && !found[s]) {
                G[s] = m.Gown[i];
                found[s] = 1;
                left--;
            }
        }
        return G;
    }
};

/* The competing-event part of the sums (KmCompWalk) in blocks of time on
 * the data's threads, when the strata are few enough for each block to
 * keep G_s H_s at its event times: each block's sums from C_s = 0, and
 * then at its event times those of the C_s of the blocks before it. */
void km_comp_sums(const Data& data, const Times& t, const Model& m, const std::vector<double>& r,
                  std::vector<double>& sums)
{
    const int M = packed_size(data.p), S = data.nstrata;
    const KmCompWalk walk(data, t, m, r);
    TimeBlocks blocks = time_blocks(t, data.threads, 0, t.K);
    if ((std::size_t) S * m.E > (std::size_t) data.n) blocks = time_blocks(t, 1, 0, t.K);
    const int B = blocks.count();
    const std::size_t width = (std::size_t) S * M;
    std::vector<double> C((std::size_t) B * width);
    std::vector<std::vector<double>> gh(B);
    run_shares(B, [&](int b) {
        const int k0 = blocks.bound[b], k1 = blocks.bound[b + 1];
        if (b > 0)
            gh[b].resize(
                (std::size_t)(events_before_time(t, m, k1) - events_before_time(t, m, k0)) * S);
        walk.walk(k0, k1, sums, &C[b * width], b > 0 ? gh[b].data() : nullptr);
    });
    if (B == 1) return;
    /* C[b]: the C_s at the start of block b */
    for (int b = B - 1; b >= 1; b--) std::copy(&C[(b - 1) * width], &C[b * width], &C[b * width]);
    for (int b = 2; b < B; b++)
        for (std::size_t y = 0; y < width; y++) C[b * width + y] += C[(b - 1) * width + y];
    run_shares(B - 1, [&](int x) {
        const int b = x + 1, e0 = events_before_time(t, m, blocks.bound[b]);
        const int e1 = events_before_time(t, m, blocks.bound[b + 1]);
        for (int e = e0; e < e1; e++)
            for (int s = 0; s < S; s++) {
                const double f = gh[b][(std::size_t)(e - e0) * S + s];
                const double* c = &C[b * width + (std::size_t) s * M];
                for (int y = 0; y < M; y++) sums[(std::size_t) e * M + y] += f * c[y];
            }
    });
}

/* Kaplan-Meier: the competing residual of every competing subject j with a
 * later event time,
 *   A_j = r_j / (G_s(k_j) H_s(X_j)) sum_{e > k_j} G_s(e) H_s(e) dL(e) (z_j - zbar(e)),
 * into row Context::comp_row(j) of A (by rows), by a backward walk over each stratum's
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
        m.trunc.pieces(
            s, from, to,
            [&](double h, int e0, int e1) {
                const double gh = G * h;
                T[0] += gh * (es.PL0[e1] - es.PL0[e0]);
                for (int a = 0; a < p; a++)
                    T[1 + a] +=
                        gh * (es.PL1[(std::size_t) e1 * p + a] - es.PL1[(std::size_t) e0 * p + a]);
            },
            &near);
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
                const int j = list[x], row = c.comp_row(j);
                if (row < 0) continue;
                const double f = moments.r[j] / (m.Gown[j] * m.Town_at(j));
                for (int a = 0; a < p; a++)
                    A[(std::size_t) row * p + a] = f * (data.z(j, a) * T[0] - T[1 + a]);
            }
            /* the event time here, when it sees this time's censorings;
             * else the walk takes it with the survival before them */
            take(G, seen, ea);
            cursor = seen;
        }
    }
}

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
        c.m.trunc.pieces(
            s, e0, e1,
            [&](double h, int a0, int a1) {
                const double L0 = es.PL0[a1] - es.PL0[a0], gh = G * h;
                for (int a = 0; a < p; a++) {
                    const double L1 =
                        es.PL1[(std::size_t) a1 * p + a] - es.PL1[(std::size_t) a0 * p + a];
                    out[a] += gh * (C[1 + a] * L0 - C[0] * L1);
                }
            },
            &near);
    }
    void censor(int i) { G = c.m.Gown[i]; }
    void add(int j)
    {
        const double f = c.data.wt(j) * moments.r[j] / (c.m.Gown[j] * c.m.Town_at(j));
        C[0] += f;
        for (int a = 0; a < c.data.p; a++) C[1 + a] += f * c.data.z(j, a);
    }
};

/* The family: its operations by the running forms above. */
class KmFamily final : public CensoringFamily {
public:
    FamilyKind kind() const override { return FamilyKind::kaplan_meier; }
    bool build_model(Context& c, const std::vector<double>*, double&,
                     fg::StatusList&) const override
    {
        km_model(c.data, c.t, c.m);
        return true;
    }
    void finish_model(Context&) const override {}
    void competing_sums(const Context& c, Moments& moments) const override
    {
        km_comp_sums(c.data, c.t, c.m, moments.r, moments.sums);
    }
    void competing_residuals(const Context& c, const Moments& moments, const EventSums& es,
                             std::vector<double>& A, std::vector<double>&) const override
    {
        km_comp_residuals(c, moments, es, A);
    }
    void censoring_correction(const Context& c, const Moments& moments, const EventSums& es,
                              const std::vector<double>& A, const std::vector<double>&,
                              const std::vector<double>&, std::vector<double>& s) const override
    {
        pairings(c, moments, es, A, true, s);
    }
    void entry_correction(const Context& c, const Moments& moments, const EventSums& es,
                          const std::vector<double>& A, std::vector<double>& s) const override
    {
        pairings(c, moments, es, A, false, s);
    }
    /* no censoring coefficients, so nothing to test */
    bool censoring_information(const Context&, bool, std::vector<double>& omega_inv,
                               fg::StatusList&) const override
    {
        omega_inv.clear();
        return true;
    }
    bool strict_information(const Data& data) const override { return data.strata != nullptr; }
    fg::Status not_converged(const Data& data) const override
    {
        return data.strata ? fg::Status::km_strata_not_converged : fg::Status::km_not_converged;
    }
    void influence_columns(const Context& c, const HazardInputs& in, const int* cols, int count,
                           const std::function<void(int, const double*)>& store) const override
    {
        km_influence_columns(c, in, cols, count, store);
    }

private:
    /* alpha' from the running sums of KmScoreAlpha, for either correction */
    static void pairings(const Context& c, const Moments& moments, const EventSums& es,
                         const std::vector<double>& A, bool censoring, std::vector<double>& s)
    {
        add_score_pairings(
            c, A, censoring,
            [&](int st, auto run) {
                KmScoreAlpha alpha(c, moments, es, st);
                run(alpha);
            },
            s);
    }
};

}  // namespace

const CensoringFamily& km_family()
{
    static const KmFamily family;
    return family;
}

}  // namespace fgs
