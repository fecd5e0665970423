/*
 * A small deterministic generator for the randomized tests (splitmix64):
 * the same stream on every platform, so that a failing case can be
 * replayed from its seed.
 */
#ifndef KETUMO_TEST_RNG_H
#define KETUMO_TEST_RNG_H

#include <cmath>
#include <cstdint>

struct Rng {
    std::uint64_t s;
    /* uniform on [0, 1), 53 random bits */
    double uniform()
    {
        s += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return ((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
    }
    double exponential(double rate) { return -std::log(1.0 - uniform()) / rate; }
};

#endif
