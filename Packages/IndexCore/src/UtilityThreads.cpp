// The utility threads: one queue, kThreads workers that lower their own
// priority once. The pool lives as long as the process (it is never torn
// down, so a job still reading at exit cannot meet a destroyed queue).
#include "UtilityThreads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace murnvale::indexcore::utility {

namespace {

class Pool {
public:
    Pool() {
        for (int i = 0; i < kThreads; ++i) std::thread([this] { work(); }).detach();
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    static void lowerPriority() {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, tid);
        if (errno != 0) return;
        // A failure only costs responsiveness, never results.
        (void)::setpriority(PRIO_PROCESS, tid, current + kNiceIncrement);
    }

    void work() {
        lowerPriority();
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();  // jobs deliver their own failures (run() wraps them)
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

Pool& pool() {
    static Pool* const shared = new Pool();  // never destroyed, see above
    return *shared;
}

}  // namespace

void post(std::function<void()> job) { pool().post(std::move(job)); }

}  // namespace murnvale::indexcore::utility
