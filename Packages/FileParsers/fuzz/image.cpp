// Image bytes through every decoding entry: the full-size decode behind the
// pixel guard, a thumbnail, and the embedding path of an image file.
#include "FuzzSupport.h"
#include "murnvale/fileparsers/ImageDecoding.h"
#include "murnvale/fileparsers/ImageSource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto input = fuzz::bytes(data, size);
    if (auto image = ImageSource::fullImage(input)) {
        // Never more than the guard lets through.
        if (static_cast<std::uint64_t>(image->width) * static_cast<std::uint64_t>(image->height) > 100'000'000u)
            std::abort();
    }
    ImageSource::thumbnail(input, 256);
    DocumentParser::embeddingImage(fuzz::inputFile("image", input));
    return 0;
}
