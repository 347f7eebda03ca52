// Work the coordinator must never run itself (snapshot copies, parsing, media
// preparation, page rendering, image decoding) goes to a small pool of
// lowered-priority threads, and the coordinator's waits of 0.5 s go to one
// timer thread. Both answer with a Deferred, so a coroutine on the
// coordinator awaits them and other requests run in between.
//
// Cancellation follows the caller's stop token: pool work sees it through its
// CancellationCheck (the sandboxed tool runner then stops the child's whole
// process tree), and a sleep fails with OperationCancelled the moment the
// token is stopped. Both objects live for the whole process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "murnvale/indexcore/Deferred.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale::indexcore {

class UtilityPool {
public:
    // Threads of the process-wide pool: a scan runs one job at a time, the
    // second thread keeps a preview or a shot detection from queueing behind it.
    static constexpr std::size_t kThreads = 2;
    // How much nicer than the agent the pool runs.
    static constexpr int kNiceIncrement = 5;

    static UtilityPool& shared();

    // Queues `job`; jobs start in the order they were posted. Callable from any thread.
    void post(std::function<void()> job);

    UtilityPool(const UtilityPool&) = delete;
    UtilityPool& operator=(const UtilityPool&) = delete;

private:
    UtilityPool();
    struct State;
    State* state_;
};

// Runs work(cancelled) on the shared pool; the Deferred carries its value or
// its exception. The check answers true once `stop` is requested; work that
// has not started by then fails with OperationCancelled without running.
template <class F>
auto onUtilityPool(std::stop_token stop, F work) -> Deferred<std::invoke_result_t<F&, const CancellationCheck&>> {
    using R = std::invoke_result_t<F&, const CancellationCheck&>;
    Deferred<R> result;
    UtilityPool::shared().post([result, stop, work = std::move(work)]() mutable {
        CancellationCheck cancelled = cancellationCheck(stop);
        completeWith(result, [&]() -> R {
            throwIfCancelled(cancelled);
            return work(cancelled);
        });
    });
    return result;
}

// Completes after `delay` on the monotonic clock, or fails with
// OperationCancelled as soon as `stop` is requested (at once when it already is).
Deferred<void> delayFor(std::chrono::nanoseconds delay, std::stop_token stop);

}  // namespace murnvale::indexcore
