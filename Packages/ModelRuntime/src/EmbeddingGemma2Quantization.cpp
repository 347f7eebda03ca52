// Decoding and validation of the quantisation manifest, and the packed layers.
#include "murnvale/modelruntime/EmbeddingGemma2Quantization.h"

#include <set>

#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale {

using rt::DType;
using rt::Shape;
using rt::Tensor;

// Reads and writes the quantisation manifest, checks it against the loaded tensors, and implements
// the linear and embedding layers that work on packed weights. The manifest maps module paths to
// bit width, group size, mode and scale type. validate() ties each entry to three tensors, the
// packed weight, its scales and its biases, and then makes sure that the remaining tensors are
// plain BF16. The packed layers take those three tensors as parameters and recover the unpacked
// width from the word count and the bit width.
EmbeddingGemma2AffineModule EmbeddingGemma2AffineModule::fromJson(const json::ObjectReader& in) {
    EmbeddingGemma2AffineModule m;
    m.bits = in.required<std::int64_t>("bits");
    m.groupSize = in.required<std::int64_t>("group_size");
    m.mode = in.required<std::string>("mode");
    m.scaleDtype = in.optional<std::string>("scale_dtype");
    return m;
}

void EmbeddingGemma2AffineModule::toJson(json::ObjectWriter& out) const {
    out.required("bits", bits);
    out.required("group_size", groupSize);
    out.required("mode", mode);
    out.optional("scale_dtype", scaleDtype);
}

EmbeddingGemma2Quantization EmbeddingGemma2Quantization::fromJson(const json::ObjectReader& in) {
    EmbeddingGemma2Quantization q;
    q.format = in.required<std::string>("format");
    q.scheme = in.required<std::string>("scheme");
    q.groupSize = in.required<std::int64_t>("group_size");
    q.mode = in.required<std::string>("mode");
    q.modules = in.required<std::map<std::string, EmbeddingGemma2AffineModule>>("modules");
    return q;
}

void EmbeddingGemma2Quantization::toJson(json::ObjectWriter& out) const {
    out.required("format", format);
    out.required("scheme", scheme);
    out.required("group_size", groupSize);
    out.required("mode", mode);
    out.required("modules", modules);
}

namespace {
// The size test must come first, since the subtraction would wrap around for a string shorter than
// the tail.
bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

// Throws on the first mismatch and changes nothing. matrixShapes holds the unpacked [rows, cols]
// of each matrix, from which the expected packed shapes are derived.
void EmbeddingGemma2Quantization::validate(const std::map<std::string, Tensor>& weights,
                                           const std::map<std::string, Shape>& matrixShapes) const {
    const std::size_t schemeLength = text::graphemeCount(scheme);
    if (format != kFormat || mode != "affine" || groupSize != 64 || schemeLength == 0 || schemeLength > kMaxSchemeCharacters ||
        modules.empty() || matrixShapes.size() < modules.size())
        throw MurnvaleError("EmbeddingGemma 2 量化清单格式不兼容");

    std::set<std::string> packed, auxiliary;
    for (const auto& [path, record] : modules) {
        auto shape = matrixShapes.find(path);
        const std::string scaleDtype = record.effectiveScaleDtype();
        // The order matters: the lookup result is tested before it is dereferenced, and the rank
        // before the column count is read. Columns in multiples of 64 make both cols / 64 and cols
        // * bits / 32 exact.
        if ((record.bits != 4 && record.bits != 6 && record.bits != 8) || record.groupSize != 64 || record.mode != mode ||
            (scaleDtype != "bfloat16" && scaleDtype != "float32") || shape == matrixShapes.end() || shape->second.size() != 2 ||
            shape->second[1] % 64 != 0)
            throw MurnvaleError("量化模块或参数不兼容：" + path);
        const std::int64_t rows = shape->second[0], cols = shape->second[1];
        const DType scaleType = record.scaleType();
        // A missing tensor, a wrong type and a wrong shape all count as no match, so they share
        // one error.
        auto matches = [&](const std::string& name, DType type, const Shape& expect) {
            auto it = weights.find(name);
            return it != weights.end() && it->second.dtype() == type && it->second.shape() == expect;
        };
        // Weights are packed into 32-bit words, with one scale and one bias per group of 64
        // columns. For 768 columns at 6 bits, a row has 144 words, 12 scales and 12 biases.
        if (!matches(path + ".weight", DType::U32, {rows, cols * record.bits / 32}) ||
            !matches(path + ".scales", scaleType, {rows, cols / 64}) || !matches(path + ".biases", scaleType, {rows, cols / 64}))
            throw MurnvaleError("量化权重、scale 或 bias 缺失/尺寸错误：" + path);
        packed.insert(path + ".weight");
        auxiliary.insert(path + ".scales");
        auxiliary.insert(path + ".biases");
    }
    // The reverse check: a tensor that no module claimed must be BF16, which catches packed
    // weights left out of the manifest. A BF16 tensor with an auxiliary suffix still fails,
    // because it belongs to no declared module.
    for (const auto& [name, tensor] : weights) {
        if (packed.count(name) || auxiliary.count(name)) continue;
        if (tensor.dtype() != DType::BF16) throw MurnvaleError("未声明的量化权重或非 BF16 参数：" + name);
        if (endsWith(name, ".scales") || endsWith(name, ".biases")) throw MurnvaleError("量化辅助参数没有对应清单模块：" + name);
    }
}

// Expects tensors that already agree with the record. The "bias" parameter is the layer's ordinary
// additive term, while "biases" holds the per-group offsets of the quantisation.
EmbeddingGemma2PackedLinear::EmbeddingGemma2PackedLinear(Tensor weight, std::optional<Tensor> bias, Tensor scales, Tensor biases,
                                                         const EmbeddingGemma2AffineModule& record)
    : groupSize_(static_cast<int>(record.groupSize)), bits_(static_cast<int>(record.bits)) {
    addParameter("weight", std::move(weight));
    if (bias) addParameter("bias", std::move(*bias));
    addParameter("scales", std::move(scales));
    addParameter("biases", std::move(biases));
}

// Computes in F32 whatever the input type and returns to that type only after the bias is added,
// so the sum is not formed in the narrower type.
Tensor EmbeddingGemma2PackedLinear::forward(const Tensor& x) const {
    Tensor y = rt::quantizedMatmul(x.astype(DType::F32), parameter("weight"), parameter("scales"), parameter("biases"), bits_,
                                   groupSize_);
    if (hasBias()) y = rt::add(y, parameter("bias").astype(DType::F32));
    return y.astype(x.dtype());
}

std::pair<std::int64_t, std::int64_t> EmbeddingGemma2PackedLinear::logicalShape() const {
    const Tensor& w = parameter("weight");
    // Multiply before dividing: 144 words at 6 bits give 144 * 32 / 6 = 768, whereas 32 / 6 on its
    // own would truncate to 5.
    return {w.dim(0), w.dim(1) * 32 / bits_};
}

EmbeddingGemma2PackedEmbedding::EmbeddingGemma2PackedEmbedding(Tensor weight, Tensor scales, Tensor biases,
                                                               const EmbeddingGemma2AffineModule& record)
    : groupSize_(static_cast<int>(record.groupSize)), bits_(static_cast<int>(record.bits)) {
    addParameter("weight", std::move(weight));
    addParameter("scales", std::move(scales));
    addParameter("biases", std::move(biases));
}

// Gathers the packed rows with their scales and biases first, so only the requested rows are
// unpacked and not the whole table. Indices of shape [2, 5] are flattened to 10 rows, and the
// result is reshaped to [2, 5, width] in BF16.
Tensor EmbeddingGemma2PackedEmbedding::forward(const Tensor& indices) const {
    Tensor flat = indices.reshape({indices.numel()});
    Tensor rows = rt::dequantize(rt::gatherRows(parameter("weight"), flat), rt::gatherRows(parameter("scales"), flat),
                                 rt::gatherRows(parameter("biases"), flat), bits_, groupSize_);
    Shape shape = indices.shape();
    shape.push_back(logicalShape().second);
    return rows.astype(DType::BF16).reshape(shape);
}

// Uses the same table as an output projection. Unlike the packed linear layer, it computes in the
// type of the scales rather than always in F32.
Tensor EmbeddingGemma2PackedEmbedding::asLinear(const Tensor& x) const {
    const Tensor& scales = parameter("scales");
    Tensor y = rt::quantizedMatmul(x.astype(scales.dtype()), parameter("weight"), scales, parameter("biases"), bits_, groupSize_);
    return y.astype(x.dtype());
}

std::pair<std::int64_t, std::int64_t> EmbeddingGemma2PackedEmbedding::logicalShape() const {
    const Tensor& w = parameter("weight");
    return {w.dim(0), w.dim(1) * 32 / bits_};
}

}  // namespace murnvale
