// Storing cloud work sources and committing their pages and snapshots: every
// refused delivery leaves each table exactly as it was.
#include <functional>

#include "SharedIndexTest.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"

namespace murnvale::storage::testing {
namespace {

// These texts are compared whole with what a failed call throws. A page refused as a whole gives
// kPage, a bad item in it kItem and a bad attachment kAsset. Inline snapshots use kSnapshot and
// snapshot files kSnapshotFile, so the two must not be swapped even though both begin alike.
const std::string kPage = "同步页已失效或数据无效，请重新同步";
const std::string kItem = "云端内容超出所选范围或处理上限";
const std::string kAsset = "云端附件元数据无效或超过 256 MB 上限";
const std::string kSnapshot = "完整同步已失效或超过处理上限";
const std::string kSnapshotFile = "完整同步已失效，请重新同步";
const std::string kSource = "云端来源配置无效";

// A character of two code points, so character and code-point counts differ.
const std::string kAccented = "e\xCC\x81";

// With kAccented, n repeats are n characters, 2n code points and 3n bytes. A limit that accepts n
// of them therefore counts characters.
std::string repeated(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The parse result is dereferenced unchecked, so pass only text that parses. Bad service addresses
// in the cases below must still be parseable URLs.
Url url(const std::string& text) { return *Url::parse(text); }

// The id, the epoch and the collection "inbox" match what makePage and makeItem fill in, so their
// results are accepted by this source. Snapshots need an execution, which is unset by default, so
// those tests pass one.
CloudWorkSource makeSource(std::string id = "S1", std::optional<ConnectorExecution> execution = std::nullopt) {
    CloudWorkSource s(std::move(id), "gmail", "Mail", url("https://mail.example.com"), "conn",
                      {WorkCollection("inbox", "Inbox"), WorkCollection("sent", "Sent")});
    s.syncEpoch = "epoch-1";
    s.execution = execution;
    return s;
}

// The default single chunk matters to callers: an item marked metadataOnly must be given an empty
// chunk list instead, or it is refused.
CloudWorkItem makeItem(std::string id, std::string version = "v1", std::vector<ParsedChunk> chunks = {chunk("hello")}) {
    return CloudWorkItem(std::move(id), "inbox", "Title", WorkContentKind::email, std::move(version), std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, WorkContentAvailability::content, std::move(chunks));
}

CloudWorkAsset makeAsset() { return CloudWorkAsset("A1", "report.pdf", 100, std::string(64, 'a')); }

// The page quotes no previous cursor, so it fits a source that has none yet, and committing it
// leaves the cursor at "c1". Later pages in a test must quote "c1" and are built by hand.
CloudWorkPage makePage(std::vector<CloudWorkItem> items, std::vector<std::string> deleted = {}) {
    return CloudWorkPage("S1", "epoch-1", std::nullopt, "c1", false, std::move(items), std::move(deleted));
}

// Each test starts from a reset index holding the source S1 without items or cursor. Refusals are
// checked by taking contents() before the call and comparing it afterwards, which also catches
// changes to the source's own row.
class WorkSources : public SharedIndexTest<WorkSources> {
protected:
    // The clock is fixed because a finished sync stores its time in the source. With a running
    // clock, two commits would leave different rows and the text comparisons would fail.
    void SetUp() override {
        db_->reset();
        clock_ = Date::fromUnixSeconds(1.8e9);
        db().workItems().saveWorkSource(makeSource());
    }

    // Every row of the cloud tables, as text, in key order.
    std::string contents() {
        // Sorting by the first column keeps the text independent of the order in which rows happen
        // to be returned, so equal tables give equal strings.
        std::string out;
        for (const char* table : {"work_sources", "work_items", "work_chunks", "work_asset_data"}) {
            out += rowsText(table, std::string("SELECT * FROM ") + table + " ORDER BY 1");
        }
        return out;
    }

    CloudWorkSource stored(const std::string& id = "S1") {
        for (auto& s : db().workItems().workSources())
            if (s.id == id) return s;
        // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with an
        // empty source.
        ADD_FAILURE() << "no source " << id;
        return {};
    }

    // Rows are sorted by rowid to give the pieces in the order they were inserted. The join is
    // needed because chunks refer to the local item id, while tests know the remote one.
    std::vector<std::string> pieces(const std::string& remoteID) {
        std::vector<std::string> out;
        Statement s = rawSql(db()).statement(
            "SELECT c.text FROM work_chunks c JOIN work_items i ON i.id=c.item_id WHERE i.remote_id=? ORDER BY c.rowid",
            {remoteID});
        while (s.step()) out.push_back(s.text(0));
        return out;
    }
};

TEST_F(WorkSources, SaveSourceChecksEveryRule) {
    using Edit = std::function<void(CloudWorkSource&)>;
    // Each edit breaks one thing in an otherwise valid source. The strings with NUL are built with
    // an explicit length, since a plain literal would end at the NUL: "S1\0x" with length 4 keeps
    // the tail that must cause the refusal.
    const std::vector<std::pair<const char*, Edit>> cases = {
        {"unknown provider", [](auto& s) { s.providerID = "nope"; }},
        {"http", [](auto& s) { s.serviceURL = url("http://mail.example.com"); }},
        {"no host", [](auto& s) { s.serviceURL = url("https:/path"); }},
        {"user", [](auto& s) { s.serviceURL = url("https://me@mail.example.com"); }},
        {"password", [](auto& s) { s.serviceURL = url("https://me:pw@mail.example.com"); }},
        {"empty id", [](auto& s) { s.id = ""; }},
        {"empty connection", [](auto& s) { s.connectionID = ""; }},
        {"no collections", [](auto& s) { s.collections.clear(); }},
        {"duplicate collections", [](auto& s) { s.collections.push_back(WorkCollection("inbox", "Again")); }},
        {"NUL in id", [](auto& s) { s.id = std::string("S1\0x", 4); }},
        {"NUL in connection", [](auto& s) { s.connectionID = std::string("c\0x", 3); }},
        {"NUL in collection", [](auto& s) { s.collections[0].id = std::string("inbox\0x", 7); }},
    };
    const std::string before = contents();
    for (const auto& [name, edit] : cases) {
        // S2 is not stored yet, so a refused save that still wrote something would show up as an
        // extra row.
        CloudWorkSource s = makeSource("S2");
        edit(s);
        EXPECT_EQ(thrownMessage([&] { db().workItems().saveWorkSource(s); }), kSource) << name;
    }
    EXPECT_EQ(contents(), before);

    // Saving again replaces only the payload; the items stay.
    db().workItems().commitWorkPage(makePage({makeItem("r1")}));
    // Editing the stored copy keeps the cursor that the commit just set. A fresh makeSource would
    // save the source without it.
    CloudWorkSource renamed = stored();
    renamed.name = "Renamed";
    db().workItems().saveWorkSource(renamed);
    // A0 is saved last but is expected first in the list, so the list does not follow the order of
    // saving.
    db().workItems().saveWorkSource(makeSource("A0"));
    ASSERT_EQ(db().workItems().workSources().size(), 2u);
    EXPECT_EQ(db().workItems().workSources()[0].id, "A0");
    EXPECT_EQ(stored().name, "Renamed");
    EXPECT_EQ(db().workItems().workItemCount(), 1);

    // Removing a source takes its items and their chunks along, while an unknown id is ignored
    // without an error.
    db().workItems().removeWorkSource("S1");
    db().workItems().removeWorkSource("unknown");
    EXPECT_EQ(db().workItems().workItemCount(), 0);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_chunks"), 0);
}

TEST_F(WorkSources, RefusedPagesChangeNothing) {
    db().workItems().commitWorkPage(makePage({makeItem("keep")}));  // the source now quotes "c1"
    using Edit = std::function<void(CloudWorkPage&)>;
    // Quotes the cursor "c1" left by the commit above and the current epoch, so a refusal comes
    // from the edit made to the page and not from the page itself.
    const auto page = [] {
        return CloudWorkPage("S1", "epoch-1", "c1", "c2", false, {makeItem("r1")}, {});
    };
    // The callback is captured by value because the returned edit runs later, when the parameter
    // no longer exists.
    const auto item = [](std::function<void(CloudWorkItem&)> f) {
        return Edit([f](CloudWorkPage& p) { f(p.items[0]); });
    };
    // Applies the change to a valid asset before attaching it, so each case has a single fault.
    // The item around it stays valid, which is why kAsset is expected and not kItem.
    const auto asset = [](std::function<void(CloudWorkAsset&)> f) {
        return Edit([f](CloudWorkPage& p) {
            CloudWorkAsset a = makeAsset();
            f(a);
            p.items[0].asset = a;
        });
    };
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
    };
    // Size cases sit one above a limit whose edge LimitsAcceptTheirEdges accepts: 501 against 500
    // items, 1025 against 1024 characters of id, 268435457 against 268435456 bytes. When a limit
    // changes, change both tests. A page that announces more must also bring a cursor different
    // from the quoted one.
    const std::vector<Case> cases = {
        {"unknown source", [](auto& p) { p.sourceID = "S9"; }, kPage},
        {"stale epoch", [](auto& p) { p.syncEpoch = "epoch-0"; }, kPage},
        {"no cursor quoted", [](auto& p) { p.previousCursor.reset(); }, kPage},
        {"other cursor", [](auto& p) { p.previousCursor = "c0"; }, kPage},
        {"501 items",
         [](auto& p) {
             // The ids differ so that the count is what fails, not the rule against repeated
             // items.
             p.items.clear();
             for (int i = 0; i < 501; ++i) p.items.push_back(makeItem("r" + std::to_string(i)));
         },
         kPage},
        {"501 deletions", [](auto& p) { p.deletedIDs.assign(501, "keep"); }, kPage},
        {"repeated item", [](auto& p) { p.items.push_back(makeItem("r1")); }, kPage},
        {"item also deleted", [](auto& p) { p.deletedIDs = {"r1"}; }, kPage},
        {"more without cursor", [](auto& p) { p.hasMore = true, p.nextCursor.reset(); }, kPage},
        {"more with same cursor", [](auto& p) { p.hasMore = true, p.nextCursor = "c1"; }, kPage},
        {"NUL in deleted id", [](auto& p) { p.deletedIDs = {std::string("keep\0x", 6)}; }, kPage},
        {"empty id", item([](auto& i) { i.id = ""; }), kItem},
        {"id of 1025", item([](auto& i) { i.id = repeated(kAccented, 1025); }), kItem},
        {"NUL in id", item([](auto& i) { i.id = std::string("keep\0zzz", 8); }), kItem},
        {"empty version", item([](auto& i) { i.version = ""; }), kItem},
        {"title of 2001", item([](auto& i) { i.title = repeated(kAccented, 2001); }), kItem},
        {"other collection", item([](auto& i) { i.collectionID = "drafts"; }), kItem},
        {"1001 chunks", item([](auto& i) { i.chunks.assign(1001, chunk("x")); }), kItem},
        {"65537 bytes", item([](auto& i) { i.chunks = {chunk(std::string(65537, 'x'))}; }), kItem},
        {"embedding", item([](auto& i) { i.chunks = {chunk("x", unitVector(1))}; }), kItem},
        {"http link", item([](auto& i) { i.originalURL = url("http://example.com/a"); }), kItem},
        {"link with user", item([](auto& i) { i.originalURL = url("https://me@example.com/a"); }), kItem},
        {"metadata with text", item([](auto& i) { i.availability = WorkContentAvailability::metadataOnly; }), kItem},
        {"empty asset id", asset([](auto& a) { a.id = ""; }), kAsset},
        {"byteCount over", asset([](auto& a) { a.byteCount = 268435457; }), kAsset},
        {"byteCount -1", asset([](auto& a) { a.byteCount = -1; }), kAsset},
        {"63-digit digest", asset([](auto& a) { a.sha256 = std::string(63, 'a'); }), kAsset},
        {"non-hex digest", asset([](auto& a) { a.sha256 = std::string(63, 'a') + "g"; }), kAsset},
        {"slash", asset([](auto& a) { a.filename = "a/b.pdf"; }), kAsset},
        {"empty name", asset([](auto& a) { a.filename = ""; }), kAsset},
        {"dot", asset([](auto& a) { a.filename = "."; }), kAsset},
        {"dot dot", asset([](auto& a) { a.filename = ".."; }), kAsset},
        {"control", asset([](auto& a) { a.filename = "a\x01.pdf"; }), kAsset},
        {"DEL", asset([](auto& a) { a.filename = "a\x7f.pdf"; }), kAsset},
        {"NUL", asset([](auto& a) { a.filename = std::string("a\0.pdf", 6); }), kAsset},
    };
    // Compared once, at the end of the test, after the source is ready again. One comparison thus
    // covers the refused pages as well as the two states that block commits.
    const std::string before = contents();
    for (const Case& c : cases) {
        // A fresh page for each case keeps the edits from piling up.
        CloudWorkPage p = page();
        c.edit(p);
        EXPECT_EQ(thrownMessage([&] { db().workItems().commitWorkPage(p); }), c.message) << c.name;
    }
    // An item that fails after good ones stops the whole page.
    CloudWorkPage p = page();
    // The first item, r1, is valid and the second has an empty version. If r1 were kept on its
    // own, the final comparison would find its row.
    p.items.push_back(makeItem("bad", ""));
    EXPECT_EQ(thrownMessage([&] { db().workItems().commitWorkPage(p); }), kItem);

    // The page is otherwise acceptable, so the state alone refuses it. The text is taken again
    // after saving because the new state changes the source's row.
    for (WorkSourceState state : {WorkSourceState::paused, WorkSourceState::needsAuthorization}) {
        CloudWorkSource s = stored();
        s.state = state;
        db().workItems().saveWorkSource(s);
        const std::string held = contents();
        EXPECT_EQ(thrownMessage([&] { db().workItems().commitWorkPage(page()); }), kPage);
        EXPECT_EQ(contents(), held);
    }
    CloudWorkSource s = stored();
    s.state = WorkSourceState::ready;
    db().workItems().saveWorkSource(s);
    EXPECT_EQ(contents(), before);
}

TEST_F(WorkSources, LimitsAcceptTheirEdges) {
    std::vector<CloudWorkItem> items;
    for (int i = 0; i < 500; ++i) items.push_back(makeItem("r" + std::to_string(i), "v1", {}));
    // 1024 characters here are 2048 code points and 3072 bytes, so the limit can count neither
    // code points nor bytes. The title below works the same way.
    items[0].id = repeated(kAccented, 1024);
    items[1].title = repeated(kAccented, 2000);
    items[2].chunks = {chunk(std::string(65536, 'x'))};
    // Empty chunks count towards the limit and keep their rows, as the 1000 pieces at the end
    // show.
    items[3].chunks.assign(1000, chunk(""));
    // The size is exactly 256 * 1024 * 1024 bytes. The digest shows that capital hex digits are
    // accepted too.
    items[4].asset = CloudWorkAsset("A", "video.mp4", 268435456, std::string(32, 'A') + std::string(32, '9'));
    // An item link may lack a host, unlike a source's service address, where the "no host" case is
    // refused.
    items[5].originalURL = url("https:relative/path");
    items[6].title = "";
    // Items and deletions are counted apart, so 500 of each fit in one page. Deleting the same
    // unknown id repeatedly is allowed.
    db().workItems().commitWorkPage(makePage(items, std::vector<std::string>(500, "gone")));
    EXPECT_EQ(db().workItems().workItemCount(), 500);
    EXPECT_EQ(pieces(items[3].id).size(), 1000u);
}

TEST_F(WorkSources, PiecesAndVersions) {
    CloudWorkItem meta = makeItem("meta", "v1", {});
    meta.availability = WorkContentAvailability::metadataOnly;
    // Text is cut at 400 characters: 401 give pieces of 400 and 1, and the empty chunk gives an
    // empty piece. The metadata item has no chunks but still gets one empty row, which makes 3 + 1
    // = 4 rows in the count below.
    db().workItems().commitWorkPage(makePage({makeItem("long", "v1", {chunk(repeated(kAccented, 401)), chunk("")}), meta}));
    EXPECT_EQ(pieces("long"), (std::vector<std::string>{repeated(kAccented, 400), kAccented, ""}));
    EXPECT_EQ(pieces("meta"), std::vector<std::string>{""});
    // The locator column holds encoded JSON as bytes, so the value to match is bound as Bytes and
    // not as text.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_chunks WHERE locator=?", {Bytes(json::encode(Locator("仅元数据")))}),
              1);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_chunks WHERE length(id)=36 AND vector IS NULL"), 4);

    const auto localID = [&] {
        Statement s = rawSql(db()).statement("SELECT id FROM work_items WHERE remote_id='long'");
        return s.step() ? s.text(0) : "";
    };
    const std::string id = localID();
    EXPECT_EQ(id.size(), 36u);
    // Plants a vector and cached bytes by hand, so that the steps below can tell whether a commit
    // kept or dropped them.
    rawSql(db()).run("UPDATE work_chunks SET vector=?,space='S' WHERE item_id=?", {detail::vectorBlob(unitVector(1)), id});
    rawSql(db()).run("INSERT INTO work_asset_data VALUES(?,?,?)", {id, "v1", Bytes(std::string("bytes"))});

    // The same version again, with other fields, changes nothing.
    CloudWorkItem again = makeItem("long", "v1", {chunk("other")});
    again.title = "Changed";
    const std::string before = contents();
    db().workItems().commitWorkPage(CloudWorkPage("S1", "epoch-1", "c1", "c2", false, {again}, {}));
    // The commit ignored the item but still moved the cursor to "c2". Setting it back to "c1" lets
    // the whole contents be compared, and lets the next page quote "c1".
    CloudWorkSource s = stored();
    s.cursor = "c1";
    db().workItems().saveWorkSource(s);
    EXPECT_EQ(contents(), before);

    // A new version keeps the local id and drops vectors and cached bytes.
    db().workItems().commitWorkPage(CloudWorkPage("S1", "epoch-1", "c1", "c3", false, {makeItem("long", "v2")}, {}));
    EXPECT_EQ(localID(), id);
    EXPECT_EQ(pieces("long"), std::vector<std::string>{"hello"});
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_chunks WHERE item_id=? AND vector IS NOT NULL", {id}), 0);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_asset_data"), 0);
    // The stored payload leaves the chunks out; their text is kept in work_chunks, so it must be
    // read from there.
    Statement payload = rawSql(db()).statement("SELECT payload FROM work_items WHERE id=?", {id});
    ASSERT_TRUE(payload.step());
    EXPECT_TRUE(json::decode<CloudWorkItem>(payload.blob(0).view()).chunks.empty());
}

TEST_F(WorkSources, IdsAreComparedAtFullLength) {
    db().workItems().commitWorkPage(makePage({makeItem("abc")}));
    // A deleted id that only starts like a stored one deletes nothing; one with NUL is refused.
    db().workItems().commitWorkPage(CloudWorkPage("S1", "epoch-1", "c1", "c2", false, {}, {"abcd"}));
    // Cut at the NUL, this id would equal the stored "abc" and delete it. The refusal also leaves
    // the cursor at "c2", which is why the next page quotes "c2" again.
    EXPECT_EQ(thrownMessage([&] {
                  db().workItems().commitWorkPage(CloudWorkPage("S1", "epoch-1", "c2", "c3", false, {}, {std::string("abc\0x", 5)}));
              }),
              kPage);
    EXPECT_EQ(db().workItems().workItemCount(), 1);
    // An id listed twice for deletion is no error, unlike an item delivered twice.
    db().workItems().commitWorkPage(CloudWorkPage("S1", "epoch-1", "c2", "c3", false, {}, {"abc", "abc"}));
    EXPECT_EQ(db().workItems().workItemCount(), 0);
}

TEST_F(WorkSources, CursorAndStateMoveWithPages) {
    // A failed source still accepts pages, in contrast to a paused one, so a sync can recover
    // without first resetting the state.
    CloudWorkSource failed = stored();
    failed.state = WorkSourceState::failed;
    failed.lastError = "boom";
    db().workItems().saveWorkSource(failed);

    // With more pages to come the source is syncing and has no sync time yet, but the old error is
    // already cleared.
    db().workItems().commitWorkPage(CloudWorkPage("S1", "epoch-1", std::nullopt, "c1", true, {makeItem("r1")}, {}));
    CloudWorkSource s = stored();
    EXPECT_EQ(s.state, WorkSourceState::syncing);
    EXPECT_EQ(s.cursor, "c1");
    EXPECT_FALSE(s.lastError);
    EXPECT_FALSE(s.lastSync);

    // Moving the clock between the pages shows that the sync time is taken when the last page is
    // committed.
    clock_ = Date::fromUnixSeconds(1.9e9);
    // The last page has no next cursor, so the stored one is cleared rather than kept at "c1".
    db().workItems().commitWorkPage(CloudWorkPage("S1", "epoch-1", "c1", std::nullopt, false, {}, {}));
    s = stored();
    EXPECT_EQ(s.state, WorkSourceState::ready);
    EXPECT_FALSE(s.cursor);
    ASSERT_TRUE(s.lastSync);
    EXPECT_EQ(s.lastSync->unixSeconds(), 1.9e9);
    EXPECT_EQ(s.syncEpoch, "epoch-1");
    EXPECT_EQ(s.collections.size(), 2u);
}

TEST_F(WorkSources, InlineSnapshots) {
    CloudWorkSource device = makeSource("S1", ConnectorExecution::device);
    db().workItems().saveWorkSource(device);
    std::vector<CloudWorkItem> items;
    // 1001 items exceed the 500 allowed in a page, so the snapshot is committed as internal pages
    // of 500, 500 and 1.
    for (int i = 0; i < 1001; ++i) items.push_back(makeItem("r" + std::to_string(i), "v1", {}));
    db().workItems().commitWorkSnapshot(CloudWorkSnapshot(device, items));
    CloudWorkSource s = stored();
    EXPECT_EQ(s.state, WorkSourceState::ready);
    ASSERT_TRUE(s.cursor);
    // The snapshot brings no next cursor; the commit makes a new one of 36 characters. A snapshot
    // built from an older copy of the source is then refused as stale.
    EXPECT_EQ(s.cursor->size(), 36u);
    EXPECT_EQ(db().workItems().workItemCount(), 1001);

    // An item error in the last internal page undoes the first two.
    std::vector<CloudWorkItem> bad(items.begin(), items.begin() + 1000);
    // Placed at position 1001, the bad item falls into the third internal page. It reports kItem,
    // not the general snapshot message.
    bad.push_back(makeItem("new", ""));
    const std::string before = contents();
    EXPECT_EQ(thrownMessage([&] { db().workItems().commitWorkSnapshot(CloudWorkSnapshot(s, bad)); }), kItem);
    EXPECT_EQ(contents(), before);

    struct Case {
        const char* name;
        std::function<void(CloudWorkSource&, CloudWorkSnapshot&)> edit;
    };
    // The edits to the source are saved before the commit, while the snapshot was built earlier.
    // So execution and state are checked on the stored source, and epoch, cursor and id on the
    // snapshot.
    const std::vector<Case> cases = {
        {"service", [](auto& src, auto&) { src.execution = ConnectorExecution::service; }},
        {"no execution", [](auto& src, auto&) { src.execution.reset(); }},
        {"paused", [](auto& src, auto&) { src.state = WorkSourceState::paused; }},
        {"stale epoch", [](auto&, auto& snap) { snap.syncEpoch = "epoch-0"; }},
        {"stale cursor", [](auto&, auto& snap) { snap.previousCursor.reset(); }},
        {"unknown source", [](auto&, auto& snap) { snap.sourceID = "S9"; }},
        {"repeated id", [](auto&, auto& snap) { snap.items = {makeItem("a"), makeItem("a")}; }},
        {"10001 items",
         [](auto&, auto& snap) {
             for (int i = 0; i < 10001; ++i) snap.items.push_back(makeItem("n" + std::to_string(i), "v1", {}));
         }},
        {"over 32 MiB",
         [](auto&, auto& snap) {
             snap.items.clear();
             // 512 items of 65536 bytes make exactly 32 MiB, so the 513th goes over, while the
             // item count stays far below its own limit.
             for (int i = 0; i < 513; ++i)
                 snap.items.push_back(makeItem("b" + std::to_string(i), "v1", {chunk(std::string(65536, 'x'))}));
         }},
    };
    for (const Case& c : cases) {
        CloudWorkSource src = stored();
        CloudWorkSnapshot snap(src, {});
        c.edit(src, snap);
        db().workItems().saveWorkSource(src);
        EXPECT_EQ(thrownMessage([&] { db().workItems().commitWorkSnapshot(snap); }), kSnapshot) << c.name;
        // Puts back the source as it was before the edit; otherwise the comparison would report
        // the test's own change and the next case would start from it.
        db().workItems().saveWorkSource(s);
        EXPECT_EQ(contents(), before) << c.name;
    }

    // An empty snapshot removes every item and leaves the source ready.
    db().workItems().commitWorkSnapshot(CloudWorkSnapshot(stored(), {}));
    // A snapshot is the full set of items, so stored items it does not list are removed, here all
    // of them.
    EXPECT_EQ(db().workItems().workItemCount(), 0);
    EXPECT_EQ(stored().state, WorkSourceState::ready);
}

TEST_F(WorkSources, SnapshotFiles) {
    // Hybrid execution may commit snapshots just as device execution does.
    CloudWorkSource device = makeSource("S1", ConnectorExecution::hybrid);
    db().workItems().saveWorkSource(device);
    db().workItems().commitWorkSnapshot(CloudWorkSnapshot(device, {makeItem("old")}));
    device = stored();
    const fs::path file = folder_->path() / "snapshot.jsonl";
    // The lambda reads device by reference, and the file has to match the stored cursor. After
    // each successful commit device must therefore be loaded again before the next write. finish()
    // completes the file, which is written anew at the same path each time.
    const auto write = [&](const std::vector<CloudWorkItem>& items) {
        WorkSnapshotWriter w(file, device);
        for (const auto& item : items) w.append(item);
        w.finish();
    };
    // 2 MiB of text in chunks of the largest allowed size.
    const std::vector<ParsedChunk> big(32, chunk(std::string(65536, 'x')));

    // 2 + 2 MiB fill the first internal page exactly, so the third starts another.
    write({makeItem("a", "v1", big), makeItem("b", "v1", big), makeItem("c", "v1", big)});
    db().workItems().commitWorkSnapshotFile(file);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(db().workItems().workItemCount(), 3);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_items WHERE remote_id='old'"), 0);
    EXPECT_EQ(stored().state, WorkSourceState::ready);
    EXPECT_EQ(stored().cursor->size(), 36u);
    device = stored();

    const std::string before = contents();
    // Inline snapshots refuse a repeated id with their own message, but here SQLite reports it: 19
    // is SQLITE_CONSTRAINT. The different version does not make the second "d" acceptable.
    write({makeItem("d"), makeItem("d", "v2")});
    EXPECT_EQ(thrownMessage([&] { db().workItems().commitWorkSnapshotFile(file); }), "索引操作失败（SQLite 19）");
    EXPECT_EQ(contents(), before);

    write({makeItem("marker")});
    // Swaps one letter for another, so the file keeps its length and form and the change has to be
    // found by the file's own check.
    std::string bytes = readFile(file);
    bytes.replace(bytes.find("marker"), 6, "markes");
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }
    EXPECT_EQ(thrownMessage([&] { db().workItems().commitWorkSnapshotFile(file); }),
              L10n::string("同步文件校验失败，本次同步未提交"));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(contents(), before);

    write({makeItem("e"), makeItem("f")});
    // The callback answers false the first time and true the second, so cancelling happens after
    // the commit has begun, and the tables must still be unchanged.
    int asked = 0;
    EXPECT_THROW(db().workItems().commitWorkSnapshotFile(file, [&] { return ++asked == 2; }), OperationCancelled);
    EXPECT_EQ(contents(), before);

    // The cancelled commit left the cursor alone, so the file with "e" and "f" still fits. Only
    // the execution differs, and that causes the refusal.
    CloudWorkSource service = device;
    service.execution = ConnectorExecution::service;
    db().workItems().saveWorkSource(service);
    EXPECT_EQ(thrownMessage([&] { db().workItems().commitWorkSnapshotFile(file); }), kSnapshotFile);
}

}  // namespace
}  // namespace murnvale::storage::testing
