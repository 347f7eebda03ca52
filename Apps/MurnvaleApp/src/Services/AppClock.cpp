// The system clock over the shared timer thread, and the tests' manual clock.
#include "Services/AppClock.h"

#include <algorithm>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Timer.h"

namespace murnvale::app {

namespace {

// Supplies time from two sources: the system clock forwards to the shared timer functions, while
// the manual clock keeps a list of timers and an elapsed offset that moves only in advance(). Its
// sleep() and afterDelay() add entries under the mutex. advance() then takes them out one by one
// in due order and completes them on the calling thread with the mutex released.
class SystemClock final : public AppClock {
public:
    Date now() const override { return Date::now(); }
    Deferred<void> sleep(std::chrono::nanoseconds delay, std::stop_token stop) override {
        return sleepFor(delay, std::move(stop));
    }
    void afterDelay(std::chrono::nanoseconds delay, std::function<void()> fire) override {
        // The qualified name reaches the free function; a plain afterDelay would find this member
        // instead.
        murnvale::afterDelay(delay, std::move(fire));
    }
};

}  // namespace

std::shared_ptr<AppClock> AppClock::system() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock(Date start) : start_(start) {}

Date ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return start_.addingSeconds(std::chrono::duration<double>(elapsed_).count());
}

Deferred<void> ManualClock::sleep(std::chrono::nanoseconds delay, std::stop_token stop) {
    Deferred<void> done;
    // A stop requested beforehand fails the wait here, so no entry is added for it.
    if (stop.stop_requested()) {
        done.fail(std::make_exception_ptr(OperationCancelled()));
        return done;
    }
    std::lock_guard lock(mutex_);
    Timer t;
    t.due = elapsed_ + delay;
    t.order = nextOrder_++;
    t.sleep = done;
    t.isSleep = true;
    // A stop fails the wait at once; the entry stays until it is due and then finds the wait complete.
    t.onStop = std::make_shared<std::stop_callback<std::function<void()>>>(
        stop, std::function<void()>([done] { done.fail(std::make_exception_ptr(OperationCancelled())); }));
    timers_.push_back(std::move(t));
    return done;
}

void ManualClock::afterDelay(std::chrono::nanoseconds delay, std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    Timer t;
    t.due = elapsed_ + delay;
    t.order = nextOrder_++;
    t.fire = std::move(fire);
    timers_.push_back(std::move(t));
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::chrono::nanoseconds target;
    {
        std::lock_guard lock(mutex_);
        // Fixed before anything fires, so timers added by a callback also fire in this call if
        // they fall due by then. In advance(3 s) from 0, a callback due at 1 s that asks for 1 s
        // more gets a timer due at 2 s, which fires too.
        target = elapsed_ + by;
    }
    while (true) {
        Timer next;
        {
            std::lock_guard lock(mutex_);
            auto it = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                // Timers due at the same moment fire in the order they were added, which keeps
                // tests repeatable.
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (it == timers_.end() || it->due > target) {
                elapsed_ = target;
                return;
            }
            next = std::move(*it);
            timers_.erase(it);
            // A callback that reads now() sees its own due time, not the target. The max keeps
            // time from running back when a negative delay made an entry due in the past.
            elapsed_ = std::max(elapsed_, next.due);
        }
        // Fired outside the lock: what it wakes may ask for new timers.
        if (next.isSleep) next.sleep.resolve();
        else if (next.fire) next.fire();
    }
}

std::size_t ManualClock::pendingSleeps() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(), [](const Timer& t) {
        // A cancelled wait is still in the list but already complete, so isReady() leaves it out.
        return t.isSleep && !t.sleep.isReady();
    }));
}

}  // namespace murnvale::app
