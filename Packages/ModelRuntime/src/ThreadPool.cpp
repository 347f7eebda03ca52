// The fixed worker pool: a call's range is cut into chunks that idle threads take.
#include "murnvale/modelruntime/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

extern "C" void openblas_set_num_threads(int);

namespace murnvale::rt {

namespace {
thread_local int tWorker = -1;
// Chunks per thread: enough that a thread the system delays leaves its share to
// the others, few enough that a chunk stays large.
constexpr std::int64_t kChunksPerThread = 4;
}  // namespace

struct ThreadPool::Impl {
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::mutex callMutex;  // one parallelFor at a time
    const std::function<void(std::int64_t, std::int64_t)>* job = nullptr;
    std::int64_t n = 0;
    std::int64_t chunks = 0;
    std::atomic<std::int64_t> next{0};
    std::uint64_t generation = 0;
    int active = 0;        // workers inside the current job
    bool finished = true;  // the current job takes no more workers
    bool stop = false;
    int parts = 1;
    std::exception_ptr error;

    // Runs chunks of the current job until none is left; the first error is kept.
    void drain() {
        for (;;) {
            const std::int64_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) return;
            const std::int64_t b = n * c / chunks, e = n * (c + 1) / chunks;
            try {
                if (b < e) (*job)(b, e);
            } catch (...) {
                std::lock_guard g(mutex);
                if (!error) error = std::current_exception();
            }
        }
    }

    void start(int count) {
        parts = count;
        stop = false;
        const std::uint64_t first = generation;
        for (int i = 1; i < count; ++i)
            threads.emplace_back([this, i, first] {
                tWorker = i;
                std::uint64_t seen = first;
                for (;;) {
                    std::unique_lock lock(mutex);
                    wake.wait(lock, [&] { return stop || generation != seen; });
                    if (stop) return;
                    seen = generation;
                    if (finished) continue;  // woke after the job was done
                    ++active;
                    lock.unlock();
                    drain();
                    lock.lock();
                    if (--active == 0) done.notify_one();
                }
            });
    }
    void join() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
        for (auto& t : threads) t.join();
        threads.clear();
    }
};

ThreadPool::ThreadPool() : impl_(new Impl) {
    openblas_set_num_threads(1);
    unsigned hw = std::thread::hardware_concurrency();
    impl_->start(static_cast<int>(std::max(1u, hw)));
}

ThreadPool::~ThreadPool() {
    impl_->join();
    delete impl_;
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool* pool = new ThreadPool();  // never destroyed: workers must outlive static tensors
    return *pool;
}

int ThreadPool::threadCount() const { return impl_->parts; }

void ThreadPool::setThreadCount(int n) {
    std::lock_guard call(impl_->callMutex);
    if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    impl_->join();
    impl_->start(n);
    openblas_set_num_threads(1);
}

int ThreadPool::currentWorker() { return tWorker < 0 ? 0 : tWorker; }

void ThreadPool::parallelFor(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& fn, std::int64_t grain) {
    if (n <= 0) return;
    const std::int64_t chunks = std::min({n, static_cast<std::int64_t>(impl_->parts) * kChunksPerThread,
                                          (n + std::max<std::int64_t>(grain, 1) - 1) / std::max<std::int64_t>(grain, 1)});
    if (tWorker >= 0 || impl_->parts == 1 || chunks <= 1) {
        fn(0, n);
        return;
    }
    std::lock_guard call(impl_->callMutex);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->job = &fn;
        impl_->n = n;
        impl_->chunks = chunks;
        impl_->next.store(0, std::memory_order_relaxed);
        impl_->error = nullptr;
        impl_->finished = false;
        ++impl_->generation;
    }
    impl_->wake.notify_all();
    tWorker = 0;
    impl_->drain();
    tWorker = -1;
    std::unique_lock lock(impl_->mutex);
    // Every chunk is taken; wait for the workers still running theirs, and let
    // none join afterwards.
    impl_->done.wait(lock, [&] { return impl_->active == 0; });
    impl_->finished = true;
    impl_->job = nullptr;
    if (impl_->error) std::rethrow_exception(impl_->error);
}

}  // namespace murnvale::rt
