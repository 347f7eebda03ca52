// Image preprocessing: colour to sRGB through lcms2, alpha as a premultiplied
// bitmap leaves it, then the fixed-point bicubic passes.
//
// The source is refused above the decoding cap before anything is allocated,
// and the work runs row by row, so memory stays at the source's RGB buffer, the
// intermediate of the horizontal pass and the result.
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

double cubic(double u) {
    constexpr double a = -0.5;
    if (u < 1.0) return ((a + 2.0) * u - (a + 3.0)) * u * u + 1.0;  // 1.5u^3 - 2.5u^2 + 1
    if (u < 2.0) return (((u - 5.0) * u + 8.0) * u - 4.0) * a;      // -0.5u^3 + 2.5u^2 - 4u + 2
    return 0.0;
}

std::uint8_t clampShifted(std::int64_t acc, int precision) {
    std::int64_t v = acc >> precision;
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

Coefficients coefficients(std::int64_t input, std::int64_t output) {
    const double scale = static_cast<double>(input) / static_cast<double>(output);
    const double support = 2.0 * std::max(scale, 1.0);
    const auto bound = static_cast<std::int64_t>(2.0 * std::ceil(support) + 1.0);
    const double step = scale >= 1.0 ? 1.0 / scale : 1.0;
    Coefficients c;
    c.starts.resize(static_cast<std::size_t>(output));
    c.kernels.resize(static_cast<std::size_t>(output));
    std::vector<std::vector<double>> weights(static_cast<std::size_t>(output));
    double largest = 0.0;
    for (std::int64_t i = 0; i < output; ++i) {
        double center = scale * (static_cast<double>(i) + 0.5);
        auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(center - support + 0.5));
        auto end = std::min<std::int64_t>(input, static_cast<std::int64_t>(center + support + 0.5));
        std::int64_t n = std::min(end - first, bound);
        auto& w = weights[static_cast<std::size_t>(i)];
        c.starts[static_cast<std::size_t>(i)] = first;
        if (n <= 0) continue;
        w.resize(static_cast<std::size_t>(n));
        double sum = 0.0;
        for (std::int64_t j = 0; j < n; ++j) {
            w[static_cast<std::size_t>(j)] = cubic(std::abs((static_cast<double>(j + first) - center + 0.5) * step));
            sum += w[static_cast<std::size_t>(j)];
        }
        if (sum != 0.0) {
            for (auto& x : w) {
                x /= sum;
                largest = std::max(largest, x);
            }
        }
    }
    c.precision = 22;
    for (int p = 0; p < 22; ++p) {
        if (static_cast<std::int64_t>(largest * std::ldexp(1.0, p + 1) + 0.5) >= 32768) {
            c.precision = p;
            break;
        }
    }
    const double unit = std::ldexp(1.0, c.precision);
    for (std::size_t i = 0; i < weights.size(); ++i) {
        auto& k = c.kernels[i];
        k.reserve(weights[i].size());
        for (double w : weights[i]) {
            double v = w * unit;
            k.push_back(static_cast<std::int64_t>(v >= 0.0 ? v + 0.5 : v - 0.5));
        }
    }
    return c;
}

std::vector<std::uint8_t> horizontal(const std::vector<std::uint8_t>& in, std::int64_t width, std::int64_t height,
                                     std::int64_t outputWidth, const Coefficients& c) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(outputWidth * height * 3));
    const std::int64_t round = c.precision >= 1 ? std::int64_t{1} << (c.precision - 1) : 0;
    parallelFor(height, [&](std::int64_t y0, std::int64_t y1) {
        for (std::int64_t y = y0; y < y1; ++y) {
            const std::uint8_t* row = in.data() + y * width * 3;
            std::uint8_t* dst = out.data() + y * outputWidth * 3;
            for (std::int64_t x = 0; x < outputWidth; ++x) {
                const auto& k = c.kernels[static_cast<std::size_t>(x)];
                const std::uint8_t* src = row + c.starts[static_cast<std::size_t>(x)] * 3;
                std::int64_t r = round, g = round, b = round;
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
    });
    return out;
}

std::vector<std::uint8_t> vertical(const std::vector<std::uint8_t>& in, std::int64_t width, std::int64_t height,
                                   std::int64_t outputHeight, const Coefficients& c) {
    (void)height;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width * outputHeight * 3));
    const std::int64_t round = c.precision >= 1 ? std::int64_t{1} << (c.precision - 1) : 0;
    const std::int64_t stride = width * 3;
    parallelFor(outputHeight, [&](std::int64_t y0, std::int64_t y1) {
        std::vector<std::int64_t> acc(static_cast<std::size_t>(stride));
        for (std::int64_t y = y0; y < y1; ++y) {
            const auto& k = c.kernels[static_cast<std::size_t>(y)];
            const std::uint8_t* base = in.data() + c.starts[static_cast<std::size_t>(y)] * stride;
            std::fill(acc.begin(), acc.end(), round);
            for (std::size_t t = 0; t < k.size(); ++t) {
                const std::uint8_t* src = base + static_cast<std::int64_t>(t) * stride;
                const std::int64_t w = k[t];
                for (std::int64_t i = 0; i < stride; ++i) acc[static_cast<std::size_t>(i)] += w * src[i];
            }
            std::uint8_t* dst = out.data() + y * stride;
            for (std::int64_t i = 0; i < stride; ++i) dst[i] = clampShifted(acc[static_cast<std::size_t>(i)], c.precision);
        }
    });
    return out;
}

}  // namespace image_detail

namespace {

const char* const kNotRGB = "图片无法转换为 RGB";

struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
using Transform = std::unique_ptr<void, TransformDeleter>;

bool near(const cmsCIEXYZ* a, const cmsCIEXYZ* b) {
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
        auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, tag));
        auto* reference = static_cast<const cmsToneCurve*>(cmsReadTag(srgb, tag));
        if (!curve || !reference) return false;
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
    if (!image.iccProfile || image.iccProfile->empty()) return nullptr;
    auto log = logging::category("ModelRuntime");
    Profile source(cmsOpenProfileFromMem(image.iccProfile->data(), static_cast<cmsUInt32Number>(image.iccProfile->size())));
    if (!source) {
        log->info("image: unreadable colour profile ignored");
        return nullptr;
    }
    auto space = cmsGetColorSpace(source.get());
    if ((isGray(image.layout) && space != cmsSigGrayData) || (!isGray(image.layout) && space != cmsSigRgbData)) {
        log->info("image: colour profile does not fit the samples and is ignored");
        return nullptr;
    }
    Profile srgb(cmsCreate_sRGBProfile());
    if (!srgb) throw MurnvaleError(kNotRGB);
    if (space == cmsSigRgbData && isSRGB(source.get(), srgb.get())) return nullptr;
    bool alpha = image.layout == PixelLayout::grayAlpha || image.layout == PixelLayout::rgbaStraight ||
                 image.layout == PixelLayout::rgbaPremultiplied;
    cmsUInt32Number out = image.layout == PixelLayout::rgbaPremultiplied ? TYPE_RGBA_8_PREMUL : alpha ? TYPE_RGBA_8 : TYPE_RGB_8;
    Transform t(cmsCreateTransform(source.get(), lcmsFormat(image.layout), srgb.get(), out, INTENT_RELATIVE_COLORIMETRIC,
                                   cmsFLAGS_NOCACHE | (alpha ? cmsFLAGS_COPY_ALPHA : 0)));
    if (!t) {
        log->info("image: no transform from the colour profile to sRGB; profile ignored");
        return nullptr;
    }
    return t;
}

inline std::uint8_t premultiply(std::uint8_t c, std::uint8_t a) { return static_cast<std::uint8_t>((c * a + 127) / 255); }

inline std::uint8_t unpremultiply(std::uint8_t c, std::uint8_t a) {
    if (a == 0 || a == 255) return c;
    return static_cast<std::uint8_t>(std::min(255, (c * 255 + a / 2) / a));
}

}  // namespace

std::vector<std::uint8_t> EmbeddingGemma2ImageProcessor::decodeRGB(const DecodedImage& image) {
    if (image.width == 0 || image.height == 0 ||
        static_cast<std::uint64_t>(image.width) * image.height > kMostSourcePixels || !image.isConsistent())
        throw MurnvaleError(kNotRGB);
    const std::size_t w = image.width, h = image.height;
    Transform transform = transformFor(image);
    std::vector<std::uint8_t> rgb(w * h * 3);
    std::vector<std::uint8_t> converted(transform ? w * 4 : 0);
    const bool gray = isGray(image.layout);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* src = image.row(static_cast<std::uint32_t>(y));
        std::size_t samples = image.samples();
        if (transform) {
            cmsDoTransform(transform.get(), src, converted.data(), static_cast<cmsUInt32Number>(w));
            src = converted.data();
            samples = image.layout == PixelLayout::gray || image.layout == PixelLayout::rgb ? 3 : 4;
        }
        const bool replicate = gray && !transform;
        std::uint8_t* dst = rgb.data() + y * w * 3;
        for (std::size_t x = 0; x < w; ++x, src += samples, dst += 3) {
            std::uint8_t r, g, b, a = 255;
            if (replicate) {
                r = g = b = src[0];
                if (samples == 2) a = src[1];
            } else {
                r = src[0], g = src[1], b = src[2];
                if (samples == 4) a = src[3];
            }
            bool straight = image.layout == PixelLayout::grayAlpha || image.layout == PixelLayout::rgbaStraight;
            if (straight) r = premultiply(r, a), g = premultiply(g, a), b = premultiply(b, a);
            dst[0] = unpremultiply(r, a);
            dst[1] = unpremultiply(g, a);
            dst[2] = unpremultiply(b, a);
        }
    }
    return rgb;
}

std::vector<std::uint8_t> EmbeddingGemma2ImageProcessor::resizedRGB(const DecodedImage& image, double width, double height) {
    auto valid = [](double v) { return std::isfinite(v) && v > 0 && std::floor(v) == v && v < std::ldexp(1.0, 61); };
    if (!valid(width) || !valid(height)) throw MurnvaleError("图片预处理尺寸无效");
    const auto tw = static_cast<std::int64_t>(width), th = static_cast<std::int64_t>(height);
    std::int64_t area = 0;
    if (__builtin_mul_overflow(tw, th, &area) || static_cast<std::uint64_t>(area) > kMostTargetArea)
        throw MurnvaleError("图片预处理尺寸过大");
    // Buffers of the target and of the horizontal pass stay within the decoding cap;
    // the sizes the model asks for are far below it.
    if (static_cast<std::uint64_t>(area) > kMostSourcePixels ||
        (image.height > 0 && static_cast<std::uint64_t>(tw) * image.height > kMostSourcePixels))
        throw MurnvaleError("图片预处理尺寸过大");

    std::vector<std::uint8_t> rgb = decodeRGB(image);
    std::int64_t w = image.width, h = image.height;
    if (tw != w) {
        rgb = image_detail::horizontal(rgb, w, h, tw, image_detail::coefficients(w, tw));
        w = tw;
    }
    if (th != h) rgb = image_detail::vertical(rgb, w, h, th, image_detail::coefficients(h, th));
    return rgb;
}

Tensor EmbeddingGemma2ImageProcessor::pixels(const DecodedImage& image, double width, double height) {
    std::vector<std::uint8_t> rgb = resizedRGB(image, width, height);
    const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
    Tensor out = Tensor::empty(DType::F32, {1, 3, h, w});
    float* dst = out.data<float>();
    const std::int64_t plane = w * h;
    constexpr float kScale = 0.003921569f;
    parallelFor(h, [&](std::int64_t y0, std::int64_t y1) {
        for (std::int64_t y = y0; y < y1; ++y) {
            const std::uint8_t* src = rgb.data() + y * w * 3;
            for (std::int64_t x = 0; x < w; ++x)
                for (std::int64_t c = 0; c < 3; ++c) dst[c * plane + y * w + x] = static_cast<float>(src[x * 3 + c]) * kScale;
        }
    });
    return out;
}

}  // namespace murnvale::rt
