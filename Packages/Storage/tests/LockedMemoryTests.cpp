// SQLite's memory pool: every size SQLite asks for, blocks wiped when freed,
// kept locked, and blocks moving between threads without being lost or
// handed out twice.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "LockedMemory.h"
#include "TestSupport.h"

namespace murnvale::storage::testing {
namespace {

using namespace detail;

// A test of the wiring, not of the pool itself: memory taken through SQLite's public calls has to
// come from the locked allocator, which the equal sizes below show.
TEST(LockedMemory, IsSqlitesAllocator) {
    ASSERT_TRUE(lockedMemoryInUse());
    void* p = sqlite3_malloc(300);
    ASSERT_NE(p, nullptr);
    // sqlite3_msize asks the configured allocator for the size, so both sides give the rounded
    // size of the block and not the 300 bytes asked for.
    EXPECT_EQ(sqlite3_msize(p), static_cast<sqlite3_uint64>(lockedSize(p)));
    sqlite3_free(p);
}

TEST(LockedMemory, EverySizeRoundsUpKeepsItsBytesAndIsWipedWhenFreed) {
    // Each class edge, a page with its header, the largest pooled block and beyond it.
    for (int bytes : {1, 15, 16, 17, 112, 113, 144, 145, 1000, 4096, 4296, 65520, 65521, 200000}) {
        SCOPED_TRACE(bytes);
        const int rounded = lockedRoundup(bytes);
        EXPECT_GE(rounded, bytes);
        // Rounding must settle in one step, so that asking for a size already rounded does not
        // grow it again.
        EXPECT_EQ(lockedRoundup(rounded), rounded);
        auto* p = static_cast<unsigned char*>(lockedMalloc(bytes));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(lockedSize(p), rounded);
        // Fills the whole rounded block, past the bytes asked for, because SQLite may use all that
        // the size function reports.
        std::memset(p, 0xab, static_cast<std::size_t>(rounded));

        // The new size is never above the old one: 1 gives 1, 17 gives 9 and 200000 gives 100001.
        EXPECT_EQ(lockedRealloc(p, bytes / 2 + 1), p) << "a smaller size keeps the block";
        // One byte more than the block holds, so it cannot be met in place by the same size. The
        // old pointer is not used after this, only the grown one.
        auto* grown = static_cast<unsigned char*>(lockedRealloc(p, rounded + 1));
        ASSERT_NE(grown, nullptr);
        EXPECT_GE(lockedSize(grown), rounded + 1);
        for (int i = 0; i < rounded; ++i) ASSERT_EQ(grown[i], 0xab) << "at " << i;

        std::memset(grown, 0xcd, static_cast<std::size_t>(lockedSize(grown)));
        // Read before the free, since a freed block can no longer be asked for its size.
        const int held = lockedSize(grown);
        lockedFree(grown);
        // Reading an unmapped block would crash. The entry of 65520 bytes ends here too: it has
        // grown to at least 65521, and with 16 added that is over 65536.
        if (held + 16 > 64 * 1024) continue;  // unmapped when freed
#if defined(__SANITIZE_ADDRESS__)
        // The check below reads memory after its free, which AddressSanitizer reports where the
        // block is poisoned. The range is opened for that loop and closed again right after it.
        ASAN_UNPOISON_MEMORY_REGION(grown, held);
#endif
        for (int i = 0; i < held; ++i) ASSERT_EQ(grown[i], 0) << "freed byte " << i << " not wiped";
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(grown, held);
#endif
    }
}

TEST(LockedMemory, BlocksFreedOnOtherThreadsAreNeverHandedOutTwice) {
    // Each thread allocates blocks stamped with its own pattern and hands them to the next thread to free,
    // so the shared lists fill and drain while every thread allocates.
    constexpr int kThreads = 6, kRounds = 40, kBlocks = 300;
    std::vector<std::vector<unsigned char*>> handed(kThreads);
    std::vector<std::mutex> locks(kThreads);
    std::vector<std::thread> threads;
    // Threads only count damage here, and the one expectation on it runs after all of them have
    // been joined.
    std::atomic<int> corrupt{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Seeded by thread number, so each thread asks for the same sizes on every run, though
            // the interleaving differs.
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int round = 0; round < kRounds; ++round) {
                std::vector<unsigned char*> mine;
                for (int i = 0; i < kBlocks; ++i) {
                    // Gives 8 to 6007 bytes. Even the smallest holds the stamp at 0, the length at
                    // 1 to 4 and an untouched stamp at 7.
                    const int bytes = 8 + static_cast<int>(rng() % 6000);
                    auto* p = static_cast<unsigned char*>(lockedMalloc(bytes));
                    // The stamps are 1 to 6 and never 0, so a block wiped while still held cannot
                    // pass for a stamped one.
                    std::memset(p, t + 1, static_cast<std::size_t>(bytes));
                    p[0] = static_cast<unsigned char>(t + 1);
                    // Copied with memcpy because offset 1 is not aligned for an int.
                    std::memcpy(p + 1, &bytes, sizeof bytes);
                    mine.push_back(p);
                }
                // Still ours, whole: no other thread got any of them.
                for (unsigned char* p : mine) {
                    int bytes = 0;
                    std::memcpy(&bytes, p + 1, sizeof bytes);
                    // A block held by two threads would carry the other's stamp at one end or the
                    // other, or a length that leads to the wrong last byte.
                    if (p[0] != t + 1 || p[bytes - 1] != t + 1) ++corrupt;
                }
                std::vector<unsigned char*> theirs;
                {
                    std::lock_guard lock(locks[(t + 1) % kThreads]);
                    handed[(t + 1) % kThreads].swap(theirs);
                    handed[(t + 1) % kThreads] = std::move(mine);
                }
                for (unsigned char* p : theirs) lockedFree(p);
            }
        });
    for (auto& thread : threads) thread.join();
    // The lists of the last round are still in their slots, and are freed here once no thread can
    // touch them.
    for (auto& list : handed)
        for (unsigned char* p : list) lockedFree(p);
    EXPECT_EQ(corrupt.load(), 0);
}

TEST(LockedMemory, TheIndexsMemoryIsLocked) {
    rlimit limit{};
    ::getrlimit(RLIMIT_MEMLOCK, &limit);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 4u << 20) GTEST_SKIP() << "locking is limited here";
    TempFolder dir;
    RawDatabase db(dir.path() / "index.db", testKey());
    // A large row makes SQLite take pages from the pool. The database stays open while the status
    // is read, so its memory is still in use.
    db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(randomblob(100000));");
    std::ifstream status("/proc/self/status");
    std::string line;
    // Stays at -1 if the line is missing, which fails the expectation instead of passing for a
    // count.
    long lockedKiB = -1;
    while (std::getline(status, line))
        if (line.rfind("VmLck:", 0) == 0) lockedKiB = std::stol(line.substr(6));
    // The kernel gives this figure in kB for the whole process, so 1024 means at least 1 MiB
    // locked.
    EXPECT_GE(lockedKiB, 1024) << "no slab of SQLite's memory is locked";
}

}  // namespace
}  // namespace murnvale::storage::testing
