// The cloud work actions on a real encrypted index: which fields of a source
// a request may change, the sync-epoch guard, the checks a handed-over file
// passes before its bytes are stored, and waits that a purge overtakes.
#include <sys/stat.h>

#include "CloudWorkFixture.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"
#include "murnvale/sharedprotocol/WorkSnapshotFormat.h"
#include "murnvale/storage/WorkItems.h"

namespace murnvale::indexcore::test {
namespace {

// The tests drive the coordinator by requests, then check the reply, the stored source and the
// items in the index. The sync epoch ties them together: changing a source's state or enabling its
// file search renews it, and a page or attachment begun under the old epoch is then refused. Tests
// that go on working with such a source read it back with stored() first. Refusals are compared
// with the exact reply text, and a changed searchRevision() is the sign that searches were told of
// new content.
constexpr const char* kOutOfScope = "附件同步范围已失效";
// This is the reply when the file itself is refused. A readable file whose content does not match
// the announced attachment gets the database's own message instead, so the two stages can be told
// apart.
constexpr const char* kUnreadableAsset = "附件不可读取或超过上限";
// Snapshot files and page files share this reply for a path that is missing or not acceptable.
constexpr const char* kUnreadableSnapshot = "同步文件不可读取";
constexpr const char* kNoAssetSearch = "该来源暂时无法启用文件内容搜索";

TEST_F(CloudWorkTest, AddWorkSourceStoresItReadyWithoutSyncFields) {
    auto& c = makeCloud();
    CloudWorkSource source = driveSource("B");
    // The request fills in sync progress that adding must not take over: cursor, last sync and
    // error are dropped, and the failed state becomes ready. The epoch, the download choice and
    // the execution are kept.
    source.cursor = "c9";
    source.lastSync = now;
    source.lastError = "earlier failure";
    source.state = WorkSourceState::failed;
    source.downloadAssets = true;
    auto revision = c.searchRevision();
    ASSERT_FALSE(addSource(source).error);
    EXPECT_NE(c.searchRevision(), revision);

    auto kept = stored("B");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->state, WorkSourceState::ready);
    EXPECT_FALSE(kept->cursor);
    EXPECT_FALSE(kept->lastSync);
    EXPECT_FALSE(kept->lastError);
    EXPECT_EQ(kept->syncEpoch, source.syncEpoch);
    EXPECT_EQ(kept->downloadAssets, true);
    EXPECT_EQ(kept->execution, ConnectorExecution::device);

    EXPECT_EQ(addSource(driveSource("B")).error, "来源不存在或已添加");
    // A request that carries no source gets the same reply as a duplicate id.
    EXPECT_EQ(send("addWorkSource").error, "来源不存在或已添加");
    ASSERT_FALSE(addSource(driveSource("A")).error);
    auto listed = send("workSources");
    ASSERT_TRUE(listed.workSources);
    ASSERT_EQ(listed.workSources->size(), 2u);
    // A was added after B and is still listed first, so the listing does not follow the order of
    // adding.
    EXPECT_EQ((*listed.workSources)[0].id, "A");
    EXPECT_EQ((*listed.workSources)[1].id, "B");
    EXPECT_TRUE(listed.status);
}

TEST_F(CloudWorkTest, SetWorkSourceStateChangesStateAndErrorAndRenewsTheEpoch) {
    auto& c = makeCloud();
    ASSERT_FALSE(addSource(driveSource()).error);
    ASSERT_FALSE(applyPage("D1", {workItem("r1", "one")}).error);
    const CloudWorkSource before = *stored("D1");
    // applyPage, called without a cursor of its own, leaves the source at "c1"; the checks below
    // depend on that value.
    ASSERT_EQ(before.cursor, "c1");

    // The request differs from the stored source in five fields, but just the state and the error
    // may be taken from it. The cursor, the download choice and the name have to come out as they
    // were.
    CloudWorkSource request = before;
    request.cursor = "other";
    request.state = WorkSourceState::failed;
    request.lastError = "网络错误";
    request.downloadAssets = true;
    request.name = "Renamed";
    AgentRequest r("setWorkSourceState");
    // The request holds its own copy of the source, so a later edit of "request" has no effect
    // until it is assigned again.
    r.workSource = request;
    ASSERT_FALSE(send(r).error);
    auto after = *stored("D1");
    EXPECT_EQ(after.state, WorkSourceState::failed);
    EXPECT_EQ(after.lastError, "网络错误");
    EXPECT_EQ(after.cursor, "c1");
    EXPECT_EQ(after.downloadAssets, before.downloadAssets);
    EXPECT_EQ(after.name, "Drive");
    EXPECT_NE(after.syncEpoch, before.syncEpoch);

    // A page of the old epoch no longer commits.
    AgentRequest stale("applyWorkPage");
    // The page starts from "c1", which is still the stored cursor, so it is the epoch alone that
    // makes it stale.
    stale.workPage = CloudWorkPage("D1", before.syncEpoch, "c1", "c2", false, {workItem("r2", "two")}, {});
    EXPECT_EQ(send(stale).error, "同步页已失效或数据无效，请重新同步");

    CloudWorkSource unknown = driveSource("nope");
    AgentRequest missing("setWorkSourceState");
    missing.workSource = unknown;
    // An id that was never added and a request with no source are answered alike.
    EXPECT_EQ(send(missing).error, "来源不存在");
    EXPECT_EQ(send("setWorkSourceState").error, "来源不存在");

    // Needing authorisation drops the source's preview copies, and only those.
    ASSERT_FALSE(addSource(driveSource("D2")).error);
    auto mine = root / "p-d1", theirs = root / "p-d2";
    std::ofstream(mine) << "x";
    std::ofstream(theirs) << "y";
    c.previews().registerWorkPreview(mine.string(), "D1");
    c.previews().registerWorkPreview(theirs.string(), "D2");
    // This step is the control: a change to syncing renews the epoch as well, yet both preview
    // copies stay registered.
    request.state = WorkSourceState::syncing;
    r.workSource = request;
    ASSERT_FALSE(send(r).error);
    EXPECT_EQ(c.previews().workPreviews().size(), 2u);
    request.state = WorkSourceState::needsAuthorization;
    r.workSource = request;
    ASSERT_FALSE(send(r).error);
    // Dropping a preview means both steps, removing its registration and deleting the file. D2's
    // copy checks that the cleanup goes by source and does not clear the whole folder or table.
    EXPECT_EQ(c.previews().workPreviews(),
              (std::map<std::string, std::string>{{theirs.string(), "D2"}}));
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(theirs));
}

TEST_F(CloudWorkTest, RemoveWorkSourceDeletesItsItemsAndPreviewsAndNothingWithoutAnID) {
    auto& c = makeCloud();
    ASSERT_FALSE(addSource(driveSource()).error);
    ASSERT_FALSE(applyPage("D1", {workItem("r1", "one")}).error);
    auto copy = root / "p-d1";
    std::ofstream(copy) << "x";
    c.previews().registerWorkPreview(copy.string(), "D1");

    auto revision = c.searchRevision();
    // Without an id the request succeeds and does nothing. The unchanged revision shows that
    // searches are not told of a change that did not happen.
    auto reply = send("removeWorkSource");
    EXPECT_FALSE(reply.error);
    EXPECT_TRUE(reply.status);
    EXPECT_EQ(c.searchRevision(), revision);
    EXPECT_TRUE(stored("D1"));
    EXPECT_EQ(c.database().workItems().workItemCount(), 1);

    // Removal reaches everything that belongs to the source: its row, its one item, the preview
    // registration and the copy on disk.
    ASSERT_FALSE(sendID("removeWorkSource", "D1").error);
    EXPECT_FALSE(stored("D1"));
    EXPECT_EQ(c.database().workItems().workItemCount(), 0);
    EXPECT_TRUE(c.previews().workPreviews().empty());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_NE(c.searchRevision(), revision);
}

TEST_F(CloudWorkTest, EnableWorkAssetSearchOnlyForADriveReadOnTheDevice) {
    makeCloud();
    struct Case {
        const char* label;
        std::function<void(CloudWorkSource&)> edit;
    };
    // Each case alters one aspect of a Drive source that would otherwise be accepted, so a refusal
    // can be traced to that condition.
    const std::vector<Case> refused{
        {"other provider", [](auto& s) { s.providerID = "gmail"; s.serviceURL = https("https://mail.google.com"); }},
        {"paused", [](auto& s) { s.state = WorkSourceState::paused; }},
        {"needs authorisation", [](auto& s) { s.state = WorkSourceState::needsAuthorization; }},
        {"no execution", [](auto& s) { s.execution.reset(); }},
        {"service", [](auto& s) { s.execution = ConnectorExecution::service; }},
        {"hybrid", [](auto& s) { s.execution = ConnectorExecution::hybrid; }},
    };
    // The counter runs on through both loops, because an id that is already in use cannot be added
    // again: S0 to S5 here, then OK6 and OK7.
    int n = 0;
    for (const auto& k : refused) {
        CloudWorkSource s = driveSource("S" + std::to_string(n++));
        ASSERT_FALSE(addSource(s).error) << k.label;
        auto kept = *stored(s.id);
        // The edit is made on the stored copy, so the epoch compared below is the one the index
        // really holds.
        k.edit(kept);
        coordinator->database().workItems().saveWorkSource(kept);  // states other than ready arrive by sync, not by add
        EXPECT_EQ(sendID("enableWorkAssetSearch", s.id).error, kNoAssetSearch) << k.label;
        // A refusal must leave the epoch alone; renewing it would make a sync already under way
        // stale for no reason.
        EXPECT_EQ(stored(s.id)->syncEpoch, kept.syncEpoch) << k.label;
    }
    EXPECT_EQ(sendID("enableWorkAssetSearch", "unknown").error, kNoAssetSearch);
    EXPECT_EQ(send("enableWorkAssetSearch").error, kNoAssetSearch);

    // A failed last sync does not stand in the way: the failed state is accepted just like ready.
    for (auto state : {WorkSourceState::ready, WorkSourceState::failed}) {
        CloudWorkSource s = driveSource("OK" + std::to_string(n++));
        ASSERT_FALSE(addSource(s).error);
        auto kept = *stored(s.id);
        kept.state = state;
        coordinator->database().workItems().saveWorkSource(kept);
        ASSERT_FALSE(sendID("enableWorkAssetSearch", s.id).error);
        EXPECT_EQ(stored(s.id)->downloadAssets, true);
        // Enabling the search renews the epoch, so pages begun before the change no longer commit.
        EXPECT_NE(stored(s.id)->syncEpoch, kept.syncEpoch);
    }
}

TEST_F(CloudWorkTest, CacheWorkAssetRefusesEverythingOutsideTheCurrentSyncScope) {
    auto& c = makeCloud();
    const std::string bytes = "attachment bytes";
    CloudWorkSource source = assetSource(bytes);
    auto path = handOverFile("notes.txt", bytes);

    struct Case {
        const char* label;
        std::function<AgentResponse()> send;
    };
    // The source is copied and just its epoch replaced; source, item and path stay valid, which
    // leaves the epoch as the reason for the refusal.
    auto withEpoch = [&](const std::string& epoch) {
        CloudWorkSource s = source;
        s.syncEpoch = epoch;
        return cacheAsset(s, path);
    };
    const std::vector<Case> cases{
        {"no source", [&] {
             // This request is built by hand because cacheAsset takes a source, and the case needs
             // one without it.
             AgentRequest r("cacheWorkAsset");
             r.path = path;
             r.remoteItemID = "r1";
             return this->send(std::move(r));
         }},
        {"no path", [&] { return cacheAsset(source, std::nullopt); }},
        {"no remote id", [&] { return cacheAsset(source, path, std::nullopt); }},
        {"unknown source", [&] { return cacheAsset(driveSource("other"), path); }},
        {"other epoch", [&] { return withEpoch("not-the-epoch"); }},
    };
    for (const auto& k : cases) EXPECT_EQ(k.send().error, kOutOfScope) << k.label;

    // A new epoch from "setWorkSourceState" makes a download begun before it stale.
    AgentRequest r("setWorkSourceState");
    // The request still carries the old epoch, and the coordinator stores a new one. "source"
    // keeps the old value and so stands for a download that began earlier.
    r.workSource = source;
    r.workSource->state = WorkSourceState::syncing;
    ASSERT_FALSE(send(r).error);
    // The syncing state is not the cause here: the same path is accepted at the end of the test
    // while the source is still syncing, once the current epoch is sent.
    EXPECT_EQ(cacheAsset(source, path).error, kOutOfScope);
    CloudWorkSource current = *stored("D1");

    // Paused, needing authorisation, downloads switched off: refused on the current epoch too.
    for (auto edit : std::vector<std::function<void(CloudWorkSource&)>>{
             [](auto& s) { s.state = WorkSourceState::paused; },
             [](auto& s) { s.state = WorkSourceState::needsAuthorization; },
             [](auto& s) { s.downloadAssets = false; }, [](auto& s) { s.downloadAssets.reset(); }}) {
        // Each round starts again from "current", so the edits do not add up and the epoch remains
        // the valid one.
        CloudWorkSource s = current;
        edit(s);
        c.database().workItems().saveWorkSource(s);
        EXPECT_EQ(cacheAsset(current, path).error, kOutOfScope);
    }
    // The source gets its accepted state back; otherwise the last edit, an unset download choice,
    // would refuse the request below too.
    c.database().workItems().saveWorkSource(current);
    EXPECT_TRUE(send("workInventory").cachedWorkItemIDs->empty());

    // In scope, the right bytes are cached and searches are told.
    auto revision = c.searchRevision();
    ASSERT_FALSE(cacheAsset(current, path).error);
    EXPECT_NE(c.searchRevision(), revision);
    auto inventory = sendID("workInventory", "D1");
    EXPECT_EQ(inventory.cachedWorkItemIDs, std::vector<std::string>{"r1"});
}

TEST_F(CloudWorkTest, CacheWorkAssetChecksTheFileOnOneDescriptor) {
    auto& c = makeCloud();
    // The item announces these 11 bytes, and the files below are measured against them.
    CloudWorkSource source = assetSource("right bytes");

    // Exactly the limit passes the file check (the database then compares it
    // with the announced size); one byte more is refused before any read.
    auto sparse = [&](const std::string& name, off_t size) {
        auto path = handOverFile(name, "", "sparse");
        // truncate extends the empty file without writing data, so a file of 256 MiB, 268,435,456
        // bytes, takes almost no disk space on a file system with sparse files.
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        return path;
    };
    // The reply comes from the database, which shows that the file check let this size pass; the
    // content cannot match the 11 bytes announced. One byte more gets the other reply.
    EXPECT_EQ(cacheAsset(source, sparse("limit.bin", 268'435'456)).error, "附件校验失败，未写入缓存");
    EXPECT_EQ(cacheAsset(source, sparse("over.bin", 268'435'457)).error, kUnreadableAsset);
    fs::remove_all(handOver / "sparse");

    // Nothing but a regular file reached without links, and nothing outside the home's permitted
    // places or the hand-over folder. A FIFO must not block the coordinator.
    auto good = handOverFile("good.txt", "right bytes");
    auto fifo = (handOver / "item" / "pipe").string();
    // Opening a FIFO for reading normally blocks until a writer appears, and this one never gets a
    // writer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto link = (handOver / "item" / "link.txt").string();
    fs::create_symlink(good, link);
    auto folder = (handOver / "item" / "folder").string();
    // The folder has private permissions, so it is refused for being a directory and not for its
    // mode.
    privateFolder(folder);
    // The file behind this link is good.txt itself, a regular file; the linked folder on the way
    // is what must be noticed.
    fs::create_symlink(handOver / "item", handOver / "linked");
    auto config = home / ".config" / "murnvale";
    privateFolder(config);
    // Content, file type and folder permissions are all acceptable here, which leaves the location
    // as the reason to refuse.
    std::ofstream(config / "good.txt") << "right bytes";
    auto open = handOver / "open";
    fs::create_directories(open);
    // The mode is set explicitly to 0750 so that the umask cannot decide the case. The group's
    // access is the difference from a private hand-over folder.
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    std::ofstream(open / "good.txt") << "right bytes";

    // Several of these lead to the right bytes, so accepting the path would also cache the
    // attachment without an error. The path with ".." in it resolves to good.txt and is still
    // refused, because the path must already be in its plain form.
    const std::vector<std::pair<const char*, std::string>> refused{
        {"fifo", fifo},
        {"link", link},
        {"directory", folder},
        {"through a linked folder", (handOver / "linked" / "good.txt").string()},
        {"under ~/.config", (config / "good.txt").string()},
        {"folder not 0700", (open / "good.txt").string()},
        {"missing", (handOver / "item" / "missing.txt").string()},
        {"relative", "item/good.txt"},
        {"not standardised", handOver.string() + "/item/../item/good.txt"},
    };
    for (const auto& [label, path] : refused) {
        EXPECT_EQ(cacheAsset(source, path).error, kUnreadableAsset) << label;
        // A status request that is ready as soon as it has begun shows that the refused file left
        // nothing blocking the coordinator.
        auto status = begin(AgentRequest("status"));
        EXPECT_TRUE(status.isReady()) << label;
    }
    EXPECT_TRUE(send("workInventory").cachedWorkItemIDs->empty());

    // Wrong content passes the database's verdict through; then the right bytes are stored.
    auto wrong = handOverFile("wrong.txt", "wrong bytes");
    EXPECT_EQ(cacheAsset(source, wrong).error, "附件校验失败，未写入缓存");
    auto revision = c.searchRevision();
    // The same good.txt that was refused through a link and through ".." is accepted by its plain
    // path.
    ASSERT_FALSE(cacheAsset(source, good).error);
    EXPECT_NE(c.searchRevision(), revision);
    EXPECT_EQ(sendID("workInventory", "D1").cachedWorkItemIDs, std::vector<std::string>{"r1"});

    // A permitted file of the home is accepted as well.
    auto downloads = home / "Downloads";
    fs::create_directories(downloads);
    std::ofstream(downloads / "good.txt") << "right bytes";
    EXPECT_FALSE(cacheAsset(source, (downloads / "good.txt").string()).error);
}

TEST_F(CloudWorkTest, ApplyWorkSnapshotFileTakesOnlyAHandedOverRegularFile) {
    auto& c = makeCloud();
    CloudWorkSource source = driveSource();
    ASSERT_FALSE(addSource(source).error);
    ASSERT_FALSE(applyPage("D1", {workItem("gone", "old")}).error);
    // The page moved the cursor, so the source is read again before the writers use it; a snapshot
    // made from the older copy would be outdated.
    source = *stored("D1");

    // The lambda refers to "source" and so writes the one read back above. Both files get the same
    // valid content, and the one under ~/.config is refused for its place alone.
    auto write = [&](const fs::path& path) {
        WorkSnapshotWriter writer(path, source);
        writer.append(workItem("s1", "first"));
        writer.append(workItem("s2", "second"));
        writer.finish();
    };
    auto folder = handOver / "snapshot";
    privateFolder(folder);
    write(folder / "mail.jsonl");
    auto config = home / ".config" / "murnvale";
    privateFolder(config);
    write(config / "mail.jsonl");
    fs::create_symlink(folder / "mail.jsonl", folder / "link.jsonl");
    fs::create_symlink(folder, handOver / "linked");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);

    const std::vector<std::pair<const char*, std::optional<std::string>>> refused{
        {"no path", std::nullopt},
        {"under ~/.config", (config / "mail.jsonl").string()},
        {"linked file", (folder / "link.jsonl").string()},
        {"linked folder", (handOver / "linked" / "mail.jsonl").string()},
        {"fifo", (folder / "pipe").string()},
        {"folder", folder.string()},
    };
    for (const auto& [label, path] : refused) {
        AgentRequest r("applyWorkSnapshotFile");
        r.path = path;
        EXPECT_EQ(send(std::move(r)).error, kUnreadableSnapshot) << label;
    }
    // The one item is still "gone": none of the refused files replaced it.
    EXPECT_EQ(c.database().workItems().workItemCount(), 1);

    auto revision = c.searchRevision();
    AgentRequest r("applyWorkSnapshotFile");
    r.path = (folder / "mail.jsonl").string();
    ASSERT_FALSE(send(r).error);
    EXPECT_NE(c.searchRevision(), revision);
    auto inventory = sendID("workInventory", "D1");
    ASSERT_TRUE(inventory.workItems);
    std::vector<std::string> ids;
    for (const auto& item : *inventory.workItems) ids.push_back(item.id);
    std::sort(ids.begin(), ids.end());
    // A snapshot replaces the whole content of the source, so "gone" disappears although the file
    // does not mention it.
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_TRUE(fs::exists(folder / "mail.jsonl"));  // the application removes its own folder

    // The same file again is a snapshot of an outdated cursor: the database's verdict passes through.
    EXPECT_EQ(send(r).error, "完整同步已失效，请重新同步");
}

// A page too large to travel inline crosses as a handed-over file and commits
// exactly as "applyWorkPage" would: items, deletions and the service's cursor.
TEST_F(CloudWorkTest, ApplyWorkPageFileCommitsAHandedOverPage) {
    constexpr const char* kInvalidPage = "同步页已失效或数据无效，请重新同步";
    auto& c = makeCloud();
    CloudWorkSource service = driveSource("S1");
    service.execution = ConnectorExecution::service;
    ASSERT_FALSE(addSource(service).error);
    // This leaves two items and the cursor "svc-1", from which the page file has to continue.
    ASSERT_FALSE(applyPage("S1", {workItem("old", "gone soon"), workItem("keep", "kept")}, "svc-1").error);
    auto source = stored("S1");
    // The page continues from the stored cursor and moves it to "svc-2". The flag true says that
    // more pages follow, which is why the source is expected to be syncing afterwards.
    CloudWorkPage page("S1", source->syncEpoch, source->cursor, std::string("svc-2"), true,
                       {workItem("new", "fresh")}, {"old"});
    const std::string encoded = json::encode(page);
    const std::string path = handOverFile("page.json", encoded, "work-page-1");

    auto folder = handOver / "work-page-1";
    auto config = home / ".config" / "murnvale";
    privateFolder(config);
    std::ofstream(config / "page.json") << encoded;
    fs::create_symlink(folder / "page.json", folder / "link.json");
    // One byte over the limit, and just spaces: the size check must refuse it before parsing,
    // since a parse error would give the other reply.
    const std::string huge = handOverFile("huge.json", std::string(worksnapshot::kMaxLineBytes + 1, ' '), "work-page-2");
    // This file and the next pass the file checks and fail later, one as JSON cut in half and one
    // as valid JSON without the fields of a page. Both therefore get the reply of an invalid page.
    const std::string broken = handOverFile("page.json", encoded.substr(0, encoded.size() / 2), "work-page-3");
    const std::string notAPage = handOverFile("page.json", R"({"sourceID":"S1"})", "work-page-4");
    const std::vector<std::pair<const char*, std::optional<std::string>>> refused{
        {"no path", std::nullopt},
        {"outside the hand-over folder", (config / "page.json").string()},
        {"linked file", (folder / "link.json").string()},
        {"missing file", (folder / "none.json").string()},
        {"over 32 MiB", huge},
    };
    for (const auto& [label, at] : refused) {
        AgentRequest r("applyWorkPageFile");
        r.path = at;
        EXPECT_EQ(send(std::move(r)).error, kUnreadableSnapshot) << label;
    }
    for (const auto& at : {broken, notAPage}) {
        AgentRequest r("applyWorkPageFile");
        r.path = at;
        EXPECT_EQ(send(std::move(r)).error, kInvalidPage) << at;
    }
    // The cursor has not moved, so the page prepared above still fits and can be sent next.
    EXPECT_EQ(stored("S1")->cursor, "svc-1");

    auto revision = c.searchRevision();
    AgentRequest r("applyWorkPageFile");
    r.path = path;
    ASSERT_FALSE(send(r).error);
    EXPECT_NE(c.searchRevision(), revision);
    const auto after = stored("S1");
    EXPECT_EQ(after->cursor, "svc-2");
    EXPECT_EQ(after->state, WorkSourceState::syncing);
    auto inventory = sendID("workInventory", "S1");
    ASSERT_TRUE(inventory.workItems);
    std::vector<std::string> ids;
    for (const auto& item : *inventory.workItems) ids.push_back(item.id);
    std::sort(ids.begin(), ids.end());
    // A page holds changes and not the full content: "old" was listed as deleted, "new" was added,
    // and "keep" stays although the page does not mention it.
    EXPECT_EQ(ids, (std::vector<std::string>{"keep", "new"}));
    // The same page again no longer continues the stored cursor.
    EXPECT_EQ(send(r).error, kInvalidPage);
}

TEST_F(CloudWorkTest, PagesAndSnapshotsMustBePresent) {
    auto& c = makeCloud();
    ASSERT_FALSE(addSource(driveSource()).error);
    EXPECT_EQ(send("applyWorkPage").error, "同步内容为空");
    EXPECT_EQ(send("applyWorkSnapshot").error, "完整同步内容为空");

    ASSERT_FALSE(applyPage("D1", {workItem("a", "alpha"), workItem("b", "beta")}).error);
    AgentRequest r("applyWorkSnapshot");
    // The index holds a and b, and the snapshot holds b and c. The count of 2 below shows a
    // replacement, since a merge would leave 3 items.
    r.workSnapshot = CloudWorkSnapshot(*stored("D1"), {workItem("b", "beta"), workItem("c", "gamma")});
    auto revision = c.searchRevision();
    ASSERT_FALSE(send(r).error);
    EXPECT_NE(c.searchRevision(), revision);
    EXPECT_EQ(c.database().workItems().workItemCount(), 2);
    EXPECT_EQ(send(r).error, "完整同步已失效或超过处理上限");  // its cursor is outdated now
}

TEST_F(CloudWorkTest, InventoryAndMissingAssetsWithoutAModel) {
    makeCloud();
    CloudWorkSource source = assetSource("right bytes");
    // r2 announces a file that is never handed over, and r3 has no file at all. The page does not
    // renew the epoch, so the source obtained before it can still be used to cache r1.
    ASSERT_FALSE(applyPage("D1", {workItem("r2", "plain", assetOf("not downloaded", "b.txt")), workItem("r3", "no file")}, "c2").error);
    ASSERT_FALSE(cacheAsset(source, handOverFile("good.txt", "right bytes")).error);

    auto inventory = sendID("workInventory", "D1");
    ASSERT_FALSE(inventory.error);
    ASSERT_TRUE(inventory.workItems);
    EXPECT_EQ(inventory.workItems->size(), 3u);
    EXPECT_EQ(inventory.cachedWorkItemIDs, std::vector<std::string>{"r1"});
    // The list must be present and empty; an absent list would not compare equal to an empty
    // vector.
    EXPECT_EQ(inventory.indexedWorkItemIDs, std::vector<std::string>{});

    auto assets = sendID("workAssets", "D1");
    ASSERT_TRUE(assets.workItems);
    ASSERT_EQ(assets.workItems->size(), 1u);
    // r1 is left out because its file is cached, and r3 because it has none to fetch.
    EXPECT_EQ((*assets.workItems)[0].id, "r2");

    // No id is the empty source id: nothing.
    EXPECT_TRUE(send("workInventory").workItems->empty());
    EXPECT_TRUE(send("workAssets").workItems->empty());
}

TEST_F(CloudWorkTest, AWaitForTheSpaceOvertakenByPurgeOrANewIndexIsCancelled) {
    makeCloud();
    ASSERT_FALSE(addSource(driveSource()).error);
    ASSERT_FALSE(applyPage("D1", {workItem("r1", "one")}).error);

    for (const char* action : {"workInventory", "workAssets"}) {
        // Four rounds in all. With "reopen", a new index is already open when the wait ends, and
        // the old request must not be answered from it.
        for (bool reopen : {false, true}) {
            SCOPED_TRACE(std::string(action) + (reopen ? " + reopenEmpty" : ""));
            // The closed gate holds the request at its question for the space, so the purge is
            // certain to come in between.
            runtime->close("spaceID");
            auto reply = begin([&] {
                AgentRequest r(action);
                r.id = "D1";
                return r;
            }());
            ASSERT_TRUE(waitAtGate("spaceID"));
            ASSERT_FALSE(send("purge").error);
            if (reopen) {
                AgentRequest r("reopenEmpty");
                r.bootstrapKey = key(9);
                ASSERT_FALSE(send(std::move(r)).error);
            }
            runtime->open("spaceID");
            auto answer = finish(reply);
            EXPECT_EQ(answer.error, cancellationDescription());
            EXPECT_FALSE(answer.workItems);
            // The rounds without "reopen" open the new index here, after the cancelled reply, so
            // that both kinds end with an index that can take the source again.
            if (!reopen) {
                AgentRequest r("reopenEmpty");
                r.bootstrapKey = key(9);
                ASSERT_FALSE(send(std::move(r)).error);
            }
            // A fresh index with the source again for the next round.
            ASSERT_FALSE(addSource(driveSource()).error);
            ASSERT_FALSE(applyPage("D1", {workItem("r1", "one")}).error);
        }
    }
}

}  // namespace
}  // namespace murnvale::indexcore::test
