// The backbone: loading with the precision gate and packed layers, the forward with
// media rows at their markers, and the failures of both.
#include <gtest/gtest.h>

#include "ErrorMessage.h"
#include "murnvale/sharedprotocol/testing/ThrownKind.h"
#include "Reference.h"
#include "TextEncoderReference.h"
#include "murnvale/modelruntime/EmbeddingGemma2Model.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ModelFolderGenerator.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::rt {
namespace {

// Token ids that mark where media rows go. They are ordinary ids below the vocabulary size, so the
// test configuration needs a table that reaches them.
constexpr std::int32_t kImage = 258880, kAudio = 258881, kVideo = 258884;

EmbeddingGemma2Configuration tinyConfig() {
    EmbeddingGemma2Configuration c;
    c.modelType = "embedding_gemma2";
    c.dtype = "bfloat16";
    c.text = testing::tinyText();
    // Replaces the vocabulary size from tinyText(): the table needs rows beyond 258884 for the
    // media markers.
    c.text.vocabularySize = 262144;
    c.vision = testing::tinyVision();
    c.imageToken = kImage;
    c.audioToken = kAudio;
    c.videoToken = kVideo;
    c.audio = {64, 2, 2, 64};
    return c;
}

// The module tree's parameters and the audio tower's tensors in the file's layout.
std::map<std::string, Tensor> allWeights(EmbeddingGemma2Backbone& model, unsigned seed) {
    // The audio tower is not in the module tree, so walking the model's parameters does not yield
    // its tensors and they are added by hand. The tower's output width has to be the text hidden
    // size, since its rows stand in for token embeddings.
    auto w = testing::randomWeights(model, DType::BF16, seed);
    for (auto& [name, t] : randomAudioWeights(model.config().text.hiddenSize, model.config().audio, seed)) w[name] = t;
    return w;
}

// Keeps the weights beside the model so that a test can work out its expected values from the same
// numbers.
struct Loaded {
    std::shared_ptr<EmbeddingGemma2Backbone> model;
    std::map<std::string, Tensor> weights;
};
Loaded loaded(EmbeddingGemma2Configuration config = tinyConfig()) {
    Loaded l{std::make_shared<EmbeddingGemma2Backbone>(config), {}};
    // Names and shapes come from the model itself, so it has to exist before its weights can be
    // generated.
    l.weights = allWeights(*l.model, 21);
    l.model->loadWeights(l.weights);
    return l;
}

Tensor ids(std::vector<std::int32_t> v) { return Tensor::fromInts({1, static_cast<std::int64_t>(v.size())}, v); }

using testing::message;

// Cosine of the two flattened outputs, summed in double. `b` must be at least as long as `a`. A
// common scale factor cancels out, and an all-zero input gives NaN, which fails the comparison in
// the test.
double cosine(const std::vector<float>& a, const std::vector<double>& b) {
    double d = 0, x = 0, y = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d += a[i] * b[i], x += a[i] * a[i], y += b[i] * b[i];
    return d / std::sqrt(x * y);
}

TEST(Backbone, ForwardPlacesMediaRowsAndMatchesReference) {
    Loaded l = loaded();
    // Two image markers for the two pooled cells and one audio marker for the single audio row:
    // the counts must match exactly or the forward refuses the input.
    const std::vector<std::int32_t> seq = {2, 5, kImage, kImage, 7, kAudio, 1};
    // 3 x 6 patches pool into two cells.
    const Tensor pixels = testing::randomTensor({1, 3, 48, 96}, DType::F32, 3, 0, 1);
    // Four mel frames make one audio row.
    const Tensor audio = testing::randomTensor({1, 4, 128}, DType::F32, 4);
    // The media go in the order image, video, audio. The result is 24 wide although the hidden
    // size is 32.
    const Tensor y = l.model->retrievalHidden(ids(seq), {pixels, std::nullopt, audio});
    ASSERT_EQ(y.shape(), (Shape{1, 7, 24}));

    // The reference: table rows times bf16(sqrt(32)), media rows in order of position.
    const Tensor image = l.model->visualFeatures(pixels);
    ASSERT_EQ(image.shape(), (Shape{2, 32}));
    // The factor is itself rounded to bf16: sqrt(32) is about 5.65685, and with steps of 1/32
    // between 4 and 8 it becomes 5.65625.
    const double s = bf16ToFloat(floatToBf16(std::sqrt(32.0f)));
    const auto table = l.weights.at("language_model.embed_tokens.weight");
    // The audio features are rounded to bf16 before they enter the reference, like the scaled
    // table rows below.
    const auto img = image.toFloats(), aud = l.model->audioFeatures(audio, std::nullopt).astype(DType::BF16).toFloats();
    testing::Matrix in;
    int imageRow = 0;
    for (auto id : seq) {
        std::vector<double> row(32);
        for (int c = 0; c < 32; ++c) {
            // Media rows go in as they are; the sqrt(32) factor applies to table rows alone.
            if (id == kImage) row[c] = img[imageRow * 32 + c];
            else if (id == kAudio) row[c] = aud[c];
            else row[c] = bf16ToFloat(floatToBf16(static_cast<float>(table.at({id, c}) * s)));
        }
        // Moves on after an image marker, so the first marker takes image row 0 and the second
        // takes row 1. Audio needs no counter with a single row.
        imageRow += id == kImage;
        in.push_back(row);
    }
    testing::TextReference ref{l.model->config().text, l.weights, "language_model."};
    std::vector<double> expected;
    for (const auto& r : ref.forward(in)) expected.insert(expected.end(), r.begin(), r.end());
    // The model works on bf16 weights and the reference in double, so the check is on direction
    // and leaves room for rounding.
    EXPECT_GE(cosine(y.toFloats(), expected), 0.995);

    // The same input twice gives the same bits.
    EXPECT_EQ(y.toFloats(), l.model->retrievalHidden(ids(seq), {pixels, std::nullopt, audio}).toFloats());
}

TEST(Backbone, ForwardFailures) {
    Loaded l = loaded();
    // The two numbers appended to this prefix are the rows supplied and the markers found, in that
    // order.
    const std::string count = "EmbeddingGemma 2 媒体软 token 数不匹配：";
    const std::string length = "EmbeddingGemma 2 输入需要 1–8192 个 token，batch=1";
    const std::string missing = "EmbeddingGemma 2 媒体 token 缺少对应输入";
    // Pixels of 3 x 9 patches pool into three rows, of 3 x 3 patches into one.
    const Tensor three = testing::randomTensor({1, 3, 48, 144}, DType::F32, 1, 0, 1);
    const Tensor one = testing::randomTensor({1, 3, 48, 48}, DType::F32, 2, 0, 1);
    const Tensor rows = testing::randomTensor({2, 32}, DType::BF16, 1);
    // 768 x 768 pixels: 48 x 48 patches pool into 256 rows.
    const Tensor pixels768 = testing::randomTensor({1, 3, 768, 768}, DType::F32, 3, 0, 1);
    // Wraps n image markers between the ids 2 and 1, so placeholders(255) is 257 tokens long, one
    // marker short of the 256 rows.
    auto placeholders = [](int n) {
        std::vector<std::int32_t> v{2};
        v.insert(v.end(), static_cast<std::size_t>(n), kImage);
        v.push_back(1);
        return v;
    };
    struct Case {
        const char* what;
        Tensor tokens;
        // Filled by position as image, video, audio; an empty pair of braces leaves that input
        // out.
        EmbeddingGemma2MediaRows media;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"rows 3 / placeholders 2", ids({2, kImage, kImage, 1}), {three, {}, {}}, count + "3 / 2"},
        {"rows 256 / placeholders 255", ids(placeholders(255)), {pixels768, {}, {}}, count + "256 / 255"},
        {"rows without placeholders", ids({2, 9, 1}), {three, {}, {}}, count + "3 / 0"},
        // The missing image is reported only after the video rows were placed (and failed).
        {"missing input after other media", ids({2, kImage, kVideo, 1}), {{}, three, {}}, count + "3 / 1"},
        {"missing input", ids({2, kImage, kVideo, 1}), {{}, one, {}}, missing},
        {"8193 tokens", Tensor::full(DType::I32, {1, 8193}, 3), {}, length},
        {"batch of 2", Tensor::full(DType::I32, {2, 10}, 3), {}, length},
        {"one axis", Tensor::full(DType::I32, {5}, 3), {}, length},
    };
    for (const auto& c : cases) EXPECT_EQ(message([&] { l.model->retrievalHidden(c.tokens, c.media); }), c.message) << c.what;
    // The upper bound itself is accepted: 8192 tokens pass where 8193 are refused above.
    EXPECT_EQ(message([&] { l.model->retrievalHidden(Tensor::full(DType::I32, {1, 8192}, 3)); }), "");

    // The probe's path checks ids instead of reading past the table.
    EXPECT_EQ(message([&] { l.model->duredHidden(ids({2, 262144, 1}), std::nullopt, std::nullopt); }),
              "EmbeddingGemma 2 输入超过 8192 tokens 或包含无效 token");
    // Visual rows go to the video markers when there are any.
    EXPECT_EQ(message([&] { l.model->duredHidden(ids({2, kImage, kVideo, kVideo, 1}), rows, std::nullopt); }), "");
}

TEST(Backbone, LoadingFailures) {
    // Each load gets a new backbone, so a refused load cannot affect the next case.
    auto fresh = [] { return std::make_shared<EmbeddingGemma2Backbone>(tinyConfig()); };
    auto base = allWeights(*fresh(), 5);
    // The precision gate comes before the name checks: the unknown audio_tower.x in float32 gets
    // this message, while an unknown audio tensor in bf16 gets as far as the tower's own refusal.
    const std::string bf16 = "EmbeddingGemma 2 权重必须保持 BF16；量化模型需要模块清单";
    struct Case {
        const char* what;
        std::function<void(std::map<std::string, Tensor>&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"float32 norm", [](auto& w) { w["language_model.norm.weight"] = w["language_model.norm.weight"].astype(DType::F32); }, bf16},
        {"float32 audio array", [](auto& w) { w["audio_tower.x"] = Tensor::zeros(DType::F32, {2}); }, bf16},
        {"extra tensor", [](auto& w) { w["lm_head.weight"] = Tensor::zeros(DType::BF16, {2, 2}); }, "other"},
        {"extra audio tensor", [](auto& w) { w["audio_tower.extra"] = Tensor::zeros(DType::BF16, {2}); }, "音频权重包含未使用或未声明参数"},
        {"audio tensor missing", [](auto& w) { w.erase("audio_tower.layers.1.self_attn.per_dim_scale"); },
         "音频权重缺失或尺寸不兼容：audio_tower.layers.1.self_attn.per_dim_scale"},
        {"missing tensor", [](auto& w) { w.erase("language_model.layers.3.layer_scalar"); }, "other"},
        {"wrong shape", [](auto& w) { w["language_model.norm.weight"] = Tensor::zeros(DType::BF16, {31}); }, "other"},
    };
    for (const auto& c : cases) {
        // Cases erase and replace entries, so each works on its own copy.
        auto w = base;
        c.edit(w);
        // "other": the module's own refusal, not a product message.
        if (c.message == "other")
            EXPECT_EQ(murnvale::testing::thrownKind([&] { fresh()->loadWeights(w); }), ErrorKind::modelFile) << c.what;
        else
            EXPECT_EQ(message([&] { fresh()->loadWeights(w); }), c.message) << c.what;
    }
}

TEST(Backbone, PackedLayersReplaceLinearOnes) {
    // down_proj [32, 64] is the one matrix of the small shape whose width fits a group of 64.
    const std::string path = "language_model.layers.0.mlp.down_proj";
    for (const char* scale : {"bfloat16", "float32"}) {
        SCOPED_TRACE(scale);
        auto config = tinyConfig();
        // Bf16 scales are the default and are expressed by leaving the field empty; float32 has to
        // be named.
        EmbeddingGemma2AffineModule record{4, 64, "affine", std::string(scale) == "float32" ? std::optional<std::string>("float32") : std::nullopt};
        config.quantization = EmbeddingGemma2Quantization{std::string(EmbeddingGemma2Quantization::kFormat), "test", 64, "affine", {{path, record}}};
        auto model = std::make_shared<EmbeddingGemma2Backbone>(config);
        // The matrix still has its dense shape at this point although the manifest lists it, since
        // layers are replaced during loading. That is what lets the test generate a dense weight
        // and pack it itself.
        auto w = allWeights(*model, 5);
        const Tensor dense = w.at(path + ".weight");
        auto q = quantizeAffine(dense, 4, 64, record.scaleType());
        w[path + ".weight"] = q.weight;
        w[path + ".scales"] = q.scales;
        w[path + ".biases"] = q.biases;
        model->loadWeights(w);
        // Looked up after loading, because an earlier pointer would still refer to the dense
        // layer.
        auto layer = model->child("language_model")->child("layers")->child("0")->child("mlp")->child("down_proj");
        // The scale dtype decides the layer type: float32 scales need the project's own packed
        // layer, bf16 scales the general quantised one.
        EXPECT_EQ(layer->typeName(), std::string(scale) == "float32" ? "EmbeddingGemma2PackedLinear" : "QuantizedLinear");
        const Tensor x = testing::randomTensor({1, 3, 64}, DType::BF16, 2);
        // The expected product uses the dequantised matrix rather than `dense`, so the loss from
        // 4-bit packing is left out and the layer's own arithmetic is what gets measured.
        const auto expected = linear(x.astype(DType::F32), dequantize(q.weight, q.scales, q.biases, 4, 64).astype(DType::F32)).toFloats();
        const auto got = std::dynamic_pointer_cast<UnaryLayer>(layer)->forward(x).toFloats();
        double scaleOf = 0, worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
            scaleOf = std::max(scaleOf, std::fabs(double(expected[i]))), worst = std::max(worst, std::fabs(double(got[i]) - expected[i]));
        // 1/128 is the spacing of bf16 values just above 1, so the allowance is about one bf16
        // step of the largest output: 0.03125 when that is 4.
        EXPECT_LE(worst, scaleOf / 128);
        // Runs the whole model once, to show that the replaced layer also fits among its
        // neighbours.
        EXPECT_EQ(message([&] { model->retrievalHidden(ids({2, 9, 1})); }), "");
    }

    // The token table packed (a width of 64 makes whole groups).
    {
        auto config = tinyConfig();
        // Has to be set before the model is built. allWeights reads the hidden size from the
        // model's configuration, so the audio projection widens to 64 with the table.
        config.text.hiddenSize = 64;
        const std::string table = "language_model.embed_tokens";
        EmbeddingGemma2AffineModule record{8, 64, "affine", std::string("float32")};
        config.quantization = EmbeddingGemma2Quantization{std::string(EmbeddingGemma2Quantization::kFormat), "test", 64, "affine", {{table, record}}};
        auto model = std::make_shared<EmbeddingGemma2Backbone>(config);
        auto w = allWeights(*model, 6);
        // Same bits, group and scale dtype as the record above; loading relies on the two
        // agreeing.
        auto q = quantizeAffine(w.at(table + ".weight").astype(DType::F32), 8, 64, DType::F32);
        w[table + ".weight"] = q.weight;
        w[table + ".scales"] = q.scales;
        w[table + ".biases"] = q.biases;
        model->loadWeights(w);
        EXPECT_EQ(model->child("language_model")->child("embed_tokens")->typeName(), "EmbeddingGemma2PackedEmbedding");
        // Id 200000 reads far into the packed table, not just its first rows.
        EXPECT_EQ(message([&] { model->retrievalHidden(ids({2, 9, 200000, 1})); }), "");
    }

    // Audio before the weights are loaded: there is no tower yet.
    EXPECT_EQ(message([&] {
                  // A temporary backbone that never loads weights. The input is otherwise valid,
                  // four mel frames for one audio marker, so the absent tower is what gets
                  // reported.
                  EmbeddingGemma2Backbone(tinyConfig()).retrievalHidden(ids({2, kAudio, 1}), {std::nullopt, std::nullopt,
                                                                                        Tensor::zeros(DType::F32, {1, 4, 128})});
              }),
              "EmbeddingGemma 2 音频权重未加载");

    // A norm in the manifest is no matrix: refused before any layer changes.
    auto config = tinyConfig();
    // The record is well formed in bits, group and mode, which leaves the kind of module it names
    // as the reason for refusal.
    config.quantization = EmbeddingGemma2Quantization{std::string(EmbeddingGemma2Quantization::kFormat), "test", 64, "affine",
                                                      {{"language_model.layers.0.input_layernorm", {4, 64, "affine", std::nullopt}}}};
    auto model = std::make_shared<EmbeddingGemma2Backbone>(config);
    // The message names the offending path, so a bad manifest entry can be found directly.
    EXPECT_EQ(message([&] { model->loadWeights(allWeights(*model, 5)); }),
              "量化模块或参数不兼容：language_model.layers.0.input_layernorm");
}

}  // namespace
}  // namespace murnvale::rt
