#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <R_ext/Boolean.h>

#include "capture.h"

namespace {
thread_local std::string printed;
thread_local long interrupt_at = 0, checks = 0;
thread_local int raised = 0;
thread_local bool simulating = false;  // this thread called simulate_interrupt_after
std::atomic<long> elsewhere{0};
}  // namespace

const std::string& captured()
{
    return printed;
}
void clear_captured()
{
    printed.clear();
}

extern "C" void Rprintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int len = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (len > 0) {
        std::vector<char> buf(len + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        printed.append(buf.data(), len);
    }
    va_end(args);
}

void simulate_interrupt_after(long k)
{
    interrupt_at = k;
    checks = 0;
    raised = 0;
    simulating = true;
    elsewhere = 0;
}

long interrupt_checks()
{
    return checks;
}
int interrupts_raised()
{
    return raised;
}
long interrupt_checks_elsewhere()
{
    return elsewhere;
}

/* R runs fun in a fresh top-level context; a pending interrupt there
 * jumps back and makes the call return FALSE without finishing fun. */
extern "C" Rboolean R_ToplevelExec(void (*fun)(void*), void* data)
{
    if (!simulating) elsewhere++;
    if (++checks == interrupt_at) return FALSE;
    fun(data);
    return TRUE;
}

extern "C" void R_CheckUserInterrupt(void) {}

/* R would signal the interrupt condition and not return. */
extern "C" void Rf_onintr(void)
{
    raised++;
}
