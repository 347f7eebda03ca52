// Image preprocessing: sizes, alpha, colour profiles and the resampling
// against an independent implementation of the fixed-point bicubic rules.
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <lcms2.h>

#include "ImageResample.h"
#include "murnvale/modelruntime/ImagePreprocessing.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::rt {
namespace {

using Processor = EmbeddingGemma2ImageProcessor;

// The generator has a fixed seed, so the same arguments give the same bytes in each run. Row
// padding is filled with random bytes too, so code that ignores rowStride picks up wrong pixels
// rather than harmless zeros.
DecodedImage image(std::uint32_t w, std::uint32_t h, PixelLayout layout, unsigned seed = 1, std::size_t padding = 0) {
    DecodedImage img;
    img.width = w, img.height = h, img.layout = layout;
    img.rowStride = w * samplesPerPixel(layout) + padding;
    img.pixels.resize(img.rowStride * h);
    std::mt19937 random(seed);
    for (auto& b : img.pixels) b = static_cast<std::uint8_t>(random());
    return img;
}

// Only MurnvaleError is caught; another exception type escapes and fails the test. A call that
// does not throw gives "no error", which then shows up in the failed comparison.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const MurnvaleError& e) {
        return e.message();
    }
    return "no error";
}

// Takes ownership of the profile: it is closed here, so a caller that needs it afterwards must
// create another. The first save, with a null buffer, only reports the size to allocate.
std::vector<std::uint8_t> profileBytes(cmsHPROFILE p) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(p, bytes.data(), &size);
    cmsCloseProfile(p);
    return bytes;
}

cmsHPROFILE displayP3() {
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
    // Parametric type 4 takes its numbers in the order g, a, b, c, d: (a x + b)^g from d upwards
    // and c x below it. This is the sRGB curve, so 0.5 becomes (0.555 / 1.055)^2.4, about 0.214.
    cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    // The profile keeps its own copies of the curve, so the single curve behind all three channels
    // is freed once, right after this. The caller must close the returned profile.
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return p;
}

// The reference colour conversion: lcms2 in floating point, rounded at the end.
std::vector<std::uint8_t> floatTransform(cmsHPROFILE source, cmsUInt32Number inFormat, int channels,
                                         const std::vector<std::uint8_t>& samples, std::size_t pixels) {
    // Only the sRGB profile and the transform made here are released below; the source profile
    // stays open and belongs to the caller.
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(source, inFormat, srgb, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    std::vector<float> in(pixels * static_cast<std::size_t>(channels)), out(pixels * 3);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = samples[i] / 255.0f;
    cmsDoTransform(t, in.data(), out.data(), static_cast<cmsUInt32Number>(pixels));
    cmsDeleteTransform(t);
    cmsCloseProfile(srgb);
    std::vector<std::uint8_t> bytes(out.size());
    // Saturated source colours can leave the sRGB range. Without the clamp, 1.09 would round to
    // 278 and wrap to 22 in a byte instead of stopping at 255.
    for (std::size_t i = 0; i < out.size(); ++i) bytes[i] = static_cast<std::uint8_t>(std::lround(std::clamp(out[i], 0.0f, 1.0f) * 255));
    return bytes;
}

// One level of difference is allowed because integer and floating-point conversions may round a
// value to different neighbours. A size mismatch ends this helper only; the calling test runs on.
void expectWithinOne(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
    ASSERT_EQ(got.size(), want.size());
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
    EXPECT_LE(worst, 1);
}

TEST(ImagePreprocessing, SameSizeReturnsTheDecodedBytes) {
    auto img = image(7, 5, PixelLayout::rgb, 3, 5);  // padded rows
    // The source rows are 26 bytes apart, 21 of pixels and 5 of padding, while the result must be
    // packed at 21 bytes a row.
    auto rgb = Processor::resizedRGB(img, 7, 5);
    ASSERT_EQ(rgb.size(), 7u * 5 * 3);
    for (std::uint32_t y = 0; y < 5; ++y)
        EXPECT_TRUE(std::equal(rgb.begin() + y * 21, rgb.begin() + (y + 1) * 21, img.row(y)));
}

// Undoing premultiplication rounds to nearest: with alpha 128, 64 gives 64 x 255 / 128 = 127.5, so
// 128, and 32 gives 63.75, so 64. Straight pixels make the round trip through premultiplied bytes,
// which loses precision: 3 becomes 1.5, stored as 2, and returns as 3.98, so 4.
TEST(ImagePreprocessing, Alpha) {
    struct Case {
        PixelLayout layout;
        std::vector<std::uint8_t> pixel;
        std::vector<std::uint8_t> expected;
    } cases[] = {
        {PixelLayout::rgbaPremultiplied, {64, 32, 0, 128}, {128, 64, 0}},
        {PixelLayout::rgbaPremultiplied, {0, 0, 0, 0}, {0, 0, 0}},
        {PixelLayout::rgbaPremultiplied, {10, 20, 30, 255}, {10, 20, 30}},
        {PixelLayout::rgbaStraight, {200, 100, 50, 0}, {0, 0, 0}},           // transparent is black
        {PixelLayout::rgbaStraight, {10, 20, 30, 255}, {10, 20, 30}},
        {PixelLayout::rgbaStraight, {128, 255, 3, 128}, {128, 255, 4}},      // 64,128,2 premultiplied, then undone
        {PixelLayout::grayAlpha, {128, 128}, {128, 128, 128}},
        {PixelLayout::grayAlpha, {90, 0}, {0, 0, 0}},
        {PixelLayout::gray, {77}, {77, 77, 77}},
    };
    for (const auto& c : cases) {
        DecodedImage img;
        img.width = img.height = 1;
        img.layout = c.layout;
        img.rowStride = c.pixel.size();
        img.pixels = c.pixel;
        EXPECT_EQ(Processor::decodeRGB(img), c.expected) << int(c.layout) << " " << int(c.pixel[0]);
    }
}

TEST(ImagePreprocessing, SizesRefused) {
    auto img = image(4, 4, PixelLayout::rgb);
    const double inf = std::numeric_limits<double>::infinity();
    // Zero, negative, fractional, infinite and NaN sizes, and a side of 2^61, must be refused as
    // invalid, a different message from the one for sizes that are merely too large. Both entry
    // points have to agree.
    for (auto [w, h] : std::vector<std::pair<double, double>>{{0, 10}, {10, -1}, {767.5, 10}, {10, inf}, {-inf, 10},
                                                               {std::nan(""), 10}, {std::ldexp(1.0, 61), 1}}) {
        EXPECT_EQ(failure([&] { Processor::resizedRGB(img, w, h); }), "图片预处理尺寸无效") << w << "x" << h;
        EXPECT_EQ(failure([&] { Processor::pixels(img, w, h); }), "图片预处理尺寸无效") << w << "x" << h;
    }
    // These sides are positive whole numbers, so only their product is at fault. 2^60 x 2^60 is
    // 2^120, which wraps to 0 in 64 bits, so a plain multiplication would let it through. 2^61 -
    // 512 is exact in a double and sits just under the side refused as invalid above.
    for (auto [w, h] : std::vector<std::pair<double, double>>{
             {std::ldexp(1.0, 60), std::ldexp(1.0, 60)}, {std::ldexp(1.0, 61) - 512, 2}, {1e8, 1e8}, {20000, 20000}})
        EXPECT_EQ(failure([&] { Processor::resizedRGB(img, w, h); }), "图片预处理尺寸过大") << w << "x" << h;
}

TEST(ImagePreprocessing, SourcesRefused) {
    DecodedImage huge;  // refused on its size alone: no pixel buffer is needed to show it
    huge.width = 10001, huge.height = 10000, huge.layout = PixelLayout::gray, huge.rowStride = 10001;
    EXPECT_EQ(failure([&] { Processor::resizedRGB(huge, 48, 48); }), "图片无法转换为 RGB");
    DecodedImage empty;
    EXPECT_EQ(failure([&] { Processor::resizedRGB(empty, 48, 48); }), "图片无法转换为 RGB");
    // Width, height and stride still describe 8 rows of 24 bytes, 192 in all, but only 10 bytes
    // remain, so the buffer length itself has to be checked.
    auto shortBuffer = image(8, 8, PixelLayout::rgb);
    shortBuffer.pixels.resize(10);
    EXPECT_EQ(failure([&] { Processor::resizedRGB(shortBuffer, 48, 48); }), "图片无法转换为 RGB");
}

// Each window is cut down to the single source pixel, whose normalised weight is 1, so the colour
// must come back exactly. In the fixed-point rules below that is (200 x 16384 + 8192) >> 14 = 200.
TEST(ImagePreprocessing, OnePixelUpscalesUniformly) {
    DecodedImage img;
    img.width = img.height = 1;
    img.layout = PixelLayout::rgb;
    img.rowStride = 3;
    img.pixels = {200, 100, 50};
    auto rgb = Processor::resizedRGB(img, 768, 768);
    ASSERT_EQ(rgb.size(), 768u * 768 * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) ASSERT_TRUE(rgb[i] == 200 && rgb[i + 1] == 100 && rgb[i + 2] == 50) << i;
}

// The kernel bound is 2 ceil(2 x 4032 / 912) + 1 = 19; the window that the rules
// cut around each centre (2 x support wide, truncated) holds at most 18 of them.
TEST(ImagePreprocessing, LargeDownscaleStaysWithinNineteenTaps) {
    auto c = image_detail::coefficients(4032, 912);
    std::size_t most = 0;
    for (const auto& k : c.kernels) most = std::max(most, k.size());
    EXPECT_LE(most, 19u);
    // The scale of 4.421 gives a support of 8.842 and a window 17.68 wide, which covers 17 or 18
    // source pixels away from the edges.
    EXPECT_EQ(most, 18u);
    EXPECT_EQ(c.starts.size(), 912u);
}

// The rules written out once more, per output byte, without the passes' layout.
namespace independent {

// Cubic kernel for a distance u that must not be negative; callers pass an absolute value. Both
// pieces give 0 at u = 1, and the outer one is negative up to 2 (-0.0625 at 1.5), so sums can
// leave the byte range.
double kernel(double u) {
    if (u < 1) return 1.5 * u * u * u - 2.5 * u * u + 1;
    if (u < 2) return -0.5 * u * u * u + 2.5 * u * u - 4 * u + 2;
    return 0;
}

// For output i, first[i] is the leftmost source index and weights[i] the integer weights from
// there on, scaled by 2^bits. All outputs of one axis share the same bits.
struct Taps {
    std::vector<long long> first;
    std::vector<std::vector<long long>> weights;
    int bits;
};

// Shrinking stretches the kernel by the scale so that every source pixel counts; enlarging keeps a
// support of 2. For 4 to 2 the scale is 2 and the support 4: output 0 has its centre at 1, reads
// pixels 0 to 3, and evaluates the kernel at 0.25, 0.25, 0.75 and 1.25.
Taps taps(long long in, long long out) {
    double scale = double(in) / double(out), support = 2 * std::max(scale, 1.0);
    long long bound = 2 * (long long)std::ceil(support) + 1;
    double step = scale >= 1 ? 1 / scale : 1;
    std::vector<std::vector<double>> real(out);
    Taps t;
    double largest = 0;
    for (long long i = 0; i < out; ++i) {
        double center = scale * (i + 0.5);
        // Windows are cut at the image border and the outside pixels dropped, not replicated.
        // Dividing by the sum below makes up for the missing weights.
        long long lo = std::max(0LL, (long long)std::trunc(center - support + 0.5));
        long long hi = std::min(in, (long long)std::trunc(center + support + 0.5));
        t.first.push_back(lo);
        double sum = 0;
        for (long long j = 0; j < std::min(hi - lo, bound); ++j) {
            real[i].push_back(kernel(std::fabs((j + lo - center + 0.5) * step)));
            sum += real[i].back();
        }
        if (sum != 0)
            for (double& w : real[i]) largest = std::max(largest, w /= sum);
    }
    // Picks the most fraction bits, up to 22, that keep the largest weight of the axis below
    // 32768, so that it fits a signed 16-bit integer. A largest weight of 1 stops at p = 14, since
    // 2^15 reaches the limit, and is stored as 16384.
    t.bits = 22;
    for (int p = 0; p <= 21; ++p)
        if ((long long)std::trunc(largest * std::pow(2.0, p + 1) + 0.5) >= 32768) {
            t.bits = p;
            break;
        }
    for (auto& ws : real) {
        t.weights.emplace_back();
        for (double w : ws) {
            // Halves round away from zero on both sides: -3.5 becomes -4, where adding 0.5 and
            // flooring would give -3.
            double v = w * std::pow(2.0, t.bits);
            t.weights.back().push_back((long long)std::trunc(v >= 0 ? v + 0.5 : v - 0.5));
        }
    }
    return t;
}

// The caller has already added half a unit, so the shift rounds to nearest. A negative sum shifts
// to a negative value and is clamped to 0.
std::uint8_t fixedToByte(long long acc, int bits) {
    long long v = acc >> bits;
    return v < 0 ? 0 : v > 255 ? 255 : (std::uint8_t)v;
}

std::vector<std::uint8_t> resize(const std::vector<std::uint8_t>& src, long long w, long long h, long long ow, long long oh) {
    // Horizontal pass first, then vertical, with the middle image rounded to bytes. Swapping the
    // passes or keeping more precision between them would change output bytes. An axis whose size
    // does not change is skipped, so it adds no rounding.
    std::vector<std::uint8_t> mid = src;
    if (ow != w) {
        Taps t = taps(w, ow);
        mid.assign(ow * h * 3, 0);
        for (long long y = 0; y < h; ++y)
            for (long long x = 0; x < ow; ++x)
                for (int c = 0; c < 3; ++c) {
                    // Half of one output unit, for example 8192 at 14 bits. With 0 bits there is
                    // nothing to round, and a shift by -1 would be undefined.
                    long long acc = t.bits ? 1LL << (t.bits - 1) : 0;
                    for (std::size_t k = 0; k < t.weights[x].size(); ++k)
                        acc += t.weights[x][k] * src[(y * w + t.first[x] + (long long)k) * 3 + c];
                    mid[(y * ow + x) * 3 + c] = fixedToByte(acc, t.bits);
                }
    }
    if (oh == h) return mid;
    Taps t = taps(h, oh);
    std::vector<std::uint8_t> out(ow * oh * 3);
    for (long long y = 0; y < oh; ++y)
        for (long long x = 0; x < ow; ++x)
            for (int c = 0; c < 3; ++c) {
                long long acc = t.bits ? 1LL << (t.bits - 1) : 0;
                // Same sum as above, but successive taps are a whole row of ow pixels apart.
                for (std::size_t k = 0; k < t.weights[y].size(); ++k)
                    acc += t.weights[y][k] * mid[((t.first[y] + (long long)k) * ow + x) * 3 + c];
                out[(y * ow + x) * 3 + c] = fixedToByte(acc, t.bits);
            }
    return out;
}

}  // namespace independent

TEST(ImagePreprocessing, ResamplingMatchesAnIndependentImplementation) {
    struct Case {
        std::uint32_t w, h;
        int ow, oh;
    } cases[] = {{31, 17, 96, 48}, {97, 89, 48, 48}, {403, 302, 91, 67}, {13, 11, 1, 1}, {1, 7, 5, 3},
                 {29, 31, 29, 7}, {17, 23, 101, 23}, {2, 2, 3, 5}, {211, 5, 7, 13},
                 {3001, 3, 1, 2}};  // the last needs all 22 fraction bits
    for (const auto& c : cases) {
        // No padding here, because the reference reads img.pixels as tightly packed rows.
        auto img = image(c.w, c.h, PixelLayout::rgb, c.w * 31 + c.h);
        auto got = Processor::resizedRGB(img, c.ow, c.oh);
        EXPECT_EQ(got, independent::resize(img.pixels, c.w, c.h, c.ow, c.oh)) << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh;
    }
}

// The sizes the processor configuration chooses for the worked sources.
TEST(ImagePreprocessing, PixelsAtTheProcessorsSizes) {
    EmbeddingGemma2Processor::Vision vision;
    vision.maxSoftTokens = 280, vision.patchSize = 16, vision.poolingKernelSize = 3;
    for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{403, 302}, {192, 108}, {10, 10}}) {
        auto size = vision.size({double(w), double(h)});
        // Only the shape is checked here, and it puts height before width although sizes are given
        // width first.
        auto t = Processor::pixels(image(w, h, PixelLayout::rgb, w), size);
        EXPECT_EQ(t.shape(), (Shape{1, 3, std::int64_t(size.height), std::int64_t(size.width)}));
    }
}

TEST(ImagePreprocessing, PixelTensorIsChannelsFirstAndScaled) {
    auto img = image(9, 6, PixelLayout::rgb, 4);
    auto rgb = Processor::resizedRGB(img, 5, 4);
    auto t = Processor::pixels(img, 5, 4);
    EXPECT_EQ(t.shape(), (Shape{1, 3, 4, 5}));
    EXPECT_EQ(t.dtype(), DType::F32);
    auto v = t.toFloats();
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) {
                // The tensor holds whole channel planes while rgb interleaves them: for c = 1, y =
                // 2, x = 3 the tensor index is 33 and the byte index 40.
                float value = v[static_cast<std::size_t>((c * 4 + y) * 5 + x)];
                // The comparison is exact, so the scaling must be this multiplication; dividing by
                // 255 may differ in the last bit. A byte of 255 gives about 1.00000006, which
                // rounds to exactly 1.0f and so meets the upper bound.
                EXPECT_EQ(value, static_cast<float>(rgb[static_cast<std::size_t>((y * 5 + x) * 3 + c)]) * 0.003921569f);
                EXPECT_GE(value, 0.0f);
                EXPECT_LE(value, 1.0f);
            }
}

TEST(ImagePreprocessing, ColourProfiles) {
    // Untagged and sRGB-tagged images keep their bytes.
    auto img = image(16, 8, PixelLayout::rgb, 5);
    auto untagged = Processor::decodeRGB(img);
    EXPECT_EQ(untagged, img.pixels);
    img.iccProfile = profileBytes(cmsCreate_sRGBProfile());
    EXPECT_EQ(Processor::decodeRGB(img), untagged);
    img.iccProfile = std::vector<std::uint8_t>{1, 2, 3};  // unreadable: ignored like viewers do
    EXPECT_EQ(Processor::decodeRGB(img), untagged);

    // Display P3 converts to sRGB like lcms2 in floating point.
    img.iccProfile = profileBytes(displayP3());
    // A second handle, since profileBytes closed the one it saved.
    cmsHPROFILE p3 = displayP3();
    expectWithinOne(Processor::decodeRGB(img), floatTransform(p3, TYPE_RGB_FLT, 3, img.pixels, 16 * 8));
    cmsCloseProfile(p3);
    auto p3Result = Processor::decodeRGB(img);
    // Guards against a conversion that does nothing.
    EXPECT_NE(p3Result, untagged);
    // The same opaque pixels with alpha, straight or premultiplied, convert alike.
    for (auto layout : {PixelLayout::rgbaStraight, PixelLayout::rgbaPremultiplied}) {
        DecodedImage rgba;
        rgba.width = 16, rgba.height = 8, rgba.layout = layout, rgba.rowStride = 64;
        for (std::size_t i = 0; i < img.pixels.size(); i += 3)
            rgba.pixels.insert(rgba.pixels.end(), {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2], 255});
        rgba.iccProfile = img.iccProfile;
        expectWithinOne(Processor::decodeRGB(rgba), p3Result);
    }

    // Gray, with and without a profile of its own.
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 1.8);
    // Makes a new profile on each call because profileBytes closes the one it gets. It reads gamma
    // by reference, so the curve must outlive the last call.
    auto grayProfile = [&] { return cmsCreateGrayProfile(cmsD50_xyY(), gamma); };
    auto gray = image(10, 3, PixelLayout::gray, 6);
    auto replicated = Processor::decodeRGB(gray);
    for (std::size_t i = 0; i < gray.pixels.size(); ++i)
        ASSERT_TRUE(replicated[i * 3] == gray.pixels[i] && replicated[i * 3 + 2] == gray.pixels[i]);
    gray.iccProfile = profileBytes(grayProfile());
    cmsHPROFILE g = grayProfile();
    expectWithinOne(Processor::decodeRGB(gray), floatTransform(g, TYPE_GRAY_FLT, 1, gray.pixels, 30));

    // Gray with alpha, opaque, through the same profile.
    auto grayAlpha = image(10, 3, PixelLayout::grayAlpha, 7);
    std::vector<std::uint8_t> levels;
    for (std::size_t i = 0; i < grayAlpha.pixels.size(); i += 2) {
        // Random alpha would alter the levels through premultiplication, so it is made opaque and
        // the gray samples alone feed the reference.
        grayAlpha.pixels[i + 1] = 255;
        levels.push_back(grayAlpha.pixels[i]);
    }
    grayAlpha.iccProfile = gray.iccProfile;
    expectWithinOne(Processor::decodeRGB(grayAlpha), floatTransform(g, TYPE_GRAY_FLT, 1, levels, 30));
    cmsCloseProfile(g);
    cmsFreeToneCurve(gamma);
}

}  // namespace
}  // namespace murnvale::rt
