// The packed layout, quantised products, the manifest validation and the packed layers.
#include <gtest/gtest.h>

#include "KernelSupport.h"
#include "Reference.h"
#include "murnvale/modelruntime/EmbeddingGemma2Quantization.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {

using rt::DType;
using rt::Shape;
using rt::Tensor;

// Packs integers into the documented bit stream, independently of the library.
std::vector<std::uint32_t> pack(const std::vector<std::uint32_t>& q, int bits) {
    // Sized by whole words, so the count of values times bits has to be a multiple of 32. The
    // tests pass 64 values, which makes 2 * bits words: 12 words at 6 bits.
    std::vector<std::uint32_t> words(q.size() * bits / 32, 0);
    // Value j starts at bit j * bits, lowest bit first, and may straddle two words. At 6 bits,
    // value 5 starts at bit 30, so its two low bits end word 0 and its other four open word 1.
    for (std::size_t j = 0; j < q.size(); ++j)
        for (int b = 0; b < bits; ++b)
            if ((q[j] >> b) & 1) words[(j * bits + b) / 32] |= 1u << ((j * bits + b) % 32);
    return words;
}

// The literal words anchor the helper above, and the helper then anchors the library's reader and
// quantiser. At 6 bits word 0 holds 0 to 4 whole plus the low two bits of 5: 1<<6, 2<<12, 3<<18,
// 4<<24 and 1<<30 add up to 0x440C2040.
TEST(Quantization, PackedLayoutIsPinnedByHandMadeWords) {
    std::vector<std::uint32_t> ramp(64), mod16(64);
    // The ramp ends at 63, the largest 6-bit value; the 4-bit stream needs its values wrapped
    // below 16.
    for (std::uint32_t j = 0; j < 64; ++j) ramp[j] = j, mod16[j] = j % 16;
    const auto six = pack(ramp, 6), four = pack(mod16, 4), eight = pack(ramp, 8);
    EXPECT_EQ(six[0], 0x440C2040u);
    EXPECT_EQ(six[1], 0xA2481C61u);
    EXPECT_EQ(six[2], 0x3CE34C2Cu);
    EXPECT_EQ(four[0], 0x76543210u);
    EXPECT_EQ(eight[0], 0x03020100u);
    for (int bits : {4, 6, 8}) {
        const auto& src = bits == 4 ? mod16 : ramp;
        const auto words = pack(src, bits);
        for (int j = 0; j < 64; ++j) ASSERT_EQ(rt::packedValue(words.data(), j, bits), src[j]) << bits << " bits, value " << j;
        // The library's quantiser lays values out the same way (the range spans every level).
        std::vector<float> dense(src.begin(), src.end());
        // Stretches the range to 0..255, so that 255 steps of 8 bits have size 1 and each integer
        // quantises to itself. The ramp to 63 and the values to 15 do this already at 6 and 4
        // bits. Value 63 lies in the last packed word, so word 0 compared below is unaffected.
        if (bits == 8) dense[63] = 255;
        auto q = rt::quantizeAffine(Tensor::fromFloats({1, 64}, dense), bits, 64, DType::F32);
        EXPECT_EQ(q.weight.contiguous().data<std::uint32_t>()[0], words[0]) << bits;
    }
}

TEST(Quantization, ProductAndDequantisationEqualDenseMaths) {
    for (int bits : {4, 6, 8})
        for (DType scaleType : {DType::BF16, DType::F32}) {
            // 192 columns make three groups of 64, hence three scales and biases a row, and 6 *
            // bits packed words a row: 24, 36 or 48.
            const std::int64_t rows = 70, cols = 192;
            // The seed is the bit width, which lets the same matrix be drawn again further down
            // for the comparison with the original.
            auto q = rt::quantizeAffine(rt::testing::randomTensor({rows, cols}, DType::F32, bits), bits, 64, scaleType);
            ASSERT_EQ(q.weight.shape(), (Shape{rows, cols * bits / 32}));
            ASSERT_EQ(q.scales.shape(), (Shape{rows, 3}));
            // Reference dequantisation straight from the definition s * q + b.
            auto sv = q.scales.toFloats(), bv = q.biases.toFloats();
            const auto* words = q.weight.contiguous().data<std::uint32_t>();
            // Computed in double from the scales and biases as stored, so any bf16 rounding of
            // those is already part of the reference. Column 130, for example, takes group 130 /
            // 64 = 2 of its row.
            std::vector<double> dense(rows * cols);
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t c = 0; c < cols; ++c)
                    dense[r * cols + c] = double(sv[r * 3 + c / 64]) * rt::packedValue(words + r * q.weight.dim(1), c, bits) + bv[r * 3 + c / 64];
            // The result takes the element type of the scales, and the tolerance follows it: 1/128
            // for bf16, 1e-5 for f32.
            Tensor deq = rt::dequantize(q.weight, q.scales, q.biases, bits, 64);
            EXPECT_EQ(deq.dtype(), scaleType);
            rt::testing::expectClose(deq, dense, scaleType, "dequantize");

            Tensor x = rt::testing::randomTensor({5, cols}, DType::F32, 9);
            auto xv = rt::testing::values(x);
            // Held to the f32 tolerance even when the scales are bf16: with an f32 input the
            // product has to use s * q + b without rounding the widened weight to bf16.
            std::vector<double> ref(5 * rows);
            for (int i = 0; i < 5; ++i)
                for (std::int64_t r = 0; r < rows; ++r) {
                    double acc = 0;
                    for (std::int64_t c = 0; c < cols; ++c) acc += xv[i * cols + c] * dense[r * cols + c];
                    ref[i * rows + r] = acc;
                }
            rt::testing::expectClose(rt::quantizedMatmul(x, q.weight, q.scales, q.biases, bits, 64), ref, DType::F32,
                                     "quantised product at " + std::to_string(bits) + " bits");
            // Quantisation is close to the matrix it came from (a loose sanity bound).
            const double step = 2.0 / ((1 << bits) - 1);
            auto original = rt::testing::randomTensor({rows, cols}, DType::F32, bits).toFloats();
            // A stride of 37 shares no factor with 192, so the samples wander over the columns and
            // groups instead of staying in a few.
            for (std::size_t i = 0; i < dense.size(); i += 37) EXPECT_NEAR(dense[i], original[i], step * 0.6 + 0.02);
        }
}

TEST(Quantization, ProductsWidenPackedWeightsToTheDequantisedValues) {
    // One-hot input rows make the product return the widened weight itself, so the
    // bf16 values the product multiplies are seen bit for bit: few rows widen panel
    // by panel, many rows (several row blocks) the whole matrix first.
    struct Case {
        int bits;
        std::int64_t rows, cols;
    };
    // Row counts from 9 to 70 reach both ways of widening, and 192 and 320 columns give three and
    // five groups a row.
    const Case cases[] = {{4, 70, 192}, {8, 33, 192}, {6, 40, 192}, {4, 50, 320}, {8, 17, 320}, {6, 9, 320}};
    for (const auto& c : cases) {
        auto q = rt::quantizeAffine(rt::testing::randomTensor({c.rows, c.cols}, DType::F32, c.bits + 20), c.bits, 64, DType::BF16);
        // An identity matrix of cols by cols: input row i picks out weight column i.
        std::vector<float> oneHot(c.cols * c.cols, 0.0f);
        for (std::int64_t i = 0; i < c.cols; ++i) oneHot[i * c.cols + i] = 1.0f;
        const Tensor x = Tensor::fromFloats({c.cols, c.cols}, oneHot, DType::BF16);
        // The product is laid out as [cols, rows], the transpose of the weight, which is why the
        // comparison below swaps the two indices.
        const auto widened = rt::quantizedMatmul(x, q.weight, q.scales, q.biases, c.bits, 64).toFloats();
        // Scales and biases are widened first so that s * q + b comes back in f32; the comparison
        // then rounds it to bf16 once. Dequantising with bf16 scales would return values that are
        // already rounded.
        const auto dense = rt::dequantize(q.weight, q.scales.astype(DType::F32), q.biases.astype(DType::F32), c.bits, 64).toFloats();
        for (std::int64_t i = 0; i < c.cols; ++i)
            for (std::int64_t n = 0; n < c.rows; ++n)
                ASSERT_EQ(widened[i * c.rows + n], rt::bf16ToFloat(rt::floatToBf16(dense[n * c.cols + i])))
                    << c.bits << " bits, " << c.cols << " columns, weight " << n << ", column " << i;
    }
}

// ---- manifest validation ----

struct Fixture {
    // Kept as loose JSON, not as the decoded type, so that a case can write values the validation
    // has to refuse.
    json::Value manifest;
    std::map<std::string, Tensor> weights;
    // The logical [rows, columns] of the modules that may be quantised, by path; the packed width
    // can't be checked without them.
    std::map<std::string, Shape> shapes;
};

// One 6-bit [768, 768] module "m" (scale dtype as given) and one bf16 norm "n.weight".
Fixture fixture(std::optional<std::string> scaleDtype, DType storedScaleType) {
    // The packed sizes follow from 6 bits and groups of 64: 768 * 6 / 32 = 144 words and 768 / 64
    // = 12 scales a row. The tensors are zeros, since the cases vary types, shapes and names but
    // not values.
    Fixture f;
    json::Value module = {{"bits", 6}, {"group_size", 64}, {"mode", "affine"}};
    if (scaleDtype) module["scale_dtype"] = *scaleDtype;
    f.manifest = {{"format", "embeddinggemma2-mlx-affine-v1"}, {"scheme", "mixed"}, {"group_size", 64}, {"mode", "affine"},
                  {"modules", {{"m", module}}}};
    f.weights = {{"m.weight", Tensor::zeros(DType::U32, {768, 144})},
                 {"m.scales", Tensor::zeros(storedScaleType, {768, 12})},
                 {"m.biases", Tensor::zeros(storedScaleType, {768, 12})},
                 {"n.weight", Tensor::zeros(DType::BF16, {768})}};
    f.shapes = {{"m", {768, 768}}, {"other", {768, 768}}};
    return f;
}

// Goes through text and the decoder, as a manifest on disk would. An empty string means accepted;
// an exception that is not a MurnvaleError leaves the function and fails the test.
std::string validationMessage(const Fixture& f) {
    try {
        json::decode<EmbeddingGemma2Quantization>(json::dump(f.manifest)).validate(f.weights, f.shapes);
    } catch (const MurnvaleError& e) {
        return e.message();
    }
    return "";
}

TEST(Quantization, ManifestValidationEdgeCases) {
    const std::string header = "EmbeddingGemma 2 量化清单格式不兼容";
    // This message and the three below it end in a colon and are followed by the module or tensor
    // path at fault, so a case also pins which entry was blamed.
    const std::string module = "量化模块或参数不兼容：";
    const std::string tensors = "量化权重、scale 或 bias 缺失/尺寸错误：";
    const std::string undeclared = "未声明的量化权重或非 BF16 参数：";
    const std::string orphan = "量化辅助参数没有对应清单模块：";
    std::string eighty, eightyOne;
    // Each character takes three bytes in UTF-8, so the accepted scheme is 240 bytes long: the
    // limit of 80 counts characters, not bytes.
    for (int i = 0; i < 80; ++i) eighty += "量";
    eightyOne = eighty + "化";
    struct Case {
        const char* what;
        std::function<void(Fixture&)> edit;
        std::string message;
    };
    // Each case changes the accepted fixture, and the message tells which check fired. The two
    // orphan cases show the order of checks: f32 scales without a module are reported as
    // undeclared, and bf16 ones get as far as the orphan message.
    const std::vector<Case> cases = {
        {"accepted", [](Fixture&) {}, ""},
        {"other format", [](Fixture& f) { f.manifest["format"] = "embeddinggemma2-mlx-affine-v2"; }, header},
        {"group size 32", [](Fixture& f) { f.manifest["group_size"] = 32; }, header},
        {"mode", [](Fixture& f) { f.manifest["mode"] = "mxfp4"; }, header},
        {"no modules", [](Fixture& f) { f.manifest["modules"] = json::Value::object(); }, header},
        {"empty scheme", [](Fixture& f) { f.manifest["scheme"] = ""; }, header},
        {"80-character scheme", [&](Fixture& f) { f.manifest["scheme"] = eighty; }, ""},
        {"81-character scheme", [&](Fixture& f) { f.manifest["scheme"] = eightyOne; }, header},
        {"fewer shapes than modules", [](Fixture& f) { f.shapes.clear(); }, header},
        {"bits 3", [](Fixture& f) { f.manifest["modules"]["m"]["bits"] = 3; }, module + "m"},
        {"group size 128", [](Fixture& f) { f.manifest["modules"]["m"]["group_size"] = 128; }, module + "m"},
        {"scale dtype float16", [](Fixture& f) { f.manifest["modules"]["m"]["scale_dtype"] = "float16"; }, module + "m"},
        {"a norm path", [](Fixture& f) {
             // The module n has a one-dimensional weight and no entry in the shapes. The extra
             // shape keeps more shapes than modules, so that the per-module message is what comes
             // out.
             f.manifest["modules"]["n"] = f.manifest["modules"]["m"];
             f.shapes["third"] = {1, 64};
         }, module + "n"},
        {"width not a multiple of 64", [](Fixture& f) { f.shapes["m"] = {768, 760}; }, module + "m"},
        {"f32 scales without scale_dtype", [](Fixture& f) { f = fixture(std::nullopt, DType::F32); }, tensors + "m"},
        {"f32 scales with scale_dtype float32", [](Fixture& f) { f = fixture("float32", DType::F32); }, ""},
        {"bf16 scales with scale_dtype float32", [](Fixture& f) { f = fixture("float32", DType::BF16); }, tensors + "m"},
        {"packed weight of the wrong width", [](Fixture& f) { f.weights["m.weight"] = Tensor::zeros(DType::U32, {768, 96}); }, tensors + "m"},
        {"packed weight not U32", [](Fixture& f) { f.weights["m.weight"] = Tensor::zeros(DType::I32, {768, 144}); }, tensors + "m"},
        {"biases missing", [](Fixture& f) { f.weights.erase("m.biases"); }, tensors + "m"},
        {"f32 norm", [](Fixture& f) { f.weights["n.weight"] = Tensor::zeros(DType::F32, {768}); }, undeclared + "n.weight"},
        {"orphan bf16 scales", [](Fixture& f) { f.weights["x.scales"] = Tensor::zeros(DType::BF16, {768, 12}); }, orphan + "x.scales"},
        {"orphan f32 scales", [](Fixture& f) { f.weights["x.scales"] = Tensor::zeros(DType::F32, {768, 12}); }, undeclared + "x.scales"},
        {"bf16 bias beside a packed weight", [](Fixture& f) { f.weights["m.bias"] = Tensor::zeros(DType::BF16, {768}); }, ""},
    };
    for (const auto& c : cases) {
        // Built afresh for each case, so an edit can't carry over into the next one.
        Fixture f = fixture(std::nullopt, DType::BF16);
        c.edit(f);
        EXPECT_EQ(validationMessage(f), c.message) << c.what;
    }
    // A record decodes with its optional scale dtype; a missing key fails decoding.
    EXPECT_THROW(json::decode<EmbeddingGemma2AffineModule>(R"({"bits":4,"mode":"affine"})"), json::Error);
    // 4.0 equals 4 but is written as a floating-point number, which the integer field refuses.
    EXPECT_THROW(json::decode<EmbeddingGemma2AffineModule>(R"({"bits":4.0,"group_size":64,"mode":"affine"})"), json::Error);
}

// ---- packed layers ----

TEST(Quantization, PackedLinearComputesInF32AndReturnsInputType) {
    const Tensor dense = rt::testing::randomTensor({96, 128}, DType::F32, 3);
    auto q = rt::quantizeAffine(dense, 4, 64, DType::F32);
    // This is the layer's own additive bias, one value per output; q.biases are the offsets of the
    // quantised groups. The constructor takes both, on either side of the scales.
    const Tensor bias = rt::testing::randomTensor({96}, DType::BF16, 4);
    EmbeddingGemma2PackedLinear layer(q.weight, bias, q.scales, q.biases, {4, 64, "affine", "float32"});
    // The logical width is recovered from the packed one: 16 words a row at 4 bits are 128
    // columns.
    EXPECT_EQ(layer.logicalShape(), (std::pair<std::int64_t, std::int64_t>{96, 128}));
    EXPECT_EQ(layer.bits(), 4);
    Tensor x = rt::testing::randomTensor({2, 3, 128}, DType::BF16, 5);
    Tensor y = layer.forward(x);
    EXPECT_EQ(y.dtype(), DType::BF16);
    EXPECT_EQ(y.shape(), (Shape{2, 3, 96}));
    // The reference stays in f32 throughout, bias included; the layer's output is rounded to bf16
    // at the end, hence the bf16 tolerance below.
    Tensor ref = rt::add(rt::linear(x.astype(DType::F32), rt::dequantize(q.weight, q.scales, q.biases, 4, 64)), bias.astype(DType::F32));
    rt::testing::expectClose(y, rt::testing::values(ref), DType::BF16, "packed linear");
}

TEST(Quantization, PackedEmbeddingLooksUpRowsInBf16) {
    const Tensor table = rt::testing::randomTensor({10, 128}, DType::F32, 6);
    for (DType scaleType : {DType::BF16, DType::F32}) {
        auto q = rt::quantizeAffine(table, 8, 64, scaleType);
        EmbeddingGemma2PackedEmbedding emb(q.weight, q.scales, q.biases,
                                           {8, 64, "affine", scaleType == DType::F32 ? std::optional<std::string>("float32") : std::nullopt});
        // Takes the last row, the first row and one row twice, so an order or repeat handled
        // wrongly would show.
        Tensor rows = emb.forward(Tensor::fromInts({1, 5}, std::vector<int>{9, 0, 3, 3, 7}));
        EXPECT_EQ(rows.shape(), (Shape{1, 5, 128}));
        EXPECT_EQ(rows.dtype(), DType::BF16);
        Tensor deq = rt::dequantize(q.weight, q.scales, q.biases, 8, 64).astype(DType::BF16);
        // Column 0 lies in the first group of 64, columns 77 and 127 in the second, so both scales
        // of the row are used.
        for (int c : {0, 77, 127}) EXPECT_EQ(rows.at({0, 0, c}), deq.at({9, c}));
        EXPECT_EQ(rows.at({0, 3, 5}), deq.at({3, 5}));
        // The table has ten rows: 10 is the first id past its end and -1 the first before its
        // start.
        for (int bad : {10, -1})
            EXPECT_THROW(emb.forward(Tensor::fromInts({1}, std::vector<int>{bad})), std::out_of_range) << bad;
        // The tied projection multiplies with the packed table: bf16 inputs meet it as bf16
        // panels where the CPU multiplies bf16 pairs, else as s q + b in f32.
        Tensor x = rt::testing::randomTensor({2, 128}, DType::F32, 7);
        Tensor logits = emb.asLinear(x);
        EXPECT_EQ(logits.shape(), (Shape{2, 10}));
        // Where bf16 pairs are multiplied, the table takes part as values rounded to its scale
        // type; elsewhere it takes part as unrounded f32. With f32 scales the two branches give
        // the same values.
        const Tensor dense = rt::detail::bf16DotAvailable()
                                 ? rt::dequantize(q.weight, q.scales, q.biases, 8, 64).astype(DType::F32)
                                 : rt::dequantize(q.weight, q.scales.astype(DType::F32), q.biases.astype(DType::F32), 8, 64);
        rt::testing::expectClose(logits, rt::testing::values(rt::linear(x.astype(scaleType).astype(DType::F32), dense)), scaleType,
                                 "tied projection");
    }
}

}  // namespace
}  // namespace murnvale
