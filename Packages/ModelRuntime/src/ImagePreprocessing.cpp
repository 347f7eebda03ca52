// Image preprocessing: colour to sRGB through lcms2, alpha as a premultiplied
// bitmap leaves it, then the fixed-point bicubic passes.
//
// The source is refused above the decoding cap before anything is allocated.
// Rows are decoded and resampled horizontally in one step (rows on the pool),
// so besides the caller's image only the intermediate of the horizontal pass
// and the result exist; the source is decoded whole only when its width stays.
#include "murnvale/modelruntime/ImagePreprocessing.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <lcms2.h>

#include "ImageResample.h"
#include "murnvale/modelruntime/ThreadPool.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::rt {

namespace image_detail {

namespace {

// Turns a decoded image into sRGB bytes, resizes them with a bicubic filter in fixed point and
// lays them out as a float tensor of colour planes. pixels calls resizedRGB, which decodes each
// source row, filters it along its width and then filters the columns; a side that keeps its
// length skips its pass. The weights for a pass are computed beforehand and shared read-only. Rows
// are spread over the thread pool, with working buffers made inside each range of rows. Source and
// target sizes are checked before the pixel buffers are allocated.
double cubic(double u) {
    constexpr double a = -0.5;
    // Takes the distance as a non-negative number; the caller passes an absolute value. The result
    // is 1 at distance 0 and 0 at distances 1 and 2, where the pieces meet.
    if (u < 1.0) return ((a + 2.0) * u - (a + 3.0)) * u * u + 1.0;  // 1.5u^3 - 2.5u^2 + 1
    if (u < 2.0) return (((u - 5.0) * u + 8.0) * u - 4.0) * a;      // -0.5u^3 + 2.5u^2 - 4u + 2
    return 0.0;
}

template <class Acc>
std::uint8_t clampShifted(Acc acc, int precision) {
    // The filter has negative weights, so a sum can fall below 0 or rise above 255; it has to be
    // limited before the narrowing cast, which would wrap.
    Acc v = acc >> precision;
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

// For each output position, finds the first source position and the integer weights of the pixels
// that follow it. Both lengths must be positive, since their ratio sets the filter.
Coefficients coefficients(std::int64_t input, std::int64_t output) {
    const double scale = static_cast<double>(input) / static_cast<double>(output);
    // Shrinking widens the filter so that the skipped source pixels still count: 8 to 4 has scale
    // 2 and reaches 4 pixels to each side. Enlarging keeps the filter's own reach of 2.
    const double support = 2.0 * std::max(scale, 1.0);
    const auto bound = static_cast<std::int64_t>(2.0 * std::ceil(support) + 1.0);
    // When shrinking, distances are divided by the scale to fit the filter's range of 0 to 2.
    const double step = scale >= 1.0 ? 1.0 / scale : 1.0;
    Coefficients c;
    c.starts.resize(static_cast<std::size_t>(output));
    c.kernels.resize(static_cast<std::size_t>(output));
    std::vector<std::vector<double>> weights(static_cast<std::size_t>(output));
    double largest = 0.0;
    for (std::int64_t i = 0; i < output; ++i) {
        // Pixel centres lie at half positions. Going from 8 to 4, output 1 has its center at 2 *
        // 1.5 = 3 and reads sources 0 to 6; source 3 lies (3 - 3 + 0.5) / 2 = 0.25 from it.
        double center = scale * (static_cast<double>(i) + 0.5);
        // The window is cut at the borders of the source, so edge positions have fewer weights and
        // the passes do not read outside the image.
        auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(center - support + 0.5));
        auto end = std::min<std::int64_t>(input, static_cast<std::int64_t>(center + support + 0.5));
        std::int64_t n = std::min(end - first, bound);
        auto& w = weights[static_cast<std::size_t>(i)];
        c.starts[static_cast<std::size_t>(i)] = first;
        // An empty window leaves the kernel empty, and the passes then write 0 at that position.
        if (n <= 0) continue;
        w.resize(static_cast<std::size_t>(n));
        double sum = 0.0;
        for (std::int64_t j = 0; j < n; ++j) {
            w[static_cast<std::size_t>(j)] = cubic(std::abs((static_cast<double>(j + first) - center + 0.5) * step));
            sum += w[static_cast<std::size_t>(j)];
        }
        if (sum != 0.0) {
            for (auto& x : w) {
                // Weights are divided by their sum so that they add up to 1, also where the border
                // cut the window. Otherwise edges would change in brightness.
                x /= sum;
                largest = std::max(largest, x);
            }
        }
    }
    // Uses as many fraction bits as keep the largest weight below 32768, at most 22. A largest
    // weight of 1.0 first reaches the limit in the test at p = 14, since 1.0 * 2^15 is 32768;
    // precision is then 14 and the weight is stored as 16384.
    c.precision = 22;
    for (int p = 0; p < 22; ++p) {
        if (static_cast<std::int64_t>(largest * std::ldexp(1.0, p + 1) + 0.5) >= 32768) {
            c.precision = p;
            break;
        }
    }
    const double unit = std::ldexp(1.0, c.precision);
    std::int64_t widest = 0;  // largest sum of |weight| over one position
    for (std::size_t i = 0; i < weights.size(); ++i) {
        auto& k = c.kernels[i];
        k.reserve(weights[i].size());
        std::int64_t sum = 0;
        for (double w : weights[i]) {
            double v = w * unit;
            // The cast truncates towards zero, so half is added with the sign of the value to
            // round to the nearest integer.
            k.push_back(static_cast<std::int64_t>(v >= 0.0 ? v + 0.5 : v - 0.5));
            sum += std::abs(k.back());
        }
        widest = std::max(widest, sum);
    }
    // No partial sum can exceed 255 times the widest weight sum plus the rounding start, so below
    // 2^31 the sums fit in 32 bits. Otherwise kernels32 stays empty, which tells both passes to
    // use 64 bits.
    if (widest * 255 + (std::int64_t{1} << c.precision) < (std::int64_t{1} << 31)) {
        c.kernels32.reserve(c.kernels.size());
        for (const auto& k : c.kernels) c.kernels32.emplace_back(k.begin(), k.end());
    }
    return c;
}

namespace {

// Sums in Acc: 64-bit always gives the exact result; 32-bit gives the same one
// whenever no sum can leave its range (checked per coefficient set), and is faster.
template <class Acc>
void horizontalRowAs(const std::uint8_t* row, std::uint8_t* dst, std::int64_t outputWidth, const Coefficients& c,
                     const std::vector<std::vector<Acc>>& kernels) {
    // Half a unit is put in before summing so that the shift rounds to nearest: 8192 for a
    // precision of 14.
    const Acc round = c.precision >= 1 ? Acc{1} << (c.precision - 1) : 0;
    for (std::int64_t x = 0; x < outputWidth; ++x) {
        const auto& k = kernels[static_cast<std::size_t>(x)];
        // Starts count pixels, and a pixel has three bytes. The row must have the width that c was
        // built for.
        const std::uint8_t* src = row + c.starts[static_cast<std::size_t>(x)] * 3;
        Acc r = round, g = round, b = round;
        for (std::size_t t = 0; t < k.size(); ++t) {
            r += k[t] * src[t * 3];
            g += k[t] * src[t * 3 + 1];
            b += k[t] * src[t * 3 + 2];
        }
        dst[x * 3] = clampShifted(r, c.precision);
        dst[x * 3 + 1] = clampShifted(g, c.precision);
        dst[x * 3 + 2] = clampShifted(b, c.precision);
    }
}

template <class Acc>
void verticalAs(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, std::int64_t width,
                std::int64_t outputHeight, const Coefficients& c, const std::vector<std::vector<Acc>>& kernels) {
    // The same rounding start as in the horizontal pass.
    const Acc round = c.precision >= 1 ? Acc{1} << (c.precision - 1) : 0;
    const std::int64_t stride = width * 3;
    parallelFor(outputHeight, [&](std::int64_t y0, std::int64_t y1) {
        // Each range of rows has its own accumulator, so threads share nothing they write.
        std::vector<Acc> acc(static_cast<std::size_t>(stride));
        for (std::int64_t y = y0; y < y1; ++y) {
            const auto& k = kernels[static_cast<std::size_t>(y)];
            const std::uint8_t* base = in.data() + c.starts[static_cast<std::size_t>(y)] * stride;
            // The accumulator is reused from row to row, so it must go back to the rounding start
            // before new weights are added.
            std::fill(acc.begin(), acc.end(), round);
            for (std::size_t t = 0; t < k.size(); ++t) {
                const std::uint8_t* src = base + static_cast<std::int64_t>(t) * stride;
                const Acc w = k[t];
                // Adds a whole weighted source row at a time, so both buffers are walked in memory
                // order instead of down each column.
                for (std::int64_t i = 0; i < stride; ++i) acc[static_cast<std::size_t>(i)] += w * src[i];
            }
            std::uint8_t* dst = out.data() + y * stride;
            for (std::int64_t i = 0; i < stride; ++i) dst[i] = clampShifted(acc[static_cast<std::size_t>(i)], c.precision);
        }
    });
}

}  // namespace

void horizontalRow(const std::uint8_t* row, std::uint8_t* dst, std::int64_t outputWidth, const Coefficients& c) {
    // Both branches give the same bytes; the empty 32-bit set marks weights whose sums might not
    // fit.
    if (!c.kernels32.empty()) horizontalRowAs<std::int32_t>(row, dst, outputWidth, c, c.kernels32);
    else horizontalRowAs<std::int64_t>(row, dst, outputWidth, c, c.kernels);
}

// The input must hold as many rows as c was built for. The source height enters through c alone,
// by its starts and kernel lengths.
std::vector<std::uint8_t> vertical(const std::vector<std::uint8_t>& in, std::int64_t width, std::int64_t height,
                                   std::int64_t outputHeight, const Coefficients& c) {
    (void)height;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width * outputHeight * 3));
    if (!c.kernels32.empty()) verticalAs<std::int32_t>(in, out, width, outputHeight, c, c.kernels32);
    else verticalAs<std::int64_t>(in, out, width, outputHeight, c, c.kernels);
    return out;
}

}  // namespace image_detail
namespace {

const char* const kNotRGB = "图片无法转换为 RGB";

// lcms2 handles are plain void pointers, so each kind needs its own deleter. unique_ptr does not
// call it for null.
struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
using Transform = std::unique_ptr<void, TransformDeleter>;

bool near(const cmsCIEXYZ* a, const cmsCIEXYZ* b) {
    // A tag that is missing or unreadable comes in as null and counts as no match.
    return a && b && std::abs(a->X - b->X) < 0.002 && std::abs(a->Y - b->Y) < 0.002 && std::abs(a->Z - b->Z) < 0.002;
}

// A matrix-shaper RGB profile whose primaries and curves are those of sRGB
// (any of the common sRGB profiles): its pixels are taken as they are.
bool isSRGB(cmsHPROFILE profile, cmsHPROFILE srgb) {
    if (!cmsIsMatrixShaper(profile)) return false;
    for (auto tag : {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag}) {
        if (!near(static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tag)), static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb, tag))))
            return false;
    }
    for (auto tag : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag}) {
        // The curves read here belong to their profile, so they are not freed.
        auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, tag));
        auto* reference = static_cast<const cmsToneCurve*>(cmsReadTag(srgb, tag));
        if (!curve || !reference) return false;
        // Compares the curves at 65 points from 0 to 1, not by how they are stored, so a table and
        // a formula for the same curve match.
        for (int i = 0; i <= 64; ++i) {
            float x = static_cast<float>(i) / 64.0f;
            if (std::abs(cmsEvalToneCurveFloat(curve, x) - cmsEvalToneCurveFloat(reference, x)) > 0.002f) return false;
        }
    }
    return true;
}

bool isGray(PixelLayout l) { return l == PixelLayout::gray || l == PixelLayout::grayAlpha; }

cmsUInt32Number lcmsFormat(PixelLayout l) {
    switch (l) {
    case PixelLayout::gray: return TYPE_GRAY_8;
    case PixelLayout::grayAlpha: return TYPE_GRAYA_8;
    case PixelLayout::rgb: return TYPE_RGB_8;
    case PixelLayout::rgbaStraight: return TYPE_RGBA_8;
    case PixelLayout::rgbaPremultiplied: return TYPE_RGBA_8_PREMUL;
    }
    return TYPE_RGB_8;
}

// The transform of the image's profile to sRGB, or none when its pixels are
// sRGB already. A profile that cannot be read or does not fit the samples is
// ignored, as viewers ignore it, and the pixels count as sRGB.
Transform transformFor(const DecodedImage& image) {
    // A null transform tells decode to use the samples as they are.
    if (!image.iccProfile || image.iccProfile->empty()) return nullptr;
    auto log = logging::category("ModelRuntime");
    Profile source(cmsOpenProfileFromMem(image.iccProfile->data(), static_cast<cmsUInt32Number>(image.iccProfile->size())));
    if (!source) {
        log->info("image: unreadable colour profile ignored");
        return nullptr;
    }
    // The header's colour space as a plain number: a profile may hold any
    // value there, and one outside lcms2's enumeration is not a valid enum.
    const cmsUInt32Number space = cmsGetColorSpace(source.get());
    const bool gray = space == static_cast<cmsUInt32Number>(cmsSigGrayData);
    const bool rgb = space == static_cast<cmsUInt32Number>(cmsSigRgbData);
    // Grey samples need a grey profile and the other layouts an RGB one, so a CMYK profile fits
    // none of them.
    if ((isGray(image.layout) && !gray) || (!isGray(image.layout) && !rgb)) {
        log->info("image: colour profile does not fit the samples and is ignored");
        return nullptr;
    }
    Profile srgb(cmsCreate_sRGBProfile());
    // Failing to make the sRGB profile throws, while trouble with the image's own profile falls
    // back to untouched pixels.
    if (!srgb) throw MurnvaleError(kNotRGB);
    // Just RGB profiles are compared with sRGB; a grey one goes on to a transform whatever its
    // curve.
    if (rgb && isSRGB(source.get(), srgb.get())) return nullptr;
    bool alpha = image.layout == PixelLayout::grayAlpha || image.layout == PixelLayout::rgbaStraight ||
                 image.layout == PixelLayout::rgbaPremultiplied;
    // Premultiplied stays premultiplied, grey with alpha becomes straight RGBA, and layouts
    // without alpha become three bytes. decode relies on this for its sample count and alpha
    // handling.
    cmsUInt32Number out = image.layout == PixelLayout::rgbaPremultiplied ? TYPE_RGBA_8_PREMUL : alpha ? TYPE_RGBA_8 : TYPE_RGB_8;
    // Without the cache, threads can share the transform. The copy flag is needed because lcms2
    // does not carry alpha over by default. Both profiles are closed on return, which a finished
    // transform allows.
    Transform t(cmsCreateTransform(source.get(), lcmsFormat(image.layout), srgb.get(), out, INTENT_RELATIVE_COLORIMETRIC,
                                   cmsFLAGS_NOCACHE | (alpha ? cmsFLAGS_COPY_ALPHA : 0)));
    if (!t) {
        log->info("image: no transform from the colour profile to sRGB; profile ignored");
        return nullptr;
    }
    return t;
}

// Adding 127 rounds to nearest: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100.
inline std::uint8_t premultiply(std::uint8_t c, std::uint8_t a) { return static_cast<std::uint8_t>((c * a + 127) / 255); }

inline std::uint8_t unpremultiply(std::uint8_t c, std::uint8_t a) {
    // Alpha 0 would divide by zero and alpha 255 changes nothing, so both return the colour as it
    // is.
    if (a == 0 || a == 255) return c;
    // Colour 100 at alpha 128 gives (25500 + 64) / 128 = 199, so a 200 that was premultiplied
    // loses one step. A colour larger than its alpha would pass 255, hence the limit.
    return static_cast<std::uint8_t>(std::min(255, (c * 255 + a / 2) / a));
}

// Decodes one row at a time to sRGB bytes; decode() may run on several threads
// at once (the transform keeps no cache).
class RowDecoder {
public:
    // Keeps a reference, so the image must outlive the decoder.
    explicit RowDecoder(const DecodedImage& image) : image_(image) {
        // The pixel count is formed in 64 bits, and the size tests run before the profile is
        // opened.
        if (image.width == 0 || image.height == 0 ||
            static_cast<std::uint64_t>(image.width) * image.height > EmbeddingGemma2ImageProcessor::kMostSourcePixels ||
            !image.isConsistent())
            throw MurnvaleError(kNotRGB);
        transform_ = transformFor(image);
    }

    // Writes width x 3 bytes; `scratch` holds width x 4 bytes.
    void decode(std::uint32_t y, std::uint8_t* dst, std::uint8_t* scratch) const {
        const std::size_t w = image_.width;
        const std::uint8_t* src = image_.row(y);
        const PixelLayout layout = image_.layout;
        if (!transform_ && layout == PixelLayout::rgb) {
            std::copy(src, src + w * 3, dst);
            return;
        }
        std::size_t samples = image_.samples();
        if (transform_) {
            cmsDoTransform(transform_.get(), src, scratch, static_cast<cmsUInt32Number>(w));
            src = scratch;
            // After a transform the samples follow the output format chosen in transformFor, no
            // longer the source layout.
            samples = layout == PixelLayout::gray || layout == PixelLayout::rgb ? 3 : 4;
        }
        // A transform has already turned grey into three colours, so replication applies to
        // untouched grey samples alone.
        const bool replicate = isGray(layout) && !transform_;
        const bool straight = layout == PixelLayout::grayAlpha || layout == PixelLayout::rgbaStraight;
        for (std::size_t x = 0; x < w; ++x, src += samples, dst += 3) {
            // Layouts without alpha keep 255, for which unpremultiply returns the colour
            // unchanged.
            std::uint8_t r, g, b, a = 255;
            if (replicate) {
                r = g = b = src[0];
                if (samples == 2) a = src[1];
            } else {
                r = src[0], g = src[1], b = src[2];
                if (samples == 4) a = src[3];
            }
            // Straight alpha is multiplied in and divided out again so that it ends with the
            // rounding of a premultiplied bitmap; at alpha 0 the colour becomes black.
            // Premultiplied samples just need the division.
            if (straight) r = premultiply(r, a), g = premultiply(g, a), b = premultiply(b, a);
            dst[0] = unpremultiply(r, a);
            dst[1] = unpremultiply(g, a);
            dst[2] = unpremultiply(b, a);
        }
    }

private:
    const DecodedImage& image_;
    Transform transform_;
};

}  // namespace

std::vector<std::uint8_t> EmbeddingGemma2ImageProcessor::decodeRGB(const DecodedImage& image) {
    // Built before the buffer, so a refused image throws before w * height * 3 bytes are
    // requested.
    RowDecoder decoder(image);
    const std::size_t w = image.width;
    std::vector<std::uint8_t> rgb(w * image.height * 3);
    parallelFor(image.height, [&](std::int64_t y0, std::int64_t y1) {
        // decode writes to this buffer, so each range of rows needs its own.
        std::vector<std::uint8_t> scratch(w * 4);
        for (std::int64_t y = y0; y < y1; ++y)
            decoder.decode(static_cast<std::uint32_t>(y), rgb.data() + static_cast<std::size_t>(y) * w * 3, scratch.data());
    });
    return rgb;
}

std::vector<std::uint8_t> EmbeddingGemma2ImageProcessor::resizedRGB(const DecodedImage& image, double width, double height) {
    // Accepts whole positive numbers below 2^61, which convert to 64-bit integers exactly. Zero,
    // 224.5, infinity and NaN are refused.
    auto valid = [](double v) { return std::isfinite(v) && v > 0 && std::floor(v) == v && v < std::ldexp(1.0, 61); };
    if (!valid(width) || !valid(height)) throw MurnvaleError("图片预处理尺寸无效");
    const auto tw = static_cast<std::int64_t>(width), th = static_cast<std::int64_t>(height);
    std::int64_t area = 0;
    // Two sides below 2^61 can still multiply past 64 bits, so overflow is tested before the area
    // is compared.
    if (__builtin_mul_overflow(tw, th, &area) || static_cast<std::uint64_t>(area) > kMostTargetArea)
        throw MurnvaleError("图片预处理尺寸过大");
    // Buffers of the target and of the horizontal pass stay within the decoding cap;
    // the sizes the model asks for are far below it.
    if (static_cast<std::uint64_t>(area) > kMostSourcePixels ||
        (image.height > 0 && static_cast<std::uint64_t>(tw) * image.height > kMostSourcePixels))
        throw MurnvaleError("图片预处理尺寸过大");

    const std::int64_t w = image.width, h = image.height;
    // With both sides unchanged no filter runs, and the result is the decoded image.
    if (tw == w && th == h) return decodeRGB(image);
    std::vector<std::uint8_t> rgb;
    if (tw == w) {
        rgb = decodeRGB(image);
    } else {
        // Each source row is decoded and resampled at once, so the source never
        // exists as a whole in RGB.
        RowDecoder decoder(image);
        // The decoder above has already refused an empty source, so w is at least 1 here.
        auto c = image_detail::coefficients(w, tw);
        rgb.resize(static_cast<std::size_t>(tw * h * 3));
        parallelFor(h, [&](std::int64_t y0, std::int64_t y1) {
            // Buffers for one source row, reused for each row of the range.
            std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 3), scratch(static_cast<std::size_t>(w) * 4);
            for (std::int64_t y = y0; y < y1; ++y) {
                decoder.decode(static_cast<std::uint32_t>(y), row.data(), scratch.data());
                image_detail::horizontalRow(row.data(), rgb.data() + y * tw * 3, tw, c);
            }
        });
    }
    // The vertical pass works on rows that already have the target width: 400 by 300 to 200 by 100
    // passes through 200 by 300.
    if (th != h) rgb = image_detail::vertical(rgb, tw, h, th, image_detail::coefficients(h, th));
    return rgb;
}

Tensor EmbeddingGemma2ImageProcessor::pixels(const DecodedImage& image, double width, double height) {
    // Checks width and height, so the casts below come after a refused size has thrown.
    std::vector<std::uint8_t> rgb = resizedRGB(image, width, height);
    const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
    Tensor out = Tensor::empty(DType::F32, {1, 3, h, w});
    float* dst = out.data<float>();
    const std::int64_t plane = w * h;
    // Close to 1/255: it brings bytes to about 0..1, the range that patchify maps to -1..1.
    constexpr float kScale = 0.003921569f;
    parallelFor(h, [&](std::int64_t y0, std::int64_t y1) {
        for (std::int64_t y = y0; y < y1; ++y) {
            const std::uint8_t* src = rgb.data() + y * w * 3;
            // Interleaved bytes become one plane per colour. In a 10 by 10 image, green at x 3, y
            // 2 is read from byte 10 of its row and stored at 100 + 20 + 3 = 123.
            for (std::int64_t x = 0; x < w; ++x)
                for (std::int64_t c = 0; c < 3; ++c) dst[c * plane + y * w + x] = static_cast<float>(src[x * 3 + c]) * kScale;
        }
    });
    return out;
}

}  // namespace murnvale::rt
