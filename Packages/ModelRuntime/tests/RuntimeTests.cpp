// The runtime over small generated model folders: loading, the space id, the
// races of loads and unloads around a gated tokenizer, and text and query vectors.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <fstream>
#include <future>
#include <mutex>

#include "Reference.h"
#include "TextEncoderReference.h"
#include "TokenizerFixture.h"
#include "murnvale/modelruntime/AudioFeatures.h"
#include "murnvale/modelruntime/ImagePreprocessing.h"
#include "murnvale/modelruntime/MLXModelRuntime.h"
#include "murnvale/modelruntime/Memory.h"
#include "murnvale/modelruntime/ModelFolderGenerator.h"
#include "murnvale/modelruntime/Prompts.h"
#include "murnvale/modelruntime/Safetensors.h"
#include "murnvale/modelruntime/ThreadPool.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using json::Value;
using rt::DType;
using rt::Tensor;

// A model small enough to generate for each test, with the vocabulary and vector length that the
// tokenizer fixture and the 768-value expectations need. The tests that build references by hand
// rely on its text width of 32.
EmbeddingGemma2Configuration tinyConfig() {
    EmbeddingGemma2Configuration c;
    c.modelType = "embedding_gemma2";
    c.dtype = "bfloat16";
    c.text = rt::testing::tinyText();
    // The full vocabulary keeps the fixture tokenizer's ids and the media tokens from 258880 to
    // 258884 inside the embedding table. The first id past it, 262144, serves the tests of refused
    // tokens.
    c.text.vocabularySize = 262144;
    c.text.embeddingDimension = 768;
    c.vision = rt::testing::tinyVision();
    c.imageToken = 258880;
    c.audioToken = 258881;
    c.videoToken = 258884;
    c.audio = {64, 2, 2, 64};
    return c;
}

// Written into each folder, and decoded again by the test of video with audio to compute the frame
// size and marker count it expects. A patch of 16 pooled by 3 makes one media token cover 48 x 48
// pixels.
Value processor() {
    return {
        {"processor_class", "EmbeddingGemma2Processor"},
        {"image_processor", {{"max_soft_tokens", 280}, {"patch_size", 16}, {"pooling_kernel_size", 3}, {"do_normalize", false}, {"rescale_factor", 0.00392156862745098}}},
        {"video_processor", {{"max_soft_tokens", 140}, {"patch_size", 16}, {"pooling_kernel_size", 3}, {"do_normalize", false},
                             {"rescale_factor", 0.00392156862745098}, {"add_timestamps", false}, {"max_frames", 32}}},
        {"feature_extractor", {{"sampling_rate", 16000}, {"feature_size", 128}, {"fft_length", 512}, {"frame_length", 320},
                               {"hop_length", 160}, {"mel_floor", 0.001}, {"dither", 0.0}, {"preemphasis", 0.0}, {"input_scale_factor", 1.0}}},
    };
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// load can open it. An existing file is replaced.
void writeFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A loadable small folder; `seed` sets the weights.
struct Folder {
    // Owned by this object: the directory goes when the object does, so a folder has to stay in
    // scope until the loads from it have finished.
    fs::path dir;
    // The same tensors as in the weight file, with any edits applied, for references that compute
    // a vector by hand.
    std::map<std::string, Tensor> weights;
    Folder(const std::string& name, unsigned seed, bool student = false, std::function<void(std::map<std::string, Tensor>&)> edit = {}) {
        // The process id keeps test processes running side by side apart, and the name keeps the
        // folders of one process apart. Two live folders of the same name would share a directory.
        dir = fs::temp_directory_path() / ("murnvale-runtime-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        writeFile(dir / "config.json", json::encode(tinyConfig()));
        writeFile(dir / "processor_config.json", json::dump(processor()));
        writeFile(dir / "preprocessor_config.json", "{}");
        writeFile(dir / "tokenizer.json", rt::fixture::readFile("tokenizer.json"));
        writeFile(dir / "tokenizer_config.json", rt::fixture::configJson());
        // Built just to tell the weight generator which parameters the model has; it is not the
        // backbone that a runtime loads.
        EmbeddingGemma2Backbone shape(tinyConfig());
        weights = rt::testing::randomWeights(shape, DType::BF16, seed);
        // The audio parameters come from a generator of their own, for text width 32, and are
        // merged in under their names.
        for (auto& [name, t] : randomAudioWeights(32, tinyConfig().audio, seed)) weights[name] = t;
        // Runs after all weights exist and before they are written, so an edit reaches both the
        // file and the member above.
        if (edit) edit(weights);
        rt::writeSafetensors(dir / "model.safetensors", weights);
        // The student file and its head are what set a distilled model apart from a plain one. The
        // head gets the next seed and small weights, and has no bias.
        if (student) {
            writeFile(dir / "student_config.json",
                      json::dump(Value{{"pooling", "mean"}, {"normalize", true}, {"max_seq_length", 8192}, {"embedding_dimension", 768},
                                       {"retrieval_head", {{"file", "retrieval_head.safetensors"}, {"in_features", 768}, {"out_features", 768}, {"bias", false}}}}));
            rt::writeSafetensors(dir / "retrieval_head.safetensors", {{"weight", rt::testing::randomTensor({768, 768}, DType::F32, seed + 1, -0.05f, 0.05f)}});
        }
    }
    ~Folder() { fs::remove_all(dir); }
};

// Tokenizer builds wait, one by one in call order, until the test opens their gate.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Counts each build since the gate was made, ungated ones too. After one plain load, the next
    // load's build is number 1 and the total to wait for is 2.
    int calls = 0;
    std::set<int> open;
    // Atomic because the test sets it without the lock while a build may read it. Setting it wakes
    // no one: a build already waiting needs its number released.
    std::atomic<bool> gated = false;
    MLXModelRuntime::Options options() {
        MLXModelRuntime::Options o;
        // Decodes the configuration text a folder supplies, so the generated tiny model goes
        // through the same decoding as the rest of the load.
        o.backbone = [](const std::string& data) { return std::make_shared<EmbeddingGemma2Backbone>(json::decode<EmbeddingGemma2Configuration>(data)); };
        // Captures this gate by pointer, so the gate has to outlive the runtime; the tests declare
        // it first.
        o.tokenizer = [this](const std::string& j, const std::string& c) {
            std::unique_lock lock(m);
            // The number is taken under the lock before waiting, and the notification after it
            // wakes a test that waits for the build to arrive.
            const int mine = calls++;
            cv.notify_all();
            // The wait gives up the lock, so several builds can stand here at once and be let go
            // in an order the test picks.
            cv.wait(lock, [&] { return !gated || open.count(mine); });
            return rt::Tokenizer::build(j, c);
        };
        return o;
    }
    // Takes the total number of builds, not how many more are to come. On return, the build with
    // number n - 1 has arrived.
    void waitForCalls(int n) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return calls >= n; });
    }
    // Opens one build by its number. The set remembers it, so a release that comes before the
    // build arrives is not lost.
    void release(int i) {
        std::lock_guard lock(m);
        open.insert(i);
        cv.notify_all();
    }
};

// Turns an outcome into a string that can be compared: empty for success, the message of a
// MurnvaleError, \"cancelled\", or \"other: \" with the text of any other standard exception. The
// separate prefix keeps an unexpected failure from passing for an expected one.
template <class F> std::string message(F&& f) {
    try {
        f();
        return "";
    } catch (const MurnvaleError& e) {
        return e.message();
    } catch (const OperationCancelled&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// Checks the whole path from text to vector against a double-precision model, once without and
// once with the retrieval head. The second round loads over the first in the same runtime, so it
// also covers replacing a model.
TEST(Runtime, TextAndQueryVectorsMatchTheReference) {
    Gate gate;
    MLXModelRuntime runtime(gate.options());
    for (bool student : {false, true}) {
        SCOPED_TRACE(student ? "student" : "plain");
        Folder folder(student ? "student" : "plain", 31, student);
        runtime.load(folder.dir).get();
        const auto space = runtime.spaceID().get();
        ASSERT_TRUE(space.has_value());
        EXPECT_EQ(space->size(), (student ? EmbeddingProfile::studentPipelineVersion : EmbeddingProfile::pipelineVersion).size() + 65);

        const auto ids = runtime.textTokens("hello world", std::string("greeting")).get();
        // The ids have to be those of the document prompt with its title, framed and tokenised by
        // the fixture's tokenizer.
        EXPECT_EQ(ids, rt::EmbeddingGemma2Inputs::text(rt::EmbeddingGemma2Inputs::document("hello world", std::string("greeting")),
                                                       *rt::fixture::tokenizer()));
        const auto v = runtime.encodeText("hello world", std::string("greeting")).get();
        ASSERT_EQ(v.size(), 768u);

        // Reference: embed, encode, mean over positions, head, unit length.
        const auto table = folder.weights.at("language_model.embed_tokens.weight");
        // The scale of the embeddings is the square root of the text width, rounded to bf16 as the
        // model holds it: the root of 32 is about 5.6569 and becomes 5.65625. Leaving out this
        // rounding, or that of each product below, would shift the reference.
        const double s = rt::bf16ToFloat(rt::floatToBf16(std::sqrt(32.0f)));
        rt::testing::Matrix in;
        for (auto id : ids) {
            std::vector<double> row(32);
            for (int c = 0; c < 32; ++c) row[c] = rt::bf16ToFloat(rt::floatToBf16(static_cast<float>(table.at({id, c}) * s)));
            in.push_back(row);
        }
        const auto config = tinyConfig();
        rt::testing::TextReference ref{config.text, folder.weights, "language_model."};
        const auto out = ref.forward(in);
        // The mean runs over all positions, the framing ids included, as the text pooling does.
        std::vector<double> pool(768, 0);
        for (const auto& r : out)
            for (std::size_t c = 0; c < 768; ++c) pool[c] += r[c] / static_cast<double>(out.size());
        if (student) {
            const auto head = rt::readSafetensors(folder.dir / "retrieval_head.safetensors").tensors.at("weight").toFloats();
            // The head is stored by output row, so weight o * 768 + i joins input i to output o.
            std::vector<double> h(768, 0);
            for (std::size_t o = 0; o < 768; ++o)
                for (std::size_t i = 0; i < 768; ++i) h[o] += head[o * 768 + i] * pool[i];
            pool = h;
        }
        // The reference is left unnormalised: the cosine divides by both lengths. A cosine bound
        // is used because the model computes in bf16 and the reference in doubles, so single
        // values differ.
        double dot = 0, a = 0, b = 0;
        for (std::size_t i = 0; i < 768; ++i) dot += v[i] * pool[i], a += v[i] * v[i], b += pool[i] * pool[i];
        EXPECT_NEAR(std::sqrt(a), 1.0, 1e-5);
        EXPECT_GE(dot / std::sqrt(a * b), 0.995);

        // The same input has to give the same bits again, which the later tests rely on when they
        // compare vectors for equality.
        EXPECT_EQ(runtime.encodeText("hello world", std::string("greeting")).get(), v);
        const auto q = runtime.encodeQuery("hello").get();
        EXPECT_EQ(q.space, *space);
        EXPECT_EQ(q.vector.size(), 768u);
    }
}

// Covers the answers of a runtime without a model first, then the limits on tokens and pixels,
// then an output that can't be normalised. The order matters: the not-loaded messages need the
// runtime as it was built.
TEST(Runtime, EmptyRuntimeAndRefusedInputs) {
    Gate gate;
    MLXModelRuntime runtime(gate.options());
    const std::string none = "语义模型未加载";
    EXPECT_EQ(message([&] { runtime.encodeText("a", std::nullopt).get(); }), none);
    EXPECT_EQ(message([&] { runtime.textTokens("a", std::nullopt).get(); }), none);
    EXPECT_EQ(message([&] { runtime.encodeQuery("a").get(); }), none);
    EXPECT_EQ(message([&] { runtime.encodePrepared({2, 1}).get(); }), none);
    EXPECT_FALSE(runtime.spaceID().get().has_value());
    EXPECT_NO_THROW(runtime.unload().get());
    const auto memory = runtime.memory().get();
    EXPECT_EQ(memory.size(), 3u);
    EXPECT_TRUE(memory.count("active") && memory.count("peak") && memory.count("cache"));

    Folder folder("refused", 3);
    runtime.load(folder.dir).get();
    const std::string invalid = "EmbeddingGemma 2 输入超过 8192 tokens 或包含无效 token";
    EXPECT_EQ(message([&] { runtime.encodePrepared({}).get(); }), invalid);
    // 262144 is the size of the vocabulary and so the first id past the table; the next line tries
    // the other side with -1.
    EXPECT_EQ(message([&] { runtime.encodePrepared({2, 262144, 1}).get(); }), invalid);
    EXPECT_EQ(message([&] { runtime.encodePrepared({2, -1, 1}).get(); }), invalid);
    // One id over the limit of 8192 is refused, and the line after it shows that exactly 8192
    // pass.
    EXPECT_EQ(message([&] { runtime.encodePrepared(std::vector<std::int32_t>(8193, 3)).get(); }), invalid);
    EXPECT_EQ(message([&] { runtime.encodePrepared(std::vector<std::int32_t>(8192, 3)).get(); }), "");
    // Visual inputs: the pixel and frame limits, and a grid within the position tables
    // (13440 x 48 is 840 patch columns against 64 table rows).
    const std::string visual = "视觉输入超过 EmbeddingGemma 2 像素或帧数上限";
    const std::int32_t image = 258880, video = 258884;
    struct VisualCase {
        const char* what;
        rt::Shape shape;
        bool asVideo;
        std::vector<std::int32_t> tokens;
        std::string message;
    };
    // Shapes are frames, channels, height and width. A 48 x 48 frame makes one media token, so the
    // accepted cases carry one marker a frame. Some refused ones carry too few markers as well;
    // they still get the message about the shape, so that check comes first.
    const std::vector<VisualCase> visuals = {
        {"48 x 48 image", {1, 3, 48, 48}, false, {2, image, 1}, ""},
        {"two frames as pixels", {2, 3, 48, 48}, false, {2, image, image, 1}, visual},
        {"two frames as video", {2, 3, 48, 48}, true, {2, video, video, 1}, ""},
        {"13440 x 48", {1, 3, 48, 13440}, false, {2, image, 1}, visual},
        {"side not a multiple of 48", {1, 3, 48, 50}, false, {2, image, 1}, visual},
        {"one channel", {1, 1, 48, 48}, false, {2, image, 1}, visual},
        {"three axes", {3, 48, 48}, false, {2, image, 1}, visual},
        {"33 frames", {33, 3, 48, 48}, true, {2, video, 1}, visual},
    };
    for (const auto& c : visuals) {
        const Tensor pixels = Tensor::full(DType::F32, c.shape, 0.5);
        EmbeddingGemma2MediaRows media;
        (c.asVideo ? media.video : media.image) = pixels;
        EXPECT_EQ(message([&] { runtime.encodePrepared(c.tokens, media).get(); }), c.message) << c.what;
    }

    // The pooled text and the final embedding both come back with a batch axis of one.
    const auto named = runtime.diagnosticPrepared({2, 5, 1}).get();
    EXPECT_EQ(named.at("text_pool").shape(), (rt::Shape{1, 768}));
    EXPECT_EQ(named.at("embedding").shape(), (rt::Shape{1, 768}));

    // A zeroed final projection gives a zero vector, which is refused.
    Folder zeroed("zeroed", 3, false, [](auto& w) {
        w["language_model.embedding_projection.weight"] = Tensor::zeros(DType::BF16, {768, 32});
    });
    runtime.load(zeroed.dir).get();
    // A zero vector has no direction and can't be brought to unit length, so the encoding reports
    // an invalid output.
    EXPECT_EQ(message([&] { runtime.encodeText("a", std::nullopt).get(); }), "EmbeddingGemma 2 模型输出无效");
}

// Walks through the ways a load can end while others are under way: committed, overtaken by a
// later load, failed, overtaken by an unload, stopped by its caller. The gate holds a load in the
// middle, at its tokenizer, so that each order is forced and doesn't depend on timing.
TEST(Runtime, LoadsUnloadsAndTheTokenizerGate) {
    Folder a("a", 1), b("b", 2);
    Gate gate;
    MLXModelRuntime runtime(gate.options());
    runtime.load(a.dir).get();
    const auto spaceA = *runtime.spaceID().get();
    const auto vectorA = runtime.encodeText("x", std::nullopt).get();
    // From here on each load stops at its tokenizer until its number is released. The load of A
    // above was build 0.
    gate.gated = true;

    // While B waits at the gate, encodings use A; an overwritten weight file does not
    // leak into B's commit, which uses the bytes it hashed.
    {
        auto loading = runtime.load(b.dir);
        // A total of two builds means that B's build, number 1, has arrived; the runtime still
        // holds A at this point.
        gate.waitForCalls(2);
        EXPECT_EQ(runtime.encodeQuery("q").get().space, spaceA);
        EXPECT_EQ(runtime.encodeText("x", std::nullopt).get(), vectorA);
        // Keeps B's own weights so that they can be put back after the file has been replaced
        // under the running load.
        const std::string original = [&] {
            std::ifstream in(b.dir / "model.safetensors", std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        // Had the load read the file again at its commit, it would now pick up A's weights under
        // the id it computed for B.
        fs::copy_file(a.dir / "model.safetensors", b.dir / "model.safetensors", fs::copy_options::overwrite_existing);
        gate.release(1);
        loading.get();
        const auto spaceB = *runtime.spaceID().get();
        EXPECT_NE(spaceB, spaceA);
        EXPECT_NE(runtime.encodeText("x", std::nullopt).get(), vectorA);
        // With B's file restored, a second runtime loads it undisturbed. Equal ids and equal
        // vectors then prove that the first runtime committed B's original bytes.
        writeFile(b.dir / "model.safetensors", original);
        gate.gated = false;
        Gate fresh;
        MLXModelRuntime other(fresh.options());
        other.load(b.dir).get();
        EXPECT_EQ(*other.spaceID().get(), spaceB);
        EXPECT_EQ(other.encodeText("x", std::nullopt).get(), runtime.encodeText("x", std::nullopt).get());
        gate.gated = true;
    }

    // Load A then load B; either finishing order leaves B committed and A cancelled.
    for (bool aFirst : {true, false}) {
        SCOPED_TRACE(aFirst ? "A finishes first" : "B finishes first");
        // Earlier loads have used up numbers, so the two builds of this round are base and base +
        // 1.
        const int base = gate.calls;
        auto la = runtime.load(a.dir);
        auto lb = runtime.load(b.dir);
        // Both builds have to be standing at the gate before either is let go; otherwise the
        // finishing order would be left to chance.
        gate.waitForCalls(base + 2);
        // With A first, build base goes on and A finds itself overtaken; with B first, B commits
        // and A finishes later without undoing it.
        gate.release(aFirst ? base : base + 1);
        if (aFirst) EXPECT_EQ(message([&] { la.get(); }), "cancelled");
        else lb.get();
        gate.release(aFirst ? base + 1 : base);
        if (aFirst) lb.get();
        else EXPECT_EQ(message([&] { la.get(); }), "cancelled");
        // What counts is the order of the calls, not of the finishes: the directory is B's in both
        // rounds.
        EXPECT_EQ(*runtime.directory().get(), b.dir);
    }

    // A failed second load keeps the first.
    const auto spaceB = *runtime.spaceID().get();
    // The missing file fails the load before it gets to the tokenizer. The gate is still on and no
    // number is released here, so a load that got that far would block.
    fs::remove(a.dir / "preprocessor_config.json");
    EXPECT_TRUE(message([&] { runtime.load(a.dir).get(); }).starts_with("other: "));
    EXPECT_EQ(*runtime.spaceID().get(), spaceB);

    // Unload while a load waits: the load is cancelled and the runtime stays empty.
    {
        // The load is still uncommitted when the unload completes. Releasing its build afterwards
        // lets it run on, and it has to notice that it was overtaken and not bring a model back.
        const int base = gate.calls;
        auto lb = runtime.load(b.dir);
        gate.waitForCalls(base + 1);
        runtime.unload().get();
        gate.release(base);
        EXPECT_EQ(message([&] { lb.get(); }), "cancelled");
        EXPECT_FALSE(runtime.spaceID().get().has_value());
    }

    // A stop requested before the digest ends the load.
    std::stop_source stop;
    // Requested before the load is called, and nothing releases the gate for it: the load has to
    // notice the stop before the tokenizer, or the wait for its result wouldn't end.
    stop.request_stop();
    EXPECT_EQ(message([&] { runtime.load(b.dir, stop.get_token()).get(); }), "cancelled");
}

}  // namespace
}  // namespace murnvale

namespace murnvale {
namespace {

// A repeatable picture without padding, three bytes a pixel. Byte i is (i * 7 + seed * 31) % 251,
// so seed 1 starts 31, 38, 45, and another seed gives a picture of the same size with other
// content.
DecodedImage gradient(std::uint32_t w, std::uint32_t h, int seed) {
    DecodedImage image;
    image.width = w;
    image.height = h;
    image.rowStride = w * 3;
    image.pixels.resize(image.rowStride * h);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>((i * 7 + seed * 31) % 251);
    return image;
}

TEST(Runtime, ImageAndVideoVectors) {
    Folder folder("media", 5);
    Gate gate;
    MLXModelRuntime runtime(gate.options());
    // Without a model, the missing model is what both media calls report.
    EXPECT_EQ(message([&] { runtime.encodeImage(gradient(8, 8, 1)).get(); }), "语义模型未加载");
    EXPECT_EQ(message([&] { runtime.encodeVideo({gradient(8, 8, 1)}, {0}).get(); }), "语义模型未加载");
    runtime.load(folder.dir).get();

    const auto image = runtime.encodeImage(gradient(40, 30, 1)).get();
    ASSERT_EQ(image.size(), 768u);
    // Equal pictures give equal bits, and the next line makes sure that the content matters: two
    // pictures of one size must not share a vector.
    EXPECT_EQ(runtime.encodeImage(gradient(40, 30, 1)).get(), image);
    EXPECT_NE(runtime.encodeImage(gradient(40, 30, 2)).get(), image);

    // Frames follow the first frame's size; timestamps must be finite and not negative.
    const auto video = runtime.encodeVideo({gradient(40, 30, 1), gradient(20, 50, 2)}, {0.0, 1.5}).get();
    ASSERT_EQ(video.size(), 768u);
    // Minus zero compares equal to zero, so it isn't negative; a check on the sign bit would
    // refuse it.
    EXPECT_EQ(message([&] { runtime.encodeVideo({gradient(40, 30, 1)}, {-0.0}).get(); }), "");
    const std::string refused = "视频输入需要 1–32 帧及有效的对应时间戳";
    // Each row breaks one condition: the count below 1, the count above 32, timestamps that don't
    // match the frames, a negative time, a time that isn't finite.
    struct Case {
        const char* what;
        std::size_t frames;
        std::vector<double> timestamps;
    } cases[] = {{"no frames", 0, {}},
                 {"33 frames", 33, std::vector<double>(33, 0)},
                 {"one timestamp short", 2, {0}},
                 {"negative", 1, {-1}},
                 {"not finite", 1, {std::nan("")}}};
    for (const auto& c : cases) {
        std::vector<DecodedImage> frames(c.frames, gradient(8, 8, 1));
        EXPECT_EQ(message([&] { runtime.encodeVideo(frames, c.timestamps).get(); }), refused) << c.what;
    }
}

}  // namespace
}  // namespace murnvale

namespace murnvale {
namespace {

// Twelve calls from four threads have to give the vector of a single quiet call, bit for bit.
TEST(Runtime, CallsFromManyThreadsAreSerialised) {
    Folder folder("threads", 6);
    Gate gate;
    MLXModelRuntime runtime(gate.options());
    runtime.load(folder.dir).get();
    const auto expected = runtime.encodeText("same text", std::nullopt).get();
    std::vector<std::future<std::vector<float>>> results;
    std::vector<std::thread> callers;
    std::mutex m;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            for (int j = 0; j < 3; ++j) {
                // Called outside the lock, so that the threads really do hand in work at the same
                // time; the lock guards just the shared list.
                auto f = runtime.encodeText("same text", std::nullopt);
                std::lock_guard lock(m);
                results.push_back(std::move(f));
            }
        });
    // The results are read without the lock, which is sound once the threads that push to it have
    // been joined.
    for (auto& t : callers) t.join();
    for (auto& f : results) EXPECT_EQ(f.get(), expected);
}

}  // namespace
}  // namespace murnvale

namespace murnvale {
namespace {

// Depends on nothing but the index, so a shorter signal is the beginning of a longer one. Its
// values stay within 0.4.
std::vector<float> samples(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(0.3 * std::sin(i * 0.05) + 0.1 * std::cos(i * 0.011));
    return s;
}

// Tokenises the whole string in one go and puts id 2 in front and id 1 behind. Passing the
// sections joined matters: a space between two of them becomes part of the ids.
std::vector<std::int32_t> framed(const std::string& joined) {
    std::vector<std::int32_t> ids{2};
    for (auto id : rt::fixture::tokenizer()->encode(joined)) ids.push_back(id);
    ids.push_back(1);
    return ids;
}

std::string times(const std::string& s, std::int64_t n) {
    std::string out;
    for (std::int64_t i = 0; i < n; ++i) out += s;
    return out;
}

// Rebuilds the ids and mel rows that the audio operation should make, and compares its vector with
// the prepared call on them. A wrong number of markers or a missing frame token would change the
// bits.
TEST(Runtime, AudioVectorsAndTheirMarkers) {
    Folder folder("audio", 8);
    Gate gate;
    MLXModelRuntime runtime(gate.options());
    runtime.load(folder.dir).get();
    // The vector equals the prepared forward of the ids the operation must build.
    struct Case {
        const char* what;
        std::size_t samples;
        // One marker stands for up to four mel frames, rounded up: (validFrames + 3) / 4. The 25
        // markers of one second therefore mean 97 to 100 valid frames, and the 750 of 30 s mean
        // 2997 to 3000.
        std::int64_t markers;
    } cases[] = {{"161 samples, one frame", 161, 1}, {"1 s", 16000, 25}, {"30 s", 480000, 750}};
    for (const auto& c : cases) {
        const auto s = samples(c.samples);
        const auto p = rt::AudioFeatures::prepare(s);
        EXPECT_EQ((p.validFrames + 3) / 4, c.markers) << c.what;
        EmbeddingGemma2MediaRows media;
        media.audio = p.mel;
        media.audioValidFrames = p.validFrames;
        const auto v = runtime.encodeAudio(s).get();
        EXPECT_EQ(v, runtime.encodePrepared(framed("<|audio>" + times("<|audio|>", c.markers) + "<audio|>"), media).get()) << c.what;
    }
    // Samples past 30 s are not used.
    auto longer = samples(480000);
    // 480000 samples are 30 s at 16 kHz. The 20000 appended ones are loud and unlike the signal,
    // so using any of them would alter the vector.
    longer.resize(500000, 0.9f);
    EXPECT_EQ(runtime.encodeAudio(longer).get(), runtime.encodeAudio(samples(480000)).get());
    EXPECT_EQ(message([&] { runtime.encodeAudio(samples(160)).get(); }), "音频需要至少 161 个有效 16 kHz PCM 样本");

    // Media features of the backbone, by kind.
    const auto p = rt::AudioFeatures::prepare(samples(16000));
    // The 48 x 48 picture gives one vision row and the second of sound 25 audio rows, each of the
    // text model's width of 32.
    const auto both = runtime.diagnosticMediaFeatures(Tensor::full(DType::F32, {1, 3, 48, 48}, 0.5), p.mel, p.validFrames).get();
    EXPECT_EQ(both.at("vision").shape(), (rt::Shape{1, 32}));
    EXPECT_EQ(both.at("audio").shape(), (rt::Shape{25, 32}));
    // An input left out leaves its name out of the result, instead of giving an empty tensor.
    EXPECT_EQ(runtime.diagnosticMediaFeatures(std::nullopt, p.mel).get().count("vision"), 0u);
}

// Builds the expected input from the public pieces, then checks how the picture and sound sections
// are joined for each kind of model.
TEST(Runtime, VideoWithAudioJoinsTheSectionsByModelKind) {
    const std::vector<DecodedImage> frames{gradient(40, 30, 1), gradient(60, 20, 2)};
    const auto audio = samples(8000);
    const auto p = rt::AudioFeatures::prepare(audio);
    for (bool student : {true, false}) {
        SCOPED_TRACE(student ? "student" : "plain");
        Folder folder(student ? "video-student" : "video-plain", 9, student);
        Gate gate;
        MLXModelRuntime runtime(gate.options());
        runtime.load(folder.dir).get();
        // The size comes from the first frame alone, 40 x 30, and both frames are then scaled to
        // it; t is the number of video markers that one frame of this size needs.
        const auto size = json::decode<EmbeddingGemma2Processor>(json::dump(processor())).video.size({40, 30});
        const auto t = json::decode<EmbeddingGemma2Processor>(json::dump(processor())).video.tokens(size);
        EmbeddingGemma2MediaRows media;
        // Joined along the frame axis, so the two frames become one tensor in their order.
        media.video = rt::concat({rt::EmbeddingGemma2ImageProcessor::pixels(frames[0], size), rt::EmbeddingGemma2ImageProcessor::pixels(frames[1], size)}, 0);
        media.audio = p.mel;
        media.audioValidFrames = p.validFrames;
        // Each frame has its own group of t markers between image delimiters, and the two groups
        // follow each other without a gap.
        const std::string groups = times("<|image>" + times("<|video|>", t) + "<image|>", 2);
        const std::string section = "<|audio>" + times("<|audio|>", (p.validFrames + 3) / 4) + "<audio|>";
        const auto v = runtime.encodeVideo(frames, {0, 1}, audio).get();
        // A student joins the sections directly, a plain model with one space.
        EXPECT_EQ(v, runtime.encodePrepared(framed(groups + (student ? "" : " ") + section), media).get());
        // The other way of joining has to give another vector; without this line the comparison
        // above could pass even if the space made no difference.
        EXPECT_NE(v, runtime.encodePrepared(framed(groups + (student ? " " : "") + section), media).get());
    }
}

TEST(Runtime, DiagnosticVideoAndOperationsWithoutModel) {
    Gate gate;
    MLXModelRuntime runtime(gate.options());
    // Named by process id and placed outside the model folder, so the test has to remove it
    // itself.
    const fs::path out = fs::temp_directory_path() / ("murnvale-diagnostic-" + std::to_string(::getpid()) + ".safetensors");
    const Tensor video = Tensor::full(DType::F32, {1, 3, 48, 48}, 0.25);
    const std::string none = "语义模型未加载";
    // Calls on an empty runtime. The one with 40 frames would also be refused for its count, so it
    // shows that the missing model is reported first.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"encodeAudio", [&] { runtime.encodeAudio(samples(16000)).get(); }},
        {"encodeVideo with 40 frames", [&] { runtime.encodeVideo(std::vector<DecodedImage>(40, gradient(8, 8, 1)), std::vector<double>(40, 0)).get(); }},
        {"diagnosticPrepared", [&] { runtime.diagnosticPrepared({2, 1}).get(); }},
        {"diagnosticMediaFeatures", [&] { runtime.diagnosticMediaFeatures(video, std::nullopt).get(); }},
        {"diagnosticVideo", [&] { runtime.diagnosticVideo({2, 258884, 1}, video, out).get(); }},
    };
    for (const auto& [what, op] : operations) EXPECT_EQ(message(op), none) << what;

    Folder folder("diagnostic", 10);
    runtime.load(folder.dir).get();
    runtime.diagnosticVideo({2, 258884, 1}, video, out).get();
    const auto written = rt::readSafetensors(out);
    // One tensor is written, with a row of 768 values for each of the three ids: the hidden states
    // before pooling.
    EXPECT_EQ(written.tensors.size(), 1u);
    EXPECT_EQ(written.tensors.at("projected_hidden").shape(), (rt::Shape{1, 3, 768}));
    // Read and write for the owner and nothing for others, checked over all permission bits.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Removed before the refused calls, so that the check at the end can tell that they wrote
    // nothing.
    fs::remove(out);
    // Ids outside the table are refused here too, not looked up.
    for (std::int32_t id : {262144, -1})
        EXPECT_EQ(message([&] { runtime.diagnosticVideo({2, id, 1}, video, out).get(); }), "EmbeddingGemma 2 输入超过 8192 tokens 或包含无效 token");
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace murnvale

namespace murnvale {
namespace {

// Holds the worker at each pause of an encoding until the test lets that many through.
struct PauseGate {
    std::mutex m;
    std::condition_variable cv;
    // The number of pauses reached since the gate was made; tests compare it with earlier readings
    // and don't reset it.
    int reached = 0;
    // Large enough to hold nothing, so a runtime pauses freely until a test sets a limit.
    int allowed = 1 << 30;
    // Runs on the worker and blocks it while its pause number is above the limit. After 7 pauses,
    // allow(7) holds the worker at its eighth, and allow(8) lets that one go and holds the ninth.
    void paused() {
        std::unique_lock lock(m);
        ++reached;
        cv.notify_all();
        cv.wait(lock, [&] { return reached <= allowed; });
    }
    void waitFor(int n) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return reached >= n; });
    }
    // The limit is a total, not a number of further pauses, and may be lowered as well: allow(0)
    // holds the next pause whatever the count.
    void allow(int n) {
        std::lock_guard lock(m);
        allowed = n;
        cv.notify_all();
    }
};

// A loaded runtime whose encodings stop at each pause that `pauses` holds.
struct PausingRuntime {
    // The order of these members matters. The runtime comes last, so the folder and both gates
    // exist when it is built and its options capture them, and it is destroyed before them.
    Folder folder;
    Gate tokenizers;
    PauseGate pauses;
    MLXModelRuntime runtime;
    // options() may be called in the initialiser because the members it uses are declared above
    // the runtime. The load has finished when the constructor returns.
    PausingRuntime(const std::string& name, unsigned seed) : folder(name, seed), runtime(options()) { runtime.load(folder.dir).get(); }
    MLXModelRuntime::Options options() {
        // Extends the gate's options instead of starting anew, since the backbone and tokenizer
        // factories are set there. The callback holds a pointer to this object, which must not
        // move.
        MLXModelRuntime::Options o = tokenizers.options();
        o.onPause = [this] { pauses.paused(); };
        return o;
    }
    int reached() {
        std::lock_guard lock(pauses.m);
        return pauses.reached;
    }
};

// Shows two rules of the queue: a query may pass encodings, even one already under way, but no
// read passes an unload that was called before it.
TEST(Runtime, ShortReadsGoAheadOfEncodingsButNotOfModelChanges) {
    PausingRuntime paused("pauses", 9);
    MLXModelRuntime& runtime = paused.runtime;
    PauseGate& pauses = paused.pauses;
    const std::vector<DecodedImage> frames(4, gradient(40, 30, 3));
    const std::vector<double> times{0, 1, 2, 3};
    // The undisturbed answers; being overtaken or paused must not change a bit of them.
    const auto query = runtime.encodeQuery("a query").get();
    const auto video = runtime.encodeVideo(frames, times).get();

    // The query runs at the video's first pause, while the video waits at a later one.
    pauses.allow(0);
    const int before = paused.reached();
    auto running = runtime.encodeVideo(frames, times);
    pauses.waitFor(before + 1);
    auto overtaking = runtime.encodeQuery("a query");
    auto queued = runtime.encodeVideo(frames, times);
    // Lets exactly one pause through. The query has to be answered there, because the video holds
    // again at pause before + 2.
    pauses.allow(before + 1);
    const bool inTime = overtaking.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Opens the gate before the assertion can leave the test; otherwise the held worker would keep
    // the runtime from being torn down.
    if (!inTime) pauses.allow(1 << 30);
    ASSERT_TRUE(inTime) << "the query waited for the whole video";
    const auto answered = overtaking.get();
    EXPECT_EQ(answered.space, query.space);
    EXPECT_EQ(answered.vector, query.vector);
    // The video is still unfinished, so the query didn't just wait for it to end.
    EXPECT_NE(running.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    // Reads called after an unload wait for it, even though the encodings before it run first.
    auto unloading = runtime.unload();
    // Both reads are called after the unload while the worker is still held, so the queue contains
    // all of them when the gate opens.
    auto late = runtime.encodeQuery("a query");
    auto space = runtime.spaceID();
    pauses.allow(1 << 30);
    EXPECT_EQ(running.get(), video);
    EXPECT_EQ(queued.get(), video);
    unloading.get();
    EXPECT_EQ(message([&] { late.get(); }), "语义模型未加载");
    EXPECT_FALSE(space.get().has_value());
}

}  // namespace
}  // namespace murnvale

namespace murnvale {
namespace {

// Turns a completion into a blocking call: waits for the callback, then takes the value, or lets
// take() throw the error the call ended with. The promise is captured by reference, which holds
// because this function stays until the callback has come.
template <class T> T waited(const Deferred<T>& done) {
    std::promise<void> arrived;
    done.onComplete([&] { arrived.set_value(); });
    arrived.get_future().wait();
    // There is no value to return for void, yet take() still has to be called for its error.
    if constexpr (std::is_void_v<T>) done.take();
    else return done.take();
}
// The value or the error a call hands to its completion.
template <class T> T completed(const std::function<void(Deferred<T>)>& call) {
    Deferred<T> done;
    call(done);
    return waited(done);
}

// Each operation is run through both of its forms, and the vectors have to be equal. Errors of an
// empty runtime, of refused input and of an overtaken load have to arrive through the completion
// too, not at the call.
TEST(Runtime, CompletionsAnswerAsTheFuturesDo) {
    Folder folder("completions", 7);
    Gate gate;
    MLXModelRuntime runtime(gate.options());
    using Vector = std::vector<float>;
    EXPECT_EQ(message([&] { completed<Vector>([&](auto d) { runtime.encodeText("x", std::nullopt, d); }); }), "语义模型未加载");
    // The completion of a load carries the space id, the same one the runtime reports afterwards.
    const std::string space = completed<std::string>([&](auto d) { runtime.load(folder.dir, d); });
    EXPECT_EQ(space, runtime.spaceID().get());

    const auto tone = samples(4000);
    struct Case {
        const char* what;
        std::function<Vector()> future;
        std::function<void(Deferred<Vector>)> completion;
    } cases[] = {
        {"text", [&] { return runtime.encodeText("a river", std::string("Notes")).get(); },
         [&](auto d) { runtime.encodeText("a river", std::string("Notes"), d); }},
        {"image", [&] { return runtime.encodeImage(gradient(40, 30, 1)).get(); },
         [&](auto d) { runtime.encodeImage(gradient(40, 30, 1), d); }},
        {"audio", [&] { return runtime.encodeAudio(tone).get(); }, [&](auto d) { runtime.encodeAudio(tone, d); }},
        {"video", [&] { return runtime.encodeVideo({gradient(40, 30, 1)}, {0}, tone).get(); },
         [&](auto d) { runtime.encodeVideo({gradient(40, 30, 1)}, {0}, tone, d); }},
    };
    for (const Case& c : cases) EXPECT_EQ(completed<Vector>(c.completion), c.future()) << c.what;
    const auto query = completed<MLXModelRuntime::QueryVector>([&](auto d) { runtime.encodeQuery("river", d); });
    EXPECT_EQ(query.space, space);
    EXPECT_EQ(query.vector, runtime.encodeQuery("river").get().vector);
    EXPECT_EQ(message([&] { completed<Vector>([&](auto d) { runtime.encodeVideo({}, {}, std::nullopt, d); }); }),
              "视频输入需要 1–32 帧及有效的对应时间戳");

    // A load overtaken by an unload completes with the cancellation, and the runtime stays empty.
    gate.gated = true;
    Deferred<std::string> overtaken;
    runtime.load(folder.dir, overtaken);
    // The first load was build 0, so a total of two means this load stands at the gate as build 1.
    gate.waitForCalls(2);
    // The unload completes while the load is still held, so the load finds itself overtaken as
    // soon as its build is released.
    completed<void>([&](auto d) { runtime.unload(d); });
    gate.release(1);
    EXPECT_EQ(message([&] { waited(overtaken); }), "cancelled");
    EXPECT_FALSE(runtime.spaceID().get());
}

// A vector computed in a shared forward against the same input's alone:
// equal within the kernels' tolerance; true when equal bit for bit.
bool answersAsAlone(const std::vector<float>& v, const std::vector<float>& alone) {
    EXPECT_EQ(v.size(), alone.size());
    // Leaves before the loop, which indexes both vectors by the size of the first.
    if (v.size() != alone.size()) return false;
    double dot = 0, worst = 0;
    for (std::size_t c = 0; c < v.size(); ++c) dot += v[c] * alone[c], worst = std::max<double>(worst, std::abs(v[c] - alone[c]));
    EXPECT_GE(dot, 0.9999);
    EXPECT_LE(worst, 2e-3);
    return v == alone;
}

TEST(Runtime, TextsQueuedTogetherShareForwardsAndAnswerAsAlone) {
    PausingRuntime paused("batch", 17);
    MLXModelRuntime& runtime = paused.runtime;
    PauseGate& pauses = paused.pauses;
    auto reached = [&] { return paused.reached(); };
    // Lengths that fall into different forwards (a forward takes sequences of at
    // least three quarters of its longest), a repeat, and a text cut to the
    // sequence limit, which runs alone.
    std::string tooLong;
    // Far more words than the limit of 8192 tokens allows.
    for (int i = 0; i < 9000; ++i) tooLong += "river ";
    const std::vector<std::string> texts{"the mill by the river", "a heron waits in the reeds at dawn", "the mill by the river",
                                         tooLong, "stone",
                                         "the old stone bridge over the quiet water and the lake house beyond it", "the quiet lake house",
                                         "reeds"};
    std::vector<std::vector<float>> alone(texts.size());
    std::vector<std::string> aloneErrors;
    int pausesAlone = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const int before = reached();
        // Errors are kept next to the vectors, so that the queued run is held to the same outcome
        // for each text, whichever it is.
        aloneErrors.push_back(message([&] { alone[i] = runtime.encodeText(texts[i], std::string("notes")).get(); }));
        pausesAlone += reached() - before;
    }
    const auto query = runtime.encodeQuery("a query").get();
    const DecodedImage picture = gradient(40, 30, 3);
    // The pauses of one image are measured here so that they can be taken out of the shared count
    // later.
    int imagePauses = reached();
    runtime.encodeImage(picture).get();
    imagePauses = reached() - imagePauses;

    // The worker holds at an image's first pause while the texts queue behind
    // it (one through a completion), with a query among them that goes ahead.
    pauses.allow(reached());
    auto image = runtime.encodeImage(picture);
    const int held = reached() + 1;
    pauses.waitFor(held);
    std::vector<std::future<std::vector<float>>> queued;
    for (const auto& t : texts) queued.push_back(runtime.encodeText(t, std::string("notes")));
    Deferred<std::vector<float>> completion;
    // Repeats a text already queued twice, so a completion and futures may end up in one forward
    // and each still has to get its own answer.
    runtime.encodeText(texts[2], std::string("notes"), completion);
    auto overtaking = runtime.encodeQuery("a query");
    pauses.allow(1 << 30);
    EXPECT_EQ(overtaking.get().vector, query.vector);
    image.get();

    bool sameBits = true;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].substr(0, 40));
        std::vector<float> v;
        EXPECT_EQ(message([&] { v = queued[i].get(); }), aloneErrors[i]);
        if (!aloneErrors[i].empty()) continue;
        // The comparison stands on the left of the &&, so its checks run for each text even after
        // one has differed in bits.
        sameBits = answersAsAlone(v, alone[i]) && sameBits;
    }
    EXPECT_EQ(waited(completion), alone[2]);
    // Fewer forwards than texts: each forward pauses twice a layer.
    const int pausesTogether = reached() - held - (imagePauses - 1);
    EXPECT_LT(pausesTogether, pausesAlone);
    // Printed and not asserted: a shared forward may differ in the last bits, within the tolerance
    // checked above.
    std::printf("%d pauses queued, %d alone; the queued texts %s the bits of each alone\n", pausesTogether, pausesAlone,
                sameBits ? "keep" : "differ from");
}

// A text or a shot handed in ahead asks its hold when its turn comes, not
// when it is called: held, it never starts and fails as held back, while the
// ones queued with it answer as alone.
TEST(Runtime, HeldEncodingsNeverStartAndTheOthersAnswerAsAlone) {
    PausingRuntime paused("held", 19);
    MLXModelRuntime& runtime = paused.runtime;
    PauseGate& pauses = paused.pauses;
    using Encode = std::function<void(Deferred<std::vector<float>>, EncodingHold)>;
    const std::string text = "the mill by the river";
    const std::vector<DecodedImage> frames{gradient(40, 30, 1), gradient(40, 30, 2)};
    // Wraps both kinds of call in one signature, so the steps below run unchanged for a text and
    // for a shot with two frames.
    struct Kind {
        const char* what;
        Encode encode;
    } kinds[] = {
        {"text", [&](Deferred<std::vector<float>> done, EncodingHold hold) { runtime.encodeText(text, std::string("notes"), done, hold); }},
        {"shot", [&](Deferred<std::vector<float>> done, EncodingHold hold) { runtime.encodeVideo(frames, {0, 1}, std::nullopt, done, hold); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        Deferred<std::vector<float>> first;
        // Passes an empty hold, which counts as permission to start.
        kind.encode(first, {});
        const auto alone = waited(first);

        pauses.allow(paused.reached());
        auto image = runtime.encodeImage(gradient(40, 30, 3));
        pauses.waitFor(paused.reached() + 1);
        // Starts out false and is set after the calls: a hold asked at the call would answer no
        // and let the encoding run, so the exception below proves that it was asked later.
        std::atomic<bool> holding{false};
        std::atomic<int> asked{0};
        Deferred<std::vector<float>> plain, held, free;
        kind.encode(plain, {});
        kind.encode(held, [&] {
            ++asked;
            return holding.load();
        });
        // A hold that answers no must act like none at all, and its vector has to be the one
        // computed alone.
        kind.encode(free, [] { return false; });
        holding = true;
        pauses.allow(1 << 30);
        image.get();

        EXPECT_EQ(waited(plain), alone);
        EXPECT_EQ(waited(free), alone);
        EXPECT_THROW(waited(held), EncodingHeldBack);
        // Asked once, and not again for a second try after it has said to wait.
        EXPECT_EQ(asked.load(), 1);
    }
}

// A layer whose product, on the idle-class pool and while armed, waits until
// released in every chunk an idle worker takes: the encoding cannot leave it,
// as when the machine's other work leaves the idle class no core. Elsewhere it
// is the layer it wraps.
class HeldProduct final : public rt::UnaryLayer {
public:
    // The wrapped module has to be a UnaryLayer; the cast gives null for any other kind, and
    // forward would then have nothing to call.
    explicit HeldProduct(std::shared_ptr<rt::Module> wrapped) : wrapped_(std::dynamic_pointer_cast<rt::UnaryLayer>(std::move(wrapped))) {}
    std::string typeName() const override { return "HeldProduct"; }
    rt::Tensor forward(const rt::Tensor& x) const override {
        // Both conditions are needed: the query runs through this same layer on the ordinary pool
        // and must pass while the encoding is stuck.
        if (armed && rt::ThreadPool::current().isBackground())
            rt::parallelFor(64, [&](std::int64_t, std::int64_t) {
                // Asks for the scheduling policy of the calling thread. A thread outside the idle
                // class that takes a chunk returns at once, so just the idle workers get stuck.
                if (::sched_getscheduler(0) != SCHED_IDLE) return;
                std::unique_lock lock(m);
                ++held;
                changed.notify_all();
                // The flag stays set once released, so chunks that start later pass without
                // stopping.
                changed.wait(lock, [&] { return released; });
            });
        // The wait comes first and computes nothing, so the product itself is that of the wrapped
        // layer.
        return wrapped_->forward(x);
    }
    // Returns once at least one idle worker is stuck, which means the encoding is inside this
    // layer.
    void waitUntilHeld() {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return held > 0; });
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        changed.notify_all();
    }
    std::atomic<bool> armed{false};

private:
    std::shared_ptr<rt::UnaryLayer> wrapped_;
    // Mutable, like the two below it, because forward is const and still has to lock and count.
    mutable std::mutex m;
    mutable std::condition_variable changed;
    mutable int held = 0;
    bool released = false;
};

// The encoding is stuck inside one layer and can't reach its next regular pause, so the query has
// to be answered by the thread that waits for the product.
TEST(Runtime, AQueryIsAnsweredInsideAnIdleClassLayerThatCannotEnd) {
    Folder folder("inside", 29);
    Gate tokenizers;
    std::shared_ptr<EmbeddingGemma2Backbone> backbone;
    std::atomic<int> pauses{0};
    MLXModelRuntime::Options options = tokenizers.options();
    // Keeps a second pointer to the backbone the runtime is given, which is how the test gets at a
    // layer inside it after the load.
    options.backbone = [&](const std::string& data) {
        backbone = std::make_shared<EmbeddingGemma2Backbone>(json::decode<EmbeddingGemma2Configuration>(data));
        return backbone;
    };
    options.onPause = [&] { ++pauses; };
    MLXModelRuntime runtime(options);
    runtime.load(folder.dir).get();
    auto mlp = backbone->child("language_model")->child("layers")->child("0")->child("mlp");
    auto held = std::make_shared<HeldProduct>(mlp->child("down_proj"));
    // Swapped in while no encoding runs. The layer isn't armed yet, so the vectors taken next are
    // the normal ones.
    mlp->replaceChild("down_proj", held);
    runtime.setBackground(true);
    const std::string text = "the mill by the river and the heron in the reeds";
    // Taken in the background class too, so the later comparison differs in nothing but the held
    // product.
    const auto alone = runtime.encodeText(text, std::nullopt).get();
    const auto query = runtime.encodeQuery("a mill").get();

    held->armed = true;
    auto running = runtime.encodeText(text, std::nullopt);
    held->waitUntilHeld();
    const int before = pauses.load();
    auto overtaking = runtime.encodeQuery("a mill");
    const bool answered = overtaking.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Both readings are taken before the release, after which the encoding runs on, pauses more
    // often and may finish.
    const int after = pauses.load();
    const bool encodingRunning = running.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    // Released before the assertion can leave the test; a worker stuck in the layer would block
    // the teardown.
    held->release();
    ASSERT_TRUE(answered) << "the query waited for the layer's held product";
    EXPECT_TRUE(encodingRunning);
    // Answered at the one pause inside the held product, not at a later one.
    EXPECT_EQ(after, before + 1);
    EXPECT_EQ(overtaking.get().vector, query.vector);
    EXPECT_EQ(running.get(), alone);
}

// Images and audio windows queued together share the text model's forwards
// (images of one size also the vision tower's pass) and each answers as if
// alone, errors included; one handed in with a hold that says wait never
// starts. A text holds the worker while they queue, with a query among them
// that still goes ahead.
TEST(Runtime, MediaQueuedTogetherShareForwardsAndAnswerAsAlone) {
    PausingRuntime paused("media-batch", 29);
    MLXModelRuntime& runtime = paused.runtime;
    PauseGate& pauses = paused.pauses;
    auto reached = [&] { return paused.reached(); };
    // Scales the common signal, so that windows of one length can still have different content.
    auto tone = [](std::size_t n, float gain) {
        auto s = samples(n);
        for (auto& v : s) v *= gain;
        return s;
    };
    using Encode = std::function<void(Deferred<std::vector<float>>, EncodingHold)>;
    // The returned call owns its copy of the picture, as it is run twice: once alone and once in
    // the queue.
    auto image = [&](DecodedImage picture) -> Encode {
        return [&runtime, picture](Deferred<std::vector<float>> done, EncodingHold hold) { runtime.encodeImage(picture, done, hold); };
    };
    auto audio = [&](std::vector<float> sound) -> Encode {
        return [&runtime, sound](Deferred<std::vector<float>> done, EncodingHold hold) { runtime.encodeAudio(sound, done, hold); };
    };
    struct Kind {
        const char* what;
        std::vector<Encode> encodes;  // the last is held back
    } kinds[] = {
        {"images: three of one size, a repeat, two of other sizes",
         {image(gradient(40, 30, 1)), image(gradient(40, 30, 2)), image(gradient(40, 30, 1)), image(gradient(40, 30, 4)),
          image(gradient(20, 50, 5)), image(gradient(200, 150, 6)), image(gradient(40, 30, 7))}},
        {"audio: windows of one length and of others, one too short",
         {audio(tone(16000, 1)), audio(tone(16000, 0.5f)), audio(tone(20000, 0.8f)), audio(tone(160, 1)), audio(tone(4000, 1)),
          audio(tone(16000, 0.7f))}},
        // Long enough that each alone already fills the products' wide rows, where the kernels can keep the bits.
        {"audio: 30 s windows", {audio(tone(480000, 1)), audio(tone(480000, 0.6f)), audio(tone(480000, 0.3f))}},
    };
    const std::string text = "the mill by the river";
    const auto query = runtime.encodeQuery("a query").get();
    // The pauses of the text that will hold the worker, needed later to take its share out of the
    // count.
    int textPauses = reached();
    runtime.encodeText(text, std::nullopt).get();
    textPauses = reached() - textPauses;

    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        const std::size_t n = kind.encodes.size();
        std::vector<std::vector<float>> alone(n);
        std::vector<std::string> aloneErrors(n);
        int pausesAlone = 0;
        // Leaves out the last request, since it isn't meant to run and has no answer to compare
        // with.
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const int before = reached();
            Deferred<std::vector<float>> done;
            kind.encodes[i](done, {});
            aloneErrors[i] = message([&] { alone[i] = waited(done); });
            pausesAlone += reached() - before;
        }

        pauses.allow(reached());
        auto holding = runtime.encodeText(text, std::nullopt);
        const int held = reached() + 1;
        pauses.waitFor(held);
        std::vector<Deferred<std::vector<float>>> queued(n);
        std::atomic<int> asked{0};
        for (std::size_t i = 0; i < n; ++i) {
            EncodingHold hold;
            // The last request's hold says wait each time it is asked and counts the calls. Of the
            // others, those with an odd index get a hold that says go and those with an even index
            // get none, so both forms meet in one batch.
            if (i + 1 == n) hold = [&] { return ++asked > 0; };
            else if (i % 2) hold = [] { return false; };
            kind.encodes[i](queued[i], hold);
        }
        auto overtaking = runtime.encodeQuery("a query");
        // By now the whole group and the query are queued, so the worker sees them together when
        // it goes on.
        pauses.allow(1 << 30);
        EXPECT_EQ(overtaking.get().vector, query.vector);
        holding.get();

        bool sameBits = true;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            SCOPED_TRACE(i);
            std::vector<float> v;
            EXPECT_EQ(message([&] { v = waited(queued[i]); }), aloneErrors[i]);
            // A request that failed alone has been compared by its message and has no vector to
            // check.
            if (!aloneErrors[i].empty()) continue;
            sameBits = answersAsAlone(v, alone[i]) && sameBits;
        }
        EXPECT_THROW(waited(queued[n - 1]), EncodingHeldBack);
        EXPECT_EQ(asked.load(), 1);
        // The total after the holding text's first pause, less the rest of that text's pauses,
        // leaves those of the queued group.
        const int pausesTogether = reached() - held - (textPauses - 1);
        EXPECT_LT(pausesTogether, pausesAlone);
        std::printf("%s: %d pauses queued, %d alone; queued they %s the bits of each alone\n", kind.what, pausesTogether, pausesAlone,
                    sameBits ? "keep" : "differ from");
    }
}

// Reads the worker's pool class at its pauses: ordinary by default, idle for encodings while the
// background is on, ordinary for a query even then. The vectors have to stay equal bit for bit in
// each state.
TEST(Runtime, EncodingsGiveWayInTheBackgroundWithTheSameVectors) {
    Folder folder("background", 23);
    Gate tokenizers;
    std::vector<bool> idleClass;  // written at the worker's pauses, read after each call returned
    MLXModelRuntime::Options options = tokenizers.options();
    options.onPause = [&] { idleClass.push_back(rt::ThreadPool::current().isBackground()); };
    MLXModelRuntime runtime(options);
    runtime.load(folder.dir).get();
    const auto text = runtime.encodeText("the mill by the river", std::nullopt).get();
    const auto image = runtime.encodeImage(gradient(40, 30, 3)).get();
    const auto query = runtime.encodeQuery("a mill").get();
    // Without a recorded pause the counts below would be zero for no reason, so the test makes
    // sure that there was one.
    ASSERT_FALSE(idleClass.empty());
    EXPECT_EQ(std::count(idleClass.begin(), idleClass.end(), true), 0);

    runtime.setBackground(true);
    // Cleared between calls, when no encoding is running that could write to it.
    idleClass.clear();
    EXPECT_EQ(runtime.encodeText("the mill by the river", std::nullopt).get(), text);
    EXPECT_EQ(runtime.encodeImage(gradient(40, 30, 3)).get(), image);
    ASSERT_FALSE(idleClass.empty());
    EXPECT_EQ(std::count(idleClass.begin(), idleClass.end(), false), 0);
    // A search does not give way.
    idleClass.clear();
    EXPECT_EQ(runtime.encodeQuery("a mill").get().vector, query.vector);
    ASSERT_FALSE(idleClass.empty());
    EXPECT_EQ(std::count(idleClass.begin(), idleClass.end(), true), 0);

    runtime.setBackground(false);
    idleClass.clear();
    EXPECT_EQ(runtime.encodeText("the mill by the river", std::nullopt).get(), text);
    EXPECT_EQ(std::count(idleClass.begin(), idleClass.end(), true), 0);
}

// An encoding queued behind another, or handed in just after it, finds the blocks that one freed
// still cached for it; before any other job they go back, so that the process between encodings
// holds only the model.
TEST(Runtime, EncodingsQueuedTogetherKeepTheirFreedBlocksUntilTheQueueRunsDry) {
    Folder folder("kept-blocks", 37);
    Gate tokenizers;
    PauseGate pauses;
    // Each entry is taken at the start of a pause, before the gate can hold the worker, so it
    // shows what the pieces before it have left in the cache.
    std::vector<std::size_t> cachedAtPause;  // written at the worker's pauses, read once the calls returned
    MLXModelRuntime::Options options = tokenizers.options();
    options.onPause = [&] {
        cachedAtPause.push_back(rt::Allocator::shared().cacheBytes());
        pauses.paused();
    };
    // Far longer than the test runs, so it isn't the time limit that returns the blocks here.
    options.keepBlocksFor = std::chrono::minutes(10);
    MLXModelRuntime runtime(options);
    runtime.load(folder.dir).get();
    const std::string text = "the mill by the river";
    const DecodedImage picture = gradient(40, 30, 1);
    // Asking for the memory is itself a job other than an encoding, so the kept blocks go back
    // before it reads the cache; that is why it is expected to be 0.
    auto memory = [&] { return runtime.memory().get().at("cache"); };
    // Returns a copy of what was recorded during the given calls, so the next run can clear the
    // list. The calls have to wait for their results themselves.
    auto cachedAtPausesOf = [&](const std::function<void()>& calls) {
        cachedAtPause.clear();
        calls();
        return cachedAtPause;
    };
    std::vector<float> alone;
    // The first entry of this run shows the cache when a text starts with nothing left over, the
    // figure that the two later runs have to beat.
    const auto textAlone = cachedAtPausesOf([&] { alone = runtime.encodeText(text, std::nullopt).get(); });
    // Just the number of pauses is kept; it tells where the text's entries begin in a run that
    // encodes the image first.
    const std::size_t imagePauses = cachedAtPausesOf([&] { runtime.encodeImage(picture).get(); }).size();
    ASSERT_FALSE(textAlone.empty());
    EXPECT_EQ(memory(), 0);

    // The image holds the worker at its first pause, so that the text queues behind it as a job of its own.
    const auto together = cachedAtPausesOf([&] {
        const int reached = [&] {
            std::lock_guard lock(pauses.m);
            return pauses.reached;
        }();
        // The count was read before the image was handed in, so the image is sure to hold at pause
        // reached + 1.
        pauses.allow(reached);
        auto holding = runtime.encodeImage(picture);
        pauses.waitFor(reached + 1);
        auto behind = runtime.encodeText(text, std::nullopt);
        pauses.allow(1 << 30);
        holding.get();
        EXPECT_EQ(behind.get(), alone);
    });
    // The sum shows that image and text ran one after the other with their usual pauses, which
    // makes entry imagePauses the first one of the text.
    ASSERT_EQ(together.size(), imagePauses + textAlone.size());
    // More cached than for a text alone: the blocks that the image freed are still there when the
    // text starts.
    EXPECT_GT(together[imagePauses], textAlone.front());
    EXPECT_EQ(memory(), 0);

    // Handed in after the image has answered, while the worker keeps its blocks.
    const auto after = cachedAtPausesOf([&] {
        runtime.encodeImage(picture).get();
        EXPECT_EQ(runtime.encodeText(text, std::nullopt).get(), alone);
    });
    ASSERT_EQ(after.size(), imagePauses + textAlone.size());
    // Here the queue ran empty between the two calls, yet the blocks were still kept for the text
    // that followed.
    EXPECT_GT(after[imagePauses], textAlone.front());
    EXPECT_EQ(memory(), 0);
}

// What a bench's timeline reads: every job the worker ran, as it batched them, with a query
// answered at a pause inside the job it paused.
TEST(Runtime, EachJobIsReportedWithWhatRanAndHowManyRequests) {
    Folder folder("jobs", 31);
    Gate tokenizers;
    PauseGate pauses;
    struct Ran {
        std::string kind;
        std::size_t requests;
        std::chrono::steady_clock::time_point began, ended;
    };
    std::mutex m;
    std::vector<Ran> ran;
    MLXModelRuntime::Options options = tokenizers.options();
    options.onPause = [&] { pauses.paused(); };
    // Called on the worker while the test reads the list, hence the lock. The kind is copied into
    // a string of its own.
    options.onJob = [&](const char* kind, std::size_t requests, auto began, auto ended) {
        std::lock_guard lock(m);
        ran.push_back({kind, requests, began, ended});
    };
    MLXModelRuntime runtime(options);
    runtime.load(folder.dir).get();
    {
        std::lock_guard lock(m);
        // Drops what the load reported, so the list starts with the work below.
        ran.clear();
    }

    int reached = 0;
    {
        std::lock_guard lock(pauses.m);
        reached = pauses.reached;
    }
    // Holds the first text at its first pause, so that everything handed in next is queued before
    // the worker looks for more.
    pauses.allow(reached);
    auto holding = runtime.encodeText("the mill by the river", std::nullopt);
    pauses.waitFor(reached + 1);
    std::vector<std::future<std::vector<float>>> queued;
    for (const char* t : {"one", "two", "three"}) queued.push_back(runtime.encodeText(t, std::nullopt));
    queued.push_back(runtime.encodeImage(gradient(40, 30, 1)));
    queued.push_back(runtime.encodeImage(gradient(40, 30, 2)));
    queued.push_back(runtime.encodeAudio(samples(16000)));
    queued.push_back(runtime.encodeAudio(samples(20000)));
    queued.push_back(runtime.encodeVideo({gradient(40, 30, 1), gradient(40, 30, 2)}, {0, 1}));
    auto query = runtime.encodeQuery("a mill");
    // Opens the gate with the query waiting: it is answered at the pause where the text is held,
    // before any of the queued jobs.
    pauses.allow(1 << 30);
    query.get();
    holding.get();
    for (auto& q : queued) q.get();
    runtime.memory().get();  // a job after the others: each of them has reported by its start

    std::lock_guard lock(m);
    std::erase_if(ran, [](const Ran& r) { return r.kind == "other"; });  // the load's commit, and the last job
    std::vector<std::pair<std::string, std::size_t>> got;
    for (const auto& r : ran) got.emplace_back(r.kind, r.requests);
    // Jobs are reported as they end, so the read comes before the text it interrupted. The three
    // queued texts, the two images and the two sounds each make one job, and the kinds keep the
    // order in which they were handed in.
    const std::vector<std::pair<std::string, std::size_t>> expected{{"read", 1}, {"text", 1}, {"text", 3}, {"image", 2},
                                                                    {"audio", 2}, {"video", 1}};
    ASSERT_EQ(got, expected);
    for (const auto& r : ran) EXPECT_LE(r.began, r.ended);
    EXPECT_GE(ran[0].began, ran[1].began);  // the read ran inside the text it paused
    EXPECT_LE(ran[0].ended, ran[1].ended);
    // Starts at the third entry, because the first two overlap. From there on, each job begins no
    // sooner than the one before it has ended.
    for (std::size_t i = 2; i < ran.size(); ++i) EXPECT_LE(ran[i - 1].ended, ran[i].began);
}

// The indexer hands in a file's chunks one call after another: the first wakes the idle worker,
// which takes the ones right behind it into the same forward; a waiting query ends the wait.
TEST(Runtime, EncodingsHandedInOneAfterAnotherToTheIdleWorkerShareAForward) {
    Folder folder("burst", 41);
    Gate tokenizers;
    std::mutex m;
    std::vector<std::pair<std::string, std::size_t>> ran;
    MLXModelRuntime::Options options = tokenizers.options();
    options.burstGap = std::chrono::minutes(10);  // only the query ends the wait
    options.onJob = [&](const char* kind, std::size_t requests, auto, auto) {
        std::lock_guard lock(m);
        // Compares the contents, not the pointers, and leaves out jobs such as the load and the
        // memory reads below.
        if (kind != std::string("other")) ran.emplace_back(kind, requests);
    };
    MLXModelRuntime runtime(options);
    runtime.load(folder.dir).get();
    auto first = runtime.encodeText("two", std::nullopt);
    // With a gap of ten minutes the worker would go on waiting for more texts; the query ends that
    // wait, and the single text then runs alone.
    runtime.encodeQuery("a mill").get();
    const auto alone = first.get();
    // A later job, so both earlier ones have been reported before the list is cleared.
    runtime.memory().get();
    {
        std::lock_guard lock(m);
        ran.clear();
    }
    std::vector<std::future<std::vector<float>>> texts;
    for (const char* t : {"one", "two", "three"}) texts.push_back(runtime.encodeText(t, std::nullopt));
    // Handed in after all three texts, so the wait ends with the whole group collected.
    runtime.encodeQuery("a mill").get();
    // The middle text shares its forward with two others and still has to have the bits it had
    // alone.
    EXPECT_EQ(texts[1].get(), alone);
    // The future of the middle text was used up by the line above, and calling get() on it again
    // is not allowed; valid() skips it.
    for (auto& t : texts)
        if (t.valid()) t.get();
    runtime.memory().get();
    std::lock_guard lock(m);
    // One read, then one job with all three texts: the worker didn't start on the first text as
    // soon as it came.
    const std::vector<std::pair<std::string, std::size_t>> expected{{"read", 1}, {"text", 3}};
    EXPECT_EQ(ran, expected);
}

}  // namespace
}  // namespace murnvale
