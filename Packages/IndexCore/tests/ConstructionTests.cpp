// Construction, the data folder and its lock, teardown and the epoch rule.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "CoordinatorFixture.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/RootFolders.h"

namespace murnvale::indexcore::test {
namespace {

// Checks what building an IndexCoordinator leaves in its data folder and what a failed build or a
// teardown gives back. The tests build through the fixture's make(), or through create() with
// edited options, and seed the folder or the database first when they need an earlier state.
// Reopening the same folder works after the fixture's pointer is reset, because a live coordinator
// holds agent.lock. The last test sends requests and asks checkIndexAccess which remembered epochs
// still count. modeOf reads with lstat, so a link would report its own mode and not its target's.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST_F(CoordinatorTest, CreatesPrivateDataFolderLockAndIndexAndDropsOldPreviews) {
    fs::create_directories(data / "CloudPreviews" / "old");
    std::ofstream(data / "CloudPreviews" / "old" / "copy.pdf") << "x";
    // create_directories leaves the mode to the umask, so the folder is narrowed to 0700 by hand
    // before the coordinator sees it.
    fs::permissions(data, fs::perms::owner_all);

    auto& c = make();
    EXPECT_FALSE(fs::exists(data / "CloudPreviews"));
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data / "agent.lock"), 0600u);
    EXPECT_EQ(modeOf(data / "index.sqlite"), 0600u);
    // SQLite keeps these side files only at times, so a missing one is accepted and a present one
    // must be private.
    for (auto name : {"index.sqlite-wal", "index.sqlite-shm"})
        if (fs::exists(data / name)) EXPECT_EQ(modeOf(data / name), 0600u) << name;

    auto status = c.context().currentStatus();
    ASSERT_TRUE(status.searchRevision);
    EXPECT_NE(*status.searchRevision, 0u);
    EXPECT_EQ(*status.searchRevision, c.searchRevision());
    EXPECT_FALSE(status.running);
}

TEST_F(CoordinatorTest, FreshDataFolderIsCreatedPrivate) {
    // options() copies data when make() runs, so the path has to be changed before that call.
    data = root / "a" / "b" / "data";
    make();
    EXPECT_EQ(modeOf(data), 0700u);
}

TEST_F(CoordinatorTest, FirstStatusHoldsTheStoredRootsAndCount) {
    fs::create_directories(data);
    {
        // The block closes this connection before make() opens the same file. The key must match
        // the one in options(), or create() would throw.
        storage::IndexDatabase db(data / "index.sqlite", key(7));
        // B goes in before A, while the state must list A first, so plain insertion order would
        // fail.
        db.rootFolders().addRoot(RootRecord("B", "/b/root"));
        db.rootFolders().addRoot(RootRecord("A", "/a/root"));
        db.indexedFiles().publish("f1", "A", "/a/root/x.txt", "v1", "s1", {}, std::nullopt, std::nullopt);
    }
    auto& c = make();
    ASSERT_EQ(c.state().roots.size(), 2u);
    EXPECT_EQ(c.state().roots[0].id, "A");
    EXPECT_EQ(c.state().roots[1].id, "B");
    EXPECT_EQ(c.state().indexed, 1);
    EXPECT_EQ(c.roots().monitorCount(), 0u);  // construction starts nothing
    EXPECT_TRUE(scanned.empty());
}

TEST_F(CoordinatorTest, SecondCoordinatorOnTheFolderIsRefusedUntilTheFirstIsGone) {
    make();
    try {
        // The result is not stored, so the first coordinator stays in the fixture's pointer and
        // keeps its lock.
        IndexCoordinator::create(executor, options());
        FAIL() << "a second coordinator took the lock";
    } catch (const MurnvaleError& e) {
        EXPECT_EQ(e.message(), "索引已被另一个代理使用");
    }
    coordinator.reset();
    EXPECT_NO_THROW(make());
}

TEST_F(CoordinatorTest, FailureAfterTheOpenReleasesTheLock) {
    // The hook throws once the index is open, so create() fails at a point where the lock is
    // already taken.
    seam->afterOpen = [] { throw MurnvaleError("向量空间无效"); };
    EXPECT_THROW(IndexCoordinator::create(executor, options()), MurnvaleError);
    // An flock belongs to the open file description, so this second descriptor would conflict with
    // a leftover lock even inside one process. LOCK_NB makes that conflict an error instead of a
    // hang.
    int fd = ::open((data / "agent.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    // options() hands out the same seam object each time, so the hook must be cleared or make()
    // would throw again.
    seam->afterOpen = nullptr;
    EXPECT_NO_THROW(make());
}

TEST_F(CoordinatorTest, WrongKeyFailsAndKeySourceIsAskedOnlyWithoutAKey) {
    make();
    coordinator.reset();

    auto o = options();
    o.key.reset();
    std::vector<std::pair<std::string, bool>> asked;
    o.keySource = [&](const std::string& account, bool create) {
        asked.emplace_back(account, create);
        return key(7);
    };
    coordinator = IndexCoordinator::create(executor, std::move(o));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first.size(), 64u);
    EXPECT_FALSE(asked[0].second);  // an index exists: never a new key
    coordinator.reset();

    auto wrong = options();
    // key(9) is 32 bytes like key(7), so the refusal comes from the key's content and not from its
    // length.
    wrong.key = key(9);
    EXPECT_THROW(IndexCoordinator::create(executor, std::move(wrong)), MurnvaleError);
}

TEST_F(CoordinatorTest, CheckIndexAccessFollowsTheEpochRule) {
    // A scan that starts now parks at its gate until TearDown releases it.
    holdScans = true;
    auto& c = make();
    auto docs = folder("docs");
    addRoot("R", docs);
    fs::create_directories(home / "Documents");

    struct Step {
        const char* name;
        std::function<void()> run;
    };
    // Even requests with little to do must move the epoch: an empty source list, or the removal of
    // an id that was never added.
    std::vector<Step> steps{
        {"setEnhancedSources", [&] {
             AgentRequest r("setEnhancedSources");
             r.enhancedSourceIDs = std::vector<std::string>{};
             send(std::move(r));
         }},
        {"removeRoot", [&] { sendID("removeRoot", "nothing"); }},
        {"loadModel", [&] {
             AgentRequest r("loadModel");
             r.path = "/models/m";
             send(std::move(r));
         }},
        {"unloadModel", [&] { send("unloadModel"); }},
    };
    for (const auto& step : steps) {
        std::int64_t remembered = c.epoch();
        step.run();
        EXPECT_GT(c.epoch(), remembered) << step.name;
        EXPECT_THROW(c.context().checkIndexAccess(remembered), OperationCancelled) << step.name;
        EXPECT_NO_THROW(c.context().checkIndexAccess(c.epoch())) << step.name;
        // Without an epoch there is nothing to compare, so the check passes until a stop request
        // or a purge, as tested below.
        EXPECT_NO_THROW(c.context().checkIndexAccess(std::nullopt)) << step.name;
    }

    for (auto action : {"status", "pause", "resume", "rescan", "activate"}) {
        std::int64_t remembered = c.epoch();
        send(action);
        EXPECT_NO_THROW(c.context().checkIndexAccess(remembered)) << action;
    }

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(c.context().checkIndexAccess(std::nullopt, stop.get_token()), OperationCancelled);

    // Purge comes last because afterwards even the current epoch is refused, so no earlier step
    // could pass after it.
    std::int64_t beforePurge = c.epoch();
    send("purge");
    EXPECT_GT(c.epoch(), beforePurge);
    EXPECT_THROW(c.context().checkIndexAccess(std::nullopt), OperationCancelled);
    EXPECT_THROW(c.context().checkIndexAccess(c.epoch()), OperationCancelled);
}

}  // namespace
}  // namespace murnvale::indexcore::test
