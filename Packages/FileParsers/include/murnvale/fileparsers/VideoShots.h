// Shot detection: a video is read frame by frame at 48 x 27, scored by the
// shot-boundary model in overlapping windows of 100 frames, and cut into
// shots with the time of every decoded frame beside them.
//
// The caller hands in the model (DetectionOptions::model); it is asked for
// once per detection, on the detection's worker after the video opened, so
// a failure to provide one is reported like any other failure of the file.
//
// analyze() runs on a worker of lowered priority that follows the caller's
// stop token; a stop is noticed within one frame. Failures are MurnvaleError
// with the messages of the detection (of kind mediaLibrary for the media
// libraries' own failures), OperationCancelled for a stop. No partial result.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "murnvale/fileparsers/VideoSampling.h"
#include "murnvale/sharedprotocol/ShotBoundaryModel.h"

namespace murnvale::VideoShots {

inline constexpr double kLongestVideoSeconds = 7200;

// Per-frame probabilities to contiguous shots covering [0, duration], with
// shots shorter than 0.5 s merged away. "分镜时间数据无效" on invalid input.
std::vector<VideoShot> segments(const std::vector<float>& probabilities, const std::vector<double>& timestamps,
                                double duration);

// Gives the model to run, or throws the reason there is none.
using ModelSource = std::function<std::shared_ptr<const ShotBoundaryModel>()>;

struct DetectionOptions {
    // Required. An empty source, or one that gives no model, fails the
    // detection with kShotModelMissing.
    ModelSource model;
};

VideoShotAnalysis analyze(const std::filesystem::path& video, std::stop_token stop, const DetectionOptions& options);
std::vector<VideoShot> detect(const std::filesystem::path& video, std::stop_token stop,
                              const DetectionOptions& options);

}  // namespace murnvale::VideoShots
