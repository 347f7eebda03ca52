// The one layer through which files and bytes become images: a decoder reads
// the header first, so an image too large to hold is refused before any pixel
// buffer exists, then decodes to a thumbnail with its orientation applied.
// The platform decoder (ImageDecoding.h) is installed from the start; tests
// put their own in its place, and installing none makes nothing decode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "murnvale/sharedprotocol/DecodedImage.h"

namespace murnvale::ImageSource {

inline constexpr std::uint32_t kMaximumSide = 65'535;
inline constexpr std::uint64_t kMaximumPixels = 100'000'000;
// Image files are read whole; larger ones are not decoded.
inline constexpr std::size_t kMaximumFileBytes = 268'435'456;

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // The size of image 0 as stored, or none when the bytes are not an image this decoder reads.
    virtual std::optional<Header> header(std::string_view bytes) const = 0;
    // Image 0 scaled so its longer side is at most maxPixel, orientation applied.
    virtual std::optional<DecodedImage> thumbnail(std::string_view bytes, int maxPixel) const = 0;
};

// Replaces the decoder used by every caller (the media layer at start, tests around a call).
void install(std::shared_ptr<const Decoder> decoder);
std::shared_ptr<const Decoder> installed();

// The guarded decode: nothing for maxPixel < 1, no decoder, an unreadable
// header, a side over 65,535 or more than 100,000,000 pixels.
std::optional<DecodedImage> thumbnail(std::string_view bytes, int maxPixel);
std::optional<DecodedImage> thumbnail(const std::filesystem::path& file, int maxPixel);

}  // namespace murnvale::ImageSource
