// The threads that share one vector scan. They start at the first scan that
// wants more than one thread and stay for the life of the process: starting
// and joining threads for every query cost about as much as scanning a
// hundred thousand rows, and every search paid it.
//
// Waking a sleeping thread costs more here than the work of a small part
// (a tenth of a millisecond, and at times several), so a search pays it
// once: a worker that runs out of work waits a little before it sleeps, and
// the next run of the same search finds it awake. Work is handed out in
// blocks that each thread claims as it comes free, so a thread that starts
// late or is held up does less instead of holding the run up.
//
// Thread-safety: run(), share() and post() may be called from several
// threads at once; their work queues in call order and each caller of run()
// or share() works on its own run too, so a run finishes even while the
// workers serve another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    // the workers, each part on one thread, and returns when all have returned.
    // The first exception of a part is rethrown here, after every part has finished.
    void run(std::size_t n, unsigned parts, const Body& body);

    // Calls body(slot, from, to) once for each block of `block` rows of [0, n),
    // in order of claiming, on the calling thread (slot 0) and at most
    // `threads - 1` workers as they come free. A thread keeps its slot for the
    // whole run and no two threads share one, so what a body keeps per slot
    // needs no lock. Returns, and rethrows, as run() does.
    void share(std::size_t n, std::size_t block, unsigned threads, const Body& body);

    // Queues `job` behind the work queued so far and returns at once; a
    // worker runs it (and it may run() scans of its own). Without workers it
    // runs here. What it throws is lost: the job reports its own failures.
    void post(std::function<void()> job);
    // Queues `jobs` together, in order, ahead of any run one of them starts.
    void post(std::vector<std::function<void()>> jobs);

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

private:
    struct Run;
    // With the lock held: a slot of `run` for this thread; a run with no slot or block left leaves the queue.
    unsigned join(Run& run);
    // Claims and runs blocks of `run` with the lock released (ringing first with `wake`),
    // then leaves it; `lock` is held again on return.
    void work(std::unique_lock<std::mutex>& lock, Run& run, unsigned slot, bool wake);
    // With the lock held: queues `run`; true when sleeping workers are to be woken (ring(), once unlocked).
    bool queue(Run& run);
    void ring();
    void serve();

    std::mutex mutex_;
    std::deque<Run*> queued_;
    std::atomic<std::size_t> queuedCount_{0};  // queued_.size(), for the workers that wait awake
    std::atomic<bool> stopping_{false};
    // The sleeping workers wait for the bell to change. One system call wakes
    // them all at once: waking them one by one, or each the next, took
    // several times as long for the last of them.
    std::atomic<std::uint32_t> bell_{0};
    unsigned sleeping_ = 0;  // workers gone to sleep since the bell last rang
    std::vector<std::thread> threads_;
};

}  // namespace murnvale::storage
