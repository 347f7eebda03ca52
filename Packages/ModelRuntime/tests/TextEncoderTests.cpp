// The text encoder against the naive reference, and the edge cases of its masks,
// per-layer inputs and layer scalars.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Reference.h"
#include "TextEncoderReference.h"
#include "murnvale/modelruntime/EmbeddingGemma2TextEncoder.h"
#include "murnvale/modelruntime/Kernels.h"

namespace murnvale::rt {
namespace {

using testing::Matrix;
using testing::randomWeights;
using testing::tinyText;

Matrix rows(const Tensor& x) {  // [1, L, C] -> rows
    const auto f = x.toFloats();
    const std::size_t L = static_cast<std::size_t>(x.dim(1)), C = static_cast<std::size_t>(x.dim(2));
    Matrix m(L, std::vector<double>(C));
    for (std::size_t i = 0; i < L; ++i)
        for (std::size_t c = 0; c < C; ++c) m[i][c] = f[i * C + c];
    return m;
}
std::vector<double> flat(const Matrix& m) {
    std::vector<double> v;
    for (const auto& r : m) v.insert(v.end(), r.begin(), r.end());
    return v;
}
double maxDiff(const Tensor& a, const Tensor& b) {
    const auto x = a.toFloats(), y = b.toFloats();
    double d = 0;
    for (std::size_t i = 0; i < x.size(); ++i) d = std::max(d, std::fabs(static_cast<double>(x[i]) - y[i]));
    return d;
}

struct Loaded {
    EmbeddingGemma2Configuration::Text text;
    std::shared_ptr<EmbeddingGemma2TextModel> model;
    std::map<std::string, Tensor> weights;
};
Loaded load(EmbeddingGemma2Configuration::Text text, DType type = DType::F32, unsigned seed = 7) {
    Loaded l{text, std::make_shared<EmbeddingGemma2TextModel>(text), {}};
    l.weights = randomWeights(*l.model, type, seed);
    l.model->update(l.weights);
    return l;
}

TEST(TextEncoder, StackMatchesNaiveReference) {
    // L = 11 exceeds the window on both sides, so local and global layers differ;
    // the padding case hides two keys.
    struct Case {
        const char* name;
        DType type;
        std::int64_t length;
        bool padded;
    } cases[] = {{"f32", DType::F32, 11, false}, {"f32 padded", DType::F32, 11, true}, {"bf16", DType::BF16, 11, false},
                 {"length 1", DType::F32, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = load(tinyText(), c.type);
        const Tensor x = testing::randomTensor({1, c.length, 32}, c.type, 99);
        std::optional<Tensor> mask;
        std::optional<std::vector<bool>> keys;
        if (c.padded) {
            std::vector<std::int32_t> m(static_cast<std::size_t>(c.length), 1);
            m[3] = m[9] = 0;
            mask = Tensor::fromInts({1, c.length}, m);
            keys = std::vector<bool>(m.begin(), m.end());
        }
        const Tensor y = l.model->forward(x, mask);
        ASSERT_EQ(y.shape(), (Shape{1, c.length, 24}));
        EXPECT_EQ(y.dtype(), c.type);
        testing::TextReference ref{l.text, l.weights, ""};
        const auto expected = flat(ref.forward(rows(x), keys));
        if (c.type == DType::F32) {
            // Six layers of f32 kernels: within 1e-4 of the largest output magnitude.
            const auto got = y.toFloats();
            double scale = 0, worst = 0;
            for (double e : expected) scale = std::max(scale, std::fabs(e));
            for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - expected[i]));
            EXPECT_LE(worst, 1e-4 * scale);
        } else {
            // bf16 rounds at every kernel output of six narrow layers (about 2^-9 each);
            // the direction must still agree closely with the unrounded reference.
            const auto got = y.toFloats();
            double dot = 0, a = 0, b = 0;
            for (std::size_t i = 0; i < got.size(); ++i) dot += got[i] * expected[i], a += got[i] * got[i], b += expected[i] * expected[i];
            EXPECT_GE(dot / std::sqrt(a * b), 0.995);
        }
    }
}

TEST(TextEncoder, MasksAndWindowEdges) {
    Loaded l = load(tinyText());
    const std::int64_t W = l.text.slidingWindow;

    // An all-true attention mask gives what no mask gives.
    {
        const Tensor x = testing::randomTensor({1, 9, 32}, DType::F32, 3);
        const Tensor ones = Tensor::full(DType::I32, {1, 9}, 1);
        EXPECT_LE(maxDiff(l.model->forward(x), l.model->forward(x, ones)), 1e-6);
    }
    // Up to W + 1 positions the window admits every key, so an all-local stack equals
    // an all-global one with the same weights; at W + 2 they part.
    {
        auto localText = tinyText(2, 1000);  // both sliding
        auto globalText = tinyText(2, 1000);
        globalText.layerTypes = {"full_attention", "full_attention"};
        globalText.rope["full_attention"] = globalText.rope["sliding_attention"];
        Loaded local = load(localText), global = load(globalText);
        global.model->update(local.weights);
        for (std::int64_t L : {W + 1, W + 2}) {
            const Tensor x = testing::randomTensor({1, L, 32}, DType::F32, 5);
            const double d = maxDiff(local.model->forward(x), global.model->forward(x));
            if (L <= W + 1) EXPECT_LE(d, 1e-6) << L;
            else EXPECT_GT(d, 1e-4) << L;
        }
    }
    // Query 0 and key W + 1 in one layer: a local layer never sees the key, a global
    // layer does.
    for (const char* kind : {"sliding_attention", "full_attention"}) {
        auto text = tinyText(1, 1000);
        text.layerTypes = {kind};
        Loaded one = load(text);
        const Tensor x = testing::randomTensor({1, W + 2, 32}, DType::F32, 11);
        Tensor changed = x.clone();
        for (int c = 0; c < 32; ++c) changed.data<float>()[(W + 1) * 32 + c] += 0.5f;
        const Tensor a = one.model->forward(x).slice(1, 0, 1), b = one.model->forward(changed).slice(1, 0, 1);
        // The per-layer input of position 0 comes from position 0 alone.
        if (std::string(kind) == "sliding_attention") EXPECT_EQ(maxDiff(a, b), 0) << kind;
        else EXPECT_GT(maxDiff(a, b), 1e-5) << kind;
    }
}

TEST(TextEncoder, LayerPiecesEdgeCases) {
    const auto text = tinyText();
    Loaded l = load(text);
    // Local and global layers take their weight shapes from the override.
    const auto listed = l.model->parameterShapes();
    std::map<std::string, Shape> shapes(listed.begin(), listed.end());
    EXPECT_EQ(shapes.at("layers.0.self_attn.q_proj.weight"), (Shape{32, 32}));
    EXPECT_EQ(shapes.at("layers.0.self_attn.k_proj.weight"), (Shape{16, 32}));
    EXPECT_EQ(shapes.at("layers.5.self_attn.q_proj.weight"), (Shape{64, 32}));
    EXPECT_EQ(shapes.at("layers.5.self_attn.k_proj.weight"), (Shape{16, 32}));
    EXPECT_EQ(shapes.at("layers.5.self_attn.o_proj.weight"), (Shape{32, 64}));
    EXPECT_EQ(shapes.at("layers.5.self_attn.k_norm.weight"), (Shape{16}));
    EXPECT_EQ(shapes.at("ple.per_layer_model_projection.weight"), (Shape{48, 32}));

    // Length 1: the rotary angles are zero, so the rotation is the identity.
    auto attention = std::dynamic_pointer_cast<EmbeddingGemma2Attention>(l.model->child("layers")->child("0")->child("self_attn"));
    const Tensor one = testing::randomTensor({1, 4, 1, 8}, DType::F32, 2);
    EXPECT_EQ(maxDiff(attention->rotary(one), one), 0);

    // A zero layer scalar makes the layer output zeros whatever the input.
    {
        auto weights = l.weights;
        weights["layers.2.layer_scalar"] = Tensor::zeros(DType::F32, {1});
        auto model = std::make_shared<EmbeddingGemma2TextModel>(text);
        model->update(weights);
        auto layer = std::dynamic_pointer_cast<rt::ModuleList>(model->child("layers"))->at<EmbeddingGemma2EncoderLayer>(2);
        const Tensor y = layer->forward(testing::randomTensor({1, 5, 32}, DType::F32, 8), testing::randomTensor({1, 5, 8}, DType::F32, 9), std::nullopt, 4);
        for (float v : y.toFloats()) EXPECT_EQ(v, 0.0f);
    }

    // Layer 5 reads columns 5P .. 6P - 1 of the projection: changing only those rows
    // of the projection changes the per-layer input of layer 5 and no other.
    {
        auto ple = std::dynamic_pointer_cast<EmbeddingGemma2PLE>(l.model->child("ple"));
        const Tensor x = testing::randomTensor({1, 3, 32}, DType::F32, 4);
        const Tensor before = ple->forward(x);
        auto weights = l.weights;
        Tensor w = weights.at("ple.per_layer_model_projection.weight").clone();
        for (int r = 40; r < 48; ++r)
            for (int c = 0; c < 32; ++c) w.data<float>()[r * 32 + c] *= -1.0f;
        weights["ple.per_layer_model_projection.weight"] = w;
        auto model = std::make_shared<EmbeddingGemma2TextModel>(text);
        model->update(weights);
        const Tensor after = std::dynamic_pointer_cast<EmbeddingGemma2PLE>(model->child("ple"))->forward(x);
        ASSERT_EQ(after.shape(), (Shape{1, 3, 6, 8}));
        for (std::int64_t n = 0; n < 6; ++n) {
            const double d = maxDiff(before.slice(2, n, n + 1), after.slice(2, n, n + 1));
            if (n == 5) EXPECT_GT(d, 1e-3);
            else EXPECT_EQ(d, 0) << n;
        }
    }

    // The scaled norm of zeros is zeros; with unit weight it is the unscaled norm.
    EmbeddingGemma2Norm norm(8, 1e-6f);
    EXPECT_EQ(maxDiff(norm(Tensor::zeros(DType::BF16, {2, 8})), Tensor::zeros(DType::F32, {2, 8})), 0);
    const Tensor z = testing::randomTensor({3, 8}, DType::BF16, 6);
    EXPECT_EQ(norm(z).dtype(), DType::BF16);
    EXPECT_EQ(maxDiff(norm(z), embeddingGemma2UnscaledNorm(z, 1e-6f)), 0);
}

}  // namespace
}  // namespace murnvale::rt
