/*
 * The standards of the covariate columns and the moves of coefficients,
 * variances and influence rows between the engine's units and the
 * caller's (see standard.h).
 */
#include "standard.h"

#include <algorithm>
#include <cmath>

namespace fgs {

/*
 * The centre of a column, lo / 2 + hi / 2 (which cannot overflow as a
 * mean's sum can), and its factor mul = 2^-e for the half range
 * hi / 2 - lo / 2 in [2^(e-1), 2^e), so that the rows that set them lie
 * within [-1, 1] (up to rounding) once standardised, the farthest at least
 * 1/2 from 0.  The half range, rather than a standard deviation: it comes
 * from the pass that finds the centre, cannot overflow or underflow as a
 * sum of squares of values near 1e200 or 1e-200 does, and bounds the
 * standardised values, and with them the products z z' in the risk-set
 * sums.  A power of two, so that the moves between the units are exact.
 * e is held to -1022 .. 1022, which keeps mul and 1 / mul normal: a
 * column whose half range is subnormal is scaled up by 2^1022 only, and
 * one whose half range exceeds 2^1022 lies within [-4, 4].  No row
 * (lo > hi): mid 0 and mul 1; rows all equal: mul 1.
 */
void column_standard(double lo, double hi, double& mid, double& mul)
{
    mid = 0.0;
    mul = 1.0;
    if (lo > hi) return;
    mid = lo / 2 + hi / 2;
    const double half = hi / 2 - lo / 2;
    if (!(half > 0.0)) return;
    int e = 0;
    std::frexp(half, &e);
    mul = std::ldexp(1.0, -std::max(-1022, std::min(1022, e)));
}

std::vector<double> Standard::centre() const
{
    std::vector<double> c(mid.size());
    for (std::size_t a = 0; a < mid.size(); a++) c[a] = mid[a] * mul[a];
    return c;
}

void Standard::to_caller(std::vector<double>& x) const
{
    const std::size_t m = mul.size();
    for (std::size_t r = 0; r + m <= x.size() && m; r += m)
        for (std::size_t a = 0; a < m; a++) x[r + a] *= mul[a];
}

void Standard::to_engine(std::vector<double>& x) const
{
    const std::size_t m = mul.size();
    for (std::size_t r = 0; r + m <= x.size() && m; r += m)
        for (std::size_t a = 0; a < m; a++) x[r + a] /= mul[a];
}

/* Each factor applied on its own: mul_a mul_b may be out of range where
 * the results are not. */
void Standard::variance_to_caller(std::vector<double>& V) const
{
    const std::size_t m = mul.size();
    for (std::size_t a = 0; a < m && V.size() == m * m; a++)
        for (std::size_t b = 0; b < m; b++) V[a * m + b] = V[a * m + b] * mul[a] * mul[b];
}

void Standard::information_to_caller(std::vector<double>& I) const
{
    const std::size_t m = mul.size();
    for (std::size_t a = 0; a < m && I.size() == m * m; a++)
        for (std::size_t b = 0; b < m; b++) I[a * m + b] = I[a * m + b] / mul[a] / mul[b];
}

}  // namespace fgs
