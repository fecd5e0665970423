/*
 * The choosers of the route table (routes.h) and the registry of the
 * censoring families (censoring_family.h): the one place outside the
 * families' own files that tells the families apart.
 */
#include "routes.h"

#include "censoring_family.h"
#include "engine.h"
#include "hazard.h"

namespace fgs {

namespace {

/* Whether no two subjects share a cluster. */
bool singletons(const std::vector<int>& cluster, int count)
{
    std::vector<char> seen(count, 0);
    for (int g : cluster) {
        if (seen[g]) return false;
        seen[g] = 1;
    }
    return true;
}

/* Whether the clusters' running form of Kaplan-Meier weights costs more
 * per event time than a column: its form is (2 + 2S)^2 wide, S strata. */
bool cluster_form_too_wide(const Context& c)
{
    const double D = 2.0 + 2.0 * c.data.nstrata;
    return D * D + c.data.p * D > (double) c.data.n;
}

/* Whether every cluster's subjects share a stratum. */
bool within_strata(const Data& data, const std::vector<int>& cluster, int count)
{
    std::vector<int> stratum(count, -1);
    for (int i = 0; i < data.n; i++) {
        int& s = stratum[cluster[i]];
        if (s >= 0 && s != data.st(i)) return false;
        s = data.st(i);
    }
    return true;
}

/* The work of the influence columns, a rough count of products. */
double columns_work(const Context& c)
{
    return (double) c.data.n * c.m.E * (4 + c.data.pc + c.data.p);
}

}  // namespace

/* The registry: one line a family. */
const CensoringFamily& censoring_family(const Data& data)
{
    if (data.cox) return cox_family();
    return km_family();
}

/* Kaplan-Meier weights always have the running form; Cox weights the
 * martingale form without the correction and the columns with series
 * with it; under delayed entry the series of every subject unless they
 * cost more than the columns (rough counts of products: with many strata
 * the series pay for every event time in each), and the columns, the
 * reference, under exact pairs. */
MomentRoute moment_route(const Context& c, bool correction)
{
    if (c.family.kind() == FamilyKind::kaplan_meier) return MomentRoute::km_running;
    if (!correction) return MomentRoute::cox_martingale;
    if (!c.data.entry) return MomentRoute::cox_columns;
    if (pair_route(c.data) == PairRoute::exact || cox_entry_work(c) > columns_work(c))
        return MomentRoute::columns;
    return MomentRoute::cox_entry_series;
}

/* The moments serve where each subject is its own cluster (no clusters,
 * or, with sampling weights, none of two subjects); else Kaplan-Meier
 * weights take the clusters' running form unless the strata make it too
 * wide, Cox weights with the correction the series summed by cluster
 * where every cluster lies in one stratum and they cost no more than the
 * columns (a few huge clusters, whose rows are summed afresh at each
 * change of a member, cost more), and everything else the columns. */
ClusterRoute cluster_route(const Context& c, bool correction, const std::vector<int>& cluster,
                           int count)
{
    const bool own = cluster.empty() || (!c.data.frequency && singletons(cluster, count));
    if (own && moment_route(c, correction) != MomentRoute::columns)
        return ClusterRoute::unit_moments;
    if (cluster.empty()) return ClusterRoute::subject_columns;
    if (c.family.kind() == FamilyKind::kaplan_meier && !cluster_form_too_wide(c))
        return ClusterRoute::km_cluster_form;
    if (c.family.kind() == FamilyKind::cox && correction &&
        pair_route(c.data) == PairRoute::series && within_strata(c.data, cluster, count) &&
        cox_cluster_work(c, cluster, count) <= columns_work(c))
        return ClusterRoute::cox_cluster_series;
    return ClusterRoute::cluster_columns;
}

/* The segment form where it costs less than the columns and the least
 * the series can cost (segment_cost and other_cost, products), never
 * under exact pairs, whose columns are the reference of both. */
LeftRoute left_route(const Data& data, double segment_cost, double other_cost)
{
    if (pair_route(data) == PairRoute::exact || segment_cost >= other_cost)
        return LeftRoute::series_or_columns;
    return LeftRoute::segment_form;
}

PairRoute pair_route(const Data& data)
{
    return data.exact_pairs ? PairRoute::exact : PairRoute::series;
}

}  // namespace fgs
