// The cloud video cache: videos handed over by path (checks before and after
// the one suspension, the size bound, playback or indexing), offline copies
// checked by size and digest, and the usage figures and clearing.
#include <sys/stat.h>

#include "PreviewFixture.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/storage/WorkItems.h"
#include "murnvale/storage/WorkMedia.h"
#include "murnvale/storage/WorkVideo.h"

namespace murnvale::indexcore::test {
namespace {

// Sends cache, preview, usage and clearing requests to the coordinator and judges them by reply
// error, usage figures, search revision or database content. The fixture stores one source with
// two videos and a PDF and keeps a copy of it in workSource. Requests carry that copy, so altering
// it or the stored source makes a request outdated. Accepted bytes count towards playback or
// towards indexing, depending on whether the item's video index is complete.
constexpr const char* kOvertaken = "视频版本或连接已更新，请重试";
constexpr const char* kUnreadable = "视频不可读取或超过播放缓存上限";
constexpr std::int64_t kLimit = VideoCacheUsage::playbackLimit;

class VideoCacheTest : public PreviewTest {
protected:
    // The source goes into the coordinator that make() creates, and the ids are looked up once the
    // source is stored. Both videos are described by the same bytes, so nothing but the item
    // separates them; the PDF is there for the case of an item that is not a video.
    void SetUp() override {
        PreviewTest::SetUp();
        make();
        workSource = addSource("S", {item("clip", "Clip", "clip.mp4", clip), item("done", "Done", "done.mp4", clip),
                                 item("doc", "Report", "report.pdf", "pdf")});
        clipID = localID("S", "clip");
        doneID = localID("S", "done");
    }

    // Copies workSource as it stands at the call, sync epoch included; a test that changes the
    // stored source must refresh the member first to send a current request.
    AgentRequest cacheRequest(const std::string& id, const std::string& path, std::string version = "v1") {
        AgentRequest r("cacheWorkVideo");
        r.id = id;
        r.workSource = workSource;
        r.path = path;
        r.videoVersion = std::move(version);
        return r;
    }
    // Without an id the figures cover all sources. An error fails the test here, and a reply
    // without figures falls back to a default value instead of being dereferenced.
    VideoCacheUsage usage(std::optional<std::string> id = {}) {
        AgentRequest r("workVideoCacheUsage");
        r.id = std::move(id);
        auto reply = send(std::move(r));
        EXPECT_FALSE(reply.error) << *reply.error;
        return reply.videoCache.value_or(VideoCacheUsage());
    }
    WorkCacheUsage workUsage(std::optional<std::string> id = {}) {
        AgentRequest r("workCacheUsage");
        r.id = std::move(id);
        auto reply = send(std::move(r));
        EXPECT_FALSE(reply.error) << *reply.error;
        return reply.workCache.value_or(WorkCacheUsage());
    }
    // Marks an item's video index complete in the loaded model's space.
    void indexVideo(const std::string& itemID) {
        // The index is complete for one space and version only, so the caller loads the test model
        // first, and v1 is the version SetUp stored.
        std::string space(testing::WordHashRuntime::kDefaultSpaceID);
        auto& db = coordinator->database();
        ParsedChunk shot;
        shot.text = "shot";
        shot.locator = Locator("镜头 1");  // not-localized
        shot.embedding = testing::WordHashRuntime::textVector("shot");
        db.workMedia().publishWorkMediaChunk(itemID, "v1", "shot-0", space, shot);
        db.workVideo().saveWorkVideoFrame(itemID, "v1", space, "shot-0", Bytes(std::string("\xFF\xD8\xFF\xD9", 4)));
        db.workVideo().finishWorkVideo(itemID, "v1", space, {"shot-0"}, VideoCacheUsage::screenshotLimit);
    }

    // 15 bytes, the size the usage checks expect, and exactly as long as the replacement text in
    // the swapped-file case.
    const std::string clip = "one small video";
    CloudWorkSource workSource;
    std::string clipID, doneID;
};

TEST_F(VideoCacheTest, AVideoMustBeCurrentAndAReadableRegularFile) {
    auto good = handOverFile("clip", "clip.mp4", clip);
    fs::path folder = fs::path(good).parent_path();
    ::mkfifo((folder / "fifo.mp4").c_str(), 0600);
    // Points at a valid file, so the refusal can only come from the link itself. The copy under
    // .config likewise holds the right bytes and is refused for its place.
    fs::create_symlink(good, folder / "link.mp4");
    fs::create_directories(folder / "dir.mp4");
    write(home / ".config" / "app" / "clip.mp4", clip);
    auto linkedFolder = handOver() / "linked";
    fs::create_directory_symlink(folder, linkedFolder);

    CloudWorkSource otherEpoch = workSource;
    otherEpoch.syncEpoch = "older";
    struct Case {
        const char* label;
        std::function<void(AgentRequest&)> change;
        std::optional<std::string> error;
    };
    // Each entry breaks one thing in a request that otherwise succeeds, as the end of the test
    // shows by sending it unaltered. The unknown item case clears the id instead of naming an item
    // that does not exist.
    const Case cases[] = {
        {"no source", [](AgentRequest& r) { r.workSource.reset(); }, kOvertaken},
        {"no path", [](AgentRequest& r) { r.path.reset(); }, kOvertaken},
        {"no version", [](AgentRequest& r) { r.videoVersion.reset(); }, kOvertaken},
        {"older sync epoch", [&](AgentRequest& r) { r.workSource = otherEpoch; }, kOvertaken},
        {"older version", [](AgentRequest& r) { r.videoVersion = "v0"; }, kOvertaken},
        {"not a video", [&](AgentRequest& r) { r.id = localID("S", "doc"); }, "该内容不是视频"},
        {"unknown item", [](AgentRequest& r) { r.id.reset(); }, "视频来源已移除或需要重新验证权限"},
        {"fifo", [&](AgentRequest& r) { r.path = (folder / "fifo.mp4").string(); }, kUnreadable},
        {"link", [&](AgentRequest& r) { r.path = (folder / "link.mp4").string(); }, kUnreadable},
        {"directory", [&](AgentRequest& r) { r.path = (folder / "dir.mp4").string(); }, kUnreadable},
        {"other program's data", [&](AgentRequest& r) { r.path = (home / ".config/app/clip.mp4").string(); }, kUnreadable},
        {"through a linked folder", [&](AgentRequest& r) { r.path = (linkedFolder / "clip.mp4").string(); }, kUnreadable},
        {"missing", [&](AgentRequest& r) { r.path = (folder / "missing.mp4").string(); }, kUnreadable},
    };
    for (const auto& k : cases) {
        // Below a folder of ours only the hand-over rule applies, and it refuses links on the way.
        if (std::string_view(k.label) == "through a linked folder" && !handOverIsOurs()) continue;
        auto request = cacheRequest(clipID, good);
        k.change(request);
        auto reply = send(std::move(request));
        EXPECT_EQ(reply.error, k.error) << k.label;
        // Nothing blocked the coordinator: the next request answers at once.
        EXPECT_TRUE(begin(AgentRequest("status")).isReady()) << k.label;
    }
    EXPECT_EQ(workUsage().fileBytes, 0);

    // Taken after the refused requests, so the advance by exactly two belongs to the accepted one
    // alone.
    auto revision = coordinator->searchRevision();
    auto reply = send(cacheRequest(clipID, good));
    ASSERT_FALSE(reply.error) << *reply.error;
    EXPECT_EQ(coordinator->searchRevision(), revision + 2);
    AgentRequest r("workVideoPreview");
    r.id = clipID;
    EXPECT_TRUE(send(std::move(r)).videoPreview->cached);
}

TEST_F(VideoCacheTest, AVideoOfTheCacheLimitPassesTheFileCheckAndOneByteMoreDoesNot) {
    // The bound is inclusive: kLimit passes the file check, kLimit + 1 does not. The two messages
    // show which check stopped each file.
    for (std::int64_t size : {kLimit, kLimit + 1}) {
        auto path = handOverFile("big" + std::to_string(size), "big.mp4", "");
        // Sets the length without writing data, so a file of the full limit needs almost no disk
        // space; its zero bytes do not match the clip's stored digest.
        ASSERT_EQ(::truncate(path.c_str(), size), 0);  // sparse
        auto reply = send(cacheRequest(clipID, path));
        // The limit itself is read and reaches the database, whose digest check refuses these bytes.
        EXPECT_EQ(reply.error, size == kLimit ? "附件校验失败，未写入缓存" : kUnreadable) << size;
        fs::remove(path);
    }
}

TEST_F(VideoCacheTest, AnIndexedVideoIsKeptForPlaybackAnyOtherForIndexing) {
    ASSERT_FALSE(send([] {
                     AgentRequest r("loadModel");
                     r.path = "/models/embeddinggemma";
                     return r;
                 }())
                     .error);
    indexVideo(doneID);
    // The finished index sends these 15 bytes to playback and leaves the indexing figure at 0.
    ASSERT_FALSE(send(cacheRequest(doneID, handOverFile("done", "done.mp4", clip))).error);
    EXPECT_EQ(usage().playbackBytes, static_cast<std::int64_t>(clip.size()));
    EXPECT_EQ(workUsage().fileBytes, 0);

    // This item has no index yet, so its 15 bytes go to indexing while playback stays at 15 from
    // the first video.
    ASSERT_FALSE(send(cacheRequest(clipID, handOverFile("clip", "clip.mp4", clip))).error);
    EXPECT_EQ(usage().playbackBytes, static_cast<std::int64_t>(clip.size()));
    EXPECT_EQ(workUsage().fileBytes, static_cast<std::int64_t>(clip.size()));
    // The background media pass finds the bytes for indexing.
    EXPECT_EQ(coordinator->database().workMedia().pendingWorkMedia(std::string(testing::WordHashRuntime::kDefaultSpaceID)),
              std::vector<std::string>{clipID});
}

// Whatever runs while the space id is awaited: a new sync epoch, a new
// version, a purge end the request; a file swapped under the path does not,
// since the bytes come from the descriptor opened before.
TEST_F(VideoCacheTest, ChangesWhileTheSpaceIDIsAwaited) {
    struct Case {
        const char* label;
        std::function<void(const std::string& path)> during;
        std::optional<std::string> error;
    };
    // The cases share one coordinator and their changes persist, so the purge has to come last.
    // The swapped file is as long as the clip: a size check could not tell them apart, only the
    // digest could.
    const Case cases[] = {
        {"file swapped",
         [&](const std::string& path) {
             write(path + ".new", "another video!!");
             fs::rename(path + ".new", path);
         },
         std::nullopt},
        {"sync epoch renewed",
         [&](const std::string&) {
             auto s = source("S");
             s.syncEpoch = "renewed";
             coordinator->database().workItems().saveWorkSource(s);
         },
         kOvertaken},
        {"new version",
         [&](const std::string&) { commit(source("S"), {item("clip", "Clip", "clip.mp4", "new", "v2")}); },
         kOvertaken},
        {"purge", [&](const std::string&) { EXPECT_FALSE(send("purge").error); }, kOvertaken},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        // Reads back what earlier cases left behind. After the new-version case, for example, the
        // item stands at v2, and a request still carrying v1 would be refused for that instead of
        // for the purge.
        workSource = source("S");
        auto version = coordinator->database().workVideo().workVideoPreview(clipID, std::nullopt).item.version;
        auto path = handOverFile("during" + std::to_string(n++), "clip.mp4", clip);
        // The gate must be closed before the request begins, and waitAtGate must confirm that the
        // request is held there; otherwise the change could come before the first checks or after
        // the last ones. Opening the gate lets the later checks meet the new state.
        runtime->close("spaceID");
        auto pending = begin(cacheRequest(clipID, path, version));
        ASSERT_TRUE(waitAtGate("spaceID"));
        k.during(path);
        runtime->open("spaceID");
        auto reply = finish(pending);
        EXPECT_EQ(reply.error, k.error);
        if (!k.error) {
            // The original and the swapped file are equally long, so this figure only proves
            // storage; the missing error shows that the original bytes were used.
            EXPECT_EQ(workUsage().fileBytes, static_cast<std::int64_t>(clip.size()));
        }
    }
    EXPECT_TRUE(coordinator->purged());
}

class OfflineVideoTest : public VideoCacheTest {
protected:
    // The default version is v2 because the test commits that version before it sends a request.
    AgentRequest offline(const std::string& path, std::optional<Bytes> bookmark = {}, std::string version = "v2") {
        AgentRequest r("setWorkOfflineVideo");
        r.id = clipID;
        r.offlineVideo = OfflineVideoReference(path, std::move(bookmark));
        r.videoVersion = std::move(version);
        return r;
    }
};

TEST_F(OfflineVideoTest, AnOfflineCopyIsAcceptedOnlyWithTheAssetsSizeAndDigest) {
    auto good = (home / "Videos" / "clip.mp4").string();
    write(good, clip);
    // One byte short, so the size differs. The next file keeps the length of 15 but not the
    // content, so it gets past the size check and fails on the digest.
    auto shorter = (home / "Videos" / "short.mp4").string();
    write(shorter, clip.substr(1));
    auto otherContent = (home / "Videos" / "other.mp4").string();
    write(otherContent, std::string(clip.size(), 'z'));
    auto moved = (home / "Videos" / "moved.mp4").string();
    write(moved, clip);
    auto replaced = (home / "Videos" / "replaced.mp4").string();
    write(replaced, clip);
    // Made while the first file still has this name. After the rename and rewrite, path and bytes
    // look the same again, but the bookmark refers to the file now called kept.mp4.
    auto staleBookmark = Bookmark::create(replaced);
    fs::rename(replaced, home / "Videos" / "kept.mp4");  // kept, so its inode is not reused
    write(replaced, clip);
    fs::create_symlink(good, home / "Videos" / "link.mp4");
    write(home / ".config" / "app" / "clip.mp4", clip);

    // The asset's digest in upper case, as a service may send it, in a new version.
    auto upper = item("clip", "Clip", "clip.mp4", clip, "v2");
    for (auto& c : upper.asset->sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    commit(workSource, {upper});
    // Makes sure the digest is stored in upper case, so that the acceptance at the end proves the
    // comparison ignores case.
    ASSERT_EQ(coordinator->database().workVideo().workVideoPreview(clipID, std::nullopt).item.asset->sha256,
              upper.asset->sha256);

    struct Case {
        const char* label;
        AgentRequest request;
        std::optional<std::string> error;
    };
    AgentRequest noReference = offline(good);
    noReference.offlineVideo.reset();
    AgentRequest noVersion = offline(good);
    noVersion.videoVersion.reset();
    // The messages separate the stages: an outdated request, a bookmark that leads elsewhere, one
    // that cannot be read, a file refused for its kind, place or size, and last a digest mismatch.
    const Case cases[] = {
        {"no reference", noReference, "视频已更新，请重新保存离线文件"},
        {"no version", noVersion, "视频已更新，请重新保存离线文件"},
        {"older version", offline(good, {}, "v1"), "视频已更新，请重新保存离线文件"},
        {"bookmark of another file", offline(good, Bookmark::create(moved)), "离线文件位置已变化，请重新选择"},
        {"stale bookmark", offline(replaced, staleBookmark), "离线文件位置已变化，请重新选择"},
        {"unreadable bookmark", offline(good, Bytes("junk")), "目录授权无法读取，请重新选择"},
        {"shorter file", offline(shorter), "离线视频不可读取或已被修改"},
        {"a link", offline((home / "Videos" / "link.mp4").string()), "离线视频不可读取或已被修改"},
        {"other program's data", offline((home / ".config/app/clip.mp4").string()), "离线视频不可读取或已被修改"},
        {"same size, other content", offline(otherContent), "离线视频校验失败"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(send(k.request).error, k.error) << k.label;
        EXPECT_EQ(usage().offlineCount, 0) << k.label;
    }

    auto revision = coordinator->searchRevision();
    auto reply = send(offline(good, Bookmark::create(good)));
    ASSERT_FALSE(reply.error) << *reply.error;
    EXPECT_EQ(coordinator->searchRevision(), revision + 2);
    EXPECT_EQ(usage().offlineCount, 1);
    AgentRequest r("workVideoPreview");
    r.id = clipID;
    auto preview = send(std::move(r)).videoPreview;
    ASSERT_TRUE(preview && preview->offline);
    EXPECT_EQ(preview->offline->path, good);

    EXPECT_FALSE(sendID("forgetWorkOfflineVideo", clipID).error);
    EXPECT_EQ(usage().offlineCount, 0);
    EXPECT_EQ(read(good), clip);  // the user's file is never touched
}

TEST_F(VideoCacheTest, UsageAndClearingCoverOneSourceOrAll) {
    addSource("T", {item("t", "Other", "t.mp4", "tt"), item("tdoc", "Doc", "t.pdf", "pdf!")});
    // The distinct sizes make each sum readable: 15 and 2 bytes for playback, marked by the final
    // true, and 3 and 4 for indexing. Playback is therefore 17 over both sources.
    cacheBytes("S", "clip", clip, true);
    cacheBytes("S", "doc", "pdf");
    cacheBytes("T", "t", "tt", true);
    cacheBytes("T", "tdoc", "pdf!");
    auto s = static_cast<std::int64_t>(clip.size());

    EXPECT_EQ(usage().playbackBytes, s + 2);
    EXPECT_EQ(usage("S").playbackBytes, s);
    EXPECT_EQ(usage("T").playbackBytes, 2);
    EXPECT_EQ(workUsage().fileBytes, 3 + 4);
    EXPECT_EQ(workUsage("T").fileBytes, 4);
    EXPECT_EQ(workUsage("T").video.playbackBytes, 2);

    auto revision = coordinator->searchRevision();
    // Clearing T first shows that the 15 bytes of S survive; clearing without an id then takes the
    // rest.
    EXPECT_FALSE(sendID("clearWorkVideoCache", "T").error);
    EXPECT_EQ(coordinator->searchRevision(), revision + 2);
    EXPECT_EQ(usage().playbackBytes, s);
    EXPECT_FALSE(send("clearWorkVideoCache").error);
    EXPECT_EQ(usage().playbackBytes, 0);
    // Bytes kept for indexing stay.
    EXPECT_EQ(workUsage().fileBytes, 3 + 4);
}

}  // namespace
}  // namespace murnvale::indexcore::test
