// Cloud video storage: shot stills and their trimming, closing a video's shot
// index, previews, offline copies and the cache figures.
#include "WorkMediaFixture.h"

namespace murnvale::storage::testing {
namespace {

// A JPEG-shaped still of `n` bytes: start marker, filler, end marker.
Bytes still(std::size_t n, std::uint8_t fill = 0) {
    Bytes b(n, fill);
    // The markers go in only when they fit: two or three bytes get the start marker alone, and
    // from four bytes on the end marker follows without overlapping it. still(4) is therefore
    // nothing but markers.
    if (n >= 2) b[0] = 0xFF, b[1] = 0xD8;
    if (n >= 4) b[n - 2] = 0xFF, b[n - 1] = 0xD9;
    return b;
}

// Source "S" holds two videos with attachments, v and w, and three items that test how a video is
// recognised: t has only a title that looks like one, n is a text file by title, and x has a
// video's title but a PDF attached.
class WorkVideo : public WorkMediaFixture {
protected:
    void SetUp() override {
        WorkMediaFixture::SetUp();
        addSource("S", "gmail",
                  {mediaItem("v", "Clip", "clip.mp4", clip_), mediaItem("w", "Other clip", "w.mp4", clip_),
                   mediaItem("t", "clip.mp4"), mediaItem("n", "notes.txt"), mediaItem("x", "movie.mp4", "x.pdf", clip_)});
        // The storage calls for stills and previews take these local ids, while cacheWorkAsset and
        // indexedWorkVideos work with the source's own ids such as "v".
        v_ = localID("S", "v");
        w_ = localID("S", "w");
    }
    // Publishes the chunk before the still, because a still whose key has no chunk in that version
    // is refused. The clock is moved in between, so `at` becomes the still's access time in
    // seconds after kMediaNow, and it stays there for later calls.
    void shot(const std::string& item, const std::string& key, std::size_t bytes = 4, double at = 0) {
        db().workMedia().publishWorkMediaChunk(item, "v1", key, "S", chunk(key, unitVector(7), Locator(key)));
        clock_ = kMediaNow.addingSeconds(at);
        db().workVideo().saveWorkVideoFrame(item, "v1", "S", key, still(bytes));
    }
    std::vector<std::string> stills() {
        return column("SELECT item_id || '/' || shot_key FROM work_video_frames ORDER BY item_id,shot_key");
    }
    const Bytes clip_ = bytesOf(8, 'c');
    std::string v_, w_;
};

TEST_F(WorkVideo, StillsAreCheckedAndReplaced) {
    db().workMedia().publishWorkMediaChunk(v_, "v1", "shot-1", "S", chunk("s", unitVector(1)));
    // The start marker stays valid and only the last byte is wrong, so this case can fail on the
    // end marker alone.
    Bytes badEnd = still(10);
    badEnd[9] = 0;
    const struct {
        const char* name;
        std::string key;
        std::string version;
        Bytes jpeg;
        bool ok;
    } cases[] = {
        {"markers only", "shot-1", "v1", still(4), true},
        {"largest", "shot-1", "v1", still(524288), true},
        {"three bytes", "shot-1", "v1", Bytes(std::string("\xFF\xD8\xD9", 3)), false},
        {"too large", "shot-1", "v1", still(524289), false},
        {"no end marker", "shot-1", "v1", badEnd, false},
        {"no chunk for the key", "shot-2", "v1", still(4), false},
        {"another version", "shot-1", "v0", still(4), false},
    };
    // The accepted cases save under the same key, so the largest still replaces the four-byte one.
    // The size limit is inclusive: 524288 bytes pass and 524289 do not.
    for (const auto& c : cases) {
        const std::string message = thrownMessage([&] { db().workVideo().saveWorkVideoFrame(v_, c.version, "S", c.key, c.jpeg); });
        EXPECT_EQ(message, c.ok ? "" : "镜头截图或视频代次无效") << c.name;
    }
    // A later clock and a different filler show that a replacement rewrites both the bytes and the
    // access time, which is stored in milliseconds: five seconds become 5000.
    clock_ = kMediaNow.addingSeconds(5);
    db().workVideo().saveWorkVideoFrame(v_, "v1", "S", "shot-1", still(6, 7));
    Statement s = rawSql(db()).statement("SELECT version,jpeg,accessed FROM work_video_frames");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.text(0), "v1");
    EXPECT_EQ(s.blob(1), still(6, 7));
    EXPECT_EQ(s.integer(2), static_cast<std::int64_t>(kMediaNow.unixSeconds() * 1000) + 5000);
    // A second row here would mean that saving again had added a still instead of replacing it.
    EXPECT_FALSE(s.step());

    EXPECT_EQ(db().workVideo().workVideoShots(v_, "S"),
              (std::vector<std::pair<std::string, Locator>>{{"shot-1", Locator("页 1")}}));
}

TEST_F(WorkVideo, FinishingChecksEveryShotAndRollsBack) {
    // The cached bytes must survive each refused attempt and disappear only when finishing
    // succeeds.
    db().workMedia().cacheWorkAsset("S", "v", clip_, true, 100);
    shot(v_, "shot-0");
    db().workMedia().publishWorkMediaChunk(v_, "v1", "shot-1", "S", chunk("no still", unitVector(2)));
    const std::string before = contents();

    // Refused before any transaction: inside an open one it would otherwise fail to begin.
    rawSql(db()).execute("BEGIN");
    // An empty list and a repeated key are both refused, with a message of their own that sets
    // them apart from the checks made against stored shots.
    for (const auto& keys : {std::vector<std::string>{}, std::vector<std::string>{"shot-0", "shot-0"}})
        EXPECT_EQ(thrownMessage([&] { db().workVideo().finishWorkVideo(v_, "v1", "S", keys, 1000); }), "视频镜头索引未完成");
    rawSql(db()).execute("COMMIT");
    // shot-1 has a chunk but no still and shot-9 has neither. In the first list shot-0 is in
    // order, so one incomplete shot is enough to refuse the whole video.
    for (const auto& keys : {std::vector<std::string>{"shot-0", "shot-1"}, std::vector<std::string>{"shot-9"}})
        EXPECT_EQ(thrownMessage([&] { db().workVideo().finishWorkVideo(v_, "v1", "S", keys, 1000); }),
                  "视频镜头索引或截图未完成，保留视频以便重试");
    EXPECT_EQ(thrownMessage([&] { db().workVideo().finishWorkVideo(v_, "v0", "S", {"shot-0"}, 1000); }),
              "视频镜头索引或截图未完成，保留视频以便重试");
    // Comparing the whole contents shows that the refused calls left nothing behind, neither an
    // index row nor a missing asset.
    EXPECT_EQ(contents(), before);
    EXPECT_FALSE(db().workVideo().workVideoIndexed(v_, "v1", "S"));

    // Stills and an index of another space go once this one completes.
    rawSql(db()).run("INSERT INTO work_video_indexes VALUES(?,'v1','OLD')", {v_});
    // Only the listed keys are checked: shot-1 still lacks its still, yet finishing succeeds. The
    // limit of 1000 is far above the four stored bytes, so no trimming interferes.
    db().workVideo().finishWorkVideo(v_, "v1", "S", {"shot-0"}, 1000);
    EXPECT_TRUE(db().workVideo().workVideoIndexed(v_, "v1", "S"));
    EXPECT_FALSE(db().workVideo().workVideoIndexed(v_, "v1", "OLD"));
    EXPECT_TRUE(db().workVideo().workMediaComplete(v_, "S"));
    // Finishing drops the downloaded video, even though it was cached for playback.
    EXPECT_EQ(column("SELECT count(*) FROM work_asset_data"), std::vector<std::string>{"0"});
    // The second argument narrows the list: nullopt leaves it open, and "T" matches nothing.
    EXPECT_EQ(db().workVideo().indexedWorkVideos("S", std::nullopt), std::vector<std::string>{"v"});
    EXPECT_EQ(db().workVideo().indexedWorkVideos("S", "S"), std::vector<std::string>{"v"});
    EXPECT_TRUE(db().workVideo().indexedWorkVideos("S", "T").empty());
}

TEST_F(WorkVideo, StillsTrimOldestThenItemThenKey) {
    // Equal access times: the smaller item id, then the smaller key as text (shot-10 before shot-2).
    const std::string& first = std::min(v_, w_);
    const std::string& second = std::max(v_, w_);
    // The oldest still belongs to the larger id, so it goes first only if access time is compared
    // before the item id. The six stills of 10 bytes add up to 60.
    shot(second, "shot-0", 10, 0);
    shot(first, "shot-2", 10, 1);
    shot(first, "shot-10", 10, 1);
    shot(second, "shot-1", 10, 1);
    shot(first, "shot-3", 10, 2);
    shot(first, "shot-4", 10, 3);
    const std::vector<std::string> all = stills();

    db().workVideo().finishWorkVideo(first, "v1", "S", {"shot-4"}, 60);  // exactly at the limit
    EXPECT_EQ(stills(), all);
    // One byte over the limit costs a whole still: 60 becomes 50, and the one removed belongs to
    // the other video, so trimming spans all items and not just the one being finished.
    db().workVideo().finishWorkVideo(first, "v1", "S", {"shot-4"}, 59);
    EXPECT_EQ(stills().size(), 5u);
    EXPECT_EQ(column("SELECT count(*) FROM work_video_frames WHERE shot_key='shot-0'"), std::vector<std::string>{"0"});
    // Each limit is one byte below what is left, so each step removes exactly one still: 50 to 40
    // drops the first item's shot-10, 40 to 30 its shot-2, and 30 to 20 the second item's shot-1.
    // shot-4, which every call lists, is the newest and stays.
    const std::vector<std::pair<std::int64_t, std::vector<std::string>>> steps = {
        {49, {first + "/shot-2", first + "/shot-3", first + "/shot-4", second + "/shot-1"}},
        {39, {first + "/shot-3", first + "/shot-4", second + "/shot-1"}},
        {29, {first + "/shot-3", first + "/shot-4"}},
    };
    for (const auto& [limit, expected] : steps) {
        db().workVideo().finishWorkVideo(first, "v1", "S", {"shot-4"}, limit);
        EXPECT_EQ(stills(), expected) << limit;
    }
}

TEST_F(WorkVideo, PreviewChoosesItsStill) {
    EXPECT_EQ(thrownMessage([&] { db().workVideo().workVideoPreview("missing", std::nullopt); }),
              "视频来源已移除或需要重新验证权限");
    for (const char* remote : {"n", "x"})  // judged by the attachment's name where there is one, else the title
        EXPECT_EQ(thrownMessage([&] { db().workVideo().workVideoPreview(localID("S", remote), std::nullopt); }), "该内容不是视频");
    // Without an attachment the title clip.mp4 is enough to count as a video, and the preview
    // comes back with its source but no still and no cached copy.
    CloudVideoPreview titled = db().workVideo().workVideoPreview(localID("S", "t"), std::nullopt);
    EXPECT_FALSE(titled.screenshot);
    EXPECT_FALSE(titled.cached);
    EXPECT_EQ(titled.source.id, "S");

    // The different sizes, 5 and 6 bytes, tell which still a preview returned.
    shot(v_, "shot-1", 5, 1);
    shot(v_, "shot-2", 6, 2);
    clock_ = kMediaNow.addingSeconds(10);
    EXPECT_EQ(db().workVideo().workVideoPreview(v_, std::nullopt).screenshot, still(6));
    clock_ = kMediaNow.addingSeconds(15);
    // Asking for a shot by its chunk id also renews its access time, here to 15 seconds. The next
    // preview names an unknown shot and falls back to the most recently used still, which is now
    // shot-1; without the renewal shot-2 would win again.
    EXPECT_EQ(db().workVideo().workVideoPreview(v_, v_ + ":S:shot-1").screenshot, still(5));
    clock_ = kMediaNow.addingSeconds(20);
    EXPECT_EQ(db().workVideo().workVideoPreview(v_, v_ + ":S:nothing").screenshot, still(5));  // now the most recent

    db().workMedia().cacheWorkAsset("S", "v", clip_, true, 100);
    EXPECT_TRUE(db().workVideo().workVideoPreview(v_, std::nullopt).cached);
    // A cached copy counts only while its version matches the item's, so the bytes are still
    // stored but no longer reported.
    rawSql(db()).run("UPDATE work_asset_data SET version='v0'");
    EXPECT_FALSE(db().workVideo().workVideoPreview(v_, std::nullopt).cached);

    CloudWorkSource s = source("S");
    // Stored stills do not help once the source needs authorization: the preview is refused with
    // the same message as for an unknown item.
    s.state = WorkSourceState::needsAuthorization;
    db().workItems().saveWorkSource(s);
    EXPECT_EQ(thrownMessage([&] { db().workVideo().workVideoPreview(v_, std::nullopt); }), "视频来源已移除或需要重新验证权限");
}

TEST_F(WorkVideo, OfflineCopiesAndCacheFigures) {
    // Three bytes against the clip's eight, so each sum below shows which copies went into it.
    const Bytes doc = bytesOf(3);
    addSource("T", "slack", {mediaItem("u", "U", "u.mp4", clip_), mediaItem("d", "D", "d.pdf", doc)});
    const std::string u = localID("T", "u");
    db().workMedia().cacheWorkAsset("S", "v", clip_, true, 100);  // playback
    db().workMedia().cacheWorkAsset("S", "w", clip_, false, 100);  // kept for indexing
    db().workMedia().cacheWorkAsset("T", "u", clip_, true, 100);
    db().workMedia().cacheWorkAsset("T", "d", doc, false, 100);
    shot(v_, "shot-1", 9);

    const OfflineVideoReference ref("/home/me/Movies/clip.mp4");
    // In turn: a relative path, an outdated version and an empty path. All are refused with the
    // same message.
    for (const auto& [version, path] : {std::pair{"v1", "Movies/clip.mp4"}, {"v0", "/home/me/clip.mp4"}, {"v1", ""}})
        EXPECT_EQ(thrownMessage([&] { db().workVideo().setWorkOfflineVideo(v_, version, OfflineVideoReference(path)); }),
                  "视频已更新，请重新保存离线文件");
    // Saving an offline reference removes the item's playback copy but leaves bytes kept for
    // indexing, which is why v and w differ below.
    db().workVideo().setWorkOfflineVideo(v_, "v1", ref);
    db().workVideo().setWorkOfflineVideo(w_, "v1", ref);
    const CloudVideoPreview preview = db().workVideo().workVideoPreview(v_, std::nullopt);
    ASSERT_TRUE(preview.offline);
    EXPECT_EQ(preview.offline->path, ref.path);
    EXPECT_FALSE(preview.cached);  // the playback copy went
    EXPECT_TRUE(db().workVideo().workVideoPreview(w_, std::nullopt).cached);  // bytes for indexing stay

    // A reference of an older version is neither returned nor counted.
    rawSql(db()).run("UPDATE work_offline_video SET version='v0' WHERE item_id=?", {w_});
    EXPECT_FALSE(db().workVideo().workVideoPreview(w_, std::nullopt).offline);

    // File bytes are the indexing copies, w's 8 and d's 3. Playback is u's 8 alone, since v's copy
    // went with its offline reference, and only v's reference is counted because w's is outdated.
    const struct {
        std::optional<std::string> source;
        std::int64_t files, playback, screenshots, offline;
    } figures[] = {
        {std::nullopt, 8 + 3, 8, 9, 1},
        {"S", 8, 0, 9, 1},
        {"T", 3, 8, 0, 0},
    };
    for (const auto& f : figures) {
        const WorkCacheUsage usage = db().workVideo().workCacheUsage(f.source);
        EXPECT_EQ(usage.fileBytes, f.files) << f.source.value_or("all");
        EXPECT_EQ(usage.video.playbackBytes, f.playback) << f.source.value_or("all");
        EXPECT_EQ(usage.video.screenshotBytes, f.screenshots) << f.source.value_or("all");
        EXPECT_EQ(usage.video.offlineCount, f.offline) << f.source.value_or("all");
    }

    db().workVideo().forgetWorkOfflineVideo(v_);
    EXPECT_FALSE(db().workVideo().workVideoPreview(v_, std::nullopt).offline);

    // v is cached for playback again, so both sources hold 8 bytes. Clearing "T" must leave
    // exactly v's 8.
    db().workMedia().cacheWorkAsset("S", "v", clip_, true, 100);
    db().workVideo().clearWorkPlaybackCache("T");
    EXPECT_EQ(db().workVideo().workVideoCacheUsage(std::nullopt).playbackBytes, 8);
    // u is cached again so that clearing without a source has copies from both to remove. Indexing
    // copies and stills must keep their sizes.
    db().workMedia().cacheWorkAsset("T", "u", clip_, true, 100);
    db().workVideo().clearWorkPlaybackCache(std::nullopt);
    EXPECT_EQ(db().workVideo().workVideoCacheUsage(std::nullopt).playbackBytes, 0);
    EXPECT_EQ(db().workVideo().workCacheUsage(std::nullopt).fileBytes, 8 + 3);
    EXPECT_EQ(db().workVideo().workVideoCacheUsage(std::nullopt).screenshotBytes, 9);

    db().reclaimFreeSpace();
    // The write-ahead log must still exist but be cut to zero length, not merely copied into the
    // database.
    EXPECT_EQ(fs::file_size(file().string() + "-wal"), 0u);
}

// With no indexing copy in the source there is nothing to add up, and the file figure must still
// be 0 while the playback bytes are reported.
TEST_F(WorkVideo, SourceWithOnlyPlaybackHasNoFileBytes) {
    db().workMedia().cacheWorkAsset("S", "v", clip_, true, 100);
    const WorkCacheUsage usage = db().workVideo().workCacheUsage("S");
    EXPECT_EQ(usage.fileBytes, 0);
    EXPECT_EQ(usage.video.playbackBytes, 8);
}

}  // namespace
}  // namespace murnvale::storage::testing
