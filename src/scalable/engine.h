/*
 * The scalable engine: the Fine-Gray fit with Kaplan-Meier, stratified
 * Kaplan-Meier, Cox and stratified Cox censoring weights, computed in
 * double precision with running sums over the time-sorted data instead of
 * subject-by-time matrices.
 *
 * Notation (subjects i sorted by time, distinct times u_0 < ... < u_{K-1},
 * k_i the index of subject i's own time, event times e = 0 .. E-1 the
 * distinct times with an event of the cause of interest):
 *   w_i(k)   weight of subject i in the risk set at u_k: 1 while k <= k_i
 *            (0 at k_i itself when the censoring survival there is 0), and
 *            G_i(u_k) / G_i(u_{k_i}) after k_i for a competing event, or
 *            with Data::cens_left G_i(u_k-) / G_i(u_{k_i}-), both survivals
 *            at their left limits;
 *   G_i      the censoring survival of subject i: the (stratum's)
 *            Kaplan-Meier curve, or exp(-rc_i Lc_s(t)) with the Breslow
 *            hazard Lc_s of i's stratum and rc_i = exp(zc_i' gamma);
 *   r_i      exp(z_i' beta);  S0, S1, S2 the weighted sums at an event time;
 *   c_i      the case weight of subject i (1 without weights): every sum
 *            over subjects weighs subject i by c_i (S_k = sum c_i w_i r_i
 *            z_i^k, the event counts d(e), the censoring curves and the
 *            censoring Cox fit), and each influence row is c_i times the
 *            subject's term per unit of weight.  Subjects of weight 0 are
 *            left out before anything is computed (engine.cpp);
 *   sh_i     the square share of subject i (Data::square_share): a sum of
 *            squares (or products) of influence rows over the subjects
 *            takes subject i's sh_i times.  Sampling weights: sh_i = 1,
 *            each row one subject's influence.  Frequency weights: the row
 *            stands for c_i subjects whose influences are equal, row / c_i
 *            each, so that their squares add to row^2 / c_i: sh_i = 1 /
 *            c_i.  The sum of the rows of a cluster, which holds every copy
 *            of its rows, is squared as it is;
 *   dL(e)    = d(e) / S0(e), the jump of the baseline hazard, q = dL / S0.
 * Kaplan-Meier weights factorise, G(t) / G(own time), so every weighted
 * sum is a running sum.  Cox weights do not; their competing-event parts
 * are sums over (competing subject, later event time) pairs, taken once
 * per stretch of event times over which the subject's weight is constant
 * (cox_pairs.cpp).
 *
 * Event-time bounds of a distinct time k: events_before(k) event times lie
 * strictly before u_k, events_through(k) at or before it.
 *
 * Every call standardises the covariates (standard.h): the engine works
 * on centred columns multiplied by powers of two, and takes and returns
 * coefficients, variances and influence on the caller's scale.
 *
 * Ties of censorings with other times.  The weights see the censorings at
 * u_k from the event time at u_k on, or, with Data::cens_left (the left
 * limits, G(t-)), from the next event time on: a censoring tied with an
 * event then comes after it.  Either way a subject at u_k is in the
 * censoring risk set at u_k, and its censoring martingale ends once the
 * censorings at u_k are counted; Model::cens_seen_from(k) is the first
 * event time that sees them, and in_tie_order() runs the two parts of a
 * distinct time in the order of the convention.
 *
 * DEVELOPING.md at the top of the repository lists the engine's files,
 * the data flow through them, the censoring families (censoring_family.h)
 * and the route table (routes.h); the derivations of the running forms
 * are in NOTES.md beside this file.
 */
#ifndef KETUMO_SCALABLE_ENGINE_H
#define KETUMO_SCALABLE_ENGINE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../status.h"

namespace fgs {

/* One call's input, which the engine trusts to meet these preconditions
 * (the .Call layer, read_data() in r_calls.cpp, checks them once; the
 * C++ tests and fuzzers give only such data): n >= 1; times finite and
 * ascending; Z (n x p) and Zc (n x pc) column-major as R stores them, every
 * entry finite (a NaN would make each risk-set sum it enters NaN, which no
 * test on the sums can tell from an empty risk set); strata codes 0 ..
 * nstrata - 1 or none; case weights (finite, >= 0, some positive) or none
 * (all 1); entry times (finite, each below the subject's time) or none.
 *
 * Several rows per subject (counting-process data): each row is a member
 * of the risk sets over (entry, time] as a subject entering late is; a
 * row that another row of its subject follows has cause -1 (at risk only:
 * its end is neither an event nor a censoring), and a row that follows
 * another is marked in joined (its start is no entry of the entry
 * distribution, though the row is counted under observation from it).
 * Every risk set, censoring risk set and product-limit count over rows
 * then equals that over the subjects, one row covering each time of a
 * subject's follow-up, and each row's influence is its part of its
 * subject's, summed by the caller's clusters.  Case weights, strata and
 * clusters are the subject's on each of its rows. */
struct Data {
    int n = 0, p = 0, pc = 0, nstrata = 1;
    int threads = 1;  // for the pair sums and hazard columns of the Cox models
    bool cox = false;
    bool exact_pairs = false;  // Cox: every pair sum exact instead of by series (cox_series.h)
    bool cens_left = false;    // the weights take the censoring survivals at their left limits
    const double* time = nullptr;
    const int* cause = nullptr;
    const double* Z = nullptr;
    const double* Zc = nullptr;
    const int* strata = nullptr;
    const double* weight = nullptr;
    bool frequency = false;  // the weights count subjects (sh_i = 1 / c_i); needs weight
    const double* entry = nullptr;
    const int* joined = nullptr;  // per row: 1 when it follows a row of its subject; needs entry
    /* regression strata: codes 0 .. nrstrata - 1 per row, or none; each
     * stratum has its own risk sets and baseline hazard, the censoring
     * model being that of all the rows.  rstratum >= 0 marks the view of
     * one stratum (strata.cpp), whose risk scores are 0 outside it. */
    const int* rstrata = nullptr;
    int nrstrata = 1;
    int rstratum = -1;
    /* centres subtracted from the columns of Z and Zc as they are read,
     * and the powers of two the differences are then multiplied by (null:
     * neither; the factors are given whenever the centres are), so that
     * the standardised covariates need no copy */
    const double* zmid = nullptr;
    const double* zmul = nullptr;
    const double* zcmid = nullptr;
    const double* zcmul = nullptr;

    double z(int i, int a) const
    {
        const double v = Z[(std::size_t) a * n + i];
        return zmid ? (v - zmid[a]) * zmul[a] : v;
    }
    /* the columns of Zc that the data carry: those of a Cox censoring model */
    int zc_columns() const { return cox ? pc : 0; }
    double wt(int i) const { return weight ? weight[i] : 1.0; }
    /* sh_i of the notation: 1, or 1 / c_i for frequency weights (c_i > 0,
     * the subjects of weight 0 being left out) */
    double square_share(int i) const { return frequency ? 1.0 / weight[i] : 1.0; }
    double zc(int i, int c) const
    {
        const double v = Zc[(std::size_t) c * n + i];
        return zcmid ? (v - zcmid[c]) * zcmul[c] : v;
    }
    int st(int i) const { return strata ? strata[i] : 0; }
    /* whether row i is in the risk sets of the view's regression stratum */
    bool in_view(int i) const { return rstratum < 0 || rstrata[i] == rstratum; }
    /* whether row i's start is an entry of the entry distribution */
    bool enters(int i) const { return !joined || !joined[i]; }
    bool censored(int i) const { return cause[i] == 0; }
    bool competing(int i) const { return cause[i] > 1; }
};

/* Distinct times: subjects first[k] .. first[k+1] - 1 share time u_k;
 * with delayed entry, the subjects in ascending order of entry. */
struct Times {
    int K = 0;
    std::vector<int> kidx;
    std::vector<int> first;
    std::vector<int> by_entry;  // empty without delayed entry
    std::vector<double> entry;  // their entry times, read in sequence by the walks in that order
};

/* The truncation factor H_s of each stratum at the event times, a step
 * function of the event time index: value[x] on the event times
 * first[x] .. first[x + 1] - 1 (the stratum's last piece up to E), the
 * pieces of stratum s at start[s] .. start[s + 1] - 1, the first at event
 * time 0.  Without delayed entry there are no pieces and H is 1. */
struct Truncation {
    std::vector<int> start, first;
    std::vector<double> value;

    bool none() const { return start.empty(); }
    /* f(h, a, b) for each stretch a .. b - 1 of the event times e0 .. e1 - 1
     * over which H_s is h: once with h = 1 and (e0, e1) without delayed
     * entry, not at all for e0 >= e1 with it.  near: as for piece_of. */
    template <class F>
    void pieces(int s, int e0, int e1, F f, int* near = nullptr) const
    {
        if (none()) {
            f(1.0, e0, e1);
            return;
        }
        for (int x = piece_of(s, e0, near); e0 < e1; x++) {
            const int b = x + 1 < start[s + 1] ? std::min(first[x + 1], e1) : e1;
            f(value[x], e0, b);
            e0 = b;
        }
    }
    /* The piece of stratum s that holds event time e: the last whose first
     * event time is at or before e (the first piece's is 0).  near, when
     * given, holds the piece found last and is set to this one; a walk
     * that asks of neighbouring event times finds it a few steps from
     * there, and only otherwise are the pieces searched. */
    int piece_of(int s, int e, int* near = nullptr) const
    {
        const int lo = start[s], hi = start[s + 1];
        const auto holds = [&](int x) {
            return first[x] <= e && (x + 1 == hi || first[x + 1] > e);
        };
        if (near && *near >= lo && *near < hi) {
            int x = *near;
            for (int step = 0; step < 4 && !holds(x); step++) x += first[x] > e ? -1 : 1;
            if (holds(x)) return *near = x;
        }
        const int x =
            (int) (std::upper_bound(first.begin() + lo, first.begin() + hi, e) - first.begin()) - 1;
        if (near) *near = x;
        return x;
    }
};

/* Why a Newton-Raphson iteration stopped: newton_raphson's outcomes
 * (newton.cpp) and out_of_range, set by its callers for a converged
 * iterate whose risk-set sums or variance outputs leave the range in
 * which they are exact. */
enum class NewtonStop {
    converged,     // the largest step at most conv_tol
    singular,      // the LU inverse of the information failed or its determinant is 0
    small_det,     // |det| below the rules' floor
    collapsed,     // a Cholesky pivot below collapse_tol of the information at zero
    not_finite,    // a step left the finite numbers
    max_iter,      // max_iter steps without convergence
    out_of_range,  // set by the callers, as above
    no_dimension   // no coefficients
};

/* The outcome, with the iterate at which the information was last
 * evaluated and that information (dim x dim, row-major), from which the
 * caller can tell which coefficient ran off or which columns made it
 * singular. */
struct NewtonOutcome {
    bool converged = false;
    NewtonStop stop = NewtonStop::no_dimension;
    int steps = 0;
    std::vector<double> iterate, info;
};

/* A value for each censored subject, read and written by the subject's
 * index as a vector of n values would be, stored for the censored
 * subjects only: a subject's place among them is counted from a bit per
 * subject and the count of the censored before each 64 (8 bytes for
 * each censored subject and 0.19 for each subject, where a vector of n
 * would take 8 for each).  Only censored subjects may be asked for. */
class CensoredValues {
public:
    /* every censored subject of data at value */
    void assign(const Data& data, double value)
    {
        const std::size_t words = ((std::size_t) data.n + 63) / 64;
        bits.assign(words, 0);
        before.assign(words, 0);
        int count = 0;
        for (std::size_t w = 0; w < words; w++) {
            before[w] = count;
            for (int i = (int) (64 * w); i < data.n && i < (int) (64 * (w + 1)); i++)
                if (data.censored(i)) bits[w] |= std::uint64_t(1) << (i & 63);
            count += __builtin_popcountll(bits[w]);
        }
        values.assign(count, value);
    }
    double& operator[](int i) { return values[place(i)]; }
    double operator[](int i) const { return values[place(i)]; }

private:
    std::size_t place(int i) const
    {
        const std::uint64_t below = (std::uint64_t(1) << (i & 63)) - 1;
        return (std::size_t)(before[i >> 6] + __builtin_popcountll(bits[i >> 6] & below));
    }
    std::vector<std::uint64_t> bits;
    std::vector<int> before;
    std::vector<double> values;
};

/* Event times and the censoring model, evaluated once.  The values "at
 * the own time" of a subject (Gown, Lown, Zown, Hown) are those its
 * weight sees there: after the censorings at its time, or with the left
 * limits before them -- except for a censored subject, whose values are
 * always those after its time's censorings, the curve it carries on. */
struct Model {
    bool cens_left = false;  // Data::cens_left
    /* per subject */
    std::vector<char> gpos;     // G_i at its own time, as its weight sees it, > 0
    std::vector<char> event;    // cause 1 and gpos: counted as an event
    std::vector<double> Gown;   // G_i at its own time
    std::vector<double> rc;     // censoring risk score (Cox only)
    std::vector<double> Lown;   // Cox: Lc_s at the own time
    std::vector<double> Zown;   // Cox: sum_{l <= own} zcbar_s(l) dLc_s(l), n x pc
    std::vector<double> Uc;     // Cox: censoring score residual, n x pc
    std::vector<double> Hown;   // Hc_s at the own time: the running sum of dLc_s / Y
    std::vector<double> Hdone;  // left limits only: Hc_s after the censorings at the own time
    std::vector<double> Hent;   // delayed entry only: Hc_s at the entry time
    std::vector<int> ein;       // delayed entry only: event times at or before the entry
    std::vector<double> Town;   // delayed entry only: truncation factor H_s at the own time
    CensoredValues Y;           // censored subjects: risk-set size (weighted count or S0c)
    CensoredValues ncens;       // censored subjects: weighted censorings at the time in the stratum
    /* event times */
    int E = 0;
    std::vector<int> ek;           // distinct-time index of event time e
    std::vector<int> count;        // per distinct time k: event times with index <= k
    std::vector<double> n_events;  // weighted count of the events at e
    Truncation trunc;              // H_s at the event times
    /* censoring Cox model */
    std::vector<double> gamma;
    std::vector<double> omega;  // information at gamma, pc x pc
    NewtonOutcome gamma_fit;    // the iteration that fitted gamma (none when gamma was given)

    /* rc, Hent, ein and Town of subject i, as the model holds them or,
     * where it does not (a Kaplan-Meier model; no delayed entry), 1, 0, 0
     * and 1: without them the arrays would take 28 bytes a subject for
     * constants. */
    double rc_at(int i) const { return rc.empty() ? 1.0 : rc[i]; }
    double Hent_at(int i) const { return Hent.empty() ? 0.0 : Hent[i]; }
    int ein_at(int i) const { return ein.empty() ? 0 : ein[i]; }
    double Town_at(int i) const { return Town.empty() ? 1.0 : Town[i]; }
    /* Hc_s once the censorings at subject i's time are counted, where its
     * censoring martingale ends: Hown but for the left limits. */
    double Hdone_at(int i) const { return Hdone.empty() ? Hown[i] : Hdone[i]; }

    int events_through(int k) const { return count[k]; }
    int events_before(int k) const
    {
        const int c = count[k];
        return c > 0 && ek[c - 1] == k ? c - 1 : c;
    }
    /* The first event time that sees the censorings at the distinct time
     * k: the one at u_k, or with the left limits the next one. */
    int cens_seen_from(int k) const { return cens_left ? events_through(k) : events_before(k); }
};

/* The two parts of a distinct time in the order the weights see them:
 * censorings() the censorings there and the censoring martingales that
 * end there, events() its event time and the competing events whose
 * weights start after it -- the censorings first, or with the left limits
 * last. */
template <class C, class F>
void in_tie_order(const Model& m, C censorings, F events)
{
    if (m.cens_left) {
        events();
        censorings();
    } else {
        censorings();
        events();
    }
}

/* The censoring survival of a stratum after the censorings at a distinct
 * time, from its subjects there, list[x0 .. x1): a censored one's Gown,
 * else (none is censored) any one's. */
inline double survival_after(const Data& data, const Model& m, const int* list, int x0, int x1)
{
    for (int x = x0; x < x1; x++)
        if (data.censored(list[x])) return m.Gown[list[x]];
    return m.Gown[list[x0]];
}

/* Subjects of each stratum in time order: list[start[s] .. start[s+1]);
 * with delayed entry the same in order of entry, by_entry, their entry
 * times in that order, entry, and each subject's place in list, time_pos
 * (all three empty without): a walk in order of entry reads entry in
 * sequence, and what it leaves for the walk in time order it writes at
 * time_pos, where that walk reads it in sequence. */
struct Members {
    std::vector<int> start, list;
    std::vector<int> by_entry, time_pos;
    std::vector<double> entry;
};

/* The moments at the event times for one beta.  The packed sums are work
 * space, kept so that the iterations of a fit reuse their memory. */
struct Moments {
    std::vector<double> r;      // n risk scores
    std::vector<double> s0;     // E
    std::vector<double> zbar;   // E x p
    std::vector<double> sums;   // E x M packed risk-set sums
    std::vector<double> scomp;  // Cox: E x M competing-event part of the sums
    std::vector<double> score;  // p
    std::vector<double> info;   // p x p
};

/* Layout of the packed sums: s0, s1 (p), s2 upper triangle. */
inline int packed_size(int p)
{
    return 1 + p + p * (p + 1) / 2;
}

/* Walks in order of entry meet the subjects at random in time order, where
 * their data lie: they ask the cache for the data of the subject
 * entry_ahead places on while they work on the current one, so that the
 * loads overlap instead of waiting one after the other.  fetch(array, i)
 * asks for array[i] (nothing for a null array: data not given). */
constexpr int entry_ahead = 16;
template <class T>
[[gnu::always_inline]] inline void fetch(const T* array, std::size_t i)
{
    if (array) __builtin_prefetch(array + i);
}
/* Subject i's covariates, case weight and stratum.  The functions that only
 * fetch are inlined wherever they are called: taken as calls, the compiler
 * finds them free of effects and drops them. */
[[gnu::always_inline]] inline void fetch_subject(const Data& data, int i)
{
    for (int a = 0; a < data.p; a++) fetch(data.Z, (std::size_t) a * data.n + i);
    fetch(data.weight, i);
    fetch(data.strata, i);
}

/* Packed covariate products of subject i (packed_row) or of the p values
 * z (packed_products): 1, z, upper triangle of z z'. */
void packed_row(const Data& data, int i, double* v);
void packed_products(const double* z, int p, double* v);

/* Dense linear algebra on small matrices, double. */
bool lu_inverse(const std::vector<double>& a, int m, std::vector<double>& inv, double& det,
                double rel_tol);

/* Outcome of a fit. */
struct Result {
    bool converged = false;
    fg::StatusList status;  // what went wrong, in order (empty: nothing)
    int iterations = 0;
    std::vector<double> beta;
    bool has_variance = false;
    std::vector<double> beta_var, var, beta_if, info;
    std::vector<double> robust_var;  // crossproduct of the (cluster sums of the) rows of beta_if
    std::vector<double> event_time, cum_haz, cum_haz_se;
    std::vector<int> cum_haz_stratum;      // regression strata: the stratum of each hazard entry
    std::vector<double> gamma, gamma_var;  // censoring Cox coefficients, inverse information
    double cens_det_flag = 1.0;
    std::vector<double> timing;  // seconds: censoring, regression, variance
    std::vector<double> s2, C;  // clustered hazard moments (hazard_cluster_moments), when asked for
    int weight_lost = 0;  // competing subjects whose weight cannot carry on (entry distribution 0)
    /* the iterations of the coefficients and of the censoring Cox model
     * (the latter's stop no_dimension when there is none), kept so that a
     * failure can be traced to its column */
    NewtonOutcome regression_fit, censoring_fit;
    bool out_of_range = false;  // failed: outputs beyond the double range on the caller's scale
};

/* Clusters of the subjects: codes 0 .. count - 1, one per subject, or
 * none (code null: each subject its own cluster). */
struct Clusters {
    const int* code = nullptr;
    int count = 0;
};

/* clusters: with a code, the fit's variance stage adds the clustered
 * moments of the hazard's influence (Result::s2 and C) and clusters the
 * robust variance; influence false: the coefficient influence is not
 * kept in the result once the robust variance is formed from it. */
struct Options {
    bool variance = true;
    bool correction = true;
    bool influence = true;
    Clusters clusters;
};

/* The whole fit.  Like hazard() and risk_set_sums(), it throws
 * fg::Interrupted at a safe point (threads.h) once the user has
 * interrupted R, and rethrows the first exception of any of its worker
 * threads, their threads joined and their memory released. */
Result fit(const Data& data, const Options& opt);

/* Outcome of the hazard for a given beta and coefficient influence. */
struct HazardResult {
    bool ok = false;
    fg::StatusList status;  // what went wrong, in order (empty: nothing)
    std::vector<double> event_time, cum_haz, cum_haz_se;
    std::vector<double> influence;  // n x length(which), column-major
    std::vector<double> beta_if;    // the coefficient influence (n x p by rows), when asked for
    std::vector<double> s2, C;      // clustered moments (E, E x p row-major), when asked for
    std::vector<double> gamma, gamma_var;
    double cens_det_flag = 1.0;
};

/* The cumulative hazard at beta, its standard error at every event time
 * (when se) and its influence at the event times listed (0-based, any
 * order), for the coefficient influence beta_if (n x p, row-major; empty:
 * the one of a fit at beta, from the score influence), and with clusters
 * the clustered moments s2 and C of that influence at every event time
 * (hazard_cluster_moments); with influence, the coefficient influence of a
 * fit at beta, as fit() gives it, into beta_if.  The censoring Cox model
 * is refitted from zero unless gamma is given. */
HazardResult hazard(const Data& data, const std::vector<double>& beta,
                    const std::vector<double>* gamma, const std::vector<double>& beta_if,
                    bool correction, bool se, const std::vector<int>& which,
                    const Clusters* clusters = nullptr, bool influence = false);

/* The weighted risk-set sums at the event times for one beta, of the
 * covariates as given (neither centred nor scaled): S0 (E), S1 (E x p, row-major) and S2
 * (E x p x p, row-major), with the event times, the events counted at each
 * and the per-subject flag of an event of the cause of interest. */
struct SumsResult {
    bool ok = false;
    fg::StatusList status;  // what went wrong, in order (empty: nothing)
    std::vector<double> event_time, n_events, s0, s1, s2;
    std::vector<char> event;
    std::vector<double> gamma;
    double cens_det_flag = 1.0;
};

/* The risk-set sums at beta; the censoring Cox model is refitted from zero
 * unless gamma is given. */
SumsResult risk_set_sums(const Data& data, const std::vector<double>& beta,
                         const std::vector<double>* gamma);

/* ---- internals shared by the engine's files ---- */

/* Stretches of event times over which a stratum's censoring hazard is
 * constant, for every stratum; the first of a stratum starts at event
 * time 0. */
struct Segments {
    std::vector<int> start;      // per stratum s: offsets into seg_first
    std::vector<int> seg_first;  // first event time of each segment
    std::vector<double> lambda;  // Lc_s on the segment
    std::vector<double> zc;      // sum_{l <= e} zcbar_s(l) dLc_s(l) on the segment, x pc
    std::vector<double> hc;      // Hc_s on the segment
    std::vector<double> trunc;   // H_s on the segment (empty without delayed entry)
    int of(int s, int e) const;  // the segment of stratum s holding event time e
};
Segments make_segments(const Data& data, const Times& times, const Model& model);

/* The subjects in ascending order of entry, ties in time order
 * (truncation.cpp). */
std::vector<int> entry_order(const Data& data);

/* A stratum's entry values in descending order with the product of the
 * truncation factors from each on, P(v) = prod_{v' >= v} (1 - a(v') /
 * N(v')): of the data and the times alone, for every stratum
 * (truncation.cpp). */
struct EntryProducts {
    std::vector<double> v, P;
};
std::vector<EntryProducts> entry_products(const Data& data, const Times& times);

/* With delayed entry, ein, Town and trunc of the model, from its event
 * times and the products (truncation.cpp). */
void truncation_model(const Data& data, const Times& times,
                      const std::vector<EntryProducts>& products, Model& model);

class CensoringFamily;
/* The censoring family of data, chosen once (routes.cpp). */
const CensoringFamily& censoring_family(const Data& data);

/* Everything a variance or hazard computation reads about one fit. */
struct Context {
    const Data& data;
    const CensoringFamily& family;  // censoring_family(data)
    Times t;
    Model m;
    Segments seg;
    Members members;
    std::vector<std::vector<int>> comps;  // competing subjects with a later event time, by stratum
    std::vector<int> comp_pos;            // per subject: its place in comps of its stratum, or -1
    std::vector<int> comp_first;          // per stratum: the row of comps[s][0] in comp_row (S + 1)
    std::vector<double>
        centre;  // the centres of the columns of Z, in the units Data::z reads (p; empty: none)
    /* regression strata: the view of each stratum (strata.cpp), whose
     * moments evaluate() sums into the score and information; a view
     * holds a copy of every member above (make_strata_views), so a
     * member added here is added there too */
    std::vector<const Context*> views;
    explicit Context(const Data& data) : data(data), family(censoring_family(data)) {}
    /* The row of subject j among the competing subjects of comps, stratum
     * after stratum (-1 for a subject not among them): the rows of the
     * competing residuals A, which no other subject has. */
    int comp_row(int j) const
    {
        return comp_pos[j] < 0 ? -1 : comp_first[data.st(j)] + comp_pos[j];
    }
    std::size_t comp_rows() const { return (std::size_t) comp_first.back(); }
};

/* Builds times, censoring model (fitting the Cox model from zero unless
 * gamma is given), segments and member lists; false, with its outcome,
 * when the censoring Cox model cannot be fitted. */
bool build_context(Context& c, const std::vector<double>* gamma, double& det_flag,
                   fg::StatusList& status);

/* The moments at beta, and the packed risk-set sums at each event time
 * (E x packed_size(p)) into packed when given. */
void evaluate(const Context& c, const std::vector<double>& beta, Moments& moments,
              std::vector<double>* packed = nullptr);

/* Regression strata (strata.cpp): the per-stratum views of the context
 * c, each sharing c's times and censoring model, with its events only
 * (Model::event, n_events) and, through Data::rstratum, its risk scores
 * only; views holds their data, contexts the views, which c.views lists. */
struct StrataViews {
    std::vector<std::unique_ptr<Data>> data;
    std::vector<std::unique_ptr<Context>> contexts;
};
void make_strata_views(Context& c, StrataViews& views);

/* The sums over the views of c of the score and information at beta into
 * moments, with the S0 of each stratum at its own event times (all
 * positive for a fit in range) in moments.s0. */
void strata_moments(const Context& c, const std::vector<double>& beta, Moments& moments);

/* Per event time e: dL, q = dL / S0, and the running sums before e of
 * dL (PL0, E + 1), zbar dL (PL1, (E + 1) x p) and q (Mq, E + 1). */
struct EventSums {
    std::vector<double> dL, q, PL0, PL1, Mq;
};
EventSums event_sums(const Model& m, const Moments& moments, int p);

/* Index bookkeeping of subject i: number of event times at or before its
 * time, and how many of them carry weight 1 for it. */
struct OwnTime {
    int ne;    // event times with u_e <= own time
    int upto;  // event times with weight 1
};
OwnTime own_time(const Times& t, const Model& m, int i);

/* r x for a risk score r (exp(z'beta)) and a sum x over the risk sets a
 * subject has been in: 0 when it has been in none, so that the risk score
 * of a subject outside every risk set, which nothing else uses and which
 * may be out of range (0 or inf), cannot make the product NaN. */
inline double at_risk_product(double r, double x)
{
    return x == 0.0 ? 0.0 : r * x;
}

/* Whether subject j is a competing event whose weight carries on after its
 * own time: its censoring survival there is positive, and so is its
 * truncation factor (0 when the entries after its time leave nobody who
 * entered before it under observation, when the weight has no value). */
inline bool carries_weight(const Data& data, const Model& m, int j)
{
    return data.competing(j) && m.gpos[j] && m.Town_at(j) > 0.0;
}

/* The standard error of the cumulative hazard at every event time and its
 * influence at the event times `which` (either may be skipped), given
 * the score influence s (n x p), its rows times their square shares
 * (shared: s itself for sampling weights), the meat sum_i sh_i s_i s_i',
 * and info^-1. */
struct HazardInputs {
    const Moments& moments;
    const EventSums& es;
    const std::vector<double>& s;
    const std::vector<double>& shared;
    const std::vector<double>& meat;
    const std::vector<double>& info_inv;
    const std::vector<double>& omega_inv;  // Cox with the correction
    bool correction;
};
std::vector<double> hazard_se(const Context& c, const HazardInputs& in);
std::vector<double> hazard_columns(const Context& c, const HazardInputs& in,
                                   const std::vector<int>& which);

/* The clustered moments of the hazard's influence at every event time:
 * s2(e) = sum_g (sum_{i in g} H_i(e))^2 (E) and C(e) = sum_g (sum_{i in
 * g} H_i(e)) B_g (E x p, row-major), B_g the cluster's sum of the
 * coefficient influence rows info^-1 s_i (hazard_clusters.cpp).  cluster:
 * codes 0 .. count - 1, one per subject, or empty for each subject its
 * own cluster.  se, when given: hazard_se, from the same pass where the
 * route has the running sums of unit_moments, else left empty. */
void hazard_cluster_moments(const Context& c, const HazardInputs& in,
                            const std::vector<int>& cluster, int count, std::vector<double>& s2,
                            std::vector<double>& C, std::vector<double>* se = nullptr);

/* Cox: the weighted sums over the competing subjects js of stratum s at
 * every event time, sum_{j: k_j < e} c_j r_j w_j(e) v_j with row(j, v)
 * filling the X entries of v_j; out(e0, e1, totals) is called for
 * consecutive stretches [e0, e1) of event times in ascending order, the
 * last ending at E, on which the totals stand (0 before the first). */
void cox_stratum_sums(const Data& data, const Times& times, const Model& model, const Segments& seg,
                      int s, const std::vector<int>& js, const std::vector<double>& r, int X,
                      const std::function<void(int, double*)>& row,
                      const std::function<void(int, int, const double*)>& out);

/* Cox: competing-event part of the packed sums at every event time (E x
 * M, added into scomp). */
void cox_comp_sums(const Data& data, const Times& times, const Model& model, const Segments& seg,
                   const std::vector<std::vector<int>>& comps, const std::vector<double>& r,
                   std::vector<double>& scomp);

/* Cox: per competing subject j, A_j = r_j sum_{e > own} w_j(e) dL(e)
 * (z_j - zbar(e)) into A (by rows, one for each subject of comps, stratum
 * after stratum, as Context::comp_row; per unit of j's weight), from
 * the running sums PL0 and PL1 of es, and the p x pc matrix
 *   G = sum_j c_j sum_{e > own} a_j(e) (H_j(e) - H_j(own))'. */
void cox_comp_residuals(const Data& data, const Times& times, const Model& model,
                        const Segments& seg, const std::vector<std::vector<int>>& comps,
                        const std::vector<double>& r, const EventSums& es, std::vector<double>& A,
                        std::vector<double>& G);

/* Cox: the competing-event sums of the hazard variance at each event e,
 *   C1 = sum sh_j c_j^2 r_j^2 w_j(e) (M(own) - M(entry) + R_j(e-1)),
 *   C2 = sum sh_j c_j^2 r_j^2 w_j(e)^2,  C3 = sum c_j r_j w_j(e) s_j,
 * M the running sum of q, R_j(e) = sum_{own < e' <= e} w_j q and sh_j the
 * square share (s the shared rows sh_j s_j of the score influence). */
void cox_hazard_sums(const Data& data, const Times& times, const Model& model, const Segments& seg,
                     const std::vector<std::vector<int>>& comps, const std::vector<double>& r,
                     const std::vector<double>& Mq, const std::vector<double>& s,
                     std::vector<double>& C1, std::vector<double>& C2, std::vector<double>& C3);

/* Cox: the weights r_j w_j of competing subject j (risk score r) on the
 * count segments of its stratum from segment g0 on, into w (cox_pairs.cpp). */
void segment_weights(const Model& m, const Segments& seg, int j, double r, int g0, int count,
                     double* w);

/* Cox: r_j R_j(e) of the competing subjects js of stratum s at ascending
 * blocks of event times, each block continuing the walk of the last. */
class HazardWalk {
public:
    HazardWalk(const Data& data, const Times& times, const Model& model, const Segments& seg, int s,
               const std::vector<int>& js, const std::vector<double>& r,
               const std::vector<double>& Mq);
    /* out[x * count + y] for js[x] and event time cols[y] (ascending, not
     * before the previous block's), on the data's threads. */
    void next(const int* cols, int count, std::vector<double>& out);
    /* The same for js[x0 .. x1) only, into out ((x1 - x0) x count), on the
     * calling thread; w is its work space. */
    void rows(int x0, int x1, const int* cols, int count, double* out, std::vector<double>& w);

private:
    const Data& data;
    const Times& t;
    const Model& m;
    const Segments& seg;
    int s;
    const std::vector<int>& js;
    const std::vector<double>& r;
    const std::vector<double>& Mq;
    std::vector<int> g_at;                  // per subject: segment the walk has reached
    std::vector<double> R_at;               // r_j R_j up to the start of that segment
    std::vector<std::vector<double>> wbuf;  // per thread: weights on the segments
};

}  // namespace fgs

#endif
