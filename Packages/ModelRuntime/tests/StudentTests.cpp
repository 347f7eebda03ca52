// "student_config.json" validation and the retrieval head.
#include <gtest/gtest.h>

#include <functional>

#include "KernelSupport.h"
#include "Reference.h"
#include "murnvale/modelruntime/EmbeddingGemma2Student.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {

using json::Value;
using rt::DType;
using rt::Tensor;

// Checks how a student configuration is accepted and how its retrieval head is loaded and applied.
// Each test starts from one accepted JSON value, edits it, and decodes it from text into the
// configuration object. Validation and head loading are then run apart, and their error messages
// are compared with these constants, an empty string standing for success. The last test runs
// loaded heads and compares their output with a plain matrix product or with a dense head.
const std::string kConfig = "EmbeddingGemma 2 student 检索头配置不兼容";
const std::string kWeights = "EmbeddingGemma 2 student 检索头权重不兼容";
const std::string kQuantized = "EmbeddingGemma 2 student 量化检索头不兼容";
const std::string kInvalid = "EmbeddingGemma 2 student 检索头包含无效数值";

// The baseline leaves out "reference_precision", "compute_dtype" and "quantization", so a test
// that needs one of them adds it. Edits rely on "retrieval_head" being present.
Value acceptedStudent() {
    return {{"pooling", "mean"}, {"normalize", true}, {"max_seq_length", 8192}, {"embedding_dimension", 768},
            {"retrieval_head", {{"file", "retrieval_head.safetensors"}, {"in_features", 768}, {"out_features", 768}, {"bias", false}}}};
}

// Dumping and decoding again sends the edited value through the JSON text path before it is
// validated. Only MurnvaleError becomes a return value; an exception outside that type leaves this
// function.
std::string validation(const Value& v) {
    try {
        json::decode<EmbeddingGemma2Student>(json::dump(v)).validate();
        return "";
    } catch (const MurnvaleError& e) {
        return e.message();
    }
}

TEST(Student, ValidationTable) {
    struct Case {
        const char* what;
        std::function<void(Value&)> edit;
        std::string message;
    };
    // The explicit reference return type matters: a lambda with a deduced type would return a
    // copy, and the edits would never reach `v`.
    auto head = [](Value& v) -> Value& { return v["retrieval_head"]; };
    // "all-bfloat16" is accepted only together with a "bfloat16" compute type, and the reference
    // precision "float32" is refused even beside that type. The last row passes with 3 bits and
    // mode "x", because quantisation settings are judged when the head is loaded, as the "bits 3"
    // row of the loading table shows.
    const std::vector<Case> cases = {
        {"plain", [](Value&) {}, ""},
        {"all-bfloat16 with bfloat16", [&](Value& v) { v["reference_precision"] = "all-bfloat16"; head(v)["compute_dtype"] = "bfloat16"; }, ""},
        {"all-bfloat16 without compute dtype", [](Value& v) { v["reference_precision"] = "all-bfloat16"; }, kConfig},
        {"all-bfloat16 with float32", [&](Value& v) { v["reference_precision"] = "all-bfloat16"; head(v)["compute_dtype"] = "float32"; }, kConfig},
        {"other reference precision", [&](Value& v) { v["reference_precision"] = "float32"; head(v)["compute_dtype"] = "bfloat16"; }, kConfig},
        {"cls pooling", [](Value& v) { v["pooling"] = "cls"; }, kConfig},
        {"no normalise", [](Value& v) { v["normalize"] = false; }, kConfig},
        {"4096 tokens", [](Value& v) { v["max_seq_length"] = 4096; }, kConfig},
        {"dimension", [](Value& v) { v["embedding_dimension"] = 512; }, kConfig},
        {"float16 compute", [&](Value& v) { head(v)["compute_dtype"] = "float16"; }, kConfig},
        {"bias", [&](Value& v) { head(v)["bias"] = true; }, kConfig},
        {"file", [&](Value& v) { head(v)["file"] = "head.safetensors"; }, kConfig},
        {"out features", [&](Value& v) { head(v)["out_features"] = 512; }, kConfig},
        {"quantisation not examined here", [&](Value& v) { head(v)["quantization"] = {{"bits", 3}, {"group_size", 32}, {"mode", "x"}}; }, ""},
    };
    for (const auto& c : cases) {
        // A fresh value for each row keeps one edit from leaking into the next.
        Value v = acceptedStudent();
        c.edit(v);
        EXPECT_EQ(validation(v), c.message) << c.what;
    }
    // An absent required field fails earlier than a wrong one: decoding itself throws json::Error,
    // and validation is never reached.
    Value missing = acceptedStudent();
    missing.erase("normalize");
    EXPECT_THROW(json::decode<EmbeddingGemma2Student>(json::dump(missing)), json::Error);
}

// The default `edit` is an empty std::function, and calling an empty one throws, hence the test
// before the call. The result is decoded but not validated here.
EmbeddingGemma2Student student(std::function<void(Value&)> edit = {}) {
    Value v = acceptedStudent();
    if (edit) edit(v);
    return json::decode<EmbeddingGemma2Student>(json::dump(v));
}

std::string loading(const EmbeddingGemma2Student& s, const std::map<std::string, Tensor>& tensors) {
    try {
        s.loadHead(tensors);
        return "";
    } catch (const MurnvaleError& e) {
        return e.message();
    }
}

// Without a value the "scale_dtype" key is left out altogether, not written as null, so that the
// undeclared case can be tested.
void quantised(Value& v, int bits, std::optional<std::string> scaleDtype) {
    v["retrieval_head"]["quantization"] = {{"bits", bits}, {"group_size", 64}, {"mode", "affine"}};
    if (scaleDtype) v["retrieval_head"]["quantization"]["scale_dtype"] = *scaleDtype;
}

TEST(Student, HeadLoadingTable) {
    const Tensor dense32 = rt::testing::randomTensor({768, 768}, DType::F32, 1, -0.05f, 0.05f);
    const Tensor dense16 = dense32.astype(DType::BF16);
    // The clone keeps the NaN out of `dense32`, which other rows expect to load. Element 12345 is
    // row 16, column 57, well inside the matrix, so a check of only the first values would miss
    // it.
    Tensor withNaN = dense32.clone();
    withNaN.data<float>()[12345] = NAN;
    // The two differ only in the type of scales and biases. At 6 bits a row of 768 values packs
    // into 768 * 6 / 32 = 144 words, and groups of 64 make 12 groups a row.
    const auto q6 = rt::quantizeAffine(dense32, 6, 64, DType::BF16);
    const auto q6f = rt::quantizeAffine(dense32, 6, 64, DType::F32);
    Tensor nanScales = q6.scales.clone();
    // BF16 elements are reached as raw 16-bit words, so the NaN has to be converted to its bit
    // pattern first.
    nanScales.data<std::uint16_t>()[7] = rt::floatToBf16(NAN);
    auto allBf16 = [](Value& v) { v["reference_precision"] = "all-bfloat16"; v["retrieval_head"]["compute_dtype"] = "bfloat16"; };
    auto six = [](Value& v) { quantised(v, 6, std::nullopt); };
    auto sixF32 = [](Value& v) { quantised(v, 6, "float32"); };
    struct Case {
        const char* what;
        EmbeddingGemma2Student config;
        std::map<std::string, Tensor> tensors;
        std::string message;
    };
    // The head must bring exactly its tensors: `weight` alone when dense, and `weight`, `scales`
    // and `biases` when quantised. The wrong-width row has 96 words, which fits 4 bits and not 6.
    // Float32 scales load only when declared, while bf16 scales need no declaration. A NaN gives
    // the invalid-value message in a dense head but the quantised-head message in a scale.
    const std::vector<Case> cases = {
        {"no tensors", student(), {}, kWeights},
        {"no weight", student(), {{"w", dense32}}, kWeights},
        {"dense float32", student(), {{"weight", dense32}}, ""},
        {"dense bfloat16", student(), {{"weight", dense16}}, ""},
        {"dense with a bias", student(), {{"weight", dense32}, {"bias", Tensor::zeros(DType::F32, {768})}}, kWeights},
        {"dense wrong shape", student(), {{"weight", Tensor::zeros(DType::F32, {768, 512})}}, kWeights},
        {"dense wrong type", student(), {{"weight", dense32.astype(DType::I32)}}, kWeights},
        {"float32 under all-bfloat16", student(allBf16), {{"weight", dense32}}, kWeights},
        {"bfloat16 under all-bfloat16", student(allBf16), {{"weight", dense16}}, ""},
        {"dense NaN", student(), {{"weight", withNaN}}, kInvalid},
        {"6-bit bf16 scales", student(six), {{"weight", q6.weight}, {"scales", q6.scales}, {"biases", q6.biases}}, ""},
        {"6-bit f32 scales undeclared", student(six), {{"weight", q6f.weight}, {"scales", q6f.scales}, {"biases", q6f.biases}}, kQuantized},
        {"6-bit f32 scales declared", student(sixF32), {{"weight", q6f.weight}, {"scales", q6f.scales}, {"biases", q6f.biases}}, ""},
        {"quantised float32 weight", student(six), {{"weight", dense32}, {"scales", q6.scales}, {"biases", q6.biases}}, kQuantized},
        {"quantised wrong width", student(six), {{"weight", Tensor::zeros(DType::U32, {768, 96})}, {"scales", q6.scales}, {"biases", q6.biases}}, kQuantized},
        {"quantised extra tensor", student(six), {{"weight", q6.weight}, {"scales", q6.scales}, {"biases", q6.biases}, {"bias", q6.biases}}, kQuantized},
        {"quantised missing biases", student(six), {{"weight", q6.weight}, {"scales", q6.scales}}, kQuantized},
        {"quantised mixed scale types", student(six), {{"weight", q6.weight}, {"scales", q6.scales}, {"biases", q6f.biases}}, kQuantized},
        {"quantised NaN scale", student(six), {{"weight", q6.weight}, {"scales", nanScales}, {"biases", q6.biases}}, kQuantized},
        {"group size 32", student([](Value& v) { quantised(v, 6, std::nullopt); v["retrieval_head"]["quantization"]["group_size"] = 32; }),
         {{"weight", q6.weight}, {"scales", q6.scales}, {"biases", q6.biases}}, kQuantized},
        {"bits 3", student([](Value& v) { quantised(v, 3, std::nullopt); }), {{"weight", q6.weight}, {"scales", q6.scales}, {"biases", q6.biases}}, kQuantized},
        {"scale dtype float16", student([](Value& v) { quantised(v, 6, "float16"); }), {{"weight", q6.weight}, {"scales", q6.scales}, {"biases", q6.biases}}, kQuantized},
    };
    for (const auto& c : cases) EXPECT_EQ(loading(c.config, c.tensors), c.message) << c.what;
}

TEST(Student, HeadProjectsInItsComputeType) {
    const Tensor dense32 = rt::testing::randomTensor({768, 768}, DType::F32, 2, -0.05f, 0.05f);
    const Tensor pooled = rt::testing::randomTensor({1, 768}, DType::F32, 3);
    // No reference precision, no compute dtype: float32 head, even for a bfloat16 input.
    auto head = student().loadHead({{"weight", dense32}});
    EXPECT_EQ(head.computeDtype, DType::F32);
    EXPECT_FALSE(head.scales.has_value());
    Tensor y = head(pooled.astype(DType::BF16));
    EXPECT_EQ(y.dtype(), DType::F32);
    EXPECT_EQ(y.shape(), (rt::Shape{1, 768}));
    // The expected product also takes the input through bf16 and back, since the head was given
    // that rounded input; using `pooled` itself would compare two different inputs.
    rt::testing::expectClose(y, rt::testing::values(rt::linear(pooled.astype(DType::BF16).astype(DType::F32), dense32)), DType::F32, "dense head");
    // A bfloat16 head converts its weight once, at load.
    auto bf = student([](Value& v) { v["retrieval_head"]["compute_dtype"] = "bfloat16"; }).loadHead({{"weight", dense32}});
    EXPECT_EQ(bf.weight.dtype(), DType::BF16);
    EXPECT_EQ(bf(pooled).dtype(), DType::BF16);
    // A quantised head projects like the dense head of its dequantised weight.
    for (int bits : {4, 6, 8})
        for (bool f32Scales : {false, true}) {
            // The loops cover six heads, three widths with both scale types, all made from the
            // same dense matrix.
            auto q = rt::quantizeAffine(dense32, bits, 64, f32Scales ? DType::F32 : DType::BF16);
            auto s = student([&](Value& v) { quantised(v, bits, f32Scales ? std::optional<std::string>("float32") : std::nullopt); });
            auto qh = s.loadHead({{"weight", q.weight}, {"scales", q.scales}, {"biases", q.biases}});
            // This has to stop the test on failure, because the next line dereferences the
            // optional.
            ASSERT_TRUE(qh.quantization.has_value());
            EXPECT_EQ(qh.quantization->scaleDtype.has_value(), f32Scales);  // absent stays absent
            // bf16 inputs meet bf16-scaled words as bf16 panels where the CPU multiplies bf16 pairs.
            const bool bf16Panels = !f32Scales && rt::detail::bf16DotAvailable();
            // The reference weight follows the arithmetic of the path taken. With bf16 panels it
            // is dequantised from the bf16 scales and widened afterwards; otherwise scales and
            // biases are widened first, so the weight is formed in float32. The expected values
            // can therefore differ from one CPU to another.
            auto denseHead = student().loadHead(
                {{"weight", bf16Panels ? rt::dequantize(q.weight, q.scales, q.biases, bits, 64).astype(DType::F32)
                                       : rt::dequantize(q.weight, q.scales.astype(DType::F32), q.biases.astype(DType::F32), bits, 64)}});
            // The quantised head receives the float32 `pooled` in both cases. With bf16 scales the
            // reference is given the bf16 rounding of it, so the comparison expects the head to
            // project its input at that precision.
            const Tensor input = f32Scales ? pooled : pooled.astype(DType::BF16);
            Tensor got = qh(pooled);
            // No compute type is set in these configurations, so the result is float32 even when
            // the scales are bf16.
            EXPECT_EQ(got.dtype(), DType::F32);
            // The type passed here follows the scales, so a head with bf16 scales is compared as a
            // BF16 result although its output is float32.
            rt::testing::expectClose(got, rt::testing::values(denseHead(input)), f32Scales ? DType::F32 : DType::BF16,
                                     "quantised head at " + std::to_string(bits) + " bits");
        }
}

}  // namespace
}  // namespace murnvale
