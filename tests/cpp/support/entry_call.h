/*
 * One call of an entry point from the C++ tests, with its arguments in
 * the caller's arrays: the argument lists of the four entry points (and of
 * the two within-stratum entries) are written out here once.
 */
#ifndef KETUMO_TEST_ENTRY_CALL_H
#define KETUMO_TEST_ENTRY_CALL_H

#include "entry_points.h"

namespace testcall {

/* The four variants, in the order of the entry points' names. */
enum class Variant { km = 0, km_strata = 1, cox = 2, cox_strata = 3 };

inline bool is_cox(Variant v)
{
    return v == Variant::cox || v == Variant::cox_strata;
}
inline bool is_stratified(Variant v)
{
    return v == Variant::km_strata || v == Variant::cox_strata;
}

/*
 * Pointers to the caller's arrays and scalars, in the argument order the
 * entry points share.  A variant reads only its own: the Kaplan-Meier
 * variants neither zc, pc nor cens_det_flag, the pooled ones neither
 * nstrata nor strata.
 */
struct EntryArgs {
    float* time;
    int* cause;
    float* z;
    float* zc;
    int* n;
    int* p;
    int* pc;
    float* beta;
    float* beta_var;
    float* event_time;
    float* cum_haz;
    float* cum_haz_se;
    float* cum_haz_if;
    float* beta_if;
    int* converged;
    float* cens_det_flag;
    int* nstrata;
    int* strata;
    float* var_request;
    float* skip_cens_corr;
};

/* Calls the entry point of variant v: FGweight_KM, FGweight_KM_Strata,
 * FGweight_COX or FGweight_COX_Strata, or with within set (a stratified
 * variant) ketumo_km_strata_within or ketumo_cox_strata_within. */
inline void call_entry(Variant v, const EntryArgs& a, bool within = false)
{
    switch (v) {
        case Variant::km:
            FGweight_KM(a.time, a.cause, a.z, a.n, a.p, a.beta, a.beta_var, a.event_time, a.cum_haz,
                        a.cum_haz_se, a.cum_haz_if, a.beta_if, a.converged, a.var_request,
                        a.skip_cens_corr);
            return;
        case Variant::km_strata:
            (within ? ketumo_km_strata_within : FGweight_KM_Strata)(
                a.time, a.cause, a.z, a.n, a.p, a.beta, a.beta_var, a.event_time, a.cum_haz,
                a.cum_haz_se, a.cum_haz_if, a.beta_if, a.converged, a.nstrata, a.strata,
                a.var_request, a.skip_cens_corr);
            return;
        case Variant::cox:
            FGweight_COX(a.time, a.cause, a.z, a.zc, a.n, a.p, a.pc, a.beta, a.beta_var,
                         a.event_time, a.cum_haz, a.cum_haz_se, a.cum_haz_if, a.beta_if,
                         a.converged, a.cens_det_flag, a.var_request, a.skip_cens_corr);
            return;
        case Variant::cox_strata:
            (within ? ketumo_cox_strata_within : FGweight_COX_Strata)(
                a.time, a.cause, a.z, a.zc, a.n, a.p, a.pc, a.beta, a.beta_var, a.event_time,
                a.cum_haz, a.cum_haz_se, a.cum_haz_if, a.beta_if, a.converged, a.cens_det_flag,
                a.nstrata, a.strata, a.var_request, a.skip_cens_corr);
            return;
    }
}

}  // namespace testcall

#endif
