// Shot detection: a video is read frame by frame at 48 x 27, scored by the
// shot-boundary model in overlapping windows of 100 frames, and cut into
// shots with the time of every decoded frame beside them.
//
// The model is a data file of the package's resources,
// "Murnvale_FileParsers.bundle/transnetv2.safetensors", whose metadata
// "network" names what it holds: "transnetv2" (the published TransNetV2
// network, run on the model runtime's kernels) or "colour-cut-v1" (a colour
// and pixel-difference scorer that ships with the program). Both take the
// same window and give one boundary logit per frame, and both are
// deterministic: a file gives the same shots on every run.
//
// analyze() runs on a worker of lowered priority that follows the caller's
// stop token; a stop is noticed within one frame. Failures are MurnvaleError
// with the messages of the detection (of kind mediaLibrary for the media
// libraries' own failures), OperationCancelled for a stop. No partial result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/fileparsers/VideoSampling.h"

namespace murnvale {

// A dense float array with its shape (the model's input and output).
struct ShotModelArray {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

// The model contract: input float [1, 100, 27, 48, 3] (frame, row, column,
// R G B) holding the 8-bit colour values 0-255 unscaled; output [1, 100, 1],
// one logit per window frame that the frame starts a new shot. The caller
// checks the output's shape and values. predict() may be called from one
// thread at a time.
class ShotBoundaryModel {
public:
    static constexpr int kWindowFrames = 100;
    static constexpr int kRows = 27;
    static constexpr int kColumns = 48;
    static constexpr int kChannels = 3;
    static constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kRows) * kColumns * kChannels;  // 3,888

    virtual ~ShotBoundaryModel() = default;
    virtual ShotModelArray predict(const ShotModelArray& input) const = 0;
};

namespace VideoShots {

inline constexpr std::string_view kBundleName = "Murnvale_FileParsers.bundle";  // not-localized
inline constexpr std::string_view kModelResource = "transnetv2.safetensors";    // not-localized
inline constexpr std::string_view kNetworkKey = "network";                      // not-localized
inline constexpr std::string_view kTransNetV2 = "transnetv2";                   // not-localized
inline constexpr std::string_view kColourCut = "colour-cut-v1";                 // not-localized
inline constexpr double kLongestVideoSeconds = 7200;

// The model file inside a resource bundle folder, when its safetensors header parses.
std::optional<std::filesystem::path> bundledModelURL(const std::filesystem::path& bundle);
// The model of this program: the installed resources beside the executable;
// outside an install build also the build tree's bundle. Looked up once.
const std::optional<std::filesystem::path>& modelURL();

// "transnetv2-cpu" or "colour-cut-v1", "-shots-embeddinggemma2-v1-" and 12
// hex digits of the model file's SHA-256; "shots-model-missing" without a
// usable model. Stored with every video's version: a model change re-detects.
std::string pipelineVersion(const std::optional<std::filesystem::path>& modelFile);
const std::string& pipelineVersion();  // of modelURL(), computed once

// Loads the model a file names; "视频分镜组件缺失，请重新安装应用。文件名搜索仍可用。"
// when it is missing, names no known network or fails verification.
std::shared_ptr<const ShotBoundaryModel> loadModel(const std::optional<std::filesystem::path>& modelFile);

// Per-frame probabilities to contiguous shots covering [0, duration], with
// shots shorter than 0.5 s merged away. "分镜时间数据无效" on invalid input.
std::vector<VideoShot> segments(const std::vector<float>& probabilities, const std::vector<double>& timestamps,
                                double duration);

struct DetectionOptions {
    // The model to run; none: the one loadModel() gives for the bundle's file.
    std::shared_ptr<const ShotBoundaryModel> model;
    // The resource bundle folder to take the model from; none: modelURL().
    std::optional<std::filesystem::path> resourceBundle;
};

VideoShotAnalysis analyze(const std::filesystem::path& video, std::stop_token stop = {},
                          const DetectionOptions& options = {});
std::vector<VideoShot> detect(const std::filesystem::path& video, std::stop_token stop = {},
                              const DetectionOptions& options = {});

}  // namespace VideoShots
}  // namespace murnvale
