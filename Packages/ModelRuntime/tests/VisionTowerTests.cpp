// The vision tower's pooling grid, its input forms and its optional pieces.
#include <gtest/gtest.h>

#include <map>

#include "Reference.h"
#include "TextEncoderReference.h"
#include "VisionReference.h"
#include "murnvale/modelruntime/Gemma4Vision.h"

namespace murnvale {
namespace {

using rt::DType;
using rt::Shape;
using rt::Tensor;

// Patch 2 keeps the images of these tests small.
Gemma4VisionConfiguration tinyVision() {
    auto c = rt::testing::tinyVision();
    c.patchSize = 2;
    return c;
}

double maxDiff(const Tensor& a, const Tensor& b) {
    const auto x = a.toFloats(), y = b.toFloats();
    EXPECT_EQ(x.size(), y.size());
    double d = 0;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) d = std::max(d, std::fabs(double(x[i]) - y[i]));
    return d;
}

std::shared_ptr<Gemma4VisionModel> tower(const Gemma4VisionConfiguration& c, unsigned seed = 3) {
    auto m = std::make_shared<Gemma4VisionModel>(c);
    m->update(rt::testing::randomWeights(*m, DType::F32, seed));
    return m;
}

TEST(VisionTower, MatchesNaiveReference) {
    // Heads of 16 (padded for attention) and of 64, the released width, whose
    // heads are normed, turned and laid out in one pass.
    for (std::int64_t headDim : {16, 64}) {
        auto c = tinyVision();
        c.headDim = headDim;
        auto m = std::make_shared<Gemma4VisionModel>(c);
        const auto w = rt::testing::randomWeights(*m, DType::F32, 17);
        m->update(w);
        const Tensor image = rt::testing::randomTensor({3, 12, 18}, DType::F32, 9, 0, 1);  // 6 x 9 patches -> 6 cells
        const Tensor y = m->forward(image);
        ASSERT_EQ(y.shape(), (Shape{1, 6, 32}));
        rt::testing::expectClose(y, rt::testing::naiveTower(c, w, image), DType::F32, "tower, heads of " + std::to_string(headDim));
    }
}

TEST(VisionTower, PoolingGrid) {
    struct Case {
        const char* what;
        std::int64_t pH, pW, k;
        std::int64_t cells;
    } cases[] = {{"2 x 2 grid, kernel 3", 2, 2, 3, 1}, {"48 x 48", 48, 48, 3, 256}, {"3 x 840", 3, 840, 3, 280}, {"kernel 1", 4, 5, 1, 20}};
    Gemma4VisionPooler pooler(16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t N = c.pH * c.pW, L = std::max<std::int64_t>(1, N / (c.k * c.k));
        const Tensor x = rt::testing::randomTensor({1, N, 16}, DType::F32, 5);
        const Tensor y = pooler.forward(x, Gemma4VisionModel::patchPositions(1, c.pH, c.pW), c.pW, L);
        ASSERT_EQ(y.shape(), (Shape{1, c.cells, 16}));
        // Cell (i, j) of a k' grid averages its k' x k' patches, times sqrt(16) = 4.
        const std::int64_t kk = L >= N ? 1 : std::max<std::int64_t>(1, static_cast<std::int64_t>(std::sqrt(double(N / L))));
        const std::int64_t stride = std::max<std::int64_t>(1, c.pW / kk);
        const auto xv = x.toFloats(), yv = y.toFloats();
        for (std::int64_t cell : {std::int64_t{0}, c.cells - 1}) {
            const std::int64_t ci = cell / stride, cj = cell % stride;
            for (int ch = 0; ch < 16; ch += 5) {
                double s = 0;
                for (std::int64_t r = ci * kk; r < ci * kk + kk; ++r)
                    for (std::int64_t q = cj * kk; q < cj * kk + kk; ++q) s += xv[(r * c.pW + q) * 16 + ch];
                EXPECT_NEAR(yv[cell * 16 + ch], 4 * s / double(kk * kk), 1e-4) << cell;
            }
        }
    }
}

TEST(VisionTower, InputFormsAndOptionalParts) {
    const auto c = tinyVision();
    auto m = tower(c);
    const Tensor one = rt::testing::randomTensor({3, 12, 12}, DType::F32, 7, 0, 1);
    const Tensor other = rt::testing::randomTensor({3, 12, 12}, DType::F32, 8, 0, 1);
    const Tensor y = m->forward(one);
    EXPECT_EQ(y.shape(), (Shape{1, 4, 32}));  // 6 x 6 patches -> 2 x 2 cells
    EXPECT_EQ(maxDiff(y, m->forward(one.expandDims(0))), 0);
    // Frames in one pass give each frame's rows alone: within the tolerance
    // where a frame's 36 rows alone take the few-row products, bit for bit
    // where they take the same products as the pass (past 48 rows), as a
    // shot's frames of 1080 patches do.
    const Tensor both = m->forward(rt::concat({one.expandDims(0), other.expandDims(0)}, 0));
    rt::testing::expectClose(both.slice(0, 0, 1), rt::testing::values(y), DType::F32, "first frame");
    rt::testing::expectClose(both.slice(0, 1, 2), rt::testing::values(m->forward(other)), DType::F32, "second frame");
    std::vector<Tensor> wide;
    for (unsigned seed = 0; seed < 6; ++seed) wide.push_back(rt::testing::randomTensor({1, 3, 18, 18}, DType::F32, 30 + seed, 0, 1));
    const Tensor passes = m->forward(rt::concat(wide, 0));  // 81 patches a frame, in passes of a few
    for (std::size_t f = 0; f < wide.size(); ++f)
        EXPECT_EQ(maxDiff(passes.slice(0, static_cast<std::int64_t>(f), static_cast<std::int64_t>(f) + 1), m->forward(wide[f])), 0) << f;

    // Standardisation: absent when off; (pooled - bias) * scale when on.
    EXPECT_FALSE(m->hasParameter("std_bias"));
    auto sc = c;
    sc.standardize = true;
    auto s = std::make_shared<Gemma4VisionModel>(sc);
    auto w = rt::testing::randomWeights(*m, DType::F32, 3);
    w["std_bias"] = rt::testing::randomTensor({32}, DType::F32, 1);
    w["std_scale"] = rt::testing::randomTensor({32}, DType::F32, 2);
    s->update(w);
    EXPECT_LE(maxDiff(s->forward(one), rt::mul(rt::sub(y, w["std_bias"]), w["std_scale"])), 1e-6);

    // Clipping bounds of -inf / +inf change nothing.
    auto cc = c;
    cc.useClippedLinears = true;
    auto clipped = std::make_shared<Gemma4VisionModel>(cc);
    auto cw = rt::testing::randomWeights(*m, DType::F32, 3);
    for (const auto& [path, shape] : clipped->parameterShapes())
        if (path.ends_with("_min")) cw[path] = Tensor::full(DType::F32, {}, -INFINITY);
        else if (path.ends_with("_max")) cw[path] = Tensor::full(DType::F32, {}, INFINITY);
    clipped->update(cw);
    EXPECT_EQ(maxDiff(clipped->forward(one), y), 0);

    // The rotary base: a string is unreadable (100), 50 and [50] are 50.
    struct Theta {
        JsonScalarValue value;
        float base;
    } thetas[] = {{{std::string("50")}, 100.0f}, {{std::int64_t{50}}, 50.0f}, {{std::vector<std::int64_t>{50}}, 50.0f}};
    for (const auto& t : thetas) {
        auto tc = c;
        tc.ropeParameters = {{"rope_theta", t.value}};
        EXPECT_EQ(Gemma4VisionAttention(tc).ropeBaseFrequency(), t.base);
    }
    auto empty = c;
    empty.ropeParameters.clear();
    EXPECT_EQ(Gemma4VisionAttention(empty).ropeBaseFrequency(), 100.0f);
}

// The layers as the kernels one by one, each rounding to its own result's type.
Tensor layersByKernels(const Gemma4VisionConfiguration& c, const std::map<std::string, Tensor>& w, Tensor x, const Tensor& positions,
                       float ropeBase) {
    const std::int64_t B = x.dim(0), L = x.dim(1), h = c.attentionHeads, g = c.keyValueHeads, d = c.headDim;
    const float eps = c.rmsNormEps;
    for (std::int64_t layer = 0; layer < c.hiddenLayers; ++layer) {
        const std::string b = "encoder.layers." + std::to_string(layer) + ".";
        const auto W = [&](const std::string& n) { return w.at(b + n); };
        const Tensor y = rt::rmsNorm(x, W("input_layernorm.weight"), eps);
        const Tensor q = rt::rmsNormHeads(rt::linear(y, W("self_attn.q_proj.linear.weight")).reshape({B, L, h, d}), W("self_attn.q_norm.weight"), eps,
                                          positions, ropeBase);
        const Tensor k = rt::rmsNormHeads(rt::linear(y, W("self_attn.k_proj.linear.weight")).reshape({B, L, g, d}), W("self_attn.k_norm.weight"), eps,
                                          positions, ropeBase);
        const Tensor v = rt::rmsNormHeads(rt::linear(y, W("self_attn.v_proj.linear.weight")).reshape({B, L, g, d}), std::nullopt, eps, std::nullopt);
        rt::AttentionOptions options;
        options.tokenMajor = true;
        const Tensor a = rt::linear(rt::attention(q, k, v, options).reshape({B, L, h * d}), W("self_attn.o_proj.linear.weight"));
        const Tensor hs = rt::add(x, rt::rmsNorm(a, W("post_attention_layernorm.weight"), eps));
        const Tensor f = rt::rmsNorm(hs, W("pre_feedforward_layernorm.weight"), eps);
        const Tensor gu = rt::geluTanhMul(rt::linear(f, W("mlp.gate_proj.linear.weight")), rt::linear(f, W("mlp.up_proj.linear.weight")));
        x = rt::add(hs, rt::rmsNorm(rt::linear(gu, W("mlp.down_proj.linear.weight")), W("post_feedforward_layernorm.weight"), eps));
    }
    return x;
}

// Each layer hands the next its input norm and the products their rows
// widened: bf16 weights and enough patches that the products take the widened
// rows, frame by frame or several at once, give the bits of the kernels one by one.
TEST(VisionTower, LayersInOnePassGiveTheKernelsBits) {
    struct Case {
        std::int64_t frames, pH, pW;
    } cases[] = {{1, 12, 18}, {2, 9, 9}};
    auto c = tinyVision();
    c.hiddenSize = 64, c.intermediateSize = 96, c.headDim = 64, c.attentionHeads = 2, c.keyValueHeads = 1, c.hiddenLayers = 3;
    auto m = std::make_shared<Gemma4VisionModel>(c);
    const auto w = rt::testing::randomWeights(*m, DType::BF16, 23);
    m->update(w);
    const auto embedder = std::dynamic_pointer_cast<Gemma4VisionPatchEmbedder>(m->child("patch_embedder"));
    const auto pooler = std::dynamic_pointer_cast<Gemma4VisionPooler>(m->child("pooler"));
    const float ropeBase = std::dynamic_pointer_cast<Gemma4VisionAttention>(m->child("encoder")->child("layers")->child("0")->child("self_attn"))->ropeBaseFrequency();
    for (const auto& k : cases) {
        const std::string what = std::to_string(k.frames) + " x " + std::to_string(k.pH) + "x" + std::to_string(k.pW) + " patches";
        const Tensor pixels = rt::testing::randomTensor({k.frames, 3, 2 * k.pH, 2 * k.pW}, DType::F32, 31, 0, 1);
        const Tensor positions = Gemma4VisionModel::patchPositions(k.frames, k.pH, k.pW);
        const std::int64_t cells = std::max<std::int64_t>(1, k.pH * k.pW / (c.poolingKernelSize * c.poolingKernelSize));
        const Tensor expected =
            pooler->forward(layersByKernels(c, w, embedder->forward(pixels, positions), positions, ropeBase), positions, k.pW, cells);
        const Tensor got = m->forward(pixels);
        ASSERT_EQ(got.shape(), expected.shape()) << what;
        EXPECT_EQ(got.dtype(), expected.dtype()) << what;
        EXPECT_EQ(got.toFloats(), expected.toFloats()) << what;
    }
}

TEST(VisionTower, PaddedHeadsEqualPlainAttention) {
    for (std::int64_t d : {64, 72, 256}) {
        const Tensor q = rt::testing::randomTensor({1, 2, 5, d}, DType::F32, 1);
        const Tensor k = rt::testing::randomTensor({1, 2, 5, d}, DType::F32, 2);
        const Tensor v = rt::testing::randomTensor({1, 2, 5, d}, DType::F32, 3);
        rt::AttentionOptions o;
        const Tensor got = gemma4EnsureFusedSDPA(q, k, v, 1.0f, std::nullopt);
        ASSERT_EQ(got.shape(), (Shape{1, 2, 5, d}));
        EXPECT_LE(maxDiff(got, rt::attention(q, k, v, o)), 1e-6) << d;
    }
}

}  // namespace
}  // namespace murnvale
