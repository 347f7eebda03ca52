// Matrix products: the panel GEMM driver over OpenBLAS, dense and bf16 linear
// layers, batched matmul, affine-quantised products and 2-D convolution.
//
// Why panels: weights stay in their stored type (bf16 or packed words). Each task
// widens one panel of kPanelRows weight rows into a per-thread f32 buffer and runs
// cblas_sgemm on it, so no f32 copy of a whole weight ever exists. Tasks form a
// fixed grid of (row block, panel) that never depends on the thread count.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "KernelSupport.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt {

namespace {
constexpr std::int64_t kPanelRows = 256;
constexpr std::int64_t kRowBlock = 384;

std::vector<float>& scratch(std::size_t floats) {
    thread_local std::vector<float> buffer;
    if (buffer.size() < floats) buffer.resize(floats);
    return buffer;
}
}  // namespace

void detail::panelGemm(const float* x, std::int64_t M, std::int64_t K, std::int64_t N, const PanelSource& source,
                       float* y) {
    if (M == 0 || N == 0) return;
    if (K == 0) {
        std::fill(y, y + M * N, 0.0f);
        return;
    }
    const std::int64_t panels = (N + kPanelRows - 1) / kPanelRows;
    const std::int64_t blocks = (M + kRowBlock - 1) / kRowBlock;
    parallelFor(panels * blocks, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float>& buf = scratch(static_cast<std::size_t>(kPanelRows * K));
        std::int64_t loaded = -1;
        for (std::int64_t t = begin; t < end; ++t) {
            const std::int64_t p = t / blocks, b = t % blocks;  // consecutive tasks share a panel
            const std::int64_t n0 = p * kPanelRows, nc = std::min(kPanelRows, N - n0);
            const std::int64_t m0 = b * kRowBlock, mc = std::min(kRowBlock, M - m0);
            if (loaded != p) {
                source(n0, nc, buf.data());
                loaded = p;
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(mc), static_cast<int>(nc),
                        static_cast<int>(K), 1.0f, x + m0 * K, static_cast<int>(K), buf.data(), static_cast<int>(K), 0.0f,
                        y + m0 * N + n0, static_cast<int>(N));
        }
    });
}

namespace {
Tensor finish(Tensor y32, DType outType, const std::optional<Tensor>& bias, std::int64_t N) {
    if (bias) {
        if (bias->numel() != N) throw std::invalid_argument("linear: bias of " + shapeString(bias->shape()) + " for " + std::to_string(N) + " outputs");
        Tensor b = bias->astype(DType::F32).contiguous();
        const float* pb = b.data<float>();
        float* py = y32.data<float>();
        const std::int64_t M = y32.numel() / std::max<std::int64_t>(N, 1);
        parallelFor(M, [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t i = s; i < e; ++i)
                for (std::int64_t j = 0; j < N; ++j) py[i * N + j] += pb[j];
        });
    }
    return y32.astype(outType);
}

std::int64_t leadingRows(const Tensor& x) {
    std::int64_t m = 1;
    for (int i = 0; i + 1 < x.rank(); ++i) m *= x.dim(i);
    return m;
}

Shape outputShape(const Tensor& x, std::int64_t N) {
    Shape s = x.shape();
    s.back() = N;
    return s;
}
}  // namespace

Tensor linear(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias) {
    if (x.rank() < 1 || weight.rank() != 2 || weight.dim(1) != x.dim(-1))
        throw std::invalid_argument("linear: input " + shapeString(x.shape()) + " and weight " + shapeString(weight.shape()));
    if (weight.dtype() != DType::F32 && weight.dtype() != DType::BF16)
        throw std::invalid_argument("linear: weight must be F32 or BF16");
    const std::int64_t K = weight.dim(1), N = weight.dim(0), M = leadingRows(x);
    Tensor x32 = detail::asF32(x, x.shape());
    Tensor y32 = Tensor::empty(DType::F32, outputShape(x, N));
    Tensor w = weight.contiguous();
    if (w.dtype() == DType::F32) {
        const float* pw = w.data<float>();
        detail::panelGemm(x32.data<float>(), M, K, N,
                          [&](std::int64_t n0, std::int64_t c, float* out) { std::copy(pw + n0 * K, pw + (n0 + c) * K, out); },
                          y32.data<float>());
    } else {
        const auto* pw = w.data<std::uint16_t>();
        detail::panelGemm(x32.data<float>(), M, K, N,
                          [&](std::int64_t n0, std::int64_t c, float* out) {
                              const std::uint16_t* src = pw + n0 * K;
                              for (std::int64_t i = 0; i < c * K; ++i) out[i] = bf16ToFloat(src[i]);
                          },
                          y32.data<float>());
    }
    DType outType = detail::promote(isFloating(x.dtype()) && x.dtype() != DType::BF16 ? DType::F32 : DType::BF16, weight.dtype());
    if (bias) outType = detail::promote(outType, bias->dtype());
    return finish(std::move(y32), outType, bias, N);
}

Tensor matmul(const Tensor& a, const Tensor& b) {
    if (a.rank() < 2 || b.rank() < 2 || a.dim(-1) != b.dim(-2))
        throw std::invalid_argument("matmul of " + shapeString(a.shape()) + " and " + shapeString(b.shape()));
    const std::int64_t M = a.dim(-2), K = a.dim(-1), N = b.dim(-1);
    Shape batchA(a.shape().begin(), a.shape().end() - 2), batchB(b.shape().begin(), b.shape().end() - 2);
    Shape batch = broadcastShapes(batchA, batchB);
    Shape sa = batch, sb = batch, so = batch;
    sa.insert(sa.end(), {M, K});
    sb.insert(sb.end(), {K, N});
    so.insert(so.end(), {M, N});
    Tensor fa = detail::asF32(a, sa), fb = detail::asF32(b, sb);
    Tensor out = Tensor::empty(DType::F32, so);
    const std::int64_t count = elementCount(batch);
    const std::int64_t blocks = (M + kRowBlock - 1) / kRowBlock;
    const float* pa = fa.data<float>();
    const float* pb = fb.data<float>();
    float* po = out.data<float>();
    parallelFor(count * blocks, [&](std::int64_t s, std::int64_t e) {
        for (std::int64_t t = s; t < e; ++t) {
            const std::int64_t i = t / blocks, m0 = (t % blocks) * kRowBlock, mc = std::min(kRowBlock, M - m0);
            if (K == 0) {
                std::fill(po + i * M * N + m0 * N, po + i * M * N + (m0 + mc) * N, 0.0f);
                continue;
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(mc), static_cast<int>(N),
                        static_cast<int>(K), 1.0f, pa + i * M * K + m0 * K, static_cast<int>(K), pb + i * K * N,
                        static_cast<int>(N), 0.0f, po + i * M * N + m0 * N, static_cast<int>(N));
        }
    });
    return out.astype(detail::promote(a.dtype(), b.dtype()));
}

// ---- affine quantisation ----

std::uint32_t packedValue(const std::uint32_t* row, std::int64_t j, int bits) {
    const std::int64_t bit = j * bits;
    const std::int64_t word = bit >> 5;
    const int shift = static_cast<int>(bit & 31);
    std::uint64_t window = row[word];
    if (shift + bits > 32) window |= static_cast<std::uint64_t>(row[word + 1]) << 32;
    return static_cast<std::uint32_t>((window >> shift) & ((1u << bits) - 1));
}

namespace {
struct QuantShape {
    std::int64_t rows, cols, words, groups;
};

QuantShape checkQuantized(const Tensor& w, const Tensor& s, const Tensor& b, int bits, int groupSize) {
    if (bits != 4 && bits != 6 && bits != 8) throw std::invalid_argument("quantised matrices have 4, 6 or 8 bits");
    if (groupSize <= 0 || groupSize % 32 != 0) throw std::invalid_argument("quantisation group size must be a multiple of 32");
    if (w.dtype() != DType::U32 || w.rank() != 2) throw std::invalid_argument("packed weight must be a U32 matrix");
    QuantShape q{w.dim(0), w.dim(1) * 32 / bits, w.dim(1), 0};
    if ((w.dim(1) * 32) % bits != 0 || q.cols % groupSize != 0)
        throw std::invalid_argument("packed width " + std::to_string(w.dim(1)) + " does not hold whole groups");
    q.groups = q.cols / groupSize;
    const Shape expect{q.rows, q.groups};
    if (s.shape() != expect || b.shape() != expect)
        throw std::invalid_argument("scales " + shapeString(s.shape()) + " and biases " + shapeString(b.shape()) +
                                    " do not fit a packed weight " + shapeString(w.shape()));
    if (!isFloating(s.dtype()) || !isFloating(b.dtype())) throw std::invalid_argument("scales and biases must be floats");
    return q;
}

// Widens rows [r0, r0 + count) of the packed matrix into f32.
void dequantRows(const std::uint32_t* w, const float* s, const float* b, const QuantShape& q, int bits, int groupSize,
                 std::int64_t r0, std::int64_t count, float* out) {
    for (std::int64_t r = r0; r < r0 + count; ++r) {
        const std::uint32_t* row = w + r * q.words;
        float* o = out + (r - r0) * q.cols;
        const float* rs = s + r * q.groups;
        const float* rb = b + r * q.groups;
        if (bits == 4 || bits == 8) {
            const int per = 32 / bits;
            const std::uint32_t maskv = (1u << bits) - 1;
            for (std::int64_t wi = 0; wi < q.words; ++wi) {
                std::uint32_t word = row[wi];
                const std::int64_t j0 = wi * per;
                const float sc = rs[j0 / groupSize], bi = rb[j0 / groupSize];  // a word never spans two groups
                for (int k = 0; k < per; ++k) o[j0 + k] = sc * static_cast<float>((word >> (k * bits)) & maskv) + bi;
            }
        } else {
            const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(row);  // little-endian host
            for (std::int64_t j = 0; j < q.cols; j += 4) {
                const std::uint8_t* p = bytes + j / 4 * 3;
                const std::uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
                const float sc = rs[j / groupSize], bi = rb[j / groupSize];
                o[j] = sc * static_cast<float>(v & 63) + bi;
                o[j + 1] = sc * static_cast<float>((v >> 6) & 63) + bi;
                o[j + 2] = sc * static_cast<float>((v >> 12) & 63) + bi;
                o[j + 3] = sc * static_cast<float>((v >> 18) & 63) + bi;
            }
        }
    }
}
}  // namespace

Tensor quantizedMatmul(const Tensor& x, const Tensor& weight, const Tensor& scales, const Tensor& biases, int bits,
                       int groupSize) {
    const QuantShape q = checkQuantized(weight, scales, biases, bits, groupSize);
    if (x.rank() < 1 || x.dim(-1) != q.cols)
        throw std::invalid_argument("quantised product: input " + shapeString(x.shape()) + " for " + std::to_string(q.cols) + " columns");
    Tensor w = weight.contiguous();
    Tensor s = scales.astype(DType::F32).contiguous(), b = biases.astype(DType::F32).contiguous();
    Tensor x32 = detail::asF32(x, x.shape());
    Tensor y32 = Tensor::empty(DType::F32, outputShape(x, q.rows));
    const std::uint32_t* pw = w.data<std::uint32_t>();
    const float* ps = s.data<float>();
    const float* pb = b.data<float>();
    detail::panelGemm(x32.data<float>(), leadingRows(x), q.cols, q.rows,
                      [&](std::int64_t n0, std::int64_t c, float* out) { dequantRows(pw, ps, pb, q, bits, groupSize, n0, c, out); },
                      y32.data<float>());
    return y32.astype(x.dtype() == DType::BF16 ? DType::BF16 : DType::F32);
}

Tensor dequantize(const Tensor& weight, const Tensor& scales, const Tensor& biases, int bits, int groupSize) {
    const QuantShape q = checkQuantized(weight, scales, biases, bits, groupSize);
    Tensor w = weight.contiguous();
    Tensor s = scales.astype(DType::F32).contiguous(), b = biases.astype(DType::F32).contiguous();
    Tensor out = Tensor::empty(DType::F32, {q.rows, q.cols});
    parallelFor(q.rows, [&](std::int64_t r0, std::int64_t r1) {
        dequantRows(w.data<std::uint32_t>(), s.data<float>(), b.data<float>(), q, bits, groupSize, r0, r1 - r0,
                    out.data<float>() + r0 * q.cols);
    });
    return out.astype(scales.dtype() == DType::BF16 ? DType::BF16 : DType::F32);
}

QuantizedMatrix quantizeAffine(const Tensor& dense, int bits, int groupSize, DType scaleType) {
    if (dense.rank() != 2 || dense.dim(1) % groupSize != 0 || (dense.dim(1) * bits) % 32 != 0)
        throw std::invalid_argument("quantizeAffine: columns must fill whole groups and words");
    if (bits != 4 && bits != 6 && bits != 8) throw std::invalid_argument("quantizeAffine: 4, 6 or 8 bits");
    const std::int64_t rows = dense.dim(0), cols = dense.dim(1), groups = cols / groupSize, words = cols * bits / 32;
    Tensor d = dense.astype(DType::F32).contiguous();
    std::vector<float> scales(rows * groups), biases(rows * groups);
    std::vector<std::uint32_t> packed(static_cast<std::size_t>(rows * words), 0);
    const float levels = static_cast<float>((1 << bits) - 1);
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = d.data<float>() + r * cols;
        for (std::int64_t g = 0; g < groups; ++g) {
            float lo = row[g * groupSize], hi = lo;
            for (int j = 0; j < groupSize; ++j) {
                lo = std::min(lo, row[g * groupSize + j]);
                hi = std::max(hi, row[g * groupSize + j]);
            }
            float scale = (hi - lo) / levels;
            if (scale == 0) scale = 1;
            // Round the scale and bias to their stored type first so that q is chosen against them.
            if (scaleType == DType::BF16) {
                scale = bf16ToFloat(floatToBf16(scale));
                lo = bf16ToFloat(floatToBf16(lo));
            }
            scales[r * groups + g] = scale;
            biases[r * groups + g] = lo;
            for (int j = 0; j < groupSize; ++j) {
                const std::int64_t col = g * groupSize + j;
                float qf = std::nearbyint((row[col] - lo) / scale);
                auto qv = static_cast<std::uint32_t>(std::clamp(qf, 0.0f, levels));
                const std::int64_t bit = col * bits;
                std::uint64_t v = static_cast<std::uint64_t>(qv) << (bit & 31);
                packed[r * words + (bit >> 5)] |= static_cast<std::uint32_t>(v);
                if ((bit & 31) + bits > 32) packed[r * words + (bit >> 5) + 1] |= static_cast<std::uint32_t>(v >> 32);
            }
        }
    }
    return {Tensor::fromU32({rows, words}, packed), Tensor::fromFloats({rows, groups}, scales, scaleType),
            Tensor::fromFloats({rows, groups}, biases, scaleType)};
}

// ---- convolution ----

Tensor conv2d(const Tensor& x, const Tensor& weight, int strideH, int strideW, int padH, int padW) {
    if (x.rank() != 4 || weight.rank() != 4 || weight.dim(3) != x.dim(3) || strideH < 1 || strideW < 1 || padH < 0 || padW < 0)
        throw std::invalid_argument("conv2d of " + shapeString(x.shape()) + " with " + shapeString(weight.shape()));
    const std::int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), I = x.dim(3);
    const std::int64_t O = weight.dim(0), KH = weight.dim(1), KW = weight.dim(2);
    const std::int64_t Ho = (H + 2 * padH - KH) / strideH + 1, Wo = (W + 2 * padW - KW) / strideW + 1;
    if (Ho <= 0 || Wo <= 0) throw std::invalid_argument("conv2d: kernel larger than the padded input");
    Tensor x32 = detail::asF32(x, x.shape());
    Tensor w32 = detail::asF32(weight, weight.shape());
    Tensor out = Tensor::empty(DType::F32, {B, Ho, Wo, O});
    const std::int64_t patch = KH * KW * I;
    const float* px = x32.data<float>();
    const float* pw = w32.data<float>();
    float* po = out.data<float>();
    // One task per (batch, output row): its im2col block is Wo x patch.
    parallelFor(B * Ho, [&](std::int64_t s, std::int64_t e) {
        std::vector<float>& cols = scratch(static_cast<std::size_t>(Wo * patch));
        for (std::int64_t t = s; t < e; ++t) {
            const std::int64_t bi = t / Ho, oy = t % Ho;
            for (std::int64_t ox = 0; ox < Wo; ++ox) {
                float* c = cols.data() + ox * patch;
                for (std::int64_t ky = 0; ky < KH; ++ky) {
                    const std::int64_t iy = oy * strideH - padH + ky;
                    for (std::int64_t kx = 0; kx < KW; ++kx) {
                        const std::int64_t ix = ox * strideW - padW + kx;
                        float* dst = c + (ky * KW + kx) * I;
                        if (iy < 0 || iy >= H || ix < 0 || ix >= W) std::fill(dst, dst + I, 0.0f);
                        else std::copy_n(px + ((bi * H + iy) * W + ix) * I, I, dst);
                    }
                }
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(Wo), static_cast<int>(O),
                        static_cast<int>(patch), 1.0f, cols.data(), static_cast<int>(patch), pw, static_cast<int>(patch),
                        0.0f, po + (bi * Ho + oy) * Wo * O, static_cast<int>(O));
        }
    });
    return out.astype(detail::promote(x.dtype() == DType::F32 ? DType::F32 : DType::BF16, weight.dtype()));
}

}  // namespace murnvale::rt
