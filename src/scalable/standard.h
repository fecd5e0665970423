/*
 * The standardised covariates of the scalable engine: each column of Z
 * (and of Zc) is read as (x - mid) * mul, its centre subtracted and the
 * difference multiplied by a power of two (Data::z, Data::zc), and every
 * coefficient, variance and influence crosses between those units and the
 * caller's here.  Multiplying by a power of two is exact (away from
 * overflow and underflow), so that the standardised fit is the fit of the
 * data as given with exponents moved, to the bit, while the tests of the
 * iterations (the step tolerance, the pivots, the determinants) act on
 * columns whose values lie within [-1, 1].
 */
#ifndef KETUMO_SCALABLE_STANDARD_H
#define KETUMO_SCALABLE_STANDARD_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace fgs {

/* The centre mid and the factor mul of each of m columns. */
struct Standard {
    std::vector<double> mid, mul;

    int width() const { return (int) mul.size(); }
    /* The centres in the engine's units, mid * mul. */
    std::vector<double> centre() const;
    /* x, rows of width m stored by rows (coefficients, influence rows),
     * from the engine's units to the caller's (each column times mul) or
     * back (divided by it). */
    void to_caller(std::vector<double>& x) const;
    void to_engine(std::vector<double>& x) const;
    /* The m x m variance V and information I from the engine's units to
     * the caller's: V(a, b) mul_a mul_b and I(a, b) / (mul_a mul_b). */
    void variance_to_caller(std::vector<double>& V) const;
    void information_to_caller(std::vector<double>& I) const;
};

/* The centre and factor of a column from the range lo .. hi of the rows
 * that set them (lo > hi: no row; standard.cpp). */
void column_standard(double lo, double hi, double& mid, double& mul);

/* The standards of the columns of the n x cols column-major matrix x, each
 * from the range of its rows i with keep(i) (column_standard). */
template <class Keep>
Standard column_standards(const double* x, int n, int cols, Keep keep)
{
    Standard s;
    s.mid.resize(cols);
    s.mul.resize(cols);
    for (int a = 0; a < cols; a++) {
        const double* col = &x[(std::size_t) a * n];
        double lo = INFINITY, hi = -INFINITY;
        for (int i = 0; i < n; i++)
            if (keep(i)) {
                lo = std::min(lo, col[i]);
                hi = std::max(hi, col[i]);
            }
        column_standard(lo, hi, s.mid[a], s.mul[a]);
    }
    return s;
}

}  // namespace fgs

#endif
