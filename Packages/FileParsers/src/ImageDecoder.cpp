// The platform's image decoder: picks a reader by the file's signature,
// bounds the stored size before anything is decoded, then applies the
// orientation and (for thumbnails) scales down. Also the image-embedding
// path, whose 8-bit JPEG files go through the plain RGB decoder instead.
#include "murnvale/fileparsers/ImageDecoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libheif/heif.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "EmbeddingJPEG.h"
#include "ImageFormats.h"

namespace murnvale {

namespace images {

namespace {

// substr clamps to the length of the text, so a text shorter than the prefix compares unequal and
// nothing is read past its end.
bool startsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// Covers both byte orders, with * for classic TIFF and + for BigTIFF. The explicit length is
// needed because the signatures contain a zero byte, at which a plain literal would end.
bool isTiff(std::string_view bytes) {
    return startsWith(bytes, std::string_view("II*\0", 4)) || startsWith(bytes, std::string_view("MM\0*", 4)) ||
           startsWith(bytes, std::string_view("II+\0", 4)) || startsWith(bytes, std::string_view("MM\0+", 4));
}

}  // namespace

// The order goes from cheap to costly: fixed signatures first, LibRaw last, as it has to open the
// file. Null means that no reader takes the file.
const Format* formatOf(std::string_view bytes) {
    if (bytes.size() < 4) return nullptr;
    if (startsWith(bytes, "\xFF\xD8")) return &kJpeg;
    if (startsWith(bytes, "\x89PNG\r\n\x1A\n")) return &kPng;
    if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) return &kGif;
    // RIFF also holds WAV and AVI files, so the form type at byte 8 has to match as well.
    if (bytes.size() >= 12 && startsWith(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return &kWebP;
    if (startsWith(bytes, "BM")) return &kBmp;
    if (startsWith(bytes, "8BPS")) return &kPsd;
    if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") {
        // The length parameter is an int, and the brands stand at the start, so at most 1 MiB is
        // passed. A brand libheif does not support falls through to LibRaw, since some RAW files
        // (CR3) begin with ftyp too.
        auto type = heif_check_filetype(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                        static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (type == heif_filetype_yes_supported) return &kHeif;
    }
    // Most camera RAW formats are TIFF-shaped: LibRaw decides first.
    if (isTiff(bytes)) return isCameraRaw(bytes) ? &kCameraRaw : &kTiff;
    return isCameraRaw(bytes) ? &kCameraRaw : nullptr;
}

namespace {

// The shared path of thumbnails and full images. minLongerSide lets a reader shrink while
// decoding, and 0 asks for full size. The size check has to stay between header and decode, so
// that an oversized picture is refused before its pixels are allocated.
std::optional<DecodedImage> decode(std::string_view bytes, int minLongerSide) {
    const Format* format = formatOf(bytes);
    if (!format) return std::nullopt;
    auto header = format->header(bytes);
    if (!header || !sizeAllowed(header->width, header->height)) return std::nullopt;
    auto decoded = format->decode(bytes, minLongerSide);
    if (!decoded || !decoded->image.isConsistent()) return std::nullopt;
    DecodedImage image = oriented(std::move(decoded->image), decoded->orientation);
    // Comes last, so the profile is judged against the final image.
    keepMatchingProfile(image);
    return image;
}

class PlatformDecoder final : public ImageSource::Decoder {
public:
    // Reports what the format's reader finds; the size limits are applied in decode, not here.
    std::optional<ImageSource::Header> header(std::string_view bytes) const override {
        const Format* format = formatOf(bytes);
        if (!format) return std::nullopt;
        return format->header(bytes);
    }
    std::optional<DecodedImage> thumbnail(std::string_view bytes, int maxPixel) const override {
        if (maxPixel < 1) return std::nullopt;
        // maxPixel is passed as the least longer side, so a reader may return a picture that is
        // still larger. fitWithin then brings it down to the exact bound.
        auto image = decode(bytes, maxPixel);
        if (!image) return std::nullopt;
        return fitWithin(std::move(*image), maxPixel);
    }
};

// The whole file, or none when it cannot be opened as a regular file or is
// larger than `maximum`.
std::optional<std::string> readWhole(const std::filesystem::path& file, std::size_t maximum) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block the read
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> bytes;
    // The size is checked before allocating, and only regular files have a meaningful st_size.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= maximum) {
        std::string data;
        // With a maximum of 100 and a 100-byte file the buffer holds 101 bytes; if the file grew
        // meanwhile, used reaches 101 and the test below refuses it.
        data.resize(static_cast<std::size_t>(st.st_size) + 1);  // one byte more shows a file that grew
        std::size_t used = 0;
        bool failed = false;
        while (used < data.size()) {
            ssize_t n = ::read(fd, data.data() + used, data.size() - used);
            // A signal can interrupt a read before any data arrives; that is no failure, so the
            // read is repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            // Zero is the end of the file. A file that shrank ends here early and is returned with
            // the bytes it still had.
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
        }
        if (!failed && used <= maximum) {
            data.resize(used);
            bytes = std::move(data);
        }
    }
    ::close(fd);
    return bytes;
}

// Packed RGB with its EXIF orientation applied in the one copy out of the
// decoder's buffer; no profile (treated as sRGB).
std::optional<DecodedImage> embeddingRGBImage(const unsigned char* pixels, int width, int height, int orientation) {
    // Orientations 5 to 8 include a quarter turn, so the sides swap: 4000×3000 comes out as
    // 3000×4000. The byte count is the same either way.
    const bool turned = orientation >= 5 && orientation <= 8;
    DecodedImage image;
    image.width = static_cast<std::uint32_t>(turned ? height : width);
    image.height = static_cast<std::uint32_t>(turned ? width : height);
    image.layout = PixelLayout::rgb;
    image.rowStride = static_cast<std::size_t>(image.width) * 3;
    const std::size_t size = image.rowStride * image.height;
    // Orientation 1 and values outside the EXIF range are copied as stored.
    if (orientation < 2 || orientation > 8) {
        image.pixels.assign(pixels, pixels + size);
    } else {
        image.pixels.resize(size);
        remap(pixels, static_cast<std::size_t>(width) * 3, static_cast<std::uint32_t>(width),
              static_cast<std::uint32_t>(height), 3, orientation, image.pixels.data());
    }
    return image;
}

}  // namespace

}  // namespace images

namespace ImageSource {

// The static is initialised once, even when threads race for the first call, and all callers share
// that one decoder, which has no state of its own.
std::shared_ptr<const Decoder> platformDecoder() {
    static const auto decoder = std::make_shared<const images::PlatformDecoder>();
    return decoder;
}

std::optional<DecodedImage> fullImage(std::string_view bytes) { return images::decode(bytes, 0); }

}  // namespace ImageSource

namespace DocumentParser {

std::optional<DecodedImage> embeddingImage(const std::filesystem::path& file) {
    // The type is not known before the file is read, so the larger of the two limits applies here;
    // files that are not JPEG are held to their own limit below.
    auto bytes = images::readWhole(file, std::max<std::size_t>(EG2_JPEG_MAXIMUM_INPUT, ImageSource::kMaximumFileBytes));
    if (!bytes || bytes->empty()) return std::nullopt;
    if (bytes->size() < 2 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
        static_cast<unsigned char>((*bytes)[1]) != 0xD8) {
        if (bytes->size() > ImageSource::kMaximumFileBytes) return std::nullopt;
        return ImageSource::fullImage(*bytes);
    }
    if (bytes->size() == 2) return std::nullopt;  // the marker alone

    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // The pixel buffer belongs to the decoder and has to be returned through eg2_jpeg_free,
    // whatever the status.
    int status = eg2_jpeg_decode(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), &pixels, &width,
                                 &height);
    std::optional<DecodedImage> image;
    // The sides are widened to 64 bits before multiplying, as the product of two ints could
    // overflow.
    if (status == EG2_JPEG_OK && pixels && width >= 1 && height >= 1 &&
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= ImageSource::kMaximumPixels) {
        // The orientation is read from the file's EXIF separately; without EXIF it is 1, which
        // leaves the picture as stored.
        auto exif = images::jpegExif(*bytes);
        image = images::embeddingRGBImage(pixels, width, height, exif ? images::exifOrientation(*exif) : 1);
    }
    // Must follow embeddingRGBImage, which copies out of this buffer.
    eg2_jpeg_free(pixels);
    // Only this status passes the file on to the general decoder. With other failures image is
    // still empty, and the caller gets no picture.
    if (status == EG2_JPEG_NOT_FOR_THIS) return ImageSource::fullImage(*bytes);
    return image;
}

}  // namespace DocumentParser

}  // namespace murnvale
