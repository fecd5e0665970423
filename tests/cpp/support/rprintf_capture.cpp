#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"

namespace {
thread_local std::string printed;
}

const std::string& captured() { return printed; }
void clear_captured() { printed.clear(); }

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
