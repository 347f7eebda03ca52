// Media speed: reading every frame of a 60 s 1080p H.264 clip at 48 x 27
// against the ffmpeg command doing the same, the exact frames a shot embedding
// takes from it (one a second, in order), and the segmentation of 432,000
// alternating frames (target under 100 ms). Fixtures are made once per run
// with the ffmpeg command. The shot networks' own speed is measured with them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "murnvale/fileparsers/AudioReader.h"
#include "murnvale/fileparsers/VideoFrameExtractor.h"
#include "murnvale/fileparsers/VideoShots.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace murnvale;

int run(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const fs::path& folder() {
    static const fs::path f = [] {
        auto p = fs::temp_directory_path() / ("murnvale-media-bench-" + std::to_string(::getpid()));
        fs::create_directories(p);
        fs::permissions(p, fs::perms::owner_all);
        std::atexit([] { std::error_code ec; fs::remove_all(folder(), ec); });
        return p;
    }();
    return f;
}

const fs::path& clip1080() {
    static const fs::path clip = [] {
        auto out = folder() / "clip-1080p-60s.mp4";
        if (run({"/usr/bin/ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=60", "-c:v",
                 "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", out.string()}) != 0)
            throw std::runtime_error("ffmpeg could not make the clip");
        return out;
    }();
    return clip;
}

class NullModel : public ShotBoundaryModel {
public:
    ShotModelArray predict(const ShotModelArray&) const override { return {{1, 100, 1}, std::vector<float>(100, -5.0f)}; }
};

// Decode + scale + windowing of every frame; the model costs nothing.
void BM_ReadFramesAt48x27(benchmark::State& state) {
    const auto& clip = clip1080();
    VideoShots::DetectionOptions o;
    o.model = [model = std::make_shared<const NullModel>()] { return model; };
    for (auto _ : state) {
        auto a = VideoShots::analyze(clip, {}, o);
        benchmark::DoNotOptimize(a.frameTimestamps().size());
    }
    state.SetLabel("seconds per minute of video = time per iteration");
}
BENCHMARK(BM_ReadFramesAt48x27)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FfmpegCommandAt48x27(benchmark::State& state) {
    const auto& clip = clip1080();
    for (auto _ : state)
        run({"/usr/bin/ffmpeg", "-nostdin", "-threads", "2", "-i", clip.string(), "-vf", "scale=48:27", "-f", "rawvideo",
             "-pix_fmt", "rgb24", "-"});
    state.SetLabel("the same work by the ffmpeg command");
}
BENCHMARK(BM_FfmpegCommandAt48x27)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The frames of 60 one-second shots at full size, asked in order from one extractor.
void BM_ExactFramesOnePerSecond(benchmark::State& state) {
    const auto& clip = clip1080();
    VideoFrameExtractor::Options exact;
    exact.tolerance = VideoFrameExtractor::Tolerance::exact;
    for (auto _ : state) {
        VideoFrameExtractor extractor(clip);
        for (int second = 0; second < 60; ++second) benchmark::DoNotOptimize(extractor.image(second + 0.5, exact).pixels.data());
    }
    state.SetLabel("60 exact 1080p frames, ascending");
}
BENCHMARK(BM_ExactFramesOnePerSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Every other frame a boundary: 216,000 shots of 0.08 s to merge (target < 100 ms).
void BM_SegmentAlternatingFrames(benchmark::State& state) {
    constexpr std::size_t n = 432'000;
    std::vector<float> p(n);
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = i % 2 ? 0.9f : 0.1f;
        t[i] = static_cast<double>(i) / 25.0;
    }
    for (auto _ : state) benchmark::DoNotOptimize(VideoShots::segments(p, t, n / 25.0));
}
BENCHMARK(BM_SegmentAlternatingFrames)->Unit(benchmark::kMillisecond);

}  // namespace
