// Work spread over the process's scan threads, for the few steps of a search
// outside the index that still cost a system call per item, such as the
// checks of the files an answer names. The threads are the ones the search's
// lists ran on a moment before, so they are still awake.
#pragma once

#include <cstddef>
#include <functional>

namespace murnvale::storage {

// Calls body(i) once for each i below n, on the calling thread and the scan
// threads, `perClaim` items at a time, and returns when all have returned.
// The first exception is rethrown here, after every item has finished.
void sideBySide(std::size_t n, std::size_t perClaim, const std::function<void(std::size_t i)>& body);

// Runs `job` on a scan thread and returns at once (without scan threads, here).
// What it throws is lost: the job reports its own failures.
void postSideBySide(std::function<void()> job);

}  // namespace murnvale::storage
