/*
 * A fit whose work matrices cannot be allocated.  The three n x n float
 * matrices of n = 20000 subjects take 4.8 GB; under an address-space limit
 * of 512 MB the entry point must report the failure and return normally,
 * with converged = 0, instead of letting the allocation failure reach the
 * host.  The call runs in a child process, which reports back through a
 * pipe; the limit never touches the test binary itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "entry_call.h"
#include "km_fixtures.h"

#if defined(__SANITIZE_ADDRESS__)
#define KETUMO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KETUMO_TEST_ASAN 1
#endif
#endif

namespace {

const std::string kNoMemory = "Not enough memory to fit the model.\n";

/* Runs body in a child under an address-space limit; returns what the
 * child wrote to the pipe, or a description of how it died. */
template <class Body>
std::string in_limited_child(rlim_t bytes, Body body)
{
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        struct rlimit lim = {bytes, bytes};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
        const std::string report = body();
        const ssize_t w = write(fds[1], report.data(), report.size());
        _exit(w == (ssize_t) report.size() ? 0 : 4);
    }
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, (std::size_t) r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child exit status " + std::to_string(WEXITSTATUS(status));
    return got;
}

/* n subjects at distinct times, alternately events and censorings. */
kmt::KmData large(int n)
{
    kmt::KmData d{std::vector<float>(n), std::vector<int>(n), std::vector<float>(n), 1};
    for (int i = 0; i < n; i++) {
        d.time[i] = (float) (i + 1);
        d.cause[i] = i % 3 == 0 ? 0 : (i % 3 == 1 ? 1 : 2);
        d.z[i] = (float) (i % 5) * 0.25f;
    }
    return d;
}

}  // namespace

TEST(Memory, WorkMatricesTooLargeAreReported)
{
#ifdef KETUMO_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    const kmt::KmData d = large(20000);
    for (bool stratified : {false, true}) {
        const std::string report = in_limited_child(rlim_t(512) << 20, [&] {
            /* The fit fails before any output is written, so the outputs
             * need not be sized for a variance (whose n x n influence
             * array alone would not fit under the limit). */
            kmt::KmData c = d;
            int n = c.n(), p = 1, converged = 7, nstrata = 2;
            std::vector<int> strata(n);
            for (int i = 0; i < n; i++) strata[i] = i % 2;
            std::vector<float> out(8 * (std::size_t) n, kmt::kSentinel);
            float* o = out.data();
            float var_request = 1.0f, skip = 0.0f;
            clear_captured();
            testcall::call_entry(stratified ? testcall::Variant::km_strata : testcall::Variant::km,
                                 {c.time.data(),
                                  c.cause.data(),
                                  c.z.data(),
                                  nullptr,
                                  &n,
                                  &p,
                                  nullptr,
                                  o,
                                  o + n,
                                  o + 2 * n,
                                  o + 3 * n,
                                  o + 4 * n,
                                  o + 5 * n,
                                  o + 6 * n,
                                  &converged,
                                  nullptr,
                                  &nstrata,
                                  strata.data(),
                                  &var_request,
                                  &skip});
            bool untouched = true;
            for (float x : out) untouched = untouched && kmt::same_bits(x, kmt::kSentinel);
            return captured() + "converged=" + std::to_string(converged) +
                   (untouched ? " untouched" : " written");
        });
        EXPECT_EQ(report, kNoMemory + "converged=0 untouched")
            << (stratified ? "stratified" : "pooled");
    }
#endif
}
