// Image decoding on real files made here by the formats' own encoders: the
// JPEG shim's status codes, the embedding path's choice between the shim and
// the platform decoder, orientation, colour profiles, limits read from the
// header, damaged files, and thumbnails and Sketch images on real pictures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "EmbeddingJPEG.h"
#include "ImageFormats.h"
#include "ImageTestSupport.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/ImageDecoding.h"

// x265 keeps a few encoder tables for the life of the process; the tests
// encode HEIC with it, the product never does.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace murnvale {
namespace {

using testing::Rgb;

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0}, kMagenta{255, 0, 255},
    kCyan{0, 255, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// A 3 × 2 grid of 16-pixel blocks, A B C over D E F, so every orientation
// puts a different block in each corner.
constexpr int kBlock = 16;
const Rgb kGrid[2][3] = {{kRed, kGreen, kBlue}, {kYellow, kMagenta, kCyan}};

// Dividing a coordinate by 16 gives its block, so x = 40, y = 8 falls in column 2 of row 0, blue.
// A fourth sample, if asked for, is 255.
std::vector<std::uint8_t> gridPixels(int samples = 3) {
    return testing::pixelsOf(3 * kBlock, 2 * kBlock, samples, [](int x, int y, int s) -> std::uint8_t {
        const Rgb& c = kGrid[y / kBlock][x / kBlock];
        return s == 0 ? c.r : s == 1 ? c.g : s == 2 ? c.b : 255;
    });
}

Rgb pixelAt(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.row(y) + static_cast<std::size_t>(x) * image.samples();
    // One or two samples mean gray without or with alpha. Repeating the gray value lets such
    // pictures be compared with an Rgb. Alpha is left out here, and tests that need it read the
    // sample themselves.
    if (image.samples() <= 2) return {p[0], p[0], p[0]};
    return {p[0], p[1], p[2]};
}

// Compares channel by channel. The default of 40 leaves room for lossy codecs while the pure test
// colours stay far apart, since two of them differ by 255 in at least one channel.
bool near(Rgb a, Rgb b, int tolerance = 40) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string describe(Rgb c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// The colours at the centres of the corner blocks: top left, top right, bottom left.
struct Corners {
    // Three corners are enough: together they tell the eight orientations apart, mirrored ones
    // included.
    Rgb topLeft, topRight, bottomLeft;
};

void expectCorners(const DecodedImage& image, Corners want, const std::string& what, int tolerance = 40) {
    // c is 8, half a block, so samples are taken in the middle of a block, away from edges where
    // lossy codecs mix neighbouring colours. In a picture 48 wide the right one is at x = 40.
    const std::uint32_t w = image.width, h = image.height, c = kBlock / 2;
    EXPECT_TRUE(near(pixelAt(image, c, c), want.topLeft, tolerance)) << what << " top left " << describe(pixelAt(image, c, c));
    EXPECT_TRUE(near(pixelAt(image, w - c, c), want.topRight, tolerance)) << what << " top right " << describe(pixelAt(image, w - c, c));
    EXPECT_TRUE(near(pixelAt(image, c, h - c), want.bottomLeft, tolerance)) << what << " bottom left " << describe(pixelAt(image, c, h - c));
}

struct OrientationCase {
    // 1 to 8 are the EXIF values. The table also has 0 and 9, which lie outside that range and
    // must leave the picture as stored.
    int orientation;
    std::uint32_t width, height;
    Corners corners;
};

// A B C / D E F seen after each EXIF orientation.
const OrientationCase kOrientations[] = {
    {0, 48, 32, {kRed, kBlue, kYellow}},      {1, 48, 32, {kRed, kBlue, kYellow}},
    {2, 48, 32, {kBlue, kRed, kCyan}},        {3, 48, 32, {kCyan, kYellow, kBlue}},
    {4, 48, 32, {kYellow, kCyan, kRed}},      {5, 32, 48, {kRed, kYellow, kBlue}},
    {6, 32, 48, {kYellow, kRed, kCyan}},      {7, 32, 48, {kCyan, kBlue, kYellow}},
    {8, 32, 48, {kBlue, kCyan, kRed}},        {9, 48, 32, {kRed, kBlue, kYellow}},
};

// A single-colour picture, for tests that care about the size or the status and not about the
// content.
std::string solidJpeg(int w, int h, Rgb c, testing::JpegOptions o = {}) {
    return testing::jpegBytes(w, h, testing::pixelsOf(w, h, 3, [&](int, int, int s) { return s == 0 ? c.r : s == 1 ? c.g : c.b; }), o);
}

std::string cmykRedJpeg(std::string icc = "") {
    testing::JpegOptions o;
    o.cmyk = true;
    o.icc = std::move(icc);
    // Inverted, as Adobe stores it: no cyan, full magenta and yellow, no black.
    return testing::jpegBytes(16, 16, testing::pixelsOf(16, 16, 4, [](int, int, int s) -> std::uint8_t { return s == 0 || s == 3 ? 255 : 0; }), o);
}

// Overwrites the declared size and leaves the compressed data alone, so the file claims more
// pixels than it holds. Both numbers are stored high byte first, height before width: 10,001 is
// 0x2711 and becomes 27 11.
std::string withSize(std::string jpeg, unsigned height, unsigned width) {
    auto at = testing::jpegSizeField(jpeg);
    jpeg[at] = static_cast<char>(height >> 8), jpeg[at + 1] = static_cast<char>(height & 0xFF);
    jpeg[at + 2] = static_cast<char>(width >> 8), jpeg[at + 3] = static_cast<char>(width & 0xFF);
    return jpeg;
}

// Runs the shim once and also checks its rule for failures: a null buffer and a size of 0 × 0.
int decodeStatus(const std::string& bytes, int* w = nullptr, int* h = nullptr) {
    unsigned char* out = nullptr;
    // Starting at -1 shows that the shim really writes the zeros expected after a failure.
    int width = -1, height = -1;
    int status = eg2_jpeg_decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &out, &width, &height);
    if (status != EG2_JPEG_OK) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
    }
    if (w) *w = width;
    if (h) *h = height;
    // Reached after failures too, when out is null.
    eg2_jpeg_free(out);
    return status;
}

// Debian's libheif carries the x265 encoder, which the HEIC fixtures need.
TEST(ImageSource, HeicEncoderIsPresent) { ASSERT_TRUE(testing::heifCanEncode(heif_compression_HEVC)); }

// Covers the statuses one by one, then the output size, then calls with null pointers or too long
// an input.
TEST(EmbeddingJpeg, StatusCodes) {
    const std::string small = solidJpeg(24, 16, kGreen);
    std::string twelveBit = small;
    twelveBit[testing::jpegSizeField(small) - 1] = 12;  // the precision byte before the height
    // An invalid call means the bytes do not even begin like a JPEG, while FAILED means that
    // decoding started and broke. CMYK has a status of its own because the embedding path hands
    // such files to another decoder. 10,001 × 10,000 is 100,010,000 pixels, just over the limit of
    // 100,000,000.
    const struct {
        const char* what;
        std::string bytes;
        int status;
    } cases[] = {
        {"an 8-bit colour JPEG", small, EG2_JPEG_OK},
        {"gray", testing::jpegBytes(8, 8, std::vector<std::uint8_t>(64, 90), {.gray = true}), EG2_JPEG_OK},
        {"one byte", "\xFF", EG2_JPEG_INVALID_CALL},
        {"no start marker", "GIF89a", EG2_JPEG_INVALID_CALL},
        {"CMYK", cmykRedJpeg(), EG2_JPEG_NOT_FOR_THIS},
        // Debian's libjpeg-turbo is built for 8-bit samples only: its header reader refuses 12.
        {"12-bit", twelveBit, EG2_JPEG_FAILED},
        {"truncated (a warning)", small.substr(0, small.size() / 2), EG2_JPEG_FAILED},
        {"header only", small.substr(0, small.find("\xFF\xDA")), EG2_JPEG_FAILED},
        {"10,001 × 10,000", withSize(small, 10'000, 10'001), EG2_JPEG_TOO_LARGE},
        // Within the limit: the size passes, then the scan runs out of data.
        {"10,000 × 10,000", withSize(small, 10'000, 10'000), EG2_JPEG_FAILED},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeStatus(c.bytes), c.status) << c.what;

    int w = 0, h = 0;
    EXPECT_EQ(decodeStatus(small, &w, &h), EG2_JPEG_OK);
    EXPECT_EQ(w, 24);
    EXPECT_EQ(h, 16);

    // Missing pointers, and a size over 256 MiB refused before any byte past the marker is read.
    const unsigned char marker[2] = {0xFF, 0xD8};
    // The odd pointer and the sevens are marks: a null or a zero afterwards can only have been
    // written by the shim.
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    int width = 7, height = 7;
    // With the height pointer null the call is refused, yet the outputs that were given are still
    // reset.
    EXPECT_EQ(eg2_jpeg_decode(marker, 2, &out, &width, nullptr), EG2_JPEG_INVALID_CALL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(eg2_jpeg_decode(nullptr, 10, &out, &width, &height), EG2_JPEG_INVALID_CALL);
    EXPECT_EQ(eg2_jpeg_decode(marker, 2, nullptr, &width, &height), EG2_JPEG_INVALID_CALL);
    EXPECT_EQ(eg2_jpeg_decode(marker, 2, &out, nullptr, &height), EG2_JPEG_INVALID_CALL);
    // The length is a claim, as the array holds two bytes. Reading further than the marker would
    // run past it.
    EXPECT_EQ(eg2_jpeg_decode(marker, EG2_JPEG_MAXIMUM_INPUT + 1, &out, &width, &height), EG2_JPEG_TOO_LARGE);
}

// The largest picture the shim takes: 10,000 × 10,000 decodes in full.
TEST(EmbeddingJpeg, DecodesAtThePixelLimit) {
    // The writer holds the libjpeg state, and c is only a shorter name for its compressor.
    testing::JpegMemoryWriter writer;
    jpeg_compress_struct& c = writer.c;
    c.image_width = c.image_height = 10'000;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    // Low quality keeps the file small. The picture is flat gray, so hardly any detail is lost by
    // it.
    jpeg_set_quality(&c, 10, TRUE);
    jpeg_start_compress(&c, TRUE);
    // The same row is written 10,000 times, so the source never takes 100 million bytes of memory.
    std::vector<std::uint8_t> row(10'000, 128);
    // libjpeg moves next_scanline forward with each row written. All rows must be in before finish
    // is called.
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    const std::string jpeg = writer.finish();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(eg2_jpeg_decode(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &pixels, &w, &h),
              EG2_JPEG_OK);
    EXPECT_EQ(w, 10'000);
    EXPECT_EQ(h, 10'000);
    // Stops the test here on a null buffer, before the next line reads from it.
    ASSERT_NE(pixels, nullptr);
    // The shim gives three bytes per pixel even for a gray file, so the pixel in the middle begins
    // at byte 3 × 50,005,000 = 150,015,000.
    EXPECT_NEAR(pixels[3 * (5'000 * 10'000 + 5'000)], 128, 2);
    eg2_jpeg_free(pixels);
}

// Checks which files give an image for embedding, and in what form. JPEG bytes take the shim and
// come out as RGB without a profile. The others go through the platform decoder and may keep gray
// or a profile.
TEST(EmbeddingImage, PathAndResult) {
    const auto grid = gridPixels();
    const std::string jpeg = testing::jpegBytes(48, 32, grid, {.icc = testing::iccProfile("RGB ")});
    const std::string png = testing::pngBytes(48, 32, grid, {.beforeData = testing::pngIcc(testing::iccProfile("RGB "))});
    // image tells whether a result is expected, and layout and profile count only when it is. The
    // cut file loses its last 40 bytes and gives no image at all, not a partly filled one.
    const struct {
        const char* name;
        std::string bytes;
        bool image;
        PixelLayout layout;
        bool profile;
    } cases[] = {
        {"empty.jpg", "", false, {}, false},
        {"marker.jpg", "\xFF\xD8", false, {}, false},
        {"text.jpg", "plain text, no image", false, {}, false},
        {"cut.jpg", jpeg.substr(0, jpeg.size() - 40), false, {}, false},
        // The shim's RGB carries no profile even when the file has one.
        {"photo.jpg", jpeg, true, PixelLayout::rgb, false},
        {"gray.jpg", testing::jpegBytes(8, 8, std::vector<std::uint8_t>(64, 90), {.gray = true}), true, PixelLayout::rgb, false},
        // Status 2 goes to the platform decoder, which converts to RGB and
        // drops the CMYK profile that no longer describes the pixels.
        {"cmyk.jpg", cmykRedJpeg(testing::iccProfile("CMYK")), true, PixelLayout::rgb, false},
        {"picture.png", png, true, PixelLayout::rgb, true},
        {"named-jpg.png", jpeg, true, PixelLayout::rgb, false},  // the bytes decide, not the name
        {"picture.webp", testing::webpBytes(48, 32, grid, false), true, PixelLayout::rgb, false},
        {"picture.heic", testing::heifBytes(48, 32, grid), true, PixelLayout::rgb, false},
        {"picture.tif", testing::tiffBytes({{48, 32, 1, std::vector<std::uint8_t>(48 * 32, 9)}}), true, PixelLayout::gray, false},
    };
    for (const auto& c : cases) {
        auto image = DocumentParser::embeddingImage(testing::writeFile(c.name, c.bytes));
        // Must stop the test on a mismatch, because the checks below use the image.
        ASSERT_EQ(image.has_value(), c.image) << c.name;
        if (!image) continue;
        EXPECT_TRUE(image->isConsistent()) << c.name;
        EXPECT_EQ(image->layout, c.layout) << c.name;
        EXPECT_EQ(image->iccProfile.has_value(), c.profile) << c.name;
        // Rows must follow each other without padding.
        EXPECT_EQ(image->rowStride, image->width * image->samples()) << c.name;
    }
    // The same CMYK picture without a profile. Status and layout say nothing about colour, and a
    // wrong reading of the inverted inks would not come out as red.
    auto red = DocumentParser::embeddingImage(testing::writeFile("cmyk.jpg", cmykRedJpeg()));
    ASSERT_TRUE(red);
    EXPECT_TRUE(near(pixelAt(*red, 8, 8), kRed)) << describe(pixelAt(*red, 8, 8));

    EXPECT_FALSE(DocumentParser::embeddingImage(testing::scratchFolder() / "missing.jpg"));
    EXPECT_FALSE(DocumentParser::embeddingImage(testing::scratchFolder()));  // a folder

    // Over 256 MiB and starting like a JPEG: refused from its size, never read.
    auto huge = testing::writeFile("huge.jpg", jpeg);
    // Lengthens the file without writing 256 MiB of data. It still starts with a real JPEG, so
    // only its size can be the reason for the refusal.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(EG2_JPEG_MAXIMUM_INPUT) + 1), 0);
    EXPECT_FALSE(DocumentParser::embeddingImage(huge));
}

// Writes the same grid once per orientation value and checks size and corners on two paths: the
// embedding image through the shim and the thumbnail through the platform decoder.
TEST(EmbeddingImage, ExifOrientation) {
    const auto grid = gridPixels();
    auto decoder = ImageSource::platformDecoder();
    for (const auto& c : kOrientations) {
        const std::string jpeg = testing::jpegBytes(48, 32, grid, {.orientation = c.orientation});
        const std::string what = "orientation " + std::to_string(c.orientation);
        // Both the embedding path and the thumbnails read the same tag.
        auto embedded = DocumentParser::embeddingImage(testing::writeFile("turned.jpg", jpeg));
        // 4096 is far above 48, so the thumbnail is not scaled and its corners can be compared at
        // the same places.
        auto thumbnail = decoder->thumbnail(jpeg, 4096);
        // Pointers to the two results avoid copying the pictures.
        for (const auto* image : {&embedded, &thumbnail}) {
            ASSERT_TRUE(*image) << what;
            EXPECT_EQ((*image)->width, c.width) << what;
            EXPECT_EQ((*image)->height, c.height) << what;
            expectCorners(**image, c.corners, what);
        }
    }
}

// The exact remap, on distinct pixels no codec has touched: 3 × 2 of values 1..6.
TEST(EmbeddingImage, OrientationRemapsEveryPixel) {
    DecodedImage source;
    // One byte per pixel, so the stride equals the width.
    source.width = 3, source.height = 2, source.layout = PixelLayout::gray, source.rowStride = 3;
    source.pixels = {1, 2, 3, 4, 5, 6};
    // The source rows are 1 2 3 and 4 5 6. Orientation 6 is a clockwise quarter turn: the left
    // column read upwards, 4 1, becomes the top row, followed by 5 2 and 6 3. Orientation 5 swaps
    // rows and columns, which gives 1 4, 2 5, 3 6. 0 and 9 change nothing.
    const std::pair<int, std::vector<std::uint8_t>> cases[] = {
        {1, {1, 2, 3, 4, 5, 6}}, {2, {3, 2, 1, 6, 5, 4}}, {3, {6, 5, 4, 3, 2, 1}}, {4, {4, 5, 6, 1, 2, 3}},
        {5, {1, 4, 2, 5, 3, 6}}, {6, {4, 1, 5, 2, 6, 3}}, {7, {6, 3, 5, 2, 4, 1}}, {8, {3, 6, 2, 5, 1, 4}},
        {0, {1, 2, 3, 4, 5, 6}}, {9, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& [orientation, want] : cases) {
        auto image = images::oriented(source, orientation);
        EXPECT_EQ(image.pixels, want) << orientation;
        // Orientations 5 to 8 exchange the sides, so the picture becomes 2 wide and 3 high.
        EXPECT_EQ(image.width, orientation >= 5 && orientation <= 8 ? 2u : 3u) << orientation;
    }
}

std::vector<std::uint8_t> rgbaOf(const std::vector<std::uint8_t>& rgb, std::uint8_t alpha) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < rgb.size(); i += 3) out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], alpha});
    return out;
}

// Formats keep the orientation in different places, and orientation 6 must have the same effect
// from each of them: a 48 × 32 grid comes out as 32 × 48.
TEST(ImageSource, OrientationInOtherFormats) {
    const auto grid = gridPixels();
    const std::string exif = testing::exifBlock(6);
    std::vector<std::pair<std::string, std::string>> files = {
        {"png eXIf", testing::pngBytes(48, 32, grid, {.afterData = testing::pngChunk("eXIf", exif)})},
        {"webp EXIF", testing::webpBytes(48, 32, grid, false, "", exif)},
        {"tiff tag", testing::tiffBytes({{48, 32, 3, grid, 6}})},
        {"camera raw flip", testing::dngBytes(48, 32, grid, 6)},  // developed: colours shift a little
    };
    // Here the turn is stored as a transform of the HEIF container and not as an EXIF tag.
    files.push_back({"heic transform", testing::heifBytes(48, 32, grid, 6)});
    for (const auto& [what, bytes] : files) {
        auto image = ImageSource::fullImage(bytes);
        ASSERT_TRUE(image) << what;
        EXPECT_EQ(image->width, 32u) << what;
        EXPECT_EQ(image->height, 48u) << what;
        // The expected corners are those of orientation 6 in kOrientations. Camera raw gets 64
        // instead of 40 because developing it shifts the colours.
        expectCorners(*image, {kYellow, kRed, kCyan}, what, what.rfind("camera", 0) == 0 ? 64 : 40);
    }
}

// ---- hand-made BMP and PSD files ----

struct Bmp {
    // The fields follow the order in which the cases below fill them in, since those use plain
    // positional lists.
    int width, height, bits;
    std::vector<std::uint8_t> rows;  // top to bottom, unpadded
    // With 40 the header holds just the basic fields. A larger one also contains the masks.
    std::uint32_t headerSize = 40, compression = 0;
    std::vector<std::uint32_t> masks;  // with compression 3
    std::vector<std::uint8_t> palette; // blue, green, red, 0
    bool topDown = false;
    // Needs a header of at least 120 bytes, because bmpBytes writes the profile's offset and
    // length at 112 and 116.
    std::string icc;
};

std::string bmpBytes(const Bmp& b) {
    using testing::put16, testing::put32;
    // Rows are padded to a multiple of four bytes. Eight 1-bit pixels take 1 byte and are stored
    // as 4, while eight 24-bit pixels take 24 and need no padding.
    const std::size_t unpadded = (static_cast<std::size_t>(b.width) * b.bits + 7) / 8, stride = (unpadded + 3) / 4 * 4;
    std::string info;
    put32(info, b.headerSize, true), put32(info, static_cast<std::uint32_t>(b.width), true);
    // A negative height is how BMP marks rows stored from top to bottom.
    put32(info, static_cast<std::uint32_t>(b.topDown ? -b.height : b.height), true);
    put16(info, 1, true), put16(info, static_cast<unsigned>(b.bits), true), put32(info, b.compression, true);
    put32(info, 0, true), put32(info, 2835, true), put32(info, 2835, true);
    put32(info, static_cast<std::uint32_t>(b.palette.size() / 4), true), put32(info, 0, true);
    std::string masks;
    for (auto m : b.masks) put32(masks, m, true);
    // In a long header the masks lie directly behind the first 40 bytes. Clearing the separate
    // string keeps them from being written a second time after the header.
    if (b.headerSize > 40) {
        info += masks;
        masks.clear();
        info.resize(b.headerSize, '\0');
        if (!b.icc.empty()) info.replace(56, 4, "DEBM");  // 'MBED' little-endian
    }
    std::string palette(b.palette.begin(), b.palette.end()), pixels;
    for (int y = 0; y < b.height; ++y) {
        // Unless the file is top-down, its first row is the bottom one: with a height of 4, y = 0
        // takes row 3.
        int row = b.topDown ? y : b.height - 1 - y;
        std::string r(reinterpret_cast<const char*>(b.rows.data()) + row * unpadded, unpadded);
        r.resize(stride, '\0');
        pixels += r;
    }
    // Pixels start after the 14-byte file header, the info header, any separate masks and the
    // palette. Only their final lengths give the right offset, so this comes after those parts are
    // built.
    const std::uint32_t offset = 14 + static_cast<std::uint32_t>(info.size() + masks.size() + palette.size());
    if (!b.icc.empty()) {  // the profile after the pixels, its offset counted from the info header
        std::string o, s;
        // The 14 is taken off because the profile's place is counted from behind the file header.
        put32(o, static_cast<std::uint32_t>(offset - 14 + pixels.size()), true), put32(s, static_cast<std::uint32_t>(b.icc.size()), true);
        info.replace(112, 4, o), info.replace(116, 4, s);
    }
    std::string file = "BM";
    // Total size, a reserved zero, then the offset of the pixels. With the two letters before them
    // these make up the 14 bytes.
    put32(file, static_cast<std::uint32_t>(offset + pixels.size() + b.icc.size()), true), put32(file, 0, true), put32(file, offset, true);
    return file + info + masks + palette + pixels + b.icc;
}

// Packs one row as runs and literal stretches. Four FF bytes followed by four 00 bytes become FD
// FF FD 00. An empty row gives an empty result.
std::string packBits(const std::string& row) {
    std::string out;
    for (std::size_t i = 0; i < row.size();) {
        std::size_t run = 1;
        while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
        // Two equal bytes stay literal, as a run would save nothing. A run is stored as 1 minus
        // its length: four bytes give -3, and the longest, 128, gives -127, so the value -128 does
        // not occur.
        if (run >= 3) {
            out += static_cast<char>(1 - static_cast<int>(run)), out += row[i];
            i += run;
            continue;
        }
        // A literal stretch holds at most 128 bytes, because its length byte is the count minus
        // one and must stay below 128.
        std::size_t n = std::min<std::size_t>(row.size() - i, 128);
        // Ends the stretch just before the next three equal bytes, so that they can be packed as a
        // run. k starts at 1, so at least one byte is taken and the outer loop moves on.
        for (std::size_t k = 1; k < n; ++k)
            if (k + 2 < row.size() - i && row[i + k] == row[i + k + 1] && row[i + k] == row[i + k + 2]) { n = k; break; }
        out += static_cast<char>(n - 1);
        out += row.substr(i, n);
        i += n;
    }
    return out;
}

struct Psd {
    // The modes used below are 1 for gray, 2 for indexed, 3 for RGB and 4 for CMYK. depth is in
    // bits per sample.
    int width, height, mode, depth;
    std::vector<std::string> planes;  // per channel, rows of width × depth/8 bytes
    bool rle = false;
    // modeData is the colour table of an indexed picture: 256 reds, then 256 greens, then 256
    // blues.
    std::string icc, modeData;
};

// Writes the sections in the order the format asks for: header, colour mode data, resources,
// layers, picture. Numbers are stored high byte first, unlike in BMP.
std::string psdBytes(const Psd& p) {
    using testing::put16, testing::put32;
    std::string s = "8BPS";
    put16(s, 1, false), s += std::string(6, '\0');
    // The channel count comes from the planes, so it may be higher than the mode needs; extra
    // planes are then additional channels.
    put16(s, static_cast<unsigned>(p.planes.size()), false), put32(s, static_cast<std::uint32_t>(p.height), false);
    put32(s, static_cast<std::uint32_t>(p.width), false), put16(s, static_cast<unsigned>(p.depth), false);
    put16(s, static_cast<unsigned>(p.mode), false);
    put32(s, static_cast<std::uint32_t>(p.modeData.size()), false), s += p.modeData;
    std::string resources;
    if (!p.icc.empty()) {
        resources = "8BIM";
        put16(resources, 1039, false), resources += std::string(2, '\0');  // empty name, padded
        put32(resources, static_cast<std::uint32_t>(p.icc.size()), false), resources += p.icc;
        // Resource data is padded to an even length, but the length written before it leaves the
        // padding out.
        if (p.icc.size() % 2) resources += '\0';
    }
    put32(s, static_cast<std::uint32_t>(resources.size()), false), s += resources;
    put32(s, 0, false);  // no layers
    // 1 announces PackBits rows, 0 plain ones.
    put16(s, p.rle ? 1 : 0, false);
    const std::size_t rowBytes = static_cast<std::size_t>(p.width) * p.depth / 8;
    if (!p.rle) {
        // Channels are stored one after the other, not interleaved by pixel.
        for (const auto& plane : p.planes) s += plane;
        return s;
    }
    // The packed lengths of the rows of all channels come first and the data after them, so the
    // two are collected apart and joined at the end.
    std::string counts, data;
    for (const auto& plane : p.planes)
        for (int y = 0; y < p.height; ++y) {
            std::string packed = packBits(plane.substr(y * rowBytes, rowBytes));
            put16(counts, static_cast<unsigned>(packed.size()), false);
            data += packed;
        }
    return s + counts + data;
}

// Builds one channel. f gives the sample, or its high byte when there are two bytes per sample.
std::string planeOf(int w, int h, int bytes, const std::function<std::uint8_t(int, int)>& f) {
    std::string plane;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            plane += static_cast<char>(f(x, y));
            // A decoder that took the low byte by mistake would read 0x11 everywhere instead of
            // the expected values.
            if (bytes == 2) plane += '\x11';  // low byte of a 16-bit sample
        }
    return plane;
}

// Red left half, blue right half, 8 × 4.
std::uint8_t halves(int channel, int x) {
    // Wider pictures reuse this by dividing x first: a 48-pixel row passes x / 6, so the colour
    // changes at x = 24.
    if (channel == 0) return x < 4 ? 255 : 0;
    if (channel == 2) return x < 4 ? 0 : 255;
    return 0;
}

struct FormatCase {
    std::string what;
    std::string bytes;
    std::uint32_t width, height;
    PixelLayout layout;
    Rgb left, right;  // the pixels at (1, 1) and (width − 2, 1)
    bool profile = false;
    // -1 skips the check, for layouts without alpha and for cases where it does not matter.
    int leftAlpha = -1;  // the alpha sample at (1, 1), when the layout has one
    int tolerance = 40;
};

// Small pictures, nearly all red on the left and blue on the right, used both for exact decoding
// and for the damage test. A new format added here is covered by both.
std::vector<FormatCase> formatCases() {
    using testing::pixelsOf;
    const auto rgb = pixelsOf(8, 4, 3, [](int x, int, int s) { return halves(s, x); });
    // The right half is fully transparent but keeps its blue. This shows which formats preserve
    // the colour of invisible pixels and which turn it black.
    const auto rgba = pixelsOf(8, 4, 4, [](int x, int, int s) -> std::uint8_t { return s == 3 ? (x < 4 ? 255 : 0) : halves(s, x); });
    const auto gray = pixelsOf(8, 4, 1, [](int x, int, int) -> std::uint8_t { return x < 4 ? 200 : 20; });
    const std::string rgbIcc = testing::iccProfile("RGB "), grayIcc = testing::iccProfile("GRAY");
    // BMP samples run blue, green, red, hence halves(2 - s, x). In 5-5-5, red is 0x7C00 and blue
    // 0x001F, low byte first. The palette PNG gives transparency for index 0 alone, so its left
    // half has alpha 128. The TIFF with alpha comes out premultiplied, so transparent blue turns
    // black. The first PSD has a fourth plane of sevens, which must not show up as alpha.
    std::vector<FormatCase> cases = {
        {"png rgb", testing::pngBytes(8, 4, rgb), 8, 4, PixelLayout::rgb, kRed, kBlue},
        {"png rgba", testing::pngBytes(8, 4, rgba, {.colourType = 6}), 8, 4, PixelLayout::rgbaStraight, kRed, kBlue, false, 255},
        {"png gray + profile", testing::pngBytes(8, 4, gray, {.colourType = 0, .beforeData = testing::pngIcc(grayIcc)}), 8, 4,
         PixelLayout::gray, {200, 200, 200}, {20, 20, 20}, true},
        // A gray profile on an RGB image does not describe it.
        {"png rgb + gray profile", testing::pngBytes(8, 4, rgb, {.beforeData = testing::pngIcc(grayIcc)}), 8, 4, PixelLayout::rgb, kRed, kBlue},
        {"png palette + tRNS",
         testing::pngBytes(8, 4, pixelsOf(8, 4, 1, [](int x, int, int) -> std::uint8_t { return x < 4 ? 0 : 1; }),
                           {.colourType = 3, .beforeData = testing::pngChunk("PLTE", std::string("\xFF\0\0\0\0\xFF", 6)) +
                                                           testing::pngChunk("tRNS", std::string("\x80", 1))}),
         8, 4, PixelLayout::rgbaStraight, kRed, kBlue, false, 128},
        {"png 16-bit", testing::pngBytes(8, 4, pixelsOf(8, 4, 6, [](int x, int, int s) { return halves(s / 2, x); }), {.bitDepth = 16}), 8, 4,
         PixelLayout::rgb, kRed, kBlue},
        {"jpeg + profile", testing::jpegBytes(8, 4, rgb, {.quality = 100, .icc = rgbIcc}), 8, 4, PixelLayout::rgb, kRed, kBlue, true},
        {"jpeg gray", testing::jpegBytes(8, 4, gray, {.quality = 100, .gray = true}), 8, 4, PixelLayout::gray, {200, 200, 200}, {20, 20, 20}},
        {"webp rgb + profile", testing::webpBytes(8, 4, rgb, false, rgbIcc), 8, 4, PixelLayout::rgb, kRed, kBlue, true},
        // The encoder drops the colour of invisible pixels.
        {"webp rgba", testing::webpBytes(8, 4, rgba, true), 8, 4, PixelLayout::rgbaStraight, kRed, kBlack, false, 255},
        {"tiff two pages", testing::tiffBytes({{8, 4, 3, rgb, 1, rgbIcc}, {2, 2, 1, std::vector<std::uint8_t>(4, 9)}}), 8, 4,
         PixelLayout::rgb, kRed, kBlue, true},
        {"tiff gray", testing::tiffBytes({{8, 4, 1, gray}}), 8, 4, PixelLayout::gray, {200, 200, 200}, {20, 20, 20}},
        {"tiff unassociated alpha", testing::tiffBytes({{8, 4, 4, rgba}}), 8, 4, PixelLayout::rgbaPremultiplied, kRed, kBlack, false, 255},
        {"bmp 24-bit bottom-up", bmpBytes({8, 4, 24, pixelsOf(8, 4, 3, [](int x, int, int s) { return halves(2 - s, x); })}), 8, 4,
         PixelLayout::rgb, kRed, kBlue},
        {"bmp 32-bit fields, alpha, top-down, profile",
         bmpBytes({8, 4, 32, pixelsOf(8, 4, 4, [](int x, int, int s) -> std::uint8_t { return s == 3 ? (x < 4 ? 255 : 64) : halves(2 - s, x); }),
                   124, 3, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, {}, true, rgbIcc}),
         8, 4, PixelLayout::rgbaStraight, kRed, kBlue, true, 255},
        {"bmp 16-bit 5-5-5", bmpBytes({8, 4, 16, pixelsOf(8, 4, 2, [](int x, int, int s) -> std::uint8_t { return x < 4 ? (s ? 0x7C : 0) : (s ? 0 : 0x1F); })}),
         8, 4, PixelLayout::rgb, kRed, kBlue},
        {"bmp 4-bit palette", bmpBytes({8, 4, 4, std::vector<std::uint8_t>(16, 0x0F & 0x01 ? 0x00 : 0), 40, 0, {}, {0, 0, 255, 0, 255, 0, 0, 0}}),
         8, 4, PixelLayout::rgb, kRed, kRed},
        {"bmp 1-bit palette", bmpBytes({8, 4, 1, std::vector<std::uint8_t>(4, 0x0F), 40, 0, {}, {0, 0, 255, 0, 255, 0, 0, 0}}),
         8, 4, PixelLayout::rgb, kRed, kBlue},
        {"psd rgb raw + profile",
         psdBytes({8, 4, 3, 8, {planeOf(8, 4, 1, [](int x, int) { return halves(0, x); }), planeOf(8, 4, 1, [](int, int) { return 0; }),
                                 planeOf(8, 4, 1, [](int x, int) { return halves(2, x); }), planeOf(8, 4, 1, [](int, int) { return 7; })},
                   false, rgbIcc}),
         8, 4, PixelLayout::rgb, kRed, kBlue, true},
        {"psd rgb packbits",
         psdBytes({8, 4, 3, 8, {planeOf(8, 4, 1, [](int x, int) { return halves(0, x); }), planeOf(8, 4, 1, [](int, int) { return 0; }),
                                 planeOf(8, 4, 1, [](int x, int) { return halves(2, x); })}, true}),
         8, 4, PixelLayout::rgb, kRed, kBlue},
        {"psd gray 16-bit packbits", psdBytes({8, 4, 1, 16, {planeOf(8, 4, 2, [](int x, int) { return x < 4 ? 200 : 20; })}, true}), 8, 4,
         PixelLayout::gray, {200, 200, 200}, {20, 20, 20}},
        // Stored inverted: 255 means no ink.
        {"psd cmyk", psdBytes({8, 4, 4, 8, {planeOf(8, 4, 1, [](int x, int) { return x < 4 ? 255 : 0; }), planeOf(8, 4, 1, [](int, int) { return 0; }),
                                             planeOf(8, 4, 1, [](int x, int) { return x < 4 ? 0 : 255; }), planeOf(8, 4, 1, [](int, int) { return 255; })}}),
         8, 4, PixelLayout::rgb, kRed, kBlue},
        {"psd indexed",
         psdBytes({8, 4, 2, 8, {planeOf(8, 4, 1, [](int x, int) { return x < 4 ? 1 : 2; })}, false, "",
                   [] { std::string m(768, '\0'); m[1] = '\xFF'; m[512 + 2] = '\xFF'; return m; }()}),
         8, 4, PixelLayout::rgb, kRed, kBlue},
    };
    // The first frame on the whole screen; its transparent index stays transparent.
    std::vector<std::uint8_t> frame(8 * 4, 1);
    // Index 0, red, for the left half. The right half keeps index 1, blue.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) frame[y * 8 + x] = 0;
    // Just the top left pixel is transparent. The check at (1, 1) still finds opaque red, while
    // the layout must have alpha because of this one pixel.
    frame[0] = 2;
    // The second frame is transparent throughout, so the colours checked can only come from the
    // first.
    cases.push_back({"gif first frame", testing::gifBytes(8, 4, {kRed, kBlue, kWhite}, {{0, 0, 8, 4, frame, 2}, {0, 0, 8, 4, std::vector<std::uint8_t>(32, 2)}}),
                     8, 4, PixelLayout::rgbaStraight, kRed, kBlue, false, 255});
    cases.push_back({"gif opaque, frame inside the screen", testing::gifBytes(8, 4, {kRed, kBlue}, {{0, 0, 8, 4, frame}}), 8, 4, PixelLayout::rgb,
                     kRed, kBlue});
    // Developed from linear sensor values: the colours come back close, not
    // exact. LibRaw takes nothing under 22 pixels a side.
    cases.push_back({"camera raw (dng)", testing::dngBytes(48, 24, pixelsOf(48, 24, 3, [](int x, int, int s) { return halves(s, x / 6); })),
                     48, 24, PixelLayout::rgb, kRed, kBlue, false, -1, 64});
    // Pictures here are 32 × 16, so x / 4 puts the colour change at x = 16.
    cases.push_back({"heic", testing::heifBytes(32, 16, pixelsOf(32, 16, 3, [](int x, int, int s) { return halves(s, x / 4); })), 32, 16,
                         PixelLayout::rgb, kRed, kBlue});
    // The AV1 encoder may not be present, and AVIF is left out then. HEVC is required by a test of
    // its own.
    if (testing::heifCanEncode(heif_compression_AV1))
        cases.push_back({"avif", testing::heifBytes(32, 16, pixelsOf(32, 16, 3, [](int x, int, int s) { return halves(s, x / 4); }), 1, heif_compression_AV1),
                         32, 16, PixelLayout::rgb, kRed, kBlue});
    return cases;
}

TEST(ImageSource, FormatsDecodeAsStored) {
    for (const auto& c : formatCases()) {
        auto image = ImageSource::fullImage(c.bytes);
        // Stops at the first file without an image, as the checks after it use the result.
        ASSERT_TRUE(image) << c.what;
        EXPECT_EQ(image->width, c.width) << c.what;
        EXPECT_EQ(image->height, c.height) << c.what;
        EXPECT_EQ(image->layout, c.layout) << c.what;
        // One pixel in from the corner: (0, 0) is transparent in the first GIF.
        EXPECT_TRUE(near(pixelAt(*image, 1, 1), c.left, c.tolerance)) << c.what << " left " << describe(pixelAt(*image, 1, 1));
        EXPECT_TRUE(near(pixelAt(*image, c.width - 2, 1), c.right, c.tolerance)) << c.what << " right " << describe(pixelAt(*image, c.width - 2, 1));
        EXPECT_EQ(image->iccProfile.has_value(), c.profile) << c.what;
        // Alpha is the last sample of a pixel. With four samples, the one for x = 1 is at index 4
        // + 4 - 1 = 7.
        if (c.leftAlpha >= 0) EXPECT_EQ(image->row(1)[image->samples() + image->samples() - 1], c.leftAlpha) << c.what;
        // The header is read separately from the pixels and must agree with them on the width.
        auto header = ImageSource::platformDecoder()->header(c.bytes);
        ASSERT_TRUE(header) << c.what;
        EXPECT_EQ(header->width, c.width) << c.what;
    }
}

// Every prefix of every file, and a flipped byte in the middle: no image or
// a consistent one, never a crash or a read past the bytes.
TEST(ImageSource, DamagedFilesAreSafe) {
    auto decoder = ImageSource::platformDecoder();
    for (const auto& c : formatCases()) {
        // Cuts are spaced so that a file gets roughly 50 of them: one of 4,700 bytes is tried at
        // 0, 100, 200 and so on, one under 94 bytes at each length.
        const std::size_t step = std::max<std::size_t>(1, c.bytes.size() / 47);
        // Starts with no bytes at all and stops short of the full file.
        for (std::size_t n = 0; n < c.bytes.size(); n += step) {
            auto image = decoder->thumbnail(std::string_view(c.bytes).substr(0, n), 64);
            if (image) EXPECT_TRUE(image->isConsistent()) << c.what << " cut at " << n;
        }
        std::string flipped = c.bytes;
        // Flipped bytes are not restored, so the damage adds up from round to round. The first 8
        // bytes stay intact, which lets many files still reach their own format's decoder.
        for (std::size_t at = 8; at < flipped.size(); at += std::max<std::size_t>(1, flipped.size() / 13)) {
            flipped[at] = static_cast<char>(~flipped[at]);
            auto image = decoder->thumbnail(flipped, 64);
            if (image) EXPECT_TRUE(image->isConsistent()) << c.what << " flipped at " << at;
        }
    }
}

// Files that declare a huge picture in a few bytes: the size comes from the
// header and nothing is decoded, so no buffer of that size is ever asked for.
TEST(ImageSource, DeclaredSizeBeyondTheLimits) {
    using testing::put16, testing::put32;
    // No pixel data is passed; the declared size is what counts here.
    std::string pngHeader = testing::pngBytes(10'001, 10'000, {});
    std::string bmp = "BM";
    // The pixel offset and the file size are both 54, 14 bytes of file header and 40 of info
    // header, so the file ends where its pixels would begin.
    put32(bmp, 54, true), put32(bmp, 0, true), put32(bmp, 54, true), put32(bmp, 40, true);
    put32(bmp, 65'535, true), put32(bmp, 65'535, true), put16(bmp, 1, true), put16(bmp, 24, true);
    bmp += std::string(24, '\0');
    std::string gif = "GIF89a";
    // The second size belongs to the frame and is as large as the screen. Its data is empty and
    // the end mark follows at once. The explicit length is needed because of the NUL bytes.
    put16(gif, 65'535, true), put16(gif, 65'535, true), gif += std::string("\0\0\0,\0\0\0\0\xFF\xFF\xFF\xFF\0\x08\0;", 16);
    // Sixteen bytes of picture data for a declared 3,600,000,000 pixels.
    auto psd = psdBytes({60'000, 60'000, 1, 8, {std::string(16, '\0')}});
    const std::pair<const char*, std::string> cases[] = {
        {"png 10,001 × 10,000", pngHeader},
        {"jpeg 10,001 × 10,000", withSize(solidJpeg(16, 16, kRed), 10'000, 10'001)},
        {"bmp 65,535 × 65,535", bmp},
        {"gif screen 65,535 × 65,535", gif},
        {"psd 60,000 × 60,000", psd},
    };
    // The calls through ImageSource and DocumentParser depend on the installed decoder, and an
    // earlier test may have cleared it.
    ImageSource::install(ImageSource::platformDecoder());
    for (const auto& [what, bytes] : cases) {
        auto header = ImageSource::platformDecoder()->header(bytes);
        // A huge size is no reason for the header reader to fail; refusing the picture is the job
        // of the limit checks.
        ASSERT_TRUE(header) << what;
        // Multiplied in 64 bits, because 65,535 × 65,535 is 4,294,836,225 and too large for a
        // signed 32-bit number.
        EXPECT_GT(static_cast<std::uint64_t>(header->width) * header->height, ImageSource::kMaximumPixels) << what;
        EXPECT_FALSE(ImageSource::fullImage(bytes)) << what;
        EXPECT_FALSE(ImageSource::platformDecoder()->thumbnail(bytes, 64)) << what;
        EXPECT_FALSE(ImageSource::thumbnail(std::string_view(bytes), 64)) << what;
        EXPECT_FALSE(DocumentParser::embeddingImage(testing::writeFile("declared.img", bytes))) << what;
    }
}

TEST(ImageSource, ScalingDown) {
    DecodedImage image;
    image.width = 4, image.height = 2, image.layout = PixelLayout::rgbaStraight, image.rowStride = 16;
    // Opaque red next to transparent green, twice over two rows.
    for (int i = 0; i < 4; ++i) image.pixels.insert(image.pixels.end(), {255, 0, 0, 255, 0, 255, 0, 0});
    // Halving 4 × 2 averages blocks of 2 × 2 pixels, here two opaque red and two transparent green
    // ones. Alpha is 510 / 4 = 127.5, rounded to 128. Red stays at 255 because colours are
    // weighted by their alpha.
    auto half = images::fitWithin(image, 2);
    ASSERT_EQ(half.width, 2u);
    ASSERT_EQ(half.height, 1u);
    // The transparent pixel does not tint the colour, only the coverage.
    EXPECT_EQ(std::vector<std::uint8_t>(half.pixels.begin(), half.pixels.begin() + 4), (std::vector<std::uint8_t>{255, 0, 0, 128}));
    // The longer side is brought down to maxPixel and the other follows in proportion. 300 × 1
    // scaled to 100 would be a third of a pixel high and is kept at 1. 64 × 48 is already below
    // 500 and is not enlarged.
    const struct {
        std::uint32_t w, h;
        int maxPixel;
        std::uint32_t wantW, wantH;
    } sizes[] = {{2000, 1000, 256, 256, 128}, {1000, 2000, 256, 128, 256}, {300, 1, 100, 100, 1}, {64, 48, 500, 64, 48}};
    for (const auto& s : sizes) {
        DecodedImage big;
        big.width = s.w, big.height = s.h, big.layout = PixelLayout::gray, big.rowStride = s.w;
        big.pixels.assign(static_cast<std::size_t>(s.w) * s.h, 77);
        auto out = images::fitWithin(big, s.maxPixel);
        EXPECT_EQ(out.width, s.wantW) << s.w << "x" << s.h;
        EXPECT_EQ(out.height, s.wantH) << s.w << "x" << s.h;
        // Averaging equal values must give the same value back, without rounding drift.
        EXPECT_EQ(out.pixels[0], 77);
    }
}

// The document parser's thumbnails and Sketch images on real pictures.
TEST(Thumbnails, RealPictures) {
    ImageSource::install(ImageSource::platformDecoder());  // another test may have left a stub
    // x / 50 reaches 4 at x = 200, so the left half is red and the right half blue.
    const auto wide = testing::pixelsOf(400, 200, 3, [](int x, int, int s) { return halves(s, x / 50); });
    struct Case {
        const char* name;
        std::string bytes;
        int maxPixel;
        std::uint32_t width, height;
        Rgb topLeft;
    };
    // The turned JPEG is 200 × 400 after its orientation, so fitting it into 100 gives 50 × 100.
    // The small one keeps 400 × 200, as 1000 is above both sides.
    std::vector<Case> cases = {
        {"wide.png", testing::pngRgb(400, 200, wide), 100, 100, 50, kRed},
        // Orientation 6: the left (red) half ends up on top.
        {"turned.jpg", testing::jpegBytes(400, 200, wide, {.orientation = 6}), 100, 50, 100, kRed},
        {"small.png", testing::pngRgb(400, 200, wide), 1000, 400, 200, kRed},
        // Developed at half size (still from the sensor data), then scaled.
        {"camera.dng", testing::dngBytes(400, 200, wide), 100, 100, 50, kRed},
    };
    cases.push_back({"photo.heic", testing::heifBytes(400, 200, wide), 100, 100, 50, kRed});
    for (const auto& c : cases) {
        auto image = DocumentParser::thumbnail(testing::writeFile(c.name, c.bytes), c.maxPixel);
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->width, c.width) << c.name;
        EXPECT_EQ(image->height, c.height) << c.name;
        // The wider tolerance of 64 covers the camera raw and HEIC files along with the exact
        // ones.
        EXPECT_TRUE(near(pixelAt(*image, 2, 2), c.topLeft, 64)) << c.name << describe(pixelAt(*image, 2, 2));
    }
    // The first 60 bytes of the PNG hold no complete picture, so there is no thumbnail.
    EXPECT_FALSE(DocumentParser::thumbnail(testing::writeFile("cut.png", cases[0].bytes.substr(0, 60)), 100));

    auto sketch = testing::scratchFolder() / "design.sketch";
    // y / 300 reaches 4 at y = 1200, so the upper half is red.
    const auto tall = testing::pixelsOf(100, 2400, 3, [](int, int y, int s) { return halves(s, y / 300); });
    // The three formats share one archive, and the HEIC file is stored with orientation 8.
    testing::writeZip(sketch, {{"pages/a.json", "{}"},
                               {"images/a.png", testing::pngRgb(100, 2400, tall)},
                               {"images/b.jpg", testing::jpegBytes(400, 200, wide)},
                               {"images/c.heic", testing::heifBytes(400, 200, wide, 8)}});
    auto images = DocumentParser::embeddedImages(sketch);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].first, "Sketch 内嵌图片 1（非完整画板）");
    // 2400 scaled to 1800 is three quarters, so the width goes from 100 to 75.
    EXPECT_EQ(images[0].second.width, 75u);
    EXPECT_EQ(images[0].second.height, 1800u);  // longer side at most 1800
    EXPECT_EQ(images[1].second.width, 400u);   // smaller images keep their size
    EXPECT_TRUE(near(pixelAt(images[0].second, 10, 10), kRed));
    EXPECT_EQ(images[2].second.width, 200u);  // turned by its own transform
    // Orientation 8 turns the picture counterclockwise, which moves its red left half to the
    // bottom. At y = 390 of 400 the colour must therefore be red.
    EXPECT_TRUE(near(pixelAt(images[2].second, 10, 390), kRed, 64));

    const std::pair<std::string, std::string> broken[] = {
        {"a damaged PNG", testing::pngRgb(400, 200, wide).substr(0, 80)},
        {"a PNG wider than 65,535", testing::pngBytes(70'000, 1, {})},
        {"no image at all", "just text"},
    };
    // One bad image makes the whole call fail with the same message, whether it is cut short, too
    // wide or not an image. The archive is written anew for each case under the same name.
    for (const auto& [what, bytes] : broken) {
        testing::writeZip(sketch, {{"pages/a.json", "{}"}, {"images/a.png", bytes}});
        EXPECT_EQ(testing::messageOf([&] { DocumentParser::embeddedImages(sketch); }), "Sketch 内嵌图片无法解码") << what;
    }
}

}  // namespace
}  // namespace murnvale
