// The shot-boundary model as the shot detector sees it. The detector (media
// side) and the networks that implement it (model side) sit side by side, so
// the contract between them lives here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace murnvale {

// A dense float array with its shape (the model's input and output).
struct ShotModelArray {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

// The model contract: input float [1, 100, 27, 48, 3] (frame, row, column,
// R G B) holding the 8-bit colour values 0-255 unscaled; output [1, 100, 1],
// one logit per window frame that the frame starts a new shot. The caller
// checks the output's shape and values. One loaded model serves every
// detection of the program, so predict() keeps no state between calls and
// may run on several threads at once.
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

// What a missing or unusable shot model reads as, wherever it is noticed.
inline constexpr const char* kShotModelMissing = "视频分镜组件缺失，请重新安装应用。文件名搜索仍可用。";

}  // namespace murnvale
