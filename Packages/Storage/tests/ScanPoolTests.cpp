// The scan pool hands every part of a run out exactly once, also to callers
// that run at the same time, passes a part's exception on only after the
// others returned, gives no slot of a shared run to two threads, and serves
// every query with the same threads; the first matches of a list searched on
// it keep the list's order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "murnvale/storage/testing/RandomVector.h"
#include "FirstMatches.h"
#include "ScanPool.h"
#include "VectorScan.h"

namespace murnvale::storage::testing {
namespace {

// How often each row and each part was visited by one run.
struct Visits {
    std::vector<std::atomic<int>> rows, parts;
    Visits(std::size_t n, unsigned p) : rows(n), parts(p) {}
    ScanPool::Body body() {
        return [this](unsigned part, std::size_t from, std::size_t to) {
            ++parts[part];
            for (std::size_t i = from; i < to; ++i) ++rows[i];
        };
    }
    bool eachOnce() const {
        for (const auto& r : rows)
            if (r != 1) return false;
        for (const auto& p : parts)
            if (p != 1) return false;
        return true;
    }
};

// More posted jobs than workers, each running scans of its own, as a search's
// lists do: none may wait for a part that nobody is left to take.
TEST(ScanPool, PostedJobsRunTheirOwnScans) {
    for (unsigned workers : {0u, 1u, 3u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        ScanPool pool(workers);
        constexpr int kJobs = 8;
        std::vector<std::unique_ptr<Visits>> visits;
        for (int j = 0; j < kJobs; ++j) visits.push_back(std::make_unique<Visits>(100, 4));
        std::mutex mutex;
        std::condition_variable finished;
        int done = 0;
        std::set<std::thread::id> threads;
        for (int j = 0; j < kJobs; ++j)
            pool.post([&, j] {
                pool.run(100, 4, visits[j]->body());
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
                ++done;
                finished.notify_all();
            });
        std::unique_lock lock(mutex);
        ASSERT_TRUE(finished.wait_for(lock, std::chrono::seconds(30), [&] { return done == kJobs; }));
        for (const auto& v : visits) EXPECT_TRUE(v->eachOnce());
        // Without workers a job runs on the caller; with them, never there.
        EXPECT_EQ(threads.count(std::this_thread::get_id()), workers == 0 ? 1u : 0u);
    }
}

TEST(ScanPool, EveryPartRunsOnceAndFailuresWaitForTheRest) {
    ScanPool pool(3);
    struct Case {
        std::size_t n;
        unsigned parts;
    };
    // No rows, fewer rows than parts, one part, more parts than threads.
    for (Case c : {Case{0, 4}, Case{10, 3}, Case{5, 8}, Case{100, 1}, Case{1000, 9}}) {
        SCOPED_TRACE(std::to_string(c.n) + " rows in " + std::to_string(c.parts) + " parts");
        Visits visits(c.n, c.parts);
        pool.run(c.n, c.parts, visits.body());
        EXPECT_TRUE(visits.eachOnce());
    }

    // Callers at the same time each get all of their own parts.
    std::vector<std::unique_ptr<Visits>> concurrent;
    for (int i = 0; i < 6; ++i) concurrent.push_back(std::make_unique<Visits>(4096, 4));
    {
        std::vector<std::jthread> callers;
        for (auto& v : concurrent)
            callers.emplace_back([&pool, &v] {
                for (int round = 0; round < 20; ++round) {
                    Visits once(4096, 4);
                    pool.run(4096, 4, once.body());
                    if (!once.eachOnce()) return;
                }
                pool.run(4096, 4, v->body());
            });
    }
    for (auto& v : concurrent) EXPECT_TRUE(v->eachOnce());

    std::atomic<int> returned = 0;
    EXPECT_THROW(pool.run(8, 8,
                          [&](unsigned part, std::size_t, std::size_t) {
                              if (part == 2) throw std::runtime_error("part failed");  // not-localized
                              std::this_thread::sleep_for(std::chrono::milliseconds(2));
                              ++returned;
                          }),
                 std::runtime_error);
    EXPECT_EQ(returned, 7);
}

// A shared run hands every block out once, and each slot to one thread at a
// time: a scan keeps its heaps per slot without a lock.
TEST(ScanPool, SharedBlocksGoOnceEachAndASlotStaysWithOneThread) {
    ScanPool pool(3);
    struct Case {
        std::size_t n, block;
        unsigned threads;
    };
    // No rows, a short last block, one thread, more threads than the pool has.
    for (Case c : {Case{0, 8, 4}, Case{1000, 64, 4}, Case{1000, 7, 1}, Case{4096, 16, 9}}) {
        SCOPED_TRACE(std::to_string(c.n) + " rows, blocks of " + std::to_string(c.block));
        std::vector<std::atomic<int>> rows(c.n);
        std::vector<std::atomic<int>> inside(c.threads);
        std::vector<std::set<std::thread::id>> owners(c.threads);
        std::mutex m;
        bool overlapped = false, tooLong = false;
        pool.share(c.n, c.block, c.threads, [&](unsigned slot, std::size_t from, std::size_t to) {
            ASSERT_LT(slot, c.threads);
            if (inside[slot]++ != 0) overlapped = true;
            {
                std::lock_guard lock(m);
                owners[slot].insert(std::this_thread::get_id());
                if (to - from > c.block) tooLong = true;
            }
            for (std::size_t i = from; i < to; ++i) ++rows[i];
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            --inside[slot];
        });
        for (const auto& r : rows) ASSERT_EQ(r, 1);
        EXPECT_FALSE(overlapped);
        EXPECT_FALSE(tooLong);
        for (const auto& o : owners) EXPECT_LE(o.size(), 1u);
    }
    std::atomic<int> returned = 0;
    EXPECT_THROW(pool.share(64, 8, 4,
                            [&](unsigned, std::size_t from, std::size_t) {
                                if (from == 16) throw std::runtime_error("block failed");  // not-localized
                                ++returned;
                            }),
                 std::runtime_error);
    EXPECT_EQ(returned, 7);
}

// The first matches of a list searched a block at a time side by side are
// the first ones in the list's order, as one thread finds them.
TEST(ScanPool, FirstMatchesBySideKeepTheListOrder) {
    constexpr std::size_t kBlock = 64, kItems = 64 * 37 + 5;
    std::vector<std::size_t> items(kItems);
    for (std::size_t i = 0; i < kItems; ++i) items[i] = i;
    struct Case {
        const char* what;
        std::size_t limit;
        std::function<bool(std::size_t)> matches;
    };
    const std::vector<Case> cases{
        {"none", 100, [](std::size_t) { return false; }},
        {"every item, the limit inside the first block", 10, [](std::size_t) { return true; }},
        {"more than the limit in every block", 100, [](std::size_t i) { return i % 3 == 0; }},
        {"a few a block, the limit reached blocks later", 50, [](std::size_t i) { return i % 61 == 0; }},
        {"fewer than the limit in all", 100, [](std::size_t i) { return i % 997 == 0; }},
        {"the last item alone", 100, [&](std::size_t i) { return i == kItems - 1; }},
        {"a limit of zero", 0, [](std::size_t) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto one = firstMatches(items, c.limit, 1, kBlock, c.matches);
        std::vector<std::uint32_t> expected;
        for (std::size_t i = 0; i < kItems && expected.size() < c.limit; ++i)
            if (c.matches(i)) expected.push_back(static_cast<std::uint32_t>(i));
        EXPECT_EQ(one, expected);
        for (unsigned threads : {2u, 8u}) EXPECT_EQ(firstMatches(items, c.limit, threads, kBlock, c.matches), expected);
    }
}

// The threads of this process by id and name.
std::map<std::string, std::string> threads() {
    std::map<std::string, std::string> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out[task.path().filename().string()] = name;
    }
    return out;
}

TEST(ScanPool, QueriesKeepTheSameThreads) {
    std::mt19937 rng(5);
    ScanMatrix matrix;
    for (int i = 0; i < 400; ++i) matrix.append(randomUnitVector(rng));
    const std::vector<std::uint8_t> group(matrix.size(), 0);
    const auto query = randomUnitVector(rng);
    const auto single = matrix.candidates(query.data(), group.data(), 1, 10, 1);

    std::set<pid_t> ran;
    std::mutex m;
    std::map<std::string, std::string> after;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(matrix.candidates(query.data(), group.data(), 1, 10, 4), single);
        ScanPool::shared().run(64, 4, [&](unsigned, std::size_t, std::size_t) {
            std::lock_guard lock(m);
            ran.insert(::gettid());
        });
        if (i == 0) after = threads();
    }
    const unsigned workers = ScanPool::shared().workers();
    EXPECT_LE(ran.size(), workers + 1u);
    std::size_t named = 0;
    for (const auto& [id, name] : after) named += name == "murnvale-scan";
    EXPECT_EQ(named, workers);
    EXPECT_EQ(threads(), after) << "a query started or ended threads";
}

}  // namespace
}  // namespace murnvale::storage::testing
