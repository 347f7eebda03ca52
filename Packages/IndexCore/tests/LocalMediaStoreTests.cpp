// The audio and video stage through the real checkpoint on the SQLCipher
// index: the shots and windows of a published file are stored under their
// keys, and a model change while a shot is being encoded stores nothing.
#include "MediaStageFixture.h"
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
