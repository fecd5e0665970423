/*
 * The threads of the scalable engine (threads.h): every share runs once
 * and is joined before run_shares returns, its workers holding the
 * signals sent to the process; a thread the system refuses
 * leaves its share to the calling thread; the first exception of a worker
 * is rethrown on the calling thread and stops the other workers, as an
 * exception or an interrupt of the calling thread does, nested teams
 * included.  Then whole fits on three threads: an interrupt at the first
 * look for one, and at a third and two thirds of the looks of an
 * uninterrupted fit (their number varies a little: the calling thread
 * takes its part of some work as it comes), throws fg::Interrupted with R
 * asked on the calling thread only, and the next fit gives the same
 * results to the bit; a fault injected into each of the
 * fit's workers in turn is rethrown; refused threads give the threaded
 * results.  The sanitizer build shows that no path leaks or races (the
 * test support stands in for R's interrupt state, capture.h).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "interrupt.h"
#include "rng.h"
#include "scalable/engine.h"
#include "scalable/threads.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

/* A share that goes on until its team stops it: safe points for at most
 * 20 s, `exited` set however it ends and `timed_out` if nothing stopped
 * it. */
struct Endless {
    std::atomic<bool> exited{false}, timed_out{false};
    void operator()()
    {
        struct Mark {
            std::atomic<bool>& flag;
            ~Mark() { flag = true; }
        } mark{exited};
        const auto end = steady_clock::now() + std::chrono::seconds(20);
        while (steady_clock::now() < end) fgs::safe_point();
        timed_out = true;
    }
    bool stopped() const { return exited && !timed_out; }
};

/* The shares run on the calling thread, in order. */
struct CallerLog {
    std::thread::id caller = std::this_thread::get_id();
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> where;
    explicit CallerLog(int count) : where(count) {}
    void note(int k)
    {
        std::lock_guard<std::mutex> lock(m);
        where[k] = std::this_thread::get_id();
        if (where[k] == caller) order.push_back(k);
    }
};

}  // namespace

TEST(Threads, EveryShareRunsOnceAndIsJoinedBeforeTheCallReturns)
{
    std::vector<std::atomic<int>> runs(5);
    CallerLog log(5);
    fgs::run_shares(5, [&](int k) {
        log.note(k);
        if (k > 0) std::this_thread::sleep_for(milliseconds(20));
        runs[k]++;
    });
    for (int k = 0; k < 5; k++) EXPECT_EQ(runs[k], 1) << k;
    EXPECT_EQ(log.order, std::vector<int>{0});
    for (int k = 1; k < 5; k++)
        for (int u = 0; u < k; u++) EXPECT_NE(log.where[k], log.where[u]);
}

TEST(Threads, WorkersLeaveTheSignalsSentToTheProcessToTheCallingThread)
{
    std::vector<int> blocked(2, -1);
    fgs::run_shares(2, [&](int k) {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        blocked[k] = sigismember(&mask, SIGINT) + 2 * sigismember(&mask, SIGPROF) +
                     4 * sigismember(&mask, SIGSEGV);
    });
    EXPECT_EQ(blocked[0], 0) << "the calling thread's mask is left as it was";
    EXPECT_EQ(blocked[1], 3) << "SIGINT and SIGPROF held, SIGSEGV not";
}

TEST(Threads, RefusedStartsLeaveTheirSharesToTheCallingThreadInOrder)
{
    struct Row {
        int refuse_at;
        std::vector<int> on_caller;
    };
    for (const Row& row : {Row{1, {1, 2, 3, 0}}, Row{2, {2, 3, 0}}, Row{4, {0}}}) {
        SCOPED_TRACE(row.refuse_at);
        CallerLog log(4);
        fgs::inject_thread_faults(row.refuse_at, 0, false);
        fgs::run_shares(4, [&](int k) { log.note(k); });
        EXPECT_EQ(log.order, row.on_caller);
    }
    fgs::inject_thread_faults(1, 0, false);
    bool done = false;
    fgs::Team side;
    side.beside(true, [&] { done = true; });
    EXPECT_TRUE(done) << "a refused side task runs at once";
    side.wait();
    fgs::inject_thread_faults(0, 0, false);
}

TEST(Threads, TheFirstFailureOfAWorkerIsRethrownAndStopsTheOthers)
{
    Endless endless;
    std::atomic<bool> first_thrown{false};
    try {
        fgs::run_shares(4, [&](int k) {
            if (k == 1) {
                first_thrown = true;
                throw std::runtime_error("share 1 failed");
            }
            if (k == 2) {
                while (!first_thrown) std::this_thread::yield();
                std::this_thread::sleep_for(milliseconds(100));
                throw std::runtime_error("share 2 failed");
            }
            if (k == 3) endless();
        });
        ADD_FAILURE() << "nothing was rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "share 1 failed");
    }
    EXPECT_TRUE(endless.stopped());
}

TEST(Threads, InjectedFaultsFailTheirWorker)
{
    fgs::inject_thread_faults(0, 2, false);
    EXPECT_THROW(fgs::run_shares(4, [](int) {}), std::runtime_error);
    fgs::inject_thread_faults(0, 1, true);
    EXPECT_THROW(fgs::run_shares(2, [](int) {}), std::bad_alloc);
    fgs::inject_thread_faults(0, 3, false);
    EXPECT_NO_THROW(fgs::run_shares(3, [](int) {})) << "only two workers were started";
    fgs::inject_thread_faults(0, 0, false);
}

TEST(Threads, AnExceptionOfTheCallerStopsAndJoinsTheWorkers)
{
    Endless a, b;
    EXPECT_THROW(fgs::run_shares(3,
                                 [&](int k) {
                                     if (k == 0) throw std::logic_error("the caller's share");
                                     (k == 1 ? a : b)();
                                 }),
                 std::logic_error);
    EXPECT_TRUE(a.stopped() && b.stopped());
}

TEST(Threads, AnInterruptStopsEveryWorkerAndRIsAskedOnTheCallingThreadOnly)
{
    /* while the caller waits */
    simulate_interrupt_after(1);
    Endless waited;
    EXPECT_THROW(fgs::run_shares(2,
                                 [&](int k) {
                                     if (k == 1) waited();
                                 }),
                 fg::Interrupted);
    EXPECT_TRUE(waited.stopped());
    EXPECT_EQ(interrupt_checks(), 1);
    EXPECT_EQ(interrupt_checks_elsewhere(), 0);
    EXPECT_EQ(interrupts_raised(), 0);

    /* in the caller's own share, at its third look */
    fgs::set_look_interval(std::chrono::nanoseconds(0));
    simulate_interrupt_after(3);
    Endless own, other;
    EXPECT_THROW(fgs::run_shares(2, [&](int k) { (k == 0 ? own : other)(); }), fg::Interrupted);
    EXPECT_TRUE(own.exited && !own.timed_out && other.stopped());
    EXPECT_EQ(interrupt_checks(), 3);
    EXPECT_EQ(interrupt_checks_elsewhere(), 0);

    /* a team started by a worker stops with its own */
    simulate_interrupt_after(5);
    Endless inner0, inner1;
    EXPECT_THROW(fgs::run_shares(2,
                                 [&](int k) {
                                     if (k == 1)
                                         fgs::run_shares(2,
                                                         [&](int u) { (u ? inner1 : inner0)(); });
                                 }),
                 fg::Interrupted);
    EXPECT_TRUE(inner0.stopped() && inner1.stopped());
    EXPECT_EQ(interrupt_checks_elsewhere(), 0);
    fgs::set_look_interval(milliseconds(5));
    simulate_interrupt_after(0);
}

namespace {

/* Sorted competing-risks data with Cox censoring covariates, strata,
 * entry times and clusters of about three; Z and Zc column-major. */
struct Sample {
    int n;
    std::vector<double> time, Z, Zc, entry;
    std::vector<int> cause, strata, cluster;
};

Sample generate(int n, unsigned seed)
{
    Rng rng{seed};
    std::vector<double> t(n), z(2 * n), zc(n), en(n);
    std::vector<int> c(n), st(n), cl(n);
    for (int i = 0; i < n; i++) {
        z[i] = rng.uniform() * 2 - 1;
        z[n + i] = rng.uniform() < 0.5;
        zc[i] = rng.uniform() * 2 - 1;
        st[i] = rng.uniform() < 0.5;
        cl[i] = (int) (rng.uniform() * (n / 3));
        const double t1 = rng.exponential(0.5 * std::exp(0.5 * z[i]));
        const double t2 = rng.exponential(0.4), tc = rng.exponential(0.4 * std::exp(0.4 * zc[i]));
        en[i] = 0.5 * rng.uniform();
        t[i] = en[i] + std::min(t1, std::min(t2, tc));
        c[i] = tc <= std::min(t1, t2) ? 0 : (t1 <= t2 ? 1 : 2);
    }
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return t[a] < t[b]; });
    Sample s{n, {}, std::vector<double>(2 * n), {}, {}, {}, {}, {}};
    for (int r = 0; r < n; r++) {
        const int i = order[r];
        s.time.push_back(t[i]);
        s.entry.push_back(en[i]);
        s.Zc.push_back(zc[i]);
        s.cause.push_back(c[i]);
        s.strata.push_back(st[i]);
        s.cluster.push_back(cl[i]);
        s.Z[r] = z[i];
        s.Z[n + r] = z[n + i];
    }
    return s;
}

/* A fit on three threads: Cox censoring weights with delayed entry
 * (pair sums, series, hazard columns, the entry distribution beside the
 * censoring model) or stratified Kaplan-Meier weights with delayed entry
 * and clusters (the clusters' forms on threads of their own). */
struct FitCase {
    const char* label;
    int n;
    bool cox;
};

fgs::Result run_fit(const Sample& s, const FitCase& fc)
{
    fgs::Data d;
    d.n = s.n;
    d.p = 2;
    d.threads = 3;
    d.time = s.time.data();
    d.cause = s.cause.data();
    d.Z = s.Z.data();
    d.entry = s.entry.data();
    d.cox = fc.cox;
    d.pc = fc.cox ? 1 : 0;
    d.Zc = fc.cox ? s.Zc.data() : nullptr;
    d.nstrata = fc.cox ? 1 : 2;
    d.strata = fc.cox ? nullptr : s.strata.data();
    fgs::Options opt;
    if (!fc.cox) opt.clusters = fgs::Clusters{s.cluster.data(), s.n / 3};
    return fgs::fit(d, opt);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; });
}

void expect_same_fit(const fgs::Result& a, const fgs::Result& b)
{
    EXPECT_TRUE(b.converged);
    EXPECT_TRUE(same_bits(a.beta, b.beta));
    EXPECT_TRUE(same_bits(a.var, b.var));
    EXPECT_TRUE(same_bits(a.cum_haz, b.cum_haz));
    EXPECT_TRUE(same_bits(a.cum_haz_se, b.cum_haz_se));
    EXPECT_TRUE(same_bits(a.s2, b.s2));
}

const FitCase kFits[] = {{"cox_entry", 2500, true}, {"km_strata_entry_clusters", 17000, false}};

}  // namespace

TEST(Threads, AnInterruptedFitUnwindsAndTheNextFitIsUnchanged)
{
    fgs::set_look_interval(std::chrono::nanoseconds(0));
    for (const FitCase& fc : kFits) {
        SCOPED_TRACE(fc.label);
        const Sample s = generate(fc.n, 17);
        simulate_interrupt_after(0);
        const fgs::Result full = run_fit(s, fc);
        const long looks = interrupt_checks();
        ASSERT_TRUE(full.converged);
        ASSERT_GT(looks, 10);
        EXPECT_EQ(interrupt_checks_elsewhere(), 0);
        for (long k : {1L, looks / 3, 2 * looks / 3}) {
            SCOPED_TRACE(k);
            simulate_interrupt_after(k);
            EXPECT_THROW(run_fit(s, fc), fg::Interrupted);
            EXPECT_EQ(interrupt_checks(), k) << "the fit went on after the interrupt";
            EXPECT_EQ(interrupt_checks_elsewhere(), 0);
        }
        simulate_interrupt_after(0);
        expect_same_fit(full, run_fit(s, fc));
    }
    fgs::set_look_interval(milliseconds(5));
}

TEST(Threads, AFaultOfEachWorkerOfAFitIsRethrownAndRefusedThreadsChangeNothing)
{
    for (const FitCase& fc : kFits) {
        SCOPED_TRACE(fc.label);
        const Sample s = generate(fc.n, 23);
        const fgs::Result threaded = run_fit(s, fc);
        ASSERT_TRUE(threaded.converged);
        int start = 1;
        for (; start < 1000; start++) {
            fgs::inject_thread_faults(0, start, start % 2 == 0);
            try {
                run_fit(s, fc);
                break;
            } catch (const std::bad_alloc&) {
                EXPECT_EQ(start % 2, 0);
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(start % 2, 1);
                EXPECT_NE(std::string(e.what()).find("injected"), std::string::npos);
            }
        }
        EXPECT_GT(start, 3) << "the fit starts few workers";
        for (int refuse_at : {1, 2}) {
            fgs::inject_thread_faults(refuse_at, 0, false);
            expect_same_fit(threaded, run_fit(s, fc));
        }
        fgs::inject_thread_faults(0, 0, false);
    }
}
