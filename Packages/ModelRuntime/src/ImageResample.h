// The fixed-point bicubic resampling of image preprocessing, one dimension at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace murnvale::rt::image_detail {

struct Coefficients {
    std::vector<std::int64_t> starts;                // first input position of each output position
    std::vector<std::vector<std::int64_t>> kernels;  // fixed-point weights of each output position
    int precision = 0;                               // fraction bits, 0...22
    // The same weights as 32-bit integers, filled only when no sum of a pass can
    // leave the 32-bit range.
    std::vector<std::vector<std::int32_t>> kernels32;
};

Coefficients coefficients(std::int64_t input, std::int64_t output);

// One RGB row to `outputWidth` pixels.
void horizontalRow(const std::uint8_t* row, std::uint8_t* dst, std::int64_t outputWidth, const Coefficients& c);
// RGB rows of width W and height H to height O.
std::vector<std::uint8_t> vertical(const std::vector<std::uint8_t>& in, std::int64_t width, std::int64_t height,
                                   std::int64_t outputHeight, const Coefficients& c);

}  // namespace murnvale::rt::image_detail
