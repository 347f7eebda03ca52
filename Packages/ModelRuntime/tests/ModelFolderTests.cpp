// The one-pass folder read: pipeline versions, the space id over the listed files,
// pairing of student and head, and cancellation while hashing.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "murnvale/modelruntime/EmbeddingGemma2ModelFolder.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Baseline student configuration. It carries neither bfloat16 nor quantization keys, so unmodified
// it selects the plain student pipeline version; the table test adds those keys to a copy to reach
// the other variants.
Value student() {
    return {{"pooling", "mean"}, {"normalize", true}, {"max_seq_length", 8192}, {"embedding_dimension", 768},
            {"retrieval_head", {{"file", "retrieval_head.safetensors"}, {"in_features", 768}, {"out_features", 768}, {"bias", false}}}};
}
// A processor configuration the reader accepts as it stands. Tests that need a refusal change one
// field of the returned value, so the failure can be put down to that field.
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

// Gives each test its own folder holding a complete model without a student. Tests then add, alter
// or remove single files and read the folder again, so every expectation depends on what is on
// disk at that moment.
class ModelFolder : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        // Process id plus test name keeps tests running in parallel processes out of each other's
        // folders.
        dir = fs::temp_directory_path() / ("murnvale-folder-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever an aborted run left behind, and also lets a test call SetUp again to get
        // back to the starting folder.
        fs::remove_all(dir);
        fs::create_directories(dir);
        write("config.json", R"({"model_type":"embedding_gemma2"})");
        write("processor_config.json", json::dump(processor()));
        write("preprocessor_config.json", "{}");
        write("tokenizer.json", "{\"model\":1}");
        write("tokenizer_config.json", "{\"x\":2}");
        write("model.safetensors", std::string(100, 'w'));
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& bytes) {
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before a following read. An existing file is replaced, not appended to.
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    std::string bytes(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Writes both halves of the student pair, since one without the other is refused.
    void makeStudent(const Value& s = student()) {
        write("student_config.json", json::dump(s));
        write("retrieval_head.safetensors", "head bytes");
    }
    EmbeddingGemma2ModelFolder read(const ModelWeightsProvider& provider = {}, const CancellationCheck& cancelled = {}) {
        return readEmbeddingGemma2ModelFolder(dir, provider, {}, cancelled);
    }
    // Returns the refusal message, or an empty string when the folder is accepted, so comparing
    // with an expected message also fails on a wrongly accepted folder. Other exception types pass
    // through.
    std::string error() {
        try {
            read();
            return "";
        } catch (const MurnvaleError& e) {
            return e.message();
        }
    }
};

TEST_F(ModelFolder, SpaceIdIsVersionAndDigestOfListedFiles) {
    const auto plain = read();
    std::string all(EmbeddingProfile::pipelineVersion);
    // The order is part of the expected digest: each file adds its name and then its bytes, with
    // no separator, after the version string.
    for (const char* f : {"config.json", "processor_config.json", "preprocessor_config.json", "tokenizer.json", "tokenizer_config.json",
                          "model.safetensors"})
        all += f + bytes(f);
    EXPECT_EQ(plain.spaceID, std::string(EmbeddingProfile::pipelineVersion) + "-" + Sha256::hexDigestOf(all));
    // 64 hex digits of SHA-256 and one dash leave 49 characters for the version: 49 + 1 + 64 =
    // 114.
    EXPECT_EQ(plain.spaceID.size(), 114u);
    EXPECT_EQ(plain.modelWeights, bytes("model.safetensors"));
    EXPECT_EQ(plain.tokenizerConfig, bytes("tokenizer_config.json"));
    EXPECT_FALSE(plain.headWeights.has_value());

    write("notes.txt", "not listed");
    EXPECT_EQ(read().spaceID, plain.spaceID);
    // One changed character in a listed file must give a new id. The change stays on disk, and the
    // student digest below picks it up because it reads the bytes afresh.
    write("tokenizer_config.json", "{\"x\":3}");
    EXPECT_NE(read().spaceID, plain.spaceID);

    // A student puts its two files first.
    makeStudent();
    const auto s = read();
    std::string withStudent(EmbeddingProfile::studentPipelineVersion);
    withStudent += "student_config.json" + bytes("student_config.json") + "retrieval_head.safetensors" + bytes("retrieval_head.safetensors");
    for (const char* f : {"config.json", "processor_config.json", "preprocessor_config.json", "tokenizer.json", "tokenizer_config.json",
                          "model.safetensors"})
        withStudent += f + bytes(f);
    EXPECT_EQ(s.spaceID, std::string(EmbeddingProfile::studentPipelineVersion) + "-" + Sha256::hexDigestOf(withStudent));
    EXPECT_EQ(s.headWeights, bytes("retrieval_head.safetensors"));

    // Weights from a provider are hashed as given; the head file is not looked for.
    fs::remove(dir / "retrieval_head.safetensors");
    std::vector<std::string> asked;
    const auto provided = read([&](const std::string& name) {
        asked.push_back(name);
        // Returns the same bytes as the files written earlier, which is why the id must equal the
        // one read from disk.
        return name == "model.safetensors" ? std::string(100, 'w') : std::string("head bytes");
    });
    EXPECT_EQ(provided.spaceID, s.spaceID);
    // The provider is asked for the two weight files alone, head first, matching the hashing
    // order; the JSON files still come from the folder.
    EXPECT_EQ(asked, (std::vector<std::string>{"retrieval_head.safetensors", "model.safetensors"}));
}

TEST_F(ModelFolder, PipelineVersionTable) {
    struct Case {
        const char* what;
        std::string config;
        // nullopt means no student files at all; a function means a student is written after the
        // function has edited its configuration.
        std::optional<std::function<void(Value&)>> student;
        std::string_view version;
    };
    auto plainStudent = [](Value&) {};
    auto bf16 = [](Value& s) { s["reference_precision"] = "all-bfloat16"; s["retrieval_head"]["compute_dtype"] = "bfloat16"; };
    // Quantizing the head alone is enough for the quantized student version, even with an empty
    // config.json.
    auto headQuantised = [](Value& s) { s["retrieval_head"]["quantization"] = {{"bits", 8}, {"group_size", 64}, {"mode", "affine"}}; };
    // Only an object under "quantization" counts; the null, string and number rows must stay on
    // the plain version.
    const std::string q = R"({"quantization":{"bits":4}})";
    const std::vector<Case> cases = {
        {"plain", "{}", std::nullopt, EmbeddingProfile::pipelineVersion},
        {"quantised", q, std::nullopt, EmbeddingProfile::quantizedPipelineVersion},
        {"quantization null", R"({"quantization":null})", std::nullopt, EmbeddingProfile::pipelineVersion},
        {"quantization string", R"({"quantization":"4bit"})", std::nullopt, EmbeddingProfile::pipelineVersion},
        {"quantization number", R"({"quantization":4})", std::nullopt, EmbeddingProfile::pipelineVersion},
        {"top level not an object", "[1]", std::nullopt, EmbeddingProfile::pipelineVersion},
        {"student", "{}", plainStudent, EmbeddingProfile::studentPipelineVersion},
        {"student quantised", q, plainStudent, EmbeddingProfile::studentQuantizedPipelineVersion},
        {"student head quantised", "{}", headQuantised, EmbeddingProfile::studentQuantizedPipelineVersion},
        {"student bf16", "{}", bf16, EmbeddingProfile::studentBF16PipelineVersion},
        {"student bf16 quantised", q, bf16, EmbeddingProfile::studentBF16QuantizedPipelineVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All rows share one folder, so it is rebuilt for each. Otherwise the student files of one
        // row would still be there for a later row that expects none.
        SetUp();
        write("config.json", c.config);
        if (c.student) {
            Value s = student();
            (*c.student)(s);
            makeStudent(s);
        }
        const auto f = read();
        EXPECT_EQ(f.pipelineVersion, c.version);
        EXPECT_TRUE(f.spaceID.starts_with(std::string(c.version) + "-"));
    }
}

TEST_F(ModelFolder, RefusedFolders) {
    const std::string pairing = "EmbeddingGemma 2 student 配置与检索头文件不完整";
    write("student_config.json", json::dump(student()));
    EXPECT_EQ(error(), pairing);
    fs::remove(dir / "student_config.json");
    write("retrieval_head.safetensors", "x");
    EXPECT_EQ(error(), pairing);
    fs::remove(dir / "retrieval_head.safetensors");

    // Never interpreted, but required.
    fs::remove(dir / "preprocessor_config.json");
    // A missing file surfaces as a system error rather than a MurnvaleError, so the error() helper
    // would not catch it.
    EXPECT_THROW(read(), std::system_error);
    write("preprocessor_config.json", "{}");

    Value p = processor();
    p["processor_class"] = "Other";
    write("processor_config.json", json::dump(p));
    EXPECT_EQ(error(), "EmbeddingGemma 2 预处理配置不兼容");

    // The configuration is accepted (the backbone is built) before the processor is read.
    bool accepted = false;
    // processor_config.json is still the refused one from above, and reading it would also throw a
    // MurnvaleError. The throw alone therefore proves nothing about order; the flag shows that the
    // callback ran first, with the raw bytes of config.json.
    EXPECT_THROW(readEmbeddingGemma2ModelFolder(dir, {}, [&](const std::string& data) {
        accepted = data == bytes("config.json");
        throw MurnvaleError("refused");
    }, {}), MurnvaleError);
    EXPECT_TRUE(accepted);
}

TEST_F(ModelFolder, CancellationBetweenChunks) {
    // 9 MiB of weights arrive in two reads; stopping before the second ends the load.
    write("model.safetensors", std::string(kModelFolderReadChunk + 1024 * 1024, 'w'));
    int checks = 0;
    // A dry run that never cancels counts how often the load asks, so the test does not hard-code
    // that number.
    const int total = [&] {
        int n = 0;
        read({}, [&] { return ++n, false; });
        return n;
    }();
    // Cancelling at the very last check must still end the load.
    EXPECT_THROW(read({}, [&] { return ++checks == total; }), OperationCancelled);
    // The counter stands at total after the throw. Without the reset, the next load's first check
    // would make it total + 1 and cancel at once.
    checks = 0;
    // A full load makes exactly total checks, so total + 1 is never reached and the load
    // completes.
    EXPECT_NO_THROW(read({}, [&] { return ++checks == total + 1; }));
    EXPECT_THROW(read({}, [] { return true; }), OperationCancelled);
}

}  // namespace
}  // namespace murnvale
