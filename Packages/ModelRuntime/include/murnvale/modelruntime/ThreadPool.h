// One fixed pool of worker threads for the kernels.
//
// parallelFor(n, ...) cuts [0, n) into a few contiguous chunks per thread, and
// each thread takes the next chunk when it is free, so a thread the system
// delays holds nobody up. Kernels split only over independent outputs (rows,
// panels, heads) and never change the order of a sum with the chunking, so a
// given input always gives bit-identical results. `grain` is the least number
// of indices worth a chunk: work below it runs on the calling thread, which
// spares small tensors the cost of waking the pool.
//
// OpenBLAS is kept single-threaded while the pool exists; parallel GEMM comes from
// the pool calling sgemm on separate panels, so the two never oversubscribe.
//
// parallelFor may be called from any thread; a call made from inside a worker
// runs inline (no nested parallelism).
//
// The pool's size is MURNVALE_MODEL_THREADS when that is set to a positive
// count, else one thread per CPU the process may run on (its affinity mask),
// at most kMostDefaultThreads for the shared pool, so that a 22-token query's
// short products are not cut into more shares than they fill on a machine with
// many more cores than were measured. On 15 CPUs a query took 16-18 ms
// on 15 threads against 26 on 8 when idle, and was no slower than on 8 while
// other work kept 7 or 14 of them busy. The idle class's pool takes every usable
// CPU: padded batches of texts ran 1.2-2x faster on 13 threads than on 8.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

namespace murnvale::rt {

class ThreadPool {
public:
    enum class Priority { normal, background };
    static constexpr int kMostDefaultThreads = 16;

    static ThreadPool& shared();
    // A second pool at the idle scheduling class, for work
    // that should give way to everything else on the machine (a first index).
    // Its callers take no chunks themselves, so the whole call runs at that class.
    static ThreadPool& background();
    // The pool rt::parallelFor uses on this thread: the last Choice's, else shared().
    static ThreadPool& current();
    // While it lives, this thread's kernels run on `pool`.
    class Choice {
    public:
        explicit Choice(ThreadPool& pool);
        ~Choice();
        Choice(const Choice&) = delete;
        Choice& operator=(const Choice&) = delete;

    private:
        ThreadPool* previous_;
    };

    int threadCount() const;
    bool isBackground() const;
    // Calls handed to the workers so far (those run on the caller alone not
    // counted), for benchmarks that count a forward's hand-offs.
    std::uint64_t handOffs() const;
    // A background pool's call, while hurried, passes a pause point on its
    // caller's thread (PausePoint.h) at once, and its idle workers take no new
    // chunks until the pause is over: a search waiting behind an encoding at the
    // idle class runs there, waiting neither for the encoding's layer nor for
    // the chunks the idle workers hold, however busy the machine. Hurried still
    // after the pause (no hook took the search), the call leaves the chunks not
    // yet taken to the normal pool. Any thread may set it; it changes no result
    // (every chunk still runs once).
    void setHurried(bool hurried);
    // Benchmarks only: rebuilds the pool with n threads (n >= 1; 0 = the default:
    // MURNVALE_MODEL_THREADS when set and positive, else the default size above).
    void setThreadCount(int n);

    // Calls fn(begin, end) on disjoint ranges covering [0, n); returns when all finished.
    // The first exception thrown by fn is rethrown here.
    void parallelFor(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& fn, std::int64_t grain = 1);
    // The same with every `grain` indices a chunk of their own, however many:
    // for calls of a few dozen short tasks (a query's products), where the
    // call ends with its last chunk and a chunk of several tasks would leave
    // the other threads waiting for it.
    void parallelForFine(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& fn, std::int64_t grain = 1);

    // Index of the calling worker in [0, threadCount()), or 0 outside the pool.
    static int currentWorker();

    ~ThreadPool();

private:
    explicit ThreadPool(Priority priority);
    void run(std::int64_t n, std::int64_t chunks, const std::function<void(std::int64_t, std::int64_t)>& fn);
    struct Impl;
    Impl* impl_;
};

inline void parallelFor(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& fn, std::int64_t grain = 1) {
    ThreadPool::current().parallelFor(n, fn, grain);
}
inline void parallelForFine(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& fn, std::int64_t grain = 1) {
    ThreadPool::current().parallelForFine(n, fn, grain);
}

// Element counts below which an element-wise loop is not worth a second thread.
inline constexpr std::int64_t kElementGrain = 32768;
// The grain in rows of `width` elements each.
inline std::int64_t rowGrain(std::int64_t width) { return std::max<std::int64_t>(1, kElementGrain / std::max<std::int64_t>(width, 1)); }
// Floating-point operations below which a product or attention task is not worth
// handing to another thread (a few microseconds of work).
inline constexpr double kTaskFlops = 2e6;
// The grain in tasks of `flops` operations each.
inline std::int64_t flopGrain(double flops) {
    return flops >= kTaskFlops ? 1 : static_cast<std::int64_t>(kTaskFlops / std::max(flops, 1.0)) + 1;
}

}  // namespace murnvale::rt
