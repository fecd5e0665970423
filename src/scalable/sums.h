/*
 * Compensated running sums for the scalable engine.  A total over strata
 * that is kept up to date by adding each stratum's new term and removing
 * its old one would, in plain double arithmetic, carry the rounding of
 * every change it has seen; carried in two parts (Knuth's two-sum), the
 * removals cancel the additions they undo and the total stays as exact as
 * a direct sum of the current terms.
 */
#ifndef KETUMO_SCALABLE_SUMS_H
#define KETUMO_SCALABLE_SUMS_H

#include <cstddef>
#include <vector>

namespace fgs {

/* A vector of running sums, each held as hi + lo. */
class CompensatedSums {
public:
    explicit CompensatedSums(std::size_t size) : hi(size, 0.0), lo(size, 0.0) {}

    /* Adds sign * x[0 .. count-1] to the sums at .. at + count - 1. */
    void add_at(std::size_t at, const double* x, std::size_t count, double sign)
    {
        for (std::size_t i = at; i < at + count; i++) {
            const double b = sign * x[i - at], s = hi[i] + b, bb = s - hi[i];
            lo[i] += (hi[i] - (s - bb)) + (b - bb);
            hi[i] = s;
        }
    }
    void add(const double* x, double sign) { add_at(0, x, hi.size(), sign); }
    double value(std::size_t i) const { return hi[i] + lo[i]; }
    std::size_t size() const { return hi.size(); }

private:
    std::vector<double> hi, lo;
};

}  // namespace fgs

#endif
