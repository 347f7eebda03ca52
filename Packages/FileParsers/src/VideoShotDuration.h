// The detector's duration rule, private to the package; its tests check it directly.
#pragma once

#include <optional>

namespace murnvale::VideoShots {

// Finite, above 0 and at most kLongestVideoSeconds, else
// "视频时长无效或超过当前两小时处理上限".
double checkedVideoDuration(std::optional<double> seconds);

}  // namespace murnvale::VideoShots
