// The frame extractor: exact frames of a numbered clip, also in runs that
// decode forward across key frames at a rate whose frame times fall between
// the request grid's steps, the cheap nearest key frame, a rotated clip shown
// upright (checked against ffmpeg's own auto-rotation), and fitting into a box.
#include "MediaClipSupport.h"
#include "murnvale/fileparsers/VideoFrameExtractor.h"

namespace murnvale {
namespace {

int red(const DecodedImage& image) { return image.pixels.at(0); }

TEST(VideoFrameExtractor, ExactModeGivesTheFrameOnScreen) {
    // Lossless frames with red = index, one key frame only.
    auto clip = testing::ffmpeg("numbered-gop.mkv", {"-f", "lavfi", "-i", "color=c=black:s=48x28:r=25", "-frames:v", "100",
                                                     "-vf", "format=rgb24,geq=r='N':g='0':b='0'", "-c:v", "libx264rgb",
                                                     "-qp", "0", "-g", "1000", "-bf", "0"});
    VideoFrameExtractor extractor(clip);
    EXPECT_EQ(extractor.width(), 48);
    EXPECT_EQ(extractor.height(), 28);
    VideoFrameExtractor::Options exact;
    exact.tolerance = VideoFrameExtractor::Tolerance::exact;
    struct Case {
        double seconds;
        int frame;
    } cases[] = {{0, 0}, {1.0, 25}, {37 / 25.0 + 0.01, 37}, {3.99, 99}, {50, 99}, {2.0, 50}, {0.5, 12}};
    for (const auto& c : cases) EXPECT_NEAR(red(extractor.image(c.seconds, exact)), c.frame, 1) << c.seconds;
    // The default takes the key frame before the time: here always the first.
    EXPECT_NEAR(red(extractor.image(2.5)), 0, 1);

    auto colours = testing::colourClip("colours-extract.mp4", {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
    VideoFrameExtractor c(colours);
    const auto pixel = [&](double t) {
        auto image = c.image(t, exact);
        return std::vector<int>{image.pixels[0], image.pixels[1], image.pixels[2]};
    };
    const auto near = [](std::vector<int> got, std::vector<int> want) {
        for (int i = 0; i < 3; ++i)
            if (std::abs(got[static_cast<std::size_t>(i)] - want[static_cast<std::size_t>(i)]) > 24) return false;
        return true;
    };
    EXPECT_TRUE(near(pixel(1.0), {255, 0, 0}));
    EXPECT_TRUE(near(pixel(3.0), {0, 0, 255}));
    EXPECT_TRUE(near(pixel(5.0), {0, 128, 0}));
}

TEST(VideoFrameExtractor, ExactRunsLandOnTheFrameAskedFor) {
    // 29.97 fps with B-frames and a key frame every 12: frame times fall between
    // the 1/600 s steps, and a run of requests crosses key frames. Red = 2 x
    // the frame's index, so a neighbour is never within the tolerance.
    auto clip = testing::ffmpeg("numbered-ntsc.mp4", {"-f", "lavfi", "-i", "color=c=black:s=48x28:r=30000/1001",
                                                      "-frames:v", "90", "-vf", "format=rgb24,geq=r='2*N':g='0':b='0'",
                                                      "-c:v", "libx264rgb", "-qp", "0", "-g", "12", "-bf", "2"});
    VideoFrameExtractor extractor(clip);
    VideoFrameExtractor::Options exact;
    exact.tolerance = VideoFrameExtractor::Tolerance::exact;
    const auto frameAt = [&](double seconds, const VideoFrameExtractor::Options& o) {
        return red(extractor.image(seconds, o)) / 2.0;
    };
    const auto frameTime = [](int n) { return n * 1001.0 / 30000.0; };
    // Each frame at its own time, in order, and again (an answer decoded already).
    for (int n = 0; n < 90; ++n) {
        EXPECT_NEAR(frameAt(frameTime(n), exact), n, 0.5) << n;
        EXPECT_NEAR(frameAt(frameTime(n), exact), n, 0.5) << n;
    }
    // Back, forward within a group, across groups, past the end. Frames 15
    // (0.5005 s) and 6 (0.2002 s) lie on the grid points 0.5 and 0.2, so they
    // are the frames at those times; 1.001 s is past half a step after 1.0.
    struct Case {
        double seconds;
        int frame;
    } cases[] = {{0.5, 15}, {0.55, 16}, {2.9, 86}, {1.0, 29}, {0.0, 0}, {60, 89}, {0.2, 6}};
    for (const auto& c : cases) EXPECT_NEAR(frameAt(c.seconds, exact), c.frame, 0.5) << c.seconds;
    // The cheap mode leaves the decoder at a key frame; exact runs go on from there.
    EXPECT_LE(frameAt(1.3, VideoFrameExtractor::Options()), 38.5);
    EXPECT_NEAR(frameAt(1.35, exact), 40, 0.5);
    EXPECT_NEAR(frameAt(frameTime(41), exact), 41, 0.5);

    EXPECT_DOUBLE_EQ(VideoFrameExtractor::requestTime(frameTime(1)), 20.0 / 600);
    EXPECT_DOUBLE_EQ(VideoFrameExtractor::requestTime(-1), 0);
    EXPECT_DOUBLE_EQ(VideoFrameExtractor::requestTime(std::nan("")), 0);
}

TEST(VideoFrameExtractor, ShowsARotatedClipUpright) {
    // Stored 64 x 32, top half red, bottom half blue, to be shown turned a quarter.
    // (ffmpeg 5.1 writes the display matrix of a "rotate" tag when it copies a stream.)
    auto stored = testing::ffmpeg("stored.mp4", {"-f", "lavfi", "-i", "color=c=red:s=64x32:r=10:d=1", "-vf",
                                                 "drawbox=x=0:y=16:w=64:h=16:color=blue:t=fill", "-c:v", "libx264",
                                                 "-pix_fmt", "yuv444p"});
    auto clip = testing::ffmpeg("rotated.mp4", {"-i", stored.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    VideoFrameExtractor extractor(clip);
    ASSERT_EQ(extractor.width(), 32);
    ASSERT_EQ(extractor.height(), 64);
    auto image = extractor.image(0.2);
    ASSERT_EQ(image.width, 32u);
    ASSERT_EQ(image.height, 64u);

    // ffmpeg turns the picture by itself when it decodes: the same picture.
    const auto raw = testing::scratchFolder() / "rotated.rgb";
    ASSERT_EQ(testing::runProgram({testing::kFfmpeg, "-nostdin", "-v", "error", "-i", clip.string(), "-frames:v", "1", "-f",
                                   "rawvideo", "-pix_fmt", "rgb24", "-"},
                                  raw),
              0);
    const std::string expected = testing::readBytes(raw);
    ASSERT_EQ(expected.size(), image.pixels.size());
    double diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff += std::abs(static_cast<int>(static_cast<unsigned char>(expected[i])) - static_cast<int>(image.pixels[i]));
    EXPECT_LT(diff / static_cast<double>(expected.size()), 8.0);

    VideoFrameExtractor::Options box;
    box.maximumSize = VideoFrameExtractor::Box{16, 16};
    auto small = extractor.image(0.2, box);
    EXPECT_EQ(small.width, 8u);
    EXPECT_EQ(small.height, 16u);
    box.maximumSize = VideoFrameExtractor::Box{1000, 1000};
    EXPECT_EQ(extractor.image(0.2, box).width, 32u);  // never enlarged

    auto sound = testing::ffmpeg("no-picture.wav", {"-f", "lavfi", "-i", "sine=duration=1"});
    EXPECT_EQ(testing::failureOf([&] { VideoFrameExtractor e(sound); }), "视频没有可读取的画面");
}

}  // namespace
}  // namespace murnvale
