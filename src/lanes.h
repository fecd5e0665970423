/*
 * Blocks of four floats worked in lockstep.  Each lane receives exactly
 * the IEEE operation a scalar loop would apply to its element, in the same
 * order, so results are identical to the scalar code bit for bit; only
 * independent accumulators share a block.  A block of the GCC/Clang vector
 * extension is one SSE register on plain x86-64, and -ffp-contract=off
 * keeps products and sums separately rounded here as everywhere else.
 */
#ifndef KETUMO_LANES_H
#define KETUMO_LANES_H

#include <cstddef>
#include <cstring>

namespace fg {

typedef float Lanes __attribute__((vector_size(16)));
const int lane_width = 4;

/* n rounded up to whole blocks. */
inline std::size_t padded(std::size_t n)
{
    return (n + lane_width - 1) / lane_width * lane_width;
}

/* The block of p[0 … 3]; p need not be aligned. */
inline Lanes load(const float* p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/* p[0 … 3] = the lanes of v. */
inline void store(float* p, Lanes v)
{
    std::memcpy(p, &v, sizeof v);
}

/* x in every lane. */
inline Lanes broadcast(float x)
{
    return Lanes{x, x, x, x};
}

}  // namespace fg

#endif
