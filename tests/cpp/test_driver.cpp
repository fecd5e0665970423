/*
 * The fitting driver: the Newton-Raphson iteration from zero (converged
 * when the largest change, widened to double, is at most 1e-5; a 50th step
 * is a failure whatever its change; a non-finite coefficient is a
 * failure), and the entry points FGweight_KM and FGweight_KM_Strata around
 * it: what they write, what they print, and what they leave alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "capture.h"
#include "iteration.h"
#include "km_fixtures.h"
#include "status.h"

namespace {

using kmt::KmData;
using kmt::kSentinel;
using kmt::Outputs;
using kmt::same_bits;

const std::string kKmMsg = fg::status_text(fg::Status::km_not_converged);
const std::string kStrataMsg = fg::status_text(fg::Status::km_strata_not_converged);
const std::string kBadStrata = fg::status_text(fg::Status::bad_strata);

/* Runs iterate_newton on a scripted step: step s (1-based) sets
 * cur = prev + delta(s) coefficient by coefficient. */
template <class Delta>
bool scripted(int dim, Delta delta, int* calls, std::vector<float>* final_cur = nullptr)
{
    std::vector<float> prev(dim, 5.0f), cur(dim, -5.0f);  // zeroed by the iteration
    float fail = 0.0f;
    *calls = 0;
    const bool ok = fg::iterate_newton(dim, prev, cur, fail, [&] {
        ++*calls;
        for (int i = 0; i < dim; i++) cur[i] = prev[i] + delta(*calls, i);
    });
    if (final_cur) *final_cur = cur;
    return ok;
}

/* Iterates fgest1 of a data set by hand with the driver's rule and
 * returns the iterates (iterates[s] after step s + 1). */
template <class DataSet>
std::vector<std::vector<float>> iterates(const DataSet& data, int ntime, float** risk_wt,
                                         float** event_ind, int p, int max_steps,
                                         int* steps_to_converge)
{
    std::vector<std::vector<float>> out;
    std::vector<float> prev(p, 0.0f), cur(p, 0.0f);
    float fail = 0.0f;
    *steps_to_converge = -1;
    for (int s = 1; s <= max_steps; s++) {
        data.fgest1(ntime, risk_wt, event_ind, prev, cur, &fail, p);
        if (fail == 1.0f) break;
        out.push_back(cur);
        float change = std::fabs(cur[0] - prev[0]);
        for (int a = 1; a < p; a++) change = std::fmax(change, std::fabs(cur[a] - prev[a]));
        prev = cur;
        if ((double) change <= 1e-5 && *steps_to_converge < 0) *steps_to_converge = s;
    }
    return out;
}

/* Complete separation: every event of interest has z = 0 while subjects
 * with z = 1 are at risk, so the likelihood grows without bound as the
 * coefficient goes to minus infinity, by about one unit per step.  (This
 * direction keeps the information free of cancellation: it is about the
 * small zbar itself.) */
KmData separated()
{
    return KmData({1, 2, 3, 4, 5, 6}, {1, 1, 0, 1, 0, 0}, {0, 0, 1, 0, 1, 1}, 1);
}

}  // namespace

TEST(Iteration, FiftiethStepFailsFortyNinthConverges)
{
    int calls = 0;
    std::vector<float> cur;
    /* Change 1 per step until step N, then 2^-17 (below 1e-5). */
    auto until = [](int N) { return [N](int s, int) { return s < N ? 1.0f : 0x1p-17f; }; };
    EXPECT_TRUE(scripted(1, until(49), &calls, &cur));
    EXPECT_EQ(calls, 49);
    EXPECT_TRUE(same_bits(cur[0], 48.0f + 0x1p-17f));
    EXPECT_FALSE(scripted(1, until(50), &calls));
    EXPECT_EQ(calls, 50);
    EXPECT_FALSE(scripted(1, until(1000), &calls));
    EXPECT_EQ(calls, 50);
    EXPECT_TRUE(scripted(1, until(1), &calls));
    EXPECT_EQ(calls, 1);
}

TEST(Iteration, ToleranceComparedInDouble)
{
    const float tol = 1e-5f;  // just below 1e-5 as a double
    ASSERT_LT((double) tol, 1e-5);
    int calls = 0;
    EXPECT_TRUE(scripted(
        1, [&](int, int) { return tol; }, &calls));
    EXPECT_EQ(calls, 1);
    const float above = std::nextafter(tol, 1.0f);
    ASSERT_GT((double) above, 1e-5);
    EXPECT_TRUE(scripted(
        1, [&](int s, int) { return s == 1 ? above : 0.0f; }, &calls));
    EXPECT_EQ(calls, 2);
    /* The largest change counts, wherever it sits. */
    EXPECT_TRUE(scripted(
        3, [&](int s, int i) { return s == 1 && i == 2 ? above : 0.0f; }, &calls));
    EXPECT_EQ(calls, 2);
}

TEST(Iteration, NonFiniteCoefficientFails)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf})
        for (int where = 0; where < 2; where++) {
            int calls = 0;
            EXPECT_FALSE(scripted(
                2, [&](int s, int i) { return s == 3 && i == where ? bad : 1.0f; }, &calls))
                << bad << " in coefficient " << where;
            EXPECT_EQ(calls, 3);
        }
}

TEST(Iteration, RaisedFlagEndsAtOnce)
{
    std::vector<float> prev(1), cur(1);
    float fail = 0.0f;
    int calls = 0;
    EXPECT_FALSE(fg::iterate_newton(1, prev, cur, fail, [&] {
        if (++calls == 2)
            fail = 1.0f;
        else
            cur[0] = prev[0] + 1.0f;
    }));
    EXPECT_EQ(calls, 2);
}

TEST(Driver, ConvergedFitWritesTheLastIterate)
{
    for (int p = 1; p <= 3; p++) {
        const KmData d = kmt::mixed_fixture(p);
        kmt::LibKm lib(d);
        int k = 0;
        const auto its =
            iterates(d.pooled(), lib.ntime, lib.risk_wt.get(), lib.event_ind.get(), p, 49, &k);
        ASSERT_GT(k, 1) << "p = " << p;
        for (float var_request : {0.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) {
            Outputs o(d.n(), p);
            clear_captured();
            kmt::call_km(d, o, var_request, 0.0f);
            EXPECT_EQ(captured(), "");
            EXPECT_EQ(o.converged, 7) << "converged untouched on success";
            for (int a = 0; a < p; a++)
                EXPECT_TRUE(same_bits(o.beta[a], its[k - 1][a])) << "p = " << p << ", a = " << a;
            EXPECT_TRUE(o.variance_untouched()) << "var_request " << var_request;
        }
        /* var_request 1 runs the variance routine. */
        Outputs o(d.n(), p);
        kmt::call_km(d, o, 1.0f, 0.0f);
        EXPECT_EQ(o.converged, 7);
        EXPECT_FALSE(same_bits(o.beta_var[0], kSentinel));
    }
}

TEST(Driver, StratifiedConvergedFitWritesTheLastIterate)
{
    KmData d = kmt::mixed_fixture(2);
    d.strata = {0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0};
    d.nstrata = 2;
    kmt::LibKmStrata lib(d);
    int k = 0;
    const auto its =
        iterates(d.stratified(), lib.ntime, lib.risk_wt.get(), lib.event_ind.get(), 2, 49, &k);
    ASSERT_GT(k, 1);
    for (float var_request : {0.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        Outputs o(d.n(), 2);
        clear_captured();
        kmt::call_km_strata(d, o, var_request, 0.0f);
        EXPECT_EQ(captured(), "");
        EXPECT_EQ(o.converged, 7);
        EXPECT_TRUE(same_bits(o.beta[0], its[k - 1][0]));
        EXPECT_TRUE(same_bits(o.beta[1], its[k - 1][1]));
        EXPECT_TRUE(o.variance_untouched());
    }
}

TEST(Driver, FiftyStepsWithoutConvergenceFail)
{
    const KmData d = separated();
    kmt::LibKm lib(d);
    int k = 0;
    const auto its =
        iterates(d.pooled(), lib.ntime, lib.risk_wt.get(), lib.event_ind.get(), 1, 50, &k);
    /* Every one of the 50 steps can be taken and still moves. */
    ASSERT_EQ(its.size(), 50u);
    ASSERT_EQ(k, -1);
    ASSERT_TRUE(std::isfinite(its[49][0]));

    Outputs o(d.n(), 1);
    clear_captured();
    kmt::call_km(d, o, 1.0f, 0.0f);
    EXPECT_EQ(captured(), kKmMsg);
    EXPECT_EQ(o.converged, 0);
    EXPECT_TRUE(o.beta_untouched());
    EXPECT_TRUE(o.variance_untouched());

    KmData s = d;
    s.nstrata = 1;
    Outputs os(s.n(), 1);
    clear_captured();
    kmt::call_km_strata(s, os, 1.0f, 0.0f);
    EXPECT_EQ(captured(), kStrataMsg);
    EXPECT_EQ(os.converged, 0);
    EXPECT_TRUE(os.beta_untouched());
    EXPECT_TRUE(os.variance_untouched());
}

TEST(Driver, FailedStepPrintsOnlyTheVariantMessage)
{
    struct Case {
        std::string name;
        KmData data;
        std::string before;  // printed by the step itself
    };
    const std::vector<Case> cases = {
        {"p = 0", KmData({1, 2, 3}, {1, 0, 1}, {}, 0), "Dimension too small!\n"},
        {"no event of interest", KmData({1, 2, 3}, {2, 0, 0}, {1, 0, 2}, 1), ""},
        {"zero covariate", KmData({1, 2, 3}, {1, 0, 1}, {0, 0, 0}, 1), ""},
    };
    for (const Case& c : cases) {
        Outputs o(c.data.n(), c.data.p);
        clear_captured();
        kmt::call_km(c.data, o, 1.0f, 0.0f);
        EXPECT_EQ(captured(), c.before + kKmMsg) << c.name;
        EXPECT_EQ(o.converged, 0) << c.name;
        EXPECT_TRUE(o.beta_untouched()) << c.name;
        EXPECT_TRUE(o.variance_untouched()) << c.name;

        Outputs os(c.data.n(), c.data.p);
        clear_captured();
        kmt::call_km_strata(c.data, os, 1.0f, 0.0f);  // nstrata = 1
        EXPECT_EQ(captured(), c.before + kStrataMsg) << c.name;
        EXPECT_EQ(os.converged, 0) << c.name;
        EXPECT_TRUE(os.beta_untouched()) << c.name;
        EXPECT_TRUE(os.variance_untouched()) << c.name;
    }
}

TEST(Driver, SizesBelowPreconditionsReadNoArray)
{
    /* Only n, p (and nstrata) are valid pointers; every array is null, so
     * any read would crash. */
    const int sizes[][2] = {{0, 1}, {-3, 1}, {5, -1}, {0, -1}};
    for (const auto& np : sizes) {
        int n = np[0], p = np[1], converged = 7, nstrata = 1;
        clear_captured();
        FGweight_KM(nullptr, nullptr, nullptr, &n, &p, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, &converged, nullptr, nullptr);
        EXPECT_EQ(captured(), kKmMsg) << n << ", " << p;
        EXPECT_EQ(converged, 0);

        converged = 7;
        clear_captured();
        FGweight_KM_Strata(nullptr, nullptr, nullptr, &n, &p, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, &converged, &nstrata, nullptr, nullptr,
                           nullptr);
        EXPECT_EQ(captured(), kStrataMsg) << n << ", " << p;
        EXPECT_EQ(converged, 0);
    }
}

TEST(Driver, StratumCodesOutOfRange)
{
    struct Case {
        int nstrata;
        std::vector<int> strata;
    };
    const std::vector<Case> cases = {
        {2, {0, 1, 2, 0, 1, 0, 1, 0, 1, 0, 1, 0}},
        {2, {0, 1, -1, 0, 1, 0, 1, 0, 1, 0, 1, 0}},
        {0, std::vector<int>(12, 0)},
        {-1, std::vector<int>(12, 0)},
    };
    for (const Case& c : cases) {
        KmData d = kmt::mixed_fixture(1);
        d.nstrata = c.nstrata;
        d.strata = c.strata;
        Outputs o(d.n(), 1);
        clear_captured();
        kmt::call_km_strata(d, o, 1.0f, 0.0f);
        EXPECT_EQ(captured(), kBadStrata) << "nstrata " << c.nstrata;
        EXPECT_EQ(o.converged, 0);
        EXPECT_TRUE(o.beta_untouched());
        EXPECT_TRUE(o.variance_untouched());
    }
}

TEST(Driver, CallsAreIndependent)
{
    /* The same fit twice, with a failing fit in between, gives the same
     * bits: nothing survives a call. */
    const KmData d = kmt::mixed_fixture(2);
    Outputs a(d.n(), 2), b(d.n(), 2), bad(3, 0);
    kmt::call_km(d, a, 1.0f, 0.0f);
    kmt::call_km(KmData({1, 2, 3}, {1, 0, 1}, {}, 0), bad, 1.0f, 0.0f);
    kmt::call_km(d, b, 1.0f, 0.0f);
    EXPECT_EQ(a.beta, b.beta);
    EXPECT_EQ(a.beta_var, b.beta_var);
    EXPECT_EQ(a.cum_haz_if, b.cum_haz_if);
}
