// Our own readers of two simple formats with no library of their own here:
// Windows bitmaps (uncompressed and bit-field pixels) and the composite
// image that Photoshop files keep after their layers. Every offset and
// length comes from the file, so each is checked against the bytes present
// before it is used; a short or inconsistent file gives no image.
#include <bit>
#include <cstring>

#include "ImageFormats.h"

namespace murnvale::images {

namespace {

// An unowned view of the file with fixed-width integer readers. Only has() checks a range; u8, le
// and be index straight into data, so a caller must prove the whole range with has() first.
struct Bytes {
    std::string_view data;
    // The length is compared with what remains after at, because at + n could wrap round for a
    // huge value from the file. With 100 bytes, at 96 and n 8, the test is 8 <= 4 and fails.
    bool has(std::uint64_t at, std::uint64_t n) const { return at <= data.size() && n <= data.size() - at; }
    std::uint8_t u8(std::uint64_t at) const { return static_cast<std::uint8_t>(data[at]); }
    // Little-endian, so the byte at the highest offset is taken first: 28 00 gives 0x0028, or 40.
    // The result holds 32 bits, so n may be at most 4.
    std::uint32_t le(std::uint64_t at, int n) const {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | u8(at + i);
        return v;
    }
    // Big-endian counterpart for PSD, with n up to 8 for the wide PSB lengths.
    std::uint64_t be(std::uint64_t at, int n) const {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | u8(at + i);
        return v;
    }
};

// ---- BMP ----

struct BmpLayout {
    std::uint32_t width = 0, height = 0;
    bool topDown = false;
    unsigned bits = 0;
    std::uint32_t masks[4] = {};  // red, green, blue, alpha; all zero for palette images
    // The palette offset counts from the start of the file. An entry takes 4 bytes, or 3 after the
    // 12-byte core header.
    std::uint64_t palette = 0, paletteEntries = 0, entrySize = 4;
    // The pixel offset is absolute too, and stride is the stored row length in bytes, padding
    // included.
    std::uint64_t pixels = 0, stride = 0;
    std::uint64_t header = 0;  // size of the info header
};

// Reads and checks everything up to the pixel array, but not that the pixels themselves are
// present; bmpDecode checks that once it has accepted the dimensions.
std::optional<BmpLayout> bmpLayout(std::string_view data) {
    Bytes b{data};
    if (!b.has(0, 30) || data.substr(0, 2) != "BM") return std::nullopt;
    BmpLayout l;
    l.pixels = b.le(10, 4);
    l.header = b.le(14, 4);
    std::uint32_t compression = 0, used = 0;
    if (l.header == 12) {  // OS/2 core header
        l.width = b.le(18, 2);
        l.height = b.le(20, 2);
        l.bits = b.le(24, 2);
        l.entrySize = 3;
    } else if (l.header >= 40 && l.header <= 124) {
        // The fields up to byte 50, and the profile fields that bmpDecode reads from a 124-byte
        // header, rely on this check.
        if (!b.has(14, l.header)) return std::nullopt;
        auto w = static_cast<std::int32_t>(b.le(18, 4)), h = static_cast<std::int32_t>(b.le(22, 4));
        // A negative height marks rows stored top to bottom. INT32_MIN is refused because negating
        // it below would overflow.
        if (w < 1 || h == 0 || h == INT32_MIN) return std::nullopt;
        l.width = static_cast<std::uint32_t>(w);
        l.topDown = h < 0;
        l.height = static_cast<std::uint32_t>(h < 0 ? -h : h);
        l.bits = b.le(28, 2);
        compression = b.le(30, 4);
        used = b.le(46, 4);
    } else {
        return std::nullopt;
    }
    std::uint64_t afterHeader = 14 + l.header;
    if (compression == 3 || compression == 6) {  // bit fields: in the header from 52 bytes, else after it
        // Both cases give byte 54 for the usual headers: the masks follow a 40-byte header
        // directly, while from 52 bytes on they sit inside it.
        std::uint64_t at = l.header >= 52 ? 54 : afterHeader;
        int n = compression == 6 || l.header >= 56 ? 4 : 3;
        if (!b.has(at, 4u * n)) return std::nullopt;
        for (int i = 0; i < n; ++i) l.masks[i] = b.le(at + 4u * i, 4);
        // Masks stored after the header push back whatever follows them; masks inside it are
        // already counted in l.header.
        if (l.header < 52) afterHeader += 4u * n;
        if (l.bits != 16 && l.bits != 32) return std::nullopt;
    } else if (compression != 0) {
        return std::nullopt;  // run-length and embedded JPEG/PNG bitmaps are not read
    } else if (l.bits == 16) {
        l.masks[0] = 0x7C00, l.masks[1] = 0x03E0, l.masks[2] = 0x001F;
    } else if (l.bits == 24 || l.bits == 32) {
        l.masks[0] = 0xFF0000, l.masks[1] = 0x00FF00, l.masks[2] = 0x0000FF;  // 32-bit: the fourth byte is unused
    }
    if (l.bits == 1 || l.bits == 4 || l.bits == 8) {
        l.palette = afterHeader;
        // A used count of zero means the full palette, and larger counts are cut to what the pixel
        // width can address. At 4 bits, 0 gives 16 entries, 10 gives 10 and 300 gives 16.
        std::uint64_t most = std::uint64_t{1} << l.bits;
        l.paletteEntries = used == 0 || used > most ? most : used;
        if (!b.has(l.palette, l.paletteEntries * l.entrySize)) return std::nullopt;
    } else if (l.bits != 16 && l.bits != 24 && l.bits != 32) {
        return std::nullopt;
    }
    // Rows are padded to a multiple of 4 bytes. Five pixels of 24 bits are 120 bits: (120 + 31) /
    // 32 = 4 words, so 16 bytes for 15 bytes of pixels.
    l.stride = (static_cast<std::uint64_t>(l.width) * l.bits + 31) / 32 * 4;
    return l;
}

std::optional<ImageSource::Header> bmpHeader(std::string_view data) {
    auto l = bmpLayout(data);
    if (!l) return std::nullopt;
    return ImageSource::Header{l->width, l->height};
}

// Moves the masked bits down to bit 0 and scales them so that a full field gives 255. With mask
// 0x7C00 and value 0x4000, the shift is 10 and top is 31, so 16 * 255 / 31 gives 131.
std::uint8_t field(std::uint32_t value, std::uint32_t mask) {
    // An absent channel has mask 0, which would otherwise lead to a shift by 32 and a division by
    // zero.
    if (!mask) return 0;
    int shift = std::countr_zero(mask);
    std::uint64_t top = mask >> shift;
    return static_cast<std::uint8_t>(((value & mask) >> shift) * 255 / top);
}

std::optional<Decoded> bmpDecode(std::string_view data, int) {
    auto found = bmpLayout(data);
    if (!found || !sizeAllowed(found->width, found->height)) return std::nullopt;
    const BmpLayout& l = *found;
    Bytes b{data};
    // Covers every stored row at once, so the pixel loop can read without further checks.
    if (!b.has(l.pixels, l.stride * l.height)) return std::nullopt;
    const bool alpha = l.masks[3] != 0;
    Decoded out;
    DecodedImage& image = out.image;
    image.width = l.width;
    image.height = l.height;
    image.layout = alpha ? PixelLayout::rgbaStraight : PixelLayout::rgb;
    const std::size_t s = image.samples();
    image.rowStride = static_cast<std::size_t>(l.width) * s;
    image.pixels.resize(image.rowStride * l.height);
    for (std::uint32_t y = 0; y < l.height; ++y) {
        // Output rows run from the top. In a bottom-up file of height 3, output row 0 comes from
        // stored row 2.
        const std::uint64_t source = l.pixels + l.stride * (l.topDown ? y : l.height - 1 - y);
        std::uint8_t* target = image.row(y);
        for (std::uint32_t x = 0; x < l.width; ++x) {
            std::uint8_t* p = target + static_cast<std::size_t>(x) * s;
            if (l.bits <= 8) {
                const std::uint64_t bit = static_cast<std::uint64_t>(x) * l.bits;
                // The leftmost pixel is in the highest bits of a byte. At 4 bits, x = 2 starts at
                // bit 8 and takes byte 1 shifted by 4; x = 3 starts at bit 12 and takes the same
                // byte shifted by 0.
                const unsigned index = (b.u8(source + bit / 8) >> (8 - l.bits - bit % 8)) & ((1u << l.bits) - 1);
                // A palette may be shorter than the index range, so an index past its end becomes
                // black instead of reading beyond the table.
                if (index < l.paletteEntries) {  // stored blue, green, red
                    const std::uint64_t entry = l.palette + index * l.entrySize;
                    p[0] = b.u8(entry + 2), p[1] = b.u8(entry + 1), p[2] = b.u8(entry);
                } else {
                    p[0] = p[1] = p[2] = 0;
                }
                continue;
            }
            // Read as little-endian, a 24-bit pixel stored blue, green, red puts red in the top
            // byte, which is what the default masks expect.
            const std::uint32_t v = b.le(source + static_cast<std::uint64_t>(x) * (l.bits / 8), static_cast<int>(l.bits / 8));
            for (int c = 0; c < 3; ++c) p[c] = field(v, l.masks[c]);
            if (alpha) p[3] = field(v, l.masks[3]);
        }
    }
    // A version-5 header may carry its colour profile, placed relative to the header.
    if (l.header >= 124 && b.le(14 + 56, 4) == 0x4D424544 /* 'MBED' */) {
        // A profile range outside the file is ignored, and the image is still returned without a
        // profile.
        const std::uint64_t at = 14 + static_cast<std::uint64_t>(b.le(14 + 112, 4)), size = b.le(14 + 116, 4);
        if (size > 0 && b.has(at, size)) image.iccProfile = std::vector<std::uint8_t>(data.begin() + at, data.begin() + at + size);
    }
    return out;
}

// ---- PSD / PSB composite ----

struct PsdLayout {
    bool big = false;  // PSB: wider lengths
    unsigned channels = 0, depth = 0, mode = 0;
    std::uint32_t width = 0, height = 0;
    std::uint64_t palette = 0;     // indexed: 768 bytes of red, green, blue planes
    std::uint64_t resources = 0, resourcesSize = 0;
    std::uint64_t image = 0;       // the compression word of the composite
};

// Walks the sections in file order: the 26-byte header, then colour mode data, resources and
// layers, each preceded by its length. Each length is checked before it is added to at, so at
// cannot pass the end of the data or wrap.
std::optional<PsdLayout> psdLayout(std::string_view data) {
    Bytes b{data};
    if (!b.has(0, 26) || data.substr(0, 4) != "8BPS") return std::nullopt;
    PsdLayout l;
    const auto version = b.be(4, 2);
    if (version != 1 && version != 2) return std::nullopt;
    l.big = version == 2;
    l.channels = static_cast<unsigned>(b.be(12, 2));
    l.height = static_cast<std::uint32_t>(b.be(14, 4));
    l.width = static_cast<std::uint32_t>(b.be(18, 4));
    l.depth = static_cast<unsigned>(b.be(22, 2));
    l.mode = static_cast<unsigned>(b.be(24, 2));
    std::uint64_t at = 26;
    if (!b.has(at, 4)) return std::nullopt;
    const std::uint64_t modeData = b.be(at, 4);
    if (!b.has(at + 4, modeData)) return std::nullopt;
    l.palette = at + 4;
    // An indexed image needs its full 768-byte palette. psdDecode relies on this when it looks up
    // colours without a check.
    if (l.mode == 2 && modeData < 768) return std::nullopt;
    at += 4 + modeData;
    if (!b.has(at, 4)) return std::nullopt;
    l.resourcesSize = b.be(at, 4);
    l.resources = at + 4;
    if (!b.has(l.resources, l.resourcesSize)) return std::nullopt;
    at = l.resources + l.resourcesSize;
    // The layer section's length is 8 bytes wide in a PSB and 4 in a PSD; the two lengths before
    // it are 4 bytes in both.
    const int lengthBytes = l.big ? 8 : 4;
    if (!b.has(at, lengthBytes)) return std::nullopt;
    const std::uint64_t layers = b.be(at, lengthBytes);
    at += lengthBytes;
    if (!b.has(at, layers)) return std::nullopt;
    l.image = at + layers;
    if (!b.has(l.image, 2)) return std::nullopt;
    return l;
}

std::optional<ImageSource::Header> psdHeader(std::string_view data) {
    auto l = psdLayout(data);
    if (!l) return std::nullopt;
    return ImageSource::Header{l->width, l->height};
}

// Steps through the resource blocks until it meets a non-empty block 1039. A malformed block ends
// the search with no profile, but the image itself is kept. psdLayout has already proved that end
// lies inside the data.
std::optional<std::vector<std::uint8_t>> psdProfile(const PsdLayout& l, Bytes b) {
    std::uint64_t at = l.resources, end = l.resources + l.resourcesSize;
    while (at + 12 <= end) {
        if (b.data.substr(at, 4) != "8BIM") return std::nullopt;
        const auto id = b.be(at + 4, 2);
        const std::uint64_t nameLength = b.u8(at + 6);
        // The name is a length byte plus its characters, together rounded up to even. A length of
        // 0 takes 2 bytes, 3 takes 4 and 4 takes 6.
        std::uint64_t size_at = at + 6 + ((nameLength + 2) & ~std::uint64_t{1});  // padded to even
        if (size_at + 4 > end) return std::nullopt;
        const std::uint64_t size = b.be(size_at, 4);
        if (size > end - size_at - 4) return std::nullopt;
        if (id == 1039 && size > 0) return std::vector<std::uint8_t>(b.data.begin() + size_at + 4, b.data.begin() + size_at + 4 + size);
        // Block data is padded to even as well, so 5 bytes of data advance by 6.
        at = size_at + 4 + ((size + 1) & ~std::uint64_t{1});
    }
    return std::nullopt;
}

// One PackBits row into exactly `row.size()` bytes; false when the data is short or overruns.
bool unpackBits(std::string_view in, std::vector<std::uint8_t>& row) {
    std::size_t i = 0, o = 0;
    while (o < row.size()) {
        if (i >= in.size()) return false;
        const auto n = static_cast<std::int8_t>(in[i++]);
        // A control byte from 0 to 127 copies the next n + 1 bytes as they are, so 02 copies
        // three.
        if (n >= 0) {
            const std::size_t count = static_cast<std::size_t>(n) + 1;
            if (count > in.size() - i || count > row.size() - o) return false;
            std::memcpy(&row[o], in.data() + i, count);
            i += count, o += count;
        } else if (n != -128) {
            const std::size_t count = static_cast<std::size_t>(1 - n);
            if (i >= in.size() || count > row.size() - o) return false;
            std::memset(&row[o], static_cast<unsigned char>(in[i++]), count);
            o += count;
        }
    }
    return true;
}

std::optional<Decoded> psdDecode(std::string_view data, int) {
    auto found = psdLayout(data);
    if (!found || !sizeAllowed(found->width, found->height)) return std::nullopt;
    const PsdLayout& l = *found;
    Bytes b{data};
    // The number of leading channels that carry colour: one for grey and indexed, three for RGB,
    // four for CMYK. Other modes give 0 and are refused; channels after these are never decoded.
    const unsigned colours = l.mode == 1 || l.mode == 2 ? 1 : l.mode == 3 ? 3 : l.mode == 4 ? 4 : 0;
    if (!colours || l.channels < colours || l.channels > 56 || (l.depth != 8 && l.depth != 16) ||
        (l.mode == 2 && l.depth != 8))
        return std::nullopt;
    const std::uint64_t sampleBytes = l.depth / 8, rowBytes = l.width * sampleBytes, rows = l.height;
    const auto compression = b.be(l.image, 2);
    std::uint64_t at = l.image + 2;
    // Where each (channel, row) starts and how long it is, for the colour channels only.
    std::vector<std::uint64_t> starts(static_cast<std::size_t>(colours * rows)), lengths(starts.size(), rowBytes);
    if (compression == 0) {
        if (!b.has(at, rowBytes * rows * colours)) return std::nullopt;
        // Planes are stored one whole channel after another, so row y of channel c has index c *
        // rows + y. With 100 rows, row 5 of the second channel is entry 105.
        for (std::size_t i = 0; i < starts.size(); ++i) starts[i] = at + i * rowBytes;
    } else if (compression == 1) {
        const int countBytes = l.big ? 4 : 2;
        // The table has a length for each row of every channel, even those not decoded, and the
        // data starts after all of it. In a PSD with 4 channels and 100 rows it takes 800 bytes,
        // of which an RGB image uses the first 600.
        const std::uint64_t table = rows * l.channels;
        if (!b.has(at, table * countBytes)) return std::nullopt;
        std::uint64_t offset = at + table * countBytes;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            starts[i] = offset;
            lengths[i] = b.be(at + i * countBytes, countBytes);
            offset += lengths[i];
            // Checking inside the loop keeps offset within the data before the next length is
            // added to it.
            if (!b.has(starts[i], lengths[i])) return std::nullopt;
        }
    } else {
        return std::nullopt;  // ZIP-compressed composites are not read
    }

    Decoded out;
    DecodedImage& image = out.image;
    image.width = l.width;
    image.height = l.height;
    // Indexed images also have a single colour channel, but the palette expands them to RGB, so
    // only mode 1 gives a grey result.
    image.layout = colours == 1 && l.mode == 1 ? PixelLayout::gray : PixelLayout::rgb;
    const std::size_t s = image.samples();
    image.rowStride = static_cast<std::size_t>(l.width) * s;
    image.pixels.resize(image.rowStride * l.height);
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(rowBytes));
    // CMYK is kept for the conversion; Photoshop stores it inverted (255 = no ink).
    std::vector<std::uint8_t> cmyk(colours == 4 ? static_cast<std::size_t>(l.width) * 4 : 0);
    for (std::uint32_t y = 0; y < l.height; ++y) {
        std::uint8_t* target = image.row(y);
        for (unsigned c = 0; c < colours; ++c) {
            const std::size_t i = static_cast<std::size_t>(c) * rows + y;
            std::string_view source = data.substr(starts[i], lengths[i]);
            if (compression == 0)
                std::memcpy(plane.data(), source.data(), plane.size());
            else if (!unpackBits(source, plane))
                return std::nullopt;
            for (std::uint32_t x = 0; x < l.width; ++x) {
                // Samples are big-endian, so the first byte is the high one: 0x80FF becomes 0x80.
                const std::uint8_t v = plane[x * sampleBytes];  // the high byte of 16-bit samples
                if (colours == 4)
                    cmyk[x * 4 + c] = v;
                else if (l.mode == 2) {
                    std::uint8_t* p = target + static_cast<std::size_t>(x) * 3;
                    // The palette holds 256 reds, then 256 greens, then 256 blues, so v = 10 reads
                    // offsets 10, 266 and 522.
                    for (int k = 0; k < 3; ++k) p[k] = b.u8(l.palette + 256u * k + v);
                } else
                    target[static_cast<std::size_t>(x) * s + c] = v;
            }
        }
        if (colours == 4)
            for (std::uint32_t x = 0; x < l.width; ++x) {
                const std::uint8_t* k = &cmyk[x * 4];
                // With inverted values, ink and black combine by multiplication; adding 127 rounds
                // to nearest. For 200 and 128, (25600 + 127) / 255 gives 100.
                for (int c = 0; c < 3; ++c) target[x * 3 + c] = static_cast<std::uint8_t>((k[c] * k[3] + 127) / 255);
            }
    }
    image.iccProfile = psdProfile(l, b);
    return out;
}

}  // namespace

const Format kBmp{bmpHeader, bmpDecode};
const Format kPsd{psdHeader, psdDecode};

}  // namespace murnvale::images
