// Work the coordinator must never run itself (snapshot copies, parsing, media
// preparation, page rendering, image decoding, tool version probes) goes to
// one process-wide pool of lowered-priority threads (its waits go to the
// shared timer of Timer.h). Both answer with a Deferred, so a coroutine
// on the coordinator awaits them and other requests run in between; the
// result resumes the coroutine on its own executor (see Executor.h for what
// happens when that executor is gone by then).
//
// The pool has two lanes. The local lane has three threads: a scan runs at
// most two jobs at a time (the current file's and the parse of the next
// one), the third keeps a preview or a shot detection from queueing behind
// them. The cloud run has a lane of its own, so an attachment's
// long media job neither waits behind a scan nor takes the thread a preview
// needs.
//
// Cancellation follows the caller's stop token: pool work sees it through its
// CancellationCheck (the sandboxed tool runner then stops the child's whole
// process tree), and a sleep fails with OperationCancelled the moment the
// token is stopped. Jobs hold only what they capture; nothing here refers to
// an executor or a coordinator. The pool lives for the whole process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Deferred.h"
#include "murnvale/sharedprotocol/Timer.h"

namespace murnvale::indexcore {

enum class UtilityLane { local, cloud };

class UtilityPool {
public:
    static constexpr std::size_t kLocalThreads = 3;
    static constexpr std::size_t kCloudThreads = 1;
    // How much nicer than the agent the pool runs.
    static constexpr int kNiceIncrement = 5;

    static UtilityPool& shared();

    // Queues `job` on `lane`; a lane starts its jobs in the order they were posted. Callable from any thread.
    void post(UtilityLane lane, std::function<void()> job);

    UtilityPool(const UtilityPool&) = delete;
    UtilityPool& operator=(const UtilityPool&) = delete;

private:
    UtilityPool();
    struct Lane;
    Lane* local_;
    Lane* cloud_;
};

// Runs work(cancelled) on the shared pool; the Deferred carries its value or
// its exception. The check answers true once `stop` is requested; work that
// has not started by then fails with OperationCancelled without running.
template <class F>
auto onUtilityPool(std::stop_token stop, F work, UtilityLane lane = UtilityLane::local)
    -> Deferred<std::invoke_result_t<F&, const CancellationCheck&>> {
    using R = std::invoke_result_t<F&, const CancellationCheck&>;
    Deferred<R> result;
    UtilityPool::shared().post(lane, [result, stop, work = std::move(work)]() mutable {
        CancellationCheck cancelled = cancellationCheck(stop);
        completeWith(result, [&]() -> R {
            throwIfCancelled(cancelled);
            return work(cancelled);
        });
    });
    return result;
}

}  // namespace murnvale::indexcore
