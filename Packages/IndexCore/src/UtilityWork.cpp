// The pool of UtilityWork.h. It is made on first use and never destroyed:
// its threads may still hold a job when the process ends,
// and joining them during static destruction could wait on work that no one
// needs any more.
#include "UtilityWork.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace murnvale::indexcore {

namespace {

void lowerCurrentThreadPriority(int increment) {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return;
    // A failure only costs responsiveness, never results.
    (void)::setpriority(PRIO_PROCESS, tid, current + increment);
}

}  // namespace

struct UtilityPool::Lane {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> jobs;

    void start(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) {
            std::thread([this] {
                lowerCurrentThreadPriority(kNiceIncrement);
                for (;;) {
                    std::function<void()> job;
                    {
                        std::unique_lock lock(mutex);
                        posted.wait(lock, [&] { return !jobs.empty(); });
                        job = std::move(jobs.front());
                        jobs.pop_front();
                    }
                    job();  // jobs deliver their own failures through their Deferred
                }
            }).detach();
        }
    }
};

UtilityPool& UtilityPool::shared() {
    static UtilityPool* pool = new UtilityPool;  // never destroyed, see the note at the top
    return *pool;
}

UtilityPool::UtilityPool() : local_(new Lane), cloud_(new Lane) {
    local_->start(kLocalThreads);
    cloud_->start(kCloudThreads);
}

void UtilityPool::post(UtilityLane lane, std::function<void()> job) {
    Lane& target = lane == UtilityLane::cloud ? *cloud_ : *local_;
    {
        std::lock_guard lock(target.mutex);
        target.jobs.push_back(std::move(job));
    }
    target.posted.notify_one();
}

}  // namespace murnvale::indexcore
