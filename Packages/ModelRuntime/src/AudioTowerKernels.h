// The audio tower's own kernels: the element-wise seams between its products
// fused into one pass each, and its block-local attention computed directly.
//
// Why: between two products a conformer layer clamps, clips, normalises, gates
// and adds over rows of 1024 to 4096 floats, a dozen passes over the pool a
// product, each making a tensor. Here a seam reads each row once and writes
// what the next products read. The seams give the bits of the kernels they
// replace (the same f32 operations in the same order, norms through
// normRow). The activations between products take exp from the vector
// loops of VectorMath.h (within a few ulp of the scalar one), and the
// attention sums its dot products in its own order.
//
// All inputs are contiguous f32 [rows, width]; results are new f32 tensors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "murnvale/modelruntime/Tensor.h"

namespace murnvale::rt::audio {

// A clipped module's bounds: min(max(x, lo), hi) as maximum() then minimum()
// compute it (a NaN stays NaN).
struct Clamp {
    float lo = -INFINITY, hi = INFINITY;
};
float clamped(float x, Clamp c);

// The join after a product p (or after nothing, when p is absent):
//   v = clamp(p, productClamp), then when productNorm is set v = norm(clip(v))
//   sum = residual + v * scale
//   out = norm(clip(sum), finalNorm) when set, else sum
//   inputs[i] = clamp(norm(clip?(out), nextNorm), nextInputs[i])
// where clip is to +-1e10 and norm the weighted RMS norm of normRow.
struct Seam {
    std::optional<Tensor> product;
    Clamp productClamp;
    std::optional<Tensor> productNorm;
    float scale = 1.0f;
    std::optional<Tensor> finalNorm;
    bool clipNext = true;
    std::optional<Tensor> nextNorm;
    std::vector<Clamp> nextInputs;
    float eps = 1e-6f;
};
struct SeamOut {
    Tensor out;                  // the layer's running value after the join
    std::vector<Tensor> inputs;  // one per nextInputs
};
SeamOut seam(const Tensor& residual, const Seam& s);

// A frame product's bf16 matrix [N, K], laid out once (at load) as the
// pair-panel product reads it (packPairPanels), in as many bytes as the
// matrix; kept as stored where the CPU lacks that product's units.
struct Matrix {
    Tensor words;   // U32, the packed panels
    Tensor weight;  // bf16 [N, K], only where `words` is empty
    std::int64_t outputs = 0, inputs = 0;
    static Matrix pack(const Tensor& weight);
};

// What product() does to each sum before storing it, in this order: add the
// bias, clamp; with `silu`, silu() of that (its exp the vector one) clamped
// to `next`.
struct ProductEnd {
    std::optional<Tensor> bias;  // f32 [N]
    Clamp clamp;
    bool silu = false;
    Clamp next;
};

// x [.., K] f32 times the matrix's transpose: [.., N] f32. Every output is one
// chain of fused multiply-adds in column order from zero, the bias added after
// it, so a row's bits depend neither on the other rows nor on the threads, and
// equal linear()'s wherever linear() takes its many-row kernel. The matrix is
// packed at load, not at every call, and the clamps and the activation run on
// each tile while it is in cache, not in another pass over the pool.
Tensor product(const Tensor& x, const Matrix& w, const ProductEnd& end = {});
// The same end on the sums of another product (f32 [.., N]), the bias added
// first when `addBias`: what product() gives with it, from those sums.
Tensor ended(const Tensor& sums, const ProductEnd& end, bool addBias = true);

// relu(layerNorm(x, weight)) over the last (channel) axis, in one pass: the
// subsampling's norm, the same bits as the two kernels.
Tensor layerNormRelu(const Tensor& x, const Tensor& weight, float eps);

// The first subsampling step in one pass: x [1, T, F, 1] convolved with
// kernel [C, 3, 3, 1] (stride 2 and padding 1 on both axes), each output's C
// channels then through relu(layerNorm(., norm)): [1, ceil(T / 2), ceil(F / 2), C].
// Direct: a 3 x 3 kernel over one input channel is 9 products a channel,
// too few for a product's tiles (as rows of 9 columns it ran on sgemm). The
// taps are summed in row order; the norm is layerNormRelu's.
Tensor firstSubsampling(const Tensor& x, const Tensor& kernel, const Tensor& norm, float eps);

// The light convolution between its products, p [T, 2C] from the first:
// g = a * sigmoid(b) of clamp(p, out) = [a | b]; a causal depthwise
// convolution of g with kernel [C, K] (frame t sees t - K + 1 ... t, zeros
// before 0); then clamp(silu(norm(clip(.), convNorm)), in). `lengths`, when
// given, cuts the rows into sequences of those lengths, each convolved alone.
Tensor lightConvBetween(const Tensor& p, Clamp out, const Tensor& kernel, const Tensor& convNorm, float eps, Clamp in,
                        const std::vector<std::int64_t>& lengths = {});

// Block-local attention with relative positions over T frames of H heads of
// width d. q, k, v [T, H d] are the projections before their output clamps;
// query t attends to frames t - block + 1 ... t (those >= 0) with logits
// cap tanh((q.k + q.r[dist]) / cap), q scaled by qScale then by perDim [d],
// k by kScale; positionKeys [block + 1, H, d] holds r for distances
// block down to 0. Softmax as softmax() computes it; the result
// [T, H d] clamped to `postIn`. `lengths`, when given, cuts the rows into
// sequences of those lengths, each attending within itself.
struct LocalAttention {
    std::int64_t heads, block;
    Clamp q, k, v, postIn;
    float qScale, kScale, cap;
    std::vector<std::int64_t> lengths;
};
Tensor localAttention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& perDim, const Tensor& positionKeys,
                      const LocalAttention& a);

}  // namespace murnvale::rt::audio
