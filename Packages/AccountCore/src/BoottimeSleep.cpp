// The session's default wait: a timer on CLOCK_BOOTTIME, which keeps
// counting while the machine sleeps, interrupted at once by a stop request.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "murnvale/accountcore/AccountSession.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {

namespace {

// True when the time passed, false when stopped first.
bool waitBoottime(double seconds, std::stop_token stop) {
    // Two descriptors feed one poll: the timer fires when the wait is over, and the eventfd lets a
    // stop request from another thread wake it early. If only one of them opens, it is closed
    // before the throw so that it does not leak.
    int timer = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (timer < 0 || wake < 0) {
        if (timer >= 0) ::close(timer);
        if (wake >= 0) ::close(wake);
        throw std::runtime_error("no timer for the account session");  // not-localized
    }
    itimerspec spec{};
    double whole = std::floor(std::max(seconds, 0.0));
    spec.it_value.tv_sec = static_cast<time_t>(whole);
    // The fraction left after the whole seconds becomes nanoseconds, so 2.5 gives tv_sec 2 and
    // tv_nsec 500000000.
    spec.it_value.tv_nsec = static_cast<long>((std::max(seconds, 0.0) - whole) * 1e9);
    // An all-zero it_value disarms a timerfd, and the poll below would then wait for a stop alone.
    // A zero or negative wait, clamped to 0 above, therefore becomes one nanosecond and fires at
    // once.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    ::timerfd_settime(timer, 0, &spec, nullptr);
    bool fired = false;
    {
        // If stop was already requested, this runs inside the constructor and the poll returns
        // immediately. The inner scope matters: the callback's destructor unregisters it and waits
        // for a run in progress on another thread, so the write cannot reach wake after it is
        // closed.
        std::stop_callback onStop(stop, [wake] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
        });
        pollfd fds[2] = {{timer, POLLIN, 0}, {wake, POLLIN, 0}};
        while (true) {
            int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            // A stop wins even when the timer is ready in the same poll.
            fired = rc > 0 && (fds[0].revents & POLLIN) && !stop.stop_requested();
            break;
        }
    }
    ::close(timer);
    ::close(wake);
    return fired;
}

}  // namespace

AccountSession::Sleep AccountSession::boottimeSleep() {
    return [](double seconds, std::stop_token stop) {
        Deferred<void> done;
        if (stop.stop_requested()) {
            done.fail(std::make_exception_ptr(OperationCancelled()));
            return done;
        }
        // The wait blocks, so it gets a thread of its own, which settles its copy of done.
        std::thread([done, seconds, stop] {
            try {
                if (waitBoottime(seconds, stop)) done.resolve();
                else done.fail(std::make_exception_ptr(OperationCancelled()));
            } catch (...) {
                // An exception leaving a thread's function would end the process, so a failure to
                // create the timer is passed on through done instead.
                done.fail(std::current_exception());
            }
        }).detach();
        return done;
    };
}

}  // namespace murnvale
