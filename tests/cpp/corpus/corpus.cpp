/*
 * The generator and runner of the recorded corpus (corpus.h).
 *
 * The record in recorded.txt is the guard of every refactoring of the
 * library: each case's outputs from the four entry points (and from the
 * data sets' fgest1 and variance methods) must come out bit for bit as
 * recorded, together with the convergence flag, cens_det_flag and the
 * printed text.  A change that moves code, merges routines or renames
 * anything must leave every line as it is.  The record is never written
 * again to make such a change pass; record_corpus is run only for a
 * deliberate change of the library's results, which its commit explains.
 */
#include "corpus.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

#include "capture.h"
#include "datasets.h"
#include "entry_call.h"
#include "float_bits.h"

namespace corpus {

namespace {

// The variant is id % 4, so 420 gives 105 cases for each of the four. A larger count adds cases
// without disturbing the earlier ones, since each case seeds its own generator from its id.
const int n_cases = 420;
const std::uint64_t base_seed = 0x6b6574756d6f2d31ull;

/* splitmix64: integer output only, so the stream is the same everywhere. */
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /* Uniform on [0, 1) with 24 bits, exact in float. */
    float uniform() { return (float) (next() >> 40) * 0x1.0p-24f; }
    // The range is 0 to m - 1 and m must be positive, because m = 0 would divide by zero. Each
    // call uses up one step of the stream.
    int below(int m) { return (int) (next() % (std::uint64_t) m); }
    bool chance(float prob) { return uniform() < prob; }
    /* Roughly normal: a centred sum of four uniforms, exact float steps. */
    float bell() { return (uniform() + uniform()) + (uniform() + uniform()) - 2.0f; }

private:
    std::uint64_t s_;
};

using testcall::Variant;
// Indexed by the integer value of Variant, so the order must follow that enumeration, just as the
// cast from id % 4 in make_case does.
const char* const variant_name[] = {"KM", "KM_Strata", "COX", "COX_Strata"};

/* entry: the exported function; step: fgest1 at a given beta; variance:
 * riskst and the variance routine at a given beta. */
enum Mode { ENTRY, STEP, VARIANCE };
// Indexed by Mode, in the order of its enumerators.
const char* const mode_name[] = {"entry", "step", "variance"};

// One drawn input set. z is n x p and zc is n x pc, both row-major by subject. make_case leaves
// beta empty for ENTRY, and strata empty with nstrata 0 for the unstratified variants; pc is 0 for
// the Kaplan-Meier ones. shape gathers labels of what was drawn, for the printed line.
struct Case {
    Variant variant;
    Mode mode;
    int n, p, pc, nstrata;
    std::vector<float> time, z, zc, beta;
    std::vector<int> cause, strata;
    float var_request, skip_cens_corr, cens_det_flag;
    int converged;
    std::string shape;
};

// Mostly small samples with a thin tail: 2% give 0 or 1, 33% give 2 to 12, 35% give 13 to 60, 22%
// give 61 to 150 and 8% give 151 to 400.
int draw_n(Rng& rng)
{
    const float u = rng.uniform();
    if (u < 0.02f) return rng.below(2); /* 0 or 1 */
    if (u < 0.35f) return 2 + rng.below(11);
    if (u < 0.70f) return 13 + rng.below(48);
    if (u < 0.92f) return 61 + rng.below(90);
    return 151 + rng.below(250);
}

/* Observed times: distinct, lightly tied, heavily tied or all equal;
 * sorted except in a few cases that probe unsorted input. */
std::vector<float> draw_times(Rng& rng, int n, std::string& shape)
{
    std::vector<float> t(n);
    const float u = rng.uniform();
    // 0 stands for continuous times; a positive grid is the number of different values a time can
    // take.
    int grid = 0;
    if (u < 0.45f) {
        shape += "distinct";
    } else if (u < 0.75f) {
        // About two subjects per value on average: n = 10 gives a grid of 5, hence times from 0.5
        // to 2.5 in steps of 0.5.
        grid = std::max(2, n / 2);
        shape += "ties";
    } else if (u < 0.95f) {
        grid = 2 + rng.below(4);
        shape += "heavy-ties";
    } else {
        grid = 1;
        shape += "one-time";
    }
    for (int i = 0; i < n; i++)
        t[i] = grid == 0 ? 0.001f + 10.0f * rng.uniform() : (float) (1 + rng.below(grid)) * 0.5f;
    // Only the times need sorting, because covariates, causes and strata are drawn later and by
    // position, so nothing has to be permuted along with them.
    std::sort(t.begin(), t.end());
    // With n > 3 the two swaps touch four different positions: for n = 4 they exchange 0 with 3
    // and 2 with 1. Smaller n also skips the random draw, as && stops early.
    if (n > 3 && rng.chance(0.03f)) {
        std::swap(t[0], t[n - 1]);
        std::swap(t[n / 2], t[n / 2 - 1]);
        shape += "-unsorted";
    }
    return t;
}

/* Regression or censoring covariates, column by column, in one of several
 * kinds; a few are singular, collinear, huge or not finite. */
std::vector<float> draw_covariates(Rng& rng, int n, int cols, std::string& shape)
{
    std::vector<float> x((std::size_t) n * cols);
    // Drawn once for the whole matrix. In three calls out of four u stays below 0.82, which leaves
    // only the ordinary kinds: bell-shaped, binary and uniform. In the rest each column has an 18%
    // chance of an odd kind.
    const float kinds = rng.chance(0.75f) ? 0.82f : 1.0f;
    // Columns are filled in order because a collinear column is twice the one before it, which
    // must already be stored. Column 0 has no predecessor, so its draws in that range fall through
    // to the three-level kind.
    for (int c = 0; c < cols; c++) {
        // One draw settles the kind of the entire column; the values then use further draws per
        // subject, except for the zero and collinear kinds. The infinite kind puts its single
        // infinity at subject n / 2.
        const float u = kinds * rng.uniform();
        for (int i = 0; i < n; i++) {
            float v;
            if (u < 0.45f)
                v = rng.bell();
            else if (u < 0.70f)
                v = rng.chance(0.4f) ? 1.0f : 0.0f;
            else if (u < 0.82f)
                v = 4.0f * rng.uniform() - 2.0f;
            else if (u < 0.86f)
                v = 0.0f;
            else if (u < 0.90f && c > 0)
                v = 2.0f * x[(std::size_t) i * cols + c - 1];
            else if (u < 0.95f)
                v = (float) rng.below(3);
            else if (u < 0.985f)
                v = 1000.0f * rng.bell();
            else
                v = i == n / 2 ? std::numeric_limits<float>::infinity() : rng.bell();
            x[(std::size_t) i * cols + c] = v;
        }
        if (u >= 0.82f)
            shape += u < 0.86f    ? "-zerocol"
                     : u < 0.90f  ? "-collinear"
                     : u < 0.95f  ? "-levels"
                     : u < 0.985f ? "-huge"
                                  : "-inf";
    }
    return x;
}

/* Causes: 0 censored, 1 the event of interest, 2 or 3 competing, and now
 * and then a negative code.  For the Cox variants censoring depends on the
 * first censoring covariate, so that the censoring model has something to
 * fit. */
std::vector<int> draw_causes(Rng& rng, int n, const std::vector<float>& zc, int pc,
                             std::string& shape)
{
    // Each row holds the probability of censoring, then the weights of cause 1 and of the
    // competing causes. Only the ratio of the last two matters below.
    static const float presets[][3] = {
        {0.33f, 0.33f, 0.34f}, {0.2f, 0.5f, 0.3f}, {0.5f, 0.25f, 0.25f}, {0.0f, 0.5f, 0.5f},
        {0.4f, 0.6f, 0.0f},    {0.5f, 0.0f, 0.5f}, {1.0f, 0.0f, 0.0f},   {0.1f, 0.1f, 0.8f}};
    // Rows 0 to 2, which mix all kinds of outcome, are favoured. The full range adds the extremes,
    // such as row 3 without censoring, row 4 without competing causes, row 5 without events of
    // interest and row 6 with everybody censored.
    const int which = rng.chance(0.7f) ? rng.below(3) : rng.below(8);
    const float* pr = presets[which];
    const bool negatives = rng.chance(0.05f);
    shape += "-causes" + std::to_string(which) + (negatives ? "-neg" : "");
    std::vector<int> cause(n);
    for (int i = 0; i < n; i++) {
        float pcens = pr[0];
        // Probabilities of exactly 0 and 1 are left alone, so the rows without censoring and with
        // nothing else stay pure for the Cox variants too.
        if (pc > 0 && pr[0] > 0.0f && pr[0] < 1.0f) {
            const float x = zc[(std::size_t) i * pc];
            // Row 0 gives 0.48 for a positive covariate and 0.18 otherwise. Row 7 would give 0.1 -
            // 0.15 = -0.05, which the lower bound lifts to 0.05.
            pcens = std::min(0.9f, std::max(0.05f, pr[0] + 0.15f * (x > 0.0f ? 1.0f : -1.0f)));
        }
        const float u = rng.uniform();
        // One uniform is cut into three intervals. With row 2 and no covariate shift, values below
        // 0.5 are censored, those up to 0.5 + 0.5 * 0.5 = 0.75 are cause 1 and the rest compete.
        // With row 6 pcens is 1 and uniform() stays below 1, so the quotient is never evaluated.
        if (u < pcens)
            cause[i] = 0;
        else if (u < pcens + (1.0f - pcens) * pr[1] / (pr[1] + pr[2] + 1e-30f))
            cause[i] = 1;
        else
            cause[i] = rng.chance(0.8f) ? 2 : 3;
        // The negative code overwrites whatever was drawn, censored or not. The extra draw happens
        // only in cases with negatives, so it does not shift the stream of the others.
        if (negatives && rng.chance(0.1f)) cause[i] = -1;
    }
    return cause;
}

float draw_flag(Rng& rng, const float* values, const float* probs, int count)
{
    float u = rng.uniform();
    for (int i = 0; i < count - 1; i++) {
        if (u < probs[i]) return values[i];
        u -= probs[i];
    }
    return values[count - 1];
}

// Builds a case from its id alone. All fields come from a single stream, so the order and number
// of draws are part of the record: a draw added, removed or moved changes everything drawn after
// it in that case.
Case make_case(int id)
{
    // A generator of its own for each id lets a case be rerun alone and gives the same input
    // whatever ran before it.
    Rng rng(base_seed ^ ((std::uint64_t) id * 0x100000001B3ull));
    Case c;
    c.variant = (Variant) (id % 4);
    const float um = rng.uniform();
    // About 84% of the cases go through the exported functions, with 8% each for a single step and
    // for the variance routine.
    c.mode = um < 0.84f ? ENTRY : um < 0.92f ? STEP : VARIANCE;
    const bool cox = testcall::is_cox(c.variant);
    const bool stratified = testcall::is_stratified(c.variant);

    c.n = draw_n(rng);
    // The directly called methods get at least one subject, while the entry points also meet n =
    // 0.
    if (c.mode != ENTRY && c.n < 1) c.n = 1;
    const float up = rng.uniform();
    // 3% have no covariate, 89% have 1 to 4, 6% have 5 to 8 and 2% have 12 to 15.
    c.p = up < 0.03f   ? 0
          : up < 0.92f ? 1 + rng.below(4)
          : up < 0.98f ? 5 + rng.below(4)
                       : 12 + rng.below(4);
    // A negative dimension is tried on the entry points only, and replaces the p drawn above.
    if (c.mode == ENTRY && rng.chance(0.01f)) c.p = -1;
    c.pc = cox ? (rng.chance(0.04f) ? 0 : 1 + rng.below(3)) : 0;
    if (c.p >= 12) c.n = std::min(c.n, 60);

    // These four calls share the stream and append to the same shape, so their order fixes both
    // the data and the label. zc must precede the causes, whose censoring probability reads it.
    c.time = draw_times(rng, c.n, c.shape);
    // A p of -1 is drawn as zero columns; passed on unchanged it would turn into an enormous size
    // when multiplied as std::size_t.
    c.z = draw_covariates(rng, c.n, std::max(c.p, 0), c.shape);
    c.zc = draw_covariates(rng, c.n, c.pc, c.shape);
    c.cause = draw_causes(rng, c.n, c.zc, c.pc, c.shape);

    if (stratified) {
        c.nstrata = 1 + rng.below(4);
        c.strata.resize(c.n);
        for (int i = 0; i < c.n; i++) c.strata[i] = rng.below(c.nstrata);
        const float us = rng.uniform();
        // Odd strata. The first branch drops nstrata to 0 but keeps the codes. The second gives
        // the last subject a code just outside 0 to nstrata - 1, on either side. The third raises
        // the count after the codes are drawn, so the new highest stratum has no member.
        if (us < 0.02f) {
            c.nstrata = 0;
            c.shape += "-nostrata";
        } else if (us < 0.04f && c.n > 0) {
            c.strata[c.n - 1] = rng.chance(0.5f) ? c.nstrata : -1;
            c.shape += "-badcode";
        } else if (us < 0.08f) {
            c.nstrata += 1;
            c.shape += "-emptystratum";
        }
    } else {
        c.nstrata = 0;
    }

    static const float var_values[] = {1.0f, 0.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
    static const float var_probs[] = {0.85f, 0.07f, 0.04f, 0.04f};
    // Values chosen around the comparison with 0. The Kaplan-Meier variance routines test == 0.0f,
    // so 0.0 and -0.0 include the censoring correction, while 1.0, 0.5 and NaN leave it out.
    static const float skip_values[] = {0.0f, -0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(),
                                        0.5f};
    static const float skip_probs[] = {0.6f, 0.05f, 0.27f, 0.04f, 0.04f};
    c.var_request = draw_flag(rng, var_values, var_probs, 4);
    c.skip_cens_corr = draw_flag(rng, skip_values, skip_probs, 5);
    // The line prints the flag's final value, so a start of 7 shows up there when the call leaves
    // the flag alone. The start of 5 for converged does the same.
    c.cens_det_flag = rng.chance(0.8f) ? 1.0f : 7.0f;
    c.converged = rng.chance(0.8f) ? 1 : 5;

    /* The methods called directly get a beta the iteration would not
     * reach: moderate, large (risk scores that overflow) or not a number. */
    if (c.mode != ENTRY) {
        // One draw sets the kind for the whole vector. Moderate coefficients lie within -1 to 1;
        // large ones reach 400 in size, far beyond the roughly 88 at which exp overflows in float.
        const float ub = rng.uniform();
        c.beta.resize(std::max(c.p, 0));
        for (float& b : c.beta) {
            b = ub < 0.7f ? 0.5f * rng.bell() : ub < 0.9f ? 200.0f * rng.bell() : 0.25f;
        }
        // Only the first coefficient becomes NaN and the others keep 0.25, so a single bad entry
        // has to spread through the linear predictor. With p = 0 there is no element to set.
        if (ub >= 0.9f && !c.beta.empty()) c.beta[0] = std::numeric_limits<float>::quiet_NaN();
        c.shape += ub < 0.7f ? "-beta" : ub < 0.9f ? "-bigbeta" : "-nanbeta";
    }
    return c;
}

// 64-bit FNV-1a over the bytes as they lie in memory, so equal floats hash differently on a
// machine with another byte order. Empty input returns the starting constant and never reads data,
// which may then be null.
std::uint64_t fnv1a(const void* data, std::size_t bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    const unsigned char* b = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; i++) {
        h ^= b[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string hex_bits(float f)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", (unsigned) testbits::bits(f));
    return buf;
}

// Gives name, length, hash and the first three elements. The hash covers the whole vector, so a
// change in any element is noticed; the plain bits help to see what kind of change it is.
std::string summary(const char* name, const std::vector<float>& v)
{
    char head[64];
    std::snprintf(head, sizeof head, " %s:%zu:%016llx:", name, v.size(),
                  (unsigned long long) fnv1a(v.data(), v.size() * sizeof(float)));
    std::string s = head;
    for (std::size_t i = 0; i < v.size() && i < 3; i++) s += (i ? "," : "") + hex_bits(v[i]);
    return s;
}

// Keeps a case on one line. Backslashes are doubled as well, so a printed newline and a printed
// backslash followed by n remain different in the record.
std::string escaped(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        if (ch == '\n')
            out += "\\n";
        else if (ch == '\\')
            out += "\\\\";
        else
            out += ch;
    }
    return out;
}

/* Outputs the caller would allocate, prefilled so that an element the
 * library leaves alone is seen to be left alone. */
struct Outputs {
    explicit Outputs(int n, int p)
    {
        // At least one element each way keeps every pointer valid for n = 0 or p < 1. The per-time
        // arrays have n places because there are no more distinct event times than subjects.
        const std::size_t nn = std::max(n, 1), pp = std::max(p, 1);
        beta.assign(pp, sentinel);
        beta_var.assign(pp, sentinel);
        event_time.assign(nn, sentinel);
        cum_haz.assign(nn, sentinel);
        cum_haz_se.assign(nn, sentinel);
        cum_haz_if.assign(nn * nn, sentinel);
        beta_if.assign(nn * pp, sentinel);
    }
    // Exactly representable in float, so an untouched element always appears as c5870a00 in the
    // record.
    static constexpr float sentinel = -4321.25f;
    std::vector<float> beta, beta_var, event_time, cum_haz, cum_haz_se, cum_haz_if, beta_if;
};

/* Row-pointer work matrix of the size the entry points use. */
struct Rows {
    Rows(int r, int c)
        : data((std::size_t) std::max(r, 1) * std::max(c, 1), 0.0f), ptr(std::max(r, 1))
    {
        // The step between rows must be the same max(c, 1) used to size data. The pointers refer
        // to this object's own data, so a copy's ptr would still lead into the source.
        for (std::size_t i = 0; i < ptr.size(); i++) ptr[i] = data.data() + i * std::max(c, 1);
    }
    std::vector<float> data;
    std::vector<float*> ptr;
    float** get() { return ptr.data(); }
};

// The three-way counterpart, addressed as [i][j][k]. Row i * d2 + j starts at (i * d2 + j) * d3 in
// data, and plane i starts at row i * d2. With d2 = 0 there are no rows, and the planes must not
// be dereferenced.
struct Cube {
    Cube(int d1, int d2, int d3)
        : data((std::size_t) d1 * d2 * d3, 0.0f), rows((std::size_t) d1 * d2), planes(d1)
    {
        for (std::size_t r = 0; r < rows.size(); r++) rows[r] = data.data() + r * d3;
        for (int i = 0; i < d1; i++) planes[i] = rows.data() + (std::size_t) i * d2;
    }
    std::vector<float> data;
    std::vector<float*> rows;
    std::vector<float**> planes;
};

// Passes everything by address, as the exported functions expect. The dimensions are local copies,
// so the line printed later shows the case's own values, while converged and cens_det_flag are the
// caller's variables and carry results back.
void run_entry(Case& c, Outputs& o, int& converged, float& cens_det_flag)
{
    int n = c.n, p = c.p, pc = c.pc, nstrata = c.nstrata;
    float* zc = c.zc.empty() ? nullptr : c.zc.data();
    // The arguments are matched by position and many are float*, so two of them exchanged would
    // still compile. Keep the order of the structure call_entry takes.
    testcall::call_entry(c.variant, {c.time.data(),
                                     c.cause.data(),
                                     c.z.data(),
                                     zc,
                                     &n,
                                     &p,
                                     &pc,
                                     o.beta.data(),
                                     o.beta_var.data(),
                                     o.event_time.data(),
                                     o.cum_haz.data(),
                                     o.cum_haz_se.data(),
                                     o.cum_haz_if.data(),
                                     o.beta_if.data(),
                                     &converged,
                                     &cens_det_flag,
                                     &nstrata,
                                     c.strata.data(),
                                     &c.var_request,
                                     &c.skip_cens_corr});
}

/*
 * The data set's own methods, with the work arrays the entry point would
 * allocate: riskst, then either one fgest1 step at c.beta (its result in
 * o.beta, the failure flag in flag) or the variance routine at c.beta.
 * The Cox variants stop after riskst when the censoring fit fails (flag
 * 1).  The stratified variants need codes in range, which make_case
 * guarantees for these modes by clamping below.
 */
template <class DataSet>
void run_km_method(DataSet& data, Case& c, Outputs& o, float& flag)
{
    const int n = c.n;
    std::vector<float> utime(n), ncens_v(n), nrisk_v(n);
    int ntime = 0;
    // n rows and columns are enough for every subject and distinct time. Both the vector and the
    // matrix form of ncens and nrisk are set up, but each data set uses only one.
    Rows event_ind(n, n), risk_wt(n, n), cens_ind(n, n), ncens_m(n, std::max(c.nstrata, 1)),
        nrisk_m(n, std::max(c.nstrata, 1));
    // The two riskst signatures differ in the types of ncens and nrisk, so the branch must be
    // resolved at compile time; with a plain if the unused call would not compile.
    if constexpr (std::is_same<DataSet, FG_KM>::value)
        data.riskst(event_ind.get(), risk_wt.get(), ncens_v, nrisk_v, cens_ind.get(), &ntime,
                    utime);
    else
        data.riskst(event_ind.get(), risk_wt.get(), ncens_m.get(), nrisk_m.get(), cens_ind.get(),
                    &ntime, utime);
    if (c.mode == STEP) {
        // prev is a copy, which leaves c.beta as drawn. cur starts at the sentinel, so a step that
        // gives up before writing shows it in o.beta. Both have max(p, 1) elements after the
        // clamping in run_case, which is also the size of o.beta.
        std::vector<float> prev(c.beta), cur(c.beta.size(), Outputs::sentinel);
        data.fgest1(ntime, risk_wt.get(), event_ind.get(), prev, cur, &flag, c.p);
        std::copy(cur.begin(), cur.end(), o.beta.begin());
        return;
    }
    // The variance call has no failure argument, so flag keeps its 0 here and a failure shows only
    // in the printed text and in outputs left at the sentinel. The stratified call uses the
    // overload without a pairing, hence pairs across strata.
    if constexpr (std::is_same<DataSet, FG_KM>::value)
        data.fgest2km(utime, ntime, risk_wt.get(), event_ind.get(), c.beta.data(), ncens_v, nrisk_v,
                      cens_ind.get(), o.beta_var.data(), c.p, o.cum_haz.data(), o.event_time.data(),
                      o.cum_haz_se.data(), o.cum_haz_if.data(), o.beta_if.data(),
                      &c.skip_cens_corr);
    else
        data.fgest2km(utime, ntime, risk_wt.get(), event_ind.get(), c.beta.data(), ncens_m.get(),
                      nrisk_m.get(), cens_ind.get(), o.beta_var.data(), c.p, o.cum_haz.data(),
                      o.event_time.data(), o.cum_haz_se.data(), o.cum_haz_if.data(),
                      o.beta_if.data(), &c.skip_cens_corr);
}

// Same course as run_km_method, with the censoring model's results (gamma, info, cumulative hazard
// and covariate means) handed from riskst to fgest2cox. They must therefore come from the same
// call and stay unchanged in between.
template <class DataSet>
void run_cox_method(DataSet& data, Case& c, Outputs& o, float& flag, float& cens_det_flag)
{
    const int n = c.n, pc = c.pc, ns = std::max(c.nstrata, 1);
    constexpr bool pooled = std::is_same<DataSet, FG_COX>::value;
    std::vector<float> utime(n), ncens_v(n), nrisk_v(n), cumhaz_v(n), gamma(pc);
    int ntime = 0;
    float cens_fail = 0.0f, info_fail = 0.0f;
    Rows event_ind(n, n), risk_wt(n, n), cens_ind(n, n), zbar_m(n, pc), info(pc, pc),
        ncens_m(n, ns), nrisk_m(n, ns), cumhaz_m(n, ns);
    Cube zbar_c(n, pc, ns);
    if constexpr (pooled)
        data.riskst(event_ind.get(), risk_wt.get(), &cens_fail, gamma, ncens_v, nrisk_v,
                    cens_ind.get(), &ntime, utime, info.get(), cumhaz_v, zbar_m.get(), pc,
                    &cens_det_flag);
    else
        data.riskst(event_ind.get(), risk_wt.get(), &cens_fail, gamma, ncens_m.get(), nrisk_m.get(),
                    cens_ind.get(), &ntime, utime, info.get(), cumhaz_m.get(), zbar_c.planes.data(),
                    pc, &cens_det_flag);
    // Neither the step nor the variance runs, so all outputs remain at the sentinel and the line
    // shows flag 1 with whatever riskst printed.
    if (cens_fail == 1.0f) {
        flag = 1.0f;
        return;
    }
    if (c.mode == STEP) {
        std::vector<float> prev(c.beta), cur(c.beta.size(), Outputs::sentinel);
        data.fgest1(ntime, risk_wt.get(), event_ind.get(), prev, cur, &flag, c.p);
        std::copy(cur.begin(), cur.end(), o.beta.begin());
        return;
    }
    if constexpr (pooled)
        data.fgest2cox(utime, ntime, gamma, info.get(), cumhaz_v, zbar_m.get(), risk_wt.get(),
                       event_ind.get(), c.beta.data(), ncens_v, nrisk_v, cens_ind.get(),
                       o.beta_var.data(), o.cum_haz.data(), o.event_time.data(),
                       o.cum_haz_se.data(), o.cum_haz_if.data(), o.beta_if.data(), &info_fail,
                       &c.skip_cens_corr);
    else
        data.fgest2cox(utime, ntime, gamma, info.get(), cumhaz_m.get(), zbar_c.planes.data(),
                       risk_wt.get(), event_ind.get(), c.beta.data(), ncens_m.get(), nrisk_m.get(),
                       cens_ind.get(), o.beta_var.data(), o.cum_haz.data(), o.event_time.data(),
                       o.cum_haz_se.data(), o.cum_haz_if.data(), o.beta_if.data(), &info_fail,
                       &c.skip_cens_corr);
    // The single flag in the record depends on the path: failure of the censoring fit, of the
    // step, or here the value fgest2cox reported.
    flag = info_fail;
}

}  // namespace

int case_count()
{
    return n_cases;
}

// Draws the case, adapts it for direct calls, runs it and returns its record line. The capture
// buffer is shared between cases, so runs must not overlap.
std::string run_case(int id)
{
    Case c = make_case(id);
    if (c.mode != ENTRY) {
        /* The methods have preconditions the entry points check. */
        c.p = std::max(c.p, 1);
        // Only a drawn p of 0 is affected: it becomes one coefficient of 0.25 with a covariate
        // column of zeros. Adapting after make_case leaves the random stream untouched.
        c.beta.resize(c.p, 0.25f);
        c.z.resize((std::size_t) c.n * c.p, 0.0f);
        if (testcall::is_stratified(c.variant)) {
            c.nstrata = std::max(c.nstrata, 1);
            // A code of -1 becomes 0 and one equal to nstrata becomes nstrata - 1. When nstrata
            // was 0 it is now 1 and every code becomes 0.
            for (int& s : c.strata) s = std::min(std::max(s, 0), c.nstrata - 1);
        }
    }
    // A hash of the input goes into the line next to the results, so a changed generator can be
    // told from a changed library. It is collected after the clamping and before the call, hence
    // describes what the library receives.
    std::vector<std::uint32_t> in_bits;
    auto add_floats = [&](const std::vector<float>& v) {
        for (float f : v) in_bits.push_back(testbits::bits(f));
    };
    add_floats(c.time);
    add_floats(c.z);
    add_floats(c.zc);
    add_floats(c.beta);
    for (int x : c.cause) in_bits.push_back((std::uint32_t) x);
    for (int x : c.strata) in_bits.push_back((std::uint32_t) x);

    Outputs o(c.n, c.p);
    int converged = c.converged;
    float cens_det_flag = c.cens_det_flag, flag = 0.0f;
    // Without this, text printed by an earlier case would be recorded as part of this one.
    clear_captured();
    if (c.mode == ENTRY) {
        run_entry(c, o, converged, cens_det_flag);
    } else if (c.variant == Variant::km) {
        FG_KM data(c.n, c.p, c.time.data(), c.cause.data(), c.z.data());
        run_km_method(data, c, o, flag);
    } else if (c.variant == Variant::km_strata) {
        FG_KM_Strata data(c.n, c.p, c.nstrata, c.time.data(), c.cause.data(), c.z.data(),
                          c.strata.data());
        run_km_method(data, c, o, flag);
    } else if (c.variant == Variant::cox) {
        FG_COX data(c.n, c.p, c.pc, c.time.data(), c.cause.data(), c.z.data(),
                    c.zc.empty() ? nullptr : c.zc.data());
        run_cox_method(data, c, o, flag, cens_det_flag);
    } else {
        FG_COX_Strata data(c.n, c.p, c.pc, c.nstrata, c.time.data(), c.cause.data(), c.z.data(),
                           c.zc.empty() ? nullptr : c.zc.data(), c.strata.data());
        run_cox_method(data, c, o, flag, cens_det_flag);
    }
    const std::string text = captured();

    char head[256];
    std::snprintf(head, sizeof head,
                  "case %d %s %s n=%d p=%d pc=%d ns=%d var=%s skip=%s %s in=%016llx |"
                  " conv=%d det=%s flag=%s text=\"",
                  id, variant_name[(int) c.variant], mode_name[c.mode], c.n, c.p, c.pc, c.nstrata,
                  hex_bits(c.var_request).c_str(), hex_bits(c.skip_cens_corr).c_str(),
                  c.shape.c_str(), (unsigned long long) fnv1a(in_bits.data(), in_bits.size() * 4),
                  converged, hex_bits(cens_det_flag).c_str(), hex_bits(flag).c_str());
    // The captured text is appended as a string, not formatted into head, so its length is not
    // bound by the buffer.
    std::string line = head + escaped(text) + "\" |";
    // All seven outputs are listed in every mode. A step fills only beta and the variance routine
    // leaves beta alone, so the remaining sentinels also guard against stray writes.
    line += summary("beta", o.beta);
    line += summary("beta_var", o.beta_var);
    line += summary("event_time", o.event_time);
    line += summary("cum_haz", o.cum_haz);
    line += summary("cum_haz_se", o.cum_haz_se);
    line += summary("cum_haz_if", o.cum_haz_if);
    line += summary("beta_if", o.beta_if);
    return line;
}

}  // namespace corpus
