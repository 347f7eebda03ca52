// The pool and the timer of UtilityWork.h. Both are made on first use and
// never destroyed: their threads may still hold a job when the process ends,
// and joining them during static destruction could wait on work that no one
// needs any more.
#include "UtilityWork.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace murnvale::indexcore {

namespace {

void lowerCurrentThreadPriority(int increment) {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return;
    // A failure only costs responsiveness, never results.
    (void)::setpriority(PRIO_PROCESS, tid, current + increment);
}

// One thread that completes sleeps at their deadlines.
class Timer {
public:
    static Timer& shared() {
        static Timer* timer = new Timer;  // never destroyed, see the note at the top
        return *timer;
    }

    void add(std::chrono::steady_clock::time_point deadline, std::shared_ptr<void> keepAlive, Deferred<void> done) {
        std::lock_guard lock(mutex_);
        entries_.emplace(deadline, Entry{std::move(keepAlive), std::move(done)});
        changed_.notify_one();
    }

private:
    struct Entry {
        std::shared_ptr<void> keepAlive;  // the stop callback, dropped once the deadline passed
        Deferred<void> done;
    };

    Timer() : thread_([this] { run(); }) { thread_.detach(); }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                changed_.wait(lock);
                continue;
            }
            auto first = entries_.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                changed_.wait_until(lock, first->first);
                continue;
            }
            Entry entry = std::move(first->second);
            entries_.erase(first);
            lock.unlock();
            entry.done.resolve();  // ignored when a stop failed it first
            entry.keepAlive.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<std::chrono::steady_clock::time_point, Entry> entries_;
    std::thread thread_;
};

}  // namespace

struct UtilityPool::State {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> jobs;
};

UtilityPool& UtilityPool::shared() {
    static UtilityPool* pool = new UtilityPool;  // never destroyed, see the note at the top
    return *pool;
}

UtilityPool::UtilityPool() : state_(new State) {
    for (std::size_t i = 0; i < kThreads; ++i) {
        std::thread([state = state_] {
            lowerCurrentThreadPriority(kNiceIncrement);
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(state->mutex);
                    state->posted.wait(lock, [&] { return !state->jobs.empty(); });
                    job = std::move(state->jobs.front());
                    state->jobs.pop_front();
                }
                job();  // jobs deliver their own failures through their Deferred
            }
        }).detach();
    }
}

void UtilityPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
    }
    state_->posted.notify_one();
}

Deferred<void> delayFor(std::chrono::nanoseconds delay, std::stop_token stop) {
    Deferred<void> done;
    if (stop.stop_requested()) {
        done.fail(std::make_exception_ptr(OperationCancelled()));
        return done;
    }
    std::shared_ptr<void> callback;
    if (stop.stop_possible())
        callback = std::make_shared<std::stop_callback<std::function<void()>>>(
            stop, std::function<void()>([done] { done.fail(std::make_exception_ptr(OperationCancelled())); }));
    Timer::shared().add(std::chrono::steady_clock::now() + delay, std::move(callback), done);
    return done;
}

}  // namespace murnvale::indexcore
