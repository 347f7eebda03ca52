// The student configuration's validation and the retrieval head's loading and use.
#include "murnvale/modelruntime/EmbeddingGemma2Student.h"

#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

using rt::DType;
using rt::Tensor;

// Decodes the student model's settings, checks them, and turns the retrieval head's tensors into
// an object that projects embeddings. validate() covers the fixed settings but not the head's
// quantisation record, which loadHead() checks together with the tensors. loadHead() builds either
// a packed head with scales and biases or a dense head already converted to the compute type. The
// head's call operator then picks the matching kernel according to whether a quantisation record
// is set.
EmbeddingGemma2Student::Head EmbeddingGemma2Student::Head::fromJson(const json::ObjectReader& in) {
    Head h;
    h.file = in.required<std::string>("file");
    h.inFeatures = in.required<std::int64_t>("in_features");
    h.outFeatures = in.required<std::int64_t>("out_features");
    h.bias = in.required<bool>("bias");
    h.computeDtype = in.optional<std::string>("compute_dtype");
    h.quantization = in.optional<EmbeddingGemma2AffineModule>("quantization");
    return h;
}

void EmbeddingGemma2Student::Head::toJson(json::ObjectWriter& out) const {
    out.required("file", file);
    out.required("in_features", inFeatures);
    out.required("out_features", outFeatures);
    out.required("bias", bias);
    out.optional("compute_dtype", computeDtype);
    out.optional("quantization", quantization);
}

EmbeddingGemma2Student EmbeddingGemma2Student::fromJson(const json::ObjectReader& in) {
    EmbeddingGemma2Student s;
    s.pooling = in.required<std::string>("pooling");
    s.normalize = in.required<bool>("normalize");
    s.maxSequenceLength = in.required<std::int64_t>("max_seq_length");
    s.embeddingDimension = in.required<std::int64_t>("embedding_dimension");
    s.retrievalHead = in.required<Head>("retrieval_head");
    s.referencePrecision = in.optional<std::string>("reference_precision");
    return s;
}

void EmbeddingGemma2Student::toJson(json::ObjectWriter& out) const {
    out.required("pooling", pooling);
    out.required("normalize", normalize);
    out.required("max_seq_length", maxSequenceLength);
    out.required("embedding_dimension", embeddingDimension);
    out.required("retrieval_head", retrievalHead);
    out.optional("reference_precision", referencePrecision);
}

void EmbeddingGemma2Student::validate() const {
    const auto& h = retrievalHead;
    // An absent compute type counts as float32, the same default that loadHead() applies.
    const std::string compute = h.computeDtype.value_or("float32");
    const auto width = static_cast<std::int64_t>(EmbeddingProfile::dimension);
    // A reference precision is optional, but when given it must be "all-bfloat16" and the compute
    // type must be stated as bfloat16. Leaving the compute type out fails there, since the default
    // is float32.
    const bool ok = pooling == "mean" && normalize && maxSequenceLength == 8192 && embeddingDimension == width &&
                    h.file == "retrieval_head.safetensors" && h.inFeatures == 768 && h.outFeatures == width && !h.bias &&
                    (compute == "bfloat16" || compute == "float32") &&
                    (!referencePrecision || (*referencePrecision == "all-bfloat16" && h.computeDtype == "bfloat16"));
    if (!ok) throw MurnvaleError("EmbeddingGemma 2 student 检索头配置不兼容");
}

// Tensors are looked up by bare names such as "weight", without a module path. The expected shapes
// come from embeddingDimension, so validate() should have accepted the settings first.
EmbeddingGemma2RetrievalHead EmbeddingGemma2Student::loadHead(const std::map<std::string, Tensor>& tensors) const {
    constexpr const char* kWeights = "EmbeddingGemma 2 student 检索头权重不兼容";
    constexpr const char* kQuantized = "EmbeddingGemma 2 student 量化检索头不兼容";
    auto weight = tensors.find("weight");
    if (tensors.empty() || weight == tensors.end()) throw MurnvaleError(kWeights);
    const std::int64_t D = embeddingDimension;
    EmbeddingGemma2RetrievalHead head;
    head.computeDtype = retrievalHead.computeDtype == "bfloat16" ? DType::BF16 : DType::F32;

    if (const auto& q = retrievalHead.quantization) {
        const std::string scaleDtype = q->effectiveScaleDtype();
        // The same limits as for the manifest's modules, repeated here because the head carries
        // its own record.
        if ((q->bits != 4 && q->bits != 6 && q->bits != 8) || q->groupSize != 64 || q->mode != "affine" ||
            (scaleDtype != "bfloat16" && scaleDtype != "float32"))
            throw MurnvaleError(kQuantized);
        auto scales = tensors.find("scales");
        auto biases = tensors.find("biases");
        // Exactly three tensors are allowed, so an additive "bias" or any other extra entry is
        // refused.
        if (tensors.size() != 3 || scales == tensors.end() || biases == tensors.end()) throw MurnvaleError(kQuantized);
        // Each row packs D values into D * bits / 32 words; a D of 768 at 4 bits would need 96.
        if (weight->second.dtype() != DType::U32 || weight->second.shape() != rt::Shape{D, D * q->bits / 32})
            throw MurnvaleError(kQuantized);
        if (scales->second.shape() != rt::Shape{D, D / 64} || biases->second.shape() != scales->second.shape())
            throw MurnvaleError(kQuantized);
        const DType scaleType = q->scaleType();
        if (scales->second.dtype() != scaleType || biases->second.dtype() != scaleType) throw MurnvaleError(kQuantized);
        // Only the scales and biases are tested for NaN and infinity: the packed weight is made of
        // integers, which can hold neither.
        if (!rt::allFinite(scales->second) || !rt::allFinite(biases->second)) throw MurnvaleError(kQuantized);
        head.weight = weight->second;
        head.scales = scales->second;
        head.biases = biases->second;
        // Setting the record is what switches the call operator to the packed path, so it goes
        // together with the scales and biases that path dereferences.
        head.quantization = *q;
        return head;
    }
    const Tensor& w = weight->second;
    // A dense head must be the only tensor. F32 weights are normally accepted whatever the compute
    // type, but not when the reference precision is all-bfloat16.
    if (tensors.size() != 1 || w.shape() != rt::Shape{D, D} || (w.dtype() != DType::F32 && w.dtype() != DType::BF16) ||
        (referencePrecision == "all-bfloat16" && w.dtype() != DType::BF16))
        throw MurnvaleError(kWeights);
    if (!rt::allFinite(w)) throw MurnvaleError("EmbeddingGemma 2 student 检索头包含无效数值");
    // Converting once at load gives the weight the type that each call converts its input to.
    head.weight = w.astype(head.computeDtype).contiguous();
    return head;
}

// The input is rounded to the compute type before anything else. With bfloat16 compute and float32
// scales, it therefore drops to BF16 first and is then widened for the product. The result is not
// normalised here.
Tensor EmbeddingGemma2RetrievalHead::operator()(const Tensor& input) const {
    Tensor x = input.astype(computeDtype);
    if (quantization) {
        // An absent scale type selects BF16 here; only an explicit "float32" selects F32.
        x = x.astype(quantization->scaleDtype == "float32" ? DType::F32 : DType::BF16);
        Tensor y = rt::quantizedMatmul(x, weight, *scales, *biases, static_cast<int>(quantization->bits),
                                       static_cast<int>(quantization->groupSize));
        return y.astype(computeDtype);
    }
    return rt::linear(x, weight);
}

}  // namespace murnvale
