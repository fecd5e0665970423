/*
 * The route table of the scalable engine: where one quantity has more than
 * one route (a fast running form and an exact or quadratic one), the
 * chooser here names the route that runs (routes.cpp), and the quantity's
 * code runs it.  DEVELOPING.md lists the routes with their costs and the
 * tests that hold each fast route to a slower one.
 */
#ifndef KETUMO_SCALABLE_ROUTES_H
#define KETUMO_SCALABLE_ROUTES_H

#include <vector>

#include "engine.h"

namespace fgs {

/* The hazard moments D2 and Ds of every event time (hazard.h,
 * unit_moments), and through them the hazard's standard error. */
enum class MomentRoute {
    km_running,        // Kaplan-Meier running form, O(n + E) (hazard.cpp)
    cox_martingale,    // Cox without the correction: martingale form and pair sums (hazard_cox.cpp)
    cox_columns,       // Cox with the correction: columns of the subjects at risk, series of
                       // those that have left (hazard_cox.cpp, hazard_cox_left.cpp)
    cox_entry_series,  // Cox with the correction under delayed entry: every subject by
                       // series in blocks (hazard_cox_entry.cpp)
    columns            // none: the norm of the influence columns (hazard.cpp se_from_columns)
};
MomentRoute moment_route(const Context& c, bool correction);

/* The clustered moments of the hazard's influence (hazard_clusters.cpp). */
enum class ClusterRoute {
    unit_moments,        // each subject its own cluster: the moments of moment_route
    subject_columns,     // no clusters, no moments: the influence columns by subject
    km_cluster_form,     // Kaplan-Meier with clusters: the clusters' running form
    cox_cluster_series,  // Cox, correction, clusters within strata: the series of every
                         // subject summed by cluster (hazard_cox_entry.cpp)
    cluster_columns      // the influence columns summed by cluster
};
ClusterRoute cluster_route(const Context& c, bool correction, const std::vector<int>& cluster,
                           int count);

/* The terms of one stratum's subjects that have left the risk set, Cox
 * weights with the correction (hazard_cox.cpp cox_column_moments). */
enum class LeftRoute {
    segment_form,      // a segment of the stratum's censoring hazard at a time
                       // (hazard_cox_segments.cpp)
    series_or_columns  // the series of hazard_cox_left.cpp where cheaper, else the columns
};
LeftRoute left_route(const Data& data, double segment_cost, double other_cost);

/* The Cox pair sums over (competing subject, later event time)
 * (cox_pairs.cpp, and the left subjects' series of hazard_cox.cpp). */
enum class PairRoute {
    series,  // grouped series of cox_series.h, near O(n + E) a stratum
    exact    // every pair, O(n E) (Data::exact_pairs)
};
PairRoute pair_route(const Data& data);

}  // namespace fgs

#endif
