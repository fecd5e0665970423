/*
 * The standards of the scalable engine's covariate columns (standard.h):
 * the centre and power-of-two factor of a column from the range of its
 * rows, worked out by hand for each row of the table (the edges of the
 * double range included), and the exact moves of coefficients, variances
 * and informations between the engine's units and the caller's.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "scalable/standard.h"

namespace {

struct Row {
    std::string what;
    double lo, hi;
    double mid, mul;
};

const double denorm = std::numeric_limits<double>::denorm_min();

TEST(ColumnStandard, CentreAndFactorOfTheRange)
{
    const Row rows[] = {
        {"ages 24 .. 96: half range 36 in [32, 64)", 24.0, 96.0, 60.0, 1.0 / 64},
        {"a 0/1 column: half range 1/2, left as it is", 0.0, 1.0, 0.5, 1.0},
        {"half range exactly 1: 2^1 above it", -1.0, 1.0, 0.0, 0.5},
        {"an income: 2e4 .. 9e4, half 3.5e4 in [2^15, 2^16)", 2e4, 9e4, 5.5e4,
         std::ldexp(1.0, -16)},
        {"1e-153 times 5 .. 18: half 6.5e-153 in [2^-506, 2^-505)", 5e-153, 1.8e-152, 1.15e-152,
         std::ldexp(1.0, 505)},
        {"the whole double range: the factor held at 2^-1022", -DBL_MAX, DBL_MAX, 0.0,
         std::ldexp(1.0, -1022)},
        {"a subnormal half range: the factor held at 2^1022", 0.0, 4 * denorm, 2 * denorm,
         std::ldexp(1.0, 1022)},
        {"rows all equal", 7.0, 7.0, 7.0, 1.0},
        {"no row", INFINITY, -INFINITY, 0.0, 1.0},
    };
    for (const Row& r : rows) {
        double mid = NAN, mul = NAN;
        fgs::column_standard(r.lo, r.hi, mid, mul);
        EXPECT_EQ(mid, r.mid) << r.what;
        EXPECT_EQ(mul, r.mul) << r.what;
    }
}

TEST(ColumnStandard, StandardisedRowsLieWithinOne)
{
    const std::vector<double> x = {1e-153 * 5, 1e-153 * 18, 1e-153 * 9, 3e4, 9e4, 5e4};
    const fgs::Standard s = fgs::column_standards(x.data(), 3, 2, [](int) { return true; });
    double far[2] = {0.0, 0.0};
    for (int a = 0; a < 2; a++)
        for (int i = 0; i < 3; i++)
            far[a] = std::max(far[a], std::fabs((x[a * 3 + i] - s.mid[a]) * s.mul[a]));
    for (int a = 0; a < 2; a++) {
        EXPECT_LE(far[a], 1.0) << a;
        EXPECT_GE(far[a], 0.5) << a;
    }
}

/* Coefficients, variance and information of two columns moved to the
 * caller's units and back: exact, each factor a power of two. */
TEST(Standard, MovesBetweenTheUnitsAreExact)
{
    fgs::Standard s;
    s.mid = {60.0, 5e4};
    s.mul = {1.0 / 64, std::ldexp(1.0, -16)};
    std::vector<double> beta = {-0.3, 1.7};
    s.to_caller(beta);
    EXPECT_EQ(beta, (std::vector<double>{-0.3 / 64, std::ldexp(1.7, -16)}));
    s.to_engine(beta);
    EXPECT_EQ(beta, (std::vector<double>{-0.3, 1.7}));
    /* two rows of influence */
    std::vector<double> rows = {1.0, 2.0, 3.0, 4.0};
    s.to_caller(rows);
    EXPECT_EQ(rows, (std::vector<double>{1.0 / 64, std::ldexp(2.0, -16), 3.0 / 64,
                                         std::ldexp(4.0, -16)}));
    std::vector<double> V = {0.5, 0.1, 0.1, 0.25}, I = V;
    s.variance_to_caller(V);
    EXPECT_EQ(V, (std::vector<double>{0.5 / 4096, std::ldexp(0.1, -22), std::ldexp(0.1, -22),
                                      std::ldexp(0.25, -32)}));
    s.information_to_caller(I);
    EXPECT_EQ(I, (std::vector<double>{0.5 * 4096, std::ldexp(0.1, 22), std::ldexp(0.1, 22),
                                      std::ldexp(0.25, 32)}));
    EXPECT_EQ(s.centre(), (std::vector<double>{60.0 / 64, std::ldexp(5e4, -16)}));
}

}  // namespace
