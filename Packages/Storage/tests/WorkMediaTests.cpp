// Vectors for cloud text pieces, the checked attachment cache and the media
// passes: which items the background passes touch, and what each refusal leaves.
#include <algorithm>
#include <set>

#include "WorkMediaFixture.h"

namespace murnvale::storage::testing {
namespace {

using Pending = WorkMedia::PendingWorkEmbedding;

// Runs the media store through its own calls against one index that the fixture empties before
// each test. A typical path is addSource to commit items and set the source's final state,
// cacheWorkAsset to store bytes, then a publish, save or finish call to record what a pass
// achieved. Results are read back through the calls or by raw SQL, and refusals are checked by
// comparing contents() before and after. The alias above must stay ahead of this class, because
// from here on the plain name WorkMedia means the fixture.
class WorkMedia : public WorkMediaFixture {};

// Keeps the order of the batch. Callers that compare texts sort them first, because the batch is
// ordered by chunk id and not by text.
std::vector<std::string> texts(const std::vector<Pending>& pending) {
    std::vector<std::string> out;
    for (const auto& p : pending) out.push_back(p.text);
    return out;
}

TEST_F(WorkMedia, PendingTextPiecesFollowTheSourceAndCollection) {
    addSource("S", "gmail", {mediaItem("a", "Alpha", "", {}, {chunk("one"), chunk(""), chunk("two")})});
    // Each of the next three sources fails one condition and must hand out nothing: P is paused, O
    // was last synced exactly 86400 seconds ago, which is already too old, and N needs
    // authorization.
    addSource("P", "gmail", {mediaItem("p", "Paused", "", {}, {chunk("paused")})}, WorkSourceState::paused);
    addSource("O", "gmail", {mediaItem("o", "Old", "", {}, {chunk("old")})}, WorkSourceState::ready, 86400);
    addSource("N", "gmail", {mediaItem("n", "Auth", "", {}, {chunk("auth")})}, WorkSourceState::needsAuthorization);
    // mediaItem puts its items in collection "c", so the move to "d" has to be made by hand before
    // the commit.
    CloudWorkItem moved = mediaItem("m", "Moved", "", {}, {chunk("moved")});
    moved.collectionID = "d";
    commit("S", {moved});
    // The collection "d" is dropped from the source: its item is left alone.
    CloudWorkSource s = source("S");
    // addSource lists "c" and then "d", so pop_back drops "d". The source here is a copy, and the
    // change counts only once it is saved. The item row itself stays, since localID("S", "m")
    // still finds it below.
    s.collections.pop_back();
    db().workItems().saveWorkSource(s);

    std::vector<Pending> pending = db().workMedia().pendingWorkEmbeddings("A", 8);
    std::vector<std::string> got = texts(pending);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));  // the empty piece is never pending
    // The batch comes in ascending chunk id order, which is why pending[0] and pending[1] can be
    // used below as two fixed, distinct pieces.
    EXPECT_TRUE(std::is_sorted(pending.begin(), pending.end(),
                               [](const Pending& x, const Pending& y) { return x.chunkID < y.chunkID; }));
    const std::string a = localID("S", "a");
    EXPECT_EQ(pending[0].itemID, a);
    EXPECT_EQ(pending[0].version, "v1");
    EXPECT_EQ(db().workMedia().pendingWorkEmbeddings("A", 0).size(), 1u);  // a limit below 1 still hands out one

    EXPECT_EQ(db().workMedia().workEmbeddingTitle(a), "Alpha");
    // These items exist, so localID finds them, yet their titles are withheld by the same
    // conditions that kept their pieces out of the pending list.
    for (const auto& [sourceID, remoteID] : {std::pair{"P", "p"}, {"O", "o"}, {"N", "n"}, {"S", "m"}})
        EXPECT_EQ(db().workMedia().workEmbeddingTitle(localID(sourceID, remoteID)), std::nullopt) << remoteID;
    EXPECT_EQ(db().workMedia().workEmbeddingTitle("missing"), std::nullopt);

    // Saved in A: no longer pending in A, pending again in B. A stale version stores nothing.
    db().workMedia().saveWorkEmbedding(pending[0].chunkID, a, "v1", "A", unitVector(1));
    // The stored version is v1, so this save with v0 is dropped without an error, and pending[1]
    // remains the one piece still waiting in space A.
    db().workMedia().saveWorkEmbedding(pending[1].chunkID, a, "v0", "A", unitVector(2));
    EXPECT_EQ(db().workMedia().pendingWorkEmbeddings("A", 8), std::vector<Pending>{pending[1]});
    // Being embedded is judged per space: the piece saved in A has no vector in B, so both pieces
    // are pending there.
    EXPECT_EQ(db().workMedia().pendingWorkEmbeddings("B", 8).size(), 2u);

    const std::string before = contents();
    // Three vectors that must be refused: one float too short, no length at all, and one component
    // that is not a number. The short one holds 0.1 throughout, so only its width can be the
    // reason.
    std::vector<float> zero(kWidth, 0.0f), nan = unitVector(3);
    nan[5] = std::nanf("");
    for (const auto& v : {std::vector<float>(kWidth - 1, 0.1f), zero, nan})
        EXPECT_EQ(thrownMessage([&] { db().workMedia().saveWorkEmbedding(pending[1].chunkID, a, "v1", "A", v); }), "分片向量无效");
    // A refusal must come before any write, so every listed table still reads the same.
    EXPECT_EQ(contents(), before);
}

// After a model change, an old-space media chunk must not be handed to the text
// pass: saved there, it would carry a space its id does not name and outlive cleanup.
TEST_F(WorkMedia, OldSpaceMediaChunksStayWithTheMediaPass) {
    const Bytes pdf = bytesOf(10);
    addSource("S", "gmail", {mediaItem("a", "Report", "report.pdf", pdf, {chunk("")})});
    const std::string a = localID("S", "a");
    db().workMedia().cacheWorkAsset("S", "a", pdf, false, 100);
    db().workMedia().publishWorkMediaChunk(a, "v1", "page-1", "T", chunk("page text", unitVector(4)));
    db().workMedia().finishWorkMedia(a, "v1", "T");

    EXPECT_TRUE(db().workMedia().pendingWorkEmbeddings("S", 8).empty());
    // A media chunk's id is the local item id, the space and the chunk key joined by colons, here
    // the item with T and page-1. The space is therefore fixed in the id, and changing only the
    // space column would make the two disagree.
    const std::string old = a + ":T:page-1";
    // The version is right and the vector is valid, so only the chunk's being a media chunk can
    // stop this save. The space read back next must still be T.
    db().workMedia().saveWorkEmbedding(old, a, "v1", "S", unitVector(5));
    EXPECT_EQ(column("SELECT space FROM work_chunks WHERE id=?", {old}), std::vector<std::string>{"T"});

    // The finished pass was recorded for T, so the same cached attachment is due again for S.
    EXPECT_EQ(db().workMedia().pendingWorkMedia("S"), std::vector<std::string>{a});
    db().workMedia().publishWorkMediaChunk(a, "v1", "page-1", "S", chunk("page text", unitVector(4)));
    db().workMedia().finishWorkMedia(a, "v1", "S");
    // Selects chunks whose id starts with the item's own id and a colon, comparing the exact
    // prefix. Only the S chunk is left: finishing the pass in S removed the one made in T.
    EXPECT_EQ(column("SELECT id FROM work_chunks WHERE item_id=? AND substr(id,1,length(item_id)+1)=item_id || ':'",
                     {a}),
              std::vector<std::string>{a + ":S:page-1"});
    // The pass recorded for T is gone as well, so the item holds a single pass row.
    EXPECT_EQ(column("SELECT space FROM work_media_passes WHERE item_id=?", {a}),
              std::vector<std::string>{passKey("S")});
}

TEST_F(WorkMedia, InventoryAndMissingAssets) {
    const Bytes pdf = bytesOf(5), clip = bytesOf(7, 'v');
    addSource("S", "gmail",
              {mediaItem("cached", "Cached", "a.pdf", pdf), mediaItem("stale", "Stale", "b.pdf", pdf),
               mediaItem("absent", "Absent", "c.pdf", pdf), mediaItem("plain", "Plain"),
               mediaItem("video", "Video", "clip.mp4", clip)});
    db().workMedia().cacheWorkAsset("S", "cached", pdf, false, 100);
    // The item's version is v1, so this row stands for bytes left over from an earlier version.
    rawSql(db()).run("INSERT INTO work_asset_data VALUES(?,'old',x'00')", {localID("S", "stale")});
    // Marks the video as indexed for v1 in space S1 only, which is what separates the S1 and S2
    // queries below.
    rawSql(db()).run("INSERT INTO work_video_indexes VALUES(?,'v1','S1')", {localID("S", "video")});

    auto [items, cached] = db().workMedia().workInventory("S");
    EXPECT_EQ(items.size(), 5u);
    EXPECT_EQ(cached, std::vector<std::string>{"cached"});  // bytes of an old version do not count

    // Sorts the ids, so these checks fix which items are listed and not their order.
    auto remoteIDs = [](const std::vector<CloudWorkItem>& list) {
        std::vector<std::string> out;
        for (const auto& i : list) out.push_back(i.id);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Without a space the video is left out. The stale item is not listed either, although the
    // inventory does not count it as cached: here its old row is enough to keep it out.
    EXPECT_EQ(remoteIDs(db().workMedia().missingWorkAssets("S", std::nullopt)), std::vector<std::string>{"absent"});
    EXPECT_EQ(remoteIDs(db().workMedia().missingWorkAssets("S", "S1")), std::vector<std::string>{"absent"});
    // The video has an index in S1 but none in S2, so only a query for S2 asks for its bytes.
    EXPECT_EQ(remoteIDs(db().workMedia().missingWorkAssets("S", "S2")), (std::vector<std::string>{"absent", "video"}));
    EXPECT_TRUE(db().workMedia().missingWorkAssets("other", std::nullopt).empty());
}

TEST_F(WorkMedia, CacheAssetChecksSizeAndDigest) {
    const Bytes pdf = bytesOf(10), clip = bytesOf(20, 'v');
    CloudWorkItem upper = mediaItem("upper", "Upper", "U.PDF", pdf);
    // Only letters change, so the digest still names the same bytes but no longer equals the
    // lower-case text as a plain string.
    std::transform(upper.asset->sha256.begin(), upper.asset->sha256.end(), upper.asset->sha256.begin(), ::toupper);
    // This item starts as metadata only. Caching its attachment must raise it to full content,
    // which is checked further down.
    CloudWorkItem metadata = mediaItem("meta", "Meta", "m.pdf", pdf, {chunk("")});
    metadata.availability = WorkContentAvailability::metadataOnly;
    addSource("S", "gmail",
              {mediaItem("pdf", "Pdf", "a.pdf", pdf), upper, metadata, mediaItem("plain", "Plain"),
               mediaItem("clip", "Clip", "clip.mov", clip)});

    const std::string before = contents();
    Bytes wrong = pdf;
    // Keeps the length at 10 and changes one byte, so the size check passes and only the digest
    // can catch it.
    wrong[3] = 'y';
    // Each row is refused for its own reason: an unknown item, an item without an attachment, a
    // wrong size, a wrong digest, and a video too large for playback. The middle three share one
    // message.
    const struct {
        const char* remoteID;
        Bytes bytes;
        bool playback;
        const char* message;
    } refusals[] = {
        {"gone", pdf, false, "附件来源已移除"},
        {"plain", pdf, false, "附件校验失败，未写入缓存"},
        {"pdf", bytesOf(9), false, "附件校验失败，未写入缓存"},
        {"pdf", wrong, false, "附件校验失败，未写入缓存"},
        {"clip", clip, true, "视频超过播放缓存上限"},  // 20 bytes over a playback limit of 19
    };
    for (const auto& r : refusals)
        EXPECT_EQ(thrownMessage([&] { db().workMedia().cacheWorkAsset("S", r.remoteID, r.bytes, r.playback, 19); }), r.message)
            << r.remoteID;
    EXPECT_EQ(contents(), before);

    db().workMedia().cacheWorkAsset("S", "upper", pdf, false, 19);  // an upper-case stored digest matches
    db().workMedia().cacheWorkAsset("S", "meta", pdf, false, 19);
    db().workMedia().cacheWorkAsset("S", "clip", clip, false, 19, 1234);  // for indexing, the playback limit is no bar
    const std::string meta = localID("S", "meta"), clipID = localID("S", "clip");
    EXPECT_EQ(column("SELECT item_id FROM work_asset_use"), std::vector<std::string>{clipID});  // no use row for a PDF
    // The query joins purpose and time into one string, so index1234 means the purpose index and
    // the time 1234 that was passed in.
    EXPECT_EQ(column("SELECT purpose || accessed FROM work_asset_use"), std::vector<std::string>{"index1234"});
    // Availability is kept inside the item's encoded payload, so the row has to be decoded to see
    // that caching changed it.
    Statement s = rawSql(db()).statement("SELECT payload FROM work_items WHERE id=?", {meta});
    ASSERT_TRUE(s.step());
    EXPECT_EQ(json::decode<CloudWorkItem>(s.blob(0).view()).availability, WorkContentAvailability::content);

    // Cached for playback now, it is read back with the clock's time in milliseconds.
    db().workMedia().cacheWorkAsset("S", "clip", clip, true, 20, 5);
    // The clip has 20 bytes and the limit is 20, so a video that just fits is accepted. The
    // existing use row is changed in place: still one row, now with the purpose playback and time
    // 5.
    EXPECT_EQ(column("SELECT purpose || accessed FROM work_asset_use"), std::vector<std::string>{"playback5"});
    // The time in milliseconds is 1800000000123.9. The expected value ends in 123, so the fraction
    // is cut off and not rounded up to 124.
    clock_ = Date::fromUnixSeconds(1'800'000'000.1239);
    // Reading a cached video also writes: it moves the time of last use, which the check after it
    // reads back.
    auto asset = db().workMedia().workAsset(clipID);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->second, clip);
    EXPECT_EQ(asset->first.id, "clip");
    EXPECT_EQ(column("SELECT accessed FROM work_asset_use"), std::vector<std::string>{"1800000000123"});
}

TEST_F(WorkMedia, CachingAVideoTrimsOlderPlayback) {
    const Bytes one = bytesOf(10, '1'), two = bytesOf(10, '2');
    addSource("S", "gmail", {mediaItem("one", "One", "one.mp4", one), mediaItem("two", "Two", "two.mp4", two)});
    db().workMedia().cacheWorkAsset("S", "one", one, true, 15, 1);
    // Both clips together take 20 bytes against a limit of 15, so one has to go. The first has the
    // older time, 1 against 2, and is dropped, while the one just cached stays.
    db().workMedia().cacheWorkAsset("S", "two", two, true, 15, 2);
    EXPECT_EQ(column("SELECT item_id FROM work_asset_data"), std::vector<std::string>{localID("S", "two")});
}

TEST_F(WorkMedia, AssetReadsNeedASearchableSource) {
    const Bytes pdf = bytesOf(4);
    addSource("P", "gmail", {mediaItem("p", "P", "p.pdf", pdf)}, WorkSourceState::paused);
    addSource("N", "gmail", {mediaItem("n", "N", "n.pdf", pdf)});
    // A limit of 0 does not matter here, since the call does not cache for playback. A paused
    // source still accepts bytes.
    db().workMedia().cacheWorkAsset("P", "p", pdf, false, 0);
    db().workMedia().cacheWorkAsset("N", "n", pdf, false, 0);
    // The state changes only after the bytes are cached, so the refused read below is due to the
    // source and not to an empty cache.
    CloudWorkSource n = source("N");
    n.state = WorkSourceState::needsAuthorization;
    db().workItems().saveWorkSource(n);
    EXPECT_TRUE(db().workMedia().workAsset(localID("P", "p")));  // paused is still readable
    EXPECT_FALSE(db().workMedia().workAsset(localID("N", "n")));
    EXPECT_FALSE(db().workMedia().workAsset("missing"));
    // Looking up an item's source ignores the source's state, unlike reading its bytes.
    EXPECT_EQ(db().workMedia().workSourceID(localID("N", "n")), "N");
    EXPECT_EQ(db().workMedia().workSourceID("missing"), std::nullopt);
    // The media pass skips both: one is paused, the other not searchable.
    EXPECT_TRUE(db().workMedia().pendingWorkMedia("S").empty());
}

TEST_F(WorkMedia, PendingMediaBatchesAndPassKeys) {
    const Bytes pdf = bytesOf(3);
    std::vector<CloudWorkItem> items;
    // Nine items are one more than a batch of eight holds, so the limit and what moves up behind
    // it both show.
    for (int i = 0; i < 9; ++i) items.push_back(mediaItem("f" + std::to_string(i), "F", "f.pdf", pdf));
    addSource("S", "gmail", items);
    for (int i = 0; i < 9; ++i) db().workMedia().cacheWorkAsset("S", "f" + std::to_string(i), pdf, false, 0);
    // Local ids in ascending order, which is the order the batches below are expected in.
    std::vector<std::string> ids = column("SELECT id FROM work_items ORDER BY id");

    EXPECT_EQ(db().workMedia().pendingWorkMedia("S"), std::vector<std::string>(ids.begin(), ids.begin() + 8));
    db().workMedia().finishWorkMedia(ids[0], "v1", "S");
    // A pass key joins the space and the parser version. This row names the right space but
    // another parser, so the item is still due.
    rawSql(db()).run("INSERT INTO work_media_passes VALUES(?,'S:an-older-parser')", {ids[1]});
    // The finished ids[0] leaves the batch and ids[8] moves up into it, while ids[1] stays in
    // spite of its old pass row.
    EXPECT_EQ(db().workMedia().pendingWorkMedia("S"), std::vector<std::string>(ids.begin() + 1, ids.begin() + 9));
    EXPECT_TRUE(db().workVideo().workMediaComplete(ids[0], "S"));
    EXPECT_FALSE(db().workVideo().workMediaComplete(ids[1], "S"));
    // Items a run passes over do not fill the batch: the ninth still comes out.
    const std::set<std::string> passedOver(ids.begin() + 1, ids.begin() + 8);
    // ids[0] is finished and ids[1] to ids[7] are passed over, so ids[8] alone is left.
    EXPECT_EQ(db().workMedia().pendingWorkMedia("S", passedOver), std::vector<std::string>{ids[8]});
    EXPECT_TRUE(db().workMedia().pendingWorkMedia("S", std::set<std::string>(ids.begin(), ids.end())).empty());
}

TEST_F(WorkMedia, AssetBytesAreStreamedInBoundedPieces) {
    // The sizes sit around the block edges: nothing, less than one block, exactly three blocks,
    // three blocks and one byte, and 300000 bytes, which is four blocks of 65536 and a rest of
    // 37856.
    struct Case {
        std::size_t size, block;
    } cases[] = {{0, 4}, {1, 4}, {12, 4}, {13, 4}, {300'000, 65'536}};
    std::vector<CloudWorkItem> items;
    std::vector<Bytes> contents;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string data(cases[i].size, '\0');
        // The pattern repeats every 251 bytes, and neither block size is a multiple of that, so
        // swapping two neighbouring full blocks would change the result. Adding i keeps the cases
        // apart.
        for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>((j * 7 + i) % 251);
        contents.emplace_back(data);
        items.push_back(mediaItem("a" + std::to_string(i), "A", "a.bin", contents.back()));
    }
    items.push_back(mediaItem("gone", "Gone", "g.bin", bytesOf(3)));
    addSource("S", "gmail", items);
    for (std::size_t i = 0; i < std::size(cases); ++i) db().workMedia().cacheWorkAsset("S", "a" + std::to_string(i), contents[i], false, 0);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string read;
        std::size_t largest = 0;
        auto item = db().workMedia().readWorkAsset(
            localID("S", "a" + std::to_string(i)),
            [&](const std::uint8_t* p, std::size_t n) {
                largest = std::max(largest, n);
                read.append(reinterpret_cast<const char*>(p), n);
            },
            cases[i].block);
        // Success is told by the returned item and not by the bytes, so the attachment of size 0
        // must return one too.
        ASSERT_TRUE(item) << i;
        EXPECT_EQ(item->id, "a" + std::to_string(i));
        EXPECT_EQ(Bytes(read), contents[i]) << i;
        EXPECT_LE(largest, cases[i].block) << i;
        EXPECT_EQ(db().workMedia().workAssetItem(localID("S", "a" + std::to_string(i)))->id, item->id);
    }

    // Nothing cached, an unknown id, a source that is no longer searchable: no item, no write.
    int writes = 0;
    auto count = [&](const std::uint8_t*, std::size_t) { ++writes; };
    EXPECT_FALSE(db().workMedia().readWorkAsset(localID("S", "gone"), count));
    EXPECT_FALSE(db().workMedia().readWorkAsset("missing", count));
    CloudWorkSource s = source("S");
    s.state = WorkSourceState::needsAuthorization;
    db().workItems().saveWorkSource(s);
    EXPECT_FALSE(db().workMedia().readWorkAsset(localID("S", "a1"), count));
    EXPECT_FALSE(db().workMedia().workAssetItem(localID("S", "a1")));
    EXPECT_EQ(writes, 0);
}

// Other calls run between the steps of a read; a step after the attachment
// changed or went writes nothing and answers false. The same version cached
// again is the same bytes, and the read goes on.
TEST_F(WorkMedia, AssetReadsInStepsStopWhenTheAttachmentChanges) {
    std::string data(10'000, '\0');
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>((j * 13) % 251);
    const Bytes content(data);
    enum Change { none, cachedAgain, newVersion, removedSource };
    for (Change change : {none, cachedAgain, newVersion, removedSource}) {
        SCOPED_TRACE(change);
        // Each round adds source S again, so the index is emptied first and no round sees the
        // change made by the one before.
        db().reset();
        addSource("S", "gmail", {mediaItem("a", "A", "a.bin", content)});
        db().workMedia().cacheWorkAsset("S", "a", content, false, 0);
        auto read = db().workMedia().beginWorkAssetRead(localID("S", "a"));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->size, content.size());
        std::string got;
        auto append = [&](const std::uint8_t* p, std::size_t n) { got.append(reinterpret_cast<const char*>(p), n); };
        // The step ends after 4000 of the 10000 bytes, which leaves a read in progress for the
        // change to hit.
        ASSERT_TRUE(db().workMedia().continueWorkAssetRead(*read, append, 4'000, 1'000));
        EXPECT_EQ(got, data.substr(0, 4'000));
        // Has the same size as the first content, so a length check could not tell the two
        // versions apart.
        const Bytes other(std::string(content.size(), 'y'));
        if (change == cachedAgain) db().workMedia().cacheWorkAsset("S", "a", content, false, 0);
        if (change == newVersion) commit("S", {mediaItem("a", "A", "a.bin", other, {chunk("body")}, "v2")});
        if (change == removedSource) db().workItems().removeWorkSource("S");
        // The budget is far above the 6000 bytes left, so one more step finishes the read unless
        // the attachment changed.
        const bool more = db().workMedia().continueWorkAssetRead(*read, append, 1 << 20);
        const bool same = change == none || change == cachedAgain;
        EXPECT_EQ(more, same);
        // After a change the text stays at the first 4000 bytes: bytes of two versions are never
        // joined.
        EXPECT_EQ(got, same ? data : data.substr(0, 4'000));
        EXPECT_EQ(read->done(), same);
    }
}

TEST_F(WorkMedia, OnDemandVideosWaitForTheirVideoIndex) {
    const Bytes clip = bytesOf(6);
    addSource("G", "google-drive", {mediaItem("v", "V", "v.mp4", clip)}, WorkSourceState::ready, 0,
              ConnectorExecution::device);
    db().workMedia().cacheWorkAsset("G", "v", clip, false, 0);
    const std::string v = localID("G", "v");
    db().workMedia().finishWorkMedia(v, "v1", "S");
    // For this on-demand source a finished media pass is not enough; the video stays due until its
    // index exists too.
    EXPECT_EQ(db().workMedia().pendingWorkMedia("S"), std::vector<std::string>{v});
    rawSql(db()).run("INSERT INTO work_video_indexes VALUES(?,'v0','S')", {v});  // another version does not count
    EXPECT_EQ(db().workMedia().pendingWorkMedia("S"), std::vector<std::string>{v});
    // Now the index row matches the item's version v1, and with the pass already finished nothing
    // is left to do.
    rawSql(db()).run("UPDATE work_video_indexes SET version='v1'");
    EXPECT_TRUE(db().workMedia().pendingWorkMedia("S").empty());
}

TEST_F(WorkMedia, MediaChunksAndPasses) {
    addSource("S", "gmail", {mediaItem("a", "A")});
    const std::string a = localID("S", "a");
    db().workMedia().publishWorkMediaChunk(a, "v1", "shot-1", "S", chunk("first", unitVector(1)));
    // Has the same item, space and key as the chunk before, hence the same id, so it replaces text
    // and vector instead of adding a row.
    db().workMedia().publishWorkMediaChunk(a, "v1", "shot-1", "S", chunk("second", unitVector(2), Locator("镜头 2")));
    db().workMedia().publishWorkMediaChunk(a, "v0", "shot-2", "S", chunk("stale", unitVector(3)));  // nothing, silently
    {
        // The item's own text piece was never embedded and has no space, so this condition leaves
        // only published media chunks.
        Statement s = rawSql(db()).statement("SELECT id,text,vector,space FROM work_chunks WHERE space IS NOT NULL");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0), a + ":S:shot-1");
        EXPECT_EQ(s.text(1), "second");
        EXPECT_EQ(s.blob(2), detail::vectorBlob(unitVector(2)));
        EXPECT_EQ(s.text(3), "S");
        EXPECT_FALSE(s.step());
    }
    EXPECT_TRUE(db().workVideo().hasWorkMediaChunk(a, "v1", "shot-1", "S"));
    EXPECT_FALSE(db().workVideo().hasWorkMediaChunk(a, "v0", "shot-1", "S"));

    const std::string before = contents();
    std::vector<float> zero(kWidth, 0.0f);
    // No vector, a zero vector and one with 769 components are all refused with the same message.
    for (const auto& embedding : {std::optional<std::vector<float>>(), std::optional(zero),
                                  std::optional(std::vector<float>(769, 0.1f))})
        EXPECT_EQ(thrownMessage([&] { db().workMedia().publishWorkMediaChunk(a, "v1", "k", "S", chunk("x", embedding)); }),
                  "媒体向量无效");
    // Publishing with an outdated version is ignored, but finishing with one throws: a pass must
    // not be recorded for a version the item does not have.
    EXPECT_EQ(thrownMessage([&] { db().workMedia().finishWorkMedia(a, "v2", "S"); }), "媒体文件代次已经变化");
    EXPECT_EQ(thrownMessage([&] { db().workMedia().finishWorkMedia(a, "v1", ""); }), "向量空间无效");
    EXPECT_EQ(contents(), before);

    db().workMedia().finishWorkMedia(a, "v1", "S");
    // Finishing twice is harmless and leaves one pass row.
    db().workMedia().finishWorkMedia(a, "v1", "S");
    EXPECT_EQ(column("SELECT space FROM work_media_passes"), std::vector<std::string>{passKey("S")});
}

}  // namespace
}  // namespace murnvale::storage::testing
