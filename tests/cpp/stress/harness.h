/*
 * One call of an entry point, made the way a careless caller would make
 * it, and every check of its contract that holds whatever the input:
 *
 *  - the library stays inside the caller's arrays: each array sits between
 *    guard cells holding a sentinel (or, in exact mode, is allocated at its
 *    exact size so that AddressSanitizer's redzones surround it), and no
 *    guard cell may change;
 *  - the inputs (data, sizes, flags) are only read;
 *  - everything printed is a sequence of the library's own texts, at most
 *    one of them the entry point's own failure message, and that one last;
 *  - converged becomes 0 exactly when such a failure message was printed,
 *    and otherwise keeps the caller's preset;
 *  - on a failure of the fit, beta and the variance outputs are untouched;
 *    with var_request not exactly 1.0 the variance outputs are untouched;
 *    after an information-matrix failure or a singular regression
 *    information only event_time and cum_haz have been written;
 *  - the event-time outputs are written as a prefix of nevtime entries
 *    (cum_haz_if as a prefix of n * nevtime), never beyond it, and nevtime
 *    does not exceed the number of distinct times of the event of interest;
 *  - cens_det_flag is either left alone or lowered to 0.
 *
 * Used by the randomized stress test and by the fuzz targets.  The texts
 * are the library's table (status.h); a changed text is caught by the
 * corpus, which records what every case printed.  A call made under a
 * StatusLog must print nothing; its logged codes, as their texts, then
 * stand for what it printed, so that every check applies to both ways of
 * calling.
 */
#ifndef KETUMO_STRESS_HARNESS_H
#define KETUMO_STRESS_HARNESS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "entry_call.h"
#include "float_bits.h"
#include "status.h"

namespace stress {

using Entry = testcall::Variant;
using testbits::bits;
using testbits::same_bits;
using testcall::is_cox;
using testcall::is_stratified;

inline const char* entry_name(Entry e)
{
    static const char* names[] = {"FGweight_KM", "FGweight_KM_Strata", "FGweight_COX",
                                  "FGweight_COX_Strata"};
    return names[(int) e];
}

/* The library's texts, by their outcome codes. */
namespace text {
inline const char* const km_failed = fg::status_text(fg::Status::km_not_converged);
inline const char* const km_strata_failed = fg::status_text(fg::Status::km_strata_not_converged);
inline const char* const cox_failed = fg::status_text(fg::Status::cox_not_converged);
inline const char* const cox_strata_failed = fg::status_text(fg::Status::cox_strata_not_converged);
inline const char* const cens_failed = fg::status_text(fg::Status::cens_not_converged);
inline const char* const cens_info = fg::status_text(fg::Status::cens_info_singular);
inline const char* const dimension = fg::status_text(fg::Status::dimension_too_small);
inline const char* const singular = fg::status_text(fg::Status::singular);
inline const char* const inner = fg::status_text(fg::Status::inner_mistake);
inline const char* const no_memory = fg::status_text(fg::Status::no_memory);
inline const char* const bad_strata = fg::status_text(fg::Status::bad_strata);
}  // namespace text

/* The input of one call and the caller's presets. */
struct DataSet {
    Entry entry = Entry::km;
    int n = 0, p = 0, pc = 0, nstrata = 1;
    std::vector<float> time, z, zc;  // n, n * p, n * pc (row-major by subject)
    std::vector<int> cause, strata;  // n each
    float var_request = 1.0f, skip_cens_corr = 0.0f, cens_det_flag = 1.0f;
    int converged_preset = 1;
    bool exact = false;  // arrays at their exact size, no guard cells
};

/* Bit patterns no computation produces: a quiet NaN with a payload, and an
 * unlikely int. */
const std::uint32_t float_sentinel_bits = 0x7fd5a5a5u;
const int int_sentinel = 0x5aa5c33c;

inline float float_sentinel()
{
    float x;
    std::memcpy(&x, &float_sentinel_bits, sizeof x);
    return x;
}

inline bool same_bits(int a, int b)
{
    return a == b;
}
inline bool is_sentinel(float x)
{
    return bits(x) == float_sentinel_bits;
}

/*
 * A caller's array of `size` cells between `guard` sentinel cells on each
 * side, in one heap block of its own.
 */
template <class T>
class Guarded {
public:
    Guarded(std::ptrdiff_t size, int guard, T sentinel)
        : size_(size < 0 ? 0 : size),
          guard_(guard),
          sentinel_(sentinel),
          block_(new T[size_ + 2 * guard_])
    {
        for (std::size_t i = 0; i < size_ + 2 * guard_; i++) block_[i] = sentinel_;
    }

    T* data() { return block_.get() + guard_; }
    T& operator[](std::size_t i) { return block_[guard_ + i]; }
    std::size_t size() const { return size_; }

    bool guards_intact() const
    {
        for (std::size_t i = 0; i < guard_; i++)
            if (!same_bits(block_[i], sentinel_) ||
                !same_bits(block_[guard_ + size_ + i], sentinel_))
                return false;
        return true;
    }
    /* Cells [from, size) all still hold the sentinel. */
    bool untouched_from(std::size_t from) const
    {
        for (std::size_t i = from; i < size_; i++)
            if (!same_bits(block_[guard_ + i], sentinel_)) return false;
        return true;
    }
    bool untouched() const { return untouched_from(0); }
    bool written(std::size_t i) const { return !same_bits(block_[guard_ + i], sentinel_); }

private:
    std::size_t size_, guard_;
    T sentinel_;
    std::unique_ptr<T[]> block_;
};

/* What a call printed and left, for comparisons between calls. */
struct Outcome {
    std::string printed;
    int converged = 0;
    float cens_det_flag = 0.0f;
    std::vector<std::uint32_t> outputs;  // the bits of every output array
    std::vector<std::string> problems;   // broken promises, empty when none
    /* The path the call took, for the tallies of the stress test. */
    bool failed = false, variance_ran = false, variance_complete = false;
    std::string own_message;
    int nevtime = 0;
};

inline std::string describe(const DataSet& d)
{
    std::ostringstream s;
    s.precision(9);
    s << entry_name(d.entry) << " n=" << d.n << " p=" << d.p << " pc=" << d.pc
      << " nstrata=" << d.nstrata << " var_request=" << d.var_request
      << " skip_cens_corr=" << d.skip_cens_corr << " cens_det_flag=" << d.cens_det_flag
      << " converged=" << d.converged_preset << (d.exact ? " exact" : " guarded");
    if (d.n > 0 && d.n <= 12) {
        s << "\n time:";
        for (float t : d.time) s << ' ' << t;
        s << "\n cause:";
        for (int c : d.cause) s << ' ' << c;
        if (is_stratified(d.entry)) {
            s << "\n strata:";
            for (int c : d.strata) s << ' ' << c;
        }
        s << "\n z:";
        for (float x : d.z) s << ' ' << x;
        if (is_cox(d.entry)) {
            s << "\n zc:";
            for (float x : d.zc) s << ' ' << x;
        }
    }
    return s.str();
}

/*
 * Splits what a call printed into the library's texts.  Returns false when
 * some part of it is not one of them.
 */
inline bool split_messages(const std::string& printed, std::vector<const char*>& out)
{
    static const char* const all[] = {
        text::km_failed,   text::km_strata_failed, text::cox_failed, text::cox_strata_failed,
        text::cens_failed, text::cens_info,        text::dimension,  text::singular,
        text::inner,       text::no_memory,        text::bad_strata};
    std::size_t pos = 0;
    while (pos < printed.size()) {
        const char* match = nullptr;
        for (const char* m : all)
            if (printed.compare(pos, std::strlen(m), m) == 0) match = m;
        if (!match) return false;
        out.push_back(match);
        pos += std::strlen(match);
    }
    return true;
}

/* The failure messages that belong to the entry point itself. */
inline bool own_message(Entry e, const char* m)
{
    if (m == text::no_memory) return true;
    switch (e) {
        case Entry::km:
            return m == text::km_failed;
        case Entry::km_strata:
            return m == text::km_strata_failed || m == text::bad_strata;
        case Entry::cox:
            return m == text::cox_failed || m == text::cens_failed || m == text::cens_info;
        case Entry::cox_strata:
            return m == text::cox_strata_failed || m == text::cens_failed || m == text::cens_info ||
                   m == text::bad_strata;
    }
    return false;
}

/* The routines' own messages, which leave converged alone. */
inline bool inner_message(Entry e, const char* m)
{
    if (m == text::inner) return e == Entry::km_strata;  // only its variance prints it
    return m == text::dimension || m == text::singular;
}

/*
 * Makes the call with fresh caller arrays and checks everything listed at
 * the top of this file; `logged` makes it under a StatusLog.  The
 * outcome's problems list what went wrong.
 */
inline Outcome run_and_check(const DataSet& d, bool logged = false)
{
    Outcome out;
    const int guard = d.exact ? 0 : 4;
    const float fs = float_sentinel();
    const std::ptrdiff_t n = d.n > 0 ? d.n : 0;
    const std::ptrdiff_t p = d.p > 0 ? d.p : 0;
    const std::ptrdiff_t pc = is_cox(d.entry) && d.pc > 0 ? d.pc : 0;

    /* Inputs, copied from the data set into guarded cells. */
    Guarded<float> time(n, guard, fs), z(n * p, guard, fs), zc(n * pc, guard, fs);
    Guarded<int> cause(n, guard, int_sentinel), strata(n, guard, int_sentinel);
    for (std::ptrdiff_t i = 0; i < n; i++) {
        time[i] = d.time[i];
        cause[i] = d.cause[i];
        if (is_stratified(d.entry)) strata[i] = d.strata[i];
    }
    for (std::ptrdiff_t i = 0; i < n * p; i++) z[i] = d.z[i];
    for (std::ptrdiff_t i = 0; i < n * pc; i++) zc[i] = d.zc[i];
    Guarded<int> n_(1, guard, int_sentinel), p_(1, guard, int_sentinel),
        pc_(1, guard, int_sentinel), nstrata_(1, guard, int_sentinel),
        converged(1, guard, int_sentinel);
    n_[0] = d.n;
    p_[0] = d.p;
    pc_[0] = d.pc;
    nstrata_[0] = d.nstrata;
    converged[0] = d.converged_preset;
    Guarded<float> var_request(1, guard, fs), skip(1, guard, fs), det_flag(1, guard, fs);
    var_request[0] = d.var_request;
    skip[0] = d.skip_cens_corr;
    det_flag[0] = d.cens_det_flag;

    /* Outputs, at the sizes the caller owes: all sentinel. */
    Guarded<float> beta(p, guard, fs), beta_var(p, guard, fs), event_time(n, guard, fs),
        cum_haz(n, guard, fs), cum_haz_se(n, guard, fs), cum_haz_if(n * n, guard, fs),
        beta_if(n * p, guard, fs);

    clear_captured();
    std::optional<fg::StatusLog> log;
    if (logged) log.emplace();
    testcall::call_entry(
        d.entry, {time.data(),       cause.data(),      z.data(),           zc.data(),
                  n_.data(),         p_.data(),         pc_.data(),         beta.data(),
                  beta_var.data(),   event_time.data(), cum_haz.data(),     cum_haz_se.data(),
                  cum_haz_if.data(), beta_if.data(),    converged.data(),   det_flag.data(),
                  nstrata_.data(),   strata.data(),     var_request.data(), skip.data()});
    const bool printed_under_log = logged && !captured().empty();
    out.printed = captured();
    if (logged) {
        for (int i = 0; i < log->size(); i++) out.printed += fg::status_text((*log)[i]);
        if (log->dropped() > 0) out.printed += "(codes dropped)";
        log.reset();
    }
    out.converged = converged[0];
    out.cens_det_flag = det_flag[0];

    std::vector<std::string>& bad = out.problems;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) bad.push_back(what);
    };
    expect(!printed_under_log, "printed text under a StatusLog");

    /* Guard cells. */
    expect(time.guards_intact(), "guard cells of time changed");
    expect(cause.guards_intact(), "guard cells of cause changed");
    expect(z.guards_intact(), "guard cells of z changed");
    expect(zc.guards_intact(), "guard cells of zc changed");
    expect(strata.guards_intact(), "guard cells of strata changed");
    expect(n_.guards_intact() && p_.guards_intact() && pc_.guards_intact() &&
               nstrata_.guards_intact() && converged.guards_intact(),
           "guard cells of an int scalar changed");
    expect(var_request.guards_intact() && skip.guards_intact() && det_flag.guards_intact(),
           "guard cells of a float scalar changed");
    expect(beta.guards_intact(), "guard cells of beta changed");
    expect(beta_var.guards_intact(), "guard cells of beta_var changed");
    expect(event_time.guards_intact(), "guard cells of event_time changed");
    expect(cum_haz.guards_intact(), "guard cells of cum_haz changed");
    expect(cum_haz_se.guards_intact(), "guard cells of cum_haz_se changed");
    expect(cum_haz_if.guards_intact(), "guard cells of cum_haz_if changed");
    expect(beta_if.guards_intact(), "guard cells of beta_if changed");

    /* Inputs only read. */
    bool inputs_same = n_[0] == d.n && p_[0] == d.p && pc_[0] == d.pc && nstrata_[0] == d.nstrata &&
                       same_bits(var_request[0], d.var_request) &&
                       same_bits(skip[0], d.skip_cens_corr);
    for (std::ptrdiff_t i = 0; i < n; i++)
        inputs_same = inputs_same && same_bits(time[i], d.time[i]) && cause[i] == d.cause[i] &&
                      (!is_stratified(d.entry) || strata[i] == d.strata[i]);
    for (std::ptrdiff_t i = 0; i < n * p; i++) inputs_same = inputs_same && same_bits(z[i], d.z[i]);
    for (std::ptrdiff_t i = 0; i < n * pc; i++)
        inputs_same = inputs_same && same_bits(zc[i], d.zc[i]);
    expect(inputs_same, "an input was written");
    if (is_cox(d.entry))
        expect(same_bits(det_flag[0], d.cens_det_flag) || det_flag[0] == 0.0f,
               "cens_det_flag set to something other than 0");
    else
        expect(same_bits(det_flag[0], d.cens_det_flag), "cens_det_flag touched");
    if (!is_cox(d.entry)) expect(zc.untouched() || n * pc == 0, "zc touched");

    /* Messages. */
    std::vector<const char*> messages;
    const bool known = split_messages(out.printed, messages);
    expect(known, "printed text that is not one of the library's messages");
    int own = 0;
    bool singular_or_inner = false;
    for (std::size_t i = 0; i < messages.size(); i++) {
        const char* m = messages[i];
        if (own_message(d.entry, m)) {
            own++;
            out.own_message = m;
            expect(i + 1 == messages.size(), "a message printed after the entry point's own");
        } else if (inner_message(d.entry, m)) {
            if (m == text::singular || m == text::inner) singular_or_inner = true;
        } else {
            bad.push_back(std::string("a message of another entry point or routine: ") + m);
        }
    }
    expect(own <= 1, "more than one of the entry point's own messages");
    out.failed = own > 0;
    if (d.converged_preset != 0)
        expect((converged[0] == 0) == (own > 0),
               "converged is 0 without the entry point's message, or the reverse");
    if (own == 0)
        expect(converged[0] == d.converged_preset, "converged changed on success");
    else
        expect(converged[0] == 0, "converged not 0 after a failure");

    const bool info_failure = out.own_message == text::cens_info;
    const bool fit_failed = own > 0 && !info_failure;
    const bool variance_requested = d.var_request == 1.0f;

    /* beta: all written and finite on convergence, untouched on failure. */
    if (fit_failed) {
        expect(beta.untouched(), "beta written by a failed fit");
    } else if (known) {
        bool all = true;
        for (std::ptrdiff_t a = 0; a < p; a++) all = all && std::isfinite(beta[a]);
        expect(all, "beta not finite (or not written) after a converged fit");
    }
    if (info_failure)
        expect(is_cox(d.entry) && variance_requested,
               "information-matrix message without a variance run");

    const bool variance_touched_allowed = !fit_failed && variance_requested;
    if (!variance_touched_allowed) {
        expect(beta_var.untouched() && event_time.untouched() && cum_haz.untouched() &&
                   cum_haz_se.untouched() && cum_haz_if.untouched() && beta_if.untouched(),
               fit_failed ? "a variance output written by a failed fit"
                          : "a variance output written without var_request == 1");
    } else {
        out.variance_ran = true;
        /* event_time: a prefix, ascending, each a time of the event of
         * interest; the others never beyond it. */
        std::size_t nev = 0;
        while (nev < (std::size_t) n && event_time.written(nev)) nev++;
        out.nevtime = (int) nev;
        expect(event_time.untouched_from(nev), "event_time written with a gap");
        std::vector<float> event_times_of_interest;
        for (std::ptrdiff_t i = 0; i < n; i++)
            if (d.cause[i] == 1 && !std::isnan(d.time[i])) {
                bool seen = false;
                for (float t : event_times_of_interest) seen = seen || t == d.time[i];
                if (!seen) event_times_of_interest.push_back(d.time[i]);
            }
        expect(nev <= event_times_of_interest.size(),
               "more event times than distinct times of the event of interest");
        for (std::size_t e = 0; e < nev; e++) {
            bool found = false;
            for (float t : event_times_of_interest) found = found || t == event_time[e];
            expect(found, "event_time holds a value that is no time of the event of interest");
            if (e > 0) expect(event_time[e - 1] < event_time[e], "event_time not ascending");
        }
        expect(cum_haz.untouched_from(nev), "cum_haz written beyond nevtime");
        expect(cum_haz_se.untouched_from(nev), "cum_haz_se written beyond nevtime");
        expect(cum_haz_if.untouched_from((std::size_t) n * nev),
               "cum_haz_if written beyond n * nevtime");
        if (is_cox(d.entry)) {
            bool all = true;
            for (std::size_t e = 0; e < nev; e++) all = all && cum_haz.written(e);
            expect(all, "cum_haz not written at an event time (Cox weights)");
        }
        if (info_failure || singular_or_inner) {
            expect(beta_var.untouched() && cum_haz_se.untouched() && cum_haz_if.untouched() &&
                       beta_if.untouched(),
                   "variance outputs written although the routine stopped");
        } else {
            out.variance_complete = true;
            bool all = true;
            for (std::ptrdiff_t a = 0; a < p; a++) all = all && beta_var.written(a);
            for (std::ptrdiff_t i = 0; i < n * p; i++) all = all && beta_if.written(i);
            for (std::size_t e = 0; e < nev; e++) all = all && cum_haz_se.written(e);
            for (std::size_t i = 0; i < (std::size_t) n * nev; i++)
                all = all && cum_haz_if.written(i);
            expect(all, "a variance output left unwritten after a complete variance run");
        }
    }

    Guarded<float>* outputs[] = {&beta,       &beta_var,   &event_time, &cum_haz,
                                 &cum_haz_se, &cum_haz_if, &beta_if};
    for (Guarded<float>* a : outputs)
        for (std::size_t i = 0; i < a->size(); i++) out.outputs.push_back(bits((*a)[i]));
    return out;
}

}  // namespace stress

#endif
