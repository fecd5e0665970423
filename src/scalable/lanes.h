/*
 * Two doubles worked in lockstep for the scalable engine's long loops.
 * Each lane receives exactly the IEEE operation a scalar loop would apply
 * to its element, so lane and scalar code give the same results; a block
 * of the GCC/Clang vector extension is one SSE register on plain x86-64.
 */
#ifndef KETUMO_SCALABLE_LANES_H
#define KETUMO_SCALABLE_LANES_H

#include <cstring>

namespace fgs {

typedef double v2d __attribute__((vector_size(16)));

/* The block of p[0], p[1]; p need not be aligned. */
inline v2d load2(const double* p)
{
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/* p[0], p[1] = the lanes of v. */
inline void store2(double* p, v2d v)
{
    std::memcpy(p, &v, sizeof v);
}

/* x in both lanes. */
inline v2d splat2(double x)
{
    return v2d{x, x};
}

/* b[g] += w[g] * v for g in 0 .. count - 1. */
inline void axpy(double* b, const double* w, double v, int count)
{
    const v2d vv = splat2(v);
    int g = 0;
    for (; g + 2 <= count; g += 2) store2(b + g, load2(b + g) + load2(w + g) * vv);
    for (; g < count; g++) b[g] += w[g] * v;
}

}  // namespace fgs

#endif
