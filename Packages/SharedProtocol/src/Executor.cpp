// The two serial executors, the lifetime that outlives them, and the end of
// coroutines whose executor is gone.
#include "murnvale/sharedprotocol/Executor.h"

#include <algorithm>
#include <typeinfo>

#include "murnvale/sharedprotocol/Timer.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale {

// Runs posted jobs one at a time, either on an owned thread or by hand from the caller. Other code
// can post through an ExecutorLifetime, which forwards to the executor until retire() clears its
// pointer and drops jobs afterwards. Forwarding happens under the lifetime's mutex, so retire()
// waits for a post in progress and the executor cannot vanish beneath it. Teardown goes in order:
// retire, stop running jobs, signal the end, then destroy what is still queued.
void ExecutorLifetime::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (executor_) {
            executor_->post(std::move(job));
            return;
        }
    }
    job = nullptr;  // outside the lock: a dropped resumption abandons its chain
}

SerialExecutor::SerialExecutor() : lifetime_(new ExecutorLifetime(this)) {}

// The derived destructors below have already made both calls, while their queues still existed;
// repeating them changes nothing.
SerialExecutor::~SerialExecutor() {
    retire();
    end();
}

void SerialExecutor::retire() noexcept {
    std::lock_guard lock(lifetime_->mutex_);
    lifetime_->executor_ = nullptr;
}

void SerialExecutor::end() noexcept { lifetime_->ended_.request_stop(); }

ThreadExecutor::ThreadExecutor() : thread_([this] { run(); }) {}

ThreadExecutor::~ThreadExecutor() {
    retire();
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the worker cannot miss the wake-up between testing its
        // condition and going to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    // The job in progress finishes first; those still queued are not run.
    if (thread_.joinable()) thread_.join();
    end();
    // Declared outside the locked block so that the jobs are destroyed after the mutex is
    // released: their destructors may run code that posts here again.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(jobs_);
    }
}

ManualExecutor::~ManualExecutor() {
    retire();
    end();
    // Destroying a job may post another one, and post() here refuses none, so rounds repeat until
    // the queue is found empty.
    for (;;) {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) return;
            dropped.swap(jobs_);
        }
    }
}

void ThreadExecutor::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // The refused job is destroyed when the parameter goes away, after the lock is released.
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ThreadExecutor::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Stopping wins over waiting jobs, which are left for the destructor to drop.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs without the lock, so a job may post to its own executor. An exception leaving a job
        // would end the process, as it would escape the thread's function.
        job();
    }
}

void ManualExecutor::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    posted_.notify_all();
}

// Includes jobs posted by the jobs themselves: if one queued job posts a second, the result is 2.
std::size_t ManualExecutor::runUntilIdle() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) return ran;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        ++ran;
    }
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        auto now = std::chrono::steady_clock::now();
        // Tested after running the queue and asking done(), so even a zero timeout gets one full
        // pass.
        if (now >= deadline) return false;
        // `done` may turn true on another thread without a post: look again every few milliseconds.
        std::unique_lock lock(mutex_);
        posted_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)), [&] { return !jobs_.empty(); });
    }
}

std::size_t ManualExecutor::queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

namespace task_detail {
// root must be suspended when the callback runs, since destroying a running coroutine is
// undefined.
void abandon(std::coroutine_handle<> root) noexcept {
    try {
        afterDelay(std::chrono::nanoseconds(0), [root] { root.destroy(); });
    } catch (...) {
        // Out of memory: the chain stays suspended, which is what it did before.
    }
}

void logDetachedFailure(std::exception_ptr error) noexcept {
    try {
        // Rethrowing is the way to reach the exception's type; typeid on the reference then names
        // the dynamic type, not std::exception.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The type only: messages may carry paths.
        logging::category("IndexCoordinator")->error("a background task ended with an error ({})", typeid(e).name());
    } catch (...) {
        logging::category("IndexCoordinator")->error("a background task ended with an unknown error");
    }
}
}  // namespace task_detail

}  // namespace murnvale
