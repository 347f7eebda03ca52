// The audio tower's fused seams and its direct block-local attention.
#include "AudioTowerKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "KernelSupport.h"
#include "VectorMath.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt::audio {

namespace {

constexpr float kClipLimit = 1e10f;

// relu() as it computes it: a NaN stays NaN.
inline float reluKept(float v) { return v > 0 ? v : (v != v ? v : 0.0f); }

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

// The frame product's micro-tile: 12 rows by two vectors of 16 outputs in
// registers; rows tiled by packRows, weights by Matrix::pack.
constexpr std::int64_t kTileRows = 12;
constexpr std::int64_t kPanel = 32;
// Pairs of columns a pass: a tile's 12 rows (24 KiB) and a panel's slice
// (32 KiB) stay near the core while a block of tiles runs over the panel.
constexpr std::int64_t kDepthPairs = 256;
// Tiles a task runs over one slice of its panels: their rows stay in the
// second-level cache.
constexpr std::int64_t kMostBlockTiles = 24;

#define MURNVALE_AUDIO_AVX512BW __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

// One column's step of the tile: a[m] += w * x[2m] for its two vectors.
template <int MR>
MURNVALE_AUDIO_AVX512BW inline void addColumn(__m512 (&a0)[MR], __m512 (&a1)[MR], __m512 w0, __m512 w1, const float* x) {
    for (int m = 0; m < MR; ++m) {
        const __m512 v = _mm512_set1_ps(x[2 * m]);
        a0[m] = _mm512_fmadd_ps(w0, v, a0[m]);
        a1[m] = _mm512_fmadd_ps(w1, v, a1[m]);
    }
}

// c[m][0 .. 32) (+)= the rows' pairs . the panel's over `pairs` pairs, the last
// with its first column alone when `oddEnd`: every sum one fma chain in
// column order. Stores keep to the masks of the two vectors.
template <int MR>
MURNVALE_AUDIO_AVX512BW void tileProduct(const float* x, const std::uint32_t* w, std::int64_t pairs, bool oddEnd, float* c,
                                         std::int64_t ldc, __mmask16 m0, __mmask16 m1, bool accumulate) {
    __m512 a0[MR], a1[MR];
    for (int m = 0; m < MR; ++m) {
        a0[m] = accumulate ? _mm512_maskz_loadu_ps(m0, c + m * ldc) : _mm512_setzero_ps();
        a1[m] = accumulate ? _mm512_maskz_loadu_ps(m1, c + m * ldc + 16) : _mm512_setzero_ps();
    }
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xffff0000u));
    const std::int64_t whole = oddEnd ? pairs - 1 : pairs;
    for (std::int64_t p = 0; p < whole; ++p, x += 2 * kTileRows, w += kPanel) {
        _mm_prefetch(reinterpret_cast<const char*>(w + 8 * kPanel), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(w + 8 * kPanel + 16), _MM_HINT_T0);
        const __m512 e0 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_loadu_si512(w), 16));
        const __m512 e1 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_loadu_si512(w + 16), 16));
        addColumn<MR>(a0, a1, e0, e1, x);
        const __m512 o0 = _mm512_castsi512_ps(_mm512_and_si512(_mm512_loadu_si512(w), high));
        const __m512 o1 = _mm512_castsi512_ps(_mm512_and_si512(_mm512_loadu_si512(w + 16), high));
        addColumn<MR>(a0, a1, o0, o1, x + 1);
    }
    if (oddEnd) {
        const __m512 e0 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_loadu_si512(w), 16));
        const __m512 e1 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_loadu_si512(w + 16), 16));
        addColumn<MR>(a0, a1, e0, e1, x);
    }
    for (int m = 0; m < MR; ++m) {
        _mm512_mask_storeu_ps(c + m * ldc, m0, a0[m]);
        _mm512_mask_storeu_ps(c + m * ldc + 16, m1, a1[m]);
    }
}

// The whole tile (12 rows, 32 outputs, no odd column) as tileProduct<12>
// computes it, in assembly: the compiler's version moves accumulators between
// registers and ran at 0.6 of a core's peak. Each accumulator keeps its
// register; the broadcasts rotate over five.
MURNVALE_AUDIO_AVX512BW void wholeTile(const float* x, const std::uint32_t* w, std::int64_t pairs, float* c, std::int64_t ldc,
                                       bool accumulate) {
    std::int64_t n = pairs, acc = accumulate ? 1 : 0, bytes = ldc * static_cast<std::int64_t>(sizeof(float));
    asm volatile(
        "test %[acc], %[acc]\n\t"
        "jz 1f\n\t"
        "mov %[c], %%r10\n\t"
        "vmovups (%%r10), %%zmm0\n\t"
        "vmovups 64(%%r10), %%zmm1\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups (%%r10), %%zmm2\n\t"
        "vmovups 64(%%r10), %%zmm3\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups (%%r10), %%zmm4\n\t"
        "vmovups 64(%%r10), %%zmm5\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups (%%r10), %%zmm6\n\t"
        "vmovups 64(%%r10), %%zmm7\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups (%%r10), %%zmm8\n\t"
        "vmovups 64(%%r10), %%zmm9\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups (%%r10), %%zmm10\n\t"
        "vmovups 64(%%r10), %%zmm11\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups (%%r10), %%zmm12\n\t"
        "vmovups 64(%%r10), %%zmm13\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups (%%r10), %%zmm14\n\t"
        "vmovups 64(%%r10), %%zmm15\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups (%%r10), %%zmm16\n\t"
        "vmovups 64(%%r10), %%zmm17\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups (%%r10), %%zmm18\n\t"
        "vmovups 64(%%r10), %%zmm19\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups (%%r10), %%zmm20\n\t"
        "vmovups 64(%%r10), %%zmm21\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups (%%r10), %%zmm22\n\t"
        "vmovups 64(%%r10), %%zmm23\n\t"
        "jmp 2f\n\t"
        "1:\n\t"
        "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"
        "vpxord %%zmm1, %%zmm1, %%zmm1\n\t"
        "vpxord %%zmm2, %%zmm2, %%zmm2\n\t"
        "vpxord %%zmm3, %%zmm3, %%zmm3\n\t"
        "vpxord %%zmm4, %%zmm4, %%zmm4\n\t"
        "vpxord %%zmm5, %%zmm5, %%zmm5\n\t"
        "vpxord %%zmm6, %%zmm6, %%zmm6\n\t"
        "vpxord %%zmm7, %%zmm7, %%zmm7\n\t"
        "vpxord %%zmm8, %%zmm8, %%zmm8\n\t"
        "vpxord %%zmm9, %%zmm9, %%zmm9\n\t"
        "vpxord %%zmm10, %%zmm10, %%zmm10\n\t"
        "vpxord %%zmm11, %%zmm11, %%zmm11\n\t"
        "vpxord %%zmm12, %%zmm12, %%zmm12\n\t"
        "vpxord %%zmm13, %%zmm13, %%zmm13\n\t"
        "vpxord %%zmm14, %%zmm14, %%zmm14\n\t"
        "vpxord %%zmm15, %%zmm15, %%zmm15\n\t"
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
        "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
        "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
        "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
        "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "2:\n\t"
        "mov $0xffff0000, %%r10d\n\t"
        "vpbroadcastd %%r10d, %%zmm26\n\t"
        "3:\n\t"
        "prefetcht0 1024(%[w])\n\t"
        "prefetcht0 1088(%[w])\n\t"
        "vpslld $16, (%[w]), %%zmm24\n\t"
        "vpslld $16, 64(%[w]), %%zmm25\n\t"
        "vbroadcastss 0(%[x]), %%zmm27\n\t"
        "vfmadd231ps %%zmm24, %%zmm27, %%zmm0\n\t"
        "vfmadd231ps %%zmm25, %%zmm27, %%zmm1\n\t"
        "vbroadcastss 8(%[x]), %%zmm28\n\t"
        "vfmadd231ps %%zmm24, %%zmm28, %%zmm2\n\t"
        "vfmadd231ps %%zmm25, %%zmm28, %%zmm3\n\t"
        "vbroadcastss 16(%[x]), %%zmm29\n\t"
        "vfmadd231ps %%zmm24, %%zmm29, %%zmm4\n\t"
        "vfmadd231ps %%zmm25, %%zmm29, %%zmm5\n\t"
        "vbroadcastss 24(%[x]), %%zmm30\n\t"
        "vfmadd231ps %%zmm24, %%zmm30, %%zmm6\n\t"
        "vfmadd231ps %%zmm25, %%zmm30, %%zmm7\n\t"
        "vbroadcastss 32(%[x]), %%zmm31\n\t"
        "vfmadd231ps %%zmm24, %%zmm31, %%zmm8\n\t"
        "vfmadd231ps %%zmm25, %%zmm31, %%zmm9\n\t"
        "vbroadcastss 40(%[x]), %%zmm27\n\t"
        "vfmadd231ps %%zmm24, %%zmm27, %%zmm10\n\t"
        "vfmadd231ps %%zmm25, %%zmm27, %%zmm11\n\t"
        "vbroadcastss 48(%[x]), %%zmm28\n\t"
        "vfmadd231ps %%zmm24, %%zmm28, %%zmm12\n\t"
        "vfmadd231ps %%zmm25, %%zmm28, %%zmm13\n\t"
        "vbroadcastss 56(%[x]), %%zmm29\n\t"
        "vfmadd231ps %%zmm24, %%zmm29, %%zmm14\n\t"
        "vfmadd231ps %%zmm25, %%zmm29, %%zmm15\n\t"
        "vbroadcastss 64(%[x]), %%zmm30\n\t"
        "vfmadd231ps %%zmm24, %%zmm30, %%zmm16\n\t"
        "vfmadd231ps %%zmm25, %%zmm30, %%zmm17\n\t"
        "vbroadcastss 72(%[x]), %%zmm31\n\t"
        "vfmadd231ps %%zmm24, %%zmm31, %%zmm18\n\t"
        "vfmadd231ps %%zmm25, %%zmm31, %%zmm19\n\t"
        "vbroadcastss 80(%[x]), %%zmm27\n\t"
        "vfmadd231ps %%zmm24, %%zmm27, %%zmm20\n\t"
        "vfmadd231ps %%zmm25, %%zmm27, %%zmm21\n\t"
        "vbroadcastss 88(%[x]), %%zmm28\n\t"
        "vfmadd231ps %%zmm24, %%zmm28, %%zmm22\n\t"
        "vfmadd231ps %%zmm25, %%zmm28, %%zmm23\n\t"
        "vpandd (%[w]), %%zmm26, %%zmm24\n\t"
        "vpandd 64(%[w]), %%zmm26, %%zmm25\n\t"
        "vbroadcastss 4(%[x]), %%zmm29\n\t"
        "vfmadd231ps %%zmm24, %%zmm29, %%zmm0\n\t"
        "vfmadd231ps %%zmm25, %%zmm29, %%zmm1\n\t"
        "vbroadcastss 12(%[x]), %%zmm30\n\t"
        "vfmadd231ps %%zmm24, %%zmm30, %%zmm2\n\t"
        "vfmadd231ps %%zmm25, %%zmm30, %%zmm3\n\t"
        "vbroadcastss 20(%[x]), %%zmm31\n\t"
        "vfmadd231ps %%zmm24, %%zmm31, %%zmm4\n\t"
        "vfmadd231ps %%zmm25, %%zmm31, %%zmm5\n\t"
        "vbroadcastss 28(%[x]), %%zmm27\n\t"
        "vfmadd231ps %%zmm24, %%zmm27, %%zmm6\n\t"
        "vfmadd231ps %%zmm25, %%zmm27, %%zmm7\n\t"
        "vbroadcastss 36(%[x]), %%zmm28\n\t"
        "vfmadd231ps %%zmm24, %%zmm28, %%zmm8\n\t"
        "vfmadd231ps %%zmm25, %%zmm28, %%zmm9\n\t"
        "vbroadcastss 44(%[x]), %%zmm29\n\t"
        "vfmadd231ps %%zmm24, %%zmm29, %%zmm10\n\t"
        "vfmadd231ps %%zmm25, %%zmm29, %%zmm11\n\t"
        "vbroadcastss 52(%[x]), %%zmm30\n\t"
        "vfmadd231ps %%zmm24, %%zmm30, %%zmm12\n\t"
        "vfmadd231ps %%zmm25, %%zmm30, %%zmm13\n\t"
        "vbroadcastss 60(%[x]), %%zmm31\n\t"
        "vfmadd231ps %%zmm24, %%zmm31, %%zmm14\n\t"
        "vfmadd231ps %%zmm25, %%zmm31, %%zmm15\n\t"
        "vbroadcastss 68(%[x]), %%zmm27\n\t"
        "vfmadd231ps %%zmm24, %%zmm27, %%zmm16\n\t"
        "vfmadd231ps %%zmm25, %%zmm27, %%zmm17\n\t"
        "vbroadcastss 76(%[x]), %%zmm28\n\t"
        "vfmadd231ps %%zmm24, %%zmm28, %%zmm18\n\t"
        "vfmadd231ps %%zmm25, %%zmm28, %%zmm19\n\t"
        "vbroadcastss 84(%[x]), %%zmm29\n\t"
        "vfmadd231ps %%zmm24, %%zmm29, %%zmm20\n\t"
        "vfmadd231ps %%zmm25, %%zmm29, %%zmm21\n\t"
        "vbroadcastss 92(%[x]), %%zmm30\n\t"
        "vfmadd231ps %%zmm24, %%zmm30, %%zmm22\n\t"
        "vfmadd231ps %%zmm25, %%zmm30, %%zmm23\n\t"
        "add $96, %[x]\n\t"
        "add $128, %[w]\n\t"
        "dec %[n]\n\t"
        "jnz 3b\n\t"
        "mov %[c], %%r10\n\t"
        "vmovups %%zmm0, (%%r10)\n\t"
        "vmovups %%zmm1, 64(%%r10)\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups %%zmm2, (%%r10)\n\t"
        "vmovups %%zmm3, 64(%%r10)\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups %%zmm4, (%%r10)\n\t"
        "vmovups %%zmm5, 64(%%r10)\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups %%zmm6, (%%r10)\n\t"
        "vmovups %%zmm7, 64(%%r10)\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups %%zmm8, (%%r10)\n\t"
        "vmovups %%zmm9, 64(%%r10)\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups %%zmm10, (%%r10)\n\t"
        "vmovups %%zmm11, 64(%%r10)\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups %%zmm12, (%%r10)\n\t"
        "vmovups %%zmm13, 64(%%r10)\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups %%zmm14, (%%r10)\n\t"
        "vmovups %%zmm15, 64(%%r10)\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups %%zmm16, (%%r10)\n\t"
        "vmovups %%zmm17, 64(%%r10)\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups %%zmm18, (%%r10)\n\t"
        "vmovups %%zmm19, 64(%%r10)\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups %%zmm20, (%%r10)\n\t"
        "vmovups %%zmm21, 64(%%r10)\n\t"
        "add %[ldc], %%r10\n\t"
        "vmovups %%zmm22, (%%r10)\n\t"
        "vmovups %%zmm23, 64(%%r10)\n\t"
        : [x] "+r"(x), [w] "+r"(w), [n] "+r"(n)
        : [c] "r"(c), [ldc] "r"(bytes), [acc] "r"(acc)
        : "r10", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
          "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
          "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

using TileProduct = void (*)(const float*, const std::uint32_t*, std::int64_t, bool, float*, std::int64_t, __mmask16, __mmask16, bool);
template <std::size_t... R> constexpr auto tileProducts(std::index_sequence<R...>) {
    return std::array<TileProduct, sizeof...(R)>{&tileProduct<static_cast<int>(R) + 1>...};
}
const auto kTileProducts = tileProducts(std::make_index_sequence<kTileRows>{});

std::int64_t pairsOf(std::int64_t K) { return (K + 1) / 2; }

// Rows [r0, r0 + rows) of x [*, K] as one tile: for pair p the 24 floats
// x[r0 + m][2p], x[r0 + m][2p + 1] for m = 0 .. 11, zero past the rows and K.
void packRows(const float* x, std::int64_t r0, std::int64_t rows, std::int64_t K, float* tile) {
    const std::int64_t P = pairsOf(K), stride = 2 * kTileRows;
    if (rows < kTileRows || K % 2 != 0) std::fill(tile, tile + P * stride, 0.0f);
    for (std::int64_t m = 0; m < rows; ++m) {
        const float* src = x + (r0 + m) * K;
        float* o = tile + 2 * m;
        for (std::int64_t p = 0; p < K / 2; ++p) std::memcpy(o + p * stride, src + 2 * p, 2 * sizeof(float));
        if (K % 2 != 0) o[K / 2 * stride] = src[K - 1];
    }
}

// The product without the vector units: the same chains, one output at a time.
void productScalar(const float* x, std::int64_t M, std::int64_t K, const Matrix& w, float* y) {
    const std::uint32_t* words = w.words.data<std::uint32_t>();
    const std::int64_t P = pairsOf(K), N = w.outputs;
    parallelFor(M, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r)
            for (std::int64_t n = 0; n < N; ++n) {
                const std::uint32_t* panel = words + (n / kPanel) * P * kPanel + n % kPanel;
                float acc = 0;
                for (std::int64_t k = 0; k < K; ++k) {
                    const std::uint32_t word = panel[k / 2 * kPanel];
                    acc = std::fma(bf16ToFloat(static_cast<std::uint16_t>(k % 2 == 0 ? word & 0xffff : word >> 16)), x[r * K + k], acc);
                }
                y[r * N + n] = acc;
            }
    }, rowGrain(4 * N * K / 64));
}

// clamped() over a vector, lane by lane the same comparisons.
MURNVALE_AUDIO_AVX512 inline __m512 clampedVector(__m512 x, Clamp c) {
    const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    const __m512 v = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_set1_ps(c.lo), _CMP_GT_OQ) | nan, _mm512_set1_ps(c.lo), x);
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, _mm512_set1_ps(c.hi), _CMP_LT_OQ) | nan, _mm512_set1_ps(c.hi), v);
}

// finish() over one row's count <= 32 columns.
MURNVALE_AUDIO_AVX512 void finishRowVector(float* o, std::int64_t count, const float* bias, const ProductEnd& end) {
    float e[kPanel];
    for (std::int64_t j = 0; j < count; j += 16) {
        const auto mask = static_cast<__mmask16>(count - j >= 16 ? 0xffff : (1u << (count - j)) - 1);
        __m512 v = _mm512_maskz_loadu_ps(mask, o + j);
        if (bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, bias + j));
        v = clampedVector(v, end.clamp);
        _mm512_mask_storeu_ps(o + j, mask, v);
        if (end.silu) _mm512_mask_storeu_ps(e + j, mask, _mm512_sub_ps(_mm512_setzero_ps(), v));
    }
    if (!end.silu) return;
    detail::expShiftSum(e, count, 0.0f);
    for (std::int64_t j = 0; j < count; j += 16) {
        const auto mask = static_cast<__mmask16>(count - j >= 16 ? 0xffff : (1u << (count - j)) - 1);
        const __m512 v = _mm512_div_ps(_mm512_maskz_loadu_ps(mask, o + j), _mm512_add_ps(_mm512_set1_ps(1.0f), _mm512_maskz_loadu_ps(mask, e + j)));
        _mm512_mask_storeu_ps(o + j, mask, clampedVector(v, end.next));
    }
}

// The product's end over rows [r0, r0 + rows), columns [n0, n0 + count) of y.
void finish(float* y, std::int64_t N, std::int64_t r0, std::int64_t rows, std::int64_t n0, std::int64_t count, const float* bias,
            const ProductEnd& end) {
    const bool clamps = end.clamp.lo != -INFINITY || end.clamp.hi != INFINITY;
    float e[kPanel];
    if (hasAvx512() && count <= kPanel) {
        for (std::int64_t r = r0; r < r0 + rows; ++r) finishRowVector(y + r * N + n0, count, bias ? bias + n0 : nullptr, end);
        return;
    }
    for (std::int64_t r = r0; r < r0 + rows; ++r) {
        float* o = y + r * N + n0;
        if (bias)
            for (std::int64_t j = 0; j < count; ++j) o[j] += bias[n0 + j];
        if (clamps)
            for (std::int64_t j = 0; j < count; ++j) o[j] = clamped(o[j], end.clamp);
        if (!end.silu) continue;
        expNegated(o, e, count);
        for (std::int64_t j = 0; j < count; ++j) o[j] = clamped(o[j] / (1.0f + e[j]), end.next);
    }
}

}  // namespace

Matrix Matrix::pack(const Tensor& weight) {
    if (weight.rank() != 2 || weight.dtype() != DType::BF16)
        throw std::invalid_argument("audio product matrix " + shapeString(weight.shape()) + ": bf16 [N, K] expected");
    const Tensor w = weight.contiguous();
    const std::int64_t N = w.dim(0), K = w.dim(1), P = pairsOf(K), panels = (N + kPanel - 1) / kPanel;
    Matrix m{Tensor::zeros(DType::U32, {panels, P, kPanel}), N, K};
    const auto* src = w.data<std::uint16_t>();
    std::uint32_t* out = m.words.data<std::uint32_t>();
    parallelFor(panels, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t q = begin; q < end; ++q)
            for (std::int64_t j = 0; j < kPanel && q * kPanel + j < N; ++j) {
                const std::uint16_t* row = src + (q * kPanel + j) * K;
                std::uint32_t* o = out + q * P * kPanel + j;
                for (std::int64_t k = 0; k < K; ++k) o[k / 2 * kPanel] |= static_cast<std::uint32_t>(row[k]) << (k % 2 == 0 ? 0 : 16);
            }
    });
    return m;
}

Tensor product(const Tensor& x, const Matrix& w, const ProductEnd& end) {
    requireRows(x, "audio product");
    const std::int64_t K = w.inputs, N = w.outputs, M = x.numel() / std::max<std::int64_t>(K, 1);
    if (x.dim(-1) != K || w.words.dtype() != DType::U32 || w.words.numel() != (N + kPanel - 1) / kPanel * pairsOf(K) * kPanel)
        throw std::invalid_argument("audio product of " + shapeString(x.shape()) + " with a matrix [" + std::to_string(N) + ", " +
                                    std::to_string(K) + "]");
    const float* bias = weightOf(end.bias, N, "audio product bias");
    Shape shape = x.shape();
    shape.back() = N;
    Tensor y = Tensor::empty(DType::F32, shape);
    float* out = y.data<float>();
    if (M == 0 || N == 0) return y;
    const float* rows = x.data<float>();
    const std::int64_t P = pairsOf(K), panels = (N + kPanel - 1) / kPanel, tiles = (M + kTileRows - 1) / kTileRows;
    if (K == 0) {
        std::fill(out, out + M * N, 0.0f);
    } else if (!detail::pairPanelAvailable()) {
        productScalar(rows, M, K, w, out);
    } else {
        // The rows widened into tiles once, for every panel.
        Tensor packed = Tensor::empty(DType::F32, {tiles, P, 2 * kTileRows});
        float* xt = packed.data<float>();
        parallelFor(tiles, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t t = begin; t < end; ++t)
                packRows(rows, t * kTileRows, std::min(kTileRows, M - t * kTileRows), K, xt + t * P * 2 * kTileRows);
        }, rowGrain(kTileRows * K));
        // Tasks of a block of tiles by two panels, a few for each thread.
        const std::int64_t pairsOfPanels = (panels + 1) / 2;
        const std::int64_t want = 6 * ThreadPool::current().threadCount();
        std::int64_t blockTiles = std::clamp<std::int64_t>(tiles * pairsOfPanels / std::max<std::int64_t>(want, 1), 1, kMostBlockTiles);
        const std::int64_t blocks = (tiles + blockTiles - 1) / blockTiles;
        blockTiles = (tiles + blocks - 1) / blocks;
        const std::uint32_t* words = w.words.data<std::uint32_t>();
        parallelFor(blocks * pairsOfPanels, [&](std::int64_t begin, std::int64_t stop) {
            for (std::int64_t task = begin; task < stop; ++task) {
                const std::int64_t b = task / pairsOfPanels, q0 = task % pairsOfPanels * 2;
                const std::int64_t t0 = b * blockTiles, t1 = std::min(tiles, t0 + blockTiles);
                const std::int64_t q1 = std::min(panels, q0 + 2);
                for (std::int64_t p0 = 0; p0 < P; p0 += kDepthPairs) {
                    const std::int64_t depth = std::min(kDepthPairs, P - p0);
                    const bool oddEnd = K % 2 != 0 && p0 + depth == P;
                    for (std::int64_t q = q0; q < q1; ++q) {
                        const std::int64_t n0 = q * kPanel, count = std::min(kPanel, N - n0);
                        const auto m0 = static_cast<__mmask16>(count >= 16 ? 0xffff : (1u << count) - 1);
                        const auto m1 = static_cast<__mmask16>(count >= 32 ? 0xffff : count <= 16 ? 0 : (1u << (count - 16)) - 1);
                        const std::uint32_t* panel = words + (q * P + p0) * kPanel;
                        for (std::int64_t t = t0; t < t1; ++t) {
                            const std::int64_t r0 = t * kTileRows, rowCount = std::min(kTileRows, M - r0);
                            if (rowCount == kTileRows && count == kPanel && !oddEnd && depth > 0) {
                                wholeTile(xt + (t * P + p0) * 2 * kTileRows, panel, depth, out + r0 * N + n0, N, p0 > 0);
                                continue;
                            }
                            kTileProducts[static_cast<std::size_t>(rowCount - 1)](xt + (t * P + p0) * 2 * kTileRows, panel, depth, oddEnd,
                                                                                 out + r0 * N + n0, N, m0, m1, p0 > 0);
                        }
                    }
                }
                if (bias || end.silu || end.clamp.lo != -INFINITY || end.clamp.hi != INFINITY)
                    for (std::int64_t q = q0; q < q1; ++q) {
                        const std::int64_t r0 = t0 * kTileRows, r1 = std::min(M, t1 * kTileRows);
                        finish(out, N, r0, r1 - r0, q * kPanel, std::min(kPanel, N - q * kPanel), bias, end);
                    }
            }
        }, 1);
        return y;
    }
    if (bias || end.silu || end.clamp.lo != -INFINITY || end.clamp.hi != INFINITY)
        parallelFor(M, [&](std::int64_t begin, std::int64_t stop) {
            for (std::int64_t q = 0; q < panels; ++q) finish(out, N, begin, stop - begin, q * kPanel, std::min(kPanel, N - q * kPanel), bias, end);
        }, rowGrain(N));
    return y;
}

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
            for (std::int64_t j = 0; j < D; ++j) o[j] = reluKept(o[j]);
        }
    }, rowGrain(2 * D));
    return y;
}

namespace {
// One output position's channels: out[c] = sum over the taps t with a value of
// kernel[c][t] * value[t], in tap order (taps in the padding are left out).
MURNVALE_AUDIO_AVX512 void tapsVector(const float* taps, const float* value, const bool* inside, std::int64_t C, float* out) {
    for (std::int64_t c = 0; c < C; c += 16) {
        const auto mask = static_cast<__mmask16>(C - c >= 16 ? 0xffff : (1u << (C - c)) - 1);
        __m512 acc = _mm512_setzero_ps();
        for (int t = 0; t < 9; ++t)
            if (inside[t]) acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, taps + t * C + c), _mm512_set1_ps(value[t]), acc);
        _mm512_mask_storeu_ps(out + c, mask, acc);
    }
}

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
                    const std::int64_t iy = 2 * oy - 1 + t / 3, ix = 2 * ox - 1 + t % 3;
                    inside[t] = iy >= 0 && iy < T && ix >= 0 && ix < F;
                    value[t] = inside[t] ? src[iy * F + ix] : 0.0f;
                }
                taps(byTap.data(), value, inside, C, sums.data());
                float* o = dst + (oy * Fo + ox) * C;
                detail::normRow(sums.data(), C, w, eps, true, o);
                for (std::int64_t c = 0; c < C; ++c) o[c] = reluKept(o[c]);
            }
    }, rowGrain(Fo * C));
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
