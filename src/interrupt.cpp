#include "interrupt.h"

#include <cstdio>

#include <Rinternals.h>
#include <R_ext/Utils.h>
/* Rf_onintr, R's raising of an interrupt, is declared for front ends. */
#include <Rinterface.h>

namespace {

/* Inside R_ToplevelExec: a pending interrupt makes R jump back to the
 * R_ToplevelExec frame, which then reports FALSE. */
void look_for_interrupt(void*)
{
    R_CheckUserInterrupt();
}

}  // namespace

namespace fg {

void check_interrupt()
{
    if (R_ToplevelExec(look_for_interrupt, nullptr) == FALSE) throw Interrupted();
}

/* R_ToplevelExec has consumed the interrupt it saw (R_CheckUserInterrupt
 * would find none pending), so it is raised anew. */
void raise_interrupt()
{
    Rf_onintr();
}

}  // namespace fg
