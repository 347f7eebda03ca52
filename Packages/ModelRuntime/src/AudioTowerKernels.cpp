// The audio tower's fused seams and its direct block-local attention.
#include "AudioTowerKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "KernelSupport.h"
#include "VectorMath.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt::audio {

namespace {

// Runs the heavy steps of an audio encoder on contiguous f32 rows: matrix products, the joins
// between layers, the first strided convolution, a gated causal convolution and attention over a
// short window of past frames. Neighbouring steps are fused, so clamps, norms and activations are
// applied to a row while it is at hand instead of in separate passes over whole tensors. Entry
// points check shapes first, then split rows over the pool; workers share read-only inputs, write
// disjoint rows and keep their own scratch. Several inner loops have an AVX-512 form picked at run
// time and a scalar fallback. Matrix::pack must run before product(), which takes the packed or
// the plain path by what pack filled in.
constexpr float kClipLimit = 1e10f;

// relu() as it computes it: a NaN stays NaN.
inline float reluKept(float v) { return v > 0 ? v : (v != v ? v : 0.0f); }

// relu(layerNorm(row, w)) of one row of D values.
inline void normReluRow(const float* row, std::int64_t D, const float* w, float eps, float* out) {
    detail::normRow(row, D, w, eps, true, out);
    for (std::int64_t j = 0; j < D; ++j) out[j] = reluKept(out[j]);
}

// clip() to +-1e10: a NaN stays NaN.
inline float clipped10(float x) { return x < -kClipLimit ? -kClipLimit : (x > kClipLimit ? kClipLimit : x); }


// Gives null for an absent weight, which callers read as "skip this step". Only the element count
// is compared with the width, not the rank. The pointer is borrowed, so the tensor must outlive
// its use.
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
    // Lengths {3, 2} over 5 rows give starts {0, 0, 0, 3, 3}. A length of 0 adds no rows, and an
    // empty list has already returned above as one sequence starting at row 0.
    for (const std::int64_t n : lengths) {
        if (n < 0 || at + n > rows) break;
        std::fill_n(starts.begin() + at, n, at);
        at += n;
    }
    if (at != rows) throw std::invalid_argument("sequence lengths do not add up to " + std::to_string(rows) + " rows");
    return starts;
}

// The kernels step through raw pointers by row times width, which holds only for contiguous
// storage; the rank check makes dim(-1) meaningful.
void requireRows(const Tensor& t, const char* what) {
    if (t.dtype() != DType::F32 || !t.isContiguous() || t.rank() < 1)
        throw std::invalid_argument(std::string(what) + ": contiguous f32 rows expected, not " + shapeString(t.shape()));
}

// Lets single functions use AVX-512F while the rest of the file is built for the baseline CPU.
// Such a function may run only after hasAvx512() has returned true.
#define MURNVALE_AUDIO_AVX512 __attribute__((target("avx512f")))

bool hasAvx512() {
    static const bool supported = __builtin_cpu_supports("avx512f");
    return supported;
}

// Keeps 16 partial sums and adds them up at the end. For n = 20 the loop takes 16 values and the
// masked step the last 4; masked-off lanes load as zero and do not touch memory past the arrays.
MURNVALE_AUDIO_AVX512 float dotVector(const float* a, const float* b, std::int64_t n) {
    __m512 acc = _mm512_setzero_ps();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
    if (i < n) {
        const __mmask16 mask = detail::tailMask(n - i);
        acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i), acc);
    }
    return _mm512_reduce_add_ps(acc);
}

// a . b over n floats.
float dot(const float* a, const float* b, std::int64_t n) {
    // The two paths add in different orders, so their last bits can differ between CPUs.
    if (hasAvx512()) return dotVector(a, b, n);
    float sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// e[i] = exp(-x[i]) through the vector exp.
void expNegated(const float* x, float* e, std::int64_t n) {
    // expShiftSum works in place, so the negated values are written to `e` first; `x` stays intact
    // for the division that callers do next.
    for (std::int64_t i = 0; i < n; ++i) e[i] = -x[i];
    detail::expShiftSum(e, n, 0.0f);
}

// clamped() over a vector, lane by lane the same comparisons.
MURNVALE_AUDIO_AVX512 inline __m512 clampedVector(__m512 x, Clamp c) {
    // Ordered comparisons are false for a NaN, which would turn it into a bound. Joining the NaN
    // mask to both comparisons lets it through, as in clamped().
    const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    const __m512 v = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_set1_ps(c.lo), _CMP_GT_OQ) | nan, _mm512_set1_ps(c.lo), x);
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, _mm512_set1_ps(c.hi), _CMP_LT_OQ) | nan, _mm512_set1_ps(c.hi), v);
}

// end() over one row's count values, lane by lane the scalar operations.
MURNVALE_AUDIO_AVX512 void finishRowVector(float* o, std::int64_t count, const ProductEnd& end) {
    // Works in runs of 256 so the exponentials fit in a fixed stack buffer however long the row
    // is. With silu set, a run takes two passes: the first clamps the values and stores their
    // negation in `e`, the second divides by 1 + exp(-v). A clamped value of 2 becomes 2 / (1 +
    // 0.1353) = 1.76.
    constexpr std::int64_t kRun = 256;
    float e[kRun];
    for (std::int64_t at = 0; at < count; at += kRun, o += kRun) {
        const std::int64_t n = std::min(kRun, count - at);
        for (std::int64_t j = 0; j < n; j += 16) {
            const __mmask16 mask = detail::tailMask(n - j);
            const __m512 v = clampedVector(_mm512_maskz_loadu_ps(mask, o + j), end.clamp);
            _mm512_mask_storeu_ps(o + j, mask, v);
            if (end.silu) _mm512_mask_storeu_ps(e + j, mask, _mm512_sub_ps(_mm512_setzero_ps(), v));
        }
        // `end.next` bounds the activation's result, so without silu it is not applied at all.
        if (!end.silu) continue;
        detail::expShiftSum(e, n, 0.0f);
        for (std::int64_t j = 0; j < n; j += 16) {
            const __mmask16 mask = detail::tailMask(n - j);
            const __m512 v = _mm512_div_ps(_mm512_maskz_loadu_ps(mask, o + j), _mm512_add_ps(_mm512_set1_ps(1.0f), _mm512_maskz_loadu_ps(mask, e + j)));
            _mm512_mask_storeu_ps(o + j, mask, clampedVector(v, end.next));
        }
    }
}

// The end's clamps and activation over `rows` rows of `count` values, row i at y + i ld.
void finish(float* y, std::int64_t rows, std::int64_t count, std::int64_t ld, const ProductEnd& end) {
    // Works in place and touches only the first `count` values of a row, so `ld` may be larger
    // than `count` when the rows are part of a wider matrix.
    if (hasAvx512()) {
        for (std::int64_t r = 0; r < rows; ++r) finishRowVector(y + r * ld, count, end);
        return;
    }
    std::vector<float> e(static_cast<std::size_t>(count));
    for (std::int64_t r = 0; r < rows; ++r) {
        float* o = y + r * ld;
        for (std::int64_t j = 0; j < count; ++j) o[j] = clamped(o[j], end.clamp);
        if (!end.silu) continue;
        expNegated(o, e.data(), count);
        for (std::int64_t j = 0; j < count; ++j) o[j] = clamped(o[j] / (1.0f + e[j]), end.next);
    }
}

// Infinite bounds on both sides mean no clamp. `end.next` is not consulted because it matters only
// together with silu.
bool clampsOrActivates(const ProductEnd& end) { return end.silu || end.clamp.lo != -INFINITY || end.clamp.hi != INFINITY; }

// The product without the vector units: each output one chain of fused
// multiply-adds in column order, as the pair-panel tiles sum it, so a row's
// bits stay its own here too.
Tensor productScalar(const Tensor& x, const Matrix& w, const ProductEnd& end) {
    // The divisor is held at 1 or more so that a matrix with no inputs does not divide by zero.
    const std::int64_t K = w.inputs, N = w.outputs, M = x.numel() / std::max<std::int64_t>(K, 1);
    Shape shape = x.shape();
    shape.back() = N;
    Tensor y = Tensor::empty(DType::F32, shape);
    const float* rows = x.data<float>();
    const std::uint16_t* weight = w.weight.data<std::uint16_t>();
    float* out = y.data<float>();
    parallelFor(M, [&](std::int64_t begin, std::int64_t stop) {
        for (std::int64_t r = begin; r < stop; ++r)
            for (std::int64_t n = 0; n < N; ++n) {
                float acc = 0;
                // Row n of the stored weight holds the K factors of output n. std::fma rounds once
                // per step; a separate multiply and add could give other bits.
                for (std::int64_t k = 0; k < K; ++k) acc = std::fma(rows[r * K + k], bf16ToFloat(weight[n * K + k]), acc);
                out[r * N + n] = acc;
            }
    }, rowGrain(4 * N * K / 64));
    // The sums carry no bias yet, so ended() is told to add it before the clamps.
    return ended(y, end, true);
}

}  // namespace

// Fills either `words`, the panel layout for the vector product, or `weight`, the plain bf16
// matrix. product() tells them apart by whether `words` has elements, so filling both or changing
// `outputs` or `inputs` afterwards would break its choice or its size check.
Matrix Matrix::pack(const Tensor& weight) {
    if (weight.rank() != 2 || weight.dtype() != DType::BF16)
        throw std::invalid_argument("audio product matrix " + shapeString(weight.shape()) + ": bf16 [N, K] expected");
    Matrix m;
    m.outputs = weight.dim(0);
    m.inputs = weight.dim(1);
    // Without the units of the pair-panel product the weight stays as stored.
    if (!detail::pairPanelAvailable()) {
        m.weight = weight.contiguous();
        return m;
    }
    const Tensor w = weight.contiguous();
    m.words = Tensor::zeros(DType::U32, {detail::pairPanelWords(m.outputs, m.inputs)});
    detail::packPairPanels(w.data<std::uint16_t>(), m.outputs, m.inputs, m.words.data<std::uint32_t>());
    return m;
}

// Maps [..., K] to [..., N], treating the leading dimensions as one run of M rows. The size of the
// stored matrix is checked against N and K before either path reads it through raw pointers. The
// bias is also checked up front, so a wrong one fails the same way on both paths.
Tensor product(const Tensor& x, const Matrix& w, const ProductEnd& end) {
    requireRows(x, "audio product");
    const std::int64_t K = w.inputs, N = w.outputs, M = x.numel() / std::max<std::int64_t>(K, 1);
    const bool packed = w.words.numel() > 0;
    if (x.dim(-1) != K || (packed ? w.words.numel() != detail::pairPanelWords(N, K) : w.weight.numel() != N * K))
        throw std::invalid_argument("audio product of " + shapeString(x.shape()) + " with a matrix [" + std::to_string(N) + ", " +
                                    std::to_string(K) + "]");
    const float* bias = weightOf(end.bias, N, "audio product bias");
    if (!packed) return productScalar(x, w, end);
    Shape shape = x.shape();
    shape.back() = N;
    Tensor y = Tensor::empty(DType::F32, shape);
    if (M == 0 || N == 0) return y;
    detail::WidenedProduct p{nullptr, N, {}};
    p.y.f32 = y.data<float>();
    p.y.bias = bias;
    p.packed = w.words.data<std::uint32_t>();
    // The callback is set only when there is something to do. It ignores the block's position
    // because the clamps and the activation are the same for all rows and columns. It holds `end`
    // by reference, so it must not outlive this call.
    if (clampsOrActivates(end))
        p.end = [&end](std::int64_t, std::int64_t rows, std::int64_t, std::int64_t count, float* values, std::int64_t ld) {
            finish(values, rows, count, ld, end);
        };
    detail::GemmRows rows;
    rows.f32 = x.data<float>();
    detail::pairPanelGemm(rows, M, K, {p});
    return y;
}

// Applies a product's end to sums computed elsewhere. Pass addBias = false when the sums already
// include the bias, or it would count twice. With nothing to apply, `sums` itself is returned
// without a clone, so callers must not assume a fresh tensor; otherwise the work is done on a
// clone and the input stays as it was.
Tensor ended(const Tensor& sums, const ProductEnd& end, bool addBias) {
    requireRows(sums, "product end");
    const std::int64_t N = sums.dim(-1), M = sums.numel() / std::max<std::int64_t>(N, 1);
    const float* bias = addBias ? weightOf(end.bias, N, "product end bias") : nullptr;
    if (!bias && !clampsOrActivates(end)) return sums;
    Tensor y = sums.clone();
    float* out = y.data<float>();
    parallelFor(M, [&](std::int64_t begin, std::int64_t stop) {
        // The bias goes in before finish(), since the clamps and the activation act on the biased
        // sum.
        if (bias)
            for (std::int64_t r = begin; r < stop; ++r)
                for (std::int64_t j = 0; j < N; ++j) out[r * N + j] += bias[j];
        finish(out + begin * N, stop - begin, N, N, end);
    }, rowGrain(8 * N));
    return y;
}

// Both comparisons let a NaN through, where a plain min/max could replace it with a bound. With
// bounds -6 and 6, a 7 becomes 6 and a -9 becomes -6. clampedVector() must keep the same
// comparisons, or the two paths of finish() would disagree.
float clamped(float x, Clamp c) {
    const float v = (x > c.lo || x != x) ? x : c.lo;
    return (v < c.hi || v != v) ? v : c.hi;
}

// Joins one layer to the next in a single pass per row: the product is clamped, optionally normed,
// scaled and added to the residual; the sum is optionally normed and becomes `out`; a further norm
// of `out` then feeds the clamped inputs of the following products. Absent parts are skipped. The
// order is fixed, since each stage reads what the one before it wrote.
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
    // Without this check the row loop would pass a null weight to normRow for the next inputs.
    if (!s.nextInputs.empty() && !nextNorm) throw std::invalid_argument("seam inputs without a norm");
    SeamOut result{Tensor::empty(DType::F32, residual.shape()), {}};
    // Outputs are allocated and their pointers gathered before the parallel loop, so workers only
    // write into their own rows and never change the vectors.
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
                    // Limits the values to +-1e10 ahead of the norm, as is done again before the
                    // final norm.
                    for (std::int64_t j = 0; j < D; ++j) a[j] = clipped10(a[j]);
                    detail::normRow(a.data(), D, productNorm, s.eps, false, b.data());
                    // normRow wrote to `b`; swapping the buffers lets the scaling and the addition
                    // read `a` whether or not there was a norm, without copying the row.
                    a.swap(b);
                }
                if (s.scale != 1.0f)
                    for (std::int64_t j = 0; j < D; ++j) a[j] *= s.scale;
                for (std::int64_t j = 0; j < D; ++j) o[j] = ri[j] + a[j];
            } else {
                std::copy(ri, ri + D, o);
            }
            if (finalNorm) {
                // The clipped copy goes through `a`, so the norm can write its result straight
                // back over the output row.
                for (std::int64_t j = 0; j < D; ++j) a[j] = clipped10(o[j]);
                detail::normRow(a.data(), D, finalNorm, s.eps, false, o);
            }
            if (inputs.empty()) continue;
            // Starts from the finished output row, after the final norm if there is one, and
            // leaves that row unchanged.
            for (std::int64_t j = 0; j < D; ++j) a[j] = s.clipNext ? clipped10(o[j]) : o[j];
            detail::normRow(a.data(), D, nextNorm, s.eps, false, b.data());
            // The norm is computed once per row and shared; the inputs differ only in their clamp
            // bounds.
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                float* in = inputs[i] + row * D;
                for (std::int64_t j = 0; j < D; ++j) in[j] = clamped(b[j], s.nextInputs[i]);
            }
        }
    }, rowGrain(4 * D));
    return result;
}

// Norms and activates each row in one step, writing to a new tensor and leaving `x` untouched.
Tensor layerNormRelu(const Tensor& x, const Tensor& weight, float eps) {
    requireRows(x, "layerNormRelu");
    const std::int64_t D = x.dim(-1), rows = x.numel() / std::max<std::int64_t>(D, 1);
    const float* w = weightOf(weight, D, "layerNormRelu weight");
    Tensor y = Tensor::empty(DType::F32, x.shape());
    const float* src = x.data<float>();
    float* dst = y.data<float>();
    parallelFor(rows, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) normReluRow(src + r * D, D, w, eps, dst + r * D);
    }, rowGrain(2 * D));
    return y;
}

namespace {
// One output position's channels: out[c] = sum over the taps t with a value of
// kernel[c][t] * value[t], in tap order (taps in the padding are left out).
MURNVALE_AUDIO_AVX512 void tapsVector(const float* taps, const float* value, const bool* inside, std::int64_t C, float* out) {
    // Sixteen channels at a time stay in one register through all nine taps and are stored once.
    // With C = 20 the second round works on 4 lanes, and the mask keeps its loads and its store
    // inside the arrays.
    for (std::int64_t c = 0; c < C; c += 16) {
        const __mmask16 mask = detail::tailMask(C - c);
        __m512 acc = _mm512_setzero_ps();
        for (int t = 0; t < 9; ++t)
            if (inside[t]) acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, taps + t * C + c), _mm512_set1_ps(value[t]), acc);
        _mm512_mask_storeu_ps(out + c, mask, acc);
    }
}

// Both paths run the same chain of fused multiply-adds per channel in the same tap order, so they
// give the same bits.
void taps(const float* kernel, const float* value, const bool* inside, std::int64_t C, float* out) {
    if (hasAvx512()) return tapsVector(kernel, value, inside, C, out);
    for (std::int64_t c = 0; c < C; ++c) {
        float acc = 0;
        for (int t = 0; t < 9; ++t)
            if (inside[t]) acc = std::fma(kernel[t * C + c], value[t], acc);
        out[c] = acc;
    }
}
}  // namespace

// A 3 x 3 convolution with stride 2 and one cell of padding, followed by norm and relu over the
// channels of each output position. Input [1, T, F, 1] and kernel [C, 3, 3, 1] give [1, (T + 1) /
// 2, (F + 1) / 2, C]: T = 5 gives 3 output rows centred on input rows 0, 2 and 4, T = 4 gives 2.
Tensor firstSubsampling(const Tensor& x, const Tensor& kernel, const Tensor& norm, float eps) {
    requireRows(x, "firstSubsampling");
    if (x.rank() != 4 || x.dim(0) != 1 || x.dim(3) != 1 || kernel.rank() != 4 || kernel.dim(1) != 3 || kernel.dim(2) != 3 ||
        kernel.dim(3) != 1 || kernel.dtype() != DType::F32 || !kernel.isContiguous())
        throw std::invalid_argument("firstSubsampling of " + shapeString(x.shape()) + " with " + shapeString(kernel.shape()));
    const std::int64_t T = x.dim(1), F = x.dim(2), C = kernel.dim(0), To = (T + 1) / 2, Fo = (F + 1) / 2;
    const float* w = weightOf(norm, C, "firstSubsampling norm");
    // The kernel tap-major, so each tap reads its channels as one run.
    std::vector<float> byTap(static_cast<std::size_t>(9 * C));
    const float* k = kernel.data<float>();
    for (std::int64_t c = 0; c < C; ++c)
        for (int t = 0; t < 9; ++t) byTap[static_cast<std::size_t>(t * C + c)] = k[c * 9 + t];
    Tensor y = Tensor::empty(DType::F32, {1, To, Fo, C});
    const float* src = x.data<float>();
    float* dst = y.data<float>();
    parallelFor(To, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> sums(static_cast<std::size_t>(C));
        for (std::int64_t oy = begin; oy < end; ++oy)
            for (std::int64_t ox = 0; ox < Fo; ++ox) {
                float value[9];
                bool inside[9];
                for (int t = 0; t < 9; ++t) {
                    // Tap t sits at row t / 3 and column t % 3 of the kernel. For output (0, 0),
                    // tap 5 reads input (0, 1), while taps 0 to 2 fall on row -1 and are marked
                    // outside.
                    const std::int64_t iy = 2 * oy - 1 + t / 3, ix = 2 * ox - 1 + t % 3;
                    inside[t] = iy >= 0 && iy < T && ix >= 0 && ix < F;
                    value[t] = inside[t] ? src[iy * F + ix] : 0.0f;
                }
                taps(byTap.data(), value, inside, C, sums.data());
                normReluRow(sums.data(), C, w, eps, dst + (oy * Fo + ox) * C);
            }
    }, rowGrain(Fo * C));
    return y;
}

// Takes rows of 2C values to rows of C: the first half is multiplied by the sigmoid of the second,
// each channel is convolved over past frames with its own K taps, and the result is clipped,
// normed, passed through x / (1 + exp(-x)) and clamped for the next product. Leading dimensions
// are read as one run of T frames; only `lengths` separates sequences, and an empty list makes all
// frames one sequence.
Tensor lightConvBetween(const Tensor& p, Clamp out, const Tensor& kernel, const Tensor& convNorm, float eps, Clamp in,
                        const std::vector<std::int64_t>& lengths) {
    requireRows(p, "lightConvBetween");
    const std::int64_t C = p.dim(-1) / 2, T = p.numel() / std::max<std::int64_t>(2 * C, 1);
    // C was halved with integer division, so an odd last dimension fails the first comparison
    // here.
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
    // Gating has to finish for all frames before the convolution starts, because a frame there
    // reads up to K - 1 earlier ones that may belong to another worker's range.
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
                    // With K = 5, frame 10 reads frames 6 to 10, the last tap falling on the frame
                    // itself. Frames before the sequence's start count as zero, which keeps
                    // sequences apart; as starts are never negative, the same test also prevents
                    // reading before the buffer.
                    const std::int64_t frame = t - K + 1 + k;
                    acc += (frame >= starts[t] ? g[frame * C + c] : 0.0f) * w[c * K + k];
                }
                a[static_cast<std::size_t>(c)] = clipped10(acc);
            }
            detail::normRow(a.data(), C, norm, eps, false, b.data());
            float* o = dst + t * C;
            // `a` held the clipped sums, which the norm has already consumed, so it is reused for
            // the exponentials.
            expNegated(b.data(), a.data(), C);
            for (std::int64_t c = 0; c < C; ++c) o[c] = clamped(b[c] / (1.0f + a[c]), in);
        }
    }, rowGrain(4 * C * K));
    return y;
}

// Lets each frame attend to itself and at most block - 1 earlier frames of its own sequence, head
// by head. Each score adds a content term and a term for the distance between the two frames, is
// softly capped, and goes through a softmax that weights the values. Scores are computed only for
// keys inside the window, so no mask is needed.
Tensor localAttention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& perDim, const Tensor& positionKeys,
                      const LocalAttention& a) {
    requireRows(q, "localAttention q");
    requireRows(k, "localAttention k");
    requireRows(v, "localAttention v");
    const std::int64_t W = q.dim(-1), H = a.heads, T = q.numel() / std::max<std::int64_t>(W, 1);
    const std::int64_t d = H > 0 ? W / H : 0, distances = positionKeys.rank() == 3 ? positionKeys.dim(0) : 0;
    // Guards the raw indexing below: heads must divide the width evenly, q, k and v must agree in
    // shape, and the position keys must be [block + 1, heads, d]. H is tested first, and d was set
    // to 0 for a bad head count to avoid dividing by zero.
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
        // A key is read by up to `block` queries, so clamping and scaling here avoids repeating
        // that work for each of them.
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
            // With block = 4 and a sequence starting at frame 8, frame 10 sees frames 8 to 10, so
            // count = 3; had the sequence started at 0 it would see 7 to 10. The frame itself is
            // always included, so count runs from 1 to block, the softmax row is never empty and
            // `logits` is large enough.
            const std::int64_t first = std::max<std::int64_t>(starts[t], t - block + 1), count = t - first + 1;
            for (std::int64_t h = 0; h < H; ++h) {
                const std::int64_t col = h * d;
                for (std::int64_t i = 0; i < d; ++i) qs[i] = clamped(pq[t * W + col + i], a.q) * a.qScale * s[i];
                for (std::int64_t key = 0; key < count; ++key) {
                    const std::int64_t frame = first + key, distance = t - frame;
                    const float content = dot(qs.data(), pk + frame * W + col, d);
                    // Position keys are stored with the farthest distance first: with block = 12
                    // there are 13 rows, distance 0 reads row 12 and distance 11 reads row 1. Row
                    // 0 is not reached, since a key is at most block - 1 frames back.
                    const float position = dot(qs.data(), rk + ((distances - 1 - distance) * H + h) * d, d);
                    // Bounds the score smoothly to +-cap while leaving small values nearly
                    // unchanged: with a cap of 50, a sum of 60 becomes 50 tanh(1.2) = 41.7. The
                    // cap must not be 0.
                    logits[key] = std::tanh((content + position) / a.cap) * a.cap;
                }
                // Turns the scores into weights in place. Only the first `count` entries belong to
                // this frame; later ones may be left over from another frame or head.
                detail::softmaxRow(logits.data(), count);
                std::fill(o.begin(), o.end(), 0.0f);
                for (std::int64_t key = 0; key < count; ++key) {
                    const float weight = logits[key];
                    const float* vr = pv + (first + key) * W + col;
                    for (std::int64_t i = 0; i < d; ++i) o[i] += weight * vr[i];
                }
                // Each head writes only its own d columns of row t, so the heads end up side by
                // side without a separate joining step.
                for (std::int64_t i = 0; i < d; ++i) out[t * W + col + i] = clamped(o[i], a.postIn);
            }
        }
    }, rowGrain(4 * W * block));
    return y;
}

}  // namespace murnvale::rt::audio
