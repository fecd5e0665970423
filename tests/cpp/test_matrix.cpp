/*
 * Determinant and invert on small float matrices.
 *
 * The determinant decides whether the information matrices may be
 * inverted, so its float result matters to the bit.  For order 3 and up it
 * is the cofactor expansion along the first row, each term formed and
 * added in double and the running sum rounded to float after every column;
 * the library evaluates each distinct minor once.  The reference below is
 * the plain recursion with a fresh minor at every level, so any change of
 * order or rounding introduced by sharing minors shows up as a differing
 * bit.
 */
#include <gtest/gtest.h>

#include <vector>

#include "capture.h"
#include "km_fixtures.h"
#include "inverse.h"

namespace {

using kmt::same_bits;

/* Rows of a square matrix given by its entries, row by row. */
struct Square {
    Square(int k, std::vector<float> entries) : k(k), e(std::move(entries)), rows(k)
    {
        for (int r = 0; r < k; r++) rows[r] = e.data() + r * k;
    }
    float** get() { return rows.data(); }
    int k;
    std::vector<float> e;
    std::vector<float*> rows;
};

/* Plain cofactor expansion.  With skip_zero set, a column whose first-row
 * entry is exactly 0 is left out: its term is a signed zero, and adding a
 * signed zero to a running float sum that started at +0 never changes it,
 * so the result is the same while sparse matrices of high order stay
 * cheap. */
float reference_determinant(const std::vector<std::vector<float>>& a, bool skip_zero = false)
{
    const int k = (int) a.size();
    if (k == 1) return a[0][0];
    if (k == 2) return a[0][0] * a[1][1] - a[1][0] * a[0][1];
    float acc = 0.0f;
    for (int i = 0; i < k; i++) {
        if (skip_zero && a[0][i] == 0.0f) continue;
        std::vector<std::vector<float>> minor(k - 1);
        for (int r = 1; r < k; r++)
            for (int c = 0; c < k; c++)
                if (c != i) minor[r - 1].push_back(a[r][c]);
        const double sign = (i % 2 == 0) ? 1.0 : -1.0;
        const float m = reference_determinant(minor, skip_zero);
        acc = (float) ((double) m * (sign * (double) a[0][i]) + (double) acc);
    }
    return acc;
}

std::vector<std::vector<float>> nested(const Square& s)
{
    std::vector<std::vector<float>> a(s.k);
    for (int r = 0; r < s.k; r++) a[r].assign(s.e.begin() + r * s.k, s.e.begin() + (r + 1) * s.k);
    return a;
}

/* Entries of awkward magnitudes and signs, so that the rounding of each
 * term and of the running sum is exercised. */
float messy(int r, int c)
{
    const float base = (float) ((r * 7 + c * 13) % 17) - 8.0f;
    return base / (float) (r + c + 3) + 0.1f * (float) (r - c);
}

}  // namespace

TEST(Determinant, SmallCasesExact)
{
    clear_captured();
    Square one(1, {-3.5f});
    EXPECT_TRUE(same_bits(Determinant(one.get(), 1), -3.5f));

    Square two(2, {1, 2, 3, 4});
    EXPECT_TRUE(same_bits(Determinant(two.get(), 2), -2.0f));

    Square id(3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    EXPECT_TRUE(same_bits(Determinant(id.get(), 3), 1.0f));

    Square singular(3, {1, 2, 3, 1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(same_bits(Determinant(singular.get(), 3), 0.0f));
    EXPECT_EQ(captured(), "");
}

TEST(Determinant, ZeroOrderPrintsOnceAndReturnsZero)
{
    clear_captured();
    EXPECT_TRUE(same_bits(Determinant(nullptr, 0), 0.0f));
    EXPECT_EQ(captured(), "Dimension too small!\n");
    clear_captured();
    EXPECT_TRUE(same_bits(Determinant(nullptr, -2), 0.0f));
    EXPECT_EQ(captured(), "Dimension too small!\n");
}

TEST(Determinant, TwoByTwoRoundsEachProductToFloat)
{
    /* a00*a11 and a10*a01 both need more than 24 bits; the float formula
     * rounds each before the difference. */
    const float a = 1.0f + 0x1p-12f, b = 1.0f - 0x1p-12f;
    Square m(2, {a, b, a, a});
    const float expected = a * a - a * b;
    EXPECT_TRUE(same_bits(Determinant(m.get(), 2), expected));
}

TEST(Determinant, DenseMatchesPlainExpansionBitForBit)
{
    for (int k = 3; k <= 7; k++) {
        std::vector<float> e;
        for (int r = 0; r < k; r++)
            for (int c = 0; c < k; c++) e.push_back(messy(r, c));
        Square m(k, e);
        const std::vector<float> before = m.e;
        const float ref = reference_determinant(nested(m));
        const float got = Determinant(m.get(), k);
        EXPECT_TRUE(same_bits(got, ref)) << "k = " << k << ": " << got << " vs " << ref;
        EXPECT_EQ(m.e, before) << "the matrix must not be modified";
    }
}

TEST(Determinant, NotANumberPropagates)
{
    Square m(3, {1, 2, 3, 4, NAN, 6, 7, 8, 10});
    EXPECT_TRUE(std::isnan(Determinant(m.get(), 3)));
}

TEST(Determinant, OrderTwelveBandedMatchesPlainExpansion)
{
    /* Bandwidth 2: the plain expansion, skipping zero entries, visits few
     * enough minors to run here, while the library expands all columns. */
    const int k = 12;
    std::vector<float> e(k * k, 0.0f);
    for (int r = 0; r < k; r++)
        for (int c = 0; c < k; c++)
            if (std::abs(r - c) <= 2) e[r * k + c] = messy(r, c) + (r == c ? 3.0f : 0.0f);
    Square m(k, e);
    const float ref = reference_determinant(nested(m), true);
    const float got = Determinant(m.get(), k);
    EXPECT_TRUE(same_bits(got, ref)) << got << " vs " << ref;
    EXPECT_NE(got, 0.0f);
}

TEST(Invert, PivotsAndDiagonal)
{
    TNT::Array2D<float> swap(2, 2, 0.0f);
    swap[0][1] = swap[1][0] = 1.0f;
    TNT::Array2D<float> inv = invert(swap);
    ASSERT_EQ(inv.dim1(), 2);
    ASSERT_EQ(inv.dim2(), 2);
    EXPECT_TRUE(same_bits(inv[0][0], 0.0f));
    EXPECT_TRUE(same_bits(inv[0][1], 1.0f));
    EXPECT_TRUE(same_bits(inv[1][0], 1.0f));
    EXPECT_TRUE(same_bits(inv[1][1], 0.0f));
    EXPECT_TRUE(same_bits(swap[0][0], 0.0f) && same_bits(swap[0][1], 1.0f))
        << "input left unchanged";

    TNT::Array2D<float> diag(2, 2, 0.0f);
    diag[0][0] = 2.0f;
    diag[1][1] = 4.0f;
    inv = invert(diag);
    ASSERT_EQ(inv.dim1(), 2);
    EXPECT_TRUE(same_bits(inv[0][0], 0.5f));
    EXPECT_TRUE(same_bits(inv[0][1], 0.0f));
    EXPECT_TRUE(same_bits(inv[1][0], 0.0f));
    EXPECT_TRUE(same_bits(inv[1][1], 0.25f));
}

TEST(Invert, ZeroColumnGivesEmpty)
{
    TNT::Array2D<float> m(3, 3, 0.0f);
    m[0][0] = 1.0f;
    m[1][0] = 2.0f;
    m[2][0] = 3.0f;
    m[0][2] = 4.0f;
    m[1][2] = 5.0f;
    m[2][2] = 7.0f;
    TNT::Array2D<float> inv = invert(m);
    EXPECT_EQ(inv.dim1(), 0);
    EXPECT_EQ(inv.dim2(), 0);
}

TEST(Invert, ProductWithMatrixIsNearIdentity)
{
    const int k = 4;
    TNT::Array2D<float> m(k, k, 0.0f);
    for (int r = 0; r < k; r++)
        for (int c = 0; c < k; c++) m[r][c] = messy(r, c) + (r == c ? 4.0f : 0.0f);
    TNT::Array2D<float> inv = invert(m);
    ASSERT_EQ(inv.dim1(), k);
    TNT::Array2D<float> prod = TNT::matmult(m, inv);
    for (int r = 0; r < k; r++)
        for (int c = 0; c < k; c++) EXPECT_NEAR(prod[r][c], r == c ? 1.0f : 0.0f, 1e-5f);
}
