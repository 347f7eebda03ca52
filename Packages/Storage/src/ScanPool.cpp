// The scan pool's workers and how a run's blocks are shared out.
#include "ScanPool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

namespace murnvale::storage {

namespace {

// How long a worker that ran out of work stays awake for more: longer than
// the gaps between the runs of one search (its fusion on the coordinator
// included, before the file checks), far shorter than between searches.
constexpr auto kAwake = std::chrono::microseconds(1000);

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

struct ScanPool::Run {
    Run(const Body* body, std::size_t n, std::size_t block, std::size_t blocks, bool bySlot, unsigned slots)
        : body(body), n(n), block(block), blocks(blocks), bySlot(bySlot), slots(slots) {}
    const Body* body;
    std::size_t n, block, blocks;
    bool bySlot;     // the body is given the thread's slot, else the block's index
    unsigned slots;  // threads that may take part
    std::atomic<std::size_t> next{0};  // the first block nobody has claimed
    unsigned joined = 0;               // threads that took part so far
    unsigned inside = 0;               // of those, the ones that have not left
    bool queued = false;
    std::exception_ptr error;
    std::condition_variable finished;
    std::unique_ptr<Body> posted;  // a posted job's own run, freed by whoever finishes it
};

ScanPool& ScanPool::shared() {
    static ScanPool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
    return pool;
}

ScanPool::ScanPool(unsigned workers) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this] { serve(); });
        // Named here, not by the worker itself, so the pool is fully named once it exists.
        ::pthread_setname_np(threads_.back().native_handle(), "murnvale-scan");
    }
}

ScanPool::~ScanPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ring();
    for (std::thread& t : threads_) t.join();
}

unsigned ScanPool::join(Run& run) {
    const unsigned slot = run.joined++;
    ++run.inside;
    if (run.queued && (run.joined == run.slots || run.next.load(std::memory_order_relaxed) >= run.blocks)) {
        queued_.erase(std::find(queued_.begin(), queued_.end(), &run));
        queuedCount_.store(queued_.size(), std::memory_order_relaxed);
        run.queued = false;
    }
    return slot;
}

bool ScanPool::queue(Run& run) {
    queued_.push_back(&run);
    queuedCount_.store(queued_.size(), std::memory_order_relaxed);
    run.queued = true;
    if (sleeping_ == 0) return false;
    sleeping_ = 0;
    return true;
}

void ScanPool::ring() {
    bell_.fetch_add(1, std::memory_order_release);
    bell_.notify_all();
}

void ScanPool::work(std::unique_lock<std::mutex>& lock, Run& run, unsigned slot, bool wake) {
    lock.unlock();
    if (wake) ring();
    std::exception_ptr error;
    for (;;) {
        const std::size_t b = run.next.fetch_add(1, std::memory_order_relaxed);
        if (b >= run.blocks) break;
        const std::size_t from = std::min(run.n, b * run.block), to = std::min(run.n, from + run.block);
        try {
            (*run.body)(run.bySlot ? slot : static_cast<unsigned>(b), from, to);
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    lock.lock();
    if (error && !run.error) run.error = error;
    // Every block is claimed: nobody joins any more.
    if (run.queued) {
        queued_.erase(std::find(queued_.begin(), queued_.end(), &run));
        queuedCount_.store(queued_.size(), std::memory_order_relaxed);
        run.queued = false;
    }
    // The caller may free the run as soon as the lock is released after this.
    if (--run.inside == 0) {
        if (run.posted) delete &run;
        else run.finished.notify_all();
    }
}

void ScanPool::run(std::size_t n, unsigned parts, const Body& body) {
    parts = std::max(1u, parts);
    Run run(&body, n, (n + parts - 1) / parts, parts, false, parts);
    std::unique_lock lock(mutex_);
    const unsigned slot = join(run);
    const bool wake = parts > 1 && !threads_.empty() && queue(run);
    work(lock, run, slot, wake);
    run.finished.wait(lock, [&] { return run.inside == 0; });
    if (run.error) std::rethrow_exception(run.error);
}

void ScanPool::share(std::size_t n, std::size_t block, unsigned threads, const Body& body) {
    block = std::max<std::size_t>(1, block);
    const std::size_t blocks = (n + block - 1) / block;
    if (blocks == 0) return;
    Run run(&body, n, block, blocks, true, std::max(1u, threads));
    std::unique_lock lock(mutex_);
    const unsigned slot = join(run);
    const bool wake = run.slots > 1 && blocks > 1 && !threads_.empty() && queue(run);
    work(lock, run, slot, wake);
    run.finished.wait(lock, [&] { return run.inside == 0; });
    if (run.error) std::rethrow_exception(run.error);
}

void ScanPool::post(std::function<void()> job) {
    std::vector<std::function<void()>> jobs;
    jobs.push_back(std::move(job));
    post(std::move(jobs));
}

void ScanPool::post(std::vector<std::function<void()>> jobs) {
    if (threads_.empty()) {
        for (auto& job : jobs) {
            try {
                job();
            } catch (...) {
            }
        }
        return;
    }
    std::vector<Run*> runs;
    for (auto& job : jobs) {
        auto body = std::make_unique<Body>([job = std::move(job)](unsigned, std::size_t, std::size_t) { job(); });
        runs.push_back(new Run(body.get(), 1, 1, 1, false, 1));
        runs.back()->posted = std::move(body);
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        for (Run* run : runs) wake = queue(*run) || wake;
    }
    if (wake) ring();
}

void ScanPool::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queued_.empty() && !stopping_) {
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kAwake;
            for (unsigned i = 1; queuedCount_.load(std::memory_order_relaxed) == 0 && !stopping_; ++i) {
                pause();
                if (i % 64 != 0) continue;
                if (std::chrono::steady_clock::now() >= until) break;
                // A thread woken meanwhile, such as the one a search's lists report to, runs first.
                ::sched_yield();
            }
            lock.lock();
            while (queued_.empty() && !stopping_) {
                // Whatever is queued after this rings the bell.
                ++sleeping_;
                const std::uint32_t bell = bell_.load(std::memory_order_acquire);
                lock.unlock();
                bell_.wait(bell, std::memory_order_acquire);
                lock.lock();
            }
        }
        if (stopping_) return;
        Run& run = *queued_.front();
        work(lock, run, join(run), false);
    }
}

}  // namespace murnvale::storage
