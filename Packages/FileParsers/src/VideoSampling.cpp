// Which frames of a shot the video encoding sees: one a second, at most 32.
#include "murnvale/fileparsers/VideoSampling.h"

#include <algorithm>
#include <cmath>

#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

// Both bounds are required fields. Their order and range are not checked at this point, so start
// may lie at or past end.
VideoShot VideoShot::fromJson(const json::ObjectReader& in) {
    return VideoShot{in.required<double>("start"), in.required<double>("end")};
}

void VideoShot::toJson(json::ObjectWriter& out) const {
    out.required("start", start);
    out.required("end", end);
}

namespace GemmaVideoSampling {

// Returns frame numbers counted from the shot's first frame, in non-descending order. Up to the
// frame limit the samples sit at 0, 1, 2 ... seconds; a longer shot spreads them over its whole
// seconds. For 40 s, sample 1 is trunc(39 * 1 / 31) = 1 s and sample 31 is 39 s, which at 25 fps
// are frames 25 and 975.
std::vector<std::int64_t> indices(std::int64_t totalFrames, double duration, std::optional<double> sourceFPS) {
    if (totalFrames < 1 || !std::isfinite(duration) || duration <= 0 || duration > kLongestShotSeconds)
        throw MurnvaleError("视频采样元数据无效");
    const double fps = sourceFPS ? *sourceFPS : static_cast<double>(totalFrames) / duration;
    if (!std::isfinite(fps) || fps <= 0) throw MurnvaleError("视频采样帧率无效");
    // The cast drops the fraction, and the lower bound of 1 gives a shot of 0.6 s its one sample,
    // frame 0.
    const std::int64_t seconds = std::max<std::int64_t>(1, static_cast<std::int64_t>(duration));
    std::vector<std::int64_t> out;
    const std::int64_t count = std::min<std::int64_t>(seconds, kMostFramesPerShot);
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const double t = seconds <= kMostFramesPerShot
                             ? static_cast<double>(i)
                             : std::trunc(static_cast<double>(seconds - 1) * static_cast<double>(i) / 31.0);
        const auto index = static_cast<std::int64_t>(fps * t);
        // A given rate need not agree with totalFrames and duration. With 10 frames, 3 s and 30
        // fps the indices 0, 30, 60 become 0, 9, 9, so duplicates are possible.
        out.push_back(std::min(totalFrames - 1, index));
    }
    return out;
}

}  // namespace GemmaVideoSampling

// Replacing an unusable rate here lets samples() divide by sourceFPS_ without a check.
VideoShotAnalysis::VideoShotAnalysis(std::vector<VideoShot> shots, std::vector<double> frameTimestamps, double sourceFPS)
    : shots_(std::move(shots)),
      frameTimestamps_(std::move(frameTimestamps)),
      sourceFPS_(std::isfinite(sourceFPS) && sourceFPS > 0 ? sourceFPS : kDefaultFPS) {}

GemmaVideoSamples VideoShotAnalysis::samples(const VideoShot& shot) const {
    const auto first = std::lower_bound(frameTimestamps_.begin(), frameTimestamps_.end(), shot.start) - frameTimestamps_.begin();
    const auto end = std::lower_bound(frameTimestamps_.begin(), frameTimestamps_.end(), shot.end) - frameTimestamps_.begin();
    const std::int64_t count = end - first;
    const auto chosen =
        GemmaVideoSampling::indices(count, static_cast<double>(count) / sourceFPS_, sourceFPS_);
    GemmaVideoSamples out;
    for (std::int64_t i : chosen) {
        out.frameIndices.push_back(i);
        out.sourceTimes.push_back(frameTimestamps_[static_cast<std::size_t>(first + i)]);
        // Model time starts at 0 for each shot and assumes an even rate, while sourceTimes holds
        // the real time in the video.
        out.modelTimestamps.push_back(static_cast<double>(i) / sourceFPS_);
    }
    return out;
}

}  // namespace murnvale
