// A decoded raster image as the parsers, media preparation and the model's
// image preprocessing pass it between them. A plain value; no decoding here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace murnvale {

enum class PixelLayout {
    gray,                // 1 sample
    grayAlpha,           // 2 samples
    rgb,                 // 3 samples
    rgbaStraight,        // 4 samples, colour not multiplied by alpha
    rgbaPremultiplied,   // 4 samples, colour multiplied by alpha
};

constexpr std::size_t samplesPerPixel(PixelLayout layout) {
    switch (layout) {
    case PixelLayout::gray: return 1;
    case PixelLayout::grayAlpha: return 2;
    case PixelLayout::rgb: return 3;
    case PixelLayout::rgbaStraight:
    case PixelLayout::rgbaPremultiplied: return 4;
    }
    return 0;
}

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t rowStride = 0;  // bytes from one row to the next, at least width * samples
    PixelLayout layout = PixelLayout::rgb;
    std::vector<std::uint8_t> pixels;  // height * rowStride bytes, 8 bits a sample
    std::optional<std::vector<std::uint8_t>> iccProfile;  // none = sRGB

    std::size_t samples() const { return samplesPerPixel(layout); }
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + static_cast<std::size_t>(y) * rowStride; }
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + static_cast<std::size_t>(y) * rowStride; }
    // Dimensions, stride and buffer size agree.
    bool isConsistent() const {
        return width > 0 && height > 0 && rowStride >= static_cast<std::size_t>(width) * samples() &&
               pixels.size() >= static_cast<std::size_t>(height) * rowStride;
    }
};

}  // namespace murnvale
