/*
 * Distinct times, risk-set counts and inverse-probability-of-censoring
 * weights with a pooled and a stratified Kaplan-Meier censoring curve.
 *
 * The caller's matrices are filled with a sentinel before the call, so the
 * tests see both what riskst writes and that it leaves every column at or
 * beyond ntime alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "km_fixtures.h"

namespace {

using kmt::KmData;
using kmt::kSentinel;
using kmt::LibKm;
using kmt::LibKmStrata;
using kmt::same_bits;

/* Every written entry equal to the reference, every later one a sentinel. */
void expect_matches_reference(const KmData& d, const LibKm& lib, const std::string& what)
{
    const kmt::RefRiskSets ref = kmt::reference_risk_sets(d);
    const int n = d.n();
    ASSERT_EQ(lib.ntime, ref.ntime) << what;
    for (int k = 0; k < n; k++) {
        const bool used = k < ref.ntime;
        EXPECT_TRUE(same_bits(lib.utime[k], used ? ref.utime[k] : 0.0f)) << what << " utime " << k;
        EXPECT_TRUE(same_bits(lib.nrisk[k], used ? ref.nrisk[k][0] : 0.0f))
            << what << " nrisk " << k;
        EXPECT_TRUE(same_bits(lib.ncens[k], used ? ref.ncens[k][0] : 0.0f))
            << what << " ncens " << k;
        for (int j = 0; j < n; j++) {
            const LibKm& l = lib;
            const float ei = l.event_ind.row(j)[k], rw = l.risk_wt.row(j)[k],
                        ci = l.cens_ind.row(j)[k];
            EXPECT_TRUE(same_bits(ei, used ? ref.event_ind[j][k] : kSentinel))
                << what << " event_ind " << j << "," << k;
            EXPECT_TRUE(same_bits(rw, used ? ref.risk_wt[j][k] : kSentinel))
                << what << " risk_wt " << j << "," << k;
            EXPECT_TRUE(same_bits(ci, used ? ref.cens_ind[j][k] : kSentinel))
                << what << " cens_ind " << j << "," << k;
        }
    }
}

}  // namespace

TEST(KmRiskSets, WorkedExample)
{
    KmData d{{1, 2, 2, 3}, {2, 0, 1, 0}, {}, 0};
    clear_captured();
    LibKm lib(d);
    EXPECT_EQ(captured(), "");

    /* c: the double product 1 x (1 - 1/3f), halfway between two floats,
     * rounded to the even one just below 2/3. */
    const float q = 1.0f / 3.0f;
    const float c = (float) (1.0 * (1.0 - (double) q));
    EXPECT_LT(c, 2.0f / 3.0f);
    EXPECT_TRUE(same_bits(c, 0x1.555554p-1f));

    ASSERT_EQ(lib.ntime, 3);
    const float utime[] = {1, 2, 3, 0}, nrisk[] = {4, 3, 1, 0}, ncens[] = {0, 1, 1, 0};
    for (int k = 0; k < 4; k++) {
        EXPECT_TRUE(same_bits(lib.utime[k], utime[k])) << k;
        EXPECT_TRUE(same_bits(lib.nrisk[k], nrisk[k])) << k;
        EXPECT_TRUE(same_bits(lib.ncens[k], ncens[k])) << k;
    }
    const float wt[4][3] = {{1, c, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 0}};
    for (int j = 0; j < 4; j++) {
        for (int k = 0; k < 3; k++) {
            EXPECT_TRUE(same_bits(lib.risk_wt[j][k], wt[j][k])) << j << "," << k;
            EXPECT_TRUE(same_bits(lib.event_ind[j][k], (j == 2 && k == 1) ? 1.0f : 0.0f))
                << j << "," << k;
            const bool cens = (j == 1 && k == 1) || (j == 3 && k == 2);
            EXPECT_TRUE(same_bits(lib.cens_ind[j][k], cens ? 1.0f : 0.0f)) << j << "," << k;
        }
        /* Column 3 lies beyond ntime: never written. */
        EXPECT_TRUE(same_bits(lib.risk_wt[j][3], kSentinel));
        EXPECT_TRUE(same_bits(lib.event_ind[j][3], kSentinel));
        EXPECT_TRUE(same_bits(lib.cens_ind[j][3], kSentinel));
    }
    expect_matches_reference(d, lib, "worked example");
}

TEST(KmRiskSets, OneSharedTime)
{
    {
        KmData d{{5, 5, 5}, {1, 2, 0}, {}, 0};
        LibKm lib(d);
        ASSERT_EQ(lib.ntime, 1);
        EXPECT_TRUE(same_bits(lib.nrisk[0], 3.0f));
        EXPECT_TRUE(same_bits(lib.ncens[0], 1.0f));
        for (int j = 0; j < 3; j++) {
            EXPECT_TRUE(same_bits(lib.risk_wt[j][0], 1.0f));
            EXPECT_TRUE(same_bits(lib.event_ind[j][0], j == 0 ? 1.0f : 0.0f));
        }
        expect_matches_reference(d, lib, "shared time, mixed causes");
    }
    {
        /* All censored: the censoring survival is 0, nobody counts. */
        KmData d{{5, 5, 5}, {0, 0, 0}, {}, 0};
        LibKm lib(d);
        ASSERT_EQ(lib.ntime, 1);
        EXPECT_TRUE(same_bits(lib.nrisk[0], 3.0f));
        EXPECT_TRUE(same_bits(lib.ncens[0], 3.0f));
        for (int j = 0; j < 3; j++) {
            EXPECT_TRUE(same_bits(lib.risk_wt[j][0], 0.0f));
            EXPECT_TRUE(same_bits(lib.event_ind[j][0], 0.0f));
            EXPECT_TRUE(same_bits(lib.cens_ind[j][0], 1.0f));
        }
    }
}

TEST(KmRiskSets, LastTimeOnlyCensoredZeroesItsColumn)
{
    /* A competing event at the first time, an event of interest, and two
     * censorings at the last time: the last column is 0 for everyone,
     * the earlier competing event included (0 divided by its own G). */
    KmData d{{1, 2, 3, 3}, {2, 1, 0, 0}, {}, 0};
    LibKm lib(d);
    ASSERT_EQ(lib.ntime, 3);
    for (int j = 0; j < 4; j++) EXPECT_TRUE(same_bits(lib.risk_wt[j][2], 0.0f)) << j;
    /* The competing subject's weight at time 2 is G(2) / G(1) = 1. */
    EXPECT_TRUE(same_bits(lib.risk_wt[0][1], 1.0f));
    EXPECT_TRUE(same_bits(lib.event_ind[1][1], 1.0f));
    expect_matches_reference(d, lib, "last time censored");
}

TEST(KmRiskSets, NegativeCauseOnlyAtRisk)
{
    KmData d{{1, 2, 3, 3, 4}, {-1, 0, -3, 1, 2}, {}, 0};
    LibKm lib(d);
    ASSERT_EQ(lib.ntime, 4);
    /* Subject 0 (code -1) is at risk at time 1 only, counted in nrisk but
     * never as censored, event or competing event. */
    EXPECT_TRUE(same_bits(lib.nrisk[0], 5.0f));
    EXPECT_TRUE(same_bits(lib.ncens[0], 0.0f));
    EXPECT_TRUE(same_bits(lib.risk_wt[0][0], 1.0f));
    for (int k = 1; k < 4; k++) EXPECT_TRUE(same_bits(lib.risk_wt[0][k], 0.0f)) << k;
    for (int k = 0; k < 4; k++) {
        EXPECT_TRUE(same_bits(lib.event_ind[0][k], 0.0f));
        EXPECT_TRUE(same_bits(lib.cens_ind[0][k], 0.0f));
        EXPECT_TRUE(same_bits(lib.event_ind[2][k], 0.0f));
        EXPECT_TRUE(same_bits(lib.cens_ind[2][k], 0.0f));
    }
    /* Subject 2 (code -3) is at risk through time 3 with weight 1. */
    EXPECT_TRUE(same_bits(lib.risk_wt[2][2], 1.0f));
    EXPECT_TRUE(same_bits(lib.risk_wt[2][3], 0.0f));
    expect_matches_reference(d, lib, "negative causes");
}

TEST(KmRiskSets, MixedFixturesMatchTheDefinition)
{
    /* Ties of every kind, competing events at the first time and after
     * censorings, a float time that is not a short decimal. */
    const std::vector<KmData> cases = {
        {{0.5f, 0.5f, 1, 1, 1, 2, 2.5f, 2.5f, 3, 4, 4, 7},
         {2, 0, 1, 0, 2, 1, 0, 0, 2, 1, 2, 0},
         {},
         0},
        {{0.1f, 0.2f, 0.3f, 0.3f, 0.4f, 0.7f, 0.7f, 0.9f}, {0, 2, 0, 2, 1, 0, 2, 1}, {}, 0},
        {{1, 2, 3, 4, 5, 6}, {0, 0, 2, 0, 2, 1}, {}, 0},
        {{3}, {1}, {}, 0},
        {{3}, {0}, {}, 0},
    };
    for (std::size_t c = 0; c < cases.size(); c++) {
        LibKm lib(cases[c]);
        expect_matches_reference(cases[c], lib, "case " + std::to_string(c));
    }
}

TEST(KmRiskSets, WritesOnlyItsArguments)
{
    /* The data set is not changed and nothing is printed. */
    KmData d{{1, 2, 2, 3}, {2, 0, 1, 0}, {0.5f, -1, 2, 3}, 1};
    FG_KM data = d.pooled();
    kmt::SentinelMatrix e(4, 4), w(4, 4), c(4, 4);
    std::vector<float> nc(4, 0.0f), nr(4, 0.0f), ut(4, 0.0f);
    int ntime = 0;
    clear_captured();
    data.riskst(e.get(), w.get(), nc, nr, c.get(), &ntime, ut);
    EXPECT_EQ(captured(), "");
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(same_bits(data.time[i], d.time[i]));
        EXPECT_EQ(data.cause[i], d.cause[i]);
        EXPECT_TRUE(same_bits(data.z[i][0], d.z[i]));
    }
}

namespace {

/* Two strata whose times interleave; stratum 0 ends with a censoring.
 *   subject  0  1  2  3  4  5  6  7  8  9
 *   time     1  1  2  2  3  3  4  4  5  6
 *   cause    2  0  2  0  0  1  0  1  0  1
 *   stratum  0  0  1  1  0  0  1  1  0  1      */
KmData interleaved()
{
    KmData d{{1, 1, 2, 2, 3, 3, 4, 4, 5, 6}, {2, 0, 2, 0, 0, 1, 0, 1, 0, 1}, {}, 0};
    d.strata = {0, 0, 1, 1, 0, 0, 1, 1, 0, 1};
    d.nstrata = 2;
    return d;
}

void expect_strata_match_reference(const KmData& d, const LibKmStrata& lib)
{
    const kmt::RefRiskSets ref = kmt::reference_risk_sets(d);
    const int n = d.n();
    ASSERT_EQ(lib.ntime, ref.ntime);
    for (int k = 0; k < n; k++) {
        const bool used = k < ref.ntime;
        EXPECT_TRUE(same_bits(lib.utime[k], used ? ref.utime[k] : 0.0f)) << k;
        for (int s = 0; s < d.nstrata; s++) {
            EXPECT_TRUE(same_bits(lib.nrisk.row(k)[s], used ? ref.nrisk[k][s] : kSentinel))
                << k << "," << s;
            EXPECT_TRUE(same_bits(lib.ncens.row(k)[s], used ? ref.ncens[k][s] : kSentinel))
                << k << "," << s;
        }
        for (int j = 0; j < n; j++) {
            EXPECT_TRUE(same_bits(lib.event_ind.row(j)[k], used ? ref.event_ind[j][k] : kSentinel))
                << j << "," << k;
            EXPECT_TRUE(same_bits(lib.risk_wt.row(j)[k], used ? ref.risk_wt[j][k] : kSentinel))
                << j << "," << k;
            EXPECT_TRUE(same_bits(lib.cens_ind.row(j)[k], used ? ref.cens_ind[j][k] : kSentinel))
                << j << "," << k;
        }
    }
}

}  // namespace

TEST(KmStrataRiskSets, InterleavedStrataKeepTheirCurves)
{
    const KmData d = interleaved();
    LibKmStrata lib(d);
    ASSERT_EQ(lib.ntime, 6);

    /* The two curves, by hand: stratum 0 is censored at times 1, 3, 5,
     * stratum 1 at times 2 and 4. */
    auto pl = [](float prev, float q) { return (float) ((double) prev * (1.0 - (double) q)); };
    const float g0_1 = 1.0f - 1.0f / 5.0f;     // 5 at risk, 1 censored
    const float g0_3 = pl(g0_1, 1.0f / 3.0f);  // 3 at risk, 1 censored
    const float g1_2 = pl(1.0f, 1.0f / 5.0f);  // 5 at risk, 1 censored
    const float g1_4 = pl(g1_2, 1.0f / 3.0f);  // 3 at risk, 1 censored

    /* Subject 0, competing at time 1 in stratum 0: G0(t) / G0(1).  At
     * stratum 1's times 2 and 4 the curve keeps its value exactly. */
    const float w0[6] = {1.0f, g0_1 / g0_1, g0_3 / g0_1, g0_3 / g0_1, 0.0f, 0.0f};
    /* Subject 2, competing at time 2 in stratum 1: G1(t) / G1(2). */
    const float w2[6] = {1.0f, 1.0f, g1_2 / g1_2, g1_4 / g1_2, g1_4 / g1_2, g1_4 / g1_2};
    for (int k = 0; k < 6; k++) {
        EXPECT_TRUE(same_bits(lib.risk_wt[0][k], w0[k])) << k << ": " << lib.risk_wt[0][k];
        EXPECT_TRUE(same_bits(lib.risk_wt[2][k], w2[k])) << k << ": " << lib.risk_wt[2][k];
    }
    EXPECT_TRUE(same_bits(lib.risk_wt[0][3], lib.risk_wt[0][2]));
    EXPECT_TRUE(same_bits(lib.risk_wt[2][2], lib.risk_wt[2][1]));

    /* Stratum 0 is censored out at time 5: its last subject weighs 0 there
     * while stratum 1's subject at risk keeps weight 1. */
    EXPECT_TRUE(same_bits(lib.risk_wt[8][4], 0.0f));
    EXPECT_TRUE(same_bits(lib.risk_wt[9][4], 1.0f));
    EXPECT_TRUE(same_bits(lib.risk_wt[9][5], 1.0f));
    EXPECT_TRUE(same_bits(lib.event_ind[9][5], 1.0f));
    EXPECT_TRUE(same_bits(lib.event_ind[5][2], 1.0f));
    EXPECT_TRUE(same_bits(lib.event_ind[7][3], 1.0f));

    /* Per-stratum counts. */
    EXPECT_TRUE(same_bits(lib.nrisk[0][0], 5.0f));
    EXPECT_TRUE(same_bits(lib.nrisk[0][1], 5.0f));
    EXPECT_TRUE(same_bits(lib.nrisk[5][0], 0.0f));
    EXPECT_TRUE(same_bits(lib.nrisk[5][1], 1.0f));
    EXPECT_TRUE(same_bits(lib.ncens[4][0], 1.0f));
    EXPECT_TRUE(same_bits(lib.ncens[4][1], 0.0f));

    expect_strata_match_reference(d, lib);
}

TEST(KmStrataRiskSets, SingleStratumReproducesPooled)
{
    const std::vector<KmData> cases = {
        {{1, 2, 2, 3}, {2, 0, 1, 0}, {}, 0},
        {{0.5f, 0.5f, 1, 1, 1, 2, 2.5f, 2.5f, 3, 4, 4, 7},
         {2, 0, 1, 0, 2, 1, 0, 0, 2, 1, 2, 0},
         {},
         0},
        {{1, 2, 3, 3, 4}, {-1, 0, 2, 1, 0}, {}, 0},
    };
    for (const KmData& d : cases) {
        LibKm pooled(d);
        LibKmStrata strat(d);
        const int n = d.n();
        ASSERT_EQ(strat.ntime, pooled.ntime);
        for (int k = 0; k < n; k++) {
            EXPECT_TRUE(same_bits(strat.utime[k], pooled.utime[k]));
            if (k < pooled.ntime) {
                EXPECT_TRUE(same_bits(strat.nrisk[k][0], pooled.nrisk[k]));
                EXPECT_TRUE(same_bits(strat.ncens[k][0], pooled.ncens[k]));
            } else {
                EXPECT_TRUE(same_bits(strat.nrisk[k][0], kSentinel));
                EXPECT_TRUE(same_bits(strat.ncens[k][0], kSentinel));
            }
            for (int j = 0; j < n; j++) {
                EXPECT_TRUE(same_bits(strat.risk_wt[j][k], pooled.risk_wt[j][k])) << j << "," << k;
                EXPECT_TRUE(same_bits(strat.event_ind[j][k], pooled.event_ind[j][k]))
                    << j << "," << k;
                EXPECT_TRUE(same_bits(strat.cens_ind[j][k], pooled.cens_ind[j][k]))
                    << j << "," << k;
            }
        }
    }
}
