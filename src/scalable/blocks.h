/*
 * Running sums over the distinct times on threads (see engine.h for the
 * notation).  The distinct times are cut into blocks of consecutive
 * times; each block's walk starts from zero, on a thread of its own, and
 * the totals of the blocks, summed in the order of the walk, carry into
 * each block what the blocks walked before it hold.  A value is then the
 * carry plus the block's own running sum instead of one running sum: the
 * same terms, rounded in another order, within the bound of a running sum
 * (a relative eps times the number of blocks, of the sum of the terms'
 * magnitudes).  The blocks follow from the number of subjects and of
 * threads alone, so that a fit on a given number of threads gives the
 * same numbers at every run, and one block (small data, or one thread)
 * is the single walk, to the bit.
 */
#ifndef KETUMO_SCALABLE_BLOCKS_H
#define KETUMO_SCALABLE_BLOCKS_H

#include <algorithm>
#include <vector>

#include "engine.h"
#include "threads.h"

namespace fgs {

/* The least subjects of a block: below, a block saves less than its
 * thread and its carry pass cost. */
constexpr int kBlockSubjects = 1 << 16;

/* Block b holds the distinct times bound[b] .. bound[b + 1] - 1 of k0 ..
 * k1 - 1, about as many subjects as each other block; there are
 * min(threads, subjects / kBlockSubjects) blocks, at least one (a block
 * may be empty where one distinct time holds many subjects). */
struct TimeBlocks {
    std::vector<int> bound;
    int count() const { return (int) bound.size() - 1; }
};

inline TimeBlocks time_blocks(const Times& t, int threads, int k0, int k1)
{
    const int n0 = t.first[k0], n1 = t.first[k1];
    const int T = std::max(1, std::min(threads, (n1 - n0) / kBlockSubjects));
    TimeBlocks b;
    b.bound.push_back(k0);
    for (int x = 1; x < T; x++) {
        const int i = n0 + (int) ((long long) (n1 - n0) * x / T);
        b.bound.push_back(std::max(b.bound.back(), t.kidx[i]));
    }
    b.bound.push_back(k1);
    return b;
}

/* The event times before the distinct time k, for k = 0 .. K (K: all). */
inline int events_before_time(const Times& t, const Model& m, int k)
{
    return k < t.K ? m.events_before(k) : m.E;
}

/* The number of blocks of rows 0 .. n - 1 on up to `threads` threads
 * for sums whose block totals are added in order: min(threads, n /
 * kBlockSubjects), at least 1. */
inline int row_blocks(int n, int threads)
{
    return std::max(1, std::min(threads, n / kBlockSubjects));
}

/* f(b, i0, i1) for each block b of the T consecutive ranges of rows 0 ..
 * n - 1, on threads of their own (threads.h). */
template <class F>
void for_blocks(int n, int T, F f)
{
    run_shares(T, [&](int b) {
        f(b, (int) ((long long) n * b / T), (int) ((long long) n * (b + 1) / T));
    });
}

}  // namespace fgs

#endif
