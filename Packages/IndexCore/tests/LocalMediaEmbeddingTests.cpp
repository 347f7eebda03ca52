// The audio and video stage of a local file on real media: the windows of
// WAV files, the shots of ffmpeg clips found by the shipped detector, what
// the runtime receives for them (frames upright, sound or none), the limit
// on shots, the detection kept for a resumed file, and requests answered
// while a detection is held.
#include <sys/time.h>

#include "MediaStageFixture.h"
#include "murnvale/fileparsers/DocumentParser.h"

namespace murnvale::indexcore::test {
namespace {

constexpr const char* kEnDash = "\u2013";

// The prefix brings its own separator, so label("音频 · ", "00:30", "01:00") gives "音频 ·
// 00:30–01:00" with an en dash, not a hyphen, between the times.
std::string label(const char* prefix, const std::string& start, const std::string& end) {
    return std::string(prefix) + start + kEnDash + end;
}

TEST_F(MediaStageTest, AudioFilesBecomeThirtySecondWindows) {
    // Minutes are not carried into hours: 3725 s is 62 × 60 + 5, so the label reads 62:05 and not
    // 1:02:05.
    EXPECT_EQ(DocumentParser::timeLabel(3725), "62:05");
    makeLoaded();
    recordChunks(true);
    struct Case {
        std::string name;
        // Counted at 16,000 frames a second, so 65 * 16'000 is 65 s of sound. It splits into
        // windows of 30, 30 and 5 s, which are 480,000, 480,000 and 80,000 samples.
        std::int64_t frames;
        std::vector<std::string> labels;
        // Start and end in seconds of the real sound. Padding does not stretch them: 80 frames end
        // at 80 / 16,000 = 0.005 s although the runtime gets 161 samples, and both ends are
        // labelled 00:00.
        std::vector<std::pair<double, double>> spans;
        std::vector<std::size_t> samples;  // what the runtime gets for each window
    } cases[] = {
        {"talk.wav", 65 * 16'000,
         {label("音频 · ", "00:00", "00:30"), label("音频 · ", "00:30", "01:00"), label("音频 · ", "01:00", "01:05")},
         {{0, 30}, {30, 60}, {60, 65}},
         {480'000, 480'000, 80'000}},
        {"half-minute.wav", 30 * 16'000, {label("音频 · ", "00:00", "00:30")}, {{0, 30}}, {480'000}},
        // 5 ms: padded with silence to the 161 samples the model needs.
        {"blip.wav", 80, {label("音频 · ", "00:00", "00:00")}, {{0, 0.005}}, {161}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These three lists grow with every run, while the keys start again at audio-0 for each
        // file, so they are emptied before the next case.
        handed.clear();
        vectors.clear();
        recorder->audio.clear();
        ASSERT_EQ(runStage(wav(c.name, c.frames), false), "");
        // A fatal check, because the loop below uses the index of handed to read labels and spans.
        ASSERT_EQ(handed.size(), c.labels.size());
        for (std::size_t i = 0; i < handed.size(); ++i) {
            const auto& h = handed[i];
            EXPECT_EQ(h.key, "audio-" + std::to_string(i));
            EXPECT_EQ(h.chunk.text, "");
            EXPECT_EQ(h.chunk.locator.label, c.labels[i]);
            EXPECT_FALSE(h.chunk.locator.page);
            // A missing time becomes -1, which no expected span contains, so it shows up as a
            // failed comparison instead of a read of an empty optional.
            EXPECT_NEAR(h.chunk.locator.start.value_or(-1), c.spans[i].first, 1e-6);
            EXPECT_NEAR(h.chunk.locator.end.value_or(-1), c.spans[i].second, 1e-6);
            EXPECT_FALSE(h.chunk.embedding);
            // The progress text counts windows from 1 while the key counts from 0: audio-0 is
            // shown as 1/3 for the 65 s file.
            EXPECT_EQ(h.current, "正在理解音频 " + std::to_string(i + 1) + "/" + std::to_string(c.labels.size()) +
                                     " · " + c.name);
        }
        EXPECT_EQ(recorder->audio, c.samples);
        ASSERT_EQ(vectors.size(), c.labels.size());
        for (const auto& v : vectors) EXPECT_EQ(v.size(), EmbeddingProfile::dimension);
    }
}

TEST_F(MediaStageTest, UnreadableAudioFailsTheFileBeforeAnyWindow) {
    makeLoaded();
    recordChunks(true);
    struct Case {
        std::string name;
        std::int64_t frames;
        int rate;
    } cases[] = {{"empty.wav", 0, 16'000}, {"low-rate.wav", 4'000, 4'000}};
    // The second file holds 4,000 frames at 4,000 Hz, a full second of sound, yet it is refused
    // with the same message as the file without frames.
    for (const auto& c : cases) {
        EXPECT_EQ(runStage(wav(c.name, c.frames, c.rate), false), "音频为空或超过当前两小时处理上限") << c.name;
    }
    // Nothing is cleared between the two runs, so these checks cover both files.
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(recorder->audio.empty());
}

TEST_F(MediaStageTest, ShotsOfAClipWithThreeCutsGetTheirFramesAndSound) {
    auto& c = makeLoaded();
    recordChunks(true);
    gateDetection();
    const auto clip = colourClip("clip.mp4");
    auto done = beginStage(clip, true);

    // While the detection is held the coordinator shows it and answers requests.
    ASSERT_TRUE(executor.runUntil([&] { return gate.waiting(); }, kPatience));
    EXPECT_EQ(c.state().current, "正在识别镜头 · clip.mp4");
    auto status = send("status");
    ASSERT_TRUE(status.status);
    EXPECT_EQ(status.status->current, "正在识别镜头 · clip.mp4");
    AgentRequest search("search");
    search.query = "red";
    EXPECT_TRUE(send(std::move(search)).status);
    // The status and search replies above came back while the stage was still unfinished, so
    // neither request had to wait for the detection.
    EXPECT_FALSE(done.isReady());

    gate.open();
    ASSERT_EQ(finishStage(done), "");
    ASSERT_EQ(keys(), (std::vector<std::string>{"shot-0", "shot-1", "shot-2"}));
    // Bounds in seconds, including the start and end of the clip: shot i runs from cuts[i] to
    // cuts[i + 1], so shot-1 is 2 to 4.
    const double cuts[] = {0, 2, 4, 6};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& h = handed[i];
        const auto& locator = h.chunk.locator;
        ASSERT_TRUE(locator.start && locator.end);
        EXPECT_NEAR(*locator.start, cuts[i], 0.05);
        EXPECT_NEAR(*locator.end, cuts[i + 1], 0.05);
        // The expected label is built from the detected times, not from cuts. A bound may be 0.05
        // s off, and one at 1.96 instead of 2 could print a different second.
        EXPECT_EQ(locator.label, "镜头 " + std::to_string(i + 1) + " · " + DocumentParser::timeLabel(*locator.start) +
                                     kEnDash + DocumentParser::timeLabel(*locator.end));
        EXPECT_FALSE(locator.page);
        EXPECT_EQ(h.chunk.text, "");
        EXPECT_EQ(h.current, "正在理解镜头 " + std::to_string(i + 1) + "/3 · clip.mp4");
    }

    // One frame a whole second of each 2 s shot, the exact first frame at the cut, 2 s of sound.
    ASSERT_EQ(recorder->videos.size(), 3u);
    const int colours[3][3] = {{255, 0, 0}, {0, 0, 255}, {0, 128, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& v = recorder->videos[i];
        // Timestamps count from the start of the shot, not of the clip: the shot that begins at 4
        // s also gets 0 and 1.
        EXPECT_EQ(v.timestamps, (std::vector<double>{0, 1})) << i;
        ASSERT_EQ(v.frames.size(), 2u) << i;
        for (const auto& f : v.frames) {
            EXPECT_EQ(f.width, 64u);
            EXPECT_EQ(f.height, 36u);
        }
        // Compares the red, green and blue values of the first pixel. The margin of 24 leaves room
        // for the colour loss of video compression.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(v.frames[0].pixels[static_cast<std::size_t>(k)], colours[i][k], 24) << "shot " << i;
        ASSERT_TRUE(v.soundSamples) << i;
        // 2 s at 16,000 samples a second is 32,000. The margin of 1,600 is 0.1 s, the 0.05 s
        // allowed at each of the two bounds.
        EXPECT_NEAR(static_cast<double>(*v.soundSamples), 32'000, 1'600) << i;
    }
    EXPECT_EQ(vectors.size(), 3u);
}

TEST_F(MediaStageTest, RotatedAndSilentVideosReachTheRuntimeAsShown) {
    makeLoaded();
    recordChunks(true);
    const auto stored = colourClip("stored.mp4");
    // ffmpeg 5.1 turns a "rotate" tag into the display matrix when it copies a stream.
    const auto rotated = ffmpeg("rotated.mp4", {"-i", stored.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    const auto silent = colourClip("silent.mp4", false);
    // Width and height are those of the picture as shown: the quarter turn makes 36 × 64 out of
    // the stored 64 × 36.
    struct Case {
        fs::path file;
        std::uint32_t width, height;
        bool sound;
    } cases[] = {{rotated, 36, 64, true}, {silent, 64, 36, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        recorder->videos.clear();
        ASSERT_EQ(runStage(c.file, true, c.file.filename().string()), "");
        ASSERT_EQ(recorder->videos.size(), 3u);
        for (const auto& v : recorder->videos) {
            ASSERT_FALSE(v.frames.empty());
            for (const auto& f : v.frames) {
                EXPECT_EQ(f.width, c.width);
                EXPECT_EQ(f.height, c.height);
            }
            EXPECT_EQ(v.soundSamples.has_value(), c.sound);
        }
    }
}

TEST_F(MediaStageTest, OneFileIsCutTheSameWayOnEveryRun) {
    makeLoaded();
    recordChunks(true);
    const auto clip = colourClip("again.mp4");
    const auto first = VideoShots::analyze(clip, {}, shippedShotDetection());
    const auto second = VideoShots::analyze(clip, {}, shippedShotDetection());
    // Compared without a margin: shots, frame times and rate have to repeat exactly, not just
    // closely.
    EXPECT_EQ(first.shots(), second.shots());
    EXPECT_EQ(first.frameTimestamps(), second.frameTimestamps());
    EXPECT_EQ(first.sourceFPS(), second.sourceFPS());

    // Two passes under different ids (so both detect): the same chunks and vectors.
    ASSERT_EQ(runStage(clip, true, "first"), "");
    // Copies, since both lists are cleared before the second pass fills them again.
    const auto handedFirst = handed;
    const auto vectorsFirst = vectors;
    handed.clear();
    vectors.clear();
    ASSERT_EQ(runStage(clip, true, "second"), "");
    ASSERT_EQ(handed.size(), handedFirst.size());
    for (std::size_t i = 0; i < handed.size(); ++i) {
        EXPECT_EQ(handed[i].key, handedFirst[i].key);
        EXPECT_EQ(handed[i].chunk.locator, handedFirst[i].chunk.locator);
    }
    EXPECT_EQ(vectors, vectorsFirst);
}

// Shots of 40 ms each, one frame apiece.
VideoShotAnalysis evenShots(std::size_t n) {
    std::vector<VideoShot> shots;
    std::vector<double> times;
    for (std::size_t i = 0; i < n; ++i) {
        // Each bound is multiplied out from its index instead of summed up, so the end of a shot
        // equals the start of the next exactly and no rounding error builds up over 10,000 shots.
        shots.push_back(VideoShot{static_cast<double>(i) * 0.04, static_cast<double>(i + 1) * 0.04});
        times.push_back(static_cast<double>(i) * 0.04);
    }
    return VideoShotAnalysis(std::move(shots), std::move(times), 25);
}

TEST_F(MediaStageTest, TenThousandShotsAreTheLimit) {
    makeLoaded();
    recordChunks(false);
    const auto clip = colourClip("many.mp4", false);
    struct Case {
        std::size_t shots;
        std::string error;
    } cases[] = {{0, ""}, {10'001, "视频镜头超过当前 1 万段上限"}, {10'000, ""}};
    // The order of the cases matters: 10,000 comes last so that handed still holds its chunks
    // after the loop. After the refused 10,001 it would be empty and handed.back() invalid.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shots);
        handed.clear();
        seam->analyzeLocalShots = [n = c.shots](const std::string&, std::stop_token) {
            return evenShots(n);
        };
        // Each count runs under its own id, because the detection kept for an unchanged file would
        // otherwise be used again in place of the new shots.
        EXPECT_EQ(runStage(clip, true, "many-" + std::to_string(c.shots)), c.error);
        // A video over the limit is refused before its first shot is handed in; it is not cut down
        // to the first 10,000.
        EXPECT_EQ(handed.size(), c.error.empty() ? c.shots : 0);
    }
    EXPECT_EQ(handed.back().key, "shot-9999");
    // The last shot starts at 9,999 × 0.04 = 399.96 s, cut to 06:39, and ends at 400 s, 06:40. Its
    // key counts from 0 and its label from 1.
    EXPECT_EQ(handed.back().chunk.locator.label, label("镜头 10000 · ", "06:39", "06:40"));
}

TEST_F(MediaStageTest, AResumedVideoKeepsItsShotsUntilItChanges) {
    makeLoaded();
    recordChunks(true);
    gateDetection();
    // Opened before any pass starts, so no detection is held here and the test can simply count
    // them.
    gate.open();
    const auto clip = colourClip("resume.mp4");

    // The second shot fails: the file fails as a whole after the first.
    failAt = "shot-1";
    EXPECT_EQ(runStage(clip, true), "无法解码视频画面");
    EXPECT_EQ(keys(), std::vector<std::string>{"shot-0"});
    EXPECT_EQ(detections.load(), 1);

    // The next pass over the same version finds the same shots without detecting again.
    failAt.clear();
    handed.clear();
    ASSERT_EQ(runStage(clip, true), "");
    // The resumed pass hands in shot-0 again: what is kept from the failed pass here is the
    // detection, not the progress through the shots.
    EXPECT_EQ(keys(), (std::vector<std::string>{"shot-0", "shot-1", "shot-2"}));
    EXPECT_EQ(detections.load(), 1);

    // A new version of the file is detected afresh.
    const struct timeval later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
    // Sets the access and modification times and leaves the bytes alone, so the changed time by
    // itself makes this a new version with a detection of its own.
    ASSERT_EQ(::utimes(clip.c_str(), later), 0);
    ASSERT_EQ(runStage(clip, true), "");
    EXPECT_EQ(detections.load(), 2);
}

TEST_F(MediaStageTest, CancellingDuringDetectionEndsTheFileQuietly) {
    makeLoaded();
    recordChunks(true);
    gateDetection();
    auto done = beginStage(colourClip("cancel.mp4"), true);
    // Waiting until the detection is held makes sure the stop arrives during it and not before the
    // stage has got that far.
    ASSERT_TRUE(executor.runUntil([&] { return gate.waiting(); }, kPatience));
    stop.request_stop();
    // The test never opens the gate, so the stop request has to end the stage. The result is
    // "cancelled", not one of the error texts a failed file gives.
    EXPECT_EQ(finishStage(done), "cancelled");
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(recorder->videos.empty());
}

}  // namespace
}  // namespace murnvale::indexcore::test
