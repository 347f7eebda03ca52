// The timer thread of Timer.h. Made on first use and never destroyed: it may
// still hold a wait when the process ends, and joining it during static
// destruction could wait on work that no one needs any more.
#include "murnvale/sharedprotocol/Timer.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {

namespace {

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

}  // namespace murnvale
