// Dispatch and the root and indexing-control actions.
#include "CoordinatorFixture.h"
#include "murnvale/platformmac/Bookmark.h"

namespace murnvale::indexcore::test {
namespace {

// Expected for a relative path, a plain file and a missing folder alike.
constexpr const char* kNotAccessible = "请选择可访问的本地目录；系统目录与云占位目录不支持";
constexpr const char* kOverlap = "该目录或其父子目录已经加入索引";

// All cases run against one coordinator with "DOCS" already stored, so a root wrongly accepted by
// an early case would also upset the later ones and the final comparison.
TEST_F(CoordinatorTest, AddRootRefusesWhatItMustAndStoresOneSpellingPerFolder) {
    auto& c = make();
    auto docs = folder("x/Docs");
    folder("x/Docs/a");
    folder("x/Docs2");
    folder("x/fresh");
    std::ofstream(root / "roots" / "x" / "file.txt") << "x";
    ASSERT_FALSE(addRoot("DOCS", docs).error);
    auto x = (root / "roots" / "x").string();

    struct Case {
        std::string label;
        std::optional<RootRecord> record;
        std::optional<std::string> error;
    };
    // A bookmark whose folder was replaced is stale.
    auto replaced = folder("x/replaced");
    // Taken before the rename, so that it refers to the folder that moves away and not to the new
    // one created under the same path.
    auto staleBookmark = Bookmark::create(replaced);
    fs::rename(replaced, root / "roots" / "x" / "moved");  // kept, so its inode cannot be reused
    folder("x/replaced");
    // Its path is that of "DOCS" and would overlap too; the expected message shows that the
    // enhanced source ID is refused first.
    RootRecord enhanced("E", docs);
    enhanced.enhancedSourceID = "documents";
    // The accepted cases come last. "Docs2" begins with the text "Docs" but is a sibling, so
    // overlap has to be judged by path components and not by string prefix. "F" can take "fresh"
    // only because "N12", which names the same folder, was refused before.
    std::vector<Case> cases{
        {"absent", std::nullopt, "未选择目录"},
        {"enhanced id", enhanced, "请在增强本地搜索中勾选来源"},
        {"inside", RootRecord("N1", docs + "/a"), kOverlap},
        {"around", RootRecord("N2", x), kOverlap},
        {"same, no bookmark", RootRecord("N3", docs), kOverlap},
        {"trailing slash", RootRecord("N4", docs + "/"), kOverlap},
        {"dot", RootRecord("N5", x + "/./Docs/a"), kOverlap},
        {"double slash", RootRecord("N6", x + "//Docs/a"), kOverlap},
        {"dot-dot", RootRecord("N7", x + "/fresh/../Docs"), kOverlap},
        {"relative", RootRecord("N8", "roots/x/fresh"), kNotAccessible},
        {"not a directory", RootRecord("N9", x + "/file.txt"), kNotAccessible},
        {"missing", RootRecord("N10", x + "/missing"), kNotAccessible},
        {"stale bookmark", RootRecord("N11", replaced, staleBookmark), "目录授权已失效，请重新选择"},
        {"unreadable bookmark", RootRecord("N12", x + "/fresh", Bytes("junk")), "目录授权无法读取，请重新选择"},
        {"sibling", RootRecord("S", x + "/Docs2"), std::nullopt},
        {"normalised", RootRecord("F", x + "/Docs2/../fresh/"), std::nullopt},
    };
    for (const auto& k : cases) {
        AgentRequest r("addRoot");
        r.root = k.record;
        auto reply = send(std::move(r));
        EXPECT_EQ(reply.error, k.error) << k.label;
        // A refusal still carries the status.
        EXPECT_TRUE(reply.status) << k.label;
    }
    std::map<std::string, std::string> stored;
    for (const auto& r : c.state().roots) stored[r.id] = r.path;
    // Comparing the whole map proves that no refused ID was stored and that "F" lost its detour:
    // "Docs2/../fresh/" is kept as "fresh".
    EXPECT_EQ(stored, (std::map<std::string, std::string>{{"DOCS", docs}, {"S", x + "/Docs2"}, {"F", x + "/fresh"}}));
    // One monitor per stored root, none left over from a refused one.
    EXPECT_EQ(c.roots().monitorCount(), 3u);
}

// The held scan of "BUSY" occupies the scanner, so the other two roots stay in the queue where
// their order can be seen.
TEST_F(CoordinatorTest, AddingTheSameFolderWithAFreshBookmarkRenewsAndRequeuesIt) {
    holdScans = true;
    auto& c = make();
    auto busy = folder("busy");
    auto docs = folder("docs");
    addRoot("BUSY", busy);
    ASSERT_FALSE(addRoot("DOCS", docs, Bookmark::create(docs)).error);
    addRoot("OTHER", folder("other"));
    EXPECT_EQ(queue(), (std::vector<std::string>{"DOCS", "OTHER"}));
    auto revision = c.searchRevision();

    // The new ID is not taken over: there are still three roots, and the renewed folder moves
    // behind "OTHER" under its old ID "DOCS".
    auto reply = addRoot("NEW-ID", docs, Bookmark::create(docs));
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(c.state().roots.size(), 3u);
    EXPECT_EQ(queue(), (std::vector<std::string>{"OTHER", "DOCS"}));
    EXPECT_GT(c.searchRevision(), revision);
    EXPECT_FALSE(c.context().accessed.empty());
}

// Two requests show the two halves of the action: without an ID it only cancels previews, with one
// it also ends the scan and drops the root.
TEST_F(CoordinatorTest, RemoveRootCancelsThePreviewsAndTheScanAndRequeuesTheRest) {
    holdScans = true;
    auto& c = make();
    auto a = folder("a");
    addRoot("A", a);
    addRoot("B", folder("b"));
    // The copy belongs to "B", which is never removed, so its cancellation shows that previews are
    // stopped whatever root they come from.
    auto pending = c.previews().beginLocalCopy("B");

    auto epoch = c.epoch();
    auto reply = send("removeRoot");  // no id: only the previews
    EXPECT_FALSE(reply.error);
    EXPECT_TRUE(pending.stop.stop_requested());
    // An unchanged epoch and "A" still active show that the running scan was left alone.
    EXPECT_EQ(c.epoch(), epoch);
    EXPECT_EQ(c.roots().activeRootID(), "A");

    // Set by hand so that the reset after the removal is visible; untouched values could not show
    // it.
    c.context().status.pending = 3;
    c.context().status.current = "a/x.txt";  // not-localized
    reply = sendID("removeRoot", "A");
    ASSERT_TRUE(reply.status);
    EXPECT_EQ(c.epoch(), epoch + 1);
    EXPECT_EQ(reply.status->roots.size(), 1u);
    EXPECT_EQ(c.roots().activeRootID(), "B");  // the queue started again with the rest
    EXPECT_EQ(reply.status->pending, 0);
    EXPECT_EQ(reply.status->current, "");
    EXPECT_EQ(c.roots().monitorCount(), 1u);
    EXPECT_FALSE(monitors.byPath.count(a));
}

// The steps build on each other: "A" is held in its scan and never appears in the queue until
// "rescan" puts it there.
TEST_F(CoordinatorTest, QueueControls) {
    holdScans = true;
    auto& c = make();
    addRoot("A", folder("a"));
    addRoot("B", folder("b"));
    addRoot("C", folder("c"));
    EXPECT_EQ(queue(), (std::vector<std::string>{"B", "C"}));

    // "pause" shows at once, even while a file is processed; the scan goes on.
    auto status = send("pause").status;
    EXPECT_TRUE(status->paused);
    EXPECT_EQ(status->current, "索引已暂停");
    EXPECT_TRUE(c.roots().scanRunning());

    // An unknown id changes nothing; a known one goes first.
    sendID("prioritize", "nobody");
    EXPECT_EQ(queue(), (std::vector<std::string>{"B", "C"}));
    sendID("prioritize", "C");
    EXPECT_EQ(queue(), (std::vector<std::string>{"C", "B"}));

    // "resume" during a scan only clears the flag.
    send("resume");
    EXPECT_FALSE(c.state().paused);
    EXPECT_EQ(queue(), (std::vector<std::string>{"C", "B"}));
    EXPECT_EQ(c.roots().activeRootID(), "A");

    // Queues the root being scanned as well, and the order is that of the stored roots again, so
    // the earlier priority of "C" is gone.
    send("rescan");
    EXPECT_EQ(queue(), (std::vector<std::string>{"A", "B", "C"}));

    // Paused, nothing new starts; "resume" with no scan and an empty queue queues every root.
    send("pause");
    // Ends the held scan while paused; "B" and "C" are waiting, yet neither may start.
    finishScan("A");
    EXPECT_FALSE(c.roots().scanRunning());
    sendID("removeRoot", "nobody");  // queue = all roots, scan stays off while paused
    EXPECT_FALSE(c.roots().scanRunning());
    send("resume");
    EXPECT_EQ(c.roots().activeRootID(), "A");
}

// Scans are not held at first, so the one started by addRoot() is over and the queue empty before
// "resume" is sent.
TEST_F(CoordinatorTest, ResumeWithNothingQueuedQueuesEveryRoot) {
    auto& c = make();
    addRoot("A", folder("a"));
    EXPECT_FALSE(c.roots().scanRunning());
    EXPECT_TRUE(queue().empty());
    // Held from here on, so that the scan started by "resume" is still active when it is checked.
    holdScans = true;
    send("resume");
    EXPECT_EQ(c.roots().activeRootID(), "A");
}

// A missing selection and an empty one differ: the first is refused, the second means that no
// enhanced source is wanted and removes those stored.
TEST_F(CoordinatorTest, EmptyEnhancedSelectionRemovesEnhancedRootsOnly) {
    auto& c = make();
    // The folder has to exist, since a source whose folder is missing is refused.
    fs::create_directories(home / "Documents");
    addRoot("A", folder("a"));
    AgentRequest r("setEnhancedSources");
    EXPECT_EQ(send(r).error, "请明确选择要保存的来源");

    r.enhancedSourceIDs = std::vector<std::string>{"documents"};
    auto added = send(r);
    ASSERT_FALSE(added.error) << *added.error;
    EXPECT_EQ(c.state().roots.size(), 2u);

    r.enhancedSourceIDs = std::vector<std::string>{};
    auto reply = send(r);
    EXPECT_FALSE(reply.error);
    // "A" was added by hand and must survive the empty selection.
    ASSERT_EQ(reply.status->roots.size(), 1u);
    EXPECT_EQ(reply.status->roots[0].id, "A");
}

// Both folders are marked unreadable but only "Documents" is created, so the two messages show
// that a missing folder is told apart from one that cannot be read.
TEST_F(CoordinatorTest, UnreadableEnhancedSourceIsNamedAndNothingIsStored) {
    auto& c = make();
    // The folder is named; one that is not there says so, with the Linux name of the folder.
    const std::string documents = (home / "Documents").string();
    const std::string music = (home / "Music").string();
    fs::create_directories(documents);
    unreadable.insert(documents);
    unreadable.insert(music);
    const std::pair<const char*, std::string> cases[] = {
        {"documents", "文档暂不可访问（" + documents + "）。请检查该文件夹及其读取权限，必要时重启 Orlivo 后重试"},
        {"music", "音乐文件夹不存在：" + music + "。请创建该文件夹，或选择其他位置后重试"},
    };
    for (const auto& [id, message] : cases) {
        AgentRequest r("setEnhancedSources");
        r.enhancedSourceIDs = std::vector<std::string>{id};
        auto reply = send(r);
        ASSERT_TRUE(reply.error) << id;
        EXPECT_EQ(*reply.error, message);
        EXPECT_EQ(reply.error->find("完全磁盘"), std::string::npos) << "Linux has no Full Disk Access";
    }
    // Neither refused selection may leave a root behind.
    EXPECT_TRUE(c.state().roots.empty());
}

// Names are matched exactly: "Status" is unknown while "status" is answered, and an empty name is
// refused like any other unknown one.
TEST_F(CoordinatorTest, DispatchTableGateAndUnknownNames) {
    auto& c = make();
    for (auto action : {"Status", "initialize", "bogus", ""}) {
        auto reply = send(action);
        EXPECT_EQ(reply.error, "不支持的代理请求") << action;
        EXPECT_TRUE(reply.status) << action;
    }
    auto ok = send("status");
    EXPECT_FALSE(ok.error);
    EXPECT_FALSE(ok.message);
    EXPECT_TRUE(ok.status);

    send("purge");
    // After the purge even "bogus" gets the purge message, so the gate stands before the lookup of
    // the name. Only "status" is shown to pass it.
    for (auto action : {"search", "addRoot", "activate", "loadModel", "workSources", "bogus"}) {
        auto reply = send(action);
        EXPECT_EQ(reply.error, "索引已清空，等待前台重新建立密钥。请重试清除或重启应用。") << action;
        EXPECT_TRUE(reply.status) << action;
    }
    EXPECT_FALSE(send("status").error);
    EXPECT_TRUE(c.purged());
}

// The callback writes to locals of this test by reference, so the reply has to arrive before the
// function returns.
TEST_F(CoordinatorTest, SubmitRepliesOnceFromAnyThread) {
    make();
    std::atomic<int> replies = 0;
    std::optional<AgentResponse> last;
    std::thread other([&] {
        coordinator->submit(AgentRequest("status"), [&](AgentResponse r) {
            last = std::move(r);
            ++replies;
        });
    });
    // Joined before the executor is driven, so the request has certainly been submitted by then.
    other.join();
    EXPECT_TRUE(executor.runUntil([&] { return replies == 1; }, kPatience));
    // Runs whatever is left, so that a second reply would be counted before the check for exactly
    // one.
    executor.runUntilIdle();
    EXPECT_EQ(replies, 1);
    ASSERT_TRUE(last && last->status);
    EXPECT_FALSE(last->error);
}

}  // namespace
}  // namespace murnvale::indexcore::test
