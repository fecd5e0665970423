/*
 * Text printed by the library through Rprintf, recorded per thread so that
 * a test can assert exactly what a call printed; and R's interrupt state,
 * which a test can set to simulate a user's interrupt.
 */
#ifndef KETUMO_TEST_CAPTURE_H
#define KETUMO_TEST_CAPTURE_H

#include <string>

/* Everything printed on this thread since the last clear_captured(). */
const std::string& captured();
void clear_captured();

/*
 * The library's checks for an interrupt (R_ToplevelExec) on this thread:
 * after simulate_interrupt_after(k) the k-th check from now finds an
 * interrupt pending, and every later one finds none, as in R, where the
 * check consumes the interrupt; k = 0 (the start) never interrupts.
 * interrupt_checks() counts the checks and interrupts_raised() the calls
 * that hand the interrupt back to R (Rf_onintr), both since the last
 * simulate_interrupt_after.  interrupt_checks_elsewhere() counts the
 * checks made, since then, on other threads than the one that called it
 * (R's API may be called on R's thread only).
 */
void simulate_interrupt_after(long checks);
long interrupt_checks();
int interrupts_raised();
long interrupt_checks_elsewhere();

#endif
