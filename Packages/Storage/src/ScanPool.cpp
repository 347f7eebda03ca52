// The scan pool's workers and how a run's parts are shared out.
#include "ScanPool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <memory>

namespace murnvale::storage {

struct ScanPool::Run {
    const Body* body;
    std::size_t n, step;
    unsigned parts;
    unsigned next = 0;        // the first part nobody has claimed
    unsigned unfinished;      // parts claimed or not that have not returned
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
        threads_.emplace_back([this] { work(); });
        // Named here, not by the worker itself, so the pool is fully named once it exists.
        ::pthread_setname_np(threads_.back().native_handle(), "murnvale-scan");
    }
}

ScanPool::~ScanPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

unsigned ScanPool::claim(Run& run) {
    const unsigned part = run.next++;
    if (run.next == run.parts) queued_.erase(std::find(queued_.begin(), queued_.end(), &run));
    return part;
}

void ScanPool::scan(std::unique_lock<std::mutex>& lock, Run& run, unsigned part) {
    lock.unlock();
    std::exception_ptr error;
    try {
        const std::size_t from = std::min(run.n, part * run.step), to = std::min(run.n, from + run.step);
        (*run.body)(part, from, to);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error && !run.error) run.error = error;
    // The caller may free the run as soon as the lock is released after this.
    if (--run.unfinished == 0) {
        if (run.posted) delete &run;
        else run.finished.notify_all();
    }
}

void ScanPool::post(std::function<void()> job) {
    if (threads_.empty()) {
        try {
            job();
        } catch (...) {
        }
        return;
    }
    auto body = std::make_unique<Body>([job = std::move(job)](unsigned, std::size_t, std::size_t) { job(); });
    auto* run = new Run{body.get(), 1, 1, 1, 0, 1, nullptr, {}, std::move(body)};
    {
        std::lock_guard lock(mutex_);
        queued_.push_back(run);
    }
    wake_.notify_one();
}

void ScanPool::run(std::size_t n, unsigned parts, const Body& body) {
    parts = std::max(1u, parts);
    Run run{&body, n, (n + parts - 1) / parts, parts, 0, parts, nullptr, {}};
    std::unique_lock lock(mutex_);
    if (parts > 1 && !threads_.empty()) {
        queued_.push_back(&run);
        wake_.notify_all();
    }
    while (run.next < run.parts) {
        const unsigned part = parts > 1 && !threads_.empty() ? claim(run) : run.next++;
        scan(lock, run, part);
    }
    run.finished.wait(lock, [&] { return run.unfinished == 0; });
    if (run.error) std::rethrow_exception(run.error);
}

void ScanPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        Run& run = *queued_.front();
        scan(lock, run, claim(run));
    }
}

}  // namespace murnvale::storage
