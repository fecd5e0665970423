/*
 * Calls Determinant at order zero, checking result and message.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "p1.h"

TEST(Determinant, ZeroOrderPrintsAndReturnsZero)
{
    // Earlier output would break the exact comparison.
    clear_captured();
    EXPECT_EQ(Determinant(nullptr, 0), 0.0f);
    EXPECT_EQ(captured(), "Dimension too small!\n");
}
