/*
 * The .Call helpers of the R layer that prepare and check the data of a
 * fit without R's copies, on several threads (registered in init.cpp):
 *   ketumo_order_rows        the stable radix order of rows by keys
 *   ketumo_column_ranges     each column's range, NaN for a missing value
 *   ketumo_centred_crossprod the centred crossproduct of the kept rows
 *   ketumo_abutting_rows     rows that start where a censored row stops
 *   ketumo_any_missing       anyNA() without a method's copy
 *   ketumo_gather            x[ord] of a plain vector
 *   ketumo_cluster_numbers   clusters numbered by their first rows
 *   ketumo_sorted_rows       M[ord, -(1:lead)] without the row names
 *   ketumo_matrix_column     one column of a matrix without names
 *   ketumo_status_index      unique() and match() of a status in one pass
 * Each is described above its definition.
 */
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "r_interface.h"
#include "standard.h"
#include "threads.h"

using fgr::guarded_call;
using fgr::real_vector;
using fgr::thread_count;

/* ---- the sorted arrays the engine takes, formed without R copies ---- */

namespace {

/* The columns of a design: a double matrix, or a list of double or
 * integer vectors of one length.  Column a is read through real(a) or,
 * for an integer vector, integer(a) (the other is null); names(): the
 * names of the columns, or R_NilValue. */
class DesignColumns {
public:
    explicit DesignColumns(SEXP X) : X(X)
    {
        if (Rf_isReal(X) && Rf_isMatrix(X)) {
            n = Rf_nrows(X);
            p = Rf_ncols(X);
            return;
        }
        if (!Rf_isNewList(X))
            throw std::invalid_argument("X must be a double matrix or a list of columns");
        p = (int) Rf_xlength(X);
        n = p ? Rf_xlength(VECTOR_ELT(X, 0)) : 0;
        for (int a = 0; a < p; a++) {
            SEXP v = VECTOR_ELT(X, a);
            if ((!Rf_isReal(v) && !Rf_isInteger(v)) || Rf_xlength(v) != n)
                throw std::invalid_argument(
                    "the columns must be double or integer vectors of one length");
        }
    }
    R_xlen_t rows() const { return n; }
    int count() const { return p; }
    const double* real(int a) const
    {
        if (!Rf_isNewList(X)) return REAL(X) + (R_xlen_t) a * n;
        return Rf_isReal(VECTOR_ELT(X, a)) ? REAL(VECTOR_ELT(X, a)) : nullptr;
    }
    const int* integer(int a) const
    {
        return Rf_isNewList(X) && Rf_isInteger(VECTOR_ELT(X, a)) ? INTEGER(VECTOR_ELT(X, a))
                                                                 : nullptr;
    }
    SEXP names() const
    {
        if (Rf_isNewList(X)) return Rf_getAttrib(X, R_NamesSymbol);
        SEXP dn = Rf_getAttrib(X, R_DimNamesSymbol);
        return Rf_isNull(dn) ? R_NilValue : VECTOR_ELT(dn, 1);
    }

private:
    SEXP X;
    R_xlen_t n = 0;
    int p = 0;
};

/* A sort key of a double whose unsigned order is the numeric order, 0 and
 * -0 alike and NaN last. */
std::uint64_t double_key(double x)
{
    if (std::isnan(x)) return ~std::uint64_t(0);
    if (x == 0.0) x = 0.0;
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return (u >> 63) ? ~u : (u | (std::uint64_t(1) << 63));
}

/* One column of sort keys: double or integer (NA last). */
struct KeyColumn {
    const double* d = nullptr;
    const int* i = nullptr;
    std::uint64_t key(std::size_t r) const
    {
        if (d) return double_key(d[r]);
        return i[r] == NA_INTEGER ? ~std::uint64_t(0)
                                  : (std::uint64_t)((std::uint32_t) i[r] ^ 0x80000000u);
    }
};

/* The keys of the double, integer or logical vector v from its element
 * `from` on. */
KeyColumn key_column(SEXP v, R_xlen_t from = 0)
{
    KeyColumn col;
    if (Rf_isReal(v))
        col.d = REAL(v) + from;
    else if (Rf_isInteger(v) || Rf_isLogical(v))
        col.i = (Rf_isInteger(v) ? INTEGER(v) : LOGICAL(v)) + from;
    else
        throw std::invalid_argument("sort keys must be numeric, with a value for each row");
    return col;
}

/* The key columns of a list of double or integer vectors and matrices of
 * n rows, each matrix column a key of its own, in order. */
std::vector<KeyColumn> key_columns(SEXP keys, R_xlen_t n)
{
    std::vector<KeyColumn> cols;
    for (R_xlen_t k = 0; k < Rf_xlength(keys); k++) {
        SEXP v = VECTOR_ELT(keys, k);
        if ((!Rf_isReal(v) && !Rf_isInteger(v) && !Rf_isLogical(v)) ||
            Rf_xlength(v) % std::max<R_xlen_t>(n, 1) != 0)
            throw std::invalid_argument("sort keys must be numeric, with a value for each row");
        const R_xlen_t width = n ? Rf_xlength(v) / n : 0;
        for (R_xlen_t c = 0; c < width; c++) cols.push_back(key_column(v, c * n));
    }
    return cols;
}

/* The pairs (key, row) of the rows 0 .. n - 1 stably sorted by the
 * unsigned keys: scattered into buckets by the highest bits in which the
 * keys differ (about as many buckets as rows, at most 2^20; the buckets in
 * the order of the keys), then each bucket sorted by key and row, so that
 * equal keys keep the order of their rows, on up to `threads` threads. */
std::vector<std::pair<std::uint64_t, int>> radix_order(const std::vector<std::uint64_t>& key,
                                                       int threads)
{
    const std::size_t n = key.size();
    std::vector<std::pair<std::uint64_t, int>> sorted(n);
    if (!n) return sorted;
    const auto [lo, hi] = std::minmax_element(key.begin(), key.end());
    int varying = 0;
    for (std::uint64_t d = *lo ^ *hi; d; d >>= 1) varying++;
    /* about a bucket a row, at most 2^20 */
    int bits = 8;
    while (bits < 20 && (std::size_t(1) << bits) < n) bits++;
    const int shift = std::max(0, varying - bits);
    const std::size_t buckets = std::size_t(1) << std::min(varying, bits);
    std::vector<std::size_t> start(buckets + 1, 0);
    auto bucket = [&](std::uint64_t k) { return (std::size_t)(k >> shift) & (buckets - 1); };
    for (std::uint64_t k : key) start[bucket(k) + 1]++;
    for (std::size_t b = 0; b < buckets; b++) start[b + 1] += start[b];
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    fgs::safe_point();
    for (std::size_t r = 0; r < n; r++) sorted[next[bucket(key[r])]++] = {key[r], (int) r};
    fgs::safe_point();
    /* each thread's share of the buckets holds about as many rows */
    if (n < 65536) threads = 1;
    auto first_bucket = [&](int u) {
        return (std::size_t)(std::lower_bound(start.begin(), start.end(), n * u / threads) -
                             start.begin());
    };
    fgs::parallel_rows(
        threads, threads,
        [&](int u0, int u1) {
            fgs::Pace pace;
            for (std::size_t b = first_bucket(u0); b < std::min(first_bucket(u1), buckets); b++) {
                pace.step(16 * (start[b + 1] - start[b] + 1));
                /* a bucket of one key (a tied time) is in order already */
                const auto first = sorted.begin() + start[b], last = sorted.begin() + start[b + 1];
                if (!std::is_sorted(first, last)) std::sort(first, last);
            }
        },
        1);
    return sorted;
}

/* The rows idx[0 .. m) of a run tied in the first key of cols, stably
 * sorted by the other keys: their keys gathered into a table of the run's
 * own, read from the columns once rather than at every comparison, and
 * the run sorted through it.  keys, perm and rows are work space. */
void sort_tied_run(const std::vector<KeyColumn>& cols, int* idx, std::size_t m,
                   std::vector<std::uint64_t>& keys, std::vector<int>& perm, std::vector<int>& rows)
{
    const std::size_t C = cols.size() - 1;
    keys.resize(m * C);
    for (std::size_t x = 0; x < m; x++)
        for (std::size_t c = 0; c < C; c++) keys[x * C + c] = cols[c + 1].key(idx[x]);
    perm.resize(m);
    std::iota(perm.begin(), perm.end(), 0);
    std::stable_sort(perm.begin(), perm.end(), [&](int a, int b) {
        for (std::size_t c = 0; c < C; c++) {
            const std::uint64_t ka = keys[a * C + c], kb = keys[b * C + c];
            if (ka != kb) return ka < kb;
        }
        return false;
    });
    rows.assign(idx, idx + m);
    for (std::size_t x = 0; x < m; x++) idx[x] = rows[perm[x]];
}

}  // namespace

/*
 * ketumo_order_rows(keys, nrows, threads): the 1-based permutation that
 * sorts the rows by the keys, lexicographically and stably (ties keep the
 * order of the rows), as order(..., method = "radix") does for numeric
 * keys.  keys: a list of double, integer or logical vectors and matrices
 * with nrows rows.  The first key is sorted by radix; runs of rows equal
 * in it by the rest, on the threads the engine's option asks for
 * (threads, as fgr::thread_count reads it; each run on one, so that the
 * order is the same on any number of them).
 */
extern "C" SEXP ketumo_order_rows(SEXP keys, SEXP nrows, SEXP threads)
{
    return guarded_call([&](int& nprot) {
        const R_xlen_t n = (R_xlen_t) Rf_asReal(nrows);
        if (!Rf_isNewList(keys) || !Rf_xlength(keys) || n < 0 || n > INT_MAX)
            throw std::invalid_argument("keys must be a list of columns");
        const std::vector<KeyColumn> cols = key_columns(keys, n);
        const int T = n < 65536 ? 1 : thread_count(Rf_asReal(threads));
        std::vector<std::pair<std::uint64_t, int>> sorted;
        {
            std::vector<std::uint64_t> first(n);
            for (R_xlen_t r = 0; r < n; r++) first[r] = cols[0].key(r);
            sorted = radix_order(first, T);
        }
        SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
        nprot++;
        int* idx = INTEGER(out);
        for (R_xlen_t r = 0; r < n; r++) idx[r] = sorted[r].second;
        /* the first run that starts at or after row r */
        auto run_start = [&](R_xlen_t r) {
            while (r > 0 && r < n && sorted[r].first == sorted[r - 1].first) r++;
            return r;
        };
        const int runs = cols.size() < 2 ? 0 : T;
        fgs::parallel_rows(
            runs, runs,
            [&](int u0, int u1) {
                fgs::Pace pace;
                std::vector<std::uint64_t> keys;
                std::vector<int> perm, rows;
                const R_xlen_t end = run_start(n * u1 / runs);
                for (R_xlen_t lo = run_start(n * u0 / runs); lo < end;) {
                    R_xlen_t hi = lo + 1;
                    while (hi < n && sorted[hi].first == sorted[lo].first) hi++;
                    pace.step(4 + (hi - lo > 1 ? 32 * (hi - lo) * cols.size() : 0));
                    if (hi - lo > 1) sort_tied_run(cols, idx + lo, hi - lo, keys, perm, rows);
                    lo = hi;
                }
            },
            1);
        for (R_xlen_t r = 0; r < n; r++) idx[r]++;
        return out;
    });
}

/*
 * ketumo_column_ranges(X): the smallest and the largest value of each
 * column of X, a double matrix or a list of double or integer vectors
 * (the columns of a design), a 2 x ncol matrix, NaN for a column with a
 * missing or NaN value: in one pass, without a copy, which columns are
 * finite and which constant.
 */
extern "C" SEXP ketumo_column_ranges(SEXP X)
{
    return guarded_call([&](int& nprot) {
        const DesignColumns cols(X);
        SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 2, cols.count()));
        nprot++;
        for (int a = 0; a < cols.count(); a++) {
            fgs::safe_point();
            const double* d = cols.real(a);
            const int* k = cols.integer(a);
            double lo = INFINITY, hi = -INFINITY;
            bool nan = false;
            for (R_xlen_t i = 0; i < cols.rows(); i++) {
                const double v = k ? (k[i] == NA_INTEGER ? NAN : (double) k[i]) : d[i];
                nan = nan || std::isnan(v);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            REAL(out)[2 * a] = nan ? NAN : lo;
            REAL(out)[2 * a + 1] = nan ? NAN : hi;
        }
        return out;
    });
}

/* ---- checks of the design before a fit ---- */

namespace {

/* The rows of X (n x p, column-major) that have a positive weight (w
 * null: every row), summed in `chunks` chunks of fixed bounds, each
 * chunk's sums in a row of its own: the counts, and per column the sums,
 * the smallest and the largest values (chunks x p each), then the
 * crossproducts of the columns centred by `mean` and multiplied by `mul`
 * (chunks x p x p, upper triangle).  Fixed chunks added in order make the totals independent of
 * the number of threads. */
struct ChunkSums {
    const double* x;
    R_xlen_t n;
    int p, chunks;
    const double* w;
    std::vector<double> count, sum, lo, hi, cross;

    ChunkSums(const double* x, R_xlen_t n, int p, const double* w)
        : x(x),
          n(n),
          p(p),
          chunks((int) std::max<R_xlen_t>(1, std::min<R_xlen_t>(64, n / 16384))),
          w(w)
    {
    }
    R_xlen_t bound(int k) const { return (R_xlen_t) ((long double) n * k / chunks); }
    bool kept(R_xlen_t i) const { return !w || w[i] > 0.0; }

    void columns()
    {
        const std::size_t cp = (std::size_t) chunks * p;
        count.assign(chunks, 0.0);
        sum.assign(cp, 0.0);
        lo.assign(cp, INFINITY);
        hi.assign(cp, -INFINITY);
        auto chunk = [&](int k) {
            for (R_xlen_t i = bound(k); i < bound(k + 1); i++) count[k] += kept(i);
            for (int a = 0; a < p; a++) {
                const double* col = x + (std::size_t) a * n;
                const std::size_t at = (std::size_t) k * p + a;
                for (R_xlen_t i = bound(k); i < bound(k + 1); i++)
                    if (kept(i)) {
                        sum[at] += col[i];
                        lo[at] = std::min(lo[at], col[i]);
                        hi[at] = std::max(hi[at], col[i]);
                    }
            }
        };
        fgs::parallel_rows(
            chunks, thread_count(0.0),
            [&](int k0, int k1) {
                for (int k = k0; k < k1; k++) chunk(k);
            },
            1);
    }

    /* a block of 2048 rows at a time, its kept rows centred into a buffer
     * whose columns are then multiplied pairwise */
    void crossproducts(const std::vector<double>& mean, const std::vector<double>& mul)
    {
        const std::size_t pp = (std::size_t) p * p;
        cross.assign((std::size_t) chunks * pp, 0.0);
        auto chunk = [&](int k, std::vector<double>& buf) {
            const R_xlen_t step = 2048;
            buf.resize((std::size_t) step * p);
            double* c = &cross[(std::size_t) k * pp];
            for (R_xlen_t r = bound(k); r < bound(k + 1); r += step) {
                const R_xlen_t end = std::min(bound(k + 1), r + step);
                int m = 0;
                for (R_xlen_t i = r; i < end; i++) {
                    if (!kept(i)) continue;
                    for (int a = 0; a < p; a++)
                        buf[(std::size_t) a * step + m] =
                            (x[(std::size_t) a * n + i] - mean[a]) * mul[a];
                    m++;
                }
                for (int a = 0; a < p; a++)
                    for (int b = a; b < p; b++) {
                        const double* u = &buf[(std::size_t) a * step];
                        const double* v = &buf[(std::size_t) b * step];
                        double s = 0.0;
                        for (int i = 0; i < m; i++) s += u[i] * v[i];
                        c[(std::size_t) a * p + b] += s;
                    }
            }
        };
        fgs::parallel_rows(
            chunks, thread_count(0.0),
            [&](int k0, int k1) {
                std::vector<double> buf;
                for (int k = k0; k < k1; k++) chunk(k, buf);
            },
            1);
    }
};

}  // namespace

/*
 * ketumo_centred_crossprod(X, weights): of the rows of the double matrix
 * X (n x p) with a positive weight (every row when weights is NULL):
 * their number, the mean of each column, the crossproduct of the centred
 * columns each multiplied by the power of two `scale` that the engine
 * standardises it with (p x p; the crossproduct of the centred columns is
 * cross / (scale scale'), which on a scale far from 1 would underflow or
 * overflow), and the smallest and largest value of each column, as
 * list(rows, mean, cross, lo, hi, scale).  Two passes over X without a
 * copy of it (ChunkSums), on several threads.
 */
extern "C" SEXP ketumo_centred_crossprod(SEXP X, SEXP weights)
{
    return guarded_call([&](int& nprot) {
        if (!Rf_isReal(X) || !Rf_isMatrix(X))
            throw std::invalid_argument("X must be a double matrix");
        const R_xlen_t n = Rf_nrows(X);
        const int p = Rf_ncols(X);
        if (!Rf_isNull(weights) && (!Rf_isReal(weights) || Rf_xlength(weights) != n))
            throw std::invalid_argument("weights must be double, one per row");
        ChunkSums sums(REAL(X), n, p, Rf_isNull(weights) ? nullptr : REAL(weights));
        sums.columns();
        double rows = 0.0;
        std::vector<double> mean(p, 0.0), lo(p, INFINITY), hi(p, -INFINITY);
        for (int k = 0; k < sums.chunks; k++) {
            rows += sums.count[k];
            for (int a = 0; a < p; a++) {
                const std::size_t at = (std::size_t) k * p + a;
                mean[a] += sums.sum[at];
                lo[a] = std::min(lo[a], sums.lo[at]);
                hi[a] = std::max(hi[a], sums.hi[at]);
            }
        }
        for (double& m : mean) m = rows > 0.0 ? m / rows : 0.0;
        std::vector<double> mul(p), mid(p);
        for (int a = 0; a < p; a++) fgs::column_standard(lo[a], hi[a], mid[a], mul[a]);
        sums.crossproducts(mean, mul);
        const char* names[] = {"rows", "mean", "cross", "lo", "hi", "scale", ""};
        SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
        nprot++;
        SEXP C = Rf_allocMatrix(REALSXP, p, p);
        SET_VECTOR_ELT(out, 2, C);
        const std::size_t pp = (std::size_t) p * p;
        for (int a = 0; a < p; a++)
            for (int b = a; b < p; b++) {
                double s = 0.0;
                for (int k = 0; k < sums.chunks; k++)
                    s += sums.cross[k * pp + (std::size_t) a * p + b];
                REAL(C)[(std::size_t) b * p + a] = REAL(C)[(std::size_t) a * p + b] = s;
            }
        SET_VECTOR_ELT(out, 0, Rf_ScalarReal(rows));
        SET_VECTOR_ELT(out, 1, real_vector(mean));
        SET_VECTOR_ELT(out, 3, real_vector(lo));
        SET_VECTOR_ELT(out, 4, real_vector(hi));
        SET_VECTOR_ELT(out, 5, real_vector(mul));
        return out;
    });
}

namespace {

/* The distinct times at which the censored rows (code 0) of each group
 * stop, ascending within the group: those of group k at value[start[k]
 * .. start[k + 1]), with the number of censored rows stopping there and
 * one of them (0-based).  group: codes 0 .. G - 1 of the rows, by a
 * function; the rows in time order, which a counting sort by group
 * keeps. */
struct GroupStops {
    std::vector<double> value;
    std::vector<int> count, row, start;

    template <class Group>
    GroupStops(const double* t, const int* code, R_xlen_t n, int G, Group group)
    {
        std::vector<int> at(G + 1, 0);
        for (R_xlen_t i = 0; i < n; i++)
            if (code[i] == 0) at[group(i) + 1]++;
        for (int k = 0; k < G; k++) at[k + 1] += at[k];
        std::vector<int> order(at[G]), next(at.begin(), at.end() - 1);
        for (R_xlen_t i = 0; i < n; i++)
            if (code[i] == 0) order[next[group(i)]++] = (int) i;
        start.assign(G + 1, 0);
        for (int k = 0; k < G; k++) {
            start[k] = (int) value.size();
            for (int x = at[k]; x < at[k + 1]; x++) {
                if ((int) value.size() == start[k] || value.back() != t[order[x]]) {
                    value.push_back(t[order[x]]);
                    count.push_back(0);
                    row.push_back(order[x]);
                }
                count.back()++;
            }
        }
        start[G] = (int) value.size();
    }
    /* the index of v among group k's stops, or -1 */
    int find(int k, double v) const
    {
        const auto lo = value.begin() + start[k], hi = value.begin() + start[k + 1];
        const auto at = std::lower_bound(lo, hi, v);
        return at != hi && *at == v ? (int) (at - value.begin()) : -1;
    }
};

}  // namespace

/*
 * ketumo_abutting_rows(time, code, entry, group): how often a row starts
 * exactly where a censored row (code 0) of the same group stops, as a
 * subject's rows do in counting-process data.  time: double, ascending;
 * code: integer; entry: double; group: integer codes 1 .. G, one per
 * row, or NULL for one group.  Returns list(pairs, meeting, rows, first,
 * partner): pairs, the sum over each group and value v of the smaller of
 * the number of rows entering at v and the number of censored rows
 * stopping at v (the rows that can each continue a different censored
 * row); meeting, the same sum of the larger of the two, over the values
 * where both happen; rows, the rows entering where a censored row of
 * their group stops; first, the first such row and partner a censored
 * row of its group that stops there (1-based, NA when there is none).
 * Each row's entry is found among its group's stops (GroupStops) by
 * binary search, on several threads.
 */
extern "C" SEXP ketumo_abutting_rows(SEXP time, SEXP code, SEXP entry, SEXP group)
{
    return guarded_call([&](int& nprot) {
        const R_xlen_t n = Rf_xlength(time);
        if (!Rf_isReal(time) || !Rf_isInteger(code) || !Rf_isReal(entry) || Rf_xlength(code) != n ||
            Rf_xlength(entry) != n || n > INT_MAX)
            throw std::invalid_argument("time, code and entry must be double, integer and double");
        if (!Rf_isNull(group) && (!Rf_isInteger(group) || Rf_xlength(group) != n))
            throw std::invalid_argument("group must be integer codes, one per row");
        const double *t = REAL(time), *e = REAL(entry);
        const int* g = Rf_isNull(group) ? nullptr : INTEGER(group);
        int G = 1;
        for (R_xlen_t i = 0; i < n; i++) {
            if (g && (g[i] < 1 || g[i] > n))
                throw std::invalid_argument("group codes out of range");
            if (g) G = std::max(G, g[i]);
            if (i && t[i] < t[i - 1]) throw std::invalid_argument("time must be ascending");
        }
        auto group_of = [&](R_xlen_t i) { return g ? g[i] - 1 : 0; };
        const GroupStops stops(t, INTEGER(code), n, G, group_of);
        std::vector<std::atomic<int>> entering(stops.value.size());
        for (std::atomic<int>& a : entering) a.store(0, std::memory_order_relaxed);
        const int T = thread_count(0.0);
        std::vector<double> matched(T, 0.0);
        std::vector<R_xlen_t> first(T, n);
        fgs::parallel_rows(
            T, T,
            [&](int u0, int u1) {
                for (int u = u0; u < u1; u++)
                    for (R_xlen_t i = n * u / T; i < n * (u + 1) / T; i++) {
                        const int v = stops.find(group_of(i), e[i]);
                        if (v < 0) continue;
                        entering[v].fetch_add(1, std::memory_order_relaxed);
                        matched[u]++;
                        first[u] = std::min(first[u], i);
                    }
            },
            1);
        double pairs = 0.0, meeting = 0.0;
        for (std::size_t v = 0; v < stops.value.size(); v++) {
            const int in = entering[v].load(std::memory_order_relaxed);
            pairs += std::min(in, stops.count[v]);
            if (in) meeting += std::max(in, stops.count[v]);
        }
        const R_xlen_t least = *std::min_element(first.begin(), first.end());
        const int partner =
            least < n ? stops.row[stops.find(group_of(least), e[least])] + 1 : NA_INTEGER;
        const char* names[] = {"pairs", "meeting", "rows", "first", "partner", ""};
        SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
        nprot++;
        SET_VECTOR_ELT(out, 0, Rf_ScalarReal(pairs));
        SET_VECTOR_ELT(out, 1, Rf_ScalarReal(meeting));
        SET_VECTOR_ELT(out, 2, Rf_ScalarReal(std::accumulate(matched.begin(), matched.end(), 0.0)));
        SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(least < n ? (int) least + 1 : NA_INTEGER));
        SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(partner));
        return out;
    });
}

/*
 * ketumo_any_missing(x): whether the double, integer, logical or
 * character vector or matrix x holds a missing value, its class aside
 * (anyNA() of a classed object calls its is.na() method, which may copy
 * it).
 */
extern "C" SEXP ketumo_any_missing(SEXP x)
{
    const R_xlen_t n = Rf_xlength(x);
    bool na = false;
    switch (TYPEOF(x)) {
        case REALSXP:
            for (R_xlen_t i = 0; i < n && !na; i++) na = std::isnan(REAL(x)[i]);
            break;
        case INTSXP:
        case LGLSXP:
            for (R_xlen_t i = 0; i < n && !na; i++) na = INTEGER(x)[i] == NA_INTEGER;
            break;
        case STRSXP:
            for (R_xlen_t i = 0; i < n && !na; i++) na = STRING_ELT(x, i) == NA_STRING;
            break;
        default:
            Rf_error("x must be an atomic vector");
    }
    return Rf_ScalarLogical(na);
}

namespace {

/* to[r] = from[ord[r] - 1] for r = 0 .. m - 1 (ord 1-based and in range):
 * the reads are scattered, and several threads keep more of them in
 * flight. */
template <class T, class U>
void gather(const T* from, const int* ord, U* to, R_xlen_t m)
{
    fgs::parallel_rows((int) m, thread_count(0.0), [&](int r0, int r1) {
        fgs::Pace pace;
        for (int r = r0; r < r1; r++) {
            pace.step(4);
            to[r] = from[ord[r] - 1];
        }
    });
}

/* ord, checked to be 1-based positions among n. */
const int* positions(SEXP ord, R_xlen_t n)
{
    if (!Rf_isInteger(ord)) throw std::invalid_argument("ord must be integer");
    const int* o = INTEGER(ord);
    for (R_xlen_t r = 0; r < Rf_xlength(ord); r++)
        if (o[r] < 1 || o[r] > n) throw std::invalid_argument("ord out of range");
    return o;
}

}  // namespace

/*
 * ketumo_gather(x, ord): x[ord] of a double or integer vector x without
 * attributes (ord 1-based).
 */
extern "C" SEXP ketumo_gather(SEXP x, SEXP ord)
{
    return guarded_call([&](int& nprot) {
        if (!Rf_isReal(x) && !Rf_isInteger(x))
            throw std::invalid_argument("x must be double or integer");
        const int* o = positions(ord, Rf_xlength(x));
        const R_xlen_t m = Rf_xlength(ord);
        SEXP out = PROTECT(Rf_allocVector(TYPEOF(x), m));
        nprot++;
        if (Rf_isReal(x))
            gather(REAL(x), o, REAL(out), m);
        else
            gather(INTEGER(x), o, INTEGER(out), m);
        return out;
    });
}

/*
 * ketumo_cluster_numbers(key, ord): the clusters of the rows ord (1-based)
 * numbered 1, 2, ... in the order of their first rows, key the cluster of
 * every row as a double or integer sort key (equal keys, one cluster).
 * Integer keys within a range of a few times the rows number their
 * clusters in a table indexed by the key; other keys are sorted (stably,
 * so that each run of one cluster starts at its first row) and the runs
 * numbered as the rows meet them: O(n) either way, without hashing.
 */
extern "C" SEXP ketumo_cluster_numbers(SEXP key, SEXP ord)
{
    return guarded_call([&](int& nprot) {
        const R_xlen_t n = Rf_xlength(ord);
        const KeyColumn col = key_column(key);
        const int* o = positions(ord, Rf_xlength(key));
        SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
        nprot++;
        int* number = INTEGER(out);
        int next = 0;
        /* the number of each distinct key, 0 until its first row */
        fgs::Pace pace;
        auto by_table = [&](std::vector<int>& table, auto slot) {
            for (R_xlen_t r = 0; r < n; r++) {
                pace.step(16);
                int& g = table[slot(r)];
                if (!g) g = ++next;
                number[r] = g;
            }
        };
        long long lo = 0, hi = -1;
        if (col.i && n) {
            lo = hi = col.i[o[0] - 1];
            for (R_xlen_t r = 1; r < n; r++) {
                pace.step(8);
                lo = std::min<long long>(lo, col.i[o[r] - 1]);
                hi = std::max<long long>(hi, col.i[o[r] - 1]);
            }
        }
        if (col.i && hi - lo < 4 * (long long) n + 1024) {
            std::vector<int> table((std::size_t)(hi - lo + 1), 0);
            by_table(table, [&](R_xlen_t r) { return (std::size_t)(col.i[o[r] - 1] - lo); });
            return out;
        }
        std::vector<std::uint64_t> k(n);
        for (R_xlen_t r = 0; r < n; r++) k[r] = col.key(o[r] - 1);
        const std::vector<std::pair<std::uint64_t, int>> sorted = radix_order(k, thread_count(0.0));
        std::vector<int> run(n);
        for (R_xlen_t x = 0, id = -1; x < n; x++) {
            if (!x || sorted[x].first != sorted[x - 1].first) id++;
            run[sorted[x].second] = (int) id;
        }
        std::vector<int> table(n ? run[sorted[n - 1].second] + 1 : 0, 0);
        by_table(table, [&](R_xlen_t r) { return (std::size_t) run[r]; });
        return out;
    });
}

/*
 * ketumo_sorted_rows(M, ord, lead): the rows ord (1-based) of M without
 * its first `lead` columns, as a double matrix with M's names of the
 * columns kept and no names of the rows: M[ord, -(1:lead)] without the
 * copy of the row names that R's subsetting makes.  M: a double matrix,
 * or a named list of double or integer vectors (the columns of a design,
 * taken from the model frame without binding them into a matrix first).
 */
extern "C" SEXP ketumo_sorted_rows(SEXP M, SEXP ord, SEXP lead)
{
    return guarded_call([&](int& nprot) {
        const DesignColumns in(M);
        const R_xlen_t m = Rf_xlength(ord);
        const int skip = Rf_asInteger(lead), cols = in.count() - skip;
        if (skip < 0 || cols < 0) throw std::invalid_argument("lead must leave columns");
        const int* o = positions(ord, in.rows());
        SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int) m, cols));
        nprot++;
        for (int a = 0; a < cols; a++) {
            double* to = REAL(out) + (R_xlen_t) a * m;
            if (in.integer(a + skip))
                gather(in.integer(a + skip), o, to, m);
            else
                gather(in.real(a + skip), o, to, m);
        }
        SEXP names = in.names();
        if (!Rf_isNull(names)) {
            SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
            SEXP cn = PROTECT(Rf_allocVector(STRSXP, cols));
            nprot += 2;
            for (int a = 0; a < cols; a++) SET_STRING_ELT(cn, a, STRING_ELT(names, a + skip));
            SET_VECTOR_ELT(dn, 1, cn);
            Rf_setAttrib(out, R_DimNamesSymbol, dn);
        }
        return out;
    });
}

/*
 * ketumo_matrix_column(M, j): column j (1-based) of the double or integer
 * matrix M as a plain vector, without names (M's class aside), in one
 * copy.
 */
extern "C" SEXP ketumo_matrix_column(SEXP M, SEXP j)
{
    if ((!Rf_isReal(M) && !Rf_isInteger(M)) || !Rf_isMatrix(M))
        Rf_error("M must be a double or integer matrix");
    const R_xlen_t n = Rf_nrows(M);
    const int col = Rf_asInteger(j);
    if (col < 1 || col > Rf_ncols(M)) Rf_error("j must select a column");
    SEXP out = PROTECT(Rf_allocVector(TYPEOF(M), n));
    const std::size_t size = Rf_isReal(M) ? sizeof(double) : sizeof(int);
    const char* from = Rf_isReal(M) ? (const char*) REAL(M) : (const char*) INTEGER(M);
    if (n)
        std::memcpy(Rf_isReal(M) ? (void*) REAL(out) : (void*) INTEGER(out),
                    from + (std::size_t)(col - 1) * n * size, (std::size_t) n * size);
    UNPROTECT(1);
    return out;
}

/*
 * ketumo_status_index(status): the distinct values of the double vector
 * status in order of first appearance and each subject's position among
 * them (1-based), list(values, index): unique(status) and
 * match(status, unique(status)) in one pass.  Values are told apart as
 * unique() tells them: 0 and -0 alike, NA apart from the other NaNs.
 */
extern "C" SEXP ketumo_status_index(SEXP status)
{
    return guarded_call([&](int& nprot) {
        if (!Rf_isReal(status)) throw std::invalid_argument("status must be double");
        const R_xlen_t n = Rf_xlength(status);
        const double* x = REAL(status);
        auto bits = [](double v) {
            if (v == 0.0) v = 0.0;
            if (std::isnan(v) && !R_IsNA(v)) v = R_NaN;
            std::uint64_t u;
            std::memcpy(&u, &v, sizeof u);
            return u;
        };
        std::vector<std::uint64_t> seen;
        std::vector<double> values;
        std::unordered_map<std::uint64_t, int> many;  // once the values are many
        SEXP index = PROTECT(Rf_allocVector(INTSXP, n));
        nprot++;
        int* at = INTEGER(index);
        fgs::Pace pace;
        for (R_xlen_t i = 0; i < n; i++) {
            pace.step(many.empty() ? 2 + seen.size() : 32);
            const std::uint64_t u = bits(x[i]);
            int k = -1;
            if (many.empty()) {
                for (std::size_t y = 0; y < seen.size() && k < 0; y++)
                    if (seen[y] == u) k = (int) y;
            } else {
                const auto hit = many.find(u);
                if (hit != many.end()) k = hit->second;
            }
            if (k < 0) {
                k = (int) seen.size();
                seen.push_back(u);
                values.push_back(x[i]);
                if (!many.empty() || seen.size() > 32)
                    for (std::size_t y = many.size(); y < seen.size(); y++) many[seen[y]] = (int) y;
            }
            at[i] = k + 1;
        }
        const char* names[] = {"values", "index", ""};
        SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
        nprot++;
        SET_VECTOR_ELT(out, 0, real_vector(values));
        SET_VECTOR_ELT(out, 1, index);
        return out;
    });
}
