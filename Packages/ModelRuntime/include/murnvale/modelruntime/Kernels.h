// The kernels of the model runtime: every operation the model code is written in.
//
// Each kernel is eager: it reads its inputs and returns a new tensor. The tests
// hold a naive double-precision reference for each of them.
//
// Element-type rules (the same everywhere):
// - Binary element-wise ops broadcast like NumPy. The result type is F32 when
//   either side is F32, else BF16 when either side is BF16, else I32, U32 or Bool.
//   The overloads that take a plain double keep the tensor's own type.
// - bf16 operands are widened to f32, computed in f32 and rounded once to bf16 at
//   the op's output. Norms, softmax and reductions compute in f32 (sums in double).
// - Comparisons give Bool. Math functions need a float type and keep it.
//
// Failures are programming errors of the caller (shapes that do not fit, an
// index outside a table): std::invalid_argument or std::out_of_range naming the
// problem. No kernel reads outside its inputs.
//
// All kernels may run on several threads of the shared pool (ThreadPool.h); the
// split never depends on the thread count, so results are reproducible bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "murnvale/modelruntime/Tensor.h"

namespace murnvale::rt {

// ---- element-wise ----
Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor div(const Tensor& a, const Tensor& b);
Tensor maximum(const Tensor& a, const Tensor& b);
Tensor minimum(const Tensor& a, const Tensor& b);
Tensor add(const Tensor& a, double b);
Tensor mul(const Tensor& a, double b);

Tensor equal(const Tensor& a, const Tensor& b);
Tensor notEqual(const Tensor& a, const Tensor& b);
Tensor less(const Tensor& a, const Tensor& b);
Tensor lessEqual(const Tensor& a, const Tensor& b);
Tensor greater(const Tensor& a, const Tensor& b);
Tensor greaterEqual(const Tensor& a, const Tensor& b);
Tensor logicalAnd(const Tensor& a, const Tensor& b);
// cond ? a : b, all three broadcast; cond is Bool (or any type, non-zero = true).
Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b);

Tensor exp(const Tensor& x);
Tensor log(const Tensor& x);
Tensor sqrt(const Tensor& x);
Tensor rsqrt(const Tensor& x);
Tensor tanh(const Tensor& x);
Tensor sin(const Tensor& x);
Tensor cos(const Tensor& x);
Tensor abs(const Tensor& x);
Tensor neg(const Tensor& x);
Tensor sigmoid(const Tensor& x);
Tensor softplus(const Tensor& x);  // max(x, 0) + log1p(exp(-|x|)): no overflow
Tensor silu(const Tensor& x);
Tensor relu(const Tensor& x);
Tensor geluTanh(const Tensor& x);  // 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3)))
Tensor clip(const Tensor& x, double lo, double hi);
// mul(geluTanh(gate), up) in one pass, the activation rounded to gate's type
// first: the same bits as the two kernels.
Tensor geluTanhMul(const Tensor& gate, const Tensor& up);

// ---- reductions over one axis (negative counts from the end) ----
Tensor sum(const Tensor& x, int axis, bool keepDims = false);
Tensor mean(const Tensor& x, int axis, bool keepDims = false);
Tensor max(const Tensor& x, int axis, bool keepDims = false);
bool allFinite(const Tensor& x);  // true for integer types

// ---- layout ----
Tensor concat(const std::vector<Tensor>& parts, int axis);  // same type, same other axes
Tensor pad(const Tensor& x, int axis, std::int64_t before, std::int64_t after, double value = 0);

// ---- normalisation (last axis; f32 inside, x's type out) ----
// y = x / sqrt(mean(x^2) + eps) * weight; the weight scales as stored (no 1 + w).
Tensor rmsNorm(const Tensor& x, const Tensor& weight, float eps);
Tensor rmsNorm(const Tensor& x, float eps);  // unscaled
// y = (x - mean) / sqrt(var + eps) * weight, over the last (channel) axis, no bias.
Tensor layerNorm(const Tensor& x, const Tensor& weight, float eps);
Tensor softmax(const Tensor& x);  // last axis
// add(residual, rmsNorm(x, weight, eps)) in one pass: the norm rounded to x's
// type, then the sum rounded once; the same bits as the two kernels.
Tensor addRmsNorm(const Tensor& residual, const Tensor& x, const Tensor& weight, float eps);

// ---- matrix products ----
// y = x W^T (+ bias): x [..., K], W [N, K] (F32 or BF16), bias [N]; result in x's type
// promoted with W's. A bf16 W is widened panel by panel into per-thread buffers.
Tensor linear(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias = std::nullopt);
// linear(x, W) for each W, without bias: weights that read the same input are
// multiplied in one pass over the pool. Results are those of linear() bit for bit.
std::vector<Tensor> linearGroup(const Tensor& x, const std::vector<Tensor>& weights);
// ---- inputs of products, widened by the kernel that makes them ----
// An activation and, where the products of many rows would widen its rows to
// f32 in a pass of their own (CPUs without the bf16 instructions), those rows
// already widened by the kernel that wrote it, in the products' layout: the
// products then skip that pass. The same values, so the same bits.
struct ProductInput {
    Tensor values;
    Tensor widened;  // empty where the products widen nothing or by themselves
};
// linearGroup(x.values, weights), reading x.widened where it is given.
std::vector<Tensor> linearGroup(const ProductInput& x, const std::vector<Tensor>& weights);
// rmsNorm(x, weight, eps) as a product's input.
ProductInput rmsNormForProducts(const Tensor& x, const Tensor& weight, float eps);
// geluTanhMul(gate, up) as a product's input.
ProductInput geluTanhMulForProducts(const Tensor& gate, const Tensor& up);
// geluTanhMulForProducts of the two results of linearGroup(x, {gateWeight,
// upWeight}) (bf16 weights [N, K]). Where the products of many rows widen
// their inputs, a task finishing a tile of both makes the activation at once,
// so neither result goes to memory and back. The same bits.
ProductInput linearGeluTanhMul(const ProductInput& x, const Tensor& gateWeight, const Tensor& upWeight);
// geluTanhMulForProducts(linear(x, gateWeight), up) for bf16 rows `up` of the
// product's shape (leading axes of one aside; its rows may be a slice's,
// evenly spaced), made in the product's tiles in the same way.
ProductInput linearGeluTanhMulBy(const ProductInput& x, const Tensor& gateWeight, const Tensor& up);
// The rows of addRmsNorm(residual, x, weight, eps), then mul(., scale) when a
// one-element `scale` is given, in one pass; and, as a product's input,
// rmsNorm(sum, nextWeight, nextEps) when `nextWeight` is given, else the sum
// itself (widened only with `sumForProducts`). Each step rounds as its own
// kernel does.
struct NormedSum {
    Tensor sum;
    ProductInput next;
};
NormedSum addRmsNormForProducts(const Tensor& residual, const Tensor& x, const Tensor& weight, float eps,
                                const std::optional<Tensor>& scale, const std::optional<Tensor>& nextWeight, float nextEps,
                                bool sumForProducts = true);
// a [..., M, K] @ b [..., K, N], batch axes broadcast.
Tensor matmul(const Tensor& a, const Tensor& b);
// Lets go of what the products keep on each thread from one call to the next
// (handles on the library's kernels and their scratch; the kernels stay), so
// that a process between operations holds only what it needs. Safe at any
// time: the next product makes them again.
void releaseProductBuffers();

// ---- rotary position embedding ----
// x [B, n, L, d], positions 0 .. L-1; rotate-half over the whole head with
// frequencies theta^(-2i/d). Tables in f32, rounded to x's type before they multiply.
Tensor rope(const Tensor& x, float theta);
// x [B, L, heads, D]; positions [B, L] (one axis) or [B, L, m] integers. Channel chunk
// i (width c = 2 floor(D / 2m)) turns with position axis i; D must equal m c.
Tensor ropeMultiAxis(const Tensor& x, const Tensor& positions, float base);
// The heads of a projection, x [B, L, n, d] (BF16 or F32), as attention reads
// them, in one pass: rmsNorm over d (scaled when a weight is given), then
// rope(theta) when a theta is given, laid out [B, n, L, d]. The same bits as
// rope(rmsNorm(x, w, eps).transpose({0, 2, 1, 3}).contiguous(), theta).
Tensor rmsNormHeads(const Tensor& x, const std::optional<Tensor>& weight, float eps, std::optional<float> ropeTheta);
// The same with the rotation of ropeMultiAxis(positions [B, L, m], base): the
// bits of ropeMultiAxis(rmsNorm(x, w, eps), positions, base) laid out [B, n, L, d].
Tensor rmsNormHeads(const Tensor& x, const std::optional<Tensor>& weight, float eps, const Tensor& positions, float base);
// Several rmsNormHeads in one pass over the pool (a layer's queries, keys and
// values). `widened`: the results, rounded to each input's type as above, are
// stored as F32, the operands attention would widen them to. With `positions`,
// a part turns as ropeMultiAxis(positions, ropeTheta) does.
struct HeadNorm {
    Tensor x;
    std::optional<Tensor> weight;
    float eps;
    std::optional<float> ropeTheta;
    std::optional<Tensor> positions = std::nullopt;
};
std::vector<Tensor> rmsNormHeadsGroup(const std::vector<HeadNorm>& parts, bool widened);

// ---- attention ----
// q [B, h, Lq, d], k and v [B, g, Lk, d] with h a multiple of g: kv head j serves query
// heads j h/g ... (j+1) h/g - 1. Scores are scaled by `scale`. `mask` is Bool and
// broadcasts to [B, h, Lq, Lk] (true = may attend); `window` W admits |i - j| <= W.
// Keys are processed in blocks (memory O(L block)). A query that may attend to no
// key gives zeros. Result [B, h, Lq, d] in q's type.
// `tokenMajor` lays the result out as [B, Lq, h, d], the rows an output
// projection reads, instead of [B, h, Lq, d] (the same values). A given
// `outType` (BF16 or F32) replaces q's type for the result.
struct AttentionOptions {
    float scale = 1.0f;
    std::optional<Tensor> mask;
    std::optional<std::int64_t> window;
    bool tokenMajor = false;
    // The result's type, when not q's (queries widened from bf16 ahead of time).
    std::optional<DType> outType = std::nullopt;
    // With tokenMajor, a buffer of pairRowsBuffer(outType, [B, Lq, h d]) (the
    // products' layout) that the stored rows are also written to, widened:
    // the output projection then reads them without a pass of its own.
    float* widened = nullptr;
};
Tensor attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& options);

// ---- convolutions ----
// x [B, H, W, I] (NHWC), weight [O, KH, KW, I]; zero padding on both sides.
Tensor conv2d(const Tensor& x, const Tensor& weight, int strideH, int strideW, int padH, int padW);
// x [B, T, C], weight [C, K, 1]; no padding (the caller pads), stride 1: [B, T-K+1, C].
Tensor depthwiseConv1d(const Tensor& x, const Tensor& weight);

// ---- spectra ----
// |rfft(frame)| over the last axis, frames zero-padded to nfft: [..., nfft/2 + 1] F32.
Tensor rfftMagnitude(const Tensor& x, int nfft);

// ---- affine-quantised matrices ----
// Packed layout: a row's uint32 words, in order and little-endian, form one bit
// stream; value j occupies bits j*b ... j*b+b-1 (b = bits: 4, 6 or 8). At 4 and 8 bits
// a word holds 8 or 4 values, lowest first; at 6 bits values cross word boundaries
// (4 values per 3 bytes). Each row is cut into groups of `groupSize` columns; value q
// of group g stands for scales[g] * q + biases[g].
//   weight [rows, cols * b / 32] U32, scales and biases [rows, cols / groupSize].
// y = x dequant(W)^T: x [..., cols] -> [..., rows], x's type. The packed words are
// read panel by panel; the whole matrix is never expanded.
Tensor quantizedMatmul(const Tensor& x, const Tensor& weight, const Tensor& scales, const Tensor& biases, int bits,
                       int groupSize);
// The dense matrix [rows, cols] in the scales' type.
Tensor dequantize(const Tensor& weight, const Tensor& scales, const Tensor& biases, int bits, int groupSize);
struct QuantizedMatrix {
    Tensor weight, scales, biases;
};
// Min-max affine quantisation of a dense [rows, cols] matrix into the layout above.
QuantizedMatrix quantizeAffine(const Tensor& dense, int bits, int groupSize, DType scaleType = DType::BF16);
// The integer at column j of a packed row.
std::uint32_t packedValue(const std::uint32_t* row, std::int64_t j, int bits);

// ---- rows ----
// table [R, ...], integer indices of any shape -> indices.shape + table.shape[1:].
// Every index is checked against R: std::out_of_range names the offending index.
Tensor gatherRows(const Tensor& table, const Tensor& indices);
// A copy of dst [R, D] with rows [n, D] written at `positions` (n of them, checked).
Tensor scatterRows(const Tensor& dst, const std::vector<std::int64_t>& positions, const Tensor& rows);

}  // namespace murnvale::rt
