/*
 * What the scalable engine's .Call routines share (r_calls.cpp, the entry
 * points of the engine; r_helpers.cpp, the sorting and checking of the
 * data before a fit): the threads of a call, R vectors from C++ ones, the
 * named list of a result built by name, and the guard that turns C++
 * failures into R's.
 */
#ifndef KETUMO_SCALABLE_R_INTERFACE_H
#define KETUMO_SCALABLE_R_INTERFACE_H

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "../call_entries.h"
#include "../interrupt.h"

namespace fgr {

/* Threads for the pair sums: the number asked for, or (0) the hardware's,
 * at most 8. */
inline int thread_count(double asked)
{
    if (asked >= 1.0) return (int) std::min(asked, 64.0);
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : (int) std::min(hw, 8u);
}

inline SEXP real_vector(const std::vector<double>& x)
{
    SEXP out = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t) x.size()));
    if (!x.empty()) std::memcpy(REAL(out), x.data(), x.size() * sizeof(double));
    UNPROTECT(1);
    return out;
}

/*
 * The named list a routine returns, built by name: add(name, value)
 * appends the pair (R_NilValue: the name with NULL), take() makes the R
 * list of the pairs in the order added.  The values wait in a list of
 * room `capacity` that is PROTECTed from the start (the caller counts
 * that one PROTECT in nprot), so that each is safe from the collector as
 * soon as it is added; a value must be added before anything else is
 * allocated in R.  More pairs than the room is a fault of the routine.
 */
class ResultList {
public:
    explicit ResultList(int& nprot, int capacity = 32)
        : values_(PROTECT(Rf_allocVector(VECSXP, capacity)))
    {
        nprot++;
        names_.reserve(capacity);
    }
    void add(const char* name, SEXP value)
    {
        if (size_ == Rf_length(values_)) throw std::logic_error("a result list is too long");
        SET_VECTOR_ELT(values_, size_++, value);
        names_.push_back(name);
    }
    SEXP take() const
    {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, size_));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, size_));
        for (int i = 0; i < size_; i++) {
            SET_VECTOR_ELT(out, i, VECTOR_ELT(values_, i));
            SET_STRING_ELT(names, i, Rf_mkChar(names_[i]));
        }
        Rf_setAttrib(out, R_NamesSymbol, names);
        UNPROTECT(2);
        return out;
    }

private:
    SEXP values_;
    std::vector<const char*> names_;
    int size_ = 0;
};

/* The result of a call that could not obtain its memory:
 * list(converged = FALSE, status = no_memory). */
inline SEXP memory_failure()
{
    int nprot = 0;
    ResultList out(nprot, 2);
    const fg::Status code = fg::Status::no_memory;
    out.add("converged", Rf_ScalarLogical(FALSE));
    out.add("status", status_vector(&code, 1));
    SEXP res = out.take();
    UNPROTECT(nprot);
    return res;
}

/*
 * Runs the body of a routine.  The body returns its result and counts
 * what it PROTECTs in nprot.  A failed allocation returns memory_failure();
 * a user's interrupt (fg::Interrupted, from a safe point of the body) is
 * handed back to R and any other C++ exception becomes an R error, both
 * raised only after every C++ object of the body is gone (its threads
 * joined): R's jump leaps over C++ frames without running their
 * destructors.
 */
template <class Body>
SEXP guarded_call(Body body)
{
    char error_text[512] = "";
    int nprot = 0;
    SEXP out = R_NilValue;
    bool no_memory = false, interrupted = false;
    auto keep = [&](const char* text) {
        std::strncpy(error_text, text, sizeof error_text - 1);
        error_text[sizeof error_text - 1] = '\0';
    };
    try {
        out = body(nprot);
    } catch (const std::bad_alloc&) {
        no_memory = true;
    } catch (const std::exception& e) {
        keep(e.what());
    } catch (const fg::Interrupted&) {
        interrupted = true;
    }
    UNPROTECT(nprot);
    if (interrupted) fg::raise_interrupt();
    if (error_text[0] != '\0') Rf_error("%s", error_text);
    return no_memory ? memory_failure() : out;
}

}  // namespace fgr

#endif
