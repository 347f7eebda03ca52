// The fixed worker pool with static partitioning.
#include "murnvale/modelruntime/ThreadPool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

extern "C" void openblas_set_num_threads(int);

namespace murnvale::rt {

namespace {
thread_local int tWorker = -1;
}

struct ThreadPool::Impl {
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::mutex callMutex;  // one parallelFor at a time
    const std::function<void(std::int64_t, std::int64_t)>* job = nullptr;
    std::int64_t n = 0;
    int parts = 1;
    std::uint64_t generation = 0;
    int pending = 0;
    bool stop = false;
    std::exception_ptr error;

    void range(int part, std::int64_t& b, std::int64_t& e) const {
        b = n * part / parts;
        e = n * (part + 1) / parts;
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
                    lock.unlock();
                    std::int64_t b, e;
                    range(i, b, e);
                    try {
                        if (b < e) (*job)(b, e);
                    } catch (...) {
                        std::lock_guard g(mutex);
                        if (!error) error = std::current_exception();
                    }
                    lock.lock();
                    if (--pending == 0) done.notify_one();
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

void ThreadPool::parallelFor(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& fn) {
    if (n <= 0) return;
    if (tWorker >= 0 || impl_->parts == 1 || n == 1) {
        fn(0, n);
        return;
    }
    std::lock_guard call(impl_->callMutex);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->job = &fn;
        impl_->n = n;
        impl_->pending = impl_->parts - 1;
        impl_->error = nullptr;
        ++impl_->generation;
    }
    impl_->wake.notify_all();
    std::exception_ptr mine;
    tWorker = 0;
    try {
        std::int64_t b, e;
        impl_->range(0, b, e);
        if (b < e) fn(b, e);
    } catch (...) {
        mine = std::current_exception();
    }
    tWorker = -1;
    std::unique_lock lock(impl_->mutex);
    impl_->done.wait(lock, [&] { return impl_->pending == 0; });
    impl_->job = nullptr;
    if (mine) std::rethrow_exception(mine);
    if (impl_->error) std::rethrow_exception(impl_->error);
}

}  // namespace murnvale::rt
