// Small images made in the test with the formats' own encoders (libjpeg,
// zlib for PNG chunks, libwebp, giflib, libtiff, libheif), or byte by byte
// where the format is simple (BMP, PSD, EXIF blocks).
#pragma once

#include <cstdio>  // before jpeglib.h, which uses FILE

#include <gif_lib.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "ExportTestSupport.h"

namespace murnvale::testing {

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// w × h pixels of 3 (or `samples`) bytes each, made by f(x, y, sample).
template <typename F>
std::vector<std::uint8_t> pixelsOf(int w, int h, int samples, F f) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * samples);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int s = 0; s < samples; ++s) p[(static_cast<std::size_t>(y) * w + x) * samples + s] = f(x, y, s);
    return p;
}

// Keeps the low 16 bits of v: 0x0112 becomes 12 01 when little, 01 12 otherwise.
inline void put16(std::string& s, unsigned v, bool little) {
    if (little) s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8 & 0xFF);
    else s += static_cast<char>(v >> 8 & 0xFF), s += static_cast<char>(v & 0xFF);
}
// The halves swap along with the bytes inside them, so 8 becomes 08 00 00 00 or 00 00 00 08.
inline void put32(std::string& s, std::uint32_t v, bool little) {
    if (little) put16(s, v & 0xFFFF, true), put16(s, v >> 16, true);
    else put16(s, v >> 16, false), put16(s, v & 0xFFFF, false);
}

// A TIFF structure holding only the orientation tag, as EXIF blocks carry it.
inline std::string exifBlock(int orientation, bool little = true) {
    // The explicit length 4 keeps the NUL inside the mark; a plain C string would end there.
    std::string s = little ? std::string("II*\0", 4) : std::string("MM\0*", 4);
    // The directory starts at offset 8, right after this header, and has one entry.
    put32(s, 8, little);
    put16(s, 1, little);
    put16(s, 0x0112, little), put16(s, 3, little), put32(s, 1, little);
    // A 16-bit value sits in the first half of the 4-byte value field in both byte orders, so the
    // padding follows it. A big-endian put32 would put it in the wrong half.
    put16(s, static_cast<unsigned>(orientation), little), put16(s, 0, little);
    // No further directory. The whole block is 8 + 2 + 12 + 4 = 26 bytes.
    put32(s, 0, little);
    return s;
}

// A small ICC profile: a header and one tag of varied bytes (libpng refuses
// an iCCP chunk that compresses below 92 bytes, and real profiles never do).
inline std::string iccProfile(const char* space) {
    std::string p(400, '\0');
    // 400 is 0x0190, so the big-endian length field ends in 01 and 400 - 256 = 0x90.
    p[2] = 1, p[3] = static_cast<char>(400 - 256);  // length 400
    p[8] = 2, p[9] = 0x10;                         // version 2.1
    p.replace(12, 4, "mntr");                      // a display profile
    // `space` must have exactly four characters, padded like "RGB ", or every later offset shifts.
    p.replace(16, 4, space);
    p.replace(20, 4, "XYZ ");                      // connection space
    p.replace(36, 4, "acsp");
    p[131] = 1;                                    // one tag: 256 bytes at 144
    // The data starts after the 128-byte header, the 4-byte count and this 12-byte entry: 144. The
    // size's third byte set to 1 means 256, which ends the tag at 400.
    p.replace(132, 4, "desc"), p[139] = static_cast<char>(144), p[142] = 1;
    for (int i = 144; i < 400; ++i) p[static_cast<std::size_t>(i)] = static_cast<char>((i * 7919) >> 3);
    return p;
}

// ---- JPEG ----

struct JpegOptions {
    int quality = 95;
    // Wins over `gray` when both are set. jpegBytes passes the samples on unchanged, so the caller
    // supplies them already inverted.
    bool cmyk = false;       // pixels are 4 samples (stored as Adobe writes them: inverted)
    bool gray = false;       // pixels are 1 sample
    // When unset, no EXIF segment is written at all.
    std::optional<int> orientation;
    std::string icc;
};

// A libjpeg compressor that writes to memory; set it up through `c`, write
// the scanlines, then take the file from finish().
struct JpegMemoryWriter {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // Allocated by libjpeg's memory destination, but owned and freed by this struct.
    unsigned char* out = nullptr;
    unsigned long size = 0;

    JpegMemoryWriter() {
        // The error manager must be in place before the compressor is created, because creation
        // already reports through it. The standard manager ends the process on a fatal error
        // instead of throwing.
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        // A null `out` with size 0 makes libjpeg allocate the buffer and grow it as needed. It
        // keeps the addresses of both members until the file is finished.
        jpeg_mem_dest(&c, &out, &size);
    }
    // A copy would hold pointers into the source's `err`, `out` and `size`, and both destructors
    // would free the same buffer.
    JpegMemoryWriter(const JpegMemoryWriter&) = delete;
    JpegMemoryWriter& operator=(const JpegMemoryWriter&) = delete;
    ~JpegMemoryWriter() {
        // Releases libjpeg's own structures but not the output buffer, hence the separate free.
        jpeg_destroy_compress(&c);
        std::free(out);
    }

    // Call once, after the last scanline: finishing flushes the remaining data and sets the final
    // `out` and `size`. The returned string is a copy, so it outlives the writer.
    std::string finish() {
        jpeg_finish_compress(&c);
        return std::string(reinterpret_cast<char*>(out), size);
    }
};

inline std::string jpegBytes(int w, int h, const std::vector<std::uint8_t>& pixels, const JpegOptions& o = {}) {
    JpegMemoryWriter writer;
    jpeg_compress_struct& c = writer.c;
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = o.cmyk ? 4 : o.gray ? 1 : 3;
    c.in_color_space = o.cmyk ? JCS_CMYK : o.gray ? JCS_GRAYSCALE : JCS_RGB;
    // Defaults depend on the input colour space set above, and they overwrite quality and
    // sampling, so those two are set afterwards.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, o.quality, TRUE);
    // With 1 × 1 sampling the colour channels keep full resolution; the default for RGB input
    // would average colour over 2 × 2 pixels and blur small test patterns.
    for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    // Extra markers are only valid between starting compression and the first scanline.
    if (o.orientation) {
        // APP1 data is the 6-byte EXIF prefix, whose two NULs need the explicit length, then the
        // 26-byte block: 32 bytes.
        std::string exif = std::string("Exif\0\0", 6) + exifBlock(*o.orientation, false);
        jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()), static_cast<unsigned>(exif.size()));
    }
    if (!o.icc.empty())
        jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(o.icc.data()), static_cast<unsigned>(o.icc.size()));
    const std::size_t stride = static_cast<std::size_t>(w) * c.input_components;
    // libjpeg advances next_scanline itself with each row written, which is what ends the loop.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + stride * c.next_scanline);
        jpeg_write_scanlines(&c, &row, 1);
    }
    return writer.finish();
}

// The offset of the SOF0 frame header's height field (then width), for tests that rewrite the size.
inline std::size_t jpegSizeField(const std::string& jpeg) {
    // Matches the first FF C0 pair. A progressive file uses another frame marker, so the search
    // can fail, and that throws.
    auto at = jpeg.find("\xFF\xC0");
    if (at == std::string::npos) throw std::runtime_error("no SOF0");
    // Skips marker (2), segment length (2) and precision (1). A marker at 158 gives the height at
    // 163 and the width at 165, both big-endian 16-bit.
    return at + 5;
}

// ---- PNG, chunk by chunk ----

inline std::string pngChunk(const std::string& type, const std::string& body) {
    std::string s;
    // The length counts the body alone, while the checksum below covers type and body. An empty
    // IEND is therefore 12 bytes with length 0.
    put32(s, static_cast<std::uint32_t>(body.size()), false);
    std::string typed = type + body;
    s += typed;
    put32(s, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))), false);
    return s;
}

inline std::string zlibBytes(const std::string& raw) {
    // compressBound gives the worst-case size, so the output always fits; compress then lowers
    // `size` to the bytes really used.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
    out.resize(size);
    return out;
}

struct PngOptions {
    int colourType = 2;  // 0 gray, 2 RGB, 3 palette, 4 gray + alpha, 6 RGBA
    int bitDepth = 8;
    // The place for PLTE, which colour type 3 needs, and for the iCCP chunk from pngIcc, since
    // both must precede the image data.
    std::string beforeData;  // extra chunks, already framed, before IDAT
    std::string afterData;   // after IDAT
};

// `rows` holds the packed samples of each row (without filter bytes).
inline std::string pngBytes(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rows, const PngOptions& o = {}) {
    std::string ihdr;
    put32(ihdr, w, false), put32(ihdr, h, false);
    ihdr += static_cast<char>(o.bitDepth), ihdr += static_cast<char>(o.colourType);
    ihdr += std::string(3, '\0');
    std::string raw;
    // Taken from the data, not from `w`, so packed depths work: 8 bytes for 4 rows give a stride
    // of 2. Zero height avoids the division and writes no rows.
    const std::size_t stride = h ? rows.size() / h : 0;
    for (std::uint32_t y = 0; y < h; ++y) {
        // Filter type 0 before each row: the samples follow unfiltered.
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(rows.data()) + y * stride, stride);
    }
    return std::string("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", ihdr) + o.beforeData + pngChunk("IDAT", zlibBytes(raw)) +
           o.afterData + pngChunk("IEND", "");
}

inline std::string pngRgb(int w, int h, const std::vector<std::uint8_t>& rgb) {
    return pngBytes(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), rgb);
}

inline std::string pngIcc(const std::string& profile) {
    // The five bytes are the profile name "icc", its terminating NUL and compression method 0.
    return pngChunk("iCCP", std::string("icc\0\0", 5) + zlibBytes(profile));
}

// ---- WebP (lossless, so pixels compare exactly), optionally in an extended container ----

inline std::string riffChunk(const std::string& type, const std::string& body) {
    std::string s = type;
    put32(s, static_cast<std::uint32_t>(body.size()), true);
    s += body;
    // RIFF chunks are padded to even length, but the size field leaves the pad out: a 3-byte body
    // has size 3 and takes 12 bytes.
    if (body.size() % 2) s += '\0';
    return s;
}

inline std::string webpBytes(int w, int h, const std::vector<std::uint8_t>& pixels, bool alpha,
                             const std::string& icc = "", const std::string& exif = "") {
    std::uint8_t* out = nullptr;
    std::size_t size = alpha ? WebPEncodeLosslessRGBA(pixels.data(), w, h, w * 4, &out)
                             : WebPEncodeLosslessRGB(pixels.data(), w, h, w * 3, &out);
    std::string simple(reinterpret_cast<char*>(out), size);
    WebPFree(out);
    if (icc.empty() && exif.empty()) return simple;
    // Drops "RIFF", the file size and "WEBP" (12 bytes), which are rebuilt below around the extra
    // chunks.
    std::string image = simple.substr(12);  // the VP8L chunk
    std::string vp8x(10, '\0');
    // Flag bits announce the chunks present: 0x20 ICC, 0x10 alpha, 0x08 EXIF. A profile with alpha
    // gives 0x30.
    vp8x[0] = static_cast<char>((icc.empty() ? 0 : 0x20) | (exif.empty() ? 0 : 0x08) | (alpha ? 0x10 : 0));
    // The canvas size is stored minus one in 24 little-endian bits: width 300 becomes 299 = 0x12B,
    // written 2B 01 00.
    for (int i = 0; i < 3; ++i) vp8x[4 + i] = static_cast<char>((w - 1) >> (8 * i) & 0xFF), vp8x[7 + i] = static_cast<char>((h - 1) >> (8 * i) & 0xFF);
    // The container fixes this order: VP8X first, the profile before the image, EXIF after it.
    std::string body = "WEBP" + riffChunk("VP8X", vp8x) + (icc.empty() ? "" : riffChunk("ICCP", icc)) + image +
                       (exif.empty() ? "" : riffChunk("EXIF", exif));
    std::string s = "RIFF";
    put32(s, static_cast<std::uint32_t>(body.size()), true);
    return s + body;
}

// ---- GIF: frames of palette indices over a shared palette ----

inline int gifWrite(GifFileType* gif, const GifByteType* data, int n) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return n;
}

struct GifFrame {
    int left, top, width, height;
    std::vector<std::uint8_t> indices;
    // Negative means none, because 0 is a valid palette index.
    int transparent = -1;
};

inline std::string gifBytes(int w, int h, const std::vector<Rgb>& palette, const std::vector<GifFrame>& frames) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gifWrite, &error);
    // Always 256 entries, since giflib wants a power of two; unused ones stay black. `palette`
    // must not be longer than that.
    std::vector<GifColorType> colours(256);
    for (std::size_t i = 0; i < palette.size(); ++i) colours[i] = {palette[i].r, palette[i].g, palette[i].b};
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    // Graphics control extensions need version 89a.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, w, h, 8, 0, map);
    for (const auto& f : frames) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.TransparentColor = f.transparent < 0 ? NO_TRANSPARENT_COLOR : f.transparent;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        // The control block applies to the image that follows, so it goes before the image
        // descriptor.
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
        EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, nullptr);
        for (int y = 0; y < f.height; ++y)
            EGifPutLine(gif, const_cast<GifPixelType*>(f.indices.data() + static_cast<std::size_t>(y) * f.width), f.width);
    }
    // Closing writes the trailer, so `out` is complete only from here on.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

// ---- TIFF: pages of 8-bit samples, written by libtiff to a scratch file ----

struct TiffPage {
    int width, height, samples;  // 1 gray, 3 RGB, 4 RGB + alpha
    std::vector<std::uint8_t> pixels;
    int orientation = 1;
    std::string icc;
    // Only read when samples is 4. It sets the tag alone; the pixels must already be
    // premultiplied.
    bool associatedAlpha = false;
};

inline std::string tiffBytes(const std::vector<TiffPage>& pages) {
    auto path = scratchFolder() / "written.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    for (const auto& p : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
        // One strip holds the whole page, so the single write to strip 0 below covers it.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.height);
        if (p.samples == 4) {
            std::uint16_t extra = p.associatedAlpha ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        if (!p.icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(p.icc.size()), p.icc.data());
        TIFFWriteEncodedStrip(tif, 0, const_cast<std::uint8_t*>(p.pixels.data()), static_cast<tmsize_t>(p.pixels.size()));
        // Ends this page and starts an empty directory, which is why each page sets every tag
        // again.
        TIFFWriteDirectory(tif);
    }
    // The file must be closed, and so flushed, before it is read back.
    TIFFClose(tif);
    return readAll(path);
}

// A linear (demosaiced) DNG of 16-bit RGB made from 8-bit pixels, with an
// identity colour matrix and a neutral white balance, so LibRaw develops
// the colours back roughly as they were.
inline std::string dngBytes(int w, int h, const std::vector<std::uint8_t>& rgb, int orientation = 1) {
    auto path = scratchFolder() / "written.dng";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 34892);  // linear raw
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(tif, TIFFTAG_MAKE, "Murnvale");
    TIFFSetField(tif, TIFFTAG_MODEL, "Test");
    const unsigned char version[4] = {1, 4, 0, 0};
    TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Murnvale Test");
    const float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, neutral[3] = {1, 1, 1};
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    std::vector<std::uint16_t> wide(rgb.size());
    // Multiplying by 257 repeats the byte in both halves and spans the full range: 128 becomes
    // 0x8080 and 255 becomes 65535.
    for (std::size_t i = 0; i < rgb.size(); ++i) wide[i] = static_cast<std::uint16_t>(rgb[i] * 257);
    TIFFWriteEncodedStrip(tif, 0, wide.data(), static_cast<tmsize_t>(wide.size() * 2));
    // Closing also writes the directory with the tags set above.
    TIFFClose(tif);
    return readAll(path);
}

// ---- HEIF through libheif's encoders (x265 for HEIC, aom for AVIF) ----

inline heif_error heifWrite(heif_context*, const void* data, size_t size, void* target) {
    static_cast<std::string*>(target)->append(static_cast<const char*>(data), size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// The answer depends on the encoders libheif has available, so ask before calling heifBytes, which
// needs one for its format.
inline bool heifCanEncode(heif_compression_format format) { return heif_have_encoder_for_format(format) != 0; }

inline std::string heifBytes(int w, int h, const std::vector<std::uint8_t>& rgb, int orientation = 1,
                             heif_compression_format format = heif_compression_HEVC) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(context, format, &encoder);
    heif_encoder_set_lossy_quality(encoder, 95);
    heif_image* image = nullptr;
    heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Copied row by row because libheif may pad its rows, making `stride` larger than w * 3.
    for (int y = 0; y < h; ++y) std::memcpy(plane + static_cast<std::size_t>(y) * stride, rgb.data() + static_cast<std::size_t>(y) * w * 3, static_cast<std::size_t>(w) * 3);
    heif_encoding_options* options = heif_encoding_options_alloc();
    // libheif numbers orientations as EXIF does, 1 to 8, so the cast is direct. The pixels are not
    // turned here.
    options->image_orientation = static_cast<heif_orientation>(orientation);
    heif_context_encode_image(context, image, encoder, options, nullptr);
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
    heif_image_release(image);
    std::string out;
    // Structure version 1, with heifWrite appending to `out`. The context holds the encoded image
    // and is freed only after this write.
    heif_writer writer{1, heifWrite};
    heif_context_write(context, &writer, &out);
    heif_context_free(context);
    return out;
}

}  // namespace murnvale::testing
