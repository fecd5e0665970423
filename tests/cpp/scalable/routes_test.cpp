// The route table of the scalable engine (src/scalable/routes.h): the
// family the registry picks and the route each chooser names for each
// design, as DEVELOPING.md states them.
#include <gtest/gtest.h>

#include <vector>

#include "../../../src/scalable/censoring_family.h"
#include "../../../src/scalable/routes.h"

namespace {

using fgs::ClusterRoute;
using fgs::MomentRoute;

// Checks which computation route the engine names for a given design, without running a fit. Each
// table row describes a design by its shape; data_of turns it into an fgs::Data, a Context is
// built from that, and the chooser's answer is compared with the expected route. The last two
// tests pass a bare Data straight to their choosers, with no Context.
struct Design {
    bool cox, entry, frequency;
    int nstrata, n;
};

// The returned Data borrows the storage of entry and weight, so the caller must keep both vectors
// alive and unresized while it is in use. Times, causes and covariates are not filled in here.
fgs::Data data_of(const Design& d, std::vector<double>& entry, std::vector<double>& weight)
{
    fgs::Data data;
    data.n = d.n;
    data.p = 2;
    data.cox = d.cox;
    data.nstrata = d.nstrata;
    entry.assign(d.n, 0.0);
    weight.assign(d.n, 1.0);
    // A null pointer stands for no delayed entry; zero entry times would still count as an entry
    // design.
    data.entry = d.entry ? entry.data() : nullptr;
    data.frequency = d.frequency;
    data.weight = d.frequency ? weight.data() : nullptr;
    return data;
}

TEST(Routes, FamilyAndHazardMoments)
{
    struct Case {
        Design d;
        bool correction;
        fgs::FamilyKind family;
        MomentRoute route;
    } cases[] = {
        {{false, false, false, 1, 50},
         true,
         fgs::FamilyKind::kaplan_meier,
         MomentRoute::km_running},
        {{false, true, false, 3, 50}, true, fgs::FamilyKind::kaplan_meier, MomentRoute::km_running},
        {{true, false, false, 1, 50}, false, fgs::FamilyKind::cox, MomentRoute::cox_martingale},
        {{true, true, false, 1, 50}, false, fgs::FamilyKind::cox, MomentRoute::cox_martingale},
        {{true, false, false, 2, 50}, true, fgs::FamilyKind::cox, MomentRoute::cox_columns},
        {{true, true, false, 2, 50}, true, fgs::FamilyKind::cox, MomentRoute::cox_entry_series},
    };
    for (const Case& k : cases) {
        std::vector<double> entry, weight;
        const fgs::Data data = data_of(k.d, entry, weight);
        const fgs::Context c(data);
        EXPECT_EQ(c.family.kind(), k.family);
        EXPECT_EQ(fgs::moment_route(c, k.correction), k.route);
    }
}

TEST(Routes, DelayedEntryUnderExactPairs)
{
    std::vector<double> entry, weight;
    fgs::Data data = data_of({true, true, false, 2, 50}, entry, weight);
    // Set before the Context is built. The same design without this flag takes cox_entry_series in
    // the table above.
    data.exact_pairs = true;
    const fgs::Context c(data);
    EXPECT_EQ(fgs::moment_route(c, true), MomentRoute::columns);
    EXPECT_EQ(fgs::cluster_route(c, true, {}, 50), ClusterRoute::subject_columns);
    // and the clusters' sums of the columns
    std::vector<int> families(50);
    // Rows 0 to 49 give clusters 0 to 16, hence the count of 17; the last cluster has two rows.
    for (int i = 0; i < 50; i++) families[i] = i / 3;
    EXPECT_EQ(fgs::cluster_route(c, true, families, 17), ClusterRoute::cluster_columns);
}

// For the width rule with p = 2: one stratum gives 16 + 8 = 24, within n = 400, so the form is
// used; 14 strata give 900 + 60 = 960, above 400, so the columns are.
TEST(Routes, ClusteredMoments)
{
    const std::vector<int> none, own = {2, 0, 1, 3}, shared = {0, 0, 1, 1};
    struct Case {
        Design d;
        bool correction;
        // A reference, so the vectors declared above must outlive the table.
        const std::vector<int>& cluster;
        int count;
        ClusterRoute route;
    } cases[] = {
        {{false, false, false, 1, 4}, true, none, 4, ClusterRoute::unit_moments},
        {{false, false, false, 1, 4}, true, own, 4, ClusterRoute::unit_moments},
        // frequency weights: a row of one cluster stands for several subjects
        {{false, false, true, 1, 4}, true, own, 4, ClusterRoute::cluster_columns},
        {{false, false, false, 1, 400}, true, shared, 2, ClusterRoute::km_cluster_form},
        // (2 + 2 S)^2 + p (2 + 2 S) > n: the form is wider than a column
        {{false, false, false, 14, 400}, true, shared, 2, ClusterRoute::cluster_columns},
        {{true, false, false, 1, 400}, true, shared, 2, ClusterRoute::cluster_columns},
        {{true, true, false, 1, 4}, true, none, 4, ClusterRoute::unit_moments},
        {{true, true, false, 1, 4}, false, none, 4, ClusterRoute::unit_moments},
    };
    for (const Case& k : cases) {
        std::vector<double> entry, weight;
        const fgs::Data data = data_of(k.d, entry, weight);
        const fgs::Context c(data);
        std::vector<int> cluster(k.cluster);
        // Pads the short pattern to n rows with cluster 0: shared at n = 400 becomes 398 rows in
        // cluster 0 and two in cluster 1, still two clusters. An empty vector stays empty, as it
        // means no clustering.
        if (!cluster.empty()) cluster.resize(k.d.n, 0);
        EXPECT_EQ(fgs::cluster_route(c, k.correction, cluster, k.count), k.route);
    }
}

TEST(Routes, SubjectsThatHaveLeft)
{
    fgs::Data data;
    EXPECT_EQ(fgs::left_route(data, 10.0, 11.0), fgs::LeftRoute::segment_form);
    // Equality does not pick the segment form; the first value must be strictly smaller.
    EXPECT_EQ(fgs::left_route(data, 11.0, 11.0), fgs::LeftRoute::series_or_columns);
    // the exact pairs keep the columns, the reference of both
    data.exact_pairs = true;
    EXPECT_EQ(fgs::left_route(data, 10.0, 11.0), fgs::LeftRoute::series_or_columns);
}

TEST(Routes, PairSums)
{
    fgs::Data data;
    EXPECT_EQ(fgs::pair_route(data), fgs::PairRoute::series);
    data.exact_pairs = true;
    EXPECT_EQ(fgs::pair_route(data), fgs::PairRoute::exact);
}

}  // namespace
