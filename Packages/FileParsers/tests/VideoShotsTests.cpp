// Shot detection on real clips made by ffmpeg: a pixel-change model finds
// the cuts of a colour clip in MP4, MPEG-TS (starting at 1.4 s) and an MP4
// with an edit list; fake models show the windows the detector builds and how
// it treats bad output or no model at all.
#include "MediaClipSupport.h"
#include "VideoShotDuration.h"
#include "murnvale/fileparsers/VideoShots.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;

// Gives fixed logits of a fixed shape and records the red value at each window position.
class FakeModel : public ShotBoundaryModel {
public:
    explicit FakeModel(std::vector<std::int64_t> shape = {1, 100, 1}, float logit = -5) : shape_(std::move(shape)), logit_(logit) {}
    ShotModelArray predict(const ShotModelArray& input) const override {
        EXPECT_EQ(input.shape, (std::vector<std::int64_t>{1, 100, 27, 48, 3}));
        std::vector<int> reds;
        for (int i = 0; i < kWindowFrames; ++i) reds.push_back(static_cast<int>(input.values[static_cast<std::size_t>(i) * kFrameBytes]));
        windows.push_back(reds);
        std::int64_t n = 1;
        for (auto d : shape_) n *= d;
        ShotModelArray out{shape_, std::vector<float>(static_cast<std::size_t>(n), logit_)};
        return out;
    }
    mutable std::vector<std::vector<int>> windows;

private:
    std::vector<std::int64_t> shape_;
    float logit_;
};

// A cut changes most pixels at once: the logit is high where a frame's mean
// change from the one before passes a quarter of the range.
class PixelChangeModel : public ShotBoundaryModel {
public:
    ShotModelArray predict(const ShotModelArray& input) const override {
        ShotModelArray out{{1, kWindowFrames, 1}, std::vector<float>(kWindowFrames, -5)};
        for (std::size_t j = 1; j < static_cast<std::size_t>(kWindowFrames); ++j) {
            double change = 0;
            for (std::size_t b = 0; b < kFrameBytes; ++b)
                change += std::fabs(input.values[j * kFrameBytes + b] - input.values[(j - 1) * kFrameBytes + b]);
            out.values[j] = static_cast<float>(20 * (change / (kFrameBytes * 255.0) - 0.25));
        }
        return out;
    }
};

VideoShots::DetectionOptions with(std::shared_ptr<const ShotBoundaryModel> model) {
    VideoShots::DetectionOptions o;
    o.model = [model] { return model; };
    return o;
}

void expectColourShots(const VideoShotAnalysis& a, const std::string& what) {
    ASSERT_EQ(a.shots().size(), 3u) << what;
    const double cuts[] = {0, 2, 4, 6};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(a.shots()[i].start, cuts[i], 0.05) << what << " shot " << i;
        EXPECT_NEAR(a.shots()[i].end, cuts[i + 1], 0.05) << what << " shot " << i;
    }
    EXPECT_EQ(a.frameTimestamps().size(), 150u) << what;
    EXPECT_DOUBLE_EQ(a.sourceFPS(), 25) << what;
    ASSERT_FALSE(a.frameTimestamps().empty());
    EXPECT_NEAR(a.frameTimestamps().front(), 0, 1e-6) << what;
}

TEST(VideoShotsDetection, CutsTheColourClipInEveryContainer) {
    const auto cutting = with(std::make_shared<PixelChangeModel>());
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"colours.mp4", {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}},
        // ffmpeg's MPEG-TS starts its clock at 1.4 s.
        {"colours.ts", {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}},
        // B-frames make the muxer write an edit list.
        {"colours-edit-list.mp4", {"-c:v", "libx264", "-bf", "3", "-pix_fmt", "yuv420p", "-use_editlist", "1"}},
    };
    for (const auto& c : cases) {
        auto clip = testing::colourClip(c.name, c.args);
        expectColourShots(VideoShots::analyze(clip, {}, cutting), c.name);
    }
    // A stream copy cut inside a group of pictures: the edit list hides the
    // frames before the cut, which decode but are not shown.
    auto trimmed = testing::ffmpeg("colours-trimmed.mp4", {"-ss", "0.5", "-i", (testing::scratchFolder() / "colours.mp4").string(),
                                                          "-c", "copy"});
    auto t = VideoShots::analyze(trimmed, {}, cutting);
    ASSERT_EQ(t.shots().size(), 3u);
    EXPECT_NEAR(t.shots()[0].end, 1.5, 0.05);
    EXPECT_NEAR(t.shots()[1].end, 3.5, 0.05);
    EXPECT_NEAR(static_cast<double>(t.frameTimestamps().size()), 138, 1);
    EXPECT_GE(t.frameTimestamps().front(), 0);
    // The same file gives the same shots on every run.
    auto clip = testing::scratchFolder() / "colours.mp4";
    EXPECT_EQ(VideoShots::detect(clip, {}, cutting), VideoShots::detect(clip, {}, cutting));
}

TEST(VideoShotsDetection, BuildsWindowsOfOneHundredFramesAdvancingByFifty) {
    struct Case {
        int frames;
        std::size_t windows;
    } cases[] = {{10, 1}, {75, 2}, {160, 4}};
    for (const auto& c : cases) {
        auto clip = testing::numberedClip("numbered-" + std::to_string(c.frames) + ".mkv", c.frames);
        auto model = std::make_shared<FakeModel>();
        auto a = VideoShots::analyze(clip, {}, with(model));
        EXPECT_EQ(a.frameTimestamps().size(), static_cast<std::size_t>(c.frames));
        ASSERT_EQ(model->windows.size(), c.windows) << c.frames;
        // Window k, position p holds frame clamp(50k + p - 25, 0, n - 1).
        for (std::size_t k = 0; k < c.windows; ++k)
            for (int p = 0; p < 100; ++p)
                EXPECT_EQ(model->windows[k][static_cast<std::size_t>(p)],
                          std::clamp(50 * static_cast<int>(k) + p - 25, 0, c.frames - 1))
                    << c.frames << " window " << k << " position " << p;
        ASSERT_EQ(a.shots().size(), 1u);
        EXPECT_NEAR(a.shots()[0].end, c.frames / 25.0, 1e-3);
    }
}

TEST(VideoShotsDetection, RefusesModelOutputThatDoesNotFit) {
    auto clip = testing::numberedClip("numbered-12.mkv", 12);
    struct Case {
        std::vector<std::int64_t> shape;
        float logit;
        std::string message;
    } cases[] = {
        {{1, 100}, 0, "分镜模型输出不兼容"},
        {{100, 1}, 0, "分镜模型输出不兼容"},
        {{1, 100, 1}, NAN, "分镜模型返回无效结果"},
        {{1, 100, 1}, INFINITY, "分镜模型返回无效结果"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf([&] { VideoShots::analyze(clip, {}, with(std::make_shared<FakeModel>(c.shape, c.logit))); }),
                  c.message);
}

TEST(VideoShotsDetection, RefusesWhatIsNotAVideo) {
    auto audio = testing::ffmpeg("only-sound.wav", {"-f", "lavfi", "-i", "sine=duration=1"});
    EXPECT_EQ(failureOf([&] { VideoShots::analyze(audio, {}, with(std::make_shared<FakeModel>())); }), "视频没有可读取的画面");
    auto text = testing::writeFile("not-a-video.mp4", "hello");
    EXPECT_EQ(failureOf([&] { VideoShots::analyze(text, {}, with(std::make_shared<FakeModel>())); }),
              "媒体编码不支持或文件损坏，无法完整解码");

    std::stop_source stop;
    stop.request_stop();
    auto clip = testing::numberedClip("numbered-stop.mkv", 5);
    EXPECT_THROW(VideoShots::analyze(clip, stop.get_token(), with(std::make_shared<FakeModel>())), OperationCancelled);
}

// Asks the detection to stop from inside its first window.
class StoppingModel : public FakeModel {
public:
    explicit StoppingModel(std::stop_source& stop) : stop_(stop) {}
    ShotModelArray predict(const ShotModelArray& input) const override {
        stop_.request_stop();
        return FakeModel::predict(input);
    }

private:
    std::stop_source& stop_;
};

TEST(VideoShotsDetection, StopsAndRefusesBadTimes) {
    std::stop_source stop;
    auto model = std::make_shared<StoppingModel>(stop);
    auto clip = testing::numberedClip("numbered-long.mkv", 160);
    EXPECT_THROW(VideoShots::analyze(clip, stop.get_token(), with(model)), OperationCancelled);
    EXPECT_EQ(model->windows.size(), 1u);

    auto repeated = testing::ffmpeg("repeated-times.mkv", {"-f", "lavfi", "-i", "color=c=red:s=48x27:r=25:d=1", "-vf",
                                                           "setpts='floor(N/2)/25/TB'", "-fps_mode", "passthrough",
                                                           "-c:v", "ffv1"});
    EXPECT_EQ(failureOf([&] { VideoShots::analyze(repeated, {}, with(std::make_shared<FakeModel>())); }),
              "视频时间戳不连续");

    const std::string invalid = "视频时长无效或超过当前两小时处理上限";
    for (std::optional<double> d : {std::optional<double>{}, std::optional<double>{0.0}, std::optional<double>{-1.0},
                                    std::optional<double>{NAN}, std::optional<double>{7200.5}})
        EXPECT_EQ(failureOf([&] { VideoShots::checkedVideoDuration(d); }), invalid);
    EXPECT_EQ(VideoShots::checkedVideoDuration(7200.0), 7200.0);
}

// The model is the caller's: without one the file fails with the missing-model
// message, and a source's own failure reaches the caller as it is. The model
// is asked for only once the video opened, so what is not a video says so.
TEST(VideoShotsDetection, ReportsAMissingModelAsTheFileFailure) {
    const std::string missing = "视频分镜组件缺失，请重新安装应用。文件名搜索仍可用。";
    const auto noModel = [] { return std::shared_ptr<const ShotBoundaryModel>(); };
    const auto failing = []() -> std::shared_ptr<const ShotBoundaryModel> { throw MurnvaleError("分镜模型读取失败"); };
    auto clip = testing::numberedClip("numbered-model.mkv", 5);
    auto audio = testing::ffmpeg("only-sound-model.wav", {"-f", "lavfi", "-i", "sine=duration=1"});
    struct Case {
        const char* what;
        VideoShots::ModelSource source;
        fs::path file;
        std::string message;
    } cases[] = {
        {"no source", {}, clip, missing},
        {"no model", noModel, clip, missing},
        {"the source's failure", failing, clip, "分镜模型读取失败"},
        {"not a video", {}, audio, "视频没有可读取的画面"},
    };
    for (const auto& c : cases) {
        VideoShots::DetectionOptions options;
        options.model = c.source;
        EXPECT_EQ(failureOf([&] { VideoShots::analyze(c.file, {}, options); }), c.message) << c.what;
    }
}

}  // namespace
}  // namespace murnvale
