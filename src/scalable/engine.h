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
 *            G_i(u_k) / G_i(u_{k_i}) after k_i for a competing event;
 *   G_i      the censoring survival of subject i: the (stratum's)
 *            Kaplan-Meier curve, or exp(-rc_i Lc_s(t)) with the Breslow
 *            hazard Lc_s of i's stratum and rc_i = exp(zc_i' gamma);
 *   r_i      exp(z_i' beta);  S0, S1, S2 the weighted sums at an event time.
 * Kaplan-Meier weights factorise, G(t) / G(own time), so every weighted
 * sum is a running sum.  Cox weights do not; their competing-event parts
 * are sums over (competing subject, later event time) pairs, taken once
 * per stretch of event times over which the subject's weight is constant
 * (cox_pairs.cpp).
 */
#ifndef KETUMO_SCALABLE_ENGINE_H
#define KETUMO_SCALABLE_ENGINE_H

#include <cstddef>
#include <string>
#include <vector>

namespace fgs {

/* One call's input: sorted by time; Z (n x p) and Zc (n x pc) column-major
 * as R stores them; strata codes 0 .. nstrata - 1 or none. */
struct Data {
    int n = 0, p = 0, pc = 0, nstrata = 1;
    int threads = 1;  // for the pair sums of the Cox models
    bool cox = false;
    const double* time = nullptr;
    const int* cause = nullptr;
    const double* Z = nullptr;
    const double* Zc = nullptr;
    const int* strata = nullptr;

    double z(int i, int a) const { return Z[(std::size_t) a * n + i]; }
    double zc(int i, int c) const { return Zc[(std::size_t) c * n + i]; }
    int st(int i) const { return strata ? strata[i] : 0; }
    bool censored(int i) const { return cause[i] == 0; }
    bool competing(int i) const { return cause[i] > 1; }
};

/* Distinct times: subjects first[k] .. first[k+1] - 1 share time u_k. */
struct Times {
    int K = 0;
    std::vector<int> kidx;
    std::vector<int> first;
};

/* Event times and the censoring model, evaluated once. */
struct Model {
    /* per subject */
    std::vector<char> gpos;     // G_i at its own time > 0
    std::vector<char> event;    // cause 1 and gpos: counted as an event
    std::vector<double> Gown;   // G_i at its own time
    std::vector<double> rc;     // censoring risk score (1 for Kaplan-Meier)
    std::vector<double> Lown;   // Cox: Lc_s at the own time
    std::vector<double> Zown;   // Cox: sum_{l <= own} zcbar_s(l) dLc_s(l), n x pc
    std::vector<double> Uc;     // Cox: censoring score residual, n x pc
    std::vector<double> Y;      // censored subjects: risk-set size (count or S0c)
    std::vector<double> ncens;  // censored subjects: censorings at the time in the stratum
    /* event times */
    int E = 0;
    std::vector<int> ek;        // distinct-time index of event time e
    std::vector<int> count;     // per distinct time k: event times with index <= k
    std::vector<double> d;      // events at e
    /* per event time and stratum, [e * nstrata + s] */
    std::vector<double> Gev;    // Kaplan-Meier survival
    std::vector<double> Lev;    // Cox cumulative hazard
    std::vector<double> Zev;    // Cox: [(e * nstrata + s) * pc + c]
    /* censoring Cox model */
    std::vector<double> gamma;
    std::vector<double> omega;  // information at gamma, pc x pc
    double omega_det = 0.0;
    int cens_steps = 0;
};

/* The moments at the event times for one beta. */
struct Moments {
    std::vector<double> r;      // n risk scores
    std::vector<double> s0;     // E
    std::vector<double> zbar;   // E x p
    std::vector<double> scomp;  // E x M competing-event part of the sums
    std::vector<double> score;  // p
    std::vector<double> info;   // p x p
};

/* Layout of the packed sums: s0, s1 (p), s2 upper triangle. */
inline int packed_size(int p) { return 1 + p + p * (p + 1) / 2; }

/* Packed covariate products of subject i: 1, z, upper triangle of z z'. */
void packed_row(const Data& d, int i, double* v);

/* Dense linear algebra on small matrices, double. */
bool lu_inverse(const std::vector<double>& a, int m, std::vector<double>& inv, double& det,
                double rel_tol);

/* Outcome of a fit. */
struct Result {
    bool converged = false;
    std::string message;
    int iterations = 0;
    std::vector<double> beta;
    bool has_variance = false;
    std::vector<double> beta_var, var, beta_if, info;
    std::vector<double> event_time, cum_haz, cum_haz_se;
    std::vector<double> gamma;
    double cens_det_flag = 1.0;
    std::vector<double> timing;  // seconds: censoring, regression, variance
};

struct Options {
    bool variance = true;
    bool correction = true;
};

/* The whole fit. */
Result fit(const Data& data, const Options& opt);

/* Influence of every subject on the cumulative hazard at the event times
 * listed (0-based), for the fit whose beta, gamma, beta_if and info are
 * given; n x m, column-major.  Empty on failure of the censoring model. */
std::vector<double> hazard_influence(const Data& data, const std::vector<double>& beta,
                                     const std::vector<double>& gamma,
                                     const std::vector<double>& beta_if,
                                     const std::vector<double>& info,
                                     const std::vector<int>& which, std::string& message);

/* ---- internals shared by engine.cpp and cox_pairs.cpp ---- */

/* Stretches of event times over which a stratum's censoring hazard is
 * constant, for every stratum. */
struct Segments {
    std::vector<int> start;          // per stratum s: offsets into seg_first
    std::vector<int> seg_first;      // first event time of each segment
    std::vector<int> seg_of;         // [s * E + e]: global segment number
    std::vector<double> lambda;      // hazard on the segment
    std::vector<double> zc;          // Zc_s on the segment, x pc
};
Segments make_segments(const Data& data, const Model& model);

/* Competing subjects with a later event time, grouped by stratum, in time
 * order. */
std::vector<std::vector<int>> competing_by_stratum(const Data& data, const Times& times,
                                                   const Model& model);

/* Cox: competing-event part of the packed sums at every event time (E x
 * M, added into scomp), and when src is not null the rc-weighted s0, s1
 * (E x (1 + p)) used by the correction. */
void cox_comp_sums(const Data& data, const Times& times, const Model& model,
                   const Segments& seg, const std::vector<std::vector<int>>& comps,
                   const std::vector<double>& r, std::vector<double>& scomp,
                   std::vector<double>* src);

/* Cox: per competing subject j, A_j = r_j sum_{e > own} w_j(e) dL(e)
 * (z_j - zbar(e)) into A (n x p, row-major), and the p x pc matrix
 *   G = sum_j rc_j sum_{e > own} a_j(e) (H_j(e) - H_j(own))'. */
void cox_comp_residuals(const Data& data, const Times& times, const Model& model,
                        const Segments& seg, const std::vector<std::vector<int>>& comps,
                        const std::vector<double>& r, const std::vector<double>& dL,
                        const std::vector<double>& zbar, std::vector<double>& A,
                        std::vector<double>& G);

/* Cox: the competing-event sums of the hazard variance at each event e,
 *   C1 = sum r_j^2 w_j(e) (M(own) + R_j(e-1)),  C2 = sum r_j^2 w_j(e)^2,
 *   C3 = sum r_j w_j(e) s_j,
 * M the running sum of q = dL / s0 and R_j(e) = sum_{own < e' <= e} w_j q. */
void cox_hazard_sums(const Data& data, const Times& times, const Model& model,
                     const Segments& seg, const std::vector<std::vector<int>>& comps,
                     const std::vector<double>& r, const std::vector<double>& Mq,
                     const std::vector<double>& s, std::vector<double>& C1,
                     std::vector<double>& C2, std::vector<double>& C3);

/* Cox: r_j R_j(e) for every competing subject j and every requested event
 * time e (sorted ascending), into out[j * m + t]. */
void cox_hazard_walk(const Data& data, const Times& times, const Model& model,
                     const Segments& seg, const std::vector<std::vector<int>>& comps,
                     const std::vector<double>& r, const std::vector<double>& Mq,
                     const std::vector<int>& which, std::vector<double>& out);

}  // namespace fgs

#endif
