// The audio tower's fused seams and its direct block-local attention.
#include "AudioTowerKernels.h"

#include <immintrin.h>

#include <cmath>
#include <stdexcept>

#include "KernelSupport.h"
#include "VectorMath.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt::audio {

namespace {

constexpr float kClipLimit = 1e10f;

// clip() to +-1e10: a NaN stays NaN.
inline float clipped10(float x) { return x < -kClipLimit ? -kClipLimit : (x > kClipLimit ? kClipLimit : x); }


const float* weightOf(const std::optional<Tensor>& t, std::int64_t width, const char* what) {
    if (!t) return nullptr;
    if (t->dtype() != DType::F32 || !t->isContiguous() || t->numel() != width)
        throw std::invalid_argument(std::string(what) + " " + shapeString(t->shape()) + " for width " + std::to_string(width));
    return t->data<float>();
}

// For each of `rows` rows, the first row of its sequence.
std::vector<std::int64_t> sequenceStarts(const std::vector<std::int64_t>& lengths, std::int64_t rows) {
    std::vector<std::int64_t> starts(static_cast<std::size_t>(rows), 0);
    if (lengths.empty()) return starts;
    std::int64_t at = 0;
    for (const std::int64_t n : lengths) {
        if (n < 0 || at + n > rows) break;
        std::fill_n(starts.begin() + at, n, at);
        at += n;
    }
    if (at != rows) throw std::invalid_argument("sequence lengths do not add up to " + std::to_string(rows) + " rows");
    return starts;
}

void requireRows(const Tensor& t, const char* what) {
    if (t.dtype() != DType::F32 || !t.isContiguous() || t.rank() < 1)
        throw std::invalid_argument(std::string(what) + ": contiguous f32 rows expected, not " + shapeString(t.shape()));
}

#define MURNVALE_AUDIO_AVX512 __attribute__((target("avx512f")))

bool hasAvx512() {
    static const bool supported = __builtin_cpu_supports("avx512f");
    return supported;
}

MURNVALE_AUDIO_AVX512 float dotVector(const float* a, const float* b, std::int64_t n) {
    __m512 acc = _mm512_setzero_ps();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
    if (i < n) {
        const auto mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i), acc);
    }
    return _mm512_reduce_add_ps(acc);
}

// a . b over n floats.
float dot(const float* a, const float* b, std::int64_t n) {
    if (hasAvx512()) return dotVector(a, b, n);
    float sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// e[i] = exp(-x[i]) through the vector exp.
void expNegated(const float* x, float* e, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) e[i] = -x[i];
    detail::expShiftSum(e, n, 0.0f);
}

}  // namespace

float clamped(float x, Clamp c) {
    const float v = (x > c.lo || x != x) ? x : c.lo;
    return (v < c.hi || v != v) ? v : c.hi;
}

SeamOut seam(const Tensor& residual, const Seam& s) {
    requireRows(residual, "seam residual");
    const std::int64_t D = residual.dim(-1), rows = residual.numel() / std::max<std::int64_t>(D, 1);
    if (s.product) {
        requireRows(*s.product, "seam product");
        if (s.product->shape() != residual.shape()) throw std::invalid_argument("seam product " + shapeString(s.product->shape()));
    }
    const float* productNorm = weightOf(s.productNorm, D, "seam product norm");
    const float* finalNorm = weightOf(s.finalNorm, D, "seam final norm");
    const float* nextNorm = weightOf(s.nextNorm, D, "seam next norm");
    if (!s.nextInputs.empty() && !nextNorm) throw std::invalid_argument("seam inputs without a norm");
    SeamOut result{Tensor::empty(DType::F32, residual.shape()), {}};
    for (std::size_t i = 0; i < s.nextInputs.size(); ++i) result.inputs.push_back(Tensor::empty(DType::F32, residual.shape()));
    const float* r = residual.data<float>();
    const float* p = s.product ? s.product->data<float>() : nullptr;
    float* out = result.out.data<float>();
    std::vector<float*> inputs;
    for (Tensor& t : result.inputs) inputs.push_back(t.data<float>());
    parallelFor(rows, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> a(static_cast<std::size_t>(D)), b(static_cast<std::size_t>(D));
        for (std::int64_t row = begin; row < end; ++row) {
            const float* ri = r + row * D;
            float* o = out + row * D;
            if (p) {
                const float* pi = p + row * D;
                for (std::int64_t j = 0; j < D; ++j) a[j] = clamped(pi[j], s.productClamp);
                if (productNorm) {
                    for (std::int64_t j = 0; j < D; ++j) a[j] = clipped10(a[j]);
                    detail::normRow(a.data(), D, productNorm, s.eps, false, b.data());
                    a.swap(b);
                }
                if (s.scale != 1.0f)
                    for (std::int64_t j = 0; j < D; ++j) a[j] *= s.scale;
                for (std::int64_t j = 0; j < D; ++j) o[j] = ri[j] + a[j];
            } else {
                std::copy(ri, ri + D, o);
            }
            if (finalNorm) {
                for (std::int64_t j = 0; j < D; ++j) a[j] = clipped10(o[j]);
                detail::normRow(a.data(), D, finalNorm, s.eps, false, o);
            }
            if (inputs.empty()) continue;
            for (std::int64_t j = 0; j < D; ++j) a[j] = s.clipNext ? clipped10(o[j]) : o[j];
            detail::normRow(a.data(), D, nextNorm, s.eps, false, b.data());
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                float* in = inputs[i] + row * D;
                for (std::int64_t j = 0; j < D; ++j) in[j] = clamped(b[j], s.nextInputs[i]);
            }
        }
    }, rowGrain(4 * D));
    return result;
}

Tensor layerNormRelu(const Tensor& x, const Tensor& weight, float eps) {
    requireRows(x, "layerNormRelu");
    const std::int64_t D = x.dim(-1), rows = x.numel() / std::max<std::int64_t>(D, 1);
    const float* w = weightOf(weight, D, "layerNormRelu weight");
    Tensor y = Tensor::empty(DType::F32, x.shape());
    const float* src = x.data<float>();
    float* dst = y.data<float>();
    parallelFor(rows, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            float* o = dst + r * D;
            detail::normRow(src + r * D, D, w, eps, true, o);
            // relu() as it computes it: a NaN stays NaN.
            for (std::int64_t j = 0; j < D; ++j) o[j] = o[j] > 0 ? o[j] : (o[j] != o[j] ? o[j] : 0.0f);
        }
    }, rowGrain(2 * D));
    return y;
}

Tensor siluBetween(const Tensor& p, Clamp out, Clamp in) {
    requireRows(p, "siluBetween");
    Tensor y = Tensor::empty(DType::F32, p.shape());
    const float* src = p.data<float>();
    float* dst = y.data<float>();
    parallelFor(p.numel(), [&](std::int64_t begin, std::int64_t end) {
        constexpr std::int64_t kRun = 1024;
        float v[kRun], e[kRun];
        for (std::int64_t at = begin; at < end; at += kRun) {
            const std::int64_t n = std::min(kRun, end - at);
            for (std::int64_t i = 0; i < n; ++i) v[i] = clamped(src[at + i], out);
            expNegated(v, e, n);
            for (std::int64_t i = 0; i < n; ++i) dst[at + i] = clamped(v[i] / (1.0f + e[i]), in);
        }
    }, kElementGrain / 16);  // an exp an element
    return y;
}

Tensor lightConvBetween(const Tensor& p, Clamp out, const Tensor& kernel, const Tensor& convNorm, float eps, Clamp in,
                        const std::vector<std::int64_t>& lengths) {
    requireRows(p, "lightConvBetween");
    const std::int64_t C = p.dim(-1) / 2, T = p.numel() / std::max<std::int64_t>(2 * C, 1);
    if (p.dim(-1) != 2 * C || kernel.rank() != 2 || kernel.dim(0) != C || kernel.dtype() != DType::F32 || !kernel.isContiguous())
        throw std::invalid_argument("lightConvBetween of " + shapeString(p.shape()) + " with " + shapeString(kernel.shape()));
    const std::int64_t K = kernel.dim(1);
    const float* norm = weightOf(convNorm, C, "light convolution norm");
    const std::vector<std::int64_t> starts = sequenceStarts(lengths, T);
    Shape shape = p.shape();
    shape.back() = C;
    Tensor gated = Tensor::empty(DType::F32, shape), y = Tensor::empty(DType::F32, shape);
    const float* src = p.data<float>();
    float* g = gated.data<float>();
    parallelFor(T, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> b(static_cast<std::size_t>(C)), e(static_cast<std::size_t>(C));
        for (std::int64_t t = begin; t < end; ++t) {
            const float* row = src + t * 2 * C;
            for (std::int64_t c = 0; c < C; ++c) b[c] = clamped(row[C + c], out);
            expNegated(b.data(), e.data(), C);
            for (std::int64_t c = 0; c < C; ++c) g[t * C + c] = clamped(row[c], out) * (1.0f / (1.0f + e[c]));
        }
    }, rowGrain(8 * C));
    const float* w = kernel.data<float>();
    float* dst = y.data<float>();
    parallelFor(T, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> a(static_cast<std::size_t>(C)), b(static_cast<std::size_t>(C));
        for (std::int64_t t = begin; t < end; ++t) {
            for (std::int64_t c = 0; c < C; ++c) {
                // Tap k reads frame t - K + 1 + k, as over a signal padded with K - 1 zeros before it.
                float acc = 0;
                for (std::int64_t k = 0; k < K; ++k) {
                    const std::int64_t frame = t - K + 1 + k;
                    acc += (frame >= starts[t] ? g[frame * C + c] : 0.0f) * w[c * K + k];
                }
                a[static_cast<std::size_t>(c)] = clipped10(acc);
            }
            detail::normRow(a.data(), C, norm, eps, false, b.data());
            float* o = dst + t * C;
            expNegated(b.data(), a.data(), C);
            for (std::int64_t c = 0; c < C; ++c) o[c] = clamped(b[c] / (1.0f + a[c]), in);
        }
    }, rowGrain(4 * C * K));
    return y;
}

Tensor localAttention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& perDim, const Tensor& positionKeys,
                      const LocalAttention& a) {
    requireRows(q, "localAttention q");
    requireRows(k, "localAttention k");
    requireRows(v, "localAttention v");
    const std::int64_t W = q.dim(-1), H = a.heads, T = q.numel() / std::max<std::int64_t>(W, 1);
    const std::int64_t d = H > 0 ? W / H : 0, distances = positionKeys.rank() == 3 ? positionKeys.dim(0) : 0;
    if (H < 1 || d * H != W || k.shape() != q.shape() || v.shape() != q.shape() || a.block < 1 || distances != a.block + 1 ||
        positionKeys.rank() != 3 || positionKeys.dim(1) != H || positionKeys.dim(2) != d || positionKeys.dtype() != DType::F32 ||
        !positionKeys.isContiguous() || perDim.numel() != d || perDim.dtype() != DType::F32 || !perDim.isContiguous())
        throw std::invalid_argument("localAttention of " + shapeString(q.shape()) + " with positions " + shapeString(positionKeys.shape()));
    const std::vector<std::int64_t> starts = sequenceStarts(a.lengths, T);
    // Keys and values as every query reads them, once.
    Tensor keys = Tensor::empty(DType::F32, q.shape()), values = Tensor::empty(DType::F32, q.shape());
    {
        const float* pk = k.data<float>();
        const float* pv = v.data<float>();
        float* kk = keys.data<float>();
        float* vv = values.data<float>();
        parallelFor(q.numel(), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) kk[i] = clamped(pk[i], a.k) * a.kScale, vv[i] = clamped(pv[i], a.v);
        }, kElementGrain);
    }
    Tensor y = Tensor::empty(DType::F32, q.shape());
    const float* pq = q.data<float>();
    const float* pk = keys.data<float>();
    const float* pv = values.data<float>();
    const float* s = perDim.data<float>();
    const float* rk = positionKeys.data<float>();
    float* out = y.data<float>();
    const std::int64_t block = a.block;
    parallelFor(T, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> qs(static_cast<std::size_t>(d)), o(static_cast<std::size_t>(d));
        std::vector<float> logits(static_cast<std::size_t>(block));
        for (std::int64_t t = begin; t < end; ++t) {
            const std::int64_t first = std::max<std::int64_t>(starts[t], t - block + 1), count = t - first + 1;
            for (std::int64_t h = 0; h < H; ++h) {
                const std::int64_t col = h * d;
                for (std::int64_t i = 0; i < d; ++i) qs[i] = clamped(pq[t * W + col + i], a.q) * a.qScale * s[i];
                for (std::int64_t key = 0; key < count; ++key) {
                    const std::int64_t frame = first + key, distance = t - frame;
                    const float content = dot(qs.data(), pk + frame * W + col, d);
                    const float position = dot(qs.data(), rk + ((distances - 1 - distance) * H + h) * d, d);
                    logits[key] = std::tanh((content + position) / a.cap) * a.cap;
                }
                detail::softmaxRow(logits.data(), count);
                std::fill(o.begin(), o.end(), 0.0f);
                for (std::int64_t key = 0; key < count; ++key) {
                    const float weight = logits[key];
                    const float* vr = pv + (first + key) * W + col;
                    for (std::int64_t i = 0; i < d; ++i) o[i] += weight * vr[i];
                }
                for (std::int64_t i = 0; i < d; ++i) out[t * W + col + i] = clamped(o[i], a.postIn);
            }
        }
    }, rowGrain(4 * W * block));
    return y;
}

}  // namespace murnvale::rt::audio
