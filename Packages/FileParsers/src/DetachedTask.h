// Long media work (the sound of a video range, shot detection) runs on a
// worker thread of lowered priority so that indexing never starves the
// interactive work of the agent. The caller waits for the result; its stop
// request reaches the worker through a stop token that follows the caller's.
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace murnvale::media {

// How much nicer than its caller a detached worker runs (background work).
inline constexpr int kDetachedNiceIncrement = 5;

inline void lowerCurrentThreadPriority() {
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) return;
    // Failing to lower the priority only costs responsiveness, never results.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), current + kDetachedNiceIncrement);
}

// Runs work(stopToken) on a lowered-priority thread and returns its value or
// rethrows its exception. A stop requested on `caller` is passed on.
template <class F>
auto runDetached(std::stop_token caller, F&& work) -> std::invoke_result_t<F&, std::stop_token> {
    using R = std::invoke_result_t<F&, std::stop_token>;
    std::stop_source source;
    std::stop_callback follow(caller, [&source] { source.request_stop(); });
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::thread worker([&] {
        lowerCurrentThreadPriority();
        try {
            if constexpr (std::is_void_v<R>) {
                work(source.get_token());
                value.emplace(true);
            } else {
                value.emplace(work(source.get_token()));
            }
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return std::move(*value);
}

}  // namespace murnvale::media
