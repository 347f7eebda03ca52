// HEIF (HEIC, AVIF) through libheif and camera RAW through LibRaw. Both
// libraries apply the picture's own transforms: libheif its rotation,
// mirroring and crop boxes, LibRaw the camera's flip, so neither leaves an
// orientation to apply. RAW files are developed from their sensor data,
// never from the preview JPEG inside them.
#include <libheif/heif.h>
#include <libraw/libraw.h>

#include <cstring>
#include <memory>

#include "ImageFormats.h"

namespace murnvale::images {

namespace {

// ---- HEIF ----

using HeifContext = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
using HeifHandle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;

// Members are destroyed in reverse order, so the handle is released before the context it came
// from. Keep the context declared first.
struct OpenedHeif {
    HeifContext context{nullptr, heif_context_free};
    HeifHandle handle{nullptr, heif_image_handle_release};
};

// Opens the container and selects its primary image without decoding pixels. Header and decode
// both start here, and each failure gives an empty optional, with the unique_ptrs releasing what
// was already allocated.
std::optional<OpenedHeif> openHeif(std::string_view bytes) {
    // No heif_init: it would also load plugin libraries from a folder named
    // by the environment. The built-in decoders (libde265, dav1d, aom) serve.
    OpenedHeif heif;
    heif.context.reset(heif_context_alloc());
    if (!heif.context) return std::nullopt;
    // The context refers to the caller's bytes instead of copying them, so they must stay alive
    // and unchanged as long as the OpenedHeif does. Both callers finish with it before they
    // return.
    if (heif_context_read_from_memory_without_copy(heif.context.get(), bytes.data(), bytes.size(), nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    heif_image_handle* handle = nullptr;
    if (heif_context_get_primary_image_handle(heif.context.get(), &handle).code != heif_error_Ok || !handle)
        return std::nullopt;
    heif.handle.reset(handle);
    return heif;
}

std::optional<ImageSource::Header> heifHeader(std::string_view bytes) {
    auto heif = openHeif(bytes);
    if (!heif) return std::nullopt;
    // These are the sizes after libheif's own rotation and crop, the same view of the picture that
    // decoding delivers.
    int w = heif_image_handle_get_width(heif->handle.get()), h = heif_image_handle_get_height(heif->handle.get());
    if (w < 1 || h < 1) return std::nullopt;
    return ImageSource::Header{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// The requested minimum side is ignored: the picture is decoded at full size, and any scaling is
// left to the caller.
std::optional<Decoded> heifDecode(std::string_view bytes, int) {
    auto heif = openHeif(bytes);
    if (!heif) return std::nullopt;
    heif_image_handle* handle = heif->handle.get();
    // Both the displayed and the coded size are bounded before decoding.
    if (!sizeAllowed(std::max(heif_image_handle_get_width(handle), 0), std::max(heif_image_handle_get_height(handle), 0)) ||
        !sizeAllowed(std::max(heif_image_handle_get_ispe_width(handle), 0),
                     std::max(heif_image_handle_get_ispe_height(handle), 0)))
        return std::nullopt;
    // This one flag picks both the interleaved format asked of libheif and the layout recorded
    // below. The two must agree, because samples() sets how many bytes of each row are copied.
    const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    heif_image* decoded = nullptr;
    if (heif_decode_image(handle, &decoded, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
                .code != heif_error_Ok ||
        !decoded)
        return std::nullopt;
    // Takes ownership at once, so the early returns below release the decoded image.
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(decoded, heif_image_release);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    // The size is checked again on the decoded image, since the allocation below uses these
    // numbers and not those of the handle.
    if (!plane || w < 1 || h < 1 || !sizeAllowed(w, h)) return std::nullopt;

    Decoded out;
    DecodedImage& result = out.image;
    result.width = static_cast<std::uint32_t>(w);
    result.height = static_cast<std::uint32_t>(h);
    result.layout = !alpha ? PixelLayout::rgb
                    : heif_image_handle_is_premultiplied_alpha(handle) ? PixelLayout::rgbaPremultiplied
                                                                       : PixelLayout::rgbaStraight;
    // Our rows are packed while libheif's may be padded: 101 RGB pixels need 303 bytes, and the
    // stride may be larger. A stride below the row size is refused, as the copy would then read
    // past the source row.
    result.rowStride = static_cast<std::size_t>(w) * result.samples();
    if (stride < 0 || static_cast<std::size_t>(stride) < result.rowStride) return std::nullopt;
    result.pixels.resize(result.rowStride * static_cast<std::size_t>(h));
    // Copying row by row drops the padding; one copy of the whole plane would shear the picture
    // whenever stride and rowStride differ.
    for (int y = 0; y < h; ++y)
        std::memcpy(result.row(static_cast<std::uint32_t>(y)), plane + static_cast<std::size_t>(y) * stride,
                    result.rowStride);
    // Only ICC profiles (prof and rICC) are taken; other kinds of colour description are not
    // carried over. A profile that cannot be read leaves the picture without one and does not fail
    // the decode.
    auto type = heif_image_handle_get_color_profile_type(handle);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
        std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
        std::vector<std::uint8_t> profile(size);
        if (size > 0 && heif_image_handle_get_raw_color_profile(handle, profile.data()).code == heif_error_Ok)
            result.iccProfile = std::move(profile);
    }
    return out;
}

// ---- camera RAW ----

void quietData(void*, const char*, const int) {}

// Identifies the file and reads its metadata, but unpacks no sensor data. The returned object
// works on the caller's buffer, which must outlive it.
std::unique_ptr<LibRaw> openRaw(std::string_view bytes) {
    // LibRaw is a very large object, so it lives on the heap and not on the stack.
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
    raw->set_dataerror_handler(quietData, nullptr);
    // LibRaw reads the buffer without writing to it.
    if (raw->open_buffer(const_cast<char*>(bytes.data()), bytes.size()) != LIBRAW_SUCCESS) return nullptr;
    const auto& sizes = raw->imgdata.sizes;
    // LibRaw leaves the make empty when it recognises no camera, so this test is what keeps other
    // files from passing as RAW.
    if (!raw->imgdata.idata.make[0] || sizes.width < 1 || sizes.height < 1) return nullptr;
    return raw;
}

std::optional<ImageSource::Header> rawHeader(std::string_view bytes) {
    auto raw = openRaw(bytes);
    if (!raw) return std::nullopt;
    return ImageSource::Header{raw->imgdata.sizes.width, raw->imgdata.sizes.height};
}

// With minLongerSide above 0, half size is used only if half the longer side still reaches it: for
// 6000×4000 and 2048, 3000 is enough and the output is halved; for 4000 it is developed in full.
// At 0 it is always full size.
std::optional<Decoded> rawDecode(std::string_view bytes, int minLongerSide) {
    auto raw = openRaw(bytes);
    if (!raw) return std::nullopt;
    const auto& sizes = raw->imgdata.sizes;
    // Both the visible area and the whole sensor area, which includes the masked margins, are
    // bounded, since unpack allocates for the latter.
    if (!sizeAllowed(sizes.width, sizes.height) || !sizeAllowed(sizes.raw_width, sizes.raw_height)) return std::nullopt;
    auto& params = raw->imgdata.params;
    params.output_bps = 8;
    params.output_color = 1;  // sRGB
    params.use_camera_wb = 1;
    // Half size still develops the sensor data, with each 2×2 block as one pixel.
    if (minLongerSide > 0 && std::max(sizes.width, sizes.height) / 2 >= minLongerSide) params.half_size = 1;
    // The order matters: dcraw_process develops what unpack has loaded, using the parameters set
    // above. If unpack fails, the second call is skipped.
    if (raw->unpack() != LIBRAW_SUCCESS || raw->dcraw_process() != LIBRAW_SUCCESS) return std::nullopt;
    int error = 0;
    libraw_processed_image_t* processed = raw->dcraw_make_mem_image(&error);
    if (!processed) return std::nullopt;
    // The image was allocated by LibRaw and has to go back through dcraw_clear_mem; the guard does
    // so on each return below.
    std::unique_ptr<libraw_processed_image_t, decltype(&LibRaw::dcraw_clear_mem)> owned(processed,
                                                                                         LibRaw::dcraw_clear_mem);
    // Three colours are the usual case and one comes from a monochrome sensor. The two map to the
    // rgb and gray layouts below; other counts have no layout here and are refused.
    if (processed->type != LIBRAW_IMAGE_BITMAP || processed->bits != 8 ||
        (processed->colors != 3 && processed->colors != 1) || !sizeAllowed(processed->width, processed->height))
        return std::nullopt;
    Decoded out;
    DecodedImage& image = out.image;
    image.width = processed->width;
    image.height = processed->height;
    image.layout = processed->colors == 3 ? PixelLayout::rgb : PixelLayout::gray;
    image.rowStride = static_cast<std::size_t>(image.width) * processed->colors;
    // Checked before the copy, which reads exactly rowStride × height bytes from LibRaw's buffer.
    // LibRaw's rows are packed, so no stride has to be handled.
    if (processed->data_size < image.rowStride * image.height) return std::nullopt;
    image.pixels.assign(processed->data, processed->data + image.rowStride * image.height);
    return out;
}

}  // namespace

// This is a full open, not a signature test, and the result is thrown away: a later header or
// decode call opens the file again. Callers should try cheaper checks first.
bool isCameraRaw(std::string_view bytes) { return openRaw(bytes) != nullptr; }

// Each entry pairs the header reader with the decoder, in that order.
const Format kHeif{heifHeader, heifDecode};
const Format kCameraRaw{rawHeader, rawDecode};

}  // namespace murnvale::images
