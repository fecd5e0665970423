/*
 * The threads of the scalable engine and its safe points (see
 * threads.h).
 */
#include "threads.h"

#include <chrono>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif

#include "../interrupt.h"

namespace fgs {

namespace {

using Clock = std::chrono::steady_clock;

/* Thrown on a worker at a safe point once its team is stopping; the
 * worker's frame takes it. */
struct Stopped {};

/* The stop flag of the team that started this thread; null on the
 * calling thread. */
thread_local const std::atomic<bool>* team_stop = nullptr;
/* When the calling thread last looked for an interrupt, and the least
 * time between two looks. */
thread_local Clock::time_point looked;
std::atomic<Clock::duration::rep> look_every{
    std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(5)).count()};

/* The faults of inject_thread_faults and the starts counted since. */
std::atomic<int> starts{0}, refuse_from{0}, throw_on{0};
std::atomic<bool> fault_no_memory{false};

/* While it lives, the calling thread blocks the signals that its own
 * faults do not raise, and a thread started meanwhile inherits the mask:
 * a signal sent to the process (SIGINT from Ctrl-C, the SIGPROF of R's
 * profiler) is then taken on the calling thread, where R's handlers
 * expect to run, never on a worker. */
class SignalsHeld {
public:
#ifndef _WIN32
    SignalsHeld()
    {
        sigset_t set;
        sigfillset(&set);
        for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
            sigdelset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &before_);
    }
    ~SignalsHeld()
    {
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }

private:
    sigset_t before_;
#endif
};

/* On the calling thread, an interrupt from R (fg::Interrupted); on a
 * worker, its team's stop (Stopped). */
void look_for_stop()
{
    if (team_stop) {
        if (team_stop->load(std::memory_order_relaxed)) throw Stopped();
        return;
    }
    looked = Clock::now();
    fg::check_interrupt();
}

}  // namespace

/* On the calling thread the clock decides whether R is asked: a look
 * costs a new R context, the clock a few nanoseconds. */
void safe_point()
{
    if (!team_stop &&
        Clock::now() - looked < Clock::duration(look_every.load(std::memory_order_relaxed)))
        return;
    look_for_stop();
}

void set_look_interval(std::chrono::nanoseconds interval)
{
    look_every = std::chrono::duration_cast<Clock::duration>(interval).count();
}

void inject_thread_faults(int refuse_at, int throw_at, bool no_memory)
{
    starts = 0;
    refuse_from = refuse_at;
    throw_on = throw_at;
    fault_no_memory = no_memory;
}

Team::~Team()
{
    stop_ = true;
    for (std::thread& t : workers_) t.join();
}

/* Starts work on a thread of its own, counted in running_ before it can
 * finish, with the signals held (SignalsHeld); a refused thread
 * (std::system_error, or a refusal of inject_thread_faults) is uncounted
 * and reported as false, any other failure (no memory for the thread's
 * record) is the caller's. */
bool Team::launch(std::function<void()> work)
{
    const int number = ++starts, refuse = refuse_from, fail = throw_on;
    const bool refused = refuse > 0 && number >= refuse, fault = fail > 0 && number == fail;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_++;
    }
    auto uncount = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        running_--;
    };
    try {
        if (refused)
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        const SignalsHeld held;
        workers_.emplace_back([this, work = std::move(work), fault] { run(work, fault); });
    } catch (const std::system_error&) {
        uncount();
        return false;
    } catch (...) {
        uncount();
        throw;
    }
    return true;
}

/* A worker: its work, a stop taken as the end of its share, and a
 * failure, when it is the team's first, kept for wait() while the other
 * workers are stopped. */
void Team::run(const std::function<void()>& work, bool fault)
{
    team_stop = &stop_;
    std::exception_ptr failure;
    try {
        if (fault && fault_no_memory) throw std::bad_alloc();
        if (fault) throw std::runtime_error("a worker thread failed (a fault injected by a test)");
        work();
    } catch (const Stopped&) {
    } catch (...) {
        failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure && !failure_) {
        failure_ = failure;
        stop_ = true;
    }
    running_--;
    finished_.notify_all();
}

/* An interrupt (or, on a worker, a stop) seen while waiting leaves
 * through the destructor, which stops and joins the workers. */
void Team::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_.wait_for(lock, std::chrono::milliseconds(10),
                               [this] { return running_ == 0; })) {
        lock.unlock();
        look_for_stop();
        lock.lock();
    }
    lock.unlock();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace fgs
