/*
 * Blocks of eight floats worked in lockstep.  Each lane receives exactly
 * the IEEE operation a scalar loop would apply to its element, in the same
 * order, so results are identical to the scalar code bit for bit; only
 * independent accumulators share a block.  The GCC/Clang vector extension
 * is lowered to whatever the target offers (two SSE operations on plain
 * x86-64), and -ffp-contract=off keeps products and sums separately
 * rounded here as everywhere else.
 */
#ifndef KETUMO_LANES_H
#define KETUMO_LANES_H

#include <cstddef>
#include <cstring>

namespace fg {

typedef float Lanes __attribute__((vector_size(32)));
const int lane_width = 8;

/* n rounded up to whole blocks. */
inline std::size_t padded(std::size_t n) { return (n + lane_width - 1) / lane_width * lane_width; }

inline Lanes load(const float* p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

inline Lanes broadcast(float x) { return Lanes{x, x, x, x, x, x, x, x}; }

}  // namespace fg

#endif
