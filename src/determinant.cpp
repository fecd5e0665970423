/*
 * Determinant by cofactor expansion, and the float instance of invert.
 */
#include "inverse.h"

#include <cstdint>
#include <new>
#include <vector>

#include "interrupt.h"
#include "status.h"

namespace {

/*
 * Cofactor expansion of a k x k matrix, k >= 3, along its first row.
 *
 * The minor reached after removing the first r rows keeps the rows
 * r … k-1 and a set S of |S| = k - r columns, so its determinant depends
 * on S alone.  The expansion meets the same minor along many paths (k!
 * in all, against 2^k distinct sets); each is evaluated once, by exactly
 * the operations of the plain recursion, and then looked up.  The float
 * result is therefore that of the plain expansion.  Large orders take long
 * enough to be interrupted from R: every so many minors evaluated, a
 * pending interrupt throws fg::Interrupted.
 *
 *  a     the matrix (row pointers)
 *  k     its order
 *  memo  2^k cached values, valid where known[mask] is set
 *  mask  the set S of remaining columns, bit c standing for column c
 */
class CofactorExpansion {
public:
    CofactorExpansion(float** a, int k)
        : a_(a),
          k_(k),
          memo_(std::size_t(1) << k),
          known_(std::size_t(1) << k, 0),
          pacer_(std::size_t(1) << 20)
    {
    }

    float determinant() { return minor((std::uint32_t(1) << k_) - 1u); }

private:
    float minor(std::uint32_t mask)
    {
        if (known_[mask]) return memo_[mask];
        int cols[32];
        int m = 0;
        for (int c = 0; c < k_; c++)
            if (mask & (std::uint32_t(1) << c)) cols[m++] = c;
        const int r = k_ - m;
        pacer_.step(m);
        float value;
        if (m == 2) {
            value = a_[r][cols[0]] * a_[r + 1][cols[1]] - a_[r + 1][cols[0]] * a_[r][cols[1]];
        } else {
            float sum = 0.0f;
            for (int i = 0; i < m; i++) {
                /* (-1)^(i+2), in double */
                const double sign = (i % 2 == 0) ? 1.0 : -1.0;
                const float sub = minor(mask & ~(std::uint32_t(1) << cols[i]));
                sum = (float) ((double) sub * (sign * (double) a_[r][cols[i]]) + (double) sum);
            }
            value = sum;
        }
        memo_[mask] = value;
        known_[mask] = 1;
        return value;
    }

    float** a_;
    int k_;
    std::vector<float> memo_;
    std::vector<unsigned char> known_;
    fg::InterruptPacer pacer_;
};

/* The tables of minors take 5 * 2^k bytes; past this order they cannot be
 * held (and the expansion could not finish in any case). */
const int max_tabulated_order = 30;

}  // namespace

float Determinant(float** a, int k)
{
    if (k < 1) {
        fg::report(fg::Status::dimension_too_small);
        return 0.0f;
    }
    if (k == 1) return a[0][0];
    if (k == 2) return a[0][0] * a[1][1] - a[1][0] * a[0][1];
    if (k > max_tabulated_order) throw std::bad_alloc();
    return CofactorExpansion(a, k).determinant();
}

template TNT::Array2D<float> invert<float>(const TNT::Array2D<float>& M);
