// The audio tower against a naive double-precision reference, its row counts and
// valid frames, the reach of one frame through the attention window, and the
// creation checks with their messages.
#include <gtest/gtest.h>

#include <cmath>

#include "AudioReference.h"
#include "ErrorMessage.h"
#include "Reference.h"
#include "murnvale/modelruntime/Gemma4Audio.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ModelFolderGenerator.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::rt {
namespace {

// Width of the rows the tower hands to the text model. It is the last axis of the outputs checked
// here, and randomAudioWeights gets the same number so that the final projection fits.
constexpr std::int64_t kText = 32;
// The second number is the layer count, as the one-layer test further down shows by passing 1
// there. A width of 64 is also exactly one quantisation group, so a packed 64 x 64 matrix has
// scales of shape {64, 1}.
const Gemma4AudioDimensions kTiny{64, 2, 2, 64};

// The loader's layout: convolutions as [out, kh, kw, in] and [out, k, in], the
// rest as in the file (bf16); with `f32`, every unpacked array widened.
std::map<std::string, Tensor> towerLayout(std::map<std::string, Tensor> w, bool f32 = false) {
    // The map comes in by value, so the caller keeps its file-order copy. The tests rely on this:
    // the naive reference reads the file order while the tower reads the transposed one.
    for (auto& [name, t] : w) {
        // The file holds [out, in, kh, kw]. Taking axes 0, 2, 3, 1 moves the input channels last.
        if (name.ends_with(".conv.weight")) t = t.transpose({0, 2, 3, 1});
        // The same move with one spatial axis, from [out, in, k] to [out, k, in]. This name does
        // not end in ".conv.weight", so no tensor is transposed twice.
        if (name.ends_with("depthwise_conv1d.weight")) t = t.transpose({0, 2, 1});
        // U32 words hold packed codes, and a cast would turn them into meaningless floats, so they
        // stay as they are.
        if (f32 && t.dtype() != DType::U32) t = t.astype(DType::F32).contiguous();
    }
    return w;
}

using testing::message;

Tensor melFrames(std::int64_t frames) { return testing::randomTensor({1, frames, 128}, DType::F32, 19, -3, 1); }

// Cuts the flat values by the length of the last axis, so leading axes merge: {1, 40, 32} and {40,
// 32} give the same 40 rows. The last axis must not be empty, as its length is a divisor. Widening
// float to double is exact, so comparing rows for equality compares the original values.
testing::Rows rowsOf(const Tensor& t) {
    const auto f = t.toFloats();
    const std::size_t cols = static_cast<std::size_t>(t.dim(-1));
    testing::Rows r(f.size() / cols);
    for (std::size_t i = 0; i < r.size(); ++i) r[i].assign(f.begin() + i * cols, f.begin() + (i + 1) * cols);
    return r;
}

void expectMatches(const Tensor& got, const testing::Rows& ref, const std::string& what) {
    // The loops below walk `got` by the reference's size, so the row count has to agree first. A
    // failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(got.dim(1), static_cast<std::int64_t>(ref.size())) << what;
    // Two conformer layers of f32 arithmetic, a dozen norms deep: 1e-4 of the largest value.
    const auto g = got.toFloats();
    // The bound is relative to the largest reference value, not to each element, because entries
    // near zero come from cancelling sums and carry the error of the larger terms. With a largest
    // value of 2, a difference of 2e-4 passes.
    double scale = 0, worst = 0;
    for (const auto& r : ref)
        for (double v : r) scale = std::max(scale, std::fabs(v));
    // Runs through `got` in row-major order, in step with the nested loop over the reference rows.
    std::size_t i = 0;
    for (const auto& r : ref)
        for (double v : r) worst = std::max(worst, std::fabs(g[i++] - v));
    EXPECT_LE(worst, 1e-4 * scale) << what;
}

// Packs one matrix of the file map at `bits` and records it.
void pack(std::map<std::string, Tensor>& w, std::map<std::string, EmbeddingGemma2AffineModule>& q, const std::string& path,
          int bits, bool f32Scales) {
    // Bits, group size, mode and scale type. Leaving the scale type empty is how a manifest asks
    // for the default, and scaleType() turns that into the dtype given to quantizeAffine.
    EmbeddingGemma2AffineModule record{bits, 64, "affine", f32Scales ? std::optional<std::string>("float32") : std::nullopt};
    // Has to read the dense weight before the next line puts the packed words under the same name.
    auto packed = quantizeAffine(w.at(path + ".weight").astype(DType::F32), bits, 64, record.scaleType());
    w[path + ".weight"] = packed.weight;
    w[path + ".scales"] = packed.scales;
    w[path + ".biases"] = packed.biases;
    // The manifest is keyed by the module path, without the ".weight" suffix that the tensor names
    // carry.
    q[path] = record;
}

TEST(AudioTower, MatchesTheNaiveReference) {
    const Tensor mel = testing::randomTensor({1, 37, 128}, DType::F32, 11, -3, 1);
    // The reference takes plain rows without a batch axis.
    testing::Rows melRows = rowsOf(mel.reshape({37, 128}));
    struct Case {
        const char* what;
        DType position;
        // Module path and bits of each matrix to pack; an empty list leaves the file dense.
        std::vector<std::pair<std::string, int>> packed;
        std::int64_t valid;
    };
    const std::vector<Case> cases = {
        {"dense, bf16 positions, 30 of 37 frames", DType::BF16, {}, 30},
        {"dense, f32 positions, all frames", DType::F32, {}, 37},
        {"packed matrices at 4, 6 and 8 bits", DType::BF16,
         {{"audio_tower.layers.0.self_attn.q_proj.linear", 4}, {"audio_tower.layers.1.self_attn.relative_k_proj", 6},
          {"audio_tower.output_proj", 8}, {"embed_audio.embedding_projection", 4}},
         37},
    };
    for (const auto& c : cases) {
        // Built anew for each case, since pack() edits the map in place.
        auto file = randomAudioWeights(kText, kTiny, 5);
        std::map<std::string, EmbeddingGemma2AffineModule> q;
        bool f32 = false;
        // The flag flips before it is passed, so the first matrix gets float32 scales, the second
        // the default, the third float32 and the fourth the default. One case thus covers both
        // scale types.
        for (const auto& [path, bits] : c.packed) pack(file, q, path, bits, f32 = !f32);
        const Gemma4Audio tower(towerLayout(file), kText, q, c.position, kTiny);
        // Reads the same map after packing, so quantisation error is in both results and does not
        // count as a difference. The last field makes the reference follow the position dtype of
        // the case.
        testing::AudioReference ref{file, kTiny, c.position == DType::BF16};
        const testing::Rows expected = ref.encode(melRows, static_cast<std::size_t>(c.valid));
        // The tower is f32 throughout: its products as the shapes choose, and all of them through oneDNN.
        for (const auto tiles : {detail::F32Tiles::byShape, detail::F32Tiles::library}) {
            // Has to live until both encodes of this round are done, so that the comparison and
            // the repeat run with the same choice of products.
            const testing::F32TilesScope scope(tiles);
            const std::string what = std::string(c.what) + ", " + testing::f32TilesName(tiles);
            const Tensor got = tower.encode(mel, c.valid);
            // Rows follow the valid frames, not the length of the window: 30 of 37 frames give (30
            // + 3) / 4 = 8 rows, all 37 give 10.
            EXPECT_EQ(got.shape(), (Shape{1, (c.valid + 3) / 4, kText})) << what;
            expectMatches(got, expected, what);
            EXPECT_EQ(tower.encode(mel, c.valid).toFloats(), got.toFloats()) << what << ": repeat";
        }
    }
}

// The loader keeps the tower's matrices in bf16: widened in registers they
// must give the bits of their f32 copies wherever the products take many rows
// (on CPUs with the bf16 instructions an f32 matrix takes another kernel).
TEST(AudioTower, Bf16MatricesGiveTheBitsOfTheirF32Copies) {
    const auto file = randomAudioWeights(kText, kTiny, 12);
    const Gemma4Audio stored(towerLayout(file), kText, {}, DType::BF16, kTiny);
    // Positions stay BF16 in both towers, so the dtype of the stored arrays is all that differs.
    const Gemma4Audio widened(towerLayout(file, true), kText, {}, DType::BF16, kTiny);
    // A long window, because the claim is about products with many rows: 2990 valid frames give
    // (2990 + 3) / 4 = 748.
    const Tensor mel = testing::randomTensor({1, 2999, 128}, DType::F32, 13, -3, 1);
    const Tensor got = stored.encode(mel, 2990), want = widened.encode(mel, 2990);
    // With the bf16 instructions the two towers go through different kernels, so a tolerance
    // replaces the comparison of bits.
    if (detail::bf16DotAvailable()) testing::expectClose(got, testing::values(want), DType::F32, "bf16 matrices");
    else EXPECT_EQ(got.toFloats(), want.toFloats());
}

// Windows in one pass answer as each alone, a short one too: the tower's
// products give a row the same sums whatever the rows beside it.
TEST(AudioTower, WindowsTogetherAnswerAsEachAlone) {
    const Gemma4Audio tower(towerLayout(randomAudioWeights(kText, kTiny, 14)), kText, {}, DType::BF16, kTiny);
    struct Window {
        std::int64_t frames, valid;
    };
    struct Case {
        const char* what;
        std::vector<Window> windows;
        bool sameBits;
    };
    const Case cases[] = {
        {"two 30 s windows, one with padded frames", {{2999, 2999}, {2999, 2990}}, true},
        {"windows of several lengths", {{1200, 1111}, {2999, 2999}, {800, 800}}, true},
        {"a short window beside a long one", {{37, 30}, {2999, 2999}}, true},
    };
    for (const auto& c : cases) {
        // Parallel lists: valid[i] belongs to mels[i], and together[i] must answer for the same
        // window.
        std::vector<Tensor> mels;
        std::vector<std::optional<std::int64_t>> valid;
        for (std::size_t i = 0; i < c.windows.size(); ++i) {
            // The seed depends on the index, so windows of one case hold different values and a
            // swapped or shared result would show.
            mels.push_back(testing::randomTensor({1, c.windows[i].frames, 128}, DType::F32, 20 + static_cast<unsigned>(i), -3, 1));
            valid.push_back(c.windows[i].valid);
        }
        const auto together = tower.encodeBatch(mels, valid);
        ASSERT_EQ(together.size(), mels.size()) << c.what;
        for (std::size_t i = 0; i < mels.size(); ++i) {
            const Tensor alone = tower.encode(mels[i], valid[i]);
            // Each result must have its own length with no padding rows left from the longest
            // window: 30 valid frames beside 2999 still give 8 rows against 750.
            ASSERT_EQ(together[i].shape(), alone.shape()) << c.what << ", window " << i;
            if (c.sameBits) EXPECT_EQ(together[i].toFloats(), alone.toFloats()) << c.what << ", window " << i;
            else testing::expectClose(together[i], testing::values(alone), DType::F32, std::string(c.what) + ", window " + std::to_string(i));
        }
    }
    // A window the tower refuses fails the pass with its message.
    EXPECT_EQ(message([&] { tower.encodeBatch({melFrames(2999), Tensor::zeros(DType::F32, {1, 40, 80})}, {std::nullopt, std::nullopt}); }),
              "音频窗口应为 1–32768 个 Mel 帧，batch=1");
}

TEST(AudioTower, RowsAndValidFrames) {
    const Gemma4Audio tower(towerLayout(randomAudioWeights(kText, kTiny, 6)), kText, {}, DType::BF16, kTiny);
    // Both ends of rounding up by four: (1 + 3) / 4 = 1 row, and (2999 + 3) / 4 = 750 rows.
    EXPECT_EQ(tower.encode(testing::randomTensor({1, 1, 128}, DType::F32, 1)).shape(), (Shape{1, 1, kText}));
    EXPECT_EQ(tower.encode(testing::randomTensor({1, 2999, 128}, DType::F32, 2)).shape(), (Shape{1, 750, kText}));

    // Frames from V on have no influence.
    Tensor mel = testing::randomTensor({1, 40, 128}, DType::F32, 3);
    // Must run before the buffer is edited below. 17 valid frames give (17 + 3) / 4 = 5 rows, the
    // last of them holding a single valid frame.
    const auto before = tower.encode(mel, 17);
    EXPECT_EQ(before.shape(), (Shape{1, 5, kText}));
    float* p = mel.data<float>();
    // Starts at the first value of frame 17, the first one past the valid range, and moves the
    // rest far from the usual mel values. Any leak through convolution, norm or attention would
    // change the output bits.
    for (std::int64_t i = 17 * 128; i < mel.numel(); ++i) p[i] = 100.0f - p[i];
    EXPECT_EQ(tower.encode(mel, 17).toFloats(), before.toFloats());

    // Two separate refusals: the first concerns the shape of the window, the second a valid count
    // outside 1 to T. With T = 8, both 0 and 9 are refused.
    const std::string window = "音频窗口应为 1–32768 个 Mel 帧，batch=1", valid = "音频有效帧数错误";
    struct Case {
        const char* what;
        Shape shape;
        std::optional<std::int64_t> valid;
        std::string message;
    } cases[] = {
        {"V = 0", {1, 8, 128}, 0, valid},          {"V = T + 1", {1, 8, 128}, 9, valid}, {"80 bins", {1, 8, 80}, std::nullopt, window},
        {"batch of 2", {2, 8, 128}, std::nullopt, window}, {"no frames", {1, 0, 128}, std::nullopt, window},
        {"two axes", {8, 128}, std::nullopt, window},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message([&] { tower.encode(Tensor::zeros(DType::F32, c.shape), c.valid); }), c.message) << c.what;
}

TEST(AudioTower, OneFrameReachesOnlyTheQueriesWhoseWindowHoldsIt) {
    // One layer whose light convolution passes each frame through unchanged, so the
    // attention alone spreads a change: row r reaches rows r ... r + 11 and no other.
    const Gemma4AudioDimensions dims{64, 1, 2, 64};
    auto w = towerLayout(randomAudioWeights(kText, dims, 7));
    // Already in the loader's [out, k, in] order, since it replaces the entry after towerLayout
    // has run.
    Tensor kernel = Tensor::zeros(DType::F32, {64, 5, 1});
    // A 1 on the last of the five taps and 0 elsewhere makes each channel copy its current frame,
    // with nothing taken from the four before it.
    for (int c = 0; c < 64; ++c) kernel.data<float>()[c * 5 + 4] = 1.0f;
    w["audio_tower.layers.0.lconv1d.depthwise_conv1d.weight"] = kernel;
    const Gemma4Audio tower(w, kText, {}, DType::BF16, dims);
    // 160 frames make 40 rows, which leaves unreached rows on both sides of the span being tested.
    Tensor mel = testing::randomTensor({1, 160, 128}, DType::F32, 8);
    const auto before = rowsOf(tower.encode(mel).reshape({40, kText}));
    const std::int64_t r = 14;  // mel frame 4r reaches only subsampled row r
    // Shifts all 128 bins of mel frame 56. The edit is in place, so `before` has to be taken
    // first.
    for (int f = 0; f < 128; ++f) mel.data<float>()[4 * r * 128 + f] += 2.0f;
    const auto after = rowsOf(tower.encode(mel).reshape({40, kText}));
    for (std::int64_t t = 0; t < 40; ++t) {
        // Rows 14 to 25, twelve in all counting the row itself.
        const bool reached = t >= r && t <= r + 11;
        // Checked both ways: reached rows must change somewhere, and the others must keep their
        // exact values.
        EXPECT_EQ(before[t] != after[t], reached) << "row " << t;
    }
}

TEST(AudioTower, CreationChecks) {
    const auto file = randomAudioWeights(kText, kTiny, 9);
    const auto base = towerLayout(file);
    using Weights = std::map<std::string, Tensor>;
    using Manifest = std::map<std::string, EmbeddingGemma2AffineModule>;
    const std::string q = "audio_tower.layers.0.self_attn.q_proj.linear";
    struct Case {
        const char* what;
        // Edits the tensors and the manifest together, as several refusals come from the two
        // disagreeing.
        std::function<void(Weights&, Manifest&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"as generated", [](Weights&, Manifest&) {}, ""},
        {"extra tensor", [](Weights& w, Manifest&) { w["audio_tower.layers.0.extra"] = Tensor::zeros(DType::F32, {2}); },
         "音频权重包含未使用或未声明参数"},
        {"missing per_dim_scale", [](Weights& w, Manifest&) { w.erase("audio_tower.layers.1.self_attn.per_dim_scale"); },
         "音频权重缺失或尺寸不兼容：audio_tower.layers.1.self_attn.per_dim_scale"},
        {"norm of another width", [](Weights& w, Manifest&) { w["audio_tower.layers.0.norm_out.weight"] = Tensor::zeros(DType::F32, {63}); },
         "音频权重缺失或尺寸不兼容：audio_tower.layers.0.norm_out.weight"},
        {"integer norm", [](Weights& w, Manifest&) { w["audio_tower.layers.0.norm_out.weight"] = Tensor::zeros(DType::I32, {64}); },
         "音频非量化参数 dtype 错误：audio_tower.layers.0.norm_out.weight"},
        {"quantised norm_out", [](Weights&, Manifest& m) { m["audio_tower.layers.0.norm_out"] = {4, 64, "affine", std::nullopt}; },
         "音频量化模块不兼容：audio_tower.layers.0.norm_out"},
        {"5 bits", [&](Weights&, Manifest& m) { m[q] = {5, 64, "affine", std::nullopt}; }, "音频量化模块不兼容：" + q},
        {"group 32", [&](Weights&, Manifest& m) { m[q] = {4, 32, "affine", std::nullopt}; }, "音频量化模块不兼容：" + q},
        {"mode", [&](Weights&, Manifest& m) { m[q] = {4, 64, "mxfp4", std::nullopt}; }, "音频量化模块不兼容：" + q},
        {"float16 scales", [&](Weights&, Manifest& m) { m[q] = {4, 64, "affine", std::string("float16")}; }, "音频量化模块不兼容：" + q},
        {"record without packed tensors", [&](Weights&, Manifest& m) { m[q] = {4, 64, "affine", std::nullopt}; },
         "音频权重缺失或尺寸不兼容：" + q + ".biases"},
        {"packed weight stored as float", [&](Weights& w, Manifest& m) {
             // Record and shapes agree here: 64 columns of 4 bits fill 64 * 4 / 32 = 8 words, and
             // one group of 64 needs one scale. The float dtype is then the one thing left to
             // refuse.
             m[q] = {4, 64, "affine", std::nullopt};
             w[q + ".weight"] = Tensor::zeros(DType::F32, {64, 8});
             w[q + ".scales"] = w[q + ".biases"] = Tensor::zeros(DType::F32, {64, 1});
         }, "音频量化矩阵必须使用 packed UInt32：" + q + ".weight"},
    };
    for (const auto& c : cases) {
        // Fresh copies, so an edit in one case cannot reach the next.
        Weights w = base;
        Manifest m;
        c.edit(w, m);
        // An empty expected message means that creation must succeed, which makes "as generated"
        // the control for the other cases.
        EXPECT_EQ(message([&] { Gemma4Audio(w, kText, m, DType::BF16, kTiny); }), c.message) << c.what;
    }
}

TEST(AudioTower, ReleasedShapeOfAFourBitQueryProjection) {
    // Views of one element stand in for every tensor: creation checks names, shapes and types only.
    const Tensor one = Tensor::zeros(DType::F32, {1});
    const Tensor word = Tensor::zeros(DType::U32, {1});
    // Reshapes the single element to as many axes of length 1 as the target has, then broadcasts,
    // so full-size shapes cost no memory. A scalar shape has no axes to broadcast and is handled
    // apart.
    auto view = [](const Tensor& t, const Shape& s) { return s.empty() ? t.reshape({}) : t.reshape(Shape(s.size(), 1)).broadcastTo(s); };
    std::map<std::string, Tensor> w;
    // No dimensions are passed here or to the constructor below, so the tower's default size is
    // checked rather than kTiny.
    for (const auto& [name, shape] : Gemma4Audio::denseShapes(512)) w[name] = view(one, shape);
    EXPECT_EQ(Gemma4Audio::quantizableMatrixShapes(512).size(), 135u);
    const std::string q = "audio_tower.layers.0.self_attn.q_proj.linear";
    const std::map<std::string, EmbeddingGemma2AffineModule> manifest{{q, {4, 64, "affine", std::nullopt}}};
    // 1024 columns of 4 bits fill 1024 * 4 / 32 = 128 words, and groups of 64 make 1024 / 64 = 16
    // scales per row.
    w[q + ".weight"] = view(word, {1024, 128});
    w[q + ".scales"] = w[q + ".biases"] = view(one, {1024, 16});
    EXPECT_EQ(message([&] { Gemma4Audio(w, 512, manifest, DType::BF16); }), "");
    // 256 words per row would fit 8-bit codes for 1024 columns. The record says 4 bits, so the
    // width must be refused rather than read as another bit count.
    w[q + ".weight"] = view(word, {1024, 256});
    EXPECT_EQ(message([&] { Gemma4Audio(w, 512, manifest, DType::BF16); }), "音频权重缺失或尺寸不兼容：" + q + ".weight");
}

}  // namespace
}  // namespace murnvale::rt
