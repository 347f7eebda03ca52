// Waits of the coordinator's long work (a paused scan, a machine on battery)
// that leave the executor free: the waiting coroutine is resumed on its own
// executor by one shared timer thread, or at once, with OperationCancelled,
// when its stop token is requested.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "murnvale/indexcore/Executor.h"

namespace murnvale::indexcore {

// Calls `fire` on the timer thread once `delay` has passed; `fire` must not block.
void afterDelay(std::chrono::steady_clock::duration delay, std::function<void()> fire);

// Suspends for `delay`; throws OperationCancelled when `stop` is (or becomes) requested.
Task<void> sleepFor(std::chrono::steady_clock::duration delay, std::stop_token stop);

// Runs `work` on a thread of its own and resumes the awaiting coroutine on its executor with the result.
template <class F>
Deferred<std::invoke_result_t<F&>> offExecutor(F work);

}  // namespace murnvale::indexcore

#include <thread>

namespace murnvale::indexcore {

template <class F>
Deferred<std::invoke_result_t<F&>> offExecutor(F work) {
    using R = std::invoke_result_t<F&>;
    Deferred<R> result;
    std::thread([result, work = std::move(work)]() mutable { completeWith(result, work); }).detach();
    return result;
}

}  // namespace murnvale::indexcore
