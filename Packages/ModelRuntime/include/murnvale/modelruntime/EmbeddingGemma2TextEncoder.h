// The EmbeddingGemma 2 text encoder: its norms, attention and feed-forward blocks,
// the per-layer inputs and the stack of encoder layers.
//
// The encoder is bidirectional and has no cache: positions start at 0 on every
// call and the only masks are the sliding window and an optional padding mask over
// key positions. Every class is a module of the layer library, keyed as the weight
// file names its tensors. Linear children are looked up on every forward, so a
// packed layer installed in their place at load time takes effect.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "murnvale/modelruntime/EmbeddingGemma2Backbone.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/Module.h"

namespace murnvale {

// RMS norm with a learned scale used as stored (no 1 + w); f32 inside, x's type out.
class EmbeddingGemma2Norm : public rt::UnaryLayer {
public:
    EmbeddingGemma2Norm(std::int64_t dimensions, float epsilon);
    std::string typeName() const override { return "EmbeddingGemma2Norm"; }
    rt::Tensor forward(const rt::Tensor& x) const override;
    float epsilon() const { return epsilon_; }

private:
    float epsilon_;
};

// The same normalisation without a scale.
rt::Tensor embeddingGemma2UnscaledNorm(const rt::Tensor& x, float epsilon);

// Self-attention of one encoder layer ("self_attn").
class EmbeddingGemma2Attention : public rt::Module {
public:
    EmbeddingGemma2Attention(const EmbeddingGemma2Configuration::Text& text, std::int64_t index);
    std::string typeName() const override { return "EmbeddingGemma2Attention"; }

    // x [B, L, D]; mask Bool broadcasting to [B, h, L, L] (true = may attend);
    // window W further admits only |i - j| <= W (the same as AND-ing the window mask).
    rt::Tensor forward(const rt::Tensor& x, const std::optional<rt::Tensor>& mask,
                       std::optional<std::int64_t> window = std::nullopt) const;
    // The same for an input made ready for the projections (the same values).
    rt::Tensor forward(const rt::ProductInput& x, const std::optional<rt::Tensor>& mask, std::optional<std::int64_t> window) const;
    // Rotate-half rotary embedding over the whole head, positions 0 .. L-1: x [B, n, L, d].
    rt::Tensor rotary(const rt::Tensor& x) const;

    std::int64_t heads() const { return heads_; }
    std::int64_t keyValueHeads() const { return keyValueHeads_; }
    std::int64_t headDim() const { return headDim_; }
    float ropeTheta() const { return ropeTheta_; }

private:
    std::int64_t heads_, keyValueHeads_, headDim_;
    float epsilon_, ropeTheta_;
};

// Gated feed-forward block ("mlp"): down(gelu(gate(x)) * up(x)).
class EmbeddingGemma2MLP : public rt::UnaryLayer {
public:
    explicit EmbeddingGemma2MLP(const EmbeddingGemma2Configuration::Text& text);
    std::string typeName() const override { return "EmbeddingGemma2MLP"; }
    rt::Tensor forward(const rt::Tensor& x) const override;
    rt::Tensor forward(const rt::ProductInput& x) const;
};

// Per-layer input projection ("ple"): [B, L, D] -> [B, L, N, P], normalised.
class EmbeddingGemma2PLE : public rt::UnaryLayer {
public:
    explicit EmbeddingGemma2PLE(const EmbeddingGemma2Configuration::Text& text);
    std::string typeName() const override { return "EmbeddingGemma2PLE"; }
    rt::Tensor forward(const rt::Tensor& x) const override;
    float projectionScale() const { return projectionScale_; }

private:
    std::int64_t layers_, width_;
    float projectionScale_;
};

// Per-layer input block of one layer ("ple_block").
class EmbeddingGemma2PLEBlock : public rt::Module {
public:
    explicit EmbeddingGemma2PLEBlock(const EmbeddingGemma2Configuration::Text& text);
    std::string typeName() const override { return "EmbeddingGemma2PLEBlock"; }
    // hidden [B, L, D], perLayer [B, L, P] -> [B, L, D].
    rt::Tensor forward(const rt::Tensor& x, const rt::Tensor& perLayer) const;
    // The same for a hidden state made ready for the gate's product (its values
    // the residual), times `scale` when given; with `next`, next's norm of the
    // result for the products that read it, else the result alone.
    rt::NormedSum forward(const rt::ProductInput& x, const rt::Tensor& perLayer, const std::optional<rt::Tensor>& scale,
                          const EmbeddingGemma2Norm* next) const;
};

class EmbeddingGemma2EncoderLayer : public rt::Module {
public:
    EmbeddingGemma2EncoderLayer(const EmbeddingGemma2Configuration::Text& text, std::int64_t index);
    std::string typeName() const override { return "EmbeddingGemma2EncoderLayer"; }
    rt::Tensor forward(const rt::Tensor& x, const rt::Tensor& perLayer, const std::optional<rt::Tensor>& mask,
                       std::optional<std::int64_t> window = std::nullopt) const;
    // The same with the input's norm already made (`normed` = its
    // input_layernorm, ready for the projections); also gives `next`'s norm of
    // the result (the next layer's input), made in the same pass as the
    // result; without `next`, the result alone.
    rt::NormedSum forward(const rt::Tensor& x, const rt::ProductInput& normed, const rt::Tensor& perLayer, const std::optional<rt::Tensor>& mask,
                          std::optional<std::int64_t> window, const EmbeddingGemma2Norm* next) const;
};

// The text model ("language_model"). Its token table is applied by the backbone;
// the forward starts from embedded inputs.
class EmbeddingGemma2TextModel : public rt::Module {
public:
    explicit EmbeddingGemma2TextModel(const EmbeddingGemma2Configuration::Text& text);
    std::string typeName() const override { return "EmbeddingGemma2TextModel"; }

    // inputs [B, L, D]; attentionMask [B, L] (non-zero = a real token) -> [B, L, E].
    rt::Tensor forward(const rt::Tensor& inputs, const std::optional<rt::Tensor>& attentionMask = std::nullopt) const;
    // The token table (the child "embed_tokens", which may be a packed table).
    const rt::Embedding& embedding() const;
    const EmbeddingGemma2Configuration::Text& config() const { return config_; }

private:
    EmbeddingGemma2Configuration::Text config_;
};

}  // namespace murnvale
