// Small folders written by murnvale-model-tool (bf16 and 4/6/8-bit manifests,
// student and plain) load and encode all five kinds of input; every vector agrees
// with a naive double-precision forward of the whole model written here from the
// weight file (text encoder, vision and audio towers with their own loops), and
// the same input gives the same bits twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "AudioReference.h"
#include "KernelSupport.h"
#include "Reference.h"
#include "TextEncoderReference.h"
#include "VisionReference.h"
#include "murnvale/modelruntime/AudioFeatures.h"
#include "murnvale/modelruntime/ImagePreprocessing.h"
#include "murnvale/modelruntime/MLXModelRuntime.h"
#include "murnvale/modelruntime/ModelFolderGenerator.h"
#include "murnvale/modelruntime/Prompts.h"
#include "murnvale/modelruntime/Safetensors.h"

extern char** environ;

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using rt::DType;
using rt::Tensor;

// Binary mode keeps the bytes as stored, which the same-seed comparison at the end relies on. A
// path that cannot be opened gives an empty string, not an exception.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ToolRun {
    // The exit code when the tool ran and exited by itself. It stays -1 when the pipe or the spawn
    // failed, and is -1 when a signal ended the child, so a failed launch cannot be taken for exit
    // status 0 or 1.
    int status = -1;
    std::string out;
};

// The tool as a child process, its stdout collected.
ToolRun runTool(std::vector<std::string> args) {
    args.insert(args.begin(), MURNVALE_MODEL_TOOL);
    // These pointers refer to the strings' own buffers, so they are taken after the insert above,
    // which may move the strings. args must not change again before the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // posix_spawn finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added: stdout goes to the pipe's write
    // end, stderr is discarded, and the unused read end is closed. With stderr kept apart, run.out
    // holds stdout alone, which the callers parse as JSON or expect to be empty.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = 0;
    // The child receives this process's current environment. The comparison without bf16 products
    // depends on that: it sets a variable here and expects the tool to see it.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ToolRun run;
    char buffer[65536];
    // Reading ends when no write end of the pipe is open, which is why the parent closed its own
    // copy above; otherwise this loop would wait forever. The output is drained before waitpid
    // because a child that fills the pipe blocks until someone reads, and waiting first could
    // leave both processes stuck.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    // With no child started there is nothing to wait for, and pid holds no usable process.
    if (spawned != 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Makes a repeatable RGB picture with tightly packed rows, so a width of 40 gives a stride of 120
// bytes. With seed 1, byte 0 is 101 and byte 100 is (3700 + 101 + 1) % 256 = 218. The i / 97 term
// keeps the pattern from repeating after 256 bytes.
DecodedImage picture(std::uint32_t w, std::uint32_t h, int seed) {
    DecodedImage image;
    image.width = w;
    image.height = h;
    image.rowStride = w * 3;
    image.pixels.resize(image.rowStride * h);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>((i * 37 + seed * 101 + i / 97) % 256);
    return image;
}

std::vector<float> tone(std::size_t n, double hz) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / 16000.0) + 0.1 * std::sin(i * 0.37));
    return s;
}

std::string repeated(const std::string& s, std::int64_t n) {
    std::string out;
    for (std::int64_t i = 0; i < n; ++i) out += s;
    return out;
}

// The whole model from the folder's files, in double precision.
struct ModelReference {
    EmbeddingGemma2Configuration config;
    EmbeddingGemma2Processor processor;
    // Kept apart from dense because unpacking needs the packed values with their scales and
    // biases, and the audio reference is given these tensors too.
    std::map<std::string, Tensor> file;   // as stored
    std::map<std::string, Tensor> dense;  // packed matrices unpacked to f32
    // Row-major square matrix applied to the pooled vector; empty when the folder has no
    // retrieval_head.safetensors.
    std::optional<std::vector<float>> head;
    std::shared_ptr<const rt::Tokenizer> tokenizer;

    explicit ModelReference(const fs::path& dir) {
        config = json::decode<EmbeddingGemma2Configuration>(readFile(dir / "config.json"));
        processor = json::decode<EmbeddingGemma2Processor>(readFile(dir / "processor_config.json"));
        file = rt::readSafetensors(dir / "model.safetensors").tensors;
        // Starts as a copy of the stored tensors. Without a quantization record it stays that way,
        // so the code below can read dense for either sort of folder.
        dense = file;
        if (config.quantization)
            for (const auto& [path, record] : config.quantization->modules) {
                // Unpacks one module from the stored tensors and flattens its rows into a single
                // F32 matrix under the same ".weight" name. Its scales and biases are then
                // dropped, so that what reads dense sees an ordinary matrix. A module needs at
                // least one row, since the width is taken from m[0].
                const auto m = rt::testing::denseMatrix(file, path);
                std::vector<float> flat;
                for (const auto& r : m) flat.insert(flat.end(), r.begin(), r.end());
                dense[path + ".weight"] = Tensor::fromFloats({static_cast<std::int64_t>(m.size()), static_cast<std::int64_t>(m[0].size())}, flat);
                dense.erase(path + ".scales");
                dense.erase(path + ".biases");
            }
        if (fs::exists(dir / "retrieval_head.safetensors"))
            head = rt::readSafetensors(dir / "retrieval_head.safetensors").tensors.at("weight").toFloats();
        tokenizer = rt::Tokenizer::build(readFile(dir / "tokenizer.json"), readFile(dir / "tokenizer_config.json"));
    }

    std::vector<std::int32_t> media(const std::string& joined) const {
        // The joined prompt is tokenised as one string, and the ids 2 and 1 are put around the
        // result here.
        std::vector<std::int32_t> ids{2};
        for (auto id : tokenizer->encode(joined)) ids.push_back(id);
        ids.push_back(1);
        return ids;
    }

    // Projected rows of every frame of [F, 3, H, W].
    rt::testing::Rows visual(const Tensor& frames) const {
        // The tower reference expects names without their prefix, and "vision_tower." is 13
        // characters long, hence substr(13).
        std::map<std::string, Tensor> tower;
        for (const auto& [name, t] : dense)
            if (name.starts_with("vision_tower.")) tower[name.substr(13)] = t;
        const auto projection = rt::testing::denseMatrix(dense, "embed_vision.embedding_projection");
        const std::int64_t Dv = config.vision.hiddenSize;
        rt::testing::Rows out;
        for (std::int64_t f = 0; f < frames.dim(0); ++f) {
            // Frames are run one at a time, each slice losing its leading dimension to become [3,
            // H, W]. The result is a flat list with Dv values per cell, and rows are appended
            // frame by frame, so a video's placeholders must appear in the same order.
            const auto cells = rt::testing::naiveTower(config.vision, tower, frames.slice(0, f, f + 1).reshape({3, frames.dim(2), frames.dim(3)}));
            for (std::size_t c = 0; c < cells.size() / static_cast<std::size_t>(Dv); ++c) {
                std::vector<double> row(cells.begin() + c * Dv, cells.begin() + (c + 1) * Dv);
                double ss = 0;
                for (double v : row) ss += v * v;
                // Divides the row by its root mean square, with the epsilon inside the root,
                // before projecting it to the text width. No learned weight takes part in this
                // step.
                const double k = 1 / std::sqrt(ss / Dv + config.vision.rmsNormEps);
                for (auto& v : row) v *= k;
                out.push_back(rt::testing::naiveLinear({row}, projection)[0]);
            }
        }
        return out;
    }

    // Builds one input row per token id, runs the text reference over them, averages the outputs
    // and applies the head if there is one. Media that is not supplied contributes no rows, so ids
    // must then hold no placeholder for it.
    std::vector<double> vector(const std::vector<std::int32_t>& ids, const std::optional<Tensor>& image, const std::optional<Tensor>& video,
                               const std::optional<rt::AudioFeatures::Prepared>& audio) const {
        const std::size_t D = static_cast<std::size_t>(config.text.hiddenSize);
        rt::testing::Rows imageRows, videoRows, audioRows;
        if (image) imageRows = visual(*image);
        if (video) videoRows = visual(*video);
        if (audio) {
            // The audio reference works from the tensors as stored, not from dense. Its last
            // argument is true unless the configuration names "float32" for the audio positions.
            rt::testing::AudioReference ref{file, config.audio, config.audioPositionDtype != "float32"};
            const Tensor mel = audio->mel;
            rt::testing::Rows melRows(static_cast<std::size_t>(mel.dim(1)));
            const auto f = mel.toFloats();
            // Cuts the flat mel values into frames of 128. Frame 2, for example, takes values 256
            // to 383. The number of valid frames is passed separately, since the tensor may hold
            // more.
            for (std::size_t t = 0; t < melRows.size(); ++t) melRows[t].assign(f.begin() + t * 128, f.begin() + (t + 1) * 128);
            audioRows = ref.encode(melRows, static_cast<std::size_t>(audio->validFrames));
        }
        const Tensor& table = dense.at("language_model.embed_tokens.weight");
        // The embedding scale is the square root of the width after rounding to bf16. For a width
        // of 512 the root is about 22.627, and bf16 steps there are 0.125, so the factor becomes
        // 22.625. Full precision would make text rows slightly larger in relation to the media
        // rows, which are not scaled.
        const double s = rt::bf16ToFloat(rt::floatToBf16(std::sqrt(static_cast<float>(D))));
        // One cursor per medium. A placeholder takes the next unused row, whatever lies between
        // placeholders. Too many placeholders make at() throw, and too few are caught by the
        // comparisons after the loop.
        std::size_t ii = 0, vi = 0, ai = 0;
        rt::testing::Matrix rows;
        for (auto id : ids) {
            if (id == config.imageToken) rows.push_back(imageRows.at(ii++));
            else if (id == config.videoToken) rows.push_back(videoRows.at(vi++));
            else if (id == config.audioToken) rows.push_back(audioRows.at(ai++));
            else {
                const auto f = table.slice(0, id, id + 1).toFloats();
                std::vector<double> r(f.begin(), f.end());
                for (auto& v : r) v *= s;
                rows.push_back(r);
            }
        }
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns a vector.
        EXPECT_EQ(ii, imageRows.size());
        EXPECT_EQ(vi, videoRows.size());
        EXPECT_EQ(ai, audioRows.size());
        rt::testing::TextReference text{config.text, dense, "language_model."};
        const auto out = text.forward(rows);
        const std::size_t E = out[0].size();
        std::vector<double> pool(E, 0);
        // The mean covers every position, including media rows and the ids around the prompt.
        for (const auto& r : out)
            for (std::size_t c = 0; c < E; ++c) pool[c] += r[c] / static_cast<double>(out.size());
        if (head) {
            // Output o is the sum over i of head[o * E + i] * pool[i], written to a separate
            // vector because each output needs the whole unmodified input.
            std::vector<double> y(E, 0);
            for (std::size_t o = 0; o < E; ++o)
                for (std::size_t i = 0; i < E; ++i) y[o] += (*head)[o * E + i] * pool[i];
            pool = y;
        }
        // The result is not normalised to unit length; the callers compare by cosine, which
        // ignores length.
        return pool;
    }
};

// Compares direction alone. b must be at least as long as a, because the loop runs over a's size.
// A vector of zeros gives NaN, which fails EXPECT_GE.
double cosine(const std::vector<float>& a, const std::vector<double>& b) {
    double d = 0, x = 0, y = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d += a[i] * b[i], x += a[i] * a[i], y += b[i] * b[i];
    return d / std::sqrt(x * y);
}

struct Variant {
    const char* what;
    // "--bits" has to come first when present, since the test looks at flags[0] to decide whether
    // the folder should be quantised.
    std::vector<std::string> flags;
    bool student;
    // Also part of the folder name, so variants run in one process need different seeds to keep
    // their folders apart.
    unsigned seed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Variant's namespace.
// Failures then show the variant's name instead of its raw bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.what; }

class GeneratedModel : public ::testing::TestWithParam<Variant> {};

TEST_P(GeneratedModel, EveryKindAgreesWithTheNaiveForward) {
    const Variant& v = GetParam();
    MLXModelRuntime::Options options;
    options.backbone = [](const std::string& data) { return generatedBackbone(data, true); };
    MLXModelRuntime runtime(options);
    {
        const fs::path dir = fs::temp_directory_path() / ("murnvale-generated-" + std::to_string(::getpid()) + "-" + std::to_string(v.seed));
        // A run that stopped at a failed ASSERT leaves its folder behind, and process ids are
        // reused, so old contents are removed before generating.
        fs::remove_all(dir);
        std::vector<std::string> args{"generate", dir.string(), "--tiny", "--seed", std::to_string(v.seed)};
        args.insert(args.end(), v.flags.begin(), v.flags.end());
        ASSERT_EQ(runTool(args).status, 0);
        EXPECT_EQ(fs::exists(dir / "student_config.json"), v.student);
        runtime.load(dir).get();
        const ModelReference ref(dir);
        // The size check protects flags[0] when there are no flags, and a lone "--plain" has size
        // 1, so it counts as unquantised.
        EXPECT_EQ(ref.config.quantization.has_value(), v.flags.size() >= 2 && v.flags[0] == "--bits");

        // Pairs the runtime's encoding with the reference for the same input. The lambdas capture
        // by reference, so they must be called while the inputs, the runtime and ref are in scope,
        // as the loop below does.
        struct Kind {
            const char* what;
            std::function<std::vector<float>()> encode;
            std::function<std::vector<double>()> reference;
        };
        const auto imageInput = picture(40, 30, 1);
        const auto frames = std::vector<DecodedImage>{picture(50, 40, 2), picture(30, 60, 3)};
        const auto sound = tone(16000, 440), clip = tone(6000, 880);
        const std::vector<Kind> kinds = {
            {"text", [&] { return runtime.encodeText("the quick brown fox", std::string("Fox")).get(); },
             [&] {
                 // Repeats the prompt step by hand: the document text with its title is built,
                 // tokenised and passed on with no media.
                 return ref.vector(rt::EmbeddingGemma2Inputs::text(rt::EmbeddingGemma2Inputs::document("the quick brown fox", std::string("Fox")), *ref.tokenizer),
                                   {}, {}, {});
             }},
            {"query", [&] { return runtime.encodeQuery("where is the fox").get().vector; },
             [&] { return ref.vector(rt::EmbeddingGemma2Inputs::text(rt::EmbeddingGemma2Inputs::query("where is the fox"), *ref.tokenizer), {}, {}, {}); }},
            {"image", [&] { return runtime.encodeImage(imageInput).get(); },
             [&] {
                 // The target size follows from the 40 by 30 picture, and the token count from
                 // that size. The count must equal the rows the tower yields for these pixels, or
                 // the cursor checks in vector() fail.
                 const auto size = ref.processor.image.size({40, 30});
                 const auto t = ref.processor.image.tokens(size);
                 return ref.vector(ref.media("<|image>" + repeated("<|image|>", t) + "<image|>"),
                                   rt::EmbeddingGemma2ImageProcessor::pixels(imageInput, size), {}, {});
             }},
            {"audio", [&] { return runtime.encodeAudio(sound).get(); },
             [&] {
                 // Adding 3 before dividing rounds up, giving one placeholder per started group of
                 // four valid frames: 8 frames give 2 and 9 give 3.
                 const auto p = rt::AudioFeatures::prepare(sound);
                 return ref.vector(ref.media("<|audio>" + repeated("<|audio|>", (p.validFrames + 3) / 4) + "<audio|>"), {}, {}, p);
             }},
            {"video with audio", [&] { return runtime.encodeVideo(frames, {0.0, 0.5}, clip).get(); },
             [&] {
                 // The size comes from the first frame alone and is applied to both, so the 30 by
                 // 60 frame is brought to the same shape. The concatenation below needs equal
                 // shapes.
                 const auto size = ref.processor.video.size({50, 40});
                 const auto t = ref.processor.video.tokens(size);
                 std::vector<Tensor> px;
                 for (const auto& f : frames) px.push_back(rt::EmbeddingGemma2ImageProcessor::pixels(f, size));
                 const auto p = rt::AudioFeatures::prepare(clip);
                 // Each of the two frames gets its own opening and closing marker around t
                 // placeholders, and the audio follows. Plain folders have a space between the
                 // video and audio parts and student folders have none; this changes the token
                 // ids, so the reference must follow the variant.
                 const std::string joined = repeated("<|image>" + repeated("<|video|>", t) + "<image|>", 2) + (v.student ? "" : " ") +
                                            "<|audio>" + repeated("<|audio|>", (p.validFrames + 3) / 4) + "<audio|>";
                 return ref.vector(ref.media(joined), {}, rt::concat(px, 0), p);
             }},
        };
        for (const auto& k : kinds) {
            // The length is asserted before the cosine, which indexes the reference by the size of
            // this vector. The second encode must match exactly, not just closely, so state left
            // over from the first call would show here.
            const auto got = k.encode();
            ASSERT_EQ(got.size(), 768u) << k.what;
            EXPECT_GE(cosine(got, k.reference()), 0.999) << k.what;
            EXPECT_EQ(k.encode(), got) << k.what << ": repeat";
        }

        // The tool's own encoding gives the runtime's vector and space.
        const ToolRun run = runTool({"encode", dir.string(), "--tiny", "--query", "where is the fox"});
        ASSERT_EQ(run.status, 0);
        const auto printed = json::parse(run.out);
        EXPECT_EQ(printed.at("space").get<std::string>(), *runtime.spaceID().get());
        // Exact equality, so the printed numbers must carry enough digits to give back the same
        // floats.
        EXPECT_EQ(printed.at("vector").get<std::vector<float>>(), runtime.encodeQuery("where is the fox").get().vector);
        // A CPU without bf16 products (the switch, in a child) computes in f32 and lands next to it;
        // packed weights now meet bf16 inputs as bf16 panels, one more rounding.
        const bool quantised = ref.config.quantization.has_value();
        // Skipped when the variable is already set for this process: children inherit it, so both
        // runs would take the same path, and the unsetenv below would discard the caller's
        // setting.
        if (!std::getenv(rt::detail::kNoBf16DotVariable)) {
            for (const std::vector<std::string>& input :
                 {std::vector<std::string>{"--query", "where is the fox"}, {"--image", "160x120"}, {"--audio", "2"}}) {
                std::vector<std::string> args{"encode", dir.string(), "--tiny"};
                args.insert(args.end(), input.begin(), input.end());
                // This run must come before the variable is set. It is unset again right after the
                // second run, so the next input starts from the normal path.
                const ToolRun now = runTool(args);
                ::setenv(rt::detail::kNoBf16DotVariable, "1", 1);
                const ToolRun old = runTool(args);
                ::unsetenv(rt::detail::kNoBf16DotVariable);
                ASSERT_EQ(now.status, 0);
                ASSERT_EQ(old.status, 0);
                // Widened to double just to fit cosine's second parameter; the values do not
                // change.
                const auto widened = json::parse(old.out).at("vector").get<std::vector<float>>();
                EXPECT_GE(cosine(json::parse(now.out).at("vector").get<std::vector<float>>(), std::vector<double>(widened.begin(), widened.end())),
                          quantised ? 0.999 : 0.9999) << input[0];
            }
        }
        fs::remove_all(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, GeneratedModel,
                         ::testing::Values(Variant{"bf16 student", {}, true, 40}, Variant{"bf16 plain", {"--plain"}, false, 41},
                                           Variant{"4-bit student", {"--bits", "4"}, true, 42},
                                           Variant{"6-bit plain", {"--bits", "6", "--plain"}, false, 43},
                                           Variant{"8-bit student", {"--bits", "8"}, true, 44},
                                           Variant{"8-bit plain", {"--bits", "8", "--plain"}, false, 45}),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             std::string name = info.param.what;
                             // GoogleTest accepts letters, digits and underscores in these names,
                             // so "4-bit student" becomes "4_bit_student". The names must also
                             // stay distinct after the replacement. The cast is needed because
                             // isalnum is undefined for negative char values.
                             for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(GeneratedModelTool, ArgumentsAndSameSeedSameBytes) {
    const fs::path a = fs::temp_directory_path() / ("murnvale-seed-a-" + std::to_string(::getpid()));
    const fs::path b = fs::temp_directory_path() / ("murnvale-seed-b-" + std::to_string(::getpid()));
    generateModelFolder(a, {true, true, 6, 9});
    generateModelFolder(b, {true, true, 6, 9});
    for (const char* name : {"config.json", "model.safetensors", "retrieval_head.safetensors", "tokenizer.json", "student_config.json"})
        EXPECT_EQ(readFile(a / name), readFile(b / name)) << name;
    // Only the last value changes, from 9 to 10, and the weights must differ. This writes over the
    // folder made above, so generating into an existing folder has to work too.
    generateModelFolder(b, {true, true, 6, 10});
    EXPECT_NE(readFile(a / "model.safetensors"), readFile(b / "model.safetensors"));
    // Requires exactly read and write for the owner, with nothing for group or others.
    EXPECT_EQ(fs::status(a / "model.safetensors").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Refused arguments: exit status 1, nothing on stdout.
    for (const auto& args : std::vector<std::vector<std::string>>{{"generate", b.string(), "--bits", "5"},
                                                                  {"generate"},
                                                                  {"encode", a.string(), "--tiny"},
                                                                  {"encode", a.string(), "--tiny", "--query", "a", "--text", "b"},
                                                                  {"encode", a.string(), "--tiny", "--image", "12"},
                                                                  {"encode", (a / "missing").string(), "--tiny", "--query", "a"},
                                                                  {"frobnicate"}}) {
        // Folders a and b exist at this point, so apart from the "missing" row the refusals come
        // from the arguments: an unsupported bit width, no folder, no input, two inputs, an image
        // size without a height, and an unknown command. Status 1 also differs from the -1 that
        // runTool gives when the child did not start.
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.out, "") << args[0];
    }
    fs::remove_all(a);
    fs::remove_all(b);
}

}  // namespace
}  // namespace murnvale
