/*
 * The entry points FGweight_COX and FGweight_COX_Strata: their failure
 * paths, messages and flags, which caller arrays each path writes, and
 * the hand-over of the fit to the variance routine.  Caller arrays have
 * exactly the documented sizes (so the sanitizer build sees any access
 * past them) and start as sentinels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "capture.h"
#include "cox_fixtures.h"
#include "status.h"

namespace {

using namespace coxt;

const std::string kCensFailed = fg::status_text(fg::Status::cens_not_converged);
const std::string kCensInfo = fg::status_text(fg::Status::cens_info_singular);
const std::string kCoxFailed = fg::status_text(fg::Status::cox_not_converged);
const std::string kStrataFailed = fg::status_text(fg::Status::cox_strata_not_converged);
const std::string kBadStrata = fg::status_text(fg::Status::bad_strata);

const std::string& not_converged(bool stratified)
{
    return stratified ? kStrataFailed : kCoxFailed;
}

void expect_variance_untouched(const EntryResult& r)
{
    EXPECT_TRUE(all_sentinel(r.beta_var));
    EXPECT_TRUE(all_sentinel(r.event_time));
    EXPECT_TRUE(all_sentinel(r.cum_haz));
    EXPECT_TRUE(all_sentinel(r.cum_haz_se));
    EXPECT_TRUE(all_sentinel(r.cum_haz_if));
    EXPECT_TRUE(all_sentinel(r.beta_if));
}

CoxData no_censoring(int p)
{
    CoxData d = general_data();
    for (int& c : d.cause)
        if (c == 0) c = 2;
    if (p == 0) {
        d.p = 0;
        d.z.clear();
    }
    return d;
}

TEST(CoxEntryPoints, AFailedCensoringFitStopsBeforeTheRegression)
{
    CoxData tiny = general_data();
    for (float& x : tiny.zc) x *= 1e-3f;
    struct Case {
        const char* name;
        CoxData d;
        float det_flag;
    };
    /* with p = 0 a regression step would print "Dimension too small!\n":
     * its absence shows that no step was taken */
    const std::vector<Case> cases = {
        {"no censoring, p = 1", no_censoring(1), 3.5f},
        {"no censoring, p = 0", no_censoring(0), 3.5f},
        {"near-singular censoring information", tiny, 0.0f},
    };
    for (const Case& cs : cases)
        for (bool stratified : {false, true}) {
            SCOPED_TRACE(std::string(cs.name) + (stratified ? ", stratified" : ", pooled"));
            const EntryResult r = call_entry(cs.d, stratified, 1.0f, 0.0f);
            EXPECT_EQ(r.printed, kCensFailed);
            EXPECT_EQ(r.converged, 0);
            EXPECT_TRUE(same_bits(r.cens_det_flag, cs.det_flag));
            EXPECT_TRUE(all_sentinel(r.beta));
            expect_variance_untouched(r);
        }
}

CoxData separated_regression()
{
    /* every event of interest has the largest z in its risk set */
    CoxData d = general_data();
    d.z = {5.0f, 0.0f, 0.5f, -0.5f, 1.0f, 4.0f, 4.0f, 0.75f, 0.0f, 1.5f, 3.0f};
    return d;
}

TEST(CoxEntryPoints, ARegressionThatCannotBeFittedPrintsTheVariantsMessage)
{
    CoxData p0 = general_data();
    p0.p = 0;
    p0.z.clear();
    for (bool stratified : {false, true}) {
        SCOPED_TRACE(stratified);
        const EntryResult a = call_entry(p0, stratified, 1.0f, 0.0f);
        EXPECT_EQ(a.printed, "Dimension too small!\n" + not_converged(stratified));
        EXPECT_EQ(a.converged, 0);
        EXPECT_TRUE(same_bits(a.cens_det_flag, 3.5f));
        expect_variance_untouched(a);

        const EntryResult b = call_entry(separated_regression(), stratified, 1.0f, 0.0f);
        EXPECT_EQ(b.printed, not_converged(stratified));
        EXPECT_EQ(b.converged, 0);
        EXPECT_TRUE(all_sentinel(b.beta));
        expect_variance_untouched(b);
    }
}

/* zc scaled so that the censoring information at the fitted gamma has a
 * determinant between 1e-5 and 1e-4: every censoring step passes its
 * 1e-5 test, the stratified variance routine's 1e-4 test fails. */
CoxData small_censoring_information()
{
    CoxData d = general_data();
    for (float& x : d.zc) x *= 7e-3f;
    return d;
}

TEST(CoxEntryPoints, ACensoringInformationFailingItsTestEndsTheStratifiedCall)
{
    const CoxData d = small_censoring_information();
    {
        LibWeights w(d);
        run_strata_riskst(d, w);
        ASSERT_TRUE(same_bits(w.cens_fail, 0.0f));
        const double det = std::fabs(w.cens_info[0][0]);
        ASSERT_GT(det, 0.0);
        ASSERT_LE(det, 1e-4);
    }
    const EntryResult fit = call_entry(d, true, 0.0f, 1.0f);
    ASSERT_EQ(fit.converged, 7);
    for (float skip : {1.0f, 0.0f}) {
        SCOPED_TRACE(skip);
        const EntryResult r = call_entry(d, true, 1.0f, skip);
        EXPECT_EQ(r.printed, kCensInfo);
        EXPECT_EQ(r.converged, 0);
        EXPECT_TRUE(same_bits(r.beta, fit.beta));
        EXPECT_FALSE(all_sentinel(r.event_time));
        EXPECT_FALSE(all_sentinel(r.cum_haz));
        EXPECT_TRUE(all_sentinel(r.beta_var));
        EXPECT_TRUE(all_sentinel(r.cum_haz_se));
        EXPECT_TRUE(all_sentinel(r.cum_haz_if));
        EXPECT_TRUE(all_sentinel(r.beta_if));
    }
    /* the pooled routine only requires a non-zero determinant */
    for (float skip : {1.0f, 0.0f}) {
        const EntryResult r = call_entry(d, false, 1.0f, skip);
        EXPECT_EQ(r.printed, "");
        EXPECT_EQ(r.converged, 7);
        EXPECT_FALSE(all_sentinel(r.beta_var));
    }
}

TEST(CoxEntryPoints, OnlyAVarianceRequestOfExactlyOneRunsTheVarianceRoutine)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (bool stratified : {false, true}) {
        const EntryResult with = call_entry(general_data(), stratified, 1.0f, 0.0f);
        ASSERT_EQ(with.printed, "");
        ASSERT_EQ(with.converged, 7);
        EXPECT_FALSE(all_sentinel(with.beta_var));
        for (float request :
             {0.0f, 2.0f, -1.0f, nan, std::nextafter(1.0f, 2.0f), std::nextafter(1.0f, 0.0f)}) {
            SCOPED_TRACE(testing::Message() << request << (stratified ? " stratified" : " pooled"));
            /* the stratified test of the censoring information would fail
             * here: it must not run either */
            for (const CoxData& d : {general_data(), small_censoring_information()}) {
                const EntryResult r = call_entry(d, stratified, request, 0.0f);
                EXPECT_EQ(r.printed, "");
                EXPECT_EQ(r.converged, 7);
                EXPECT_TRUE(same_bits(r.cens_det_flag, 3.5f));
                EXPECT_FALSE(all_sentinel(r.beta));
                expect_variance_untouched(r);
            }
        }
    }
}

/* Sizes below the preconditions fail before any array is read: every
 * array pointer is null here. */
TEST(CoxEntryPoints, SizesBelowThePreconditionsFailWithoutReadingAnyArray)
{
    struct Sizes {
        int n, p, pc;
    };
    for (const Sizes s : {Sizes{3, 1, -1}, Sizes{0, 1, 1}, Sizes{-2, 1, 1}, Sizes{3, -1, 1}}) {
        SCOPED_TRACE(testing::Message() << s.n << " " << s.p << " " << s.pc);
        int n = s.n, p = s.p, pc = s.pc, nstrata = 1, converged = 7;
        float det_flag = 3.5f, request = 1.0f, skip = 0.0f;
        clear_captured();
        FGweight_COX(nullptr, nullptr, nullptr, nullptr, &n, &p, &pc, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, &converged, &det_flag, &request, &skip);
        EXPECT_EQ(captured(), kCoxFailed);
        EXPECT_EQ(converged, 0);
        EXPECT_TRUE(same_bits(det_flag, 3.5f));
        converged = 7;
        clear_captured();
        FGweight_COX_Strata(nullptr, nullptr, nullptr, nullptr, &n, &p, &pc, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, &converged, &det_flag,
                            &nstrata, nullptr, &request, &skip);
        EXPECT_EQ(captured(), kStrataFailed);
        EXPECT_EQ(converged, 0);
        EXPECT_TRUE(same_bits(det_flag, 3.5f));
    }
}

/* More censoring covariates than subjects: the information of 4
 * covariates from 3 subjects is singular, so the censoring fit fails;
 * the point is that nothing is read or written outside the arrays
 * (checked by the sanitizer build). */
TEST(CoxEntryPoints, MoreCensoringCovariatesThanSubjectsStaysInBounds)
{
    CoxData d;
    d.time = {1, 2, 3};
    d.cause = {0, 1, 0};
    d.z = {0.5f, -0.5f, 1.0f};
    d.pc = 4;
    d.zc = {0.1f, 0.2f, 0.3f, 0.4f, -0.3f, 0.6f, 0.0f, 0.9f, 0.5f, -0.1f, 0.7f, 0.2f};
    for (bool stratified : {false, true}) {
        SCOPED_TRACE(stratified);
        const EntryResult r = call_entry(d, stratified, 1.0f, 0.0f);
        EXPECT_EQ(r.printed, kCensFailed);
        EXPECT_EQ(r.converged, 0);
        EXPECT_TRUE(all_sentinel(r.beta));
        expect_variance_untouched(r);
    }
}

TEST(CoxEntryPoints, StratumCodesOutOfRangeAreRejected)
{
    struct Case {
        std::vector<int> codes;
        int nstrata;
    };
    const int n = general_data().n();
    std::vector<int> low(n, 0), high(n, 1), fine(n, 0);
    low[4] = -1;
    high[n - 1] = 2;
    for (const Case& cs : {Case{low, 2}, Case{high, 2}, Case{fine, 0}}) {
        SCOPED_TRACE(cs.nstrata);
        CoxData d = general_data();
        d.strata = cs.codes;
        d.nstrata = cs.nstrata;
        const EntryResult r = call_entry(d, true, 1.0f, 0.0f);
        EXPECT_EQ(r.printed, kBadStrata);
        EXPECT_EQ(r.converged, 0);
        EXPECT_TRUE(same_bits(r.cens_det_flag, 3.5f));
        EXPECT_TRUE(all_sentinel(r.beta));
        expect_variance_untouched(r);
    }
}

/* The entry point hands event_time and cum_haz to the variance routine
 * in the routine's own order: event_time must receive the event times,
 * and every output equals that of the routine called on the riskst
 * output at the same coefficients. */
TEST(CoxEntryPoints, TheFitReachesTheVarianceRoutineUnchanged)
{
    CoxData two = twin_strata_data();
    for (bool stratified : {false, true}) {
        const CoxData d = stratified ? two : general_data();
        SCOPED_TRACE(stratified);
        for (float skip : {0.0f, 1.0f}) {
            const EntryResult r = call_entry(d, stratified, 1.0f, skip);
            ASSERT_EQ(r.printed, "");
            ASSERT_EQ(r.converged, 7);
            const CoxWeights w = ref_cox_weights(d, stratified);
            const VarianceOutput v = lib_fgest2cox(d, input_from(w, r.beta), skip, stratified);
            EXPECT_TRUE(same_bits(r.beta_var, v.beta_var));
            EXPECT_TRUE(same_bits(r.event_time, v.event_time));
            EXPECT_TRUE(same_bits(r.cum_haz, v.cum_haz));
            EXPECT_TRUE(same_bits(r.cum_haz_se, v.cum_haz_se));
            EXPECT_TRUE(same_bits(r.cum_haz_if, v.cum_haz_if));
            EXPECT_TRUE(same_bits(r.beta_if, v.beta_if));
            /* events of interest at 1, 3 (two) and 7; the second stratum
             * adds 1.5, 3 and 4 */
            const Vec times = stratified ? Vec{1, 1.5f, 3, 4, 7} : Vec{1, 3, 7};
            for (std::size_t e = 0; e < r.event_time.size(); e++)
                EXPECT_TRUE(same_bits(r.event_time[e], e < times.size() ? times[e] : kSentinel))
                    << e;
            EXPECT_GT(r.cum_haz[0], 0.0f);
            EXPECT_LT(r.cum_haz[0], r.cum_haz[1]);
        }
    }
}

}  // namespace
