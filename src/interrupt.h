/*
 * Interrupts from R (Ctrl-C) during a long fit.
 *
 * R notes a user's interrupt and acts on it when the running code asks;
 * acting on it means a longjmp to R's top level, which would leap over the
 * destructors of the C++ objects that own a fit's storage.  So the long
 * loops of the library look at R's interrupt state only at safe points,
 * without letting R jump, and on a pending interrupt throw Interrupted;
 * the guard of the entry point catches it once every owner has released
 * its storage and only then hands the interrupt back to R, from a frame
 * that holds no C++ object.  Nothing computed is changed by looking.
 */
#ifndef KETUMO_INTERRUPT_H
#define KETUMO_INTERRUPT_H

#include <cstddef>

namespace fg {

/* Thrown at a safe point when the user has interrupted R.  It derives
 * from no standard exception, so no handler of those takes it. */
struct Interrupted {};

/* Throws Interrupted when R has an interrupt pending.  R's own handling
 * of the interrupt runs inside the test and cannot leave it. */
void check_interrupt();

/* Raises the interrupt in R again, after an Interrupted has been caught:
 * under R this does not return.  Call it only from a frame without C++
 * objects that need destruction. */
void raise_interrupt();

/*
 * Paces the checks of a loop whose steps differ in cost: step(work) adds
 * the work of one step (in any unit proportional to its run time) and
 * checks once the work since the last check reaches `every`.
 */
class InterruptPacer {
public:
    explicit InterruptPacer(std::size_t every) : every_(every) {}

    void step(std::size_t work)
    {
        done_ += work;
        if (done_ >= every_) {
            done_ = 0;
            check_interrupt();
        }
    }

private:
    std::size_t every_;
    std::size_t done_ = 0;
};

}  // namespace fg

#endif
