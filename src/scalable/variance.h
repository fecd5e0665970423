/*
 * The stages of the scalable engine's variance: the score influence of
 * every subject and the sandwich.
 */
#ifndef KETUMO_SCALABLE_VARIANCE_H
#define KETUMO_SCALABLE_VARIANCE_H

#include <string>
#include <vector>

#include "engine.h"

namespace fgs {

/* The score influence of every subject, n x p (variance.cpp). */
std::vector<double> score_influence(const Context& c, const Moments& moments, const EventSums& es,
                                    bool correction, const std::vector<double>& omega_inv);

/* The rows of an influence matrix times their square shares (variance.cpp). */
const std::vector<double>& shared_rows(const Data& data, const std::vector<double>& x, int p,
                                       std::vector<double>& out);

/* The crossproduct of two influence matrices (variance.cpp). */
std::vector<double> score_meat(const std::vector<double>& s, const std::vector<double>& shared,
                               int p);

/* The sandwich variance (variance.cpp). */
bool sandwich(const Context& c, const Moments& moments, const std::vector<double>& s,
              const std::vector<double>& shared, std::vector<double>& meat,
              std::vector<double>& info_inv, Result& res);

/* The coefficient influence in place of the score influence (variance.cpp). */
void coefficient_influence(const std::vector<double>& info_inv, int p, std::vector<double>& s);

}  // namespace fgs

#endif
