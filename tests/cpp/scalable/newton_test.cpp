/*
 * The scalable engine's Newton-Raphson loop on problems whose iterates
 * are known by hand: each row gives the score and information as a
 * function of the coefficient, the rules, and the outcome the loop must
 * report (converged, why it stopped, steps taken) with the coefficient it
 * must leave and the iterate at which it last evaluated the information.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "scalable/newton.h"

namespace {

struct Row {
    std::string what;
    int dim;
    double (*score)(double x);
    double (*info)(double x);
    double small_det;
    bool judge_against_start;
    bool converged;
    fgs::NewtonStop stop;
    int steps;
    double x;        // the coefficient left, NaN: not finite
    double iterate;  // the last at which the information was evaluated
};

double one(double)
{
    return 1.0;
}
double root_at_3(double x)
{
    return 3.0 - x;
}
/* 2^-20, |det| below 1e-5, with the score of the same problem scaled:
 * the step 2^20 * 2^-20 * 3 is exact */
double tiny(double)
{
    return 0x1p-20;
}
double tiny_root_at_3(double x)
{
    return 0x1p-20 * (3.0 - x);
}
/* 2^-44 away from zero: below 1e-12 of its size at zero (1) once judged
 * against it, and an exact step of 2^44 otherwise */
double shrinking(double x)
{
    return x == 0.0 ? 1.0 : 0x1p-44;
}
double vanishing(double x)
{
    return x == 0.0 ? 1.0 : 0.0;
}
double huge(double)
{
    return 1e308;
}
double minute(double)
{
    return 1e-300;
}

const Row rows[] = {
    /* step 1: 0 -> 3 (change 3); step 2: change 0, converged */
    {"linear score", 1, root_at_3, one, 0.0, false, true, fgs::NewtonStop::converged, 2, 3.0, 3.0},
    /* every step adds 1: the 50th ends the iteration unconverged */
    {"no root", 1, one, one, 0.0, false, false, fgs::NewtonStop::max_iter, 50, 50.0, 49.0},
    /* |det| = 2^-20 < 1e-5: stopped before the first step */
    {"determinant floor", 1, tiny_root_at_3, tiny, fg::cens_small_det, false, false,
     fgs::NewtonStop::small_det, 0, 0.0, 0.0},
    /* without the floor the same problem converges as the linear one */
    {"no floor", 1, tiny_root_at_3, tiny, 0.0, false, true, fgs::NewtonStop::converged, 2, 3.0,
     3.0},
    /* after one step (x = 1) the pivot 2^-44 is below 1e-8 of the
     * information at zero: the second evaluation has collapsed */
    {"shrinking information", 1, one, shrinking, 0.0, true, false, fgs::NewtonStop::collapsed, 1,
     1.0, 1.0},
    /* judged against itself only, the same matrix is invertible: x grows
     * by 2^44 a step until the 50th */
    {"shrinking, own scale", 1, one, shrinking, 0.0, false, false, fgs::NewtonStop::max_iter, 50,
     1.0 + 49.0 * 0x1p44, 1.0 + 48.0 * 0x1p44},
    /* after one step (x = 1) the information is 0: its inverse fails */
    {"vanishing information", 1, one, vanishing, 0.0, false, false, fgs::NewtonStop::singular, 1,
     1.0, 1.0},
    /* 1e308 / 1e-300 overflows: the first step leaves x infinite */
    {"overflowing step", 1, huge, minute, 0.0, false, false, fgs::NewtonStop::not_finite, 1, NAN,
     0.0},
    {"no coefficients", 0, one, one, 0.0, false, false, fgs::NewtonStop::no_dimension, 0, 0.0, 0.0},
};

TEST(Newton, ReportsTheOutcomeDerivedByHand)
{
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const fgs::NewtonEvaluate at = [&](const std::vector<double>& x, std::vector<double>& score,
                                           std::vector<double>& info) {
            score.assign(r.dim, r.score(x[0]));
            info.assign((std::size_t) r.dim * r.dim, r.info(x[0]));
        };
        fgs::NewtonRules rules;
        rules.small_det = r.small_det;
        rules.judge_against_start = r.judge_against_start;
        std::vector<double> x;
        const fgs::NewtonOutcome out = fgs::newton_raphson(r.dim, at, rules, x);
        EXPECT_EQ(out.converged, r.converged);
        EXPECT_EQ(out.stop, r.stop);
        EXPECT_EQ(out.steps, r.steps);
        ASSERT_EQ((int) x.size(), r.dim);
        if (r.dim == 0) continue;
        ASSERT_EQ(out.iterate.size(), 1u);
        EXPECT_EQ(out.iterate[0], r.iterate);
        ASSERT_EQ(out.info.size(), 1u);
        EXPECT_EQ(out.info[0], r.info(r.iterate));
        if (std::isnan(r.x))
            EXPECT_FALSE(std::isfinite(x[0]));
        else
            EXPECT_EQ(x[0], r.x);
    }
}

}  // namespace
