// Decode speed of the image paths on a 12-megapixel photo made here: the
// embedding path's JPEG (packed RGB, EXIF turn), a thumbnail (scaled while
// decoding) and the platform decoder's full-size path, as megapixels of
// source per second.
#include <unistd.h>

#include <cstdio>  // before jpeglib.h
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <benchmark/benchmark.h>

#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/ImageDecoding.h"

namespace {

namespace fs = std::filesystem;
using namespace murnvale;

constexpr int kWidth = 4000, kHeight = 3000;

// Packed RGB, row by row without padding, 36,000,000 bytes in all. Red grows with x and green with
// y: x = 2000 gives 2000 * 255 / 4000 = 127, and the last column 254.
std::vector<unsigned char> photoPixels() {
    std::vector<unsigned char> p(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* q = &p[(static_cast<std::size_t>(y) * kWidth + x) * 3];
            q[0] = static_cast<unsigned char>(x * 255 / kWidth);
            q[1] = static_cast<unsigned char>(y * 255 / kHeight);
            q[2] = static_cast<unsigned char>((x ^ y) & 0xFF);  // some texture for the codec
        }
    return p;
}

// Compresses the pixels in memory at quality 90. The library allocates and enlarges the output
// buffer itself.
std::string jpegPhoto() {
    auto pixels = photoPixels();
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = kWidth, c.image_height = kHeight, c.input_components = 3, c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    // EXIF orientation 6, so the embedding path also turns the picture.
    const char exif[] = "Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0";
    // A marker has to be written after jpeg_start_compress and before the first scanline. The data
    // contains zero bytes, so its length comes from sizeof, less the literal's terminating zero.
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif), sizeof exif - 1);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = &pixels[static_cast<std::size_t>(c.next_scanline) * kWidth * 3];
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    // out and size are final only after jpeg_finish_compress. Destroying the compressor does not
    // release the buffer, so it is copied and then freed here.
    std::string bytes(reinterpret_cast<char*>(out), size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
}

// The photo is compressed and written once, on the first call, and shared by all three benchmarks.
const fs::path& photoFile() {
    static const fs::path path = [] {
        auto p = fs::temp_directory_path() / ("murnvale-image-bench-" + std::to_string(::getpid()) + ".jpg");
        std::ofstream(p, std::ios::binary) << jpegPhoto();
        std::atexit([] { std::error_code ec; fs::remove(photoFile(), ec); });
        return p;
    }();
    return path;
}

// kIsRate divides the total by the measured time: 10 iterations of 12 megapixels in 2 seconds show
// as 60. Source pixels are counted whatever the output size, so the thumbnail's rate compares with
// the others.
void report(benchmark::State& state) {
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

void EmbeddingJpeg(benchmark::State& state) {
    // Fetched before the loop, so making the photo is not timed.
    const auto& file = photoFile();
    for (auto _ : state) benchmark::DoNotOptimize(DocumentParser::embeddingImage(file));
    report(state);
}
BENCHMARK(EmbeddingJpeg)->Unit(benchmark::kMillisecond);

void JpegThumbnail1024(benchmark::State& state) {
    const auto& file = photoFile();
    for (auto _ : state) benchmark::DoNotOptimize(DocumentParser::thumbnail(file, 1024));
    report(state);
}
BENCHMARK(JpegThumbnail1024)->Unit(benchmark::kMillisecond);

void FullImageThroughThePlatformPath(benchmark::State& state) {
    // Read into memory before the loop, so this benchmark times no file access, whereas the other
    // two pass a path.
    std::ifstream in(photoFile(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (auto _ : state) benchmark::DoNotOptimize(ImageSource::fullImage(bytes));
    report(state);
}
BENCHMARK(FullImageThroughThePlatformPath)->Unit(benchmark::kMillisecond);

}  // namespace
