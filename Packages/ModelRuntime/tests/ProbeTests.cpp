// The mixed-bit probe over a small all-bf16 student: single-matrix probes (the
// projections into the text width included), candidate folders, bit banks and
// allocations, fixture reuse, and every refusal with its message.
#include <gtest/gtest.h>

#include <fstream>

#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ModelFolderGenerator.h"
#include "murnvale/modelruntime/Safetensors.h"
#include "murnvale/modelruntime/StudentDureDProbe.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "ErrorMessage.h"
#include "Reference.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using rt::DType;
using rt::Tensor;

// Runs StudentDureDProbe against a generated model folder on disk and judges each reconfiguration
// by whether the output vectors move away from the reference ones. Fixture writes the reference
// folder and one input file per modality, then quantises matrices of that same reference into
// patches and bank folders. A test takes its baseline vectors while the reference weights are
// active, applies a patch, package or allocation, and compares again. Refusals are checked by
// their exact message, and a probe's active layer tells which state it is in.
constexpr std::int32_t kImage = 258880, kAudio = 258881;
const std::string kVisionProjection = "embed_vision.embedding_projection";
const std::string kAudioProjection = "embed_audio.embedding_projection";
const std::string kTextMatrix = "language_model.layers.0.mlp.down_proj";

using rt::testing::message;

// The small shape with a vision width of 64, so that its projection holds whole groups.
EmbeddingGemma2Configuration shape() {
    auto c = tinyEmbeddingGemma2Configuration();
    c.vision.hiddenSize = 64;
    return c;
}

// The lambda captures nothing, so the returned builder can outlive this call and be handed to
// several probes.
StudentDureDProbe::BackboneBuilder builder() {
    return [](const std::string& data) { return generatedBackbone(data, true); };
}

// Owns everything the tests write to disk: the constructor creates the folder and the destructor
// deletes it, so paths taken from a fixture die with it. The folder name depends only on the
// process id, so two fixtures alive at once in one process would wipe each other's files.
struct Fixture {
    fs::path root;
    fs::path reference, image, audio, text;
    std::map<std::string, Tensor> raw;

    Fixture() {
        root = fs::temp_directory_path() / ("murnvale-probe-" + std::to_string(::getpid()));
        // An aborted run may have left a folder under the same process id; clearing it first keeps
        // stale files out.
        fs::remove_all(root);
        reference = root / "reference";
        // The third value, nullopt, leaves this folder unquantised, where the candidates further
        // down pass 8. The fourth, 4, must match between a reference and a candidate, since it
        // decides the retrieval head.
        generateModelFolder(reference, {true, true, std::nullopt, 4, true, shape()});
        // Patches and banks are quantised from the weights the probe itself loads, so a changed
        // vector comes from the quantisation and not from different weights.
        raw = rt::readSafetensors(reference / "model.safetensors").tensors;
        image = root / "image.safetensors";
        audio = root / "audio.safetensors";
        text = root / "text.safetensors";
        // Each sequence is framed by the ids 2 and 1. The placeholder ids in between stand for the
        // features stored beside them: one for the picture, two for the eight audio frames.
        rt::writeSafetensors(image, {{"tokens", Tensor::fromInts({3}, std::vector<std::int32_t>{2, kImage, 1})},
                                     {"pixels", rt::testing::randomTensor({1, 3, 48, 48}, DType::F32, 1, 0, 1)}});
        rt::writeSafetensors(audio, {{"tokens", Tensor::fromInts({4}, std::vector<std::int32_t>{2, kAudio, kAudio, 1})},
                                     {"audio", rt::testing::randomTensor({1, 8, 128}, DType::F32, 2, -3, 1)},
                                     {"audio_mask", Tensor::fromInts({1, 8}, std::vector<std::int32_t>{1, 1, 1, 1, 1, 1, 0, 0})}});
        rt::writeSafetensors(text, {{"tokens", Tensor::fromInts({4}, std::vector<std::int32_t>{2, 40, 41, 1})}});
    }
    ~Fixture() { fs::remove_all(root); }

    // The three packed tensors of one matrix, and a file holding them (plus extras).
    std::map<std::string, Tensor> packed(const std::string& path, int bits, DType scales = DType::F32) const {
        // The reference weights are BF16, so they are widened to F32 before quantising. Scales
        // default to F32, the type the probe accepts; the BF16 option serves the refusal test.
        auto q = rt::quantizeAffine(raw.at(path + ".weight").astype(DType::F32), bits, 64, scales);
        return {{path + ".weight", q.weight}, {path + ".scales", q.scales}, {path + ".biases", q.biases}};
    }
    // A name used twice overwrites the earlier file, which the single-matrix test relies on when
    // it writes "patch" once per row.
    fs::path patch(const std::string& name, std::map<std::string, Tensor> tensors) const {
        const fs::path p = root / (name + ".safetensors");
        rt::writeSafetensors(p, tensors);
        return p;
    }
    // A bank folder of the given matrices at `bits`.
    fs::path bank(const std::string& name, int bits, const std::vector<std::string>& paths, json::Value record = {}) const {
        const fs::path dir = root / name;
        fs::create_directories(dir);
        json::Value modules = json::Value::object();
        std::map<std::string, Tensor> tensors;
        for (const auto& p : paths) {
            // A given record replaces only the description in the config, while the tensors are
            // still packed at `bits`. This lets a test declare 5 bits over 4-bit tensors. With no
            // paths, "modules" is written as an empty object, not left out.
            modules[p] = record.is_null() ? json::Value{{"bits", bits}, {"group_size", 64}, {"mode", "affine"}, {"scale_dtype", "float32"}} : record;
            for (auto& [n, t] : packed(p, bits)) tensors[n] = t;
        }
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a probe opens the folder.
        std::ofstream(dir / "config.json") << json::dump({{"quantization", {{"modules", modules}}}});
        rt::writeSafetensors(dir / "model.safetensors", tensors);
        return dir;
    }
};

TEST(Probe, SingleMatrixProbesChangeOnlyTheirTower) {
    Fixture f;
    StudentDureDProbe probe(f.reference, builder());
    EXPECT_EQ(probe.activeLayer(), "");
    const auto image = probe.vector(f.image), audio = probe.vector(f.audio), text = probe.vector(f.text);
    ASSERT_EQ(image.size(), 768u);
    // Read once: the entry outlives the file.
    fs::remove(f.text);
    EXPECT_EQ(probe.vector(f.text), text);

    // Tower and projection matrices affect only their own modality. The text matrix sits in the
    // language model, which image and audio inputs pass through as well, so all three vectors
    // change.
    struct Case {
        std::string layer;
        bool image, audio, text;  // which fixtures' vectors change
    } cases[] = {
        {kVisionProjection, true, false, false},
        {kAudioProjection, false, true, false},
        {"vision_tower.encoder.layers.0.mlp.down_proj.linear", true, false, false},
        {"audio_tower.layers.0.feed_forward1.ffw_layer_1.linear", false, true, false},
        {kTextMatrix, true, true, true},
    };
    for (const auto& c : cases) {
        // There is no reset between rows, so configure has to undo the previous patch. The first
        // row changes the image vector, and the second expects it to equal the baseline again.
        probe.configure(c.layer, 4, f.patch("patch", f.packed(c.layer, 4)));
        EXPECT_EQ(probe.activeLayer(), c.layer);
        EXPECT_EQ(probe.vector(f.image) != image, c.image) << c.layer << ": image";
        EXPECT_EQ(probe.vector(f.audio) != audio, c.audio) << c.layer << ": audio";
        // The text file is already deleted here. What the probe keeps is therefore the input and
        // not the finished vector, since the last row must still produce a different result.
        EXPECT_EQ(probe.vector(f.text) != text, c.text) << c.layer << ": text";
    }
    // No layer, width 0 and no patch together mean going back to the reference, down to identical
    // vectors.
    probe.configure(std::nullopt, 0, std::nullopt);
    EXPECT_EQ(probe.activeLayer(), "");
    EXPECT_EQ(probe.vector(f.image), image);
}

TEST(Probe, Refusals) {
    Fixture f;
    StudentDureDProbe probe(f.reference, builder());
    // A valid 6-bit patch, reused by several rows so that the layer or the width is what gets
    // refused.
    const auto patch = f.patch("good", f.packed(kTextMatrix, 6));
    auto extra = f.packed(kTextMatrix, 6);
    extra["language_model.norm.weight"] = f.raw.at("language_model.norm.weight");
    const std::string invalid = "Invalid DureD matrix probe";
    struct Case {
        const char* what;
        std::optional<std::string> layer;
        int bits;
        std::optional<fs::path> patch;
        std::string message;
    } cases[] = {
        {"5 bits", kTextMatrix, 5, patch, invalid},
        {"no patch", kTextMatrix, 6, std::nullopt, invalid},
        {"not a matrix of the reference", "language_model.layers.0.mlp.nothing", 6, patch, invalid},
        {"width not in groups", "language_model.layers.0.mlp.gate_proj", 6, patch, invalid},
        {"a fourth tensor", kTextMatrix, 6, f.patch("extra", extra), "DureD patch must contain exactly one packed matrix"},
        {"bf16 scales", kTextMatrix, 6, f.patch("bf16", f.packed(kTextMatrix, 6, DType::BF16)),
         "量化权重、scale 或 bias 缺失/尺寸错误：" + kTextMatrix},
    };
    // The first four rows share the general message. The last two name a known layer and an
    // accepted width, so they get as far as the patch contents and receive a specific one.
    for (const auto& c : cases) EXPECT_EQ(message([&] { probe.configure(c.layer, c.bits, c.patch); }), c.message) << c.what;
    EXPECT_EQ(probe.activeLayer(), "");  // a failed configure changes nothing

    rt::writeSafetensors(f.root / "empty.safetensors", {{"pixels", Tensor::zeros(DType::F32, {1, 3, 48, 48})}});
    EXPECT_EQ(message([&] { probe.vector(f.root / "empty.safetensors"); }), "Missing probe tokens");

    // References that are not the canonical all-bf16 student.
    const fs::path other = f.root / "other";
    // Each variant starts from a fresh copy. The old folder must go first, because fs::copy
    // without options fails on files that already exist. It copies the files directly in the
    // folder, not subfolders.
    auto variant = [&](std::function<void()> edit) {
        fs::remove_all(other);
        fs::copy(f.reference, other);
        edit();
        return message([&] { StudentDureDProbe(other, builder()); });
    };
    EXPECT_EQ(variant([&] {
                  auto c = json::parse(std::string(std::istreambuf_iterator<char>(std::ifstream(other / "config.json").rdbuf()), {}));
                  // An empty object is enough for refusal: it is the presence of the key that
                  // counts, not any quantised module in it.
                  c["quantization"] = json::Value::object();
                  std::ofstream(other / "config.json") << json::dump(c);
              }),
              "DureD reference must be the canonical all-BF16 student");
    EXPECT_EQ(variant([&] {
                  auto w = f.raw;
                  // Widening BF16 to F32 loses nothing, so the values stay the same and only the
                  // type of this one tensor can cause the refusal.
                  w["language_model.norm.weight"] = w["language_model.norm.weight"].astype(DType::F32);
                  rt::writeSafetensors(other / "model.safetensors", w);
              }),
              "DureD reference has non-BF16 parameters");
}

TEST(Probe, CandidatesBanksAndAllocations) {
    Fixture f;
    StudentDureDProbe probe(f.reference, builder());
    // Taken before any package is applied, so it is the reference vector.
    const auto text = probe.vector(f.text);

    // A quantised candidate of the same head is taken; another head is refused.
    const fs::path candidate = f.root / "candidate", stranger = f.root / "stranger";
    // Both folders are quantised at 8; they differ only in the fourth value, 4 against 5, and so
    // in the head.
    generateModelFolder(candidate, {true, true, 8, 4, true, shape()});
    generateModelFolder(stranger, {true, true, 8, 5, true, shape()});
    EXPECT_EQ(message([&] { probe.configurePackage(stranger); }), "DureD candidate changed the BF16 retrieval head");
    EXPECT_EQ(probe.activeLayer(), "");
    probe.configurePackage(candidate);
    EXPECT_EQ(probe.activeLayer(), "all");
    EXPECT_NE(probe.vector(f.text), text);

    const std::vector<std::string> matrices = {kTextMatrix, kVisionProjection};
    // Every bank holds the same two matrices at one width, which gives the complete grid of 4, 6
    // and 8 bits that loadBanks demands.
    const auto b4 = f.bank("b4", 4, matrices), b6 = f.bank("b6", 6, matrices), b8 = f.bank("b8", 8, matrices);
    {
        StudentDureDProbe fresh(f.reference, builder());
        EXPECT_EQ(message([&] { fresh.loadBanks({}); }), "Incomplete DureD bit banks");
    }
    // The banks are built by a function, so a row's folders are written only when that row runs.
    // The lambdas capture the fixture and shared banks by reference and must not outlive this
    // test.
    struct BankCase {
        const char* what;
        std::function<std::vector<fs::path>()> banks;
        std::string message;
    } bankCases[] = {
        {"4 and 8 only", [&] { return std::vector<fs::path>{b4, b8}; }, "Incomplete DureD bit banks"},
        {"one matrix short", [&] { return std::vector<fs::path>{b4, b6, f.bank("b8short", 8, {kTextMatrix})}; }, "Incomplete DureD bit banks"},
        {"a width twice", [&] { return std::vector<fs::path>{b4, f.bank("b4again", 4, {kTextMatrix}), b6, b8}; },
         "Missing or duplicated DureD bank tensor"},
        {"5 bits", [&] { return std::vector<fs::path>{f.bank("b5", 4, {kTextMatrix}, {{"bits", 5}, {"scale_dtype", "float32"}})}; },
         "Invalid DureD bank matrix"},
        {"bf16 scales", [&] { return std::vector<fs::path>{f.bank("bbf", 4, {kTextMatrix}, {{"bits", 4}, {"scale_dtype", "bfloat16"}})}; },
         "Invalid DureD bank matrix"},
        {"no modules", [&] {
             const fs::path d = f.bank("bnone", 4, {});
             return std::vector<fs::path>{d};
         }, "Invalid DureD matrix bank"},
    };
    // loadBanks works once per probe, as checked below, so each row needs its own.
    for (const auto& c : bankCases) {
        StudentDureDProbe fresh(f.reference, builder());
        const auto banks = c.banks();
        EXPECT_EQ(message([&] { fresh.loadBanks(banks); }), c.message) << c.what;
    }

    probe.loadBanks({b4, b6, b8});
    EXPECT_EQ(message([&] { probe.loadBanks({b4, b6, b8}); }), "DureD banks already loaded");
    // An allocation must name both banked matrices; this one names one of two. The next covers
    // both but asks for 5 bits, for which no bank exists.
    EXPECT_EQ(message([&] { probe.configureAllocation({{kTextMatrix, 4}}); }), "DureD allocation does not cover every matrix");
    EXPECT_EQ(message([&] { probe.configureAllocation({{kTextMatrix, 4}, {kVisionProjection, 5}}); }), "Unsupported DureD bit allocation");
    // The candidate was applied earlier, so the probe goes back to the reference before the image
    // baseline is taken.
    probe.configure(std::nullopt, 0, std::nullopt);
    const auto image = probe.vector(f.image);
    // Mixed widths in one allocation: 8 bits for the text matrix, 4 for the vision projection. The
    // image input passes through both.
    probe.configureAllocation({{kTextMatrix, 8}, {kVisionProjection, 4}});
    EXPECT_EQ(probe.activeLayer(), "all");
    EXPECT_NE(probe.vector(f.image), image);
}

}  // namespace
}  // namespace murnvale
