// The root scan on real folders and a real index: what the walk lists and
// skips, its limits, the order of files, unchanged files (confirmed together)
// and the embedding-only pass, failures, files that vanish before their turn,
// removal of vanished rows, the waits for pause, battery and heat, requests
// answered while a long walk runs, and the work done ahead of the current
// file (export versions taken early, the next file parsed during embedding).
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "ScanFixture.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/testing/IndexProbe.h"
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/LocalSearch.h"
#include "murnvale/storage/RootFolders.h"

namespace murnvale::indexcore::test {
namespace {

constexpr const char* kPaused = "已暂停";
constexpr const char* kWaitingForPower = "等待接电或温度恢复";

TEST_F(ScanTest, WalkListsRegularFilesAndPackagesOnly) {
    auto& c = makeScanning();
    fs::path r = folder("walk");
    write(r / "notes.txt");
    write(r / "sub" / "deep.md");
    write(r / ".hidden");
    write(r / ".secret" / "inside.txt");
    write(r / "x.pages" / "Index.xml");
    write(r / "x.pages" / "Data" / "a.jpg");
    fs::create_symlink(r / "notes.txt", r / "link.txt");
    ASSERT_EQ(::mkfifo((r / "pipe.txt").c_str(), 0600), 0);  // opening it would block the walk
    write(r / "bad\xff.txt");

    addRoot("R", r.string());
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(seenNames(), (std::vector<std::string>{"notes.txt", "deep.md", "x.pages"}));
    // The link (refused by the file policy) and the name that is not UTF-8; hidden entries are not counted.
    EXPECT_EQ(c.state().skipped, 2);
    EXPECT_FALSE(c.state().lastError);
    EXPECT_EQ(c.state().indexed, 3);
    auto status = send("status");
    ASSERT_TRUE(status.status);
    EXPECT_NO_THROW(json::encode(*status.status));
}

TEST_F(ScanTest, OwnWritesNeverQueueARootThatHoldsTheDataFolder) {
    auto o = scanOptions();
    o.monitorFactory = nullptr;  // real inotify monitors
    auto& c = makeScanning(std::move(o));
    write(root / "notes.txt");
    addRoot("R", root.string());  // the parent of the data folder
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(seenNames(), std::vector<std::string>{"notes.txt"});
    EXPECT_GE(c.state().skipped, 1);  // the index and the lock inside the data folder

    // The scan's own index writes must not bring it back.
    auto revision = c.searchRevision();
    executor.runUntil([] { return false; }, std::chrono::seconds(3));
    EXPECT_EQ(c.searchRevision(), revision);
    EXPECT_FALSE(c.roots().scanRunning());
    EXPECT_EQ(seen.size(), 1u);

    // A file of the user's still does.
    write(root / "new.txt");
    EXPECT_TRUE(executor.runUntil([&] { return seen.size() == 2; }, std::chrono::seconds(5)));
    EXPECT_TRUE(runToIdle());
}

TEST_F(ScanTest, AudioAndVideoComeLastEachGroupByPath) {
    makeScanning();
    fs::path r = folder("order");
    for (auto name : {"a.mp4", "b.txt", "c.mp3", "a.txt"}) write(r / name);
    addRoot("R", r.string());
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(seenNames(), (std::vector<std::string>{"a.txt", "b.txt", "a.mp4", "c.mp3"}));
    EXPECT_EQ(seen.at(0).version.rfind(FilePolicy::version(seen.at(0).path), 0), 0u);
    EXPECT_EQ(seen.at(0).id, FilePolicy::identity(seen.at(0).path));
    EXPECT_EQ(seen.at(0).scanID.size(), 36u);
}

TEST_F(ScanTest, ByteLimitCountsLogicalSizes) {
    constexpr std::int64_t kHalf = 107'374'182'400;  // two of them: exactly 200 × 2^30
    battery = true;
    auto& c = makeScanning();
    fs::path r = folder("sparse");
    for (auto name : {"a.bin", "b.bin"}) {
        touchFile(r / name);
        fs::resize_file(r / name, kHalf);
    }
    addRoot("R", r.string());
    ASSERT_TRUE(executor.runUntil([&] { return c.state().current == kWaitingForPower; }, kPatience));
    EXPECT_EQ(c.state().pending, 2);
    EXPECT_FALSE(c.state().lastError);
    sendID("removeRoot", "R");

    write(r / "c.bin", "1");
    battery = false;
    addRoot("R2", r.string());
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(c.state().lastError, "目录超过 200 GB，请先选择一个较小的子目录");
    EXPECT_TRUE(seen.empty());
}

TEST_F(ScanTest, UnchangedFilesAreConfirmedOrEmbeddedAgain) {
    auto& c = makeScanning();
    fs::path r = folder("same");
    write(r / "a.txt", "alpha");
    write(r / "b.txt", "beta");
    addRoot("R", r.string());
    ASSERT_TRUE(runToIdle());
    ASSERT_EQ(seen.size(), 2u);
    auto revision = c.searchRevision();

    // No model: the files are only touched, and a complete scan keeps their rows.
    seen.clear();
    send("rescan");
    ASSERT_TRUE(runToIdle());
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(c.state().indexed, 2);
    EXPECT_GT(c.searchRevision(), revision);

    // A model whose space holds no complete pass: the embedding-only pass, without publishing.
    AgentRequest load("loadModel");
    load.path = "/models/m";
    send(load);
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(seenNames(), (std::vector<std::string>{"a.txt", "b.txt"}));
    for (const auto& f : seen) {
        EXPECT_TRUE(f.embeddingOnly);
        EXPECT_EQ(f.space, std::string(testing::WordHashRuntime::kDefaultSpaceID));
    }

    // Once the pass is complete in that space, nothing more.
    for (const auto& f : seen) c.database().indexedFiles().markSemanticComplete(f.id, *f.space);
    seen.clear();
    send("rescan");
    ASSERT_TRUE(runToIdle());
    EXPECT_TRUE(seen.empty());

    // A touched file is changed again.
    write(r / "a.txt", "alpha two");
    send("rescan");
    ASSERT_TRUE(runToIdle());
    ASSERT_EQ(seenNames(), std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(seen[0].embeddingOnly);
}

TEST_F(ScanTest, UnchangedFilesAreConfirmedTogether) {
    auto& c = makeScanning();
    fs::path r = folder("many");
    for (int i = 0; i < 600; ++i) touchFile(r / (std::to_string(i) + ".txt"));
    addRoot("R", r.string());
    ASSERT_TRUE(runToIdle());
    ASSERT_EQ(c.state().indexed, 600);

    // A renamed file keeps identity and version: it is only touched, under its new name.
    fs::rename(r / "7.txt", r / "renamed.txt");
    // A touch that fails makes that one file a failure, whatever batch it was in.
    storage::testing::IndexProbe inspection(c.database());
    inspection.refuseFileUpdates("9.txt");
    const int asked = runtime->calls("spaceID");
    seen.clear();
    send("rescan");
    ASSERT_TRUE(runToIdle());
    EXPECT_TRUE(seen.empty());
    EXPECT_LE(runtime->calls("spaceID") - asked, 4);  // once per batch, not per file

    std::vector<std::string> failed;
    for (const auto& [path, message] : c.context().fileFailures("R")) {
        failed.push_back(paths::lastComponent(path));
        // The reason names its file; the SQLite code stays in the log.
        EXPECT_EQ(message, "部分文件未完成：9.txt：索引数据库操作未完成，请重试；如果问题持续，请重启 Orlivo。");
    }
    EXPECT_EQ(failed, std::vector<std::string>{"9.txt"});
    {
        // Every other row carries the new scan token; the incomplete scan deleted nothing.
        auto [scans, files] = inspection.scanTokensExcept("9.txt");
        EXPECT_EQ(scans, 1);
        EXPECT_EQ(files, 599);
    }
    EXPECT_EQ(c.state().indexed, 600);
    auto found = c.database().localSearch().filename("renamed", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, (r / "renamed.txt").string());
}

TEST_F(ScanTest, FailuresAndVanishedFiles) {
    struct Case {
        const char* name;
        // What happens while a.txt is processed (b.txt, c.txt and sub/d.txt follow).
        std::function<void(const fs::path& root)> during;
        std::vector<std::string> failed;  // names in failedFiles
        std::vector<std::string> rows;    // names whose rows remain
    };
    const std::vector<Case> cases = {
        // Deleted before its turn: no failure, and the complete scan drops its row.
        {"deleted before its turn", [](const fs::path& r) { fs::remove(r / "b.txt"); }, {}, {"a.txt", "c.txt", "d.txt"}},
        {"folder gone before its turn", [](const fs::path& r) { fs::remove_all(r / "sub"); }, {},
         {"a.txt", "b.txt", "c.txt"}},
        // A real failure: recorded, and the incomplete scan keeps the row of a vanished file.
        {"parser failure",
         [](const fs::path& r) {
             fs::remove(r / "b.txt");
             throw MurnvaleError("图片无法解码");
         },
         {"a.txt"}, {"a.txt", "b.txt", "c.txt", "d.txt"}},
        // The failing file itself vanished while it was processed.
        {"vanished while processed",
         [](const fs::path& r) {
             fs::remove(r / "a.txt");
             throw MurnvaleError("文件已移除或不可访问");
         },
         {}, {"b.txt", "c.txt", "d.txt"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto& c = makeScanning();
        fs::path r = folder(tc.name);
        std::map<std::string, fs::path> files{
            {"a.txt", r / "a.txt"}, {"b.txt", r / "b.txt"}, {"c.txt", r / "c.txt"}, {"d.txt", r / "sub" / "d.txt"}};
        std::map<std::string, std::string> ids;
        for (const auto& [name, path] : files) {
            write(path, name);
            ids[name] = FilePolicy::identity(path.string());
        }
        addRoot("R", r.string());
        ASSERT_TRUE(runToIdle());
        ASSERT_EQ(c.state().indexed, 4);

        write(r / "a.txt", "changed");
        write(r / "c.txt", "changed");
        seen.clear();
        bool ran = false;
        onProcess = [&](const Scanned& f) {
            if (paths::lastComponent(f.path) != "a.txt" || ran) return;
            ran = true;
            tc.during(r);
        };
        send("rescan");
        ASSERT_TRUE(runToIdle());
        onProcess = nullptr;

        std::vector<std::string> failed;
        for (const auto& [path, message] : c.context().fileFailures("R")) {
            failed.push_back(paths::lastComponent(path));
            EXPECT_EQ(message, "部分文件未完成：" + paths::lastComponent(path) + "：图片无法解码");
        }
        EXPECT_EQ(failed, tc.failed);
        EXPECT_EQ(c.state().lastError.has_value(), !tc.failed.empty());
        std::vector<std::string> rows;
        for (const auto& [name, id] : ids)
            if (c.database().indexedFiles().storedVersion(id)) rows.push_back(name);
        EXPECT_EQ(rows, tc.rows);
        // c.txt was still processed after whatever happened to a.txt and b.txt.
        EXPECT_EQ(seenNames(), (std::vector<std::string>{"a.txt", "c.txt"}));
        EXPECT_EQ(c.state().pending, 0);

        sendID("removeRoot", "R");
        coordinator.reset();
        executor.runUntilIdle();
        seen.clear();
    }
}

TEST_F(ScanTest, AFailureIsForgottenOnceTheFileIsGoneOrIndexed) {
    auto& c = makeScanning();
    fs::path r = folder("forget");
    write(r / "a.txt", "a");
    write(r / "b.txt", "b");
    onProcess = [](const Scanned&) { throw MurnvaleError("图片无法解码"); };
    addRoot("R", r.string());
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(c.context().fileFailures("R").size(), 2u);

    onProcess = nullptr;
    fs::remove(r / "a.txt");
    send("rescan");
    ASSERT_TRUE(runToIdle());
    // a.txt is gone from the list; b.txt was processed again (its entry is the pipeline's to clear).
    auto failed = c.context().fileFailures("R");
    EXPECT_EQ(failed.count((r / "a.txt").string()), 0u);
}

TEST_F(ScanTest, CompleteScanRemovesExactlyTheVanishedRows) {
    auto& c = makeScanning();
    fs::path r = folder("prune");
    for (auto name : {"a.txt", "b.txt", "c.txt"}) write(r / name, name);
    addRoot("R", r.string());
    ASSERT_TRUE(runToIdle());
    ASSERT_EQ(c.state().indexed, 3);
    std::map<std::string, std::string> ids;
    for (auto name : {"a.txt", "b.txt", "c.txt"}) ids[name] = FilePolicy::identity((r / name).string());

    // An enumeration error anywhere: nothing is removed.
    fs::remove(r / "b.txt");
    seam->walkFault = ([](const std::string& path) { return paths::lastComponent(path) == "c.txt"; });
    send("rescan");
    ASSERT_TRUE(runToIdle());
    EXPECT_TRUE(c.database().indexedFiles().storedVersion(ids["b.txt"]));
    EXPECT_EQ(c.state().indexed, 3);

    seam->walkFault = (nullptr);
    send("rescan");
    ASSERT_TRUE(runToIdle());
    EXPECT_FALSE(c.database().indexedFiles().storedVersion(ids["b.txt"]));
    EXPECT_TRUE(c.database().indexedFiles().storedVersion(ids["a.txt"]));
    EXPECT_TRUE(c.database().indexedFiles().storedVersion(ids["c.txt"]));
    EXPECT_EQ(c.state().indexed, 2);

    // An empty root: every row goes.
    fs::remove(r / "a.txt");
    fs::remove(r / "c.txt");
    send("rescan");
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(c.state().indexed, 0);
    EXPECT_EQ(c.state().pending, 0);
}

TEST_F(ScanTest, ScanLevelFailuresEndTheScan) {
    fs::path stale = folder("stale");
    Bytes bookmark = Bookmark::create(stale.string());
    // The same path, another folder (made before the old one goes, so its inode differs).
    fs::path other = folder("stale-other");
    fs::remove_all(stale);
    fs::rename(other, stale);
    write(stale / "a.txt");
    struct Case {
        RootRecord root;
        const char* message;
    };
    for (const auto& tc : {Case{RootRecord("S", stale.string(), bookmark), "目录授权已失效，请重新选择"},
                           Case{RootRecord("M", (root / "missing").string()), "目录不可访问"}}) {
        SCOPED_TRACE(tc.message);
        {
            fs::create_directories(data);
            storage::IndexDatabase db(data / "index.sqlite", key(7));
            db.rootFolders().addRoot(tc.root);
        }
        auto& c = makeScanning();
        send("activate");
        ASSERT_TRUE(runToIdle());
        EXPECT_EQ(c.state().lastError, tc.message);
        EXPECT_FALSE(c.state().running);
        EXPECT_TRUE(seen.empty());
        sendID("removeRoot", tc.root.id);
        coordinator.reset();
        executor.runUntilIdle();
    }
}

TEST_F(ScanTest, PauseHoldsTheNextFileAndResumeGoesOn) {
    auto& c = makeScanning();
    fs::path r = folder("pause");
    write(r / "a.txt");
    write(r / "b.txt");
    hold("a.txt");
    addRoot("R", r.string());
    ASSERT_TRUE(executor.runUntil([&] { return !seen.empty(); }, kPatience));  // held at a.txt
    ASSERT_EQ(seenNames(), std::vector<std::string>{"a.txt"});
    send("pause");
    release("a.txt");
    ASSERT_TRUE(executor.runUntil([&] { return c.state().current == kPaused; }, kPatience));
    executor.runUntil([] { return false; }, std::chrono::milliseconds(700));
    EXPECT_EQ(seenNames(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(c.state().pending, 1);

    send("resume");
    ASSERT_TRUE(runToIdle(std::chrono::seconds(5)));
    EXPECT_EQ(seenNames(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(ScanTest, BatteryAndHeatHoldTheScan) {
    struct Case {
        bool battery;
        ThermalState thermal;
        bool waits;
    };
    auto& c = makeScanning();
    int n = 0;
    for (auto tc : {Case{true, ThermalState::nominal, true}, Case{false, ThermalState::serious, true},
                    Case{false, ThermalState::critical, true}, Case{false, ThermalState::fair, false}}) {
        SCOPED_TRACE(static_cast<int>(tc.thermal));
        battery = tc.battery;
        thermal = tc.thermal;
        std::string id = "R" + std::to_string(++n);
        fs::path r = folder(id);
        write(r / "a.txt");
        addRoot(id, r.string());
        if (tc.waits) {
            ASSERT_TRUE(executor.runUntil([&] { return c.state().current == kWaitingForPower; }, kPatience));
            executor.runUntil([] { return false; }, std::chrono::milliseconds(600));
            EXPECT_TRUE(seen.empty());
            battery = false;
            thermal = ThermalState::nominal;
        }
        ASSERT_TRUE(runToIdle(std::chrono::seconds(5)));
        EXPECT_EQ(seenNames(), std::vector<std::string>{"a.txt"});
        sendID("removeRoot", id);
        seen.clear();
    }
}

TEST_F(ScanTest, RemovingTheRootWhileWaitingAbandonsTheScanQuietly) {
    battery = true;
    auto& c = makeScanning();
    fs::path r = folder("abandon");
    write(r / "a.txt");
    addRoot("R", r.string());
    ASSERT_TRUE(executor.runUntil([&] { return c.state().current == kWaitingForPower; }, kPatience));
    auto before = c.state().lastError;
    sendID("removeRoot", "R");
    executor.runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(c.roots().scanRunning());
    EXPECT_EQ(c.state().lastError, before);
    EXPECT_TRUE(seen.empty());
}

TEST_F(ScanTest, RequestsAreAnsweredDuringALongWalk) {
    battery = true;
    auto& c = makeScanning();
    fs::path r = folder("long");
    for (int i = 0; i < 2'500; ++i) touchFile(r / (std::to_string(i) + ".txt"));

    // Requests are sent from inside the walk; the walk must give the coordinator back before it ends.
    std::optional<Deferred<AgentResponse>> status, search;
    std::size_t entries = 0, statusAt = 0, searchAt = 0;
    seam->walkFault = ([&](const std::string&) {
        ++entries;
        if (entries == 1) {
            status = start(executor, c.handle(AgentRequest("status")));
            AgentRequest query("search");
            query.query = "anything";
            search = start(executor, c.handle(std::move(query)));
        }
        if (!statusAt && status->isReady()) statusAt = entries;
        if (!searchAt && search->isReady()) searchAt = entries;
        return false;
    });
    addRoot("R", r.string());
    ASSERT_TRUE(executor.runUntil([&] { return c.state().current == kWaitingForPower; }, kPatience));
    EXPECT_EQ(entries, 2'500u);
    EXPECT_GT(statusAt, 1u);
    EXPECT_LE(statusAt, 1'001u);
    // A search starts at the first break and ends at the next: its lists run off the coordinator meanwhile.
    EXPECT_GT(searchAt, 1u);
    EXPECT_LE(searchAt, 2'001u);
    EXPECT_EQ(c.state().pending, 2'500);
}

// The exports ahead (at most sixteen) have their versions taken before the
// first is handed on, so their 0.5 s waits overlap; one that changes before its
// turn is read at its new version, with a wait of its own.
TEST_F(ScanTest, ExportsAheadHaveTheirVersionsTakenEarly) {
    makeScanning();
    fs::path r = folder("exports");
    for (int i = 0; i < 18; ++i) write(r / ("e" + std::to_string(100 + i) + ".ics"), "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    write(r / "notes.txt", "plain");
    std::map<std::string, std::chrono::steady_clock::time_point> handed;
    onProcess = [&](const Scanned& f) {
        const std::string name = paths::lastComponent(f.path);
        if (name == "e100.ics") write(r / "e102.ics", "BEGIN:VCALENDAR\nX-CHANGED:1\nEND:VCALENDAR\n");
        handed[name] = std::chrono::steady_clock::now();
    };
    addRoot("R", r.string());
    ASSERT_TRUE(runToIdle());
    ASSERT_EQ(seen.size(), 19u);
    std::map<std::string, Scanned> byName;
    for (const auto& f : seen) byName.emplace(paths::lastComponent(f.path), f);
    const auto first = handed.at("e100.ics");
    EXPECT_LT(byName.at("e101.ics").versionTaken, first);
    EXPECT_LT(byName.at("e115.ics").versionTaken, first);
    EXPECT_GT(byName.at("e116.ics").versionTaken, first) << "the window is sixteen files";
    EXPECT_GT(byName.at("e102.ics").versionTaken, first) << "changed after its version was taken";
    EXPECT_EQ(byName.at("e102.ics").version, coordinator->localFiles().indexVersion((r / "e102.ics").string()));
    EXPECT_GT(byName.at("notes.txt").versionTaken, first);
}

// The next file is parsed while the current one is embedded; when it changes
// meanwhile, what is published is its new content.
TEST_F(ScanTest, AFileParsedAheadAndChangedMeanwhileIsReadAgain) {
    auto& c = *(coordinator = IndexCoordinator::create(executor, scanOptions()));
    AgentRequest load("loadModel");
    load.path = "/models/m";
    send(load);
    fs::path r = folder("ahead");
    write(r / "a.txt", "alpha river");
    write(r / "b.txt", "beta meadow");
    runtime->close("encodeText");
    addRoot("R", r.string());
    ASSERT_TRUE(waitAtGate("encodeText"));  // a.txt is being embedded, b.txt parsed beside it
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for that parse to finish (either way is correct)
    write(r / "b.txt", "fresh copper lantern");
    runtime->open("encodeText");
    ASSERT_TRUE(runToIdle());
    EXPECT_EQ(c.state().lastError, std::nullopt);
    const auto contents = storage::testing::IndexProbe(c.database()).localContents();
    bool fresh = false, stale = false;
    for (const auto& row : contents.chunks) {
        if (row.rfind((r / "b.txt").string() + "|", 0) != 0) continue;
        fresh = fresh || row.find("fresh copper lantern") != std::string::npos;
        stale = stale || row.find("beta meadow") != std::string::npos;
    }
    EXPECT_TRUE(fresh);
    EXPECT_FALSE(stale);
}

// The next file's text goes to the runtime while this file's last chunk
// encodes, so that they can share a forward; each file's chunks are still
// stored in order with their own vectors. Paused meanwhile, what was queued
// ahead never starts, and the scan goes on after the resume.
TEST_F(ScanTest, TheNextFilesTextQueuesWhileThisFilesLastChunkEncodes) {
    auto& c = *(coordinator = IndexCoordinator::create(executor, scanOptions()));
    AgentRequest load("loadModel");
    load.path = "/models/m";
    send(load);
    // Lines of 399 characters: the chunker makes one chunk of each.
    auto lines = [](int count, const std::string& word) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            std::string line = word + std::to_string(i);
            while (line.size() < 399) line += " " + word;
            line.resize(399, 'x');
            out.push_back(line + "\n");
        }
        return out;
    };
    const std::map<std::string, std::vector<std::string>> files{{"a.txt", lines(1, "alpha")}, {"b.txt", lines(3, "beta")}};
    for (bool pausedMeanwhile : {false, true}) {
        SCOPED_TRACE(pausedMeanwhile ? "paused while queued" : "going on");
        const std::string id = pausedMeanwhile ? "P" : "G";
        fs::path r = folder(id);
        for (const auto& [name, text] : files) {
            std::string bytes;
            for (const auto& line : text) bytes += line;
            write(r / name, bytes);
        }
        const int before = runtime->calls("encodeText");
        runtime->close("encodeText");
        addRoot(id, r.string());
        ASSERT_TRUE(waitAtGate("encodeText"));
        // Whichever file comes first, three calls queue behind its first only if the other's come too.
        EXPECT_TRUE(executor.runUntil([&] { return runtime->queued() >= 3; }, kPatience));
        if (pausedMeanwhile) {
            ASSERT_TRUE(openWhilePaused("encodeText"));
            EXPECT_EQ(runtime->calls("encodeText"), before + 1) << "nothing queued ahead starts while paused";
            send("resume");
        } else {
            runtime->open("encodeText");
            EXPECT_TRUE(waitUntil([&] { return runtime->calls("encodeText") == before + 4; }));
        }
        ASSERT_TRUE(runToIdle());
        EXPECT_EQ(c.state().lastError, std::nullopt);
        storage::testing::IndexProbe probe(c.database());
        for (const auto& [name, text] : files) {
            SCOPED_TRACE(name);
            const auto chunks = probe.semanticChunks(FilePolicy::identity((r / name).string()));
            ASSERT_EQ(chunks.size(), text.size());
            for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].first, "text-" + std::to_string(i));
        }
        const auto vectors = probe.semanticVectors();
        for (const auto& [name, text] : files)
            for (const auto& line : text)
                EXPECT_NE(std::find(vectors.begin(), vectors.end(), testing::WordHashRuntime::textVector(line, name)), vectors.end())
                    << name;
        sendID("removeRoot", id);
    }
}

}  // namespace
}  // namespace murnvale::indexcore::test
