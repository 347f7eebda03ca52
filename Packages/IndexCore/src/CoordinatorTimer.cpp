// See CoordinatorTimer.h.
#include "CoordinatorTimer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale::indexcore {
namespace {

// One thread for every timer of the process; ends with the process.
class TimerThread {
public:
    TimerThread() : thread_([this] { run(); }) {}
    ~TimerThread() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so that the change cannot fall between the loop's test and its
            // wait. The wake-up would then be missed and join() would hang. Timers still pending
            // are dropped without firing.
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void add(std::chrono::steady_clock::time_point when, std::function<void()> fire) {
        {
            std::lock_guard lock(mutex_);
            timers_.emplace(when, std::move(fire));
        }
        // The thread may be asleep until a later timer. If it waits for one due in 60 seconds and
        // one due in 5 is added, it must wake and shorten its wait.
        wake_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (timers_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = timers_.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                wake_.wait_until(lock, first->first);
                continue;
            }
            // Taken out of the map before the lock is released, because add() may change the map
            // meanwhile. With the lock free, `fire` may itself set a new timer.
            auto fire = std::move(first->second);
            timers_.erase(first);
            lock.unlock();
            fire();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
    bool stopping_ = false;
    // Declared last so that the mutex, the map and the flag exist before run() starts to use them.
    std::thread thread_;
};

TimerThread& timers() {
    static TimerThread thread;
    return thread;
}

}  // namespace

void afterDelay(std::chrono::steady_clock::duration delay, std::function<void()> fire) {
    timers().add(std::chrono::steady_clock::now() + delay, std::move(fire));
}

Task<void> sleepFor(std::chrono::steady_clock::duration delay, std::stop_token stop) {
    if (stop.stop_requested()) throw OperationCancelled();
    Deferred<void> done;
    // Whichever comes first completes the wait; the other finds it complete and does nothing.
    std::stop_callback onStop(stop, [done] { done.fail(std::make_exception_ptr(OperationCancelled())); });
    afterDelay(delay, [done] { done.resolve(); });
    co_await done;
}

}  // namespace murnvale::indexcore
