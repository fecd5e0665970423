/*
 * Text printed by the library through Rprintf, recorded per thread so that
 * a test can assert exactly what a call printed.
 */
#ifndef KETUMO_TEST_CAPTURE_H
#define KETUMO_TEST_CAPTURE_H

#include <string>

/* Everything printed on this thread since the last clear_captured(). */
const std::string& captured();
void clear_captured();

#endif
