/*
 * libFuzzer target: bytes become one data set and one call of the entry
 * point chosen at compile time (FUZZ_ENTRY 0 = FGweight_KM, 1 =
 * FGweight_KM_Strata, 2 = FGweight_COX, 3 = FGweight_COX_Strata); the call
 * is checked by the stress harness, and any broken promise aborts, so that
 * libFuzzer keeps the input.  Built by tools/fuzz.sh with AddressSanitizer
 * and UndefinedBehaviorSanitizer.
 *
 * Layout of the input (missing bytes read as 0):
 *   byte 0    n = b % 97, or -1 … -5 for b = 251 … 255 (0 and below:
 *             sizes under the precondition); at most the number of
 *             subjects the rest of the input holds (but at least 1)
 *   byte 1    p = b % 7 - 1         byte 2    pc = b % 6 - 1
 *   byte 3    nstrata = b % 6 - 1
 *   byte 4    var_request, skip_cens_corr (two bits and three bits)
 *   byte 5    bit 0 sort the times; bit 1 raw floats for covariates;
 *             bit 2 raw floats for times; bit 3 exact-size arrays;
 *             bits 4-5 cens_det_flag preset; bit 6 converged preset
 *   then per subject: time, cause, stratum; then z, then zc, row-major.
 * A coded time or covariate takes one byte: most values map onto a small
 * grid (so ties are common), the top ones onto specials (infinities, NaN,
 * huge, tiny, subnormal).  A raw value takes four bytes.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "harness.h"

#ifndef FUZZ_ENTRY
#define FUZZ_ENTRY 0
#endif

namespace {

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    float raw()
    {
        std::uint32_t b = 0;
        for (int i = 0; i < 4; i++) b = (b << 8) | byte();
        float x;
        std::memcpy(&x, &b, sizeof x);
        return x;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_, pos_ = 0;
};

const float infinity = std::numeric_limits<float>::infinity();
const float not_a_number = std::numeric_limits<float>::quiet_NaN();

float special(std::uint8_t b)
{
    static const float table[] = {0.0f,   -0.0f,  infinity, -infinity, not_a_number, 1e30f,
                                  -1e30f, 3e38f,  1e-30f,   1e-42f,    1e6f,         -1e6f,
                                  1e15f,  0.001f, 88.7f,    -103.9f};
    return table[b % 16];
}

float coded_time(std::uint8_t b)
{
    return b < 240 ? b / 8.0f : special(b);
}
float coded_covariate(std::uint8_t b)
{
    return b < 200 ? (b - 100) / 25.0f : special(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Bytes in(data, size);
    stress::DataSet d;
    d.entry = (stress::Entry) FUZZ_ENTRY;
    const std::uint8_t nb = in.byte();
    d.n = nb >= 251 ? 250 - nb : nb % 97;
    d.p = in.byte() % 7 - 1;
    d.pc = in.byte() % 6 - 1;
    d.nstrata = in.byte() % 6 - 1;
    const std::uint8_t flags = in.byte(), mode = in.byte();
    static const float var_request[] = {1.0f, 0.0f, 2.0f, not_a_number};
    static const float skip[] = {0.0f, 1.0f, 2.0f, not_a_number, -0.0f, 0.0f, 1.0f, 0.5f};
    static const float det_flag[] = {1.0f, 0.5f, not_a_number, -2.0f};
    d.var_request = var_request[flags & 3];
    d.skip_cens_corr = skip[(flags >> 2) & 7];
    d.cens_det_flag = det_flag[(mode >> 4) & 3];
    d.converged_preset = (mode & 64) ? 7 : 1;
    d.exact = (mode & 8) != 0;

    /* No more subjects than the input describes, so that short inputs,
     * which libFuzzer tries first, stay fast. */
    const int per_subject = stress::is_stratified(d.entry) ? 3 : 2;
    const int described = size > 6 ? (int) ((size - 6) / per_subject) : 0;
    if (d.n > described) d.n = std::max(1, described);
    const int n = d.n;
    const int p = d.p > 0 ? d.p : 0;
    const int pc = stress::is_cox(d.entry) && d.pc > 0 ? d.pc : 0;
    for (int i = 0; i < n; i++) {
        d.time.push_back((mode & 4) ? in.raw() : coded_time(in.byte()));
        static const int causes[] = {0, 1, 1, 2, 0, 3, -1, INT_MIN};
        d.cause.push_back(causes[in.byte() % 8]);
        if (stress::is_stratified(d.entry)) {
            const std::uint8_t b = in.byte();
            const int k = d.nstrata > 0 ? d.nstrata : 1;
            d.strata.push_back(b < 250 ? b % k : (b == 250 ? -1 : b == 251 ? d.nstrata : INT_MAX));
        }
    }
    if (mode & 1) std::sort(d.time.begin(), d.time.end(), [](float a, float b) { return a < b; });
    for (int i = 0; i < n * p; i++)
        d.z.push_back((mode & 2) ? in.raw() : coded_covariate(in.byte()));
    for (int i = 0; i < n * pc; i++)
        d.zc.push_back((mode & 2) ? in.raw() : coded_covariate(in.byte()));

    const stress::Outcome out = stress::run_and_check(d);
    if (!out.problems.empty()) {
        std::fprintf(stderr, "%s\n", stress::describe(d).c_str());
        for (const std::string& problem : out.problems)
            std::fprintf(stderr, "  - %s\n", problem.c_str());
        std::fprintf(stderr, " printed: %s\n", out.printed.c_str());
        std::abort();
    }
    return 0;
}
