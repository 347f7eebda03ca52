// The still that the preview of a cloud video hit shows for one shot: the
// frame in the middle of the shot, encoded as a small JPEG (quality 65,
// 4:2:0), so that the database keeps many of them within its budget.
#pragma once

#include <optional>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/DecodedImage.h"

namespace murnvale::indexcore {

// The time of a shot's screenshot: its middle; a shot ending before it starts is taken at its start.
double screenshotTime(double start, double end);

// JPEG bytes of `image`. "无法生成镜头截图" when no encoder can be made,
// "镜头截图保存失败" when the picture cannot be compressed.
Bytes encodeScreenshot(const DecodedImage& image, int quality);

}  // namespace murnvale::indexcore
