// Reading work that would hold the coordinator's thread for long (shot
// detection, decoding a window of sound, extracting the frames of a shot)
// runs on a few threads of lowered priority instead; the coordinator awaits
// the result as it awaits a model call, so requests are answered meanwhile.
//
// A job sees no coordinator state: it gets copies of what it reads and its
// caller's stop token. post() and run() may be called from any thread.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "murnvale/indexcore/Deferred.h"

namespace murnvale::indexcore::utility {

// Fixed, so that background reading never takes more than two cores.
inline constexpr int kThreads = 2;
// How much nicer than the agent the utility threads run.
inline constexpr int kNiceIncrement = 5;

// Queues `job` for a utility thread; never runs it inline. `job` must not throw.
void post(std::function<void()> job);

// Runs `work()` on a utility thread; its value or exception arrives in the Deferred.
template <class F>
auto run(F work) -> Deferred<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    Deferred<R> result;
    post([result, work = std::move(work)]() mutable { completeWith(result, work); });
    return result;
}

}  // namespace murnvale::indexcore::utility
