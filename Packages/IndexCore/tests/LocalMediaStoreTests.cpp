// The audio and video stage through the real checkpoint on the SQLCipher
// index: the shots and windows of a published file are stored under their
// keys, and a model change while a shot is being encoded stores nothing.
#include <fstream>

#include "../../FileParsers/tests/ArchiveTestSupport.h"
#include "MediaStageFixture.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/storage/IndexedFiles.h"

namespace murnvale::indexcore::test {
namespace {

const std::string kSpace(testing::WordHashRuntime::kDefaultSpaceID);

class MediaStoreTest : public MediaStageTest {
protected:
    // The file as the publishing step leaves it: its row, its version, no semantic chunk yet.
    void publish(const fs::path& file, const std::string& id, Modality modality) {
        ParsedChunk placeholder;
        placeholder.text = file.filename().string();
        placeholder.locator = Locator(file.filename().string());
        coordinator->database().indexedFiles().publish(id, "M", file.string(), coordinator->localFiles().indexVersion(file.string()), "scan-1",
                                        {placeholder}, kSpace, modality);
    }

    bool stored(const std::string& id, const std::string& key) {
        return coordinator->database().indexedFiles().hasSemanticChunk(id, key, kSpace);
    }
};

TEST_F(MediaStoreTest, WindowsAndShotsAreStoredUnderTheirKeys) {
    auto& c = makeLoaded();
    const auto talk = wav("talk.wav", 65 * 16'000);
    const auto clip = colourClip("clip.mp4");
    publish(talk, "talk", Modality::audio);
    publish(clip, "clip", Modality::video);

    const auto revision = c.searchRevision();
    ASSERT_EQ(runStage(talk, false, "talk"), "");
    ASSERT_EQ(runStage(clip, true, "clip"), "");
    for (const auto* key : {"audio-0", "audio-1", "audio-2"}) EXPECT_TRUE(stored("talk", key)) << key;
    EXPECT_FALSE(stored("talk", "audio-3"));
    for (const auto* key : {"shot-0", "shot-1", "shot-2"}) EXPECT_TRUE(stored("clip", key)) << key;
    EXPECT_FALSE(stored("clip", "shot-3"));
    EXPECT_EQ(c.searchRevision(), revision + 6);

    // A second pass finds every chunk stored and encodes nothing.
    const int audioCalls = runtime->calls("encodeAudio"), videoCalls = runtime->calls("encodeVideo");
    ASSERT_EQ(runStage(talk, false, "talk"), "");
    ASSERT_EQ(runStage(clip, true, "clip"), "");
    EXPECT_EQ(runtime->calls("encodeAudio"), audioCalls);
    EXPECT_EQ(runtime->calls("encodeVideo"), videoCalls);
}

// The windows after the one being encoded are read and queued behind it, so
// that the runtime can run them together; each is still stored under its key.
TEST_F(MediaStoreTest, WindowsQueueBehindTheOneBeingEncoded) {
    makeLoaded();
    const auto talk = wav("ahead.wav", 65 * 16'000);
    publish(talk, "ahead", Modality::audio);
    const int before = runtime->calls("encodeAudio");
    runtime->close("encodeAudio");
    auto done = beginStage(talk, false, "ahead");
    ASSERT_TRUE(executor.runUntil([&] { return runtime->isWaiting("encodeAudio"); }, std::chrono::seconds(60)));
    executor.runUntilIdle();
    // The coordinator does not run now, so every call that passes was queued while the first one waited.
    runtime->open("encodeAudio");
    EXPECT_TRUE(waitUntil([&] { return runtime->calls("encodeAudio") == before + 3; }));
    EXPECT_EQ(finishStage(done), "");
    for (const auto* key : {"audio-0", "audio-1", "audio-2"}) EXPECT_TRUE(stored("ahead", key)) << key;
}

// Once a file has handed in its own chunks, the file after it feeds not only
// its text but also its embedded images or its sound windows, in its own
// order, so that the worker finds them queued; a pause holds them back. Each
// is still stored under its key, and the file completes.
TEST_F(MediaStoreTest, TheNextFilesImagesAndWindowsQueueWhileThisFilesLastChunkEncodes) {
    makeLoaded(true);
    const std::string photo = murnvale::testing::readAll(std::string(MURNVALE_TEST_DATA) + "/photo.jpg");
    struct Next {
        std::string name;
        std::string call;
        std::string key;  // the chunk keys, numbered from 0
    } nexts[] = {{"b.sketch", "encodeImage", "embedded-image-"}, {"b.wav", "encodeAudio", "audio-"}};
    int round = 0;
    for (const auto& next : nexts) {
        for (bool pausedMeanwhile : {false, true}) {
            SCOPED_TRACE(next.name + (pausedMeanwhile ? ", paused while queued" : ", going on"));
            const std::string root = "R" + std::to_string(++round);
            const fs::path r = folder(root);
            std::ofstream(r / "a.txt") << "alpha words of the first file";
            const fs::path b = r / next.name;
            if (next.call == "encodeImage")
                murnvale::testing::writeZip(b, {{"pages/page-1.json", R"({"name":"cover"})"}, {"images/a.png", photo},
                                                {"images/b.png", photo}, {"images/c.png", photo}});
            else
                fs::rename(wav(root + ".wav", 65 * 16'000), b);
            const int before = runtime->calls(next.call);
            runtime->close("encodeText");
            ASSERT_FALSE(addRoot(root, r.string()).error);
            ASSERT_TRUE(waitAtGate("encodeText"));
            // The first file's only chunk waits; the second's three are queued behind it and its own text.
            EXPECT_TRUE(executor.runUntil([&] { return runtime->queued() >= 3; }, kPatience));
            if (pausedMeanwhile) {
                ASSERT_TRUE(openWhilePaused("encodeText"));
                EXPECT_EQ(runtime->calls(next.call), before) << "nothing queued ahead starts while paused";
                send("resume");
            } else {
                runtime->open("encodeText");
                // The coordinator does not run now, so every call that passes was queued while the first waited.
                EXPECT_TRUE(waitUntil([&] { return runtime->calls(next.call) == before + 3; }));
            }
            ASSERT_TRUE(executor.runUntil([&] { return !coordinator->roots().scanRunning(); }, kPatience));
            EXPECT_EQ(coordinator->state().lastError, std::nullopt);
            EXPECT_EQ(runtime->calls(next.call), before + 3);
            const std::string id = FilePolicy::identity(b.string());
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(stored(id, next.key + std::to_string(i))) << i;
            EXPECT_TRUE(coordinator->database().indexedFiles().semanticComplete(id, kSpace));
            sendID("removeRoot", root);
        }
    }
}

// The next shot's frames are read and queued behind the shot being encoded,
// so that the runtime never waits for the extractor between shots. A pause
// holds the queued one back; either way every shot is encoded once, from its
// own frames, and stored under its key.
TEST_F(MediaStoreTest, TheNextShotQueuesBehindTheOneBeingEncoded) {
    makeLoaded();
    const int red[3] = {255, 0, 0}, blue[3] = {0, 0, 255}, green[3] = {0, 128, 0};
    struct Case {
        std::string id;
        bool pausedMeanwhile;
        std::vector<const int*> calls;  // the first frame's colour of each call, in order
    } cases[] = {{"going", false, {red, blue, green}},
                 // The held-back shot is handed in again in its turn, behind the one queued after it meanwhile.
                 {"paused", true, {red, blue, green, blue}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto clip = colourClip(c.id + ".mp4");
        publish(clip, c.id, Modality::video);
        recorder->videos.clear();
        const int before = runtime->calls("encodeVideo");
        runtime->close("encodeVideo");
        auto done = beginStage(clip, true, c.id);
        ASSERT_TRUE(executor.runUntil([&] { return runtime->isWaiting("encodeVideo"); }, std::chrono::seconds(60)));
        EXPECT_TRUE(executor.runUntil([&] { return runtime->queued() >= 1; }, std::chrono::seconds(60)));
        if (c.pausedMeanwhile) {
            ASSERT_TRUE(openWhilePaused("encodeVideo"));
            EXPECT_EQ(runtime->calls("encodeVideo"), before + 1) << "nothing queued ahead starts while paused";
            send("resume");
        } else {
            runtime->open("encodeVideo");
        }
        EXPECT_EQ(finishStage(done), "");
        EXPECT_EQ(runtime->calls("encodeVideo"), before + 3);
        for (const auto* key : {"shot-0", "shot-1", "shot-2"}) EXPECT_TRUE(stored(c.id, key)) << key;
        ASSERT_EQ(recorder->videos.size(), c.calls.size());
        for (std::size_t i = 0; i < c.calls.size(); ++i)
            for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(recorder->videos[i].frames.at(0).pixels.at(k), c.calls[i][k], 24) << "call " << i;
    }
}

TEST_F(MediaStoreTest, AModelChangeDuringAShotEncodeStoresNothing) {
    makeLoaded();
    struct Case {
        std::string action;
        std::optional<std::string> path;
    } cases[] = {{"loadModel", "/models/other"}, {"unloadModel", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const auto clip = colourClip(c.action + ".mp4");
        publish(clip, c.action, Modality::video);
        runtime->close("encodeVideo");
        auto done = beginStage(clip, true, c.action);
        ASSERT_TRUE(executor.runUntil([&] { return runtime->isWaiting("encodeVideo"); }, std::chrono::seconds(60)));

        // The change moves the epoch at once; its own runtime call queues behind the held encode.
        AgentRequest change(c.action);
        change.path = c.path;
        auto reply = begin(std::move(change));
        runtime->open("encodeVideo");
        EXPECT_FALSE(finish(reply).error);
        EXPECT_EQ(finishStage(done), "cancelled");
        EXPECT_FALSE(stored(c.action, "shot-0"));

        AgentRequest load("loadModel");
        load.path = "/models/embeddinggemma";
        EXPECT_FALSE(send(std::move(load)).error);
    }
}

}  // namespace
}  // namespace murnvale::indexcore::test
