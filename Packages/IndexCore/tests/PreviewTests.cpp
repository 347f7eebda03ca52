// Previews: snapshot copies of files of enhanced sources (who may have one,
// what happens when the file or the roots change while it is copied, the
// bound of four), copies of cached cloud attachments, their release, and the
// cloud video preview record.
#include "PreviewFixture.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore::test {
namespace {

// Asks for previews by request and checks the returned copy on disk together with the lists the
// preview store keeps. Local snapshots run through a hook called before the copy with false and
// after it with true, which lets a test change the file or hold the copy at either point. Cloud
// previews are written from bytes the fixture cached in the database and need no hook. Both kinds
// return the path of the copy in the reply's message and are given back with the same release
// request.
constexpr const char* kNotPreviewable = "此本机内容不可预览或来源未获选择";
constexpr const char* kChanged = "文件或索引配置已变化，将在下一轮继续";

// Sets up three enhanced sources with different rules: a standard folder, an application the agent
// reads natively, and the application-data folder, whose files are the ones that may be copied.
class LocalPreviewTest : public PreviewTest {
protected:
    void SetUp() override {
        // The base class points XDG_CACHE_HOME at a private folder, so it has to run before make()
        // builds the coordinator. The files are written before the sources are switched on, so
        // their folders exist by then.
        PreviewTest::SetUp();
        make();
        write(home / "Documents" / "plan.txt", "plan");
        write(home / ".config" / "google-chrome" / "Default" / "History", "history");
        addEnhancedSources({"documents", "chrome", "other-local-app"});
    }
    // A previewable file of the application-data source.
    std::string appFile(const std::string& name, const std::string& text = "report") {
        // write() truncates, so asking for the same name twice gives a fresh file with the same
        // text.
        write(appFolder() / name, text);
        return (appFolder() / name).string();
    }
};

TEST_F(LocalPreviewTest, OnlyFilesOfOtherApplicationsThatTheAgentDoesNotReadNativelyAreCopied) {
    auto plain = folder("plain");
    write(fs::path(plain) / "a.txt", "a");
    addRoot("PLAIN", plain);
    auto target = appFile("target.txt");
    // The link lies in the allowed folder and points to a file that can be previewed, so its
    // refusal below is due to the link itself.
    fs::create_symlink(target, appFolder() / "link.txt");
    write(root / "elsewhere.txt", "x");

    struct Case {
        const char* label;
        std::optional<std::string> path;
        const char* error;
    };
    // Apart from the missing path, the cases share one message: a file that does not exist is
    // answered like one that may not be previewed.
    const Case cases[] = {
        {"no path", std::nullopt, "未选择本机内容"},
        {"standard folder source", (home / "Documents" / "plan.txt").string(), kNotPreviewable},
        {"read natively", (home / ".config" / "google-chrome" / "Default" / "History").string(), kNotPreviewable},
        {"ordinary root", plain + "/a.txt", kNotPreviewable},
        {"outside every root", (root / "elsewhere.txt").string(), kNotPreviewable},
        {"a link", (appFolder() / "link.txt").string(), kNotPreviewable},
        {"missing", (appFolder() / "missing.txt").string(), kNotPreviewable},
    };
    for (const auto& k : cases) {
        AgentRequest r("localPreview");
        r.path = k.path;
        auto reply = send(std::move(r));
        EXPECT_EQ(reply.error, k.error) << k.label;
        // A refused preview still carries the status, so the client stays up to date.
        EXPECT_TRUE(reply.status) << k.label;
    }
    // None of the refusals may register a snapshot, since each entry takes one of the four places.
    EXPECT_TRUE(coordinator->previews().localPreviewPaths().empty());

    // This is the file the link pointed to; asked for directly, it is copied.
    auto reply = localPreview(target);
    ASSERT_FALSE(reply.error) << *reply.error;
    ASSERT_TRUE(reply.message);
    fs::path copy = *reply.message;
    EXPECT_EQ(read(copy), "report");
    // In the per-user 0700 cache folder, in a private folder of its own.
    EXPECT_TRUE(paths::isStrictlyInside(copy.string(), handOver().string()));
    EXPECT_EQ(mode(copy.parent_path()), 0700u);
    EXPECT_EQ(coordinator->previews().localPreviewPaths(), std::vector<std::string>{copy.string()});
    EXPECT_EQ(coordinator->previews().pendingLocalCopies(), 0u);

    // Released once; a second release and a path never returned change nothing.
    EXPECT_FALSE(release(copy.string()).error);
    // The release removes the snapshot's private folder as well as the file in it.
    EXPECT_FALSE(fs::exists(copy.parent_path()));
    EXPECT_FALSE(release(copy.string()).error);
    // The target is the user's original, not a copy. Releasing its path must be harmless, which is
    // why the next check looks for the file.
    EXPECT_FALSE(release(target).error);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_FALSE(send("releaseWorkPreview").error);
}

TEST_F(LocalPreviewTest, AFileChangedWhileItIsCopiedLeavesNoSnapshot) {
    auto file = appFile("live.txt", "before");
    // The text is appended after the copy has finished: "before" has 6 bytes, and the file then
    // has 16. The copy itself was complete, so the change can only be noticed by looking at the
    // file again afterwards.
    seam->aroundLocalPreviewCopy = ([file](bool copied) {
        if (copied) std::ofstream(file, std::ios::app) << " and after";
    });
    auto reply = localPreview(file);
    EXPECT_EQ(reply.error, kChanged);
    EXPECT_FALSE(reply.message);
    // entries() gives an empty list for a folder that does not exist, so this holds whether or not
    // the hand-over folder was created.
    EXPECT_TRUE(entries(handOver()).empty());
    EXPECT_TRUE(coordinator->previews().localPreviewPaths().empty());
    EXPECT_EQ(coordinator->previews().pendingLocalCopies(), 0u);
}

TEST_F(LocalPreviewTest, FivePreviewsKeepFourAndEvictTheFirstPath) {
    std::vector<std::string> copies;
    for (int i = 0; i < 5; ++i) {
        auto reply = localPreview(appFile("f" + std::to_string(i) + ".txt", std::to_string(i)));
        ASSERT_FALSE(reply.error) << *reply.error;
        copies.push_back(*reply.message);
        // The sizes run 1, 2, 3, 4, 4: the fifth preview takes a place instead of adding one.
        EXPECT_EQ(coordinator->previews().localPreviewPaths().size(), std::min(i + 1, 4));
    }
    // The fifth evicted whichever of the first four sorted first, not the oldest.
    std::vector<std::string> firstFour(copies.begin(), copies.begin() + 4);
    // The test works out the victim from the returned paths, because their order need not follow
    // the order of the requests.
    std::string evicted = *std::min_element(firstFour.begin(), firstFour.end());
    std::vector<std::string> kept;
    for (const auto& c : copies)
        if (c != evicted) kept.push_back(c);
    // The new copy is kept even if its path would sort first. The store lists its paths sorted, so
    // the expected list is sorted too.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(coordinator->previews().localPreviewPaths(), kept);
    EXPECT_FALSE(fs::exists(evicted));
    for (const auto& c : kept) EXPECT_TRUE(fs::exists(c)) << c;
}

// "removeRoot" while the copy runs: stopped before it starts, or overtaken
// after it finished; either way the request fails and nothing stays.
TEST_F(LocalPreviewTest, RemovingTheRootDuringTheCopyFailsThePreviewAndLeavesNoSnapshot) {
    // Each round needs its own gate, because a ThreadGate stays released once it has been opened.
    for (bool afterCopy : {false, true}) {
        SCOPED_TRACE(afterCopy ? "copy finished after the cancel" : "copy stopped by the cancel");
        auto gate = std::make_shared<ThreadGate>();
        seam->aroundLocalPreviewCopy = ([gate, afterCopy](bool copied) {
            // In the first round afterCopy is false, so the call before the copy waits and the one
            // after it passes. In the second round it is the other way round.
            if (copied == afterCopy) gate->wait();
        });
        auto pending = begin([&] {
            AgentRequest r("localPreview");
            r.path = appFile("doc.txt");
            return r;
        }());
        // Without this wait the root could be removed before the copy has begun, and the test
        // would exercise a different path.
        ASSERT_TRUE(gate->waitUntilReached());
        EXPECT_EQ(coordinator->previews().pendingLocalCopies(), 1u);

        // The removal is answered while the copy's thread is still blocked, so it cannot be
        // waiting for that thread to finish.
        EXPECT_FALSE(sendID("removeRoot", rootIDOf("other-local-app")).error);
        gate->release();
        auto reply = finish(pending);
        ASSERT_TRUE(reply.error);
        // Both messages are accepted; what counts is that the request fails and returns no path.
        EXPECT_TRUE(*reply.error == cancellationDescription() || *reply.error == kChanged) << *reply.error;
        EXPECT_FALSE(reply.message);
        EXPECT_TRUE(entries(handOver()).empty());
        EXPECT_TRUE(coordinator->previews().localPreviewPaths().empty());
        EXPECT_EQ(coordinator->previews().pendingLocalCopies(), 0u);
        // The removal took the source away, so it is added again for the next round, and
        // rootIDOf() looks its id up afresh.
        addEnhancedSources({"documents", "chrome", "other-local-app"});
    }
}

// Holds one source with a document, a video and an item without an attachment; the bytes of the
// first two are already cached.
class WorkPreviewTest : public PreviewTest {
protected:
    void SetUp() override {
        PreviewTest::SetUp();
        make();
        // The items must be committed before their bytes can be cached or their ids looked up.
        // Each attachment records the size and SHA-256 of the same string that is cached next, so
        // record and bytes agree.
        addSource("S", {item("doc", "Report", "report.pdf", pdf), item("clip", "Clip", "clip.mp4", video),
                        item("note", "Note")});
        cacheBytes("S", "doc", pdf);
        cacheBytes("S", "clip", video);
        // Requests use the agent's own id for an item, not the remote id "doc" or "clip".
        doc = localID("S", "doc");
        clip = localID("S", "clip");
    }
    AgentResponse workPreview(std::optional<std::string> id, std::optional<std::string> videoVersion = {}) {
        AgentRequest r("workPreview");
        r.id = std::move(id);
        r.videoVersion = std::move(videoVersion);
        return send(std::move(r));
    }
    const std::string pdf = "%PDF-1.4 cached";
    const std::string video = "video bytes";
    std::string doc, clip;
};

TEST_F(WorkPreviewTest, ACopyOfTheCachedBytesLivesUntilItIsReleased) {
    EXPECT_EQ(workPreview(std::nullopt).error, "未选择云端内容");

    // Without a video version any cached attachment is copied; with one it must be current.
    EXPECT_EQ(workPreview(clip, "v0").error, "视频已更新，请重新打开预览");
    auto first = workPreview(doc);
    // item() gives "v1" unless told otherwise, so this is the current version and "v0" above is an
    // outdated one.
    auto second = workPreview(clip, "v1");
    for (const auto* reply : {&first, &second}) {
        ASSERT_FALSE(reply->error) << *reply->error;
        ASSERT_TRUE(reply->message);
    }
    fs::path copy = *first.message;
    EXPECT_EQ(read(copy), pdf);
    EXPECT_EQ(read(*second.message), video);
    // Cloud copies go to the data folder, not to the cache folder that local snapshots use, and
    // file and folder are closed to other users.
    EXPECT_EQ(copy.parent_path(), data / "CloudPreviews");
    EXPECT_EQ(mode(copy), 0600u);
    EXPECT_EQ(mode(copy.parent_path()), 0700u);
    // The store maps each copy to the id of the source it came from.
    EXPECT_EQ(coordinator->previews().workPreviews(),
              (std::map<std::string, std::string>{{copy.string(), "S"}, {*second.message, "S"}}));

    // Only a path the agent returned is deleted.
    auto stranger = (data / "CloudPreviews" / "not-ours.bin").string();
    write(stranger, "keep");
    auto user = (home / "report.pdf").string();
    write(user, "keep");
    // Lying in the preview folder is not enough to be deleted. A file never handed out, a user's
    // file and the index itself are all left alone, and the release still reports no error.
    for (const auto& path : {stranger, user, (data / "index.sqlite").string()}) {
        EXPECT_FALSE(release(path).error);
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_FALSE(release(copy.string()).error);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(*second.message));
    EXPECT_EQ(coordinator->previews().workPreviews().size(), 1u);
}

// This request describes the video and makes no copy, so the reply has a record but no path in its
// message.
TEST_F(WorkPreviewTest, TheVideoPreviewRecordComesFromTheIndex) {
    AgentRequest r("workVideoPreview");
    r.id = clip;
    auto reply = send(std::move(r));
    ASSERT_FALSE(reply.error) << *reply.error;
    ASSERT_TRUE(reply.videoPreview);
    // The request went in with the agent's id; the record comes back with the remote one.
    EXPECT_EQ(reply.videoPreview->item.id, "clip");
    EXPECT_EQ(reply.videoPreview->source.id, "S");
    EXPECT_TRUE(reply.videoPreview->cached);
    EXPECT_FALSE(reply.message);

    EXPECT_EQ(sendID("workVideoPreview", doc).error, "该内容不是视频");
    // Without an id the answer is the one for a source that is gone, not a complaint about a
    // missing argument.
    EXPECT_EQ(send("workVideoPreview").error, "视频来源已移除或需要重新验证权限");
}

}  // namespace
}  // namespace murnvale::indexcore::test
