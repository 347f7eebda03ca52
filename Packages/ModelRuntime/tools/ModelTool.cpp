// murnvale-model-tool: writes model folders with random weights and encodes
// synthetic inputs with them, for developers and the tests. Not part of the agent.
//
//   murnvale-model-tool generate DIR [--tiny] [--plain] [--bits 4|6|8] [--seed N]
//   murnvale-model-tool encode DIR [--tiny] (--query TEXT | --text TEXT [--title T] |
//                                   --image WxH | --audio SECONDS | --video FRAMES)
//
// encode prints one JSON object {"space": ..., "vector": [768 numbers]}; errors go
// to stderr with exit status 1.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/modelruntime/MLXModelRuntime.h"
#include "murnvale/modelruntime/ModelFolderGenerator.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace {

using namespace murnvale;

// A malformed command line. main catches it as a std::exception, prints its text and returns 1.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The whole string must be consumed, so "12x", an empty string and a value beyond 64 bits all
// throw. A minus sign is accepted, which leaves range checks to the callers.
std::int64_t number(const std::string& s, const char* what) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) throw Usage(fmt::format("{} must be a whole number", what));
    return v;
}

// Builds a packed RGB image from its arguments alone, so equal sizes and seeds give equal pixels.
DecodedImage synthetic(std::uint32_t w, std::uint32_t h, int seed) {
    DecodedImage image;
    image.width = w;
    image.height = h;
    image.rowStride = w * 3;
    image.pixels.resize(static_cast<std::size_t>(image.rowStride) * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &image.pixels[static_cast<std::size_t>(y) * image.rowStride + x * 3];
            // Red rises from 0 at the left edge to 255 at the right: with w = 96, x = 48 gives
            // 12240 / 95 = 128. The max avoids dividing by zero when the image is one pixel wide;
            // green does the same by height.
            p[0] = static_cast<std::uint8_t>((x * 255) / std::max(1u, w - 1));
            p[1] = static_cast<std::uint8_t>((y * 255) / std::max(1u, h - 1));
            // The seed shifts blue by 31 a step modulo 256, which makes neighbouring video frames
            // differ. The pattern repeats after 256 seeds.
            p[2] = static_cast<std::uint8_t>((x * 7 + y * 13 + static_cast<std::uint32_t>(seed) * 31) % 256);
        }
    return image;
}

// Two sines at 16,000 samples a second, whose sum stays within 0.6 of zero. Half a second gives
// 8000 samples; a duration that rounds below one sample gives an empty vector.
std::vector<float> tone(double seconds) {
    const std::size_t n = static_cast<std::size_t>(std::llround(seconds * 16000));
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000;
        samples[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1250 * t + 0.3));
    }
    return samples;
}

int generate(const std::vector<std::string>& args) {
    if (args.empty()) throw Usage("generate needs a folder");
    ModelFolderOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--tiny") options.tiny = true;
        else if (a == "--plain") options.student = false;
        else if ((a == "--bits" || a == "--seed") && i + 1 < args.size()) {
            // Steps over the option's value, while a still refers to the option itself and names
            // it in the error. An option without a value fails the size test above and ends as an
            // unknown argument. A negative seed wraps to a large unsigned one.
            const std::int64_t v = number(args[++i], a.c_str());
            if (a == "--seed") options.seed = static_cast<std::uint64_t>(v);
            else if (v == 4 || v == 6 || v == 8) options.bits = static_cast<int>(v);
            else throw Usage("--bits must be 4, 6 or 8");
        } else {
            throw Usage("unknown argument " + a);
        }
    }
    // Runs only once every argument has parsed, so a bad option stops the command before
    // generation begins.
    generateModelFolder(args[0], options);
    return 0;
}

int encode(const std::vector<std::string>& args) {
    if (args.empty()) throw Usage("encode needs a folder");
    bool tiny = false;
    // kind and value are set together, so checking kind is enough before reading *value.
    std::optional<std::string> kind, value, title;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--tiny") {
            tiny = true;
        } else if (a == "--title" && i + 1 < args.size()) {
            title = args[++i];
        } else if ((a == "--query" || a == "--text" || a == "--image" || a == "--audio" || a == "--video") && i + 1 < args.size()) {
            // A second input is an error, whereas a repeated --title replaces the earlier one.
            if (kind) throw Usage("give exactly one input");
            kind = a;
            value = args[++i];
        } else {
            throw Usage("unknown argument " + a);
        }
    }
    if (!kind) throw Usage("give one of --query, --text, --image, --audio, --video");
    if (title && kind != "--text") throw Usage("--title goes with --text");

    MLXModelRuntime::Options options;
    // The size comes from the --tiny flag given to this command; the tool does not work it out
    // from the folder.
    options.backbone = [tiny](const std::string& data) { return generatedBackbone(data, tiny); };
    MLXModelRuntime runtime(options);
    runtime.load(args[0]).get();
    // A runtime without a space ID prints an empty string here. The query branch replaces this
    // with the space returned alongside its vector.
    std::string space = runtime.spaceID().get().value_or("");
    std::vector<float> vector;
    if (kind == "--query") {
        auto q = runtime.encodeQuery(*value).get();
        space = q.space;
        vector = std::move(q.vector);
    } else if (kind == "--text") {
        vector = runtime.encodeText(*value, title).get();
    } else if (kind == "--image") {
        // Splits at the first x: "640x480" gives 640 and 480, while "640x480x3" leaves "480x3",
        // which number rejects.
        const auto x = value->find('x');
        if (x == std::string::npos) throw Usage("--image takes WxH");
        const auto w = number(value->substr(0, x), "width"), h = number(value->substr(x + 1), "height");
        // Checked while still 64-bit and signed; after the cast to 32 bits a negative or huge side
        // would have wrapped into another value.
        if (w < 1 || h < 1 || w > 16384 || h > 16384) throw Usage("image sides must lie in 1...16384");
        vector = runtime.encodeImage(synthetic(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 1)).get();
    } else if (kind == "--audio") {
        double seconds = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
        // Written as !(seconds > 0) so that NaN, which from_chars can read, is refused too.
        // Infinity fails the upper bound.
        if (ec != std::errc() || end != value->data() + value->size() || !(seconds > 0) || seconds > 3600)
            throw Usage("--audio takes a number of seconds");
        vector = runtime.encodeAudio(tone(seconds)).get();
    } else {
        const auto frames = number(*value, "frames");
        if (frames < 0 || frames > 1000) throw Usage("--video takes a frame count");
        std::vector<DecodedImage> images;
        std::vector<double> timestamps;
        // The comma keeps both pushes in the loop body, so each frame gets its timestamp: 4 frames
        // lie at 0, 0.5, 1 and 1.5 seconds. Zero frames pass two empty lists on.
        for (std::int64_t i = 0; i < frames; ++i) images.push_back(synthetic(96, 64, static_cast<int>(i))), timestamps.push_back(0.5 * i);
        vector = runtime.encodeVideo(std::move(images), std::move(timestamps)).get();
    }
    std::string out = fmt::format("{{\"space\": \"{}\", \"vector\": [", space);
    // fmt's plain {} prints the shortest digits that read back as the same float, so the vector
    // loses nothing in the text.
    for (std::size_t i = 0; i < vector.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", vector[i]);
    out += "]}\n";
    // The object is built in full and written last, so a failed encode puts no partial JSON on
    // stdout.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty()) throw Usage("usage: murnvale-model-tool generate|encode DIR ...");
        const std::string command = args[0];
        args.erase(args.begin());
        if (command == "generate") return generate(args);
        if (command == "encode") return encode(args);
        throw Usage("unknown command " + command);
    } catch (const murnvale::MurnvaleError& e) {
        std::cerr << e.message() << "\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
    }
    // Reached only from the two handlers; a command that succeeds has already returned 0.
    return 1;
}
