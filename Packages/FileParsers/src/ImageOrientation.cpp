// The steps every image reader shares: finding and reading the EXIF
// orientation, remapping pixels for it, scaling down for thumbnails and
// checking that an embedded colour profile fits the decoded samples.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ImageFormats.h"

namespace murnvale::images {

// Zero sides fail, and the product is formed only once both sides are within their limit. The
// 64-bit parameters keep it from being computed in 32 bits.
bool sizeAllowed(std::uint64_t width, std::uint64_t height) {
    return width >= 1 && height >= 1 && width <= ImageSource::kMaximumSide && height <= ImageSource::kMaximumSide &&
           width * height <= ImageSource::kMaximumPixels;
}

namespace {

// Builds the number from its most significant byte down, so 01 02 reads as 258 big-endian and 513
// little-endian. The caller must have checked that at + size lies within bytes, as the indexing
// does not; size may be at most 4.
std::uint32_t readNumber(std::string_view bytes, std::size_t at, int size, bool littleEndian) {
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i) {
        auto b = static_cast<unsigned char>(bytes[at + (littleEndian ? size - 1 - i : i)]);
        v = v << 8 | b;
    }
    return v;
}

}  // namespace

int exifOrientation(std::string_view tiff) {
    if (tiff.size() < 8) return 1;
    bool little;
    if (tiff.substr(0, 4) == std::string_view("II*\0", 4))
        little = true;
    else if (tiff.substr(0, 4) == std::string_view("MM\0*", 4))
        little = false;
    else
        return 1;
    std::uint64_t ifd = readNumber(tiff, 4, 4, little);
    // The first directory cannot start inside the 8-byte header, and its 2-byte entry count must
    // fit. The offset is held in 64 bits so that adding 2 to a huge one does not wrap.
    if (ifd < 8 || ifd + 2 > tiff.size()) return 1;
    std::uint64_t count = readNumber(tiff, ifd, 2, little);
    // Cuts the claimed count to the 12-byte entries that fit. With 100 bytes and the directory at
    // 8, (100 - 8 - 2) / 12 allows 7, so the reads in the loop stay inside the block.
    count = std::min<std::uint64_t>(count, (tiff.size() - ifd - 2) / 12);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::size_t entry = ifd + 2 + i * 12;
        if (readNumber(tiff, entry, 2, little) != 0x0112) continue;
        std::uint32_t type = readNumber(tiff, entry + 2, 2, little);
        if (readNumber(tiff, entry + 4, 4, little) < 1) return 1;
        // A SHORT sits in the first two bytes of the 4-byte value field in both byte orders, hence
        // a 2-byte read.
        if (type == 3) return static_cast<int>(readNumber(tiff, entry + 8, 2, little));  // SHORT
        // The cap makes the value fit an int. Results outside 2 to 8 are harmless here, because
        // oriented leaves the pixels alone for them.
        if (type == 4) return static_cast<int>(std::min<std::uint32_t>(readNumber(tiff, entry + 8, 4, little), 1000));
        return 1;
    }
    return 1;
}

std::optional<std::string_view> jpegExif(std::string_view jpeg) {
    if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF || static_cast<unsigned char>(jpeg[1]) != 0xD8)
        return std::nullopt;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (static_cast<unsigned char>(jpeg[at]) != 0xFF) return std::nullopt;
        auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // the metadata ends where the scan begins
        // These markers stand alone, with no length field, so reading one would take the following
        // bytes for a size.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        // The length counts its own two bytes but not the marker. A length of 16 means 14 bytes of
        // body from at + 4, with the next marker at at + 18.
        std::size_t length = readNumber(jpeg, at + 2, 2, false);
        if (length < 2 || at + 2 + length > jpeg.size()) return std::nullopt;
        std::string_view body = jpeg.substr(at + 4, length - 2);
        // Other metadata, such as XMP, also uses this marker, so the prefix decides; a segment
        // without it is skipped and the search goes on.
        if (marker == 0xE1 && body.size() >= 6 && body.substr(0, 6) == std::string_view("Exif\0\0", 6))
            return body.substr(6);
        at += 2 + length;
    }
    return std::nullopt;
}

namespace {

// Where source pixel (x, y) lands, as a start per source row and a step per
// column (in pixels of the output), so the loop is a plain strided copy.
template <std::size_t S>
void remapRows(const std::uint8_t* source, std::size_t sourceStride, std::uint32_t W, std::uint32_t H, int orientation,
               std::uint8_t* target) {
    // Signed arithmetic, because several orientations step backwards through the output.
    const std::int64_t w = W, h = H;
    for (std::int64_t y = 0; y < h; ++y) {
        std::int64_t base = 0, step = 0;
        // Orientations 5 to 8 swap the sides, so an output row is h pixels long and a step of h
        // moves down one row. For a 3 by 2 source and orientation 6, row 0 starts at 1 and lands
        // on 1, 3, 5, the right-hand column, while row 1 lands on 0, 2, 4. Other values would
        // leave base and step at 0 and pile the pixels onto one spot, so callers must keep to 2 to
        // 8.
        switch (orientation) {
        case 2: base = y * w + w - 1, step = -1; break;
        case 3: base = (h - 1 - y) * w + w - 1, step = -1; break;
        case 4: base = (h - 1 - y) * w, step = 1; break;
        case 5: base = y, step = h; break;
        case 6: base = h - 1 - y, step = h; break;
        case 7: base = (w - 1) * h + h - 1 - y, step = -h; break;
        case 8: base = (w - 1) * h + y, step = -h; break;
        }
        const std::uint8_t* from = source + static_cast<std::size_t>(y) * sourceStride;
        std::uint8_t* to = target + base * static_cast<std::int64_t>(S);
        const std::int64_t jump = step * static_cast<std::int64_t>(S);
        for (std::int64_t x = 0; x < w; ++x, from += S, to += jump) std::memcpy(to, from, S);
    }
}

}  // namespace

// Turns the run-time sample count into a template argument, so that the copy in the inner loop has
// a fixed size. Counts other than 1 to 4 write nothing.
void remap(const std::uint8_t* source, std::size_t sourceStride, std::uint32_t width, std::uint32_t height,
           std::size_t samples, int orientation, std::uint8_t* target) {
    switch (samples) {
    case 1: remapRows<1>(source, sourceStride, width, height, orientation, target); break;
    case 2: remapRows<2>(source, sourceStride, width, height, orientation, target); break;
    case 3: remapRows<3>(source, sourceStride, width, height, orientation, target); break;
    case 4: remapRows<4>(source, sourceStride, width, height, orientation, target); break;
    }
}

DecodedImage oriented(DecodedImage image, int orientation) {
    if (orientation < 2 || orientation > 8 || !image.isConsistent()) return image;
    const std::size_t s = image.samples();
    const bool turned = orientation >= 5;
    DecodedImage out;
    out.layout = image.layout;
    out.iccProfile = std::move(image.iccProfile);
    out.width = turned ? image.height : image.width;
    out.height = turned ? image.width : image.height;
    // The output has to be packed, since remapRows computes its positions without padding; the
    // source may have a longer stride.
    out.rowStride = static_cast<std::size_t>(out.width) * s;
    out.pixels.resize(out.rowStride * out.height);
    remap(image.pixels.data(), image.rowStride, image.width, image.height, s, orientation, out.pixels.data());
    return out;
}

DecodedImage fitWithin(DecodedImage image, int maxPixel) {
    const std::uint32_t W = image.width, H = image.height;
    if (maxPixel < 1 || !image.isConsistent() || std::max(W, H) <= static_cast<std::uint32_t>(maxPixel)) return image;
    const double scale = static_cast<double>(maxPixel) / std::max(W, H);
    const auto side = [&](std::uint32_t n) {
        // Rounding can reach 0 for very narrow images, so a side is kept at 1 or more: 4000 by 10
        // fitted to 100 gives 100 by 1, as 10 * 0.025 rounds to 0.
        return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(n * scale)), 1, maxPixel);
    };
    const std::uint32_t w = side(W), h = side(H);
    const std::size_t s = image.samples();
    // Straight alpha: colours are averaged weighted by their alpha, so fully
    // transparent pixels do not darken the edges.
    const bool weighted = image.layout == PixelLayout::rgbaStraight || image.layout == PixelLayout::grayAlpha;
    const std::size_t colours = weighted ? s - 1 : s;

    std::vector<std::uint32_t> x0(w + 1);
    // Marks where the source columns of each output column begin. For 10 columns down to 4 the
    // marks are 0, 2, 5, 7, 10, so the blocks are 2, 3, 2 and 3 wide, with no gap or overlap. Rows
    // are split the same way below.
    for (std::uint32_t i = 0; i <= w; ++i) x0[i] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) * W / w);
    DecodedImage out;
    out.layout = image.layout;
    out.iccProfile = std::move(image.iccProfile);
    out.width = w;
    out.height = h;
    out.rowStride = static_cast<std::size_t>(w) * s;
    out.pixels.resize(out.rowStride * h);
    // One output row of totals, cleared for each row. A weighted sample can add 255 * 255 = 65025,
    // so 32 bits would overflow in a block of 66,052 such pixels.
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(w) * s);
    for (std::uint32_t oy = 0; oy < h; ++oy) {
        const auto y0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(oy) * H / h);
        const auto y1 = std::max(y0 + 1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(oy + 1) * H / h));
        std::fill(sums.begin(), sums.end(), 0);
        for (std::uint32_t y = y0; y < y1; ++y) {
            const std::uint8_t* row = image.row(y);
            for (std::uint32_t ox = 0; ox < w; ++ox) {
                std::uint64_t* sum = &sums[static_cast<std::size_t>(ox) * s];
                const std::uint32_t end = std::max(x0[ox] + 1, x0[ox + 1]);
                for (std::uint32_t x = x0[ox]; x < end; ++x) {
                    const std::uint8_t* p = row + static_cast<std::size_t>(x) * s;
                    if (weighted) {
                        for (std::size_t c = 0; c < colours; ++c) sum[c] += static_cast<std::uint64_t>(p[c]) * p[colours];
                        sum[colours] += p[colours];
                    } else {
                        for (std::size_t c = 0; c < s; ++c) sum[c] += p[c];
                    }
                }
            }
        }
        std::uint8_t* target = out.row(oy);
        for (std::uint32_t ox = 0; ox < w; ++ox) {
            const std::uint64_t area =
                static_cast<std::uint64_t>(std::max(x0[ox] + 1, x0[ox + 1]) - x0[ox]) * (y1 - y0);
            const std::uint64_t* sum = &sums[static_cast<std::size_t>(ox) * s];
            std::uint8_t* p = target + static_cast<std::size_t>(ox) * s;
            if (weighted) {
                const std::uint64_t alpha = sum[colours];
                // Dividing by the summed alpha undoes the weighting. A colour of 200 at alpha 255
                // next to a fully transparent pixel sums to 51000, and (51000 + 127) / 255 gives
                // 200, not 100; the alpha itself becomes (255 + 1) / 2 = 128. A block with no
                // alpha at all gets colour 0, which avoids dividing by zero.
                for (std::size_t c = 0; c < colours; ++c) p[c] = alpha ? static_cast<std::uint8_t>((sum[c] + alpha / 2) / alpha) : 0;
                p[colours] = static_cast<std::uint8_t>((alpha + area / 2) / area);
            } else {
                for (std::size_t c = 0; c < s; ++c) p[c] = static_cast<std::uint8_t>((sum[c] + area / 2) / area);
            }
        }
    }
    return out;
}

void keepMatchingProfile(DecodedImage& image) {
    if (!image.iccProfile) return;
    const auto& icc = *image.iccProfile;
    bool gray = image.layout == PixelLayout::gray || image.layout == PixelLayout::grayAlpha;
    const char* wanted = gray ? "GRAY" : "RGB ";
    // An ICC profile has a 128-byte header and a 4-byte tag count, hence 132. Its signature is at
    // offset 36 and its colour space at 16, as four characters, so "RGB " needs the trailing
    // space. The length is tested first to keep both comparisons in bounds.
    if (icc.size() < 132 || std::memcmp(icc.data() + 36, "acsp", 4) != 0 || std::memcmp(icc.data() + 16, wanted, 4) != 0)
        image.iccProfile.reset();
}

// Copies pixels and profile into the image's own vectors, then releases the raster even when it
// was unusable, so the caller must not touch its pointers afterwards. A raster without pixels,
// with a zero side or with a channel count outside 1 to 4 gives a default image, which the caller
// has to check for.
DecodedImage fromRaster(mv_raster& raster) {
    DecodedImage image;
    static constexpr PixelLayout layouts[] = {PixelLayout::gray, PixelLayout::grayAlpha, PixelLayout::rgb,
                                              PixelLayout::rgbaStraight};
    if (raster.pixels && raster.channels >= 1 && raster.channels <= 4 && raster.width > 0 && raster.height > 0) {
        image.width = raster.width;
        image.height = raster.height;
        image.layout = layouts[raster.channels - 1];
        image.rowStride = static_cast<std::size_t>(raster.width) * raster.channels;
        image.pixels.assign(raster.pixels, raster.pixels + image.rowStride * raster.height);
        if (raster.icc && raster.icc_size > 0)
            image.iccProfile = std::vector<std::uint8_t>(raster.icc, raster.icc + raster.icc_size);
    }
    mv_raster_release(&raster);
    return image;
}

}  // namespace murnvale::images
