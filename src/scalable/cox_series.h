/*
 * Sums of Cox censoring weights over (competing subject, event time)
 * pairs by grouped power series (cox_series.cpp): the same sums as the
 * exact pairs of cox_pairs.cpp, to a proven relative error, in time
 * linear in the subjects and event times.
 */
#ifndef KETUMO_SCALABLE_COX_SERIES_H
#define KETUMO_SCALABLE_COX_SERIES_H

#include <functional>
#include <vector>

#include "engine.h"

namespace fgs {

/* A competing subject j of one stratum as the series see it: its term at
 * an event time e >= first, in a segment of hazard lambda, is
 *   exp(logw - rate (lambda - L)) v_j. */
struct SeriesMember {
    int first;    // first event time at which it carries a weight
    double rate;  // rc_j, >= 0
    double logw;  // log of its factor (log r_j)
    double L;     // Lc_s at its own time, <= lambda at every e >= first
};

/* Totals that are constant between change points: totals[k * X + x]
 * holds on the event times [at[k], at[k + 1]) (the last point's through
 * E - 1), at ascending, and the totals are 0 before at[0]. */
struct SeriesPieces {
    std::vector<int> at;
    std::vector<double> totals;
};

/* Forward sums: at every event time e the sums over the members with
 * first <= e of their term at e, v[j * X + x] the X values of member j
 * (in the order of members, sorted by first), on `threads` threads.
 * They move only at a member's first event time or where a segment of
 * stratum s begins, so they come as pieces (out) with those change
 * points: the work is the stratum's members and segments times its
 * groups, whatever the event times E. */
void series_forward(const Segments& seg, int s, int E, int threads,
                    const std::vector<SeriesMember>& members, int X, const std::vector<double>& v,
                    SeriesPieces& out);

/* Backward sums: for every member j the sums over e >= first of
 *   exp(logw - rate (lambda(e) - L)) y(e),
 * y(e) the Y values of event time e.  They are taken by the pieces of
 * series_forward, on which the hazard stands: column(e0, e1, ga, tau, y)
 * fills y with the sums of y(e) over the event times [e0, e1), all in
 * one segment, given the anchor of the window that holds them: segment
 * ga, tau = lambda(e0) - lambda_ga >= 0.  They arrive window by window:
 * take(j, ga, part) with part the Y sums over the window's event times,
 * called for one j from one thread only (different j concurrently). */
void series_backward(const Segments& seg, int s, int E, int threads,
                     const std::vector<SeriesMember>& members, int Y,
                     const std::function<void(int, int, int, double, double*)>& column,
                     const std::function<void(int, int, const double*)>& take);

/* Self sums: out[e] = sum over the members with first <= e of
 *   term_j(e) sum_{first <= e' < e} term_j(e') q(e'),
 * term_j(e) = exp(logw - rate (lambda(e) - L)), for every event time e of
 * the E (out has E entries, added to). */
void series_self(const Segments& seg, int s, int E, int threads,
                 const std::vector<SeriesMember>& members, const std::vector<double>& q,
                 std::vector<double>& out);

}  // namespace fgs

#endif
