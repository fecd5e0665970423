/*
 * The outcomes of a fit, one code each, and their texts.
 *
 * Both engines report what happened as a sequence of these codes.  The
 * reference engine's .C entry points print each code's text, exactly as
 * written here, at the moment it happens; a caller that installs a
 * StatusLog on its thread (the .Call wrappers, the C++ tests) receives
 * the codes instead and nothing is printed.  The scalable engine returns
 * its codes with its results.  R reads the codes, and the table of names,
 * texts, severities and condition classes, from ketumo_status_table().
 */
#ifndef KETUMO_STATUS_H
#define KETUMO_STATUS_H

#include <vector>

#include <R_ext/Print.h>

namespace fg {

/* The codes are part of the interface with R: append, never renumber. */
enum class Status : int {
    converged = 0,                /* nothing went wrong */
    km_not_converged = 1,         /* coefficients, Kaplan-Meier weights */
    km_strata_not_converged = 2,  /* coefficients, stratified Kaplan-Meier */
    cox_not_converged = 3,        /* coefficients, Cox weights */
    cox_strata_not_converged = 4, /* coefficients, stratified Cox weights */
    cens_not_converged = 5,       /* the censoring Cox model */
    cens_info_singular = 6,       /* its information, in the variance */
    dimension_too_small = 7,      /* a matrix routine given order < 1 */
    singular = 8,                 /* the coefficients' information */
    inner_mistake = 9,            /* a sum of the variance out of bounds */
    no_memory = 10,
    bad_strata = 11, /* a stratum code outside 0 … nstrata - 1 */
    interrupted = 12 /* the user interrupted R */
};

constexpr int status_count = 13;

/* What an outcome means for the fit, as R acts on it: nothing; an error
 * (no fit); a warning, the variance given up (standard errors NA); the
 * user's interrupt, raised as R's own. */
enum class Severity : int { none = 0, error = 1, variance = 2, interrupt = 3 };

inline constexpr const char* severity_names[] = {"none", "error", "variance", "interrupt"};

/* One row of the table: the code's name (for R), its printed text, its
 * severity and the class of the R condition it is raised as ("" for
 * none).  The interrupt has no text: it is raised in R, never printed. */
struct StatusEntry {
    const char* name;
    const char* text;
    Severity severity;
    const char* condition_class;
};

inline constexpr StatusEntry status_table[status_count] = {
    {"converged", "", Severity::none, ""},
    {"km_not_converged",
     "Algorithm did not converge when fitting the model with a Kaplan-Meier weight\n"
     " Program stopped.\n\n",
     Severity::error, "ketumo_not_converged"},
    {"km_strata_not_converged",
     "Algorithm did not converge when fitting the model with a stratified Kaplan-Meier weight\n"
     " Program stopped.\n\n",
     Severity::error, "ketumo_not_converged"},
    {"cox_not_converged",
     "Algorithm did not converge when fitting the model with a Cox weight\n"
     " Program stopped.\n\n",
     Severity::error, "ketumo_not_converged"},
    {"cox_strata_not_converged",
     "Algorithm did not converge when fitting the model with a stratified-Cox weight\n"
     " Program stopped.\n\n",
     Severity::error, "ketumo_not_converged"},
    {"cens_not_converged",
     "Warning message:\n Algorithm did not converge when fitting the censoring distribution.\n"
     " Program stopped.\n\n",
     Severity::error, "ketumo_cens_not_converged"},
    {"cens_info_singular",
     "Warning message:\n Information matrix using a COX weight is not invertable.\n"
     " Program stopped.\n\n",
     Severity::variance, "ketumo_cens_singular"},
    {"dimension_too_small", "Dimension too small!\n", Severity::variance, "ketumo_internal"},
    {"singular", "Singular matrix!\n", Severity::variance, "ketumo_singular"},
    {"inner_mistake", "C++ inner mistake.\n", Severity::variance, "ketumo_internal"},
    {"no_memory", "Not enough memory to fit the model.\n", Severity::error, "ketumo_memory"},
    {"bad_strata", "Stratum codes must lie between 0 and nstrata - 1.\n Program stopped.\n\n",
     Severity::error, "ketumo_internal"},
    {"interrupted", "", Severity::interrupt, ""}};

constexpr const char* status_text(Status s)
{
    return status_table[(int) s].text;
}

/*
 * The codes reported on one thread while the log exists, in the order
 * they happened.  Logs nest: a new one hides the one before until it is
 * destroyed.  A call reports a handful of codes at most; past `capacity`
 * the rest are counted in `dropped` (no allocation, so reporting cannot
 * fail while a failed allocation is being reported).
 */
class StatusLog {
public:
    static constexpr int capacity = 32;

    StatusLog() : outer_(current()) { current() = this; }
    ~StatusLog() { current() = outer_; }
    StatusLog(const StatusLog&) = delete;
    StatusLog& operator=(const StatusLog&) = delete;

    int size() const { return size_; }
    Status operator[](int i) const { return codes_[i]; }
    int dropped() const { return dropped_; }
    bool has(Status s) const
    {
        for (int i = 0; i < size_; i++)
            if (codes_[i] == s) return true;
        return false;
    }

    void add(Status s)
    {
        if (size_ < capacity)
            codes_[size_++] = s;
        else
            dropped_++;
    }

    /* The log of the running thread, or nullptr when its calls print. */
    static StatusLog*& current()
    {
        static thread_local StatusLog* log = nullptr;
        return log;
    }

private:
    StatusLog* outer_;
    Status codes_[capacity] = {};
    int size_ = 0, dropped_ = 0;
};

/* Reports an outcome: into the thread's log when there is one, otherwise
 * by printing its text through R. */
inline void report(Status s)
{
    if (StatusLog* log = StatusLog::current())
        log->add(s);
    else if (status_text(s)[0] != '\0')
        Rprintf("%s", status_text(s));
}

/* Outcomes in the order they happened, as the scalable engine returns
 * them with its results. */
using StatusList = std::vector<Status>;

}  // namespace fg

#endif
