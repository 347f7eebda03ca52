// The fixed worker pool: a call's range is cut into chunks that idle threads take.
//
// A forward pass makes hundreds of short calls in a row, so waking sleeping
// threads for each of them would cost more than the work. A worker that has just
// finished spins for a short while watching for the next call, and only then
// sleeps on a futex; the caller makes the wake-up system call only when someone
// sleeps. Handing a call over is then a few atomic operations.
#include "murnvale/modelruntime/ThreadPool.h"

#include "murnvale/modelruntime/PausePoint.h"

#include <immintrin.h>
#include <sched.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

extern "C" void openblas_set_num_threads(int);

namespace murnvale::rt {

namespace {
thread_local int tWorker = -1;
// The pool this thread's kernels use (none: the shared one).
thread_local ThreadPool* tChosen = nullptr;
// Chunks per thread: enough that a thread the system delays leaves its share to
// the others, few enough that a chunk stays large.
constexpr std::int64_t kChunksPerThread = 4;
// How long an idle worker watches for the next call before it sleeps: longer than
// the gap between two kernels of a forward pass, short against the gap between
// two requests. After the first few microseconds a watcher yields between looks,
// so that on a busy machine it never keeps the thread it waits for off a core.
constexpr auto kSpin = std::chrono::microseconds(300);
constexpr auto kBusySpin = std::chrono::microseconds(20);

// Watches until `ready()` holds or the spin time is over; true when it holds.
template <class Ready> bool spinFor(Ready ready) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= kSpin) return ready();
        if (spent >= kBusySpin) std::this_thread::yield();
    }
}
// The CPUs this process may run on (its affinity mask, which taskset and a
// cgroup's cpuset narrow), not the machine's count: a pool larger than that
// has threads waiting for a core while the others spin for them.
int usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The pool's size when none is asked for. MURNVALE_MODEL_THREADS, when it is a
// positive number, wins over the core count: processes that share the cores
// (tests run side by side) each take a few instead of all of them. The idle
// class's pool takes every usable CPU: it runs only on what nobody else wants,
// and batched encodings gain from each thread.
int defaultThreadCount(bool background) {
    if (const char* value = std::getenv("MURNVALE_MODEL_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && n > 0 && n <= 1024) return static_cast<int>(n);
    }
    return background ? usableCpus() : std::min(usableCpus(), ThreadPool::kMostDefaultThreads);
}
}  // namespace

struct ThreadPool::Impl {
    std::vector<std::thread> threads;
    std::mutex callMutex;  // one parallelFor at a time

    // The current call, written before `open` is set and read only while it is.
    const std::function<void(std::int64_t, std::int64_t)>* job = nullptr;
    std::int64_t n = 0;
    std::int64_t chunks = 0;
    // Each on a cache line of its own: every chunk taken writes `next`, and
    // the fields beside it, read for every chunk, would move between the
    // cores with it.
    alignas(64) std::atomic<std::int64_t> next{0};
    alignas(64) std::atomic<std::int64_t> finished{0};  // chunks done (a worker's counted as it leaves the call)
    alignas(64) std::atomic<bool> callerAwaitsChunks{false};
    // Moves on when the last chunk of a call is done or the pool is hurried: what a background caller sleeps on.
    std::atomic<std::uint32_t> signal{0};
    std::atomic<bool> hurried{false};
    std::atomic<bool> parked{false};  // an idle worker left the current call because it was hurried

    std::atomic<std::uint32_t> generation{0};  // moves on with every call (and at stop)
    std::atomic<bool> open{false};             // the current call takes workers
    std::atomic<int> active{0};                // workers that may be inside the current call
    std::atomic<int> sleepers{0};              // workers asleep on `generation`
    std::atomic<bool> callerWaits{false};      // the caller sleeps on `active`
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> handOffs{0};
    int parts = 1;
    // The workers run at the idle class and the caller takes no chunks: all of
    // a call runs at that class.
    bool background = false;

    std::mutex errorMutex;
    std::exception_ptr error;

    // Runs chunks of the current call until none is left; the first error is kept.
    // An idle-class worker stops taking chunks while the pool is hurried (the
    // search runs then, and the memory bandwidth is its); the caller calls it
    // back when the search is answered.
    void drain(bool yieldWhenHurried = false) {
        std::int64_t done = 0;
        // Counted once as the thread leaves: a count for every chunk would
        // move the line between the cores as often as `next`.
        auto count = [&] {
            if (done > 0 && finished.fetch_add(done) + done == chunks && callerAwaitsChunks.load()) wake();
        };
        for (;;) {
            if (yieldWhenHurried && hurried.load()) {
                count();
                parked.store(true);
                if (callerAwaitsChunks.load()) wake();
                return;
            }
            const std::int64_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) {
                count();
                return;
            }
            const std::int64_t b = n * c / chunks, e = n * (c + 1) / chunks;
            try {
                if (b < e) (*job)(b, e);
            } catch (...) {
                std::lock_guard g(errorMutex);
                if (!error) error = std::current_exception();
            }
            ++done;
        }
    }

    // The worker's side. `active` is raised before `open` is read and the caller
    // clears `open` before it reads `active` (all sequentially consistent), so
    // either the caller waits for this worker or the worker stays out of the call.
    void work(int index, std::uint32_t seen) {
        tWorker = index;
        if (background) {
            // Only when no other thread wants the core: a person's desktop and a
            // search go first. (A thread may lower itself without privileges.)
            sched_param none{};
            ::sched_setscheduler(0, SCHED_IDLE, &none);
        }
        for (;;) {
            if (!spinFor([&] { return generation.load(std::memory_order_relaxed) != seen; })) {
                sleepers.fetch_add(1);
                while (generation.load() == seen) generation.wait(seen);
                sleepers.fetch_sub(1);
            }
            seen = generation.load();
            if (stop.load()) return;
            active.fetch_add(1);
            if (open.load()) drain(background);
            if (active.fetch_sub(1) == 1 && callerWaits.load()) active.notify_all();
        }
    }

    void start(int count) {
        parts = count;
        stop.store(false);
        // The generation is read here, not in the thread: a join that comes before
        // the thread runs must still find it waiting for an older one.
        const std::uint32_t first = generation.load();
        for (int i = background ? 0 : 1; i < count; ++i) threads.emplace_back([this, i, first] { work(i, first); });
    }
    void join() {
        stop.store(true);
        generation.fetch_add(1);
        generation.notify_all();
        for (auto& t : threads) t.join();
        threads.clear();
    }

    void wake() {
        signal.fetch_add(1);
        signal.notify_all();
    }
    // Has the workers take part in the current call (again).
    void announce() {
        generation.fetch_add(1);
        if (sleepers.load() > 0) generation.notify_all();
    }

    // A background call's caller: waits until the workers have done every
    // chunk. Hurried, it stops at a pause point first: the caller's hook (the
    // runtime's worker) answers the search there at the normal class, while the
    // idle workers finish the chunks they hold and take no more, so the search
    // waits neither for this call nor for the machine's other work. Still
    // hurried after it (no hook took the search), the normal pool takes the
    // chunks left. A pause changes no arithmetic: every chunk runs once, as it
    // would have.
    void awaitChunks() {
        if (spinFor([&] { return finished.load() == chunks || hurried.load(); }) && finished.load() == chunks) return;
        callerAwaitsChunks.store(true);
        for (;;) {
            const std::uint32_t seen = signal.load();
            if (finished.load() == chunks) break;
            if (hurried.load()) {
                pause();
                if (hurried.load() && next.load() < chunks) {
                    ThreadPool::shared().parallelFor(ThreadPool::shared().threadCount(), [this](std::int64_t, std::int64_t) { drain(); });
                    continue;
                }
                if (!hurried.load()) continue;
            } else if (parked.exchange(false) && next.load() < chunks) {
                // Calls back the workers that left while the pool was hurried.
                announce();
                continue;
            }
            signal.wait(seen);
        }
        callerAwaitsChunks.store(false);
    }
    void pause() {
        try {
            pausePoint();
        } catch (...) {
            std::lock_guard g(errorMutex);
            if (!error) error = std::current_exception();
        }
    }

    // Waits until no worker is inside the call; `open` is already false.
    void awaitWorkers() {
        if (spinFor([&] { return active.load() == 0; })) return;
        callerWaits.store(true);
        for (int a = active.load(); a != 0; a = active.load()) active.wait(a);
        callerWaits.store(false);
    }
};

ThreadPool::ThreadPool(Priority priority) : impl_(new Impl) {
    openblas_set_num_threads(1);
    impl_->background = priority == Priority::background;
    impl_->start(defaultThreadCount(impl_->background));
}

ThreadPool::~ThreadPool() {
    impl_->join();
    delete impl_;
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool* pool = new ThreadPool(Priority::normal);  // never destroyed: workers must outlive static tensors
    return *pool;
}

ThreadPool& ThreadPool::background() {
    static ThreadPool* pool = new ThreadPool(Priority::background);  // made on first use: most processes never index
    return *pool;
}

ThreadPool& ThreadPool::current() { return tChosen ? *tChosen : shared(); }

ThreadPool::Choice::Choice(ThreadPool& pool) : previous_(tChosen) { tChosen = &pool; }
ThreadPool::Choice::~Choice() { tChosen = previous_; }

int ThreadPool::threadCount() const { return impl_->parts; }
void ThreadPool::setHurried(bool hurried) {
    impl_->hurried.store(hurried);
    impl_->wake();  // either way the caller has something to do: pause, or call its workers back
}

bool ThreadPool::isBackground() const { return impl_->background; }

std::uint64_t ThreadPool::handOffs() const { return impl_->handOffs.load(std::memory_order_relaxed); }

void ThreadPool::setThreadCount(int n) {
    std::lock_guard call(impl_->callMutex);
    if (n <= 0) n = defaultThreadCount(impl_->background);
    impl_->join();
    impl_->start(n);
    openblas_set_num_threads(1);
}

int ThreadPool::currentWorker() { return tWorker < 0 ? 0 : tWorker; }

void ThreadPool::parallelFor(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& fn, std::int64_t grain) {
    if (n <= 0) return;
    const std::int64_t g = std::max<std::int64_t>(grain, 1);
    run(n, std::min({n, static_cast<std::int64_t>(impl_->parts) * kChunksPerThread, (n + g - 1) / g}), fn);
}

void ThreadPool::parallelForFine(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& fn, std::int64_t grain) {
    if (n <= 0) return;
    const std::int64_t g = std::max<std::int64_t>(grain, 1);
    run(n, (n + g - 1) / g, fn);
}

void ThreadPool::run(std::int64_t n, std::int64_t chunks, const std::function<void(std::int64_t, std::int64_t)>& fn) {
    if (tWorker >= 0 || impl_->parts == 1 || chunks <= 1) {
        fn(0, n);
        return;
    }
    std::lock_guard call(impl_->callMutex);
    Impl& p = *impl_;
    p.handOffs.fetch_add(1, std::memory_order_relaxed);
    p.job = &fn;
    p.n = n;
    p.chunks = chunks;
    p.next.store(0, std::memory_order_relaxed);
    p.finished.store(0, std::memory_order_relaxed);
    p.error = nullptr;
    p.parked.store(false);
    p.open.store(true);
    p.announce();
    if (p.background) {
        p.awaitChunks();
    } else {
        tWorker = 0;
        p.drain();
        tWorker = -1;
    }
    // Every chunk is taken: let no worker join any more, and wait for those still
    // running theirs.
    p.open.store(false);
    p.awaitWorkers();
    p.job = nullptr;
    if (p.error) std::rethrow_exception(p.error);
}

}  // namespace murnvale::rt
