// JPEG, PNG, WebP, GIF and TIFF readers of the image-source layer, each on
// its library, each reading the stored size from the header and checking it
// before any pixel buffer exists. GIF gives its first frame, TIFF its first
// page, an animated WebP its first frame.
#include <gif_lib.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "ImageFormats.h"

namespace murnvale::images {

namespace {

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Settles ownership of the C reader's raster on both paths: a failed status releases it here, a
// good one leaves that to fromRaster. The EXIF block has to be read before fromRaster runs,
// because its memory belongs to the raster. When there is such a block, its orientation replaces
// the one the caller passed in.
std::optional<Decoded> fromStatus(int status, mv_raster& raster, int orientation) {
    if (status != MV_IMAGE_OK) {
        mv_raster_release(&raster);
        return std::nullopt;
    }
    if (raster.exif) orientation = exifOrientation(std::string_view(reinterpret_cast<const char*>(raster.exif), raster.exif_size));
    Decoded out{fromRaster(raster), orientation};
    if (!out.image.isConsistent()) return std::nullopt;
    return out;
}

// ---- JPEG and PNG (the C readers) ----

std::optional<ImageSource::Header> jpegHeader(std::string_view bytes) {
    unsigned w = 0, h = 0;
    if (mv_jpeg_size(bytesOf(bytes), bytes.size(), &w, &h) != MV_IMAGE_OK) return std::nullopt;
    return ImageSource::Header{w, h};
}

std::optional<Decoded> jpegDecode(std::string_view bytes, int minLongerSide) {
    mv_raster raster{};
    // A negative minimum becomes 0 before the cast; -1 cast straight to unsigned would ask for a
    // longer side of 4294967295.
    int status = mv_jpeg_read(bytesOf(bytes), bytes.size(), static_cast<unsigned>(std::max(minLongerSide, 0)), &raster);
    // This view points into the file's bytes, not into the raster, so releasing the raster does
    // not affect it. Its orientation counts unless the raster brings an EXIF block of its own;
    // with neither, the value is 1 and the pixels stay as stored.
    auto exif = jpegExif(bytes);
    return fromStatus(status, raster, exif ? exifOrientation(*exif) : 1);
}

std::optional<ImageSource::Header> pngHeader(std::string_view bytes) {
    unsigned w = 0, h = 0;
    if (mv_png_size(bytesOf(bytes), bytes.size(), &w, &h) != MV_IMAGE_OK) return std::nullopt;
    return ImageSource::Header{w, h};
}

std::optional<Decoded> pngDecode(std::string_view bytes, int) {
    mv_raster raster{};
    int status = mv_png_read(bytesOf(bytes), bytes.size(), &raster);
    // The 1 is a fallback: fromStatus replaces it when the reader has filled in raster.exif.
    return fromStatus(status, raster, 1);
}

// ---- WebP ----

std::optional<ImageSource::Header> webpHeader(std::string_view bytes) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytesOf(bytes), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
    return ImageSource::Header{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
}

// Looks up the first chunk with this four-letter name; libwebp counts chunks from 1. The demuxer
// refers to the file's bytes instead of copying them, which is why the view may outlive both the
// iterator and the demuxer.
std::optional<std::string_view> webpChunk(WebPDemuxer* demux, const char* name) {
    WebPChunkIterator chunk;
    if (!WebPDemuxGetChunk(demux, name, 1, &chunk)) return std::nullopt;
    std::string_view body(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
    return body;  // points into the caller's bytes
}

std::optional<Decoded> webpDecode(std::string_view bytes, int) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytesOf(bytes), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
    // The size here is what the header claims, so the limits are applied before pixels is resized
    // or the animation decoder sets up its canvas.
    if (!sizeAllowed(features.width, features.height)) return std::nullopt;
    Decoded out;
    DecodedImage& image = out.image;
    image.width = static_cast<std::uint32_t>(features.width);
    image.height = static_cast<std::uint32_t>(features.height);
    WebPData data{bytesOf(bytes), bytes.size()};
    if (features.has_animation) {
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> anim(WebPAnimDecoderNew(&data, &options),
                                                                               WebPAnimDecoderDelete);
        WebPAnimInfo info;
        std::uint8_t* frame = nullptr;
        int timestamp = 0;
        // The canvas must have the size that was checked above, since the copy below takes width *
        // 4 * height bytes from the frame. Asking for the next frame once gives the first one.
        if (!anim || !WebPAnimDecoderGetInfo(anim.get(), &info) || info.canvas_width != image.width ||
            info.canvas_height != image.height || !WebPAnimDecoderGetNext(anim.get(), &frame, &timestamp) || !frame)
            return std::nullopt;
        image.layout = PixelLayout::rgbaStraight;
        image.rowStride = static_cast<std::size_t>(image.width) * 4;
        // The frame buffer belongs to the decoder, so it is copied while anim is still alive.
        image.pixels.assign(frame, frame + image.rowStride * image.height);
    } else {
        image.layout = features.has_alpha ? PixelLayout::rgbaStraight : PixelLayout::rgb;
        image.rowStride = static_cast<std::size_t>(image.width) * image.samples();
        image.pixels.resize(image.rowStride * image.height);
        // libwebp writes straight into the packed buffer and returns null on failure. The
        // has_alpha choice must match the layout set above, or the stride and the buffer size
        // would be wrong for the samples written.
        auto* done = features.has_alpha
                         ? WebPDecodeRGBAInto(data.bytes, data.size, image.pixels.data(), image.pixels.size(),
                                              static_cast<int>(image.rowStride))
                         : WebPDecodeRGBInto(data.bytes, data.size, image.pixels.data(), image.pixels.size(),
                                             static_cast<int>(image.rowStride));
        if (!done) return std::nullopt;
    }
    // The pixels are complete by now, so a file that cannot be demuxed still gives an image, just
    // without a profile and with orientation 1.
    if (std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demux(WebPDemux(&data), WebPDemuxDelete); demux) {
        if (auto icc = webpChunk(demux.get(), "ICCP"))
            image.iccProfile = std::vector<std::uint8_t>(icc->begin(), icc->end());
        if (auto exif = webpChunk(demux.get(), "EXIF")) {
            // exifOrientation expects the TIFF byte-order mark at offset 0, so a JPEG-style prefix
            // is dropped first. The explicit length 6 keeps the two zero bytes in the comparison.
            if (exif->substr(0, 6) == std::string_view("Exif\0\0", 6)) exif = exif->substr(6);
            out.orientation = exifOrientation(*exif);
        }
    }
    return out;
}

// ---- GIF ----

struct GifInput {
    std::string_view bytes;
    std::size_t at = 0;
};

// Serves giflib from memory. The count is capped at what is left, so the position never passes the
// end and the subtraction cannot wrap; a short count tells giflib that the input has ended.
int gifRead(GifFileType* gif, GifByteType* target, int wanted) {
    auto* in = static_cast<GifInput*>(gif->UserData);
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(wanted, 0)), in->bytes.size() - in->at);
    std::memcpy(target, in->bytes.data() + in->at, n);
    in->at += n;
    return static_cast<int>(n);
}

// Needs 13 bytes: the 6-byte signature and the 7-byte screen descriptor. Width and height are
// little-endian at offsets 6 and 8, so the bytes 40 01 (hex) give 0x0140 = 320.
std::optional<ImageSource::Header> gifHeader(std::string_view bytes) {
    if (bytes.size() < 13) return std::nullopt;
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                          static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    return ImageSource::Header{u16(6), u16(8)};  // the logical screen
}

std::optional<Decoded> gifDecode(std::string_view bytes, int) {
    auto header = gifHeader(bytes);
    if (!header || !sizeAllowed(header->width, header->height)) return std::nullopt;
    GifInput input{bytes};
    int error = 0;
    auto close = [](GifFileType* g) {
        int e = 0;
        DGifCloseFile(g, &e);
    };
    std::unique_ptr<GifFileType, decltype(close)> gif(DGifOpen(&input, gifRead, &error), close);
    // giflib parses the header itself; its screen size must agree with the one that passed the
    // limits, because W and H size the buffer below.
    if (!gif || static_cast<std::uint32_t>(gif->SWidth) != header->width ||
        static_cast<std::uint32_t>(gif->SHeight) != header->height)
        return std::nullopt;
    const std::uint32_t W = header->width, H = header->height;
    // The transparent colour index from the latest graphics control block, or -1 for none. Such a
    // block comes before the image it applies to, so the value is kept across turns of the loop
    // until the first image descriptor.
    int transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return std::nullopt;
        if (type == TERMINATE_RECORD_TYPE) return std::nullopt;  // no frame at all
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) return std::nullopt;
            while (block) {
                // block[0] is the length of the data after it, block[1] holds the flags and
                // block[4] the index. Flags with the lowest bit set and block[4] = 7 make index 7
                // transparent; a later block with that bit clear goes back to -1.
                if (code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) transparent = (block[1] & 1) ? block[4] : -1;
                if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) return std::nullopt;
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.get()) != GIF_OK) return std::nullopt;
        const GifImageDesc& desc = gif->Image;
        // A frame's own colour table takes precedence over the global one; a frame with neither is
        // refused below.
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        // A frame may not claim more pixels than any image may have: its rows
        // are decoded even where they fall outside the screen.
        if (!map || desc.Width < 1 || desc.Height < 1 || desc.Left < 0 || desc.Top < 0 ||
            static_cast<std::uint64_t>(desc.Width) * static_cast<std::uint64_t>(desc.Height) > ImageSource::kMaximumPixels)
            return std::nullopt;
        Decoded out;
        DecodedImage& image = out.image;
        image.width = W;
        image.height = H;
        image.layout = PixelLayout::rgbaStraight;
        image.rowStride = static_cast<std::size_t>(W) * 4;
        image.pixels.assign(image.rowStride * H, 0);  // outside the first frame: transparent
        std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
        // Holds while the frame covers the whole screen and names no transparent index. store
        // withdraws it when a pixel's index lies outside the colour table, since that pixel stays
        // transparent.
        bool opaque = transparent < 0 && desc.Left == 0 && desc.Top == 0 &&
                      static_cast<std::uint32_t>(desc.Width) >= W && static_cast<std::uint32_t>(desc.Height) >= H;
        // Places the decoded line at its screen row and clips what falls below or to the right of
        // the screen. Skipped pixels keep the zeros of the initial fill, which read as fully
        // transparent.
        auto store = [&](int row) {
            std::uint64_t y = static_cast<std::uint64_t>(desc.Top) + row;
            if (y >= H) return;
            std::uint8_t* target = image.row(static_cast<std::uint32_t>(y));
            for (int i = 0; i < desc.Width; ++i) {
                std::uint64_t x = static_cast<std::uint64_t>(desc.Left) + i;
                if (x >= W) break;
                int index = line[static_cast<std::size_t>(i)];
                if (index == transparent || index >= map->ColorCount) {
                    if (index >= map->ColorCount) opaque = false;
                    continue;
                }
                const GifColorType& c = map->Colors[index];
                std::uint8_t* p = target + x * 4;
                p[0] = c.Red;
                p[1] = c.Green;
                p[2] = c.Blue;
                p[3] = 255;
            }
        };
        if (desc.Interlace) {
            // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4,
            // then 2, 6, then 1, 3, 5, 7, 9, so the row passed to store is the true one, not the
            // arrival count.
            static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int row = start[pass]; row < desc.Height; row += step[pass]) {
                    if (DGifGetLine(gif.get(), line.data(), desc.Width) != GIF_OK) return std::nullopt;
                    store(row);
                }
        } else {
            for (int row = 0; row < desc.Height; ++row) {
                if (DGifGetLine(gif.get(), line.data(), desc.Width) != GIF_OK) return std::nullopt;
                store(row);
            }
        }
        if (opaque) {  // no transparency anywhere: plain RGB
            // Packs four bytes to three in place, front to back. The write position i * 3 never
            // overtakes the read position i * 4, so no unread pixel is lost; memmove is needed
            // because the ranges can overlap, as for i = 1 (bytes 3 to 5 from 4 to 6). The buffer
            // shrinks only after the loop.
            for (std::size_t i = 0, n = static_cast<std::size_t>(W) * H; i < n; ++i)
                std::memmove(&image.pixels[i * 3], &image.pixels[i * 4], 3);
            image.layout = PixelLayout::rgb;
            image.rowStride = static_cast<std::size_t>(W) * 3;
            image.pixels.resize(image.rowStride * H);
        }
        return out;
    }
}

// ---- TIFF ----

struct TiffInput {
    std::string_view bytes;
    std::uint64_t at = 0;
};

// A seek may have left the position beyond the end, so that is tested before the subtraction; such
// a read returns 0 bytes.
tmsize_t tiffRead(thandle_t handle, void* target, tmsize_t size) {
    auto* in = static_cast<TiffInput*>(handle);
    if (size <= 0 || in->at >= in->bytes.size()) return 0;
    auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), in->bytes.size() - in->at);
    std::memcpy(target, in->bytes.data() + in->at, n);
    in->at += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }
// toff_t is unsigned, so a backward seek arrives as a wrapped value and the addition wraps back to
// the right position. The result is not held to the file size; tiffRead deals with positions past
// the end.
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* in = static_cast<TiffInput*>(handle);
    std::uint64_t base = whence == SEEK_CUR ? in->at : whence == SEEK_END ? in->bytes.size() : 0;
    in->at = base + offset;
    return in->at;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffInput*>(handle)->bytes.size(); }
// Returning 0 reports that no mapping is available, so libtiff goes through tiffRead.
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}
// Returning 1 marks the message as handled, which keeps libtiff from passing it on to its global
// handlers.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

using TiffHandle = std::unique_ptr<TIFF, decltype(&TIFFClose)>;

// The handle keeps a pointer to input, so input must outlive it; callers declare input first,
// which destroys it last. The options may be freed on return because libtiff takes its settings
// from them while opening. In the mode, "m" turns memory mapping off.
TiffHandle openTiff(TiffInput& input) {
    std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(),
                                                                            TIFFOpenOptionsFree);
    if (!options) return TiffHandle(nullptr, TIFFClose);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiffQuiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiffQuiet, nullptr);
    // A hostile strip or tile size must not make the library allocate without bound.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), 268'435'456);
    return TiffHandle(TIFFClientOpenExt("image", "rm", &input, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize,
                                        tiffMap, tiffUnmap, options.get()),
                      TIFFClose);
}

std::optional<ImageSource::Header> tiffHeader(std::string_view bytes) {
    TiffInput input{bytes};
    auto tif = openTiff(input);
    std::uint32_t w = 0, h = 0;
    if (!tif || !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
        return std::nullopt;
    return ImageSource::Header{w, h};
}

std::optional<Decoded> tiffDecode(std::string_view bytes, int) {
    TiffInput input{bytes};
    auto tif = openTiff(input);
    std::uint32_t W = 0, H = 0;
    if (!tif || !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &W) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &H) ||
        !sizeAllowed(W, H))
        return std::nullopt;
    char message[1024] = {};
    TIFFRGBAImage rgba;
    // The 0 tells libtiff not to stop at the first decoding error, so a partly damaged file may
    // still give an image.
    if (!TIFFRGBAImageOK(tif.get(), message) || !TIFFRGBAImageBegin(&rgba, tif.get(), 0, message)) return std::nullopt;
    // Rows as stored: the orientation is applied afterwards, rotations included
    // (the library's own handling only flips).
    rgba.req_orientation = rgba.orientation;
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(W) * H);
    int ok = rgba.width == W && rgba.height == H && TIFFRGBAImageGet(&rgba, raster.data(), W, H);
    // These values are taken before TIFFRGBAImageEnd, which must run whether or not the read
    // succeeded; that is why ok is tested only afterwards.
    const bool alpha = rgba.alpha != 0;  // the library hands alpha over premultiplied
    const bool gray = !alpha && (rgba.photometric == PHOTOMETRIC_MINISBLACK || rgba.photometric == PHOTOMETRIC_MINISWHITE);
    const int orientation = rgba.orientation;
    TIFFRGBAImageEnd(&rgba);
    if (!ok) return std::nullopt;

    Decoded out;
    out.orientation = orientation;
    DecodedImage& image = out.image;
    image.width = W;
    image.height = H;
    image.layout = alpha ? PixelLayout::rgbaPremultiplied : gray ? PixelLayout::gray : PixelLayout::rgb;
    const std::size_t s = image.samples();
    image.rowStride = static_cast<std::size_t>(W) * s;
    image.pixels.resize(image.rowStride * H);
    for (std::size_t i = 0, n = raster.size(); i < n; ++i) {
        const std::uint32_t p = raster[i];
        std::uint8_t* target = &image.pixels[i * s];
        const std::uint8_t channel[4] = {static_cast<std::uint8_t>(TIFFGetR(p)), static_cast<std::uint8_t>(TIFFGetG(p)),
                                         static_cast<std::uint8_t>(TIFFGetB(p)), static_cast<std::uint8_t>(TIFFGetA(p))};
        // Copies the first s channels: red alone for gray, where the three colours are equal,
        // three for RGB and all four with alpha.
        std::memcpy(target, channel, s);
    }
    std::uint32_t profileSize = 0;
    void* profile = nullptr;
    // The profile memory belongs to the TIFF handle, so it is copied before tif closes.
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &profileSize, &profile) && profile && profileSize > 0) {
        auto* p = static_cast<const std::uint8_t*>(profile);
        image.iccProfile = std::vector<std::uint8_t>(p, p + profileSize);
    }
    return out;
}

}  // namespace

// The extern declarations in the header give these constants external linkage, which a const at
// namespace scope would otherwise lack. Only the JPEG entry here acts on minLongerSide; the other
// four decode at full size, so scaling is left to the caller.
const Format kJpeg{jpegHeader, jpegDecode};
const Format kPng{pngHeader, pngDecode};
const Format kWebP{webpHeader, webpDecode};
const Format kGif{gifHeader, gifDecode};
const Format kTiff{tiffHeader, tiffDecode};

}  // namespace murnvale::images
