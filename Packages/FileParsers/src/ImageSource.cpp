// The guard around whatever decoder is installed: the pixel budget is checked
// from the header, so a small file that declares a huge image costs nothing.
#include "murnvale/fileparsers/ImageSource.h"

#include <mutex>

#include "murnvale/fileparsers/ImageDecoding.h"

#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace DocumentParser {
std::string readLocalFile(const std::filesystem::path& file, std::size_t maximum, const char* tooLarge);
}

namespace ImageSource {

namespace {
std::mutex lock;
std::shared_ptr<const Decoder>& current() {
    static std::shared_ptr<const Decoder> decoder = platformDecoder();
    return decoder;
}
}  // namespace

void install(std::shared_ptr<const Decoder> decoder) {
    std::lock_guard guard(lock);
    current() = std::move(decoder);
}

std::shared_ptr<const Decoder> installed() {
    std::lock_guard guard(lock);
    return current();
}

std::optional<DecodedImage> thumbnail(std::string_view bytes, int maxPixel) {
    if (maxPixel < 1) return std::nullopt;
    auto decoder = installed();
    if (!decoder) return std::nullopt;
    auto header = decoder->header(bytes);
    if (!header || header->width == 0 || header->height == 0 || header->width > kMaximumSide ||
        header->height > kMaximumSide ||
        static_cast<std::uint64_t>(header->width) * header->height > kMaximumPixels)
        return std::nullopt;
    auto image = decoder->thumbnail(bytes, maxPixel);
    if (!image || !image->isConsistent()) return std::nullopt;
    return image;
}

std::optional<DecodedImage> thumbnail(const std::filesystem::path& file, int maxPixel) {
    if (maxPixel < 1) return std::nullopt;
    try {
        std::string bytes = DocumentParser::readLocalFile(file, kMaximumFileBytes, "image file too large");
        return thumbnail(std::string_view(bytes), maxPixel);
    } catch (...) {
        return std::nullopt;  // thumbnails never fail, they are absent
    }
}

}  // namespace ImageSource
}  // namespace murnvale
