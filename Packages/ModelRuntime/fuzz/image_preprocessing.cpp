// A decoded image as the decoders hand it to the vision tower's
// preprocessing, built from the input: a small header picks the layout, the
// size, the row padding, the target size and the length of an embedded ICC
// profile (outside bytes too); the rest are the profile and the pixels.
#include <vector>

#include "FuzzSupport.h"
#include "murnvale/modelruntime/ImagePreprocessing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    if (size < 8) return 0;
    DecodedImage image;
    image.layout = static_cast<PixelLayout>(data[0] % 5);
    image.width = 1 + data[1] % 64;
    image.height = 1 + data[2] % 64;
    image.rowStride = image.width * image.samples() + data[3] % 4;
    const double targetWidth = 1 + data[4] % 48, targetHeight = 1 + data[5] % 48;
    const std::size_t iccBytes = data[6] | (std::size_t(data[7]) << 8);
    std::size_t at = 8;
    if (iccBytes > 0) {
        const std::size_t take = std::min(iccBytes, size - at);
        image.iccProfile.emplace(data + at, data + at + take);
        at += take;
    }
    // A short rest is repeated to fill the rows; an empty one leaves them black.
    image.pixels.resize(image.height * image.rowStride);
    for (std::size_t i = 0; at < size && i < image.pixels.size(); ++i) image.pixels[i] = data[at + i % (size - at)];
    fuzz::expectingReaderErrors([&] {
        const auto pixels = rt::EmbeddingGemma2ImageProcessor::resizedRGB(image, targetWidth, targetHeight);
        if (pixels.size() != static_cast<std::size_t>(targetWidth * targetHeight * 3)) std::abort();
    });
    return 0;
}
