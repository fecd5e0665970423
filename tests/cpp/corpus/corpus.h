/*
 * A recorded corpus of fits: a few hundred generated data sets run through
 * the four entry points (and, for inputs the entry points cannot reach,
 * straight through the data sets' fgest1 and variance methods), with every
 * output summarised by its exact bytes.  The library's float results are
 * fixed by the order of its operations, so any change of that order, or of
 * what is written where, shows up as a different record.
 */
#ifndef KETUMO_CORPUS_H
#define KETUMO_CORPUS_H

#include <string>

namespace corpus {

/* Number of generated cases. */
int case_count();

/*
 * Generates case `id` (the same inputs on every machine: the generator uses
 * its own integer random numbers and only exact float operations), runs
 * it, and returns its record: one line naming the inputs and giving the
 * convergence flag, cens_det_flag, the printed text and, for every output
 * array, its length, a 64-bit FNV-1a hash of its bytes and its first
 * values as hexadecimal bit patterns.
 */
std::string run_case(int id);

}  // namespace corpus

#endif
