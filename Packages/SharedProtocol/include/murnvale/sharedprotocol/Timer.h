// Waits that must not block the thread that asks for them. One process-wide
// timer thread fires every deadline; a coroutine awaits sleepFor() and is
// resumed on its own executor, so other work runs while it waits. Both
// programs share it: the agent's coordinator and the application's stores.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "murnvale/sharedprotocol/Deferred.h"

namespace murnvale {

// Completes after `delay` on the monotonic clock, or fails with
// OperationCancelled as soon as `stop` is requested (at once when it already is).
Deferred<void> sleepFor(std::chrono::nanoseconds delay, std::stop_token stop);

// Calls `fire` on the timer thread once `delay` has passed; `fire` must not block for long.
void afterDelay(std::chrono::nanoseconds delay, std::function<void()> fire);

}  // namespace murnvale
