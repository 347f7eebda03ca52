// Time as the stores see it: the current date (cache expiry), waits that a
// coroutine awaits (debounce, status poll, notices) and one-shot deadlines
// that fire on another thread (reply time-outs). Behind an interface so that
// tests run the 1 s poll, the 220 ms debounce and the 120 s time-out by
// moving a clock instead of waiting.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/Deferred.h"

namespace murnvale::app {

class AppClock {
public:
    virtual ~AppClock() = default;
    virtual Date now() const = 0;
    // Completes after `delay` on the monotonic clock (time asleep counts), or
    // fails with OperationCancelled once `stop` is requested.
    virtual Deferred<void> sleep(std::chrono::nanoseconds delay, std::stop_token stop) = 0;
    // Runs `fire` once after `delay`, on a thread of the clock; never cancelled.
    virtual void afterDelay(std::chrono::nanoseconds delay, std::function<void()> fire) = 0;

    // The system's clock and the shared timer thread.
    static std::shared_ptr<AppClock> system();
};

// A clock that moves only when a test says so. Waits and deadlines due at or
// before the new time fire, in order of their due time, inside advance().
class ManualClock final : public AppClock {
public:
    explicit ManualClock(Date start = Date::fromUnixSeconds(1'800'000'000));

    Date now() const override;
    Deferred<void> sleep(std::chrono::nanoseconds delay, std::stop_token stop) override;
    void afterDelay(std::chrono::nanoseconds delay, std::function<void()> fire) override;

    void advance(std::chrono::nanoseconds by);
    // Waits not yet due (cancelled ones excluded).
    std::size_t pendingSleeps() const;

private:
    struct Timer {
        std::chrono::nanoseconds due;
        std::uint64_t order;
        std::function<void()> fire;
        std::shared_ptr<std::stop_callback<std::function<void()>>> onStop;
        Deferred<void> sleep;
        bool isSleep = false;
    };
    mutable std::mutex mutex_;
    Date start_;
    std::chrono::nanoseconds elapsed_{0};
    std::uint64_t nextOrder_ = 0;
    std::vector<Timer> timers_;
};

}  // namespace murnvale::app
