// One fixed pool of worker threads for the kernels.
//
// Work is split statically: parallelFor(n, ...) cuts [0, n) into equal
// contiguous ranges, one per thread. Kernels split only over independent outputs
// (rows, panels, heads) and never change the order of a sum with the thread
// count, so a given input always gives bit-identical results.
//
// OpenBLAS is kept single-threaded while the pool exists; parallel GEMM comes from
// the pool calling sgemm on separate panels, so the two never oversubscribe.
//
// parallelFor may be called from any thread; a call made from inside a worker
// runs inline (no nested parallelism).
#pragma once

#include <cstdint>
#include <functional>

namespace murnvale::rt {

class ThreadPool {
public:
    static ThreadPool& shared();

    int threadCount() const;
    // Benchmarks only: rebuilds the pool with n threads (n >= 1; 0 = hardware count).
    void setThreadCount(int n);

    // Calls fn(begin, end) on disjoint ranges covering [0, n); returns when all finished.
    // The first exception thrown by fn is rethrown here.
    void parallelFor(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& fn);

    // Index of the calling worker in [0, threadCount()), or 0 outside the pool.
    static int currentWorker();

    ~ThreadPool();

private:
    ThreadPool();
    struct Impl;
    Impl* impl_;
};

inline void parallelFor(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& fn) {
    ThreadPool::shared().parallelFor(n, fn);
}

}  // namespace murnvale::rt
