// The student configuration ("student_config.json") and the retrieval head
// ("retrieval_head.safetensors"): a 768 x 768 projection applied to the pooled vector.
//
// The head is dense (F32 or BF16, converted once at load to its compute type) or
// affine-quantised (packed words kept as stored, multiplied in packed form; see
// EmbeddingGemma2Quantization.h for the layout). Values are immutable after loading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "murnvale/modelruntime/EmbeddingGemma2Quantization.h"
#include "murnvale/modelruntime/Tensor.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

struct EmbeddingGemma2RetrievalHead {
    rt::Tensor weight;  // dense [D, D] in computeDtype, or packed U32 [D, D * bits / 32]
    std::optional<rt::Tensor> scales;  // quantised head only: [D, D / 64]
    std::optional<rt::Tensor> biases;
    std::optional<EmbeddingGemma2AffineModule> quantization;
    rt::DType computeDtype = rt::DType::F32;

    // x [..., D] -> [..., D] in computeDtype.
    rt::Tensor operator()(const rt::Tensor& x) const;
};

struct EmbeddingGemma2Student {
    struct Head {
        std::string file;
        std::int64_t inFeatures = 0;
        std::int64_t outFeatures = 0;
        bool bias = false;
        std::optional<std::string> computeDtype;
        std::optional<EmbeddingGemma2AffineModule> quantization;

        static Head fromJson(const json::ObjectReader& in);
        void toJson(json::ObjectWriter& out) const;
    };

    std::string pooling;
    bool normalize = false;
    std::int64_t maxSequenceLength = 0;
    std::int64_t embeddingDimension = 0;
    Head retrievalHead;
    std::optional<std::string> referencePrecision;

    // Throws MurnvaleError unless the configuration is the supported one.
    void validate() const;
    // Builds the head from the head file's tensors; call validate() first.
    EmbeddingGemma2RetrievalHead loadHead(const std::map<std::string, rt::Tensor>& tensors) const;

    static EmbeddingGemma2Student fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

}  // namespace murnvale
