/*
 * The standard error of the cumulative hazard with Cox censoring weights
 * and the correction, whose subjects that have left the risk set are
 * summed by series in blocks of event times (LeftSeries, hazard_cox_left.cpp),
 * against the same fit with exact pairs, which takes their influence
 * columns: at every event time within 1e-10 of it, and the coefficients'
 * variance with it.  The data sets are large enough for the series to be
 * the cheaper route; cases: moderate and spread censoring risk scores,
 * ties (with the censoring survivals at their left limits too), strata,
 * case weights (some 0), one thread and three.  Under the
 * sanitizer build this also shows that the blocks stay within their
 * arrays.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "scalable/engine.h"
#include "rng.h"

namespace {

struct LeftCase {
    const char* label;
    int n;
    double spread;  // slope of the censoring log-hazard in zc2, uniform on +-1.7
    double scale;   // censoring hazard at zc = 0
    bool ties;
    int nstrata;
    bool weights;
    int threads;
    bool left = false;  // Data::cens_left
};

std::ostream& operator<<(std::ostream& os, const LeftCase& c)
{
    return os << c.label;
}

/* Column-major data sorted by time. */
struct Sample {
    std::vector<double> time, Z, Zc, weight;
    std::vector<int> cause, strata;
};

Sample generate(const LeftCase& c)
{
    Rng rng{99};
    const int n = c.n;
    std::vector<double> t(n), z(2 * n), zc(2 * n), w(n);
    std::vector<int> cause(n), st(n);
    for (int i = 0; i < n; i++) {
        z[i] = rng.uniform() * 2 - 1;
        z[n + i] = rng.uniform() < 0.5;
        zc[i] = rng.uniform() < 0.5;
        zc[n + i] = 3.4 * rng.uniform() - 1.7;
        st[i] = (int) (rng.uniform() * c.nstrata);
        w[i] = rng.uniform() < 0.05 ? 0.0 : 0.5 + 1.5 * rng.uniform();
        const double t1 = rng.exponential(0.3 * std::exp(0.5 * z[i] - 0.4 * z[n + i]));
        const double t2 = rng.exponential(0.3 * std::exp(-0.3 * z[i]));
        const double tc = rng.exponential(c.scale * std::exp(0.3 * zc[i] + c.spread * zc[n + i]) *
                                          (1 + st[i] / 2.0));
        double ti = std::min(t1, std::min(t2, tc));
        cause[i] = tc <= std::min(t1, t2) ? 0 : (t1 <= t2 ? 1 : 2);
        if (c.ties) ti = std::ceil(ti * 10) / 10;
        t[i] = ti;
    }
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return t[a] < t[b]; });
    Sample s;
    s.Z.resize(2 * n);
    s.Zc.resize(2 * n);
    for (int r = 0; r < n; r++) {
        const int i = order[r];
        s.time.push_back(t[i]);
        s.cause.push_back(cause[i]);
        s.strata.push_back(st[i]);
        s.weight.push_back(w[i]);
        for (int a = 0; a < 2; a++) {
            s.Z[(std::size_t) a * n + r] = z[(std::size_t) a * n + i];
            s.Zc[(std::size_t) a * n + r] = zc[(std::size_t) a * n + i];
        }
    }
    return s;
}

class LeftSeriesFits : public ::testing::TestWithParam<LeftCase> {};

TEST_P(LeftSeriesFits, HazardStandardErrorIsThatOfTheColumns)
{
    const LeftCase& c = GetParam();
    const Sample s = generate(c);
    fgs::Data d;
    d.n = c.n;
    d.p = 2;
    d.pc = 2;
    d.nstrata = c.nstrata;
    d.threads = c.threads;
    d.cox = true;
    d.time = s.time.data();
    d.cause = s.cause.data();
    d.Z = s.Z.data();
    d.Zc = s.Zc.data();
    d.strata = c.nstrata > 1 ? s.strata.data() : nullptr;
    d.weight = c.weights ? s.weight.data() : nullptr;
    d.cens_left = c.left;
    const fgs::Result series = fgs::fit(d, fgs::Options());
    d.exact_pairs = true;
    const fgs::Result exact = fgs::fit(d, fgs::Options());
    ASSERT_TRUE(series.converged && exact.converged);
    ASSERT_TRUE(series.has_variance && exact.has_variance);
    ASSERT_EQ(series.cum_haz_se.size(), exact.cum_haz_se.size());
    ASSERT_GT(exact.cum_haz_se.size(), 20u);
    for (std::size_t e = 0; e < exact.cum_haz_se.size(); e++)
        ASSERT_NEAR(series.cum_haz_se[e], exact.cum_haz_se[e], 1e-10 * exact.cum_haz_se[e])
            << "event time " << e;
    for (std::size_t x = 0; x < exact.var.size(); x++)
        EXPECT_NEAR(series.var[x], exact.var[x], 1e-10 * std::fabs(exact.var[x]));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftSeriesFits,
    ::testing::Values(LeftCase{"moderate", 3000, 1.0, 0.3, false, 1, false, 1},
                      LeftCase{"moderate_threads", 3000, 1.0, 0.3, false, 1, false, 3},
                      LeftCase{"spread_ties", 3000, 2.0, 0.03, true, 1, false, 3},
                      LeftCase{"strata_weights", 4000, 1.5, 0.3, false, 3, true, 3},
                      LeftCase{"strata_weights_ties", 4000, 1.0, 0.3, true, 2, true, 1},
                      LeftCase{"spread_ties_left", 3000, 2.0, 0.03, true, 1, false, 3, true},
                      LeftCase{"strata_weights_ties_left", 4000, 1.0, 0.3, true, 2, true, 1, true}),
    [](const ::testing::TestParamInfo<LeftCase>& info) { return std::string(info.param.label); });

}  // namespace
