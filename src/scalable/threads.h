/*
 * The threads of the scalable engine and its safe points for R's
 * interrupts (threads.cpp).
 *
 * Every piece of work the engine hands to threads of its own goes through
 * a Team: it starts the threads the system lets it start (a thread it
 * refuses, std::system_error, leaves its work to the calling thread),
 * joins every thread it started before it is gone, and hands the first
 * exception of a worker to the calling thread, so that a failure on a
 * worker (a failed allocation) ends the call, as it would on the calling
 * thread, instead of the process.
 *
 * R's API is called on the calling thread only, the one R called the
 * engine on, and the workers leave the signals sent to the process (as
 * SIGINT) to it.  Long loops reach safe_point() (through Pace) every few
 * microseconds or more: on the calling thread it looks for a pending
 * interrupt from R (fg::check_interrupt, which throws fg::Interrupted) at
 * most every few milliseconds; on a worker it reads its team's stop
 * flag, raised once the caller leaves the team by an exception (an
 * interrupt, a failure) or a worker fails, and ends the worker's share.
 * A caller waiting for its workers looks for an interrupt every 10 ms.
 * Nothing computed depends on where the safe points are.
 */
#ifndef KETUMO_SCALABLE_THREADS_H
#define KETUMO_SCALABLE_THREADS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace fgs {

/* A safe point of a long loop: throws fg::Interrupted on the calling
 * thread when R has an interrupt pending (looked for at most every
 * look_interval), and on a worker ends its share when its team is
 * stopping. */
void safe_point();

/* The least time between two looks of the calling thread for an interrupt
 * at its safe points: 5 ms, or what a test sets (0: every safe point
 * looks). */
void set_look_interval(std::chrono::nanoseconds interval);

/* Safe points of a loop whose steps are too short for one each:
 * step(work) adds the work of a step, in units of about a nanosecond
 * (the values a step reads, the subjects it takes), and reaches a safe
 * point once `every` units have been done. */
class Pace {
public:
    explicit Pace(std::size_t every = 1 << 14) : every_(every) {}
    void step(std::size_t work = 1)
    {
        done_ += work;
        if (done_ < every_) return;
        done_ = 0;
        safe_point();
    }

private:
    std::size_t every_, done_ = 0;
};

/*
 * Workers started by the calling thread.  start(work) runs work() on a
 * thread of its own, or returns false, with nothing started, when the
 * system refuses the thread; beside(threaded, work) runs it on a thread
 * of its own when threaded and the thread starts, else at once.  wait()
 * returns once every worker has finished, rethrowing the first exception
 * a worker threw (a worker that fails stops the others); while it waits
 * it looks for an interrupt every 10 ms and, on one, throws
 * fg::Interrupted.  The destructor stops the workers still running and
 * joins them, so that no exception of the caller (such as that one)
 * leaves a worker behind; their results and exceptions are dropped.
 * Workers hold the signals sent to the process, which the calling thread
 * takes.
 */
class Team {
public:
    Team() = default;
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;
    ~Team();

    template <class Work>
    bool start(Work work)
    {
        return launch(std::function<void()>(std::move(work)));
    }
    template <class Work>
    void beside(bool threaded, Work work)
    {
        if (!(threaded && start(work))) work();
    }
    void wait();

private:
    bool launch(std::function<void()> work);
    void run(const std::function<void()>& work, bool fault);

    std::vector<std::thread> workers_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable finished_;
    int running_ = 0;
    std::exception_ptr failure_;
};

/* share(k) for k = 0 .. count - 1 (count >= 1): the shares from 1 on, on
 * threads of their own as far as they start, those left over, in order,
 * and last share 0 on the calling thread; returns once every share has
 * finished, rethrowing the first exception of any. */
template <class Share>
void run_shares(int count, Share share)
{
    Team team;
    int k = 1;
    while (k < count && team.start([&share, k] { share(k); })) k++;
    for (int u = k; u < count; u++) share(u);
    share(0);
    team.wait();
}

/* The least work, in the units of Pace (about a nanosecond each), for
 * which run_shares(count, work, share) starts threads: starting and
 * joining them costs some tens of microseconds, more than a smaller piece
 * of work saves, and a pass that runs once per stratum would otherwise
 * pay it once per stratum. */
constexpr std::size_t kThreadedWork = (std::size_t) 1 << 18;

/* run_shares(count, share) when work, the whole work of the shares, is
 * at least kThreadedWork; else every share on the calling thread, in
 * order.  The shares being independent, the results are the same. */
template <class Share>
void run_shares(int count, std::size_t work, Share share)
{
    if (work >= kThreadedWork) return run_shares(count, share);
    for (int k = 0; k < count; k++) share(k);
}

/* f(i0, i1) over consecutive ranges of 0 .. n - 1 on up to `threads`
 * threads, each with at least `grain` rows (one thread when n is small),
 * for work whose rows are independent. */
template <class F>
void parallel_rows(int n, int threads, F f, int grain = 65536)
{
    const int T = std::max(1, std::min(threads, n / grain));
    if (T == 1) {
        if (n > 0) f(0, n);
        return;
    }
    run_shares(
        T, [&](int k) { f((int) ((long long) n * k / T), (int) ((long long) n * (k + 1) / T)); });
}

/* Faults for the tests of the threads, none until asked for: counting
 * the thread starts from this call on, start number refuse_at and every
 * later one is refused as the system would refuse it (0: none), and the
 * worker of start number throw_at throws at the start of its work (0:
 * none), a std::bad_alloc when no_memory, else a std::runtime_error.
 * inject_thread_faults(0, 0, false) clears them. */
void inject_thread_faults(int refuse_at, int throw_at, bool no_memory);

}  // namespace fgs

#endif
