// The audio reader on real files: window cuts at the limits, sample counts
// and padding, seeking into compressed audio, resampling, and the sound of
// video ranges.
#include <cmath>
#include <numeric>
#include <stop_token>

#include "MediaClipSupport.h"
#include "murnvale/fileparsers/AudioReader.h"

namespace murnvale {
namespace {

using testing::failureOf;
using testing::writeWav;

std::int16_t silence(std::int64_t, int) { return 0; }

TEST(AudioReaderSegments, CutsIntoThirtySecondWindows) {
    struct Case {
        const char* name;
        int rate;
        std::int64_t frames;
        std::vector<AudioReader::Segment> expected;
    } cases[] = {
        {"65s-44k.wav", 44'100, 65 * 44'100, {{0, 30}, {30, 60}, {60, 65}}},
        {"60s-8k.wav", 8'000, 60 * 8'000, {{0, 30}, {30, 60}}},
        {"short-16k.wav", 16'000, 80, {{0, 0.005}}},
    };
    for (const auto& c : cases) {
        auto file = writeWav(c.name, c.rate, 1, c.frames, silence);
        EXPECT_EQ(AudioReader::segments(file), c.expected) << c.name;
    }
}

TEST(AudioReaderSegments, RefusesRatesLengthsAndNonAudio) {
    const std::string refused = "音频为空或超过当前两小时处理上限";
    struct Case {
        const char* name;
        int rate;
        std::int64_t frames;
        int bits;
        bool accepted;
    } cases[] = {
        {"7999.wav", 7'999, 7'999, 16, false},
        {"256k.wav", 256'000, 256'000, 16, false},
        {"empty.wav", 16'000, 0, 16, false},
        {"7200s.wav", 8'000, 7200LL * 8'000, 8, true},
        {"7200.1s.wav", 8'000, 7200LL * 8'000 + 800, 8, false},
    };
    for (const auto& c : cases) {
        auto file = writeWav(c.name, c.rate, 1, c.frames, silence, c.bits);
        if (c.accepted) EXPECT_EQ(AudioReader::segments(file).size(), 240u) << c.name;
        else EXPECT_EQ(failureOf([&] { AudioReader::segments(file); }), refused) << c.name;
        std::filesystem::remove(file);
    }
    auto video = testing::ffmpeg("silent-video.mkv", {"-f", "lavfi", "-i", "color=c=red:s=32x32:r=5:d=1", "-c:v", "ffv1"});
    EXPECT_EQ(failureOf([&] { AudioReader::segments(video); }), refused);
}

// A playlist is outside input that names other paths: it is never followed.
TEST(AudioReaderSegments, RefusesPlaylistsThatNameOtherFiles) {
    auto target = writeWav("playlist-target.wav", 16'000, 1, 16'000, silence);
    auto playlist = testing::writeFile("playlist.wav", "ffconcat version 1.0\nfile playlist-target.wav\n");
    EXPECT_EQ(failureOf([&] { AudioReader::segments(playlist); }), "媒体编码不支持或文件损坏，无法完整解码");
    EXPECT_EQ(AudioReader::segments(target).size(), 1u);
}

TEST(AudioReaderSamples, ReturnsSixteenKilohertzMonoAsStored) {
    auto file = writeWav("ramp-16k.wav", 16'000, 1, 32'000, [](std::int64_t f, int) { return static_cast<std::int16_t>(f % 1000); });
    auto s = AudioReader::samples(file, 0.5, 1.0);
    ASSERT_EQ(s.size(), 16'000u);
    for (std::size_t i = 0; i < s.size(); i += 997)
        EXPECT_FLOAT_EQ(s[i], static_cast<float>((8'000 + i) % 1000) / 32768.0f) << i;

    // 5 ms: 80 samples, padded by the window read to 161.
    auto tiny = writeWav("tiny-16k.wav", 16'000, 1, 80, [](std::int64_t, int) { return std::int16_t{1000}; });
    auto w = AudioReader::segmentSamples(tiny, AudioReader::segments(tiny).at(0));
    ASSERT_EQ(w.size(), 161u);
    EXPECT_FLOAT_EQ(w[79], 1000.0f / 32768.0f);
    EXPECT_EQ(std::count(w.begin() + 80, w.end(), 0.0f), 81);
}

TEST(AudioReaderSamples, RefusesWindowsOutsideTheRules) {
    auto file = writeWav("31s-16k.wav", 16'000, 1, 31 * 16'000, silence);
    const std::string unsupported = "音频采样率、声道数或窗口不支持";
    struct Case {
        double start, duration;
        std::string message;
    } cases[] = {
        {0, 30.5, unsupported}, {0, 0, unsupported},         {-1, 1, unsupported},
        {0, NAN, unsupported},  {INFINITY, 1, unsupported}, {40, 1, "音频窗口为空"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf([&] { AudioReader::samples(file, c.start, c.duration); }), c.message) << c.start << " " << c.duration;
    EXPECT_EQ(AudioReader::samples(file, -0.0, 1).size(), 16'000u);
    // Through a window the duration is clamped to 30 s.
    EXPECT_EQ(AudioReader::segmentSamples(file, {0, 30.5}).size(), 480'000u);

    auto nine = writeWav("nine-channels.wav", 16'000, 9, 16'000, silence);
    EXPECT_EQ(failureOf([&] { AudioReader::samples(nine, 0, 1); }), unsupported);
}

TEST(AudioReaderSamples, ConvertsStereoAndOtherRates) {
    // 48 kHz stereo, a 1 kHz tone on the left and silence on the right.
    auto file = writeWav("tone-48k-stereo.wav", 48'000, 2, 48'000 * 3, [](std::int64_t f, int c) {
        return c == 0 ? static_cast<std::int16_t>(16'000 * std::sin(2 * M_PI * 1000 * f / 48'000.0)) : std::int16_t{0};
    });
    auto s = AudioReader::samples(file, 1.0, 1.5);
    EXPECT_LE(s.size(), 24'000u);
    EXPECT_GE(s.size(), 23'900u);
    // Channels are averaged: the tone's peak is half of 16000/32768.
    float peak = 0;
    for (std::size_t i = 1000; i < s.size() - 1000; ++i) peak = std::max(peak, std::fabs(s[i]));
    EXPECT_NEAR(peak, 0.5f * 16'000 / 32768, 0.02);
}

// A compressed file whose tone starts at 31 s: the window at 30 s must start
// with one second of silence, so the seek landed and discarded correctly.
TEST(AudioReaderSamples, SeeksIntoCompressedAudio) {
    for (const char* name : {"late-tone.ogg", "late-tone.mp3"}) {
        auto file = testing::ffmpeg(name, {"-f", "lavfi", "-i",
                                           "aevalsrc=if(gt(t\\,31)\\,0.5*sin(2*PI*440*t)\\,0):s=44100:d=65"});
        auto windows = AudioReader::segments(file);
        ASSERT_EQ(windows.size(), 3u) << name;
        EXPECT_NEAR(windows[2].end, 65, 0.05) << name;
        auto s = AudioReader::segmentSamples(file, windows[1]);
        ASSERT_EQ(s.size(), 480'000u) << name;
        const auto rms = [&](std::size_t from, std::size_t to) {
            double sum = 0;
            for (std::size_t i = from; i < to; ++i) sum += s[i] * s[i];
            return std::sqrt(sum / static_cast<double>(to - from));
        };
        EXPECT_LT(rms(0, 15'000), 0.01) << name;          // 30.0 - 30.94 s: silence
        EXPECT_GT(rms(17'000, 30'000), 0.3) << name;      // 31.06 - 31.9 s: the tone
        EXPECT_NEAR(rms(17'000, 480'000), 0.5 / std::sqrt(2.0), 0.05) << name;
    }
}

TEST(AudioReaderVideo, ReadsTheSoundOfAVideoRange) {
    auto withSound = testing::ffmpeg("sound.mkv", {"-f", "lavfi", "-i", "color=c=red:s=32x32:r=5:d=35", "-f", "lavfi",
                                                   "-i", "sine=frequency=440:sample_rate=48000:duration=35", "-c:v",
                                                   "ffv1", "-c:a", "flac", "-shortest"});
    auto range = AudioReader::videoSamples(withSound, 2, 1);
    ASSERT_TRUE(range.has_value());
    EXPECT_NEAR(static_cast<double>(range->size()), 16'000, 10);
    auto capped = AudioReader::videoSamples(withSound, 0, 40);
    ASSERT_TRUE(capped.has_value());
    EXPECT_EQ(capped->size(), AudioReader::kMostVideoSamples);

    EXPECT_FALSE(AudioReader::videoSamples(withSound, -1, 1).has_value());
    EXPECT_FALSE(AudioReader::videoSamples(withSound, 1, 0).has_value());
    auto mute = testing::ffmpeg("mute.mkv", {"-f", "lavfi", "-i", "color=c=red:s=32x32:r=5:d=1", "-c:v", "ffv1"});
    EXPECT_FALSE(AudioReader::videoSamples(mute, 0, 1).has_value());

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(AudioReader::videoSamples(withSound, 0, 30, stop.get_token()), OperationCancelled);
}

}  // namespace
}  // namespace murnvale
