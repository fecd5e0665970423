/*
 * Totals over strata for the scalable engine.  A total kept up to date by
 * removing a stratum's old term and adding its new one carries the
 * rounding of every term it has held: once a huge term has come and gone
 * (a risk score out of scale, a subject that has left), what is left of
 * it can swamp the terms that remain, and even a compensated sum cannot
 * hold two such terms.  TermTotal never subtracts: the terms sit at the
 * leaves of a binary tree whose inner nodes are the sums of their two
 * children, so that replacing a term recomputes the log2(S) sums above
 * it and the total is, bit for bit, a direct sum of the current terms.
 */
#ifndef KETUMO_SCALABLE_SUMS_H
#define KETUMO_SCALABLE_SUMS_H

#include <cmath>
#include <cstddef>
#include <vector>

namespace fgs {

/* Running sums of width entries kept with their rounding errors
 * (Neumaier's compensated summation), so that the difference of two of
 * them over nested sets of terms carries the rounding of the difference
 * only, not that of the sums: risk sets under delayed entry are such
 * differences (the subjects whose time has not passed less those not yet
 * entered), and a risk score far out of scale among the subjects not yet
 * entered would otherwise swamp them. */
class CompensatedSums {
public:
    explicit CompensatedSums(std::size_t width = 0) : hi_(width, 0.0), lo_(width, 0.0) {}

    void add(std::size_t y, double x)
    {
        /* the rounding error of h + x, exactly, without a comparison of
         * the two (Knuth's two-sum): a branch on their magnitudes would be
         * mispredicted as often as not */
        const double h = hi_[y], t = h + x, z = t - h;
        lo_[y] += (h - (t - z)) + (x - z);
        hi_[y] = t;
    }
    /* Adds x[0 .. width - 1], one value to each entry. */
    void add_row(const double* x)
    {
        for (std::size_t y = 0; y < hi_.size(); y++) add(y, x[y]);
    }
    /* Adds the sums o (of the same width), entry by entry, with their
     * rounding errors. */
    void add_sums(const CompensatedSums& o)
    {
        for (std::size_t y = 0; y < hi_.size(); y++) {
            add(y, o.hi_[y]);
            lo_[y] += o.lo_[y];
        }
    }
    /* Entry y of these sums less entry y of o. */
    double minus(const CompensatedSums& o, std::size_t y) const
    {
        return (hi_[y] - o.hi_[y]) + (lo_[y] - o.lo_[y]);
    }

private:
    std::vector<double> hi_, lo_;
};

/* count terms of width entries each, all 0 at the start. */
class TermTotal {
public:
    TermTotal(std::size_t count, std::size_t width) : width_(width), leaves_(1)
    {
        while (leaves_ < count) leaves_ *= 2;
        node_.assign(2 * leaves_ * width_, 0.0);
    }

    /* Makes x[0 .. width-1] the term of number t. */
    void set(std::size_t t, const double* x)
    {
        std::size_t v = leaves_ + t;
        for (std::size_t y = 0; y < width_; y++) node_[v * width_ + y] = x[y];
        for (v /= 2; v >= 1; v /= 2)
            for (std::size_t y = 0; y < width_; y++)
                node_[v * width_ + y] = node_[2 * v * width_ + y] + node_[(2 * v + 1) * width_ + y];
    }
    /* The term of number t. */
    const double* term(std::size_t t) const { return &node_[(leaves_ + t) * width_]; }
    /* Entry y of the total; for one term, the term itself. */
    double value(std::size_t y) const { return node_[width_ + y]; }

private:
    std::size_t width_, leaves_;
    std::vector<double> node_;  // node v at v * width; the root is 1, the leaves leaves_ ..
};

}  // namespace fgs

#endif
