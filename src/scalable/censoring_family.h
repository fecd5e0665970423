/*
 * The seam between the censoring models and the rest of the scalable
 * engine (see engine.h for the notation).  A censoring family is what one
 * model of the censoring times supplies to the stages of a fit: its
 * curves and weights in the Model, the competing-event part of the
 * risk-set sums, the competing residuals, the correction terms of the
 * score, the test of its information, the influence columns of the
 * cumulative hazard and the words for a fit that failed.  Two families
 * implement it: Kaplan-Meier (km_family.cpp), whose weights factorise
 * into running sums, and Cox (cox_family.cpp), whose competing-event
 * parts are pair sums (cox_pairs.cpp).  Strata are a property of both;
 * delayed entry, clusters and case weights are properties of the data,
 * which every family handles.
 *
 * censoring_family() (routes.cpp) chooses the family once from the Data;
 * the Context holds it.  Where a quantity has more than one route, the
 * choosers of routes.cpp pick it; a family's code does not choose among
 * the routes of another quantity.
 */
#ifndef KETUMO_SCALABLE_CENSORING_FAMILY_H
#define KETUMO_SCALABLE_CENSORING_FAMILY_H

#include <functional>
#include <vector>

#include "../status.h"
#include "engine.h"

namespace fgs {

/* The families, as the route table of routes.cpp tells them apart. */
enum class FamilyKind { kaplan_meier, cox };

class CensoringFamily {
public:
    virtual ~CensoringFamily() = default;
    virtual FamilyKind kind() const = 0;

    /* The censoring curves and weights of the subjects into c.m, from
     * c.t (Cox: the model fitted from zero unless gamma is given); false,
     * with its outcome in status, when the model cannot be fitted or
     * evaluated (det_flag lowered to 0 for a tiny determinant). */
    virtual bool build_model(Context& c, const std::vector<double>* gamma, double& det_flag,
                             fg::StatusList& status) const = 0;
    /* What the later stages read of the model besides c.m, once its
     * truncation factors are in (Cox: the segments c.seg). */
    virtual void finish_model(Context& c) const = 0;

    /* The competing-event part of the packed risk-set sums at every event
     * time, added into moments.sums (E x M), from the risk scores
     * moments.r. */
    virtual void competing_sums(const Context& c, Moments& moments) const = 0;

    /* The competing residuals A (row-major, per unit of weight) of the
     * competing subjects with a later event time, row Context::comp_row(j)
     * for subject j, and (Cox) the p x pc matrix G of the shared
     * censoring coefficients (correction.h); both arrive zeroed. */
    virtual void competing_residuals(const Context& c, const Moments& moments, const EventSums& es,
                                     std::vector<double>& A, std::vector<double>& G) const = 0;

    /* The censoring correction of the score influence, added into s (n x
     * p): the per-stratum pairing of each censoring martingale with the
     * competing weights, and (Cox) the term of the shared coefficients
     * G Omega^-1 Uc_i. */
    virtual void censoring_correction(const Context& c, const Moments& moments, const EventSums& es,
                                      const std::vector<double>& A, const std::vector<double>& G,
                                      const std::vector<double>& omega_inv,
                                      std::vector<double>& s) const = 0;
    /* With delayed entry, the correction of the score influence for the
     * estimated entry distribution, added into s (n x p). */
    virtual void entry_correction(const Context& c, const Moments& moments, const EventSums& es,
                                  const std::vector<double>& A, std::vector<double>& s) const = 0;

    /* The inverse of the censoring information into omega_inv (empty
     * where the family has none or it is not invertible); false, with its
     * outcome, when the variance needs it and it fails the library's
     * test. */
    virtual bool censoring_information(const Context& c, bool correction,
                                       std::vector<double>& omega_inv,
                                       fg::StatusList& status) const = 0;
    /* Whether the regression information of data must pass the library's
     * determinant floor and its meat be finite (stratified Kaplan-Meier). */
    virtual bool strict_information(const Data& data) const = 0;
    /* The outcome of a fit of data that did not converge. */
    virtual fg::Status not_converged(const Data& data) const = 0;

    /* The terms c_i D_i of every subject's influence on the cumulative
     * hazard at the ascending event times cols, into store(i, D)
     * (hazard.cpp). */
    virtual void influence_columns(const Context& c, const HazardInputs& in, const int* cols,
                                   int count,
                                   const std::function<void(int, const double*)>& store) const = 0;
};

/* ---- the steps of building a model that the families share
 * (censoring_model.cpp) ---- */

/* Calls f(i) for the subjects, in order of entry, that enter before the
 * distinct time k and are not counted in next yet; next counts them. */
template <class F>
void enter_before(const Data& data, const Times& t, int k, std::size_t& next, F f)
{
    const double u = data.time[t.first[k]];
    for (; next < t.by_entry.size() && t.entry[next] < u; next++) {
        if (next + entry_ahead < t.by_entry.size())
            fetch_subject(data, t.by_entry[next + entry_ahead]);
        f(t.by_entry[next]);
    }
}

/* Closes the distinct time k: is it an event time. */
void close_time(const Data& data, const Times& t, Model& m, int k);

/* Sizes the per-subject and per-time entries of m that every family
 * fills, at their values for a subject no censoring has touched. */
void allocate_model(const Data& data, const Times& t, Model& m);

/* Under the left limits, the values the weights of the subjects at the
 * distinct time [a, b) see there: their stratum's G and Hc before its
 * censorings. */
void before_censorings(const Data& data, int a, int b, const std::vector<double>& G,
                       const std::vector<double>& Hc, Model& m);

/* The families' single instances (km_family.cpp, cox_family.cpp). */
const CensoringFamily& km_family();
const CensoringFamily& cox_family();

}  // namespace fgs

#endif
