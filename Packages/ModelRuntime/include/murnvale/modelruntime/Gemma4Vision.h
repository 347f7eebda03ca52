// The Gemma 4 vision tower: a patch transformer that turns preprocessed images or
// video frames [B, 3, H, W] (values in [0, 1]) into pooled soft tokens [B, L, D].
//
// Patches get a linear embedding plus a column and a row position table; the
// blocks normalise before and after attention and MLP, and attention turns
// queries and keys by the patch column (first half of a head) and row (second
// half). The tower checks nothing: its callers size the pixels (multiples of the
// patch size, grid within the position tables).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "murnvale/modelruntime/Gemma4Backbone.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/Module.h"

namespace murnvale {

// Attention with head sizes padded to the next of 64, 80 or 128 (the sizes a fused
// kernel serves); zero channels change neither scores nor the kept output.
rt::Tensor gemma4EnsureFusedSDPA(const rt::Tensor& q, const rt::Tensor& k, const rt::Tensor& v, float scale,
                                 const std::optional<rt::Tensor>& mask);
rt::Tensor gemma4RotateHalf(const rt::Tensor& x);

// A linear layer with optional input and output bounds ("input_min", ...).
class Gemma4ClippableLinear : public rt::UnaryLayer {
public:
    Gemma4ClippableLinear(std::int64_t in, std::int64_t out, bool bias, bool useClipping);
    std::string typeName() const override { return "Gemma4ClippableLinear"; }
    rt::Tensor forward(const rt::Tensor& x) const override;
};

class Gemma4VisionRMSNorm : public rt::UnaryLayer {
public:
    Gemma4VisionRMSNorm(std::int64_t dimensions, float eps);
    std::string typeName() const override { return "Gemma4VisionRMSNorm"; }
    rt::Tensor forward(const rt::Tensor& x) const override;

private:
    float eps_;
};

class Gemma4VisionAttention : public rt::Module {
public:
    explicit Gemma4VisionAttention(const Gemma4VisionConfiguration& config);
    std::string typeName() const override { return "Gemma4VisionAttention"; }
    rt::Tensor forward(const rt::Tensor& x, const rt::Tensor& positions, const std::optional<rt::Tensor>& mask) const;
    // The same for an input made ready for the projections (the same values).
    rt::Tensor forward(const rt::ProductInput& x, const rt::Tensor& positions, const std::optional<rt::Tensor>& mask) const;
    float ropeBaseFrequency() const { return ropeBase_; }

private:
    std::int64_t heads_, kvHeads_, headDim_;
    float eps_, ropeBase_;
};

class Gemma4VisionMLP : public rt::UnaryLayer {
public:
    explicit Gemma4VisionMLP(const Gemma4VisionConfiguration& config);
    std::string typeName() const override { return "Gemma4VisionMLP"; }
    rt::Tensor forward(const rt::Tensor& x) const override;
    rt::Tensor forward(const rt::ProductInput& x) const;
};

class Gemma4VisionTransformerBlock : public rt::Module {
public:
    explicit Gemma4VisionTransformerBlock(const Gemma4VisionConfiguration& config);
    std::string typeName() const override { return "Gemma4VisionTransformerBlock"; }
    rt::Tensor forward(const rt::Tensor& x, const rt::Tensor& positions, const std::optional<rt::Tensor>& mask) const;
    // The same with the input's norm already made (`normed` = its
    // input_layernorm, ready for the projections); also gives `next`'s input
    // norm of the result, made in the same pass; without `next`, the result alone.
    rt::NormedSum forward(const rt::Tensor& x, const rt::ProductInput& normed, const rt::Tensor& positions, const std::optional<rt::Tensor>& mask,
                   const Gemma4VisionTransformerBlock* next) const;
    // input_layernorm(x), ready for the projections.
    rt::ProductInput inputNorm(const rt::Tensor& x) const;
};

class Gemma4VisionPatchEmbedder : public rt::Module {
public:
    explicit Gemma4VisionPatchEmbedder(const Gemma4VisionConfiguration& config);
    std::string typeName() const override { return "Gemma4VisionPatchEmbedder"; }
    rt::Tensor patchify(const rt::Tensor& pixels) const;  // [B, N, D]
    rt::Tensor forward(const rt::Tensor& pixels, const rt::Tensor& positions) const;

private:
    std::int64_t patchSize_, positions_, hidden_;
};

class Gemma4VisionPooler : public rt::Module {
public:
    explicit Gemma4VisionPooler(std::int64_t hiddenSize);
    std::string typeName() const override { return "Gemma4VisionPooler"; }
    rt::Tensor forward(const rt::Tensor& x, const rt::Tensor& positions, std::int64_t patchesW, std::int64_t outputLength) const;

private:
    float rootHidden_;
};

class Gemma4VisionModel : public rt::Module {
public:
    explicit Gemma4VisionModel(const Gemma4VisionConfiguration& config);
    std::string typeName() const override { return "Gemma4VisionModel"; }
    // [B, 3, H, W] or [3, H, W] -> [B, max(1, N / k^2), D].
    rt::Tensor forward(const rt::Tensor& pixels) const;
    // (column, row) of every patch, row-major: I32 [B, N, 2].
    static rt::Tensor patchPositions(std::int64_t batch, std::int64_t patchesH, std::int64_t patchesW);
    // [B, 3, H, W] in one pass: the same rows as forward, with every frame's activations held at once.
    rt::Tensor forwardBatch(const rt::Tensor& pixels) const;

private:
    Gemma4VisionConfiguration config_;
};

}  // namespace murnvale
