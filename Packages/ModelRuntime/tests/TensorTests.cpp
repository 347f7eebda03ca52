// The tensor value, bf16 rounding, the counting allocator and the pool.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <mutex>
#include <thread>

#include "murnvale/sharedprotocol/testing/ThrownKind.h"
#include "murnvale/modelruntime/Memory.h"
#include "murnvale/modelruntime/PausePoint.h"
#include "murnvale/modelruntime/Tensor.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt {
namespace {

TEST(Tensor, Bf16RoundsToNearestEvenAndKeepsNaN) {
    struct Case {
        std::uint32_t bits;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {0x3f800000, 0x3f80},  // 1.0 exact
        {0x3f808000, 0x3f80},  // halfway, even below: stays
        {0x3f818000, 0x3f82},  // halfway, odd below: rounds up
        {0x3f808001, 0x3f81},  // just above halfway
        {0x7f7fffff, 0x7f80},  // largest float rounds to infinity
        {0xff800000, 0xff80},  // -infinity
    };
    for (const auto& c : cases) {
        float f;
        std::memcpy(&f, &c.bits, 4);
        EXPECT_EQ(floatToBf16(f), c.expected) << std::hex << c.bits;
    }
    EXPECT_TRUE(std::isnan(bf16ToFloat(floatToBf16(std::numeric_limits<float>::quiet_NaN()))));
    // A signalling NaN whose payload lies only in the low bits must not turn into infinity.
    float snan;
    std::uint32_t bits = 0x7f800001;
    std::memcpy(&snan, &bits, 4);
    EXPECT_TRUE(std::isnan(bf16ToFloat(floatToBf16(snan))));
}

TEST(Tensor, ViewsShareStorageAndCopiesDoNot) {
    std::vector<float> v(24);
    for (int i = 0; i < 24; ++i) v[i] = static_cast<float>(i);
    Tensor t = Tensor::fromFloats({2, 3, 4}, v);
    Tensor r = t.reshape({6, -1});
    EXPECT_EQ(r.shape(), (Shape{6, 4}));
    EXPECT_TRUE(r.sharesStorage(t));
    Tensor s = t.slice(2, 1, 3);
    EXPECT_EQ(s.shape(), (Shape{2, 3, 2}));
    EXPECT_TRUE(s.sharesStorage(t));
    EXPECT_FALSE(s.isContiguous());
    EXPECT_EQ(s.at({1, 2, 0}), 21);
    EXPECT_EQ(s.contiguous().toFloats(), (std::vector<float>{1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}));
    Tensor tr = t.transpose({2, 0, 1});
    EXPECT_EQ(tr.at({3, 1, 2}), t.at({1, 2, 3}));
    EXPECT_FALSE(tr.reshape({4, 6}).sharesStorage(t));  // a non-contiguous reshape copies
    Tensor b = Tensor::fromFloats({3, 1}, std::vector<float>{1, 2, 3}).broadcastTo({2, 3, 4});
    EXPECT_EQ(b.at({1, 2, 3}), 3);
    EXPECT_THROW(t.reshape({5, 5}), std::invalid_argument);
    EXPECT_THROW(t.slice(0, 1, 3), std::out_of_range);
    EXPECT_THROW(Tensor::zeros(DType::F32, {1, 1, 1, 1, 1, 1, 1}), std::invalid_argument);
}

TEST(Tensor, CastsRoundOnceAndKeepIntegers) {
    Tensor f = Tensor::fromFloats({3}, std::vector<float>{1.00390625f, -2.5f, 1e-3f});
    EXPECT_EQ(f.astype(DType::BF16).toFloats()[0], 1.0f);  // halfway to even
    EXPECT_EQ(f.astype(DType::I32).toInts(), (std::vector<std::int64_t>{1, -2, 0}));
    Tensor u = Tensor::fromU32({2}, std::vector<std::uint32_t>{0xffffffffu, 7});
    EXPECT_EQ(u.toInts(), (std::vector<std::int64_t>{4294967295, 7}));
    EXPECT_EQ(Tensor::arange(4, DType::F32).astype(DType::Bool).toInts(), (std::vector<std::int64_t>{0, 1, 1, 1}));
}

TEST(Allocator, CountsCachesAndRefusesPastTheLimit) {
    Allocator a;
    a.setCacheLimit(1024);
    void* p = a.allocate(256);
    void* q = a.allocate(512);
    EXPECT_EQ(a.activeBytes(), 768u);
    EXPECT_EQ(a.peakBytes(), 768u);
    a.release(p, 256);
    EXPECT_EQ(a.activeBytes(), 512u);
    EXPECT_EQ(a.cacheBytes(), 256u);
    // A block of the cached size comes back from the cache.
    void* again = a.allocate(256);
    EXPECT_EQ(again, p);
    EXPECT_EQ(a.cacheBytes(), 0u);
    a.release(again, 256);
    a.release(q, 512);
    EXPECT_EQ(a.cacheBytes(), 768u);
    // The cache never passes its limit: the oldest block (256, freed first) goes first.
    void* r = a.allocate(384);
    a.release(r, 384);
    EXPECT_EQ(a.cacheBytes(), 512u + 384u);
    EXPECT_EQ(a.allocate(512), q);  // the newer block survived
    EXPECT_EQ(a.peakBytes(), 768u);
    a.release(q, 512);
    // A block larger than the whole cache is freed at once.
    void* huge = a.allocate(4096);
    a.release(huge, 4096);
    EXPECT_LE(a.cacheBytes(), 1024u);
    a.clearCache();
    EXPECT_EQ(a.cacheBytes(), 0u);
    EXPECT_EQ(a.activeBytes(), 0u);

    // Past the memory limit: the cache is emptied first, then the allocation fails cleanly.
    a.setMemoryLimit(2048);
    void* x = a.allocate(1024);
    void* y = a.allocate(512);
    a.release(y, 512);
    EXPECT_EQ(a.cacheBytes(), 512u);
    void* z = a.allocate(1024);  // fits only once the cached block is dropped
    EXPECT_EQ(a.cacheBytes(), 0u);
    EXPECT_EQ(murnvale::testing::thrownKind([&] { a.allocate(64); }), ErrorKind::memoryLimit);
    EXPECT_EQ(a.activeBytes(), 2048u);
    a.release(x, 1024);
    a.release(z, 1024);
}

// Resident memory of this process, in bytes.
std::size_t residentBytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Allocator, LargeBlocksLeaveTheProcessWhenFreed) {
    // malloc would keep a freed block of this size in its arenas, and the process
    // would stay at its largest size after a large encoding.
    constexpr std::size_t kBlock = std::size_t{64} << 20;
    Allocator a;
    a.setCacheLimit(2 * kBlock);
    const std::size_t start = residentBytes();
    auto* p = static_cast<std::byte*>(a.allocate(kBlock));
    std::memset(p, 1, kBlock);
    EXPECT_GE(residentBytes(), start + kBlock / 2);
    a.release(p, kBlock);
    EXPECT_EQ(a.cacheBytes(), kBlock);  // kept for reuse while the cache allows
    EXPECT_EQ(a.allocate(kBlock), p);
    a.release(p, kBlock);
    a.clearCache();
    EXPECT_LT(residentBytes(), start + kBlock / 2);
}

TEST(Allocator, SharedInstanceBacksTensors) {
    Allocator& a = Allocator::shared();
    const std::size_t before = a.activeBytes();
    {
        Tensor t = Tensor::zeros(DType::F32, {1024});
        EXPECT_GE(a.activeBytes(), before + 4096);
        const std::size_t oldLimit = a.memoryLimit();
        a.setMemoryLimit(a.activeBytes() + 1024);
        EXPECT_EQ(murnvale::testing::thrownKind([] { Tensor::zeros(DType::F32, {1 << 20}); }), ErrorKind::memoryLimit);
        a.setMemoryLimit(oldLimit);
    }
    EXPECT_EQ(a.activeBytes(), before);
}

TEST(ThreadPool, CoversEveryIndexOnceAndPassesErrorsOn) {
    std::vector<std::atomic<int>> hits(1001);
    parallelFor(1001, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) hits[i]++;
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    EXPECT_THROW(parallelFor(100, [](std::int64_t b, std::int64_t) {
                     if (b > 0) throw std::runtime_error("worker failed");
                 }),
                 std::runtime_error);
    // Nested calls run inline rather than deadlocking.
    std::atomic<int> total = 0;
    parallelFor(8, [&](std::int64_t b, std::int64_t e) {
        parallelFor(e - b, [&](std::int64_t x, std::int64_t y) { total += static_cast<int>(y - x); });
    });
    EXPECT_EQ(total.load(), 8);
    // Work below the grain runs once, on the calling thread.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    const auto caller = std::this_thread::get_id();
    bool onCaller = true;
    parallelFor(100, [&](std::int64_t b, std::int64_t e) {
        ranges.emplace_back(b, e);
        onCaller = onCaller && std::this_thread::get_id() == caller;
    }, 1000);
    EXPECT_EQ(ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 100}}));
    EXPECT_TRUE(onCaller);
}

TEST(ThreadPool, FineCallsKeepEveryChunkWithinTheGrain) {
    // A fine call's chunks hold at most `grain` indices however many threads
    // there are (a short task per chunk, so no thread waits long on another's),
    // and cover every index once; a call below its grain stays on the caller.
    auto& pool = ThreadPool::shared();
    const int original = pool.threadCount();
    struct Case {
        int threads;
        std::int64_t n, grain;
    };
    for (const Case c : {Case{2, 100, 1}, Case{3, 257, 2}, Case{8, 64, 1}, Case{8, 1000, 7}, Case{4, 5, 5}}) {
        pool.setThreadCount(c.threads);
        std::mutex m;
        std::vector<int> hits(static_cast<std::size_t>(c.n), 0);
        std::int64_t widest = 0, chunks = 0;
        parallelForFine(c.n, [&](std::int64_t b, std::int64_t e) {
            std::lock_guard lock(m);
            for (std::int64_t i = b; i < e; ++i) ++hits[static_cast<std::size_t>(i)];
            widest = std::max(widest, e - b);
            ++chunks;
        }, c.grain);
        const std::string what = std::to_string(c.n) + " by " + std::to_string(c.grain) + " on " + std::to_string(c.threads);
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), c.n) << what;
        EXPECT_LE(widest, c.grain) << what;
        EXPECT_EQ(chunks, (c.n + c.grain - 1) / c.grain) << what;
    }
    pool.setThreadCount(original);
}

TEST(ThreadPool, RebuiltPoolsStopAndServeCallsAtOnce) {
    // A pool rebuilt before its threads ever ran must still stop, and calls
    // straight after a rebuild must still see every index once.
    auto& pool = ThreadPool::shared();
    const int original = pool.threadCount();
    for (int round = 0; round < 50; ++round) {
        pool.setThreadCount(2 + round % 3);
        pool.setThreadCount(3);
        std::atomic<std::int64_t> total = 0;
        parallelFor(1000, [&](std::int64_t b, std::int64_t e) { total += e - b; });
        ASSERT_EQ(total.load(), 1000) << round;
    }
    pool.setThreadCount(original);
}

TEST(ThreadPool, BackgroundCallsRunWhollyAtTheIdleClass) {
    // Every chunk on a worker of the idle class, none on the caller (which would
    // run its share at the normal class), each index once, errors passed on;
    // the choice is the calling thread's and ends with its scope.
    const auto caller = std::this_thread::get_id();
    {
        ThreadPool::Choice choice(ThreadPool::background());
        EXPECT_TRUE(ThreadPool::current().isBackground());
        std::mutex m;
        std::vector<int> seen(1000, 0);
        bool offCaller = true, idle = true;
        parallelFor(1000, [&](std::int64_t b, std::int64_t e) {
            std::lock_guard lock(m);
            for (std::int64_t i = b; i < e; ++i) ++seen[i];
            offCaller = offCaller && std::this_thread::get_id() != caller;
            idle = idle && ::sched_getscheduler(0) == SCHED_IDLE;
        });
        EXPECT_EQ(seen, std::vector<int>(1000, 1));
        EXPECT_TRUE(offCaller);
        EXPECT_TRUE(idle);
        EXPECT_THROW(parallelFor(100, [](std::int64_t b, std::int64_t) {
            if (b == 0) throw std::runtime_error("chunk");
        }), std::runtime_error);
        std::thread other([] { EXPECT_FALSE(ThreadPool::current().isBackground()); });
        other.join();
        ThreadPool::Choice inner(ThreadPool::shared());
        EXPECT_FALSE(ThreadPool::current().isBackground());
    }
    EXPECT_FALSE(ThreadPool::current().isBackground());
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

// A background call of 1000 indices whose chunks at the idle class each wait
// until the test lets them go, as on a machine whose other work leaves the
// idle class no core; chunks at the normal class go through.
struct HeldChunks {
    std::mutex m;
    std::condition_variable changed;
    std::vector<int> seen = std::vector<int>(1000, 0);
    int done = 0, atNormalClass = 0, held = 0;
    bool released = false;
    void call() {
        parallelFor(1000, [&](std::int64_t b, std::int64_t e) {
            const bool idle = ::sched_getscheduler(0) == SCHED_IDLE;
            std::unique_lock lock(m);
            for (std::int64_t i = b; i < e; ++i) ++seen[i];
            done += static_cast<int>(e - b);
            changed.notify_all();
            if (!idle) {
                ++atNormalClass;
                return;
            }
            ++held;
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        });
    }
    // Waits, with m held, until `condition` holds; false after a generous bound.
    template <class Condition> bool waitFor(std::unique_lock<std::mutex>& lock, Condition condition) {
        return changed.wait_for(lock, std::chrono::seconds(60), condition);
    }
    void release(std::unique_lock<std::mutex>&) {
        released = true;
        changed.notify_all();
    }
};

TEST(ThreadPool, AHurriedBackgroundCallLeavesTheChunksLeftToTheNormalPool) {
    // Hurried and with no pause hook on its caller, the call gets every chunk
    // the idle workers do not hold done at the normal class, each index once.
    auto& pool = ThreadPool::background();
    HeldChunks chunks;
    pool.setHurried(true);
    std::thread caller([&] {
        ThreadPool::Choice choice(pool);
        chunks.call();
    });
    {
        std::unique_lock lock(chunks.m);
        EXPECT_TRUE(chunks.waitFor(lock, [&] { return chunks.done == 1000; })) << "the chunks left waited for the idle workers";
        chunks.release(lock);
    }
    caller.join();
    pool.setHurried(false);
    EXPECT_EQ(chunks.seen, std::vector<int>(1000, 1));
    EXPECT_GT(chunks.atNormalClass, 0);
    EXPECT_LE(chunks.held, pool.threadCount());
}

TEST(ThreadPool, AHurriedBackgroundCallPausesItsCallerWhileTheIdleWorkersHoldTheirChunks) {
    // Hurried, the call's caller passes a pause point at once, inside the call:
    // the search waiting there is answered although the call cannot end. After
    // the pause the rest of the call runs on the idle workers, each index once.
    auto& pool = ThreadPool::background();
    HeldChunks chunks;
    int pausesInside = 0, pausesAfter = 0;
    bool callDone = false;
    struct Hook : PauseHook {
        std::function<void()> fn;
        void paused() override { fn(); }
    } hook;
    hook.fn = [&] {
        std::lock_guard lock(chunks.m);
        if (callDone) ++pausesAfter;
        else ++pausesInside;
        pool.setHurried(false);  // answered: what the runtime's worker does
        chunks.changed.notify_all();
    };
    std::thread caller([&] {
        setPauseHook(&hook);
        ThreadPool::Choice choice(pool);
        chunks.call();
        std::lock_guard lock(chunks.m);
        callDone = true;
        setPauseHook(nullptr);
    });
    std::unique_lock lock(chunks.m);
    ASSERT_TRUE(chunks.waitFor(lock, [&] { return chunks.held > 0; }));
    lock.unlock();
    pool.setHurried(true);
    lock.lock();
    const bool answered = chunks.waitFor(lock, [&] { return pausesInside > 0; });
    chunks.release(lock);
    lock.unlock();
    caller.join();
    pool.setHurried(false);
    EXPECT_TRUE(answered) << "the pause waited for the chunks the idle workers hold";
    EXPECT_EQ(pausesInside, 1);
    EXPECT_EQ(pausesAfter, 0);
    EXPECT_EQ(chunks.seen, std::vector<int>(1000, 1));
    EXPECT_EQ(chunks.atNormalClass, 0) << "a pause that took the search leaves the rest to the idle workers";
}

TEST(ThreadPool, HurryingAndCalmingFromAnotherThreadNeverStrandsACall) {
    // Idle workers leave a call while the pool is hurried; calmed again at once
    // from another thread (as for a search queued behind a model change), the
    // call must still get them back and end, each index once.
    auto& pool = ThreadPool::background();
    constexpr int kCalls = 300;
    std::mutex m;
    std::condition_variable progressed;
    int calls = 0, wrong = 0;
    std::thread caller([&] {
        ThreadPool::Choice choice(pool);
        for (int call = 0; call < kCalls; ++call) {
            std::vector<std::atomic<int>> hits(4000);
            parallelFor(4000, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i) hits[i]++;
            });
            std::lock_guard lock(m);
            for (auto& h : hits) wrong += h.load() != 1;
            ++calls;
            progressed.notify_all();
        }
    });
    bool stranded = false;
    std::unique_lock lock(m);
    while (calls < kCalls && !stranded) {
        const int at = calls;
        lock.unlock();
        pool.setHurried(true);
        std::this_thread::yield();
        pool.setHurried(false);
        lock.lock();
        stranded = !progressed.wait_for(lock, std::chrono::seconds(60), [&] { return calls > at; });
    }
    lock.unlock();
    if (stranded) pool.setHurried(true);  // the normal pool then ends the stranded call
    caller.join();
    pool.setHurried(false);
    EXPECT_FALSE(stranded) << "a call waited for workers that had left it";
    EXPECT_EQ(wrong, 0);
}

TEST(ThreadPool, TheDefaultSizeIsTheEnvironmentsOnlyWhenItIsAPositiveNumber) {
    // Tests run side by side set the variable so that each takes a few cores;
    // anything but a positive number leaves the core count.
    auto& pool = ThreadPool::shared();
    const int original = pool.threadCount();
    const char* saved = std::getenv("MURNVALE_MODEL_THREADS");
    const std::string before = saved ? saved : "";
    // The CPUs this process may use, not the machine's: under taskset or a
    // cgroup's cpuset a pool of every CPU would wait for the ones it lacks.
    cpu_set_t usable;
    ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
    const int cores = std::min(CPU_COUNT(&usable), ThreadPool::kMostDefaultThreads);
    struct Case {
        const char* value;  // nullptr: unset
        int expected;
    };
    for (const Case c : {Case{"3", 3}, Case{"1", 1}, Case{"0", cores}, Case{"-2", cores}, Case{"two", cores},
                         Case{"4x", cores}, Case{"", cores}, Case{nullptr, cores}}) {
        if (c.value) ::setenv("MURNVALE_MODEL_THREADS", c.value, 1);
        else ::unsetenv("MURNVALE_MODEL_THREADS");
        pool.setThreadCount(0);
        EXPECT_EQ(pool.threadCount(), c.expected) << (c.value ? c.value : "(unset)");
    }
    // The idle class's pool takes every usable CPU, past the shared pool's limit.
    auto& idle = ThreadPool::background();
    const int idleBefore = idle.threadCount();
    idle.setThreadCount(0);
    EXPECT_EQ(idle.threadCount(), CPU_COUNT(&usable));
    idle.setThreadCount(idleBefore);
    // Narrowed to two CPUs (as taskset does), the default follows.
    if (CPU_COUNT(&usable) >= 2) {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &usable)) CPU_SET(cpu, &two), ++taken;
        ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
        ::unsetenv("MURNVALE_MODEL_THREADS");
        pool.setThreadCount(0);
        EXPECT_EQ(pool.threadCount(), 2);
        ASSERT_EQ(::sched_setaffinity(0, sizeof usable, &usable), 0);
    }
    if (saved) ::setenv("MURNVALE_MODEL_THREADS", before.c_str(), 1);
    else ::unsetenv("MURNVALE_MODEL_THREADS");
    pool.setThreadCount(original);
}

}  // namespace
}  // namespace murnvale::rt
