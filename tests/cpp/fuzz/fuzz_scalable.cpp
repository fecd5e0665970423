/*
 * libFuzzer target over the scalable engine: bytes become one data set, one
 * call of fgs::fit for one of the four censoring models and, when the fit
 * has its variance, one call of fgs::hazard at event-time indices chosen by
 * the input.  Every broken promise aborts, so that libFuzzer keeps the
 * input.  Built by tools/fuzz.sh with AddressSanitizer and
 * UndefinedBehaviorSanitizer.
 *
 * Promises checked:
 *  - the data meet the engine's preconditions (fgs::Data, which the .Call
 *    layer checks): an input with times out of order, covariates that are
 *    not finite, case weights none of which is positive or entry times not
 *    below their times is not given to the engine; the only exception is
 *    std::out_of_range for hazard indices outside 0 .. E - 1, which are
 *    always refused;
 *  - a failed fit says why and reports no coefficients; a converged one
 *    has p finite coefficients;
 *  - every output has its size: p x p for var and info, n x p for beta_if,
 *    one entry per event time for event_time, cum_haz and cum_haz_se,
 *    n x length(which) for the hazard influence;
 *  - the event times are distinct times of the event of interest in
 *    ascending order, the cumulative hazard is finite and nondecreasing and
 *    its standard error finite and nonnegative;
 *  - var is the crossproduct of beta_if, and the squared hazard influence
 *    terms at an event time sum to the square of its standard error;
 *  - subjects of weight 0 have rows of 0 in beta_if and the hazard
 *    influence, and no event time of their own.
 *
 * Layout of the input (missing bytes read as 0):
 *   byte 0    n = 1 + b % 100, at most the number of subjects the rest of
 *             the input holds (but at least 1)
 *   byte 1    p = b % 6               byte 2   pc = b % 4 (Cox models)
 *   byte 3    bits 0-1 the censoring model (KM, stratified KM, Cox,
 *             stratified Cox); bit 2 variance; bit 3 correction; bit 4 two
 *             threads; bit 5 the hazard's standard errors; bit 6 the Cox
 *             hazard refits the censoring model instead of taking the
 *             fit's gamma
 *   byte 4    nstrata: 1 + b % 6 for b < 192, else 7 + 31 (b - 192), up
 *             to 1960, so that most strata are empty
 *   byte 5    bit 0 raw doubles for times; bit 1 raw doubles for
 *             covariates; bit 2 the times in the order given instead of
 *             sorted; bit 3 specials among the coded covariates; bits 4-6
 *             the number of hazard indices (0 .. 7)
 *   bytes 6-12  the codes of the hazard indices
 *   then per subject: time, cause, stratum (stratified models); then Z and
 *   Zc, column-major; then a design byte (bit 0 case weights, bit 1
 *   delayed entry; missing: neither) and per subject a weight code, then
 *   per subject an entry code (the time less a step of the grid or more,
 *   or far below), for those asked for.
 * A coded time or covariate takes one byte: most values map onto a coarse
 * grid (so ties are common), the top ones onto specials (huge, tiny,
 * subnormal; for covariates, when byte 5 asks for them, also infinities
 * and NaN; such an input is not given to the engine).  A raw value takes eight bytes;
 * a raw time that is not finite becomes the largest double of its sign,
 * since the R layer refuses such times before they reach the engine.
 */
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scalable/engine.h"

namespace {

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    double raw()
    {
        std::uint64_t b = 0;
        for (int i = 0; i < 8; i++) b = (b << 8) | byte();
        double x;
        std::memcpy(&x, &b, sizeof x);
        return x;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_, pos_ = 0;
};

const double infinity = std::numeric_limits<double>::infinity();
const double not_a_number = std::numeric_limits<double>::quiet_NaN();
const double subnormal = std::numeric_limits<double>::denorm_min();

bool all_finite(const std::vector<double>& x)
{
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

double coded_time(std::uint8_t b)
{
    static const double special[] = {
        0.0,    -0.0, 1e300, -1e300, DBL_MAX, -DBL_MAX,          DBL_MIN, subnormal,
        1e-300, 1e15, -1e15, -1.5,   1e-8,    1.0 + DBL_EPSILON, 2.0,     3.5};
    return b < 224 ? (b >> 3) / 2.0 : special[b % 16];
}

double coded_covariate(std::uint8_t b, bool specials)
{
    static const double special[] = {0.0,    -0.0,    infinity, -infinity, not_a_number, 1e300,
                                     -1e300, DBL_MAX, DBL_MIN,  subnormal, 1e-300,       1e15,
                                     -1e15,  709.8,   -745.2,   1e8};
    return specials && b >= 240 ? special[b % 16] : (b % 50 - 25) / 10.0;
}

double read_time(Bytes& in, bool raw)
{
    if (!raw) return coded_time(in.byte());
    const double x = in.raw();
    return std::isfinite(x) ? x : std::copysign(DBL_MAX, x);
}

int cause_code(std::uint8_t b)
{
    static const int causes[] = {0, 1, 1, 2, 0, 3, 1, 2, 0, 1, 2, -1, 1, 0, INT_MAX, INT_MIN};
    return causes[b % 16];
}

double weight_code(std::uint8_t b)
{
    static const double weights[] = {0.0, 1.0, 0.5, 2.0, 3.25, 1e-3, 1e3, 1.0};
    return weights[b % 8];
}

double entry_code(std::uint8_t b, double time)
{
    static const double steps[] = {0.5, 1.0, 1.5, 2.0, 1e-8, 0.5, 1e300, 3.0};
    return time - steps[b % 8];
}

int stratum_code(std::uint8_t b, int nstrata)
{
    return nstrata <= 6 ? b % nstrata : (int) ((long) b * nstrata / 256);
}

/* One fuzz case: the data (owned), the options and the hazard requests. */
struct Case {
    int model = 0;  // 0 KM, 1 stratified KM, 2 Cox, 3 stratified Cox
    fgs::Options opt;
    bool se = false, refit = false, sorted = true, finite = true;
    bool positive = true, entries_below = true;  // some weight > 0; every entry below its time
    int threads = 1, nstrata = 1, n = 0, p = 0, pc = 0;
    std::vector<std::uint8_t> which_codes;
    std::vector<double> time, Z, Zc, weight, entry;
    std::vector<int> cause, strata;

    double wt(int i) const { return weight.empty() ? 1.0 : weight[i]; }

    bool cox() const { return model >= 2; }
    bool stratified() const { return model % 2 == 1; }
};

Case read_case(const std::uint8_t* data, std::size_t size)
{
    Bytes in(data, size);
    Case c;
    c.n = 1 + in.byte() % 100;
    c.p = in.byte() % 6;
    const int pc = in.byte() % 4;
    const std::uint8_t flags = in.byte(), sb = in.byte(), mode = in.byte();
    c.model = flags & 3;
    c.opt.variance = (flags & 4) != 0;
    c.opt.correction = (flags & 8) != 0;
    c.threads = (flags & 16) ? 2 : 1;
    c.se = (flags & 32) != 0;
    c.refit = (flags & 64) != 0;
    c.pc = c.cox() ? pc : 0;
    c.nstrata = c.stratified() ? (sb < 192 ? 1 + sb % 6 : 7 + 31 * (sb - 192)) : 1;
    const bool raw_time = mode & 1, raw_cov = mode & 2, specials = mode & 8;
    c.sorted = !(mode & 4);
    const int nwhich = (mode >> 4) & 7;
    for (int x = 0; x < 7; x++) {
        const std::uint8_t b = in.byte();
        if (x < nwhich) c.which_codes.push_back(b);
    }

    /* No more subjects than the input describes, so that short inputs,
     * which libFuzzer tries first, stay fast. */
    const std::size_t header = 13;
    const int per_subject = (raw_time ? 8 : 1) + 1 + (c.stratified() ? 1 : 0);
    const int described = size > header ? (int) ((size - header) / per_subject) : 0;
    c.n = std::min(c.n, std::max(1, described));
    for (int i = 0; i < c.n; i++) {
        c.time.push_back(read_time(in, raw_time));
        c.cause.push_back(cause_code(in.byte()));
        if (c.stratified()) c.strata.push_back(stratum_code(in.byte(), c.nstrata));
    }
    /* Sorting the times alone keeps the causes and strata where they were,
     * which is as good a data set as any. */
    if (c.sorted) std::sort(c.time.begin(), c.time.end());
    c.sorted = std::is_sorted(c.time.begin(), c.time.end());
    auto covariate = [&]() { return raw_cov ? in.raw() : coded_covariate(in.byte(), specials); };
    for (int x = 0; x < c.n * c.p; x++) c.Z.push_back(covariate());
    for (int x = 0; x < c.n * c.pc; x++) c.Zc.push_back(covariate());
    c.finite = all_finite(c.Z) && all_finite(c.Zc);
    const std::uint8_t design = in.byte();
    if (design & 1) {
        for (int i = 0; i < c.n; i++) c.weight.push_back(weight_code(in.byte()));
        c.positive = std::any_of(c.weight.begin(), c.weight.end(), [](double w) { return w > 0; });
    }
    if (design & 2)
        for (int i = 0; i < c.n; i++) {
            c.entry.push_back(entry_code(in.byte(), c.time[i]));
            c.entries_below = c.entries_below && c.entry[i] < c.time[i];
        }
    return c;
}

fgs::Data view(const Case& c)
{
    fgs::Data d;
    d.n = c.n;
    d.p = c.p;
    d.pc = c.pc;
    d.nstrata = c.nstrata;
    d.threads = c.threads;
    d.cox = c.cox();
    d.time = c.time.data();
    d.cause = c.cause.data();
    d.Z = c.Z.data();
    d.Zc = c.cox() ? c.Zc.data() : nullptr;
    d.strata = c.stratified() ? c.strata.data() : nullptr;
    d.weight = c.weight.empty() ? nullptr : c.weight.data();
    d.entry = c.entry.empty() ? nullptr : c.entry.data();
    return d;
}

/* The index a code asks for: mostly one in range, otherwise one just
 * outside it or far away. */
int event_index(std::uint8_t b, int E)
{
    if (b < 192 && E > 0) return b % E;
    static const int far[] = {-1, INT_MIN, INT_MAX, -2};
    switch (b % 8) {
        case 0:
            return E;
        case 1:
            return E + 1;
        case 2:
            return -E - 1;
        case 3:
            return E + b;
        default:
            return far[b % 4];
    }
}

std::string describe(const Case& c)
{
    static const char* models[] = {"KM", "stratified KM", "Cox", "stratified Cox"};
    std::ostringstream s;
    s.precision(17);
    s << models[c.model] << ": n " << c.n << ", p " << c.p << ", pc " << c.pc << ", nstrata "
      << c.nstrata << ", variance " << c.opt.variance << ", correction " << c.opt.correction
      << ", threads " << c.threads << ", se " << c.se << ", refit " << c.refit << "\n time";
    for (double t : c.time) s << ' ' << t;
    s << "\n cause";
    for (int k : c.cause) s << ' ' << k;
    if (c.stratified()) {
        s << "\n strata";
        for (int k : c.strata) s << ' ' << k;
    }
    s << "\n Z";
    for (double z : c.Z) s << ' ' << z;
    s << "\n Zc";
    for (double z : c.Zc) s << ' ' << z;
    s << "\n which codes";
    for (int b : c.which_codes) s << ' ' << b;
    s << "\n weights";
    for (double w : c.weight) s << ' ' << w;
    s << "\n entry";
    for (double e : c.entry) s << ' ' << e;
    return s.str();
}

class Problems {
public:
    void check(bool ok, const std::string& what)
    {
        if (!ok) list_.push_back(what);
    }
    bool empty() const { return list_.empty(); }
    void report(const Case& c) const
    {
        std::fprintf(stderr, "%s\n", describe(c).c_str());
        for (const std::string& what : list_) std::fprintf(stderr, "  - %s\n", what.c_str());
    }

private:
    std::vector<std::string> list_;
};

std::string number(double x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", x);
    return text;
}

/* |a - b| within rel of the larger; both must be finite. */
bool close(double a, double b, double rel)
{
    return std::isfinite(a) && std::isfinite(b) &&
           std::fabs(a - b) <= rel * std::max(std::fabs(a), std::fabs(b));
}

/* The event times: ascending distinct times of the event of interest. */
void check_event_times(const Case& c, const fgs::Result& r, Problems& pr)
{
    const std::size_t E = r.event_time.size();
    pr.check(r.cum_haz.size() == E && r.cum_haz_se.size() == E,
             "event-time outputs of different sizes");
    for (std::size_t e = 0; e < E; e++) {
        bool found = false;
        for (int i = 0; i < c.n; i++)
            found = found || (c.time[i] == r.event_time[e] && c.cause[i] == 1 && c.wt(i) > 0);
        pr.check(found, "an event time that is no time of the event of interest");
        pr.check(e == 0 || r.event_time[e] > r.event_time[e - 1], "event times not ascending");
    }
    pr.check(all_finite(r.cum_haz), "cumulative hazard not finite");
    for (std::size_t e = 1; e < r.cum_haz.size(); e++)
        pr.check(r.cum_haz[e] >= r.cum_haz[e - 1], "cumulative hazard decreasing");
    pr.check(all_finite(r.cum_haz_se), "hazard standard error not finite");
    for (double se : r.cum_haz_se) pr.check(!(se < 0.0), "negative hazard standard error");
}

/* The inverse of the p x p matrix a by Gauss-Jordan elimination with
 * partial pivoting; false when a pivot is exactly zero. */
bool invert(std::vector<double> a, int p, std::vector<double>& inv)
{
    inv.assign((std::size_t) p * p, 0.0);
    for (int i = 0; i < p; i++) inv[i * p + i] = 1.0;
    for (int c = 0; c < p; c++) {
        int piv = c;
        for (int r = c + 1; r < p; r++)
            if (std::fabs(a[r * p + c]) > std::fabs(a[piv * p + c])) piv = r;
        if (a[piv * p + c] == 0.0) return false;
        for (int x = 0; x < p; x++) {
            std::swap(a[piv * p + x], a[c * p + x]);
            std::swap(inv[piv * p + x], inv[c * p + x]);
        }
        const double pv = a[c * p + c];
        for (int x = 0; x < p; x++) {
            a[c * p + x] /= pv;
            inv[c * p + x] /= pv;
        }
        for (int r = 0; r < p; r++) {
            const double f = a[r * p + c];
            if (r == c || f == 0.0) continue;
            for (int x = 0; x < p; x++) {
                a[r * p + x] -= f * a[c * p + x];
                inv[r * p + x] -= f * inv[c * p + x];
            }
        }
    }
    return true;
}

/* The size of the rounding in var = info^-1 meat info^-1 when info is ill
 * conditioned: |info^-1| (sum_i |s_i| |s_i|') |info^-1| entrywise, with
 * the score influence s_i = info beta_if_i. */
std::vector<double> sandwich_scale(const fgs::Result& r, int n, int p,
                                   const std::vector<double>& inv)
{
    std::vector<double> meat((std::size_t) p * p, 0.0), si(p), half((std::size_t) p * p, 0.0),
        scale((std::size_t) p * p, 0.0);
    for (int i = 0; i < n; i++) {
        for (int a = 0; a < p; a++) {
            si[a] = 0.0;
            for (int b = 0; b < p; b++)
                si[a] += r.info[a * p + b] * r.beta_if[(std::size_t) i * p + b];
        }
        for (int a = 0; a < p; a++)
            for (int b = 0; b < p; b++) meat[a * p + b] += std::fabs(si[a] * si[b]);
    }
    for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++)
            for (int x = 0; x < p; x++)
                half[a * p + b] += std::fabs(inv[a * p + x]) * meat[x * p + b];
    for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++)
            for (int x = 0; x < p; x++)
                scale[a * p + b] += half[a * p + x] * std::fabs(inv[x * p + b]);
    return scale;
}

/* var against the crossproduct of beta_if, entry (a, b) judged on the
 * larger of sqrt(var_aa var_bb), which bounds it, and the rounding scale
 * of the sandwich. */
void check_variance(const Case& c, const fgs::Result& r, Problems& pr)
{
    const int n = c.n, p = c.p;
    pr.check(r.var.size() == (std::size_t) p * p && r.info.size() == (std::size_t) p * p &&
                 r.beta_if.size() == (std::size_t) n * p && r.beta_var.size() == (std::size_t) p,
             "variance outputs of the wrong size");
    if (!pr.empty()) return;
    pr.check(all_finite(r.var) && all_finite(r.beta_if), "variance or influence not finite");
    std::vector<double> inv;
    pr.check(invert(r.info, p, inv), "variance of a singular information matrix");
    if (!pr.empty()) return;
    const std::vector<double> rounding = sandwich_scale(r, n, p, inv);
    std::vector<double> cross((std::size_t) p * p, 0.0);
    for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++)
            for (int i = 0; i < n; i++)
                cross[a * p + b] +=
                    r.beta_if[(std::size_t) i * p + a] * r.beta_if[(std::size_t) i * p + b];
    for (int a = 0; a < p; a++) {
        pr.check(r.beta_var[a] == r.var[a * p + a], "beta_var is not the diagonal of var");
        for (int b = 0; b < p; b++) {
            const double bound = std::sqrt(cross[a * p + a]) * std::sqrt(cross[b * p + b]);
            const double scale = std::max(bound, rounding[a * p + b]);
            pr.check(std::fabs(cross[a * p + b] - r.var[a * p + b]) <= 1e-9 * scale,
                     "var differs from crossprod(beta_if) at (" + std::to_string(a) + ", " +
                         std::to_string(b) + "): " + number(r.var[a * p + b]) + " against " +
                         number(cross[a * p + b]) + " on the scale " + number(scale));
        }
    }
}

/* Column x of an n-column-major matrix, its Euclidean norm. */
double column_norm(const std::vector<double>& m, int n, std::size_t x)
{
    double ss = 0.0;
    for (int i = 0; i < n; i++) ss += m[x * n + i] * m[x * n + i];
    return std::sqrt(ss);
}

/* Two standard errors of one event time agree.  The engine gets se^2 as
 * the sum of the squared influence terms with the coefficients' part
 * expanded, so se^2 carries the rounding of terms of size up to
 * scale^2 = (|hazard part| + |coefficients' part|)^2, which can be far
 * larger than se^2 itself. */
bool same_se(double a, double b, double scale)
{
    const double tol = 1e-8 * std::max({scale * scale, a * a, b * b});
    return std::isfinite(a) && std::isfinite(b) && std::fabs(a * a - b * b) <= tol;
}

/* The hazard for the fit's beta and coefficient influence: at the indices
 * the input chose (refused when one is out of range), and at every event
 * time both with that influence and with none, which splits each
 * influence column into its hazard part and its coefficients' part. */
void check_hazard(const Case& c, const fgs::Data& d, const fgs::Result& r, Problems& pr)
{
    const int E = (int) r.event_time.size(), n = c.n;
    std::vector<int> which, all(E);
    bool in_range = true;
    for (std::uint8_t b : c.which_codes) {
        which.push_back(event_index(b, E));
        in_range = in_range && which.back() >= 0 && which.back() < E;
    }
    for (int e = 0; e < E; e++) all[e] = e;
    const std::vector<double>* gamma = c.cox() && !c.refit ? &r.gamma : nullptr;
    const std::vector<double> no_influence(r.beta_if.size(), 0.0);
    fgs::HazardResult h;
    try {
        h = fgs::hazard(d, r.beta, gamma, r.beta_if, c.opt.correction, c.se, which);
    } catch (const std::out_of_range& e) {
        pr.check(!in_range, std::string("hazard raised: ") + e.what());
        return;
    }
    if (!in_range) {
        pr.check(!h.ok && !h.status.empty() && h.influence.empty(),
                 "an event-time index out of range was accepted");
        return;
    }
    for (std::size_t x = 0; h.ok && x < which.size(); x++)
        for (int i = 0; i < n; i++)
            pr.check(c.wt(i) > 0 || h.influence[x * n + i] == 0.0,
                     "a subject of weight 0 has a hazard influence");
    if (!h.ok) {
        pr.check(!h.status.empty(), "hazard failed without an outcome");
        return;
    }
    const fgs::HazardResult full =
        fgs::hazard(d, r.beta, gamma, r.beta_if, c.opt.correction, false, all);
    const fgs::HazardResult part =
        fgs::hazard(d, r.beta, gamma, no_influence, c.opt.correction, false, all);
    pr.check(full.ok && part.ok, "hazard failed at all event times");
    pr.check(h.influence.size() == (std::size_t) n * which.size(),
             "hazard influence of the wrong size");
    pr.check(h.event_time == r.event_time, "hazard event times differ from the fit's");
    pr.check(h.cum_haz.size() == (std::size_t) E, "hazard cum_haz of the wrong size");
    pr.check(h.cum_haz_se.size() == (c.se ? (std::size_t) E : 0),
             "hazard cum_haz_se of the wrong size");
    if (!pr.empty()) return;
    std::vector<double> scales(E);
    for (int e = 0; e < E; e++) {
        std::vector<double> beta_part(n);
        for (int i = 0; i < n; i++)
            beta_part[i] =
                full.influence[(std::size_t) e * n + i] - part.influence[(std::size_t) e * n + i];
        const double scale = column_norm(part.influence, n, e) + column_norm(beta_part, n, 0);
        scales[e] = scale;
        const double norm = column_norm(full.influence, n, e), se = r.cum_haz_se[e];
        pr.check(close(h.cum_haz[e], r.cum_haz[e], 1e-9), "hazard cum_haz differs from the fit's");
        pr.check(same_se(norm, se, scale), "influence norm differs from cum_haz_se at event time " +
                                               std::to_string(e) + ": " + number(norm) +
                                               " against " + number(se) + " on the scale " +
                                               number(scale));
        if (c.se)
            pr.check(same_se(h.cum_haz_se[e], se, scale),
                     "hazard se differs from the fit's at event time " + std::to_string(e) + ": " +
                         number(h.cum_haz_se[e]) + " against " + number(se));
    }
    /* The walk over the event times may add in another order when other
     * times are asked for, so the columns agree up to rounding. */
    for (std::size_t x = 0; x < which.size(); x++) {
        double diff = 0.0;
        for (int i = 0; i < n; i++)
            diff = std::max(diff, std::fabs(h.influence[x * n + i] -
                                            full.influence[(std::size_t) which[x] * n + i]));
        pr.check(diff <= 1e-10 * scales[which[x]], "the influence at event time " +
                                                       std::to_string(which[x]) +
                                                       " depends on the other times asked for");
    }
}

void check_fit(const Case& c, const fgs::Data& d, const fgs::Result& r, Problems& pr)
{
    pr.check(r.timing.size() == 3, "timing of the wrong size");
    if (!r.converged) {
        pr.check(!r.status.empty(), "failed fit without an outcome");
        /* beta survives a failure after the regression fit, such as a
         * singular censoring information. */
        pr.check(r.beta.empty() || (r.beta.size() == (std::size_t) c.p && all_finite(r.beta)),
                 "failed fit with bad beta");
        pr.check(!r.has_variance, "failed fit with a variance");
        return;
    }
    pr.check(r.beta.size() == (std::size_t) c.p && all_finite(r.beta), "converged with bad beta");
    pr.check(r.gamma.size() == (c.cox() ? (std::size_t) c.pc : 0), "gamma of the wrong size");
    pr.check(r.gamma_var.empty() || r.gamma_var.size() == r.gamma.size() * r.gamma.size(),
             "gamma_var of the wrong size");
    pr.check(!r.has_variance || c.opt.variance, "variance computed though not asked for");
    if (!r.has_variance) {
        pr.check(!c.opt.variance || !r.status.empty(), "variance missing without an outcome");
        return;
    }
    check_event_times(c, r, pr);
    check_variance(c, r, pr);
    for (int i = 0; pr.empty() && i < c.n; i++)
        for (int a = 0; a < c.p; a++)
            pr.check(c.wt(i) > 0 || r.beta_if[(std::size_t) i * c.p + a] == 0.0,
                     "a subject of weight 0 has a coefficient influence");
    if (pr.empty()) check_hazard(c, d, r, pr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Case c = read_case(data, size);
    if (!c.sorted || !c.finite || !c.positive || !c.entries_below) return 0;
    const fgs::Data d = view(c);
    Problems pr;
    try {
        check_fit(c, d, fgs::fit(d, c.opt), pr);
    } catch (const std::exception& e) {
        pr.check(false, std::string("unexpected exception: ") + e.what());
    }
    if (!pr.empty()) {
        pr.report(c);
        std::abort();
    }
    return 0;
}
