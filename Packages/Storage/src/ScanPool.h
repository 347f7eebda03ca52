// The threads that share one vector scan. They start at the first scan that
// wants more than one thread and stay for the life of the process: starting
// and joining threads for every query cost about as much as scanning a
// hundred thousand rows, and every search paid it.
//
// Thread-safety: run() and post() may be called from several threads at
// once; their parts queue in call order and each caller of run() scans parts
// of its own run too, so a run finishes even while the workers serve another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murnvale::storage {

class ScanPool {
public:
    using Body = std::function<void(unsigned part, std::size_t from, std::size_t to)>;

    // The process's pool: one worker fewer than the machine has cores, since the caller scans too.
    static ScanPool& shared();

    explicit ScanPool(unsigned workers);
    ~ScanPool();  // joins the workers; no run may be in progress
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;

    // Calls body(part, from, to) once for each of `parts` ranges of [0, n) of
    // equal length (the last may be shorter or empty), on the calling thread and
    // the workers, and returns when all have returned. The first exception of a
    // part is rethrown here, after every part has finished.
    void run(std::size_t n, unsigned parts, const Body& body);

    // Queues `job` behind the parts queued so far and returns at once; a
    // worker runs it (and it may run() scans of its own). Without workers it
    // runs here. What it throws is lost: the job reports its own failures.
    void post(std::function<void()> job);

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

private:
    struct Run;
    // With the lock held: the next unclaimed part of `run`, taken off the queue with its last part.
    unsigned claim(Run& run);
    void scan(std::unique_lock<std::mutex>& lock, Run& run, unsigned part);
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Run*> queued_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace murnvale::storage
