// A video is indexed shot by shot. Shot detection (VideoShots.h) cuts it into
// VideoShot ranges and records the time of every decoded frame; for each shot
// the pipelines ask VideoShotAnalysis::samples which frames to hand to the
// model's video encoding: one a whole second, 32 spread evenly over a shot of
// 33 s or more, so no shot contributes more than 32 frames.
//
// Pure values and functions; safe from any thread. Failures are MurnvaleError
// "视频采样元数据无效" or "视频采样帧率无效".
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

// One shot: [start, end) in seconds. Coded as {"start": ..., "end": ...}.
struct VideoShot {
    double start = 0;
    double end = 0;
    bool operator==(const VideoShot&) const = default;

    static VideoShot fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

// The frames chosen for one shot, one element of each list per frame.
struct GemmaVideoSamples {
    std::vector<std::int64_t> frameIndices;  // from the shot's first frame
    std::vector<double> sourceTimes;         // the frame's time in the video
    std::vector<double> modelTimestamps;     // index / sourceFPS
};

namespace GemmaVideoSampling {
inline constexpr int kMostFramesPerShot = 32;
inline constexpr double kLongestShotSeconds = 7200;
// The frame indices for a shot of `totalFrames` over `duration` seconds; the
// rate defaults to totalFrames / duration. Indices may repeat.
std::vector<std::int64_t> indices(std::int64_t totalFrames, double duration, std::optional<double> sourceFPS);
}  // namespace GemmaVideoSampling

// The result of shot detection for one video.
class VideoShotAnalysis {
public:
    static constexpr double kDefaultFPS = 24;
    // A rate that is not finite or not above 0 becomes 24.
    VideoShotAnalysis(std::vector<VideoShot> shots, std::vector<double> frameTimestamps, double sourceFPS);

    const std::vector<VideoShot>& shots() const { return shots_; }
    const std::vector<double>& frameTimestamps() const { return frameTimestamps_; }  // ascending
    double sourceFPS() const { return sourceFPS_; }

    // The frames of `shot` (start <= time < end) to embed.
    GemmaVideoSamples samples(const VideoShot& shot) const;

private:
    std::vector<VideoShot> shots_;
    std::vector<double> frameTimestamps_;
    double sourceFPS_;
};

}  // namespace murnvale
