// Image preprocessing for the vision tower: any decoded image to 8-bit sRGB,
// resized with a separable antialiased bicubic filter on bytes with fixed-point
// weights, scaled to 0...1 and laid out channels first as [1, 3, H, W].
//
// The target size always comes from EmbeddingGemma2Processor::Vision::size().
// Pure functions, safe from any thread; rows of the resampling run on the pool.
#pragma once

#include <cstdint>
#include <vector>

#include "murnvale/modelruntime/EmbeddingGemma2Processor.h"
#include "murnvale/modelruntime/Tensor.h"
#include "murnvale/sharedprotocol/DecodedImage.h"

namespace murnvale::rt {

struct EmbeddingGemma2ImageProcessor {
    // The system's image decoding cap, applied to the source before any buffer exists.
    static constexpr std::uint64_t kMostSourcePixels = 100'000'000;
    // The largest area whose threefold fits a signed 64-bit integer.
    static constexpr std::uint64_t kMostTargetArea = 3074457345618258602ULL;

    // F32 [1, 3, height, width], each byte times 0.003921569f. Throws what resizedRGB throws.
    static Tensor pixels(const DecodedImage& image, double width, double height);
    static Tensor pixels(const DecodedImage& image, EmbeddingGemma2Processor::Size size) {
        return pixels(image, size.width, size.height);
    }

    // RGB bytes (red, green, blue; rows from the top) of the target size. Throws
    // MurnvaleError "图片预处理尺寸无效" for a size that is not finite, not positive,
    // not integral or 2^61 or more; "图片预处理尺寸过大" for an area that overflows
    // or exceeds kMostTargetArea, or a working buffer beyond the decoding cap;
    // and what decodeRGB throws.
    static std::vector<std::uint8_t> resizedRGB(const DecodedImage& image, double width, double height);

    // The image in sRGB at its own size, alpha removed as a bitmap drawn with
    // premultiplied alpha would leave it. Throws "图片无法转换为 RGB" for an empty,
    // inconsistent or over-cap image.
    static std::vector<std::uint8_t> decodeRGB(const DecodedImage& image);
};

}  // namespace murnvale::rt
