/*
 * Random data sets for the stress and reentrancy tests: mostly small,
 * sometimes a few hundred subjects, and full of the inputs a caller should
 * not send but might (ties everywhere, nobody with the event, stratum codes
 * nobody carries or out of range, covariates that are constant, huge, tiny,
 * infinite or NaN, times out of order, sizes below zero).
 */
#ifndef KETUMO_STRESS_GENERATE_H
#define KETUMO_STRESS_GENERATE_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "harness.h"

namespace stress {

// Draws random data sets for one call of an entry point from a single seeded 64-bit generator, so
// a build repeats its data for the same seed and the same sequence of calls. One path first
// decides whether the set is wild, then fixes the sizes, then fills the arrays to those sizes and
// draws the flags. The helpers read that decision from a shared member, so it has to be set before
// they run. The other path ignores it and builds plain data directly. An added or removed draw
// shifts the data drawn after it.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    DataSet next(Entry entry, bool exact)
    {
        DataSet d;
        d.entry = entry;
        d.exact = exact;
        /* Half the data sets are of the kind a fit can succeed on, so that
         * the variance routines get their share of awkward inputs too. */
        wild_ = chance(50);
        // Sizes come after wild_, which choose_sizes reads, and before the arrays, which are built
        // from what it leaves in d.
        choose_sizes(d);
        // Only the local counts are clamped; d keeps the negative size for the call. With d.n = -3
        // the arrays are empty and the entry point still receives -3.
        const int n = d.n > 0 ? d.n : 0;
        const int p = d.p > 0 ? d.p : 0;
        const int pc = d.pc > 0 ? d.pc : 0;
        d.time = times(n);
        d.cause = causes(n);
        d.z = covariates(n, p);
        d.zc = is_cox(entry) ? covariates(n, pc) : std::vector<float>();
        // strata takes d.nstrata by reference and may lower it to 0 or -1, so d.nstrata is final
        // only after this call.
        if (is_stratified(entry)) d.strata = strata(n, d.nstrata);
        // The harness expects variance output only for exactly 1.0f. The next float above 1, 2 and
        // NaN show whether the request is compared exactly.
        d.var_request = wild_ ? pick<float>({{1.0f, 55},
                                             {0.0f, 15},
                                             {2.0f, 10},
                                             {nan(), 10},
                                             {std::nextafter(1.0f, 2.0f), 5},
                                             {-1.0f, 5}})
                              : pick<float>({{1.0f, 85}, {0.0f, 5}, {2.0f, 5}, {nan(), 5}});
        // -0.0f compares equal to 0.0f but has other bits, and the harness compares this input by
        // its bits after the call.
        d.skip_cens_corr =
            pick<float>({{0.0f, 45}, {1.0f, 20}, {2.0f, 10}, {nan(), 10}, {-0.0f, 10}, {0.5f, 5}});
        d.cens_det_flag = pick<float>({{1.0f, 80}, {3.5f, 8}, {nan(), 6}, {-2.0f, 6}});
        // No preset is 0, so a 0 after the call can only have been written by it. The values other
        // than 1 show that success keeps the preset and does not just store 1.
        d.converged_preset = pick<int>({{1, 80}, {7, 8}, {-1, 6}, {INT_MIN, 6}});
        return d;
    }

    /* Only data that a careful caller could send: sorted, finite, sizes
     * that fit, codes in range.  Used where the fits should mostly work. */
    DataSet tame(Entry entry, int n)
    {
        DataSet d;
        d.entry = entry;
        d.n = n;
        d.p = 1 + below(3);
        d.pc = 1 + below(2);
        d.nstrata = is_stratified(entry) ? 1 + below(3) : 1;
        std::exponential_distribution<float> ex(1.0f);
        std::normal_distribution<float> nd;
        // Times fall on a grid of 0.25, which makes ties common: a draw of 0.33 gives 6.6, rounded
        // to 7, and the time 1.75.
        for (int i = 0; i < n; i++) d.time.push_back(std::round(ex(rng_) * 20.0f) / 4.0f);
        std::sort(d.time.begin(), d.time.end());
        for (int i = 0; i < n; i++) d.cause.push_back(pick<int>({{0, 30}, {1, 45}, {2, 25}}));
        for (int i = 0; i < n * d.p; i++) d.z.push_back(nd(rng_));
        // The two kinds are mixed value by value: about half are normal, and 0 and 1 take about a
        // quarter each.
        if (is_cox(entry))
            for (int i = 0; i < n * d.pc; i++)
                d.zc.push_back(below(2) ? nd(rng_) : (float) below(2));
        if (is_stratified(entry))
            for (int i = 0; i < n; i++) d.strata.push_back(below(d.nstrata));
        d.var_request = 1.0f;
        d.skip_cens_corr = below(2) ? 0.0f : 1.0f;
        return d;
    }

private:
    template <class T>
    struct Weighted {
        // Weights are relative to their sum and need not add up to 100.
        T value;
        int weight;
    };

    template <class T>
    T pick(std::initializer_list<Weighted<T>> options)
    {
        // With weights 30, 45 and 25 the total is 100; r = 60 passes the first option, becomes 30,
        // and 30 < 45 selects the second. The total must be positive, because below divides by it.
        int total = 0;
        for (const auto& o : options) total += o.weight;
        int r = below(total);
        for (const auto& o : options) {
            if (r < o.weight) return o.value;
            r -= o.weight;
        }
        // Not reached while the weights are non-negative, since r starts below their total.
        return options.begin()->value;
    }

    // Gives 0 to k - 1 and needs k > 0; zero would be a division by zero. The bias of the
    // remainder is negligible for a 64-bit draw and an int k.
    int below(int k) { return (int) (rng_() % (std::uint64_t) k); }
    // Both ends are included, so between(1, 4) has four outcomes.
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }
    bool chance(int percent) { return below(100) < percent; }
    static float nan() { return std::numeric_limits<float>::quiet_NaN(); }
    static float inf() { return std::numeric_limits<float>::infinity(); }

    // Later blocks overwrite what earlier ones chose, so their order decides which sizes survive;
    // the invalid sizes come last so that nothing repairs them.
    void choose_sizes(DataSet& d)
    {
        const int r = below(100);
        if (r < 30)
            d.n = between(1, 10);
        else if (r < 80)
            d.n = between(11, 40);
        else if (r < 95)
            d.n = between(41, 120);
        else
            d.n = between(121, 300);
        d.p = pick<int>({{0, 5}, {1, 30}, {2, 25}, {3, 20}, {4, 10}, {5, 10}});
        d.pc = pick<int>({{0, 8}, {1, 32}, {2, 30}, {3, 15}, {4, 15}});
        d.nstrata = is_stratified(d.entry) ? between(1, 4) : pick<int>({{1, 90}, {0, 5}, {3, 5}});
        /* Fewer covariates than a small data set can carry. */
        if (!wild_) {
            // For n = 10 this allows at most 2 covariates and 1 censoring covariate. The floor of
            // 1 keeps n / 4 = 0 from removing the only covariate, and a drawn 0 stays 0.
            d.p = std::min(d.p, std::max(1, d.n / 4));
            d.pc = std::min(d.pc, std::max(1, d.n / 6));
        }
        /* Now and then far more covariates than subjects, up to orders whose
         * determinant cannot be tabulated. */
        if (wild_ && chance(2)) {
            d.n = between(1, 8);
            d.p = pick<int>({{8, 3}, {12, 2}, {16, 1}, {31, 1}, {64, 1}});
        }
        /* Many strata, most of them empty or nearly so. */
        if (wild_ && is_stratified(d.entry) && chance(3)) {
            // n is redrawn to at most 40, or 10 for 100000 strata, so most codes have no subject.
            d.nstrata = pick<int>({{50, 2}, {1000, 2}, {100000, 1}});
            d.n = between(1, d.nstrata > 1000 ? 10 : 40);
        }
        /* Sizes below the preconditions: nothing may be read. */
        if (wild_ && chance(6)) {
            // One size is spoiled and the others stay valid, so a negative p can come with a full
            // time array.
            switch (below(4)) {
                case 0:
                    d.n = 0;
                    break;
                case 1:
                    d.n = -between(1, 5);
                    break;
                case 2:
                    d.p = -between(1, 3);
                    break;
                case 3:
                    d.pc = -between(1, 3);
                    break;
            }
        }
    }

    std::vector<float> times(int n)
    {
        std::vector<float> t(n);
        std::exponential_distribution<float> ex(1.0f);
        // In a wild set the eight modes are equally likely, and the paired cases give distinct
        // times and heavy ties a quarter each.
        const int mode = wild_ ? below(8) : pick<int>({{0, 4}, {2, 2}, {5, 1}, {7, 1}});
        const int levels = between(1, 4);
        for (int i = 0; i < n; i++) {
            switch (mode) {
                case 0:
                case 1:
                    t[i] = ex(rng_);
                    break;  // distinct
                case 2:
                case 3:
                    t[i] = (float) between(1, levels);
                    break;  // heavy ties
                case 4:
                    t[i] = 2.5f;
                    break;  // one time
                case 5:
                    // A grid of 0.5 that starts at -1: a draw of 0.1 rounds to 0 and gives -1, a
                    // draw of 0.3 rounds to 1 and gives -0.5.
                    t[i] = std::round(ex(rng_) * 4.0f) / 2.0f - 1.0f;
                    break;  // ties, <= 0
                case 6:
                    // The scale is picked per subject, so one array mixes magnitudes; 1e-40 is
                    // below the smallest normal float.
                    t[i] = ex(rng_) * pick<float>({{1e30f, 1}, {1e-30f, 1}, {1e-40f, 1}});
                    break;
                case 7:
                    t[i] = (float) between(0, 2 * n);
                    break;
            }
        }
        if (n > 0 && wild_ && chance(8))
            t[below(n)] =
                pick<float>({{inf(), 2}, {-inf(), 1}, {nan(), 2}, {3e38f, 1}, {-0.0f, 1}});
        if (!wild_ || !chance(50))
            std::sort(t.begin(), t.end(), [](float a, float b) { return a < b; });
        return t;
    }

    std::vector<int> causes(int n)
    {
        std::vector<int> c(n);
        // Cause 1 is the event of interest to the harness. Modes 1 to 3 never produce it and are
        // kept to wild sets, where a fit need not succeed.
        const int mode =
            wild_ ? pick<int>({{0, 30}, {1, 12}, {2, 12}, {3, 12}, {4, 8}, {5, 16}, {6, 10}})
                  : pick<int>({{0, 70}, {5, 20}, {6, 10}});
        for (int i = 0; i < n; i++) {
            switch (mode) {
                case 0:
                    c[i] = pick<int>({{0, 30}, {1, 35}, {2, 25}, {3, 10}});
                    break;  // mixed
                case 1:
                    c[i] = 0;
                    break;  // all censored
                case 2:
                    c[i] = pick<int>({{0, 50}, {2, 50}});
                    break;  // no event of interest
                case 3:
                    c[i] = pick<int>({{2, 60}, {3, 30}, {INT_MAX, 10}});
                    break;  // only competing
                case 4:
                    c[i] = 1;
                    break;  // all events
                case 5:
                    // Negative codes also reach the sets that are not wild. INT_MIN has no
                    // positive counterpart in int, so negating it would overflow.
                    c[i] = pick<int>({{0, 25}, {1, 30}, {2, 20}, {-1, 15}, {-7, 5}, {INT_MIN, 5}});
                    break;
                case 6:
                    c[i] = pick<int>({{0, 45}, {1, 10}, {2, 45}});
                    break;  // few events
            }
        }
        return c;
    }

    std::vector<float> covariates(int n, int cols)
    {
        std::vector<float> z((std::size_t) n * cols);
        std::normal_distribution<float> nd;
        for (int a = 0; a < cols; a++) {
            // The kind holds for a whole column. Kinds 3 to 5, with extreme scales and non-finite
            // values, occur only in wild sets.
            const int kind = wild_ ? pick<int>({{0, 30},
                                                {1, 15},
                                                {2, 10},
                                                {3, 9},
                                                {4, 9},
                                                {5, 10},
                                                {6, 9},
                                                {7, 8},
                                                {8, 6}})
                                   : pick<int>({{0, 65}, {1, 20}, {7, 5}, {6, 2}, {2, 3}, {8, 5}});
            // Drawn for every column, though only kind 2 uses it. The square of 1e20 exceeds the
            // range of float.
            const float c = pick<float>({{0.0f, 1}, {1.0f, 1}, {-3.25f, 1}, {1e20f, 1}});
            for (int i = 0; i < n; i++) {
                float& x = z[(std::size_t) i * cols + a];
                switch (kind) {
                    case 0:
                        x = nd(rng_);
                        break;
                    case 1:
                        x = (float) below(2);
                        break;
                    case 2:
                        x = c;
                        break;
                    case 3:
                        // A normal draw beyond about 1.13 in size times 3e38 overflows to
                        // infinity, so this kind can yield non-finite values too.
                        x = nd(rng_) * pick<float>({{1e30f, 2}, {3e38f, 1}, {1e15f, 1}});
                        break;
                    case 4:
                        x = nd(rng_) * pick<float>({{1e-30f, 2}, {1e-42f, 1}, {1e-8f, 1}});
                        break;
                    case 5:
                        x = chance(15) ? pick<float>({{inf(), 1}, {-inf(), 1}, {nan(), 2}})
                                       : nd(rng_);
                        break;
                    case 6:
                        // Twice the column before makes the two exactly collinear. It relies on
                        // the outer loop running over columns, so that column a - 1 is already
                        // filled; the first column has none and is normal.
                        x = a > 0 ? 2.0f * z[(std::size_t) i * cols + a - 1] : nd(rng_);
                        break;
                    case 7:
                        // Integers up to a million are exact in float, but their squares need not
                        // be.
                        x = (float) between(-1000000, 1000000);
                        break;
                    case 8:
                        x = nd(rng_) * pick<float>({{0.03f, 1}, {0.01f, 1}, {0.003f, 1}});
                        break;
                }
            }
        }
        return z;
    }

    std::vector<int> strata(int n, int& nstrata)
    {
        std::vector<int> s(n);
        /* Often one code that nobody carries. */
        const int unused = chance(40) ? below(nstrata) : -1;
        for (int i = 0; i < n; i++) {
            int code = below(nstrata);
            // The unused code passes its subjects to the next one, wrapping round: with 3 strata
            // and code 2 unused they get 0. A single stratum keeps its only code.
            if (code == unused && nstrata > 1) code = (code + 1) % nstrata;
            s[i] = code;
        }
        // Sorted codes follow the subject order, so with ascending times the strata occupy
        // successive stretches of time.
        if (chance(30)) std::sort(s.begin(), s.end());
        /* Codes out of range, or no strata at all. */
        if (wild_ && chance(8)) {
            // Valid codes end at nstrata - 1, so nstrata itself is the first one out of range. The
            // other branch leaves the codes alone and spoils the caller's count through the
            // reference.
            if (n > 0 && chance(70))
                s[below(n)] = pick<int>({{-1, 2}, {nstrata, 2}, {INT_MAX, 1}, {INT_MIN, 1}});
            else
                nstrata = pick<int>({{0, 2}, {-1, 1}});
        }
        return s;
    }

    std::mt19937_64 rng_;
    // Set anew by each call of next and read by the helpers that choose sizes and fill arrays;
    // tame neither sets nor reads it.
    bool wild_ = true;
};

}  // namespace stress

#endif
