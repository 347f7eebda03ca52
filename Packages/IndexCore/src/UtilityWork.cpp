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

// One thread that fires timers at their deadlines.
class Timer {
public:
    static Timer& shared() {
        static Timer* timer = new Timer;  // never destroyed, see the note at the top
        return *timer;
    }

    void add(std::chrono::steady_clock::time_point deadline, std::function<void()> fire) {
        std::lock_guard lock(mutex_);
        entries_.emplace(deadline, std::move(fire));
        changed_.notify_one();
    }

private:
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
            std::function<void()> fire = std::move(first->second);
            entries_.erase(first);
            lock.unlock();
            fire();
            fire = nullptr;  // what it holds goes before the lock is taken again
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> entries_;
    std::thread thread_;
};

}  // namespace

struct UtilityPool::Lane {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> jobs;

    void start(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) {
            std::thread([this] {
                lowerCurrentThreadPriority(kNiceIncrement);
                for (;;) {
                    std::function<void()> job;
                    {
                        std::unique_lock lock(mutex);
                        posted.wait(lock, [&] { return !jobs.empty(); });
                        job = std::move(jobs.front());
                        jobs.pop_front();
                    }
                    job();  // jobs deliver their own failures through their Deferred
                }
            }).detach();
        }
    }
};

UtilityPool& UtilityPool::shared() {
    static UtilityPool* pool = new UtilityPool;  // never destroyed, see the note at the top
    return *pool;
}

UtilityPool::UtilityPool() : local_(new Lane), cloud_(new Lane) {
    local_->start(kLocalThreads);
    cloud_->start(kCloudThreads);
}

void UtilityPool::post(UtilityLane lane, std::function<void()> job) {
    Lane& target = lane == UtilityLane::cloud ? *cloud_ : *local_;
    {
        std::lock_guard lock(target.mutex);
        target.jobs.push_back(std::move(job));
    }
    target.posted.notify_one();
}

Deferred<void> sleepFor(std::chrono::nanoseconds delay, std::stop_token stop) {
    Deferred<void> done;
    if (stop.stop_requested()) {
        done.fail(std::make_exception_ptr(OperationCancelled()));
        return done;
    }
    // Whichever comes first completes the wait; the other finds it complete and does nothing.
    // The timer holds the stop callback until the deadline, so a stop after the wait ended calls nothing.
    std::shared_ptr<void> callback;
    if (stop.stop_possible())
        callback = std::make_shared<std::stop_callback<std::function<void()>>>(
            stop, std::function<void()>([done] { done.fail(std::make_exception_ptr(OperationCancelled())); }));
    afterDelay(delay, [done, callback]() mutable {
        done.resolve();
        callback.reset();
    });
    return done;
}

void afterDelay(std::chrono::nanoseconds delay, std::function<void()> fire) {
    Timer::shared().add(std::chrono::steady_clock::now() + delay, std::move(fire));
}

}  // namespace murnvale::indexcore
