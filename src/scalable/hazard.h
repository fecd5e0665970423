/*
 * The parts of the cumulative hazard's standard error and influence
 * shared by hazard.cpp, hazard_cox.cpp and hazard_cox_left.cpp.
 */
#ifndef KETUMO_SCALABLE_HAZARD_H
#define KETUMO_SCALABLE_HAZARD_H

#include <functional>
#include <vector>

#include "engine.h"

namespace fgs {

/* The event-time indices 0 .. E - 1. */
inline std::vector<int> all_event_times(int E)
{
    std::vector<int> cols(E);
    for (int e = 0; e < E; e++) cols[e] = e;
    return cols;
}

/* f(e) = info^-1 hbar(e) for the event times cols (count x p, hazard.cpp):
 * the influence on the hazard at e is c_i D_i(e) - f(e)' s_i. */
std::vector<double> beta_directions(const Context& c, const HazardInputs& in, const int* cols,
                                    int count);

/* D2 - 2 f' Ds + f' M f for the p-vectors f and Ds and the p x p M: the
 * sum of squares of c_i D_i - f' s_i given D2 = sum sh_i (c_i D_i)^2, Ds =
 * sum sh_i c_i D_i s_i and M = sum sh_i s_i s_i' over subjects, or the same
 * without the square shares sh_i over the sums of clusters. */
double influence_square(const double* f, double D2, const double* Ds, const std::vector<double>& M,
                        int p);

/* D2 = sum_i sh_i c_i^2 D_i^2 and Ds = sum_i c_i D_i sh_i s_i at every
 * event time by the route of moment_route (routes.h; hazard.cpp); false,
 * with nothing computed, where that route is the columns. */
bool unit_moments(const Context& c, const HazardInputs& in, std::vector<double>& D2,
                  std::vector<double>& Ds);

/* Kaplan-Meier weights: what the running form of hazard.cpp knows of each
 * subject's term c_i D_i(t) = a_i(t)' (1, x(t), Gamma_s(t), K_s(t)), s its
 * stratum, x the running sum of q through t and Gamma_s, both from the
 * origin of the pass's last rebase (hazard.cpp), Gamma_s and K_s the
 * stratum's functions of hazard.cpp (KmStratumState).  The coefficients
 * a_i are constant between the subject's entry (0 before it, the delayed
 * martingale's constants while at risk) and its time (A_i and B_i of its
 * term once left), so the observer hears of them as they change, and of
 * the stratum functions at each event time. */
class KmTermObserver {
public:
    virtual ~KmTermObserver() = default;
    /* a[0 .. 3]: subject i's new coefficients, from the next event time on */
    virtual void coefficients(int i, const double* a) = 0;
    /* event time e: x and, per stratum s, Gamma_s and K_s */
    virtual void event_time(int e, double x, const double* gamma, const double* K) = 0;
    /* from the next event time on, x is measured from shift further on
     * and Gamma_s from G0[s] further on: each subject's coefficients of
     * the functions stand, its constant gains shift times its coefficient
     * of x and G0[s] times that of its Gamma_s; nothing is told again */
    virtual void forget(double shift, const double* G0) = 0;
};

/* One pass of the Kaplan-Meier running form telling obs (of the terms
 * c_i D_i themselves), with the D2 of unit_moments and its Ds = sum_i c_i
 * D_i v_i for v_i row i of scores (n rows, Ds as many columns)
 * (hazard.cpp). */
void km_observe(const Context& c, const HazardInputs& in, KmTermObserver& obs,
                const std::vector<double>& scores, std::vector<double>& D2,
                std::vector<double>& Ds);

/* The standard error of the cumulative hazard at every event time from
 * the D2 and Ds of unit_moments, as hazard_se gives it (hazard.cpp): f the
 * beta_directions at every event time, Ds E rows of `width` values whose
 * first p are Ds (p or more). */
std::vector<double> unit_se(const HazardInputs& in, int p, const std::vector<double>& f,
                            const std::vector<double>& D2, const std::vector<double>& Ds,
                            int width);

/* The martingale part hm_i of subject i at the event times cols into D
 * (hazard.cpp). */
void martingale_at(const Context& c, const HazardInputs& in, int i, const int* cols, int count,
                   double* D);

/* Cox weights: D2 and Ds at every event time without the correction, and
 * with it (hazard_cox.cpp). */
void cox_martingale_moments(const Context& c, const HazardInputs& in, std::vector<double>& D2,
                            std::vector<double>& Ds);
void cox_column_moments(const Context& c, const HazardInputs& in, std::vector<double>& D2,
                        std::vector<double>& Ds);
/* Cox with the correction under delayed entry: D2 and Ds by the series of
 * hazard_cox_entry.cpp, and a rough count of their products. */
void cox_entry_moments(const Context& c, const HazardInputs& in, std::vector<double>& D2,
                       std::vector<double>& Ds);
double cox_entry_work(const Context& c);
/* Cox with the correction and clusters, each within one stratum: sum_g
 * A_g^2 (E) and sum_g A_g S_g (E x p, S the clusters' scores, count x p)
 * by the same series, and a rough count of their products. */
void cox_cluster_series(const Context& c, const HazardInputs& in, const std::vector<int>& cluster,
                        const std::vector<double>& S, std::vector<double>& A2,
                        std::vector<double>& AS);
double cox_cluster_work(const Context& c, const std::vector<int>& cluster, int count);

/* Kaplan-Meier weights: the influence columns of every subject
 * (hazard.cpp). */
void km_influence_columns(const Context& c, const HazardInputs& in, const int* cols, int count,
                          const std::function<void(int, const double*)>& store);

/* Cox weights: the influence columns of every subject (hazard_cox.cpp). */
void cox_influence_columns(const Context& c, const HazardInputs& in, const int* cols, int count,
                           const std::function<void(int, const double*)>& store);

}  // namespace fgs

#endif
