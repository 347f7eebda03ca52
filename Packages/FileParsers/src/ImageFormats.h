// Private to the image-source layer: one reader per file format, each of
// which checks the stored pixel size against the limits before allocating,
// and the shared steps (orientation, scaling, colour-profile checks) that
// turn what a reader gives into the image callers get.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ImageCodecsC.h"
#include "murnvale/fileparsers/ImageSource.h"
#include "murnvale/sharedprotocol/DecodedImage.h"

namespace murnvale::images {

bool sizeAllowed(std::uint64_t width, std::uint64_t height);

// An image as stored, with the orientation (EXIF numbering) still to apply.
struct Decoded {
    DecodedImage image;
    int orientation = 1;
};

// minLongerSide > 0 lets a reader that can decode smaller (JPEG, camera RAW)
// do so while the longer side stays at least that long.
struct Format {
    std::optional<ImageSource::Header> (*header)(std::string_view bytes);
    std::optional<Decoded> (*decode)(std::string_view bytes, int minLongerSide);
};

// The reader for these bytes by their signature, or none.
const Format* formatOf(std::string_view bytes);

extern const Format kJpeg, kPng, kWebP, kGif, kTiff, kHeif, kCameraRaw, kBmp, kPsd;

// A camera RAW file that LibRaw recognises (TIFF-shaped ones included).
bool isCameraRaw(std::string_view bytes);

// ---- shared steps ----

// The EXIF orientation in a TIFF structure (an EXIF block); 1 without one.
int exifOrientation(std::string_view tiff);
// The TIFF structure of a JPEG's first "Exif" APP1 segment, if any.
std::optional<std::string_view> jpegExif(std::string_view jpeg);
// Pixels remapped for orientations 2 to 8; any other value leaves them as they are.
DecodedImage oriented(DecodedImage image, int orientation);
// The remap itself, from rows of `samples`-byte pixels into a packed buffer
// of the turned size (orientations 2 to 8 only).
void remap(const std::uint8_t* source, std::size_t sourceStride, std::uint32_t width, std::uint32_t height,
           std::size_t samples, int orientation, std::uint8_t* target);
// Scaled down by area averaging so the longer side is at most maxPixel; never enlarged.
DecodedImage fitWithin(DecodedImage image, int maxPixel);
// A profile stays only when it describes the samples the image holds
// (RGB for colour, gray for gray): a CMYK profile on converted pixels would mislead.
void keepMatchingProfile(DecodedImage& image);
// Takes a C reader's raster (released here) as a packed image.
DecodedImage fromRaster(mv_raster& raster);

}  // namespace murnvale::images
