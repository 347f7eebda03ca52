// Work that must not block the GUI thread (the keychain, connecting to and
// starting the agent, removing credentials, checking the model folder) runs
// on a thread of its own, and the coroutine that started it awaits the
// result, resuming on its own executor.
#pragma once

#include <thread>
#include <utility>

#include "murnvale/sharedprotocol/Deferred.h"

namespace murnvale::app {

// Runs `body` on a new detached thread; its value or exception arrives in the Deferred.
template <class F>
auto runOnWorker(F body) -> Deferred<decltype(body())> {
    using T = decltype(body());
    Deferred<T> result;
    std::thread([result, body = std::move(body)]() mutable { completeWith(result, body); }).detach();
    return result;
}

}  // namespace murnvale::app
