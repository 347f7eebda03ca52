// For tests in every package: how long a test waits for what it needs. A test
// waits on its condition (a counter, a future, a drained executor), never for
// a fixed time; the bound only ends a test that would otherwise hang, so it is
// generous enough for a sanitizer build on a machine busy with other builds.
#pragma once

#include <chrono>
#include <thread>

namespace murnvale::testing {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(2);

// Looks at `done` every millisecond or so until it holds or `bound` has
// passed; returns whether it holds.
template <class Predicate>
bool waitUntil(Predicate&& done, std::chrono::milliseconds bound = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace murnvale::testing
