// The affine quantisation manifest of a quantised release and the two layers that
// compute with packed matrices.
//
// Packed matrix format (affine, group size 64). A dense [rows, cols] matrix
// (cols a multiple of 64) is stored at module path P as
//   P.weight  U32   [rows, cols * bits / 32]  the row's integers as one bit stream
//   P.scales  S     [rows, cols / 64]         one scale s per group of 64 columns
//   P.biases  S     [rows, cols / 64]         one bias b per group
// where value q of a group stands for s * q + b, bits is 4, 6 or 8, and S, the scale
// type, is F32 when the record's "scale_dtype" is "float32", else BF16. The bit
// layout is the one Kernels.h documents for quantizedMatmul. A linear layer with a
// bias keeps P.bias unquantised in BF16. A [768, 768] matrix takes [768, 96] words
// at 4 bits, [768, 144] at 6 and [768, 192] at 8, with [768, 12] scales and biases.
//
// Records are plain values; validation throws MurnvaleError with the messages of
// the weight-file checks, followed by the module path or tensor name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "murnvale/modelruntime/Module.h"
#include "murnvale/modelruntime/Tensor.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

// One packed matrix: "bits", "group_size", "mode", optional "scale_dtype".
struct EmbeddingGemma2AffineModule {
    std::int64_t bits = 0;
    std::int64_t groupSize = 0;
    std::string mode;
    std::optional<std::string> scaleDtype;

    // F32 for "float32", BF16 otherwise (absent included).
    rt::DType scaleType() const { return scaleDtype == "float32" ? rt::DType::F32 : rt::DType::BF16; }
    // "bfloat16" when absent.
    std::string effectiveScaleDtype() const { return scaleDtype.value_or("bfloat16"); }

    static EmbeddingGemma2AffineModule fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
    bool operator==(const EmbeddingGemma2AffineModule&) const = default;
};

// The "quantization" object of "config.json".
struct EmbeddingGemma2Quantization {
    static constexpr std::string_view kFormat = "embeddinggemma2-mlx-affine-v1";
    static constexpr std::size_t kMaxSchemeCharacters = 80;

    std::string format;
    std::string scheme;
    std::int64_t groupSize = 0;
    std::string mode;
    std::map<std::string, EmbeddingGemma2AffineModule> modules;

    // Checks the whole weight file against the manifest. `matrixShapes` maps every
    // matrix that may be quantised to its dense [rows, cols].
    void validate(const std::map<std::string, rt::Tensor>& weights,
                  const std::map<std::string, rt::Shape>& matrixShapes) const;

    static EmbeddingGemma2Quantization fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

// A linear layer over a packed matrix with F32 scales: computes in f32 and returns
// x's type. Parameters "weight", "bias" (when given), "scales", "biases".
class EmbeddingGemma2PackedLinear : public rt::Linear, public rt::QuantizedLayer {
public:
    EmbeddingGemma2PackedLinear(rt::Tensor weight, std::optional<rt::Tensor> bias, rt::Tensor scales, rt::Tensor biases,
                                const EmbeddingGemma2AffineModule& record);
    std::string typeName() const override { return "EmbeddingGemma2PackedLinear"; }
    rt::Tensor forward(const rt::Tensor& x) const override;
    std::pair<std::int64_t, std::int64_t> logicalShape() const override;
    int groupSize() const override { return groupSize_; }
    int bits() const override { return bits_; }

private:
    int groupSize_, bits_;
};

// An embedding table over a packed matrix: looks up and dequantises only the rows
// asked for. Parameters "weight", "scales", "biases".
class EmbeddingGemma2PackedEmbedding : public rt::Embedding, public rt::QuantizedLayer {
public:
    EmbeddingGemma2PackedEmbedding(rt::Tensor weight, rt::Tensor scales, rt::Tensor biases,
                                   const EmbeddingGemma2AffineModule& record);
    std::string typeName() const override { return "EmbeddingGemma2PackedEmbedding"; }
    // Integer indices of any shape -> indices.shape + [dims], BF16. Indices are checked.
    rt::Tensor forward(const rt::Tensor& indices) const override;
    // x [..., dims] -> [..., count] in x's type, through the packed table.
    rt::Tensor asLinear(const rt::Tensor& x) const override;
    std::pair<std::int64_t, std::int64_t> logicalShape() const override;
    int groupSize() const override { return groupSize_; }
    int bits() const override { return bits_; }

private:
    int groupSize_, bits_;
};

}  // namespace murnvale
