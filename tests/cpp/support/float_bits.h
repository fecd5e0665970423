/*
 * Bit-level float comparison for the C++ tests.  A claim that two floats
 * are the same is a claim about their bit patterns: NaN payloads and the
 * sign of zero included, and no tolerance.
 */
#ifndef KETUMO_TEST_FLOAT_BITS_H
#define KETUMO_TEST_FLOAT_BITS_H

#include <cstdint>
#include <cstring>

namespace testbits {

/* The bit pattern of x. */
inline std::uint32_t bits(float x)
{
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

/* Identical floats, NaN payloads and the sign of zero included. */
inline bool same_bits(float a, float b)
{
    return bits(a) == bits(b);
}

}  // namespace testbits

#endif
