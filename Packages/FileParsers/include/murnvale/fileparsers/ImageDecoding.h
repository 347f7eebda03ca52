// The decoders behind the image-source layer and the image-embedding path.
//
// platformDecoder() reads PNG, JPEG, WebP, GIF (first frame), TIFF (first
// page), HEIF/HEIC/AVIF, camera RAW (developed from the sensor data), BMP and
// the composite of PSD/PSB files, with the file's orientation applied and its
// ICC profile kept when it describes the decoded samples. It is the image
// source's decoder unless another is installed.
//
// Everything here is stateless and safe to call from any number of threads.
// Nothing fails: an unreadable, damaged or oversized image is "no image".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "murnvale/fileparsers/ImageSource.h"
#include "murnvale/sharedprotocol/DecodedImage.h"

namespace murnvale {

namespace ImageSource {

std::shared_ptr<const Decoder> platformDecoder();

// Image 0 at full size with its orientation applied, after the header's
// size has passed the limits (65,535 per side, 100,000,000 pixels).
std::optional<DecodedImage> fullImage(std::string_view bytes);

}  // namespace ImageSource

namespace DocumentParser {

// The image the embedding model's image path consumes. 8-bit JPEG files
// (not CMYK or YCCK) become packed RGB with no profile and their EXIF
// orientation applied; every other image is fullImage() of the file's bytes.
// JPEG files over 256 MiB, and any file larger than the image-source limit,
// give no image.
std::optional<DecodedImage> embeddingImage(const std::filesystem::path& file);

}  // namespace DocumentParser

}  // namespace murnvale
