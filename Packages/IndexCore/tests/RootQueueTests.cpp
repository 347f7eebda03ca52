// Root lookup, folder notices and the scan queue, the enhanced-source access
// check, and real inotify monitors that ignore the agent's own writes.
#include <thread>

#include "CoordinatorFixture.h"
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/RootFolders.h"

namespace murnvale::indexcore::test {
namespace {

// Steps the scan queue by hand: with scans held, a root stays active until finishScan() ends it
// and the next one in the queue starts. Folder notices are fired through the fixture's monitors,
// time moves when a test advances `now`, and the readability of a folder is answered from a set
// the test edits. Epoch and search revision show whether a change cancelled running work or
// altered the results. The last test swaps the fixture's monitors for real ones.
constexpr const char* kIssue = "来源暂不可访问，请检查目录与访问权限；必要时重启 Orlivo。";

TEST_F(CoordinatorTest, SelectedRootIsTheInnermostByWholeComponents) {
    fs::create_directories(data);
    {
        // The roots are written through the database layer, and the inner scope closes that
        // connection before make() opens the same file. The key has to be the one the coordinator
        // uses.
        storage::IndexDatabase db(data / "index.sqlite", key(7));
        db.rootFolders().addRoot(RootRecord("D", "/data"));
        db.rootFolders().addRoot(RootRecord("P", "/data/photos"));
    }
    auto& c = make();
    struct Case {
        const char* file;
        const char* root;
    };
    // The root's own path counts as inside it, and dots are resolved first:
    // "/data/./photos/../photos/b.jpg" becomes "/data/photos/b.jpg". A path outside all roots
    // gives no root, written here as an empty id.
    for (auto [file, expected] : {Case{"/data/photos/2024/a.jpg", "P"}, Case{"/data/photography/a.jpg", "D"},
                                  Case{"/data/photos", "P"}, Case{"/data/./photos/../photos/b.jpg", "P"},
                                  Case{"/elsewhere/a.jpg", ""}}) {
        auto root = c.localFiles().selectedRoot(file);
        EXPECT_EQ(root ? root->id : "", expected) << file;
    }
}

TEST_F(CoordinatorTest, NoticesQueueARootOnceAndAgainDuringItsScan) {
    // Set before the roots are added, so that R1's scan stays open and R2 has to wait behind it.
    holdScans = true;
    auto& c = make();
    auto one = folder("one");
    auto two = folder("two");
    addRoot("R1", one);
    addRoot("R2", two);
    ASSERT_EQ(scanned, std::vector<std::string>{"R1"});
    EXPECT_EQ(queue(), std::vector<std::string>{"R2"});

    // Two notices for R2 leave one queue entry but raise the revision twice: the queue drops
    // duplicates, the revision counts notices.
    auto revision = c.searchRevision();
    monitors.fire(two);
    monitors.fire(two);
    executor.runUntilIdle();
    EXPECT_EQ(queue(), std::vector<std::string>{"R2"});
    EXPECT_EQ(c.searchRevision(), revision + 2);

    monitors.fire(one);  // changed while it is scanned: scanned once more afterwards
    executor.runUntilIdle();
    EXPECT_EQ(queue(), (std::vector<std::string>{"R2", "R1"}));

    // Progress values are planted here so that the reset at the end of the scan can be seen.
    c.context().status.pending = 4;
    c.context().status.current = "a.txt";  // not-localized
    finishScan("R1");
    EXPECT_EQ(scanned, (std::vector<std::string>{"R1", "R2"}));
    EXPECT_EQ(c.roots().activeRootID(), "R2");
    EXPECT_EQ(c.state().pending, 0);
    EXPECT_EQ(c.state().current, "");
    // R2 ends and R1 starts again because of the notice it got during its scan; when that ends
    // too, nothing is left to run.
    finishScan("R2");
    finishScan("R1");
    EXPECT_FALSE(c.roots().scanRunning());
    EXPECT_FALSE(c.state().running);
    EXPECT_FALSE(c.roots().activeRootID());

    // A notice for a removed root, or while purged, is ignored.
    c.roots().changed("nobody");
    EXPECT_TRUE(queue().empty());
}

// Replaces the readability check with one that counts its calls and fails for the folders a test
// lists as unreadable.
class EnhancedAccessTest : public CoordinatorTest {
protected:
    std::string documents() { return (home / "Documents").string(); }

    // An enhanced "documents" root, then an ordinary folder queued behind it.
    void setUpRoots() {
        fs::create_directories(documents());
        auto o = options();
        // The folder is compared as an exact string, so a test must insert the same text that
        // documents() returns.
        o.readableDirectory = [this](const std::string& folder) {
            ++probes;
            return !unreadable.count(folder);
        };
        coordinator = IndexCoordinator::create(executor, std::move(o));
        AgentRequest r("setEnhancedSources");
        r.enhancedSourceIDs = std::vector<std::string>{"documents"};
        auto reply = send(std::move(r));
        ASSERT_FALSE(reply.error) << *reply.error;
        // The coordinator chooses the root's id, so it is looked up by its source. No ordinary
        // folder is added here; tests that need one add it themselves.
        for (const auto& root : coordinator->state().roots)
            if (root.enhancedSourceID) enhancedID = root.id;
        ASSERT_FALSE(enhancedID.empty());
    }

    std::string enhancedID;
    int probes = 0;
};

TEST_F(EnhancedAccessTest, UnforcedChecksRunAtMostEveryTwoSeconds) {
    setUpRoots();
    auto& c = *coordinator;
    // Ten seconds take the clock clear of the check that switching the source on may have made.
    // The checks then fall at 10 s and 12 s, while the request at 11 s is answered without one.
    now = now.addingSeconds(10);
    int before = probes;
    send("status");
    now = now.addingSeconds(1);
    send("status");
    EXPECT_EQ(probes - before, 1);
    now = now.addingSeconds(1);
    send("status");
    EXPECT_EQ(probes - before, 2);

    // A forced check always runs and moves the next unforced one 2 s ahead.
    send("activate");
    EXPECT_EQ(probes - before, 3);
    // Only 1.5 s have passed since the forced check, so this request does not probe again.
    now = now.addingSeconds(1.5);
    send("status");
    EXPECT_EQ(probes - before, 3);

    // An unchanged set of issues leaves the revision alone.
    auto revision = c.searchRevision();
    // Enough time has passed for a check to run, but it finds the same empty set of issues, so
    // clients need not refresh their results.
    now = now.addingSeconds(5);
    send("status");
    EXPECT_EQ(c.searchRevision(), revision);
    EXPECT_EQ(c.state().enhancedSourceIssues, (std::map<std::string, std::string>{}));
}

TEST_F(EnhancedAccessTest, LosingAccessMidScanStopsItAndRegainingQueuesTheRootLast) {
    holdScans = true;
    setUpRoots();
    auto& c = *coordinator;
    // The later steps rely on this root being the one under scan; losing access to a root that is
    // not active would not move the epoch.
    ASSERT_EQ(c.roots().activeRootID(), enhancedID);
    auto other = folder("other");
    addRoot("R", other);
    EXPECT_EQ(queue(), std::vector<std::string>{"R"});

    c.context().status.pending = 12;
    c.context().status.current = "notes.md";  // not-localized
    auto epoch = c.epoch();
    auto revision = c.searchRevision();
    unreadable.insert(documents());
    // Three seconds pass the two-second limit, so the next status request really checks the
    // folder.
    now = now.addingSeconds(3);
    auto status = send("status").status;
    ASSERT_TRUE(status && status->enhancedSourceIssues);
    EXPECT_EQ(status->enhancedSourceIssues->at("documents"), kIssue);
    // The new epoch is what makes the running scan outdated.
    EXPECT_EQ(c.epoch(), epoch + 1);
    EXPECT_EQ(c.searchRevision(), revision + 1);
    EXPECT_EQ(status->pending, 0);
    EXPECT_EQ(status->current, "");
    EXPECT_EQ(c.roots().activeRootID(), "R");  // the next root took over
    EXPECT_EQ(scanned.back(), "R");

    // The cancelled scan ending late touches nothing.
    finishScan(enhancedID);
    // R took over when access was lost, so the late end of the old scan must neither clear R nor
    // start another root.
    EXPECT_EQ(c.roots().activeRootID(), "R");
    EXPECT_TRUE(c.state().running);

    // Queued while blocked: dropped when its turn comes, never scanned.
    send("rescan");
    EXPECT_EQ(queue(), (std::vector<std::string>{enhancedID, "R"}));
    // The blocked root is first in the queue and is skipped, so the second entry, R, starts at
    // once and the queue is empty.
    finishScan("R");
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(c.roots().activeRootID(), "R");
    finishScan("R");
    EXPECT_FALSE(c.roots().scanRunning());

    unreadable.clear();
    now = now.addingSeconds(3);
    send("status");
    EXPECT_TRUE(c.state().enhancedSourceIssues->empty());
    // Access is back and nothing else is running, so the root is queued and its scan starts
    // straight away.
    EXPECT_EQ(c.roots().activeRootID(), enhancedID);
}

TEST_F(EnhancedAccessTest, ALoadForgetsTheCancelledScanSoALaterAccessLossCannotOvertakeIt) {
    holdScans = true;
    setUpRoots();
    auto& c = *coordinator;
    ASSERT_EQ(c.roots().activeRootID(), enhancedID);
    c.context().status.pending = 7;
    c.context().status.current = "notes.md";  // not-localized

    runtime->close("load");
    AgentRequest request("loadModel");
    request.path = "/models/m";
    auto pending = begin(std::move(request));
    ASSERT_TRUE(waitAtGate("load"));
    // The load cancels the scan and must also clear the active root. If the id stayed, losing
    // access to that folder would raise the epoch and cancel the load.
    EXPECT_FALSE(c.roots().activeRootID());
    EXPECT_FALSE(c.state().running);
    EXPECT_EQ(c.state().pending, 0);
    EXPECT_EQ(c.state().current, "");

    auto epoch = c.epoch();
    unreadable.insert(documents());
    now = now.addingSeconds(3);
    send("status");
    EXPECT_EQ(c.epoch(), epoch);  // no scan of that root runs: nothing to overtake
    runtime->open("load");
    auto reply = finish(pending);
    EXPECT_FALSE(reply.error);
    EXPECT_TRUE(reply.status->semanticReady);
}

TEST_F(EnhancedAccessTest, PendingPreviewsOfABlockedRootAreCancelled) {
    setUpRoots();
    auto& c = *coordinator;
    addRoot("R", folder("other"));
    auto enhanced = c.previews().beginLocalCopy(enhancedID);
    auto plain = c.previews().beginLocalCopy("R");
    // An empty set of blocked roots cancels nothing, so both copies are still running before the
    // real check.
    c.previews().cancelPendingLocalPreviews(std::set<std::string>{});
    EXPECT_FALSE(enhanced.stop.stop_requested());
    unreadable.insert(documents());
    // The check is forced, so the clock need not be advanced.
    c.roots().refreshEnhancedAccess(true);
    EXPECT_TRUE(enhanced.stop.stop_requested());
    EXPECT_FALSE(plain.stop.stop_requested());
}

TEST_F(CoordinatorTest, RealMonitorsQueueATouchedRootButNotTheAgentsOwnWrites) {
    auto tree = folder("tree");
    // The folder must be changed before options() is called, so that the coordinator is built with
    // the nested location.
    data = fs::path(tree) / "data";  // the data folder lies inside the root
    auto o = options();
    // Without a factory the coordinator uses real monitors instead of the fixture's.
    o.monitorFactory = nullptr;
    o.unwatchedFolders = {root / "cache"};
    coordinator = IndexCoordinator::create(executor, std::move(o));
    auto reply = addRoot("T", tree);
    ASSERT_FALSE(reply.error) << *reply.error;
    ASSERT_EQ(coordinator->roots().monitorCount(), 1u);
    ASSERT_EQ(scanned.size(), 1u);

    // Database writes and other files in the data folder: nothing for 1.5 s past the monitor's window.
    for (int i = 0; i < 3; ++i) coordinator->database().setSetting("probe", std::to_string(i));  // not-localized
    std::ofstream(data / "scratch") << "x";
    // The condition is expected to stay false, so this waits the full 2.5 s; a shorter wait could
    // miss a late notice.
    executor.runUntil([&] { return scanned.size() > 1; }, std::chrono::milliseconds(2500));
    EXPECT_EQ(scanned.size(), 1u);

    // The counterpart to the silence above: a file in the same root but outside the data folder
    // does start a second scan, so the monitor was working all along.
    std::ofstream(fs::path(tree) / "new.txt") << "hello";
    EXPECT_TRUE(executor.runUntil([&] { return scanned.size() == 2; }, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace murnvale::indexcore::test
