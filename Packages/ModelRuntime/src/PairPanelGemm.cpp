// Products of many rows with bf16 weights on CPUs with AVX-512 but without its
// bf16 instructions: the weight stays bf16 and is widened in registers.
//
// Why not widen a panel to f32 and call sgemm: sgemm copies both operands into
// its own layout on every call, and with the model's shapes (a few hundred
// rows, panels of a few hundred weight rows) those copies and the widening
// cost about a third of the arithmetic. Here each panel of weight rows is laid
// out once per call (or once at load, by packPairPanels) as pairs: word j of
// the vector for pair p holds columns 2p and 2p + 1 of weight row j, so one
// load and two cheap instructions (a shift and a mask) give the f32 weights of
// two columns for sixteen outputs. The micro-tile keeps 12 input rows by 32
// outputs in registers and broadcasts each input value from f32 rows widened
// once per call. Every output is one
// chain of fused multiply-adds in column order, whatever the row count, the
// tile or the thread count, so a row gives the same bits alone or batched.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "KernelSupport.h"
#include "VectorMath.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/Tensor.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt::detail {

namespace {
namespace pairpanel {

#define MURNVALE_PAIR_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

constexpr std::int64_t kTileRows = 12;
// Columns of a pass over one micro-tile: 12 rows of them stay in the first-level cache.
constexpr std::int64_t kDepth = 256;
constexpr std::int64_t kWholeBytes = std::int64_t{64} << 20;
// Tasks of a product that packs nothing: enough that the last of them leaves
// few threads idle, each a tile wide enough to read its rows once for two.
constexpr std::int64_t kFineTasks = 192;
constexpr std::int64_t kFinePanelRows = 64;

std::int64_t pairsOf(std::int64_t K) { return (K + 1) / 2; }

// The 16 x 16 words of r transposed in place.
MURNVALE_PAIR_AVX512 inline void transpose16(__m512i (&r)[16]) {
    __m512i t[16], u[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    for (int g = 0; g < 4; ++g) {
        u[4 * g] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
    for (int c = 0; c < 4; ++c) {
        const __m512i a = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x88), b = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xdd);
        const __m512i A = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x88), B = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xdd);
        r[c] = _mm512_shuffle_i32x4(a, A, 0x88);
        r[8 + c] = _mm512_shuffle_i32x4(a, A, 0xdd);
        r[4 + c] = _mm512_shuffle_i32x4(b, B, 0x88);
        r[12 + c] = _mm512_shuffle_i32x4(b, B, 0xdd);
    }
}

// Weight rows w[0 .. rows) (rows <= 16, the others zero) of a bf16 [*, K]
// matrix as pairsOf(K) vectors of 16 words, `stride` words apart: word j of
// vector p holds columns 2p (low half) and 2p + 1 (high half, zero past K) of row j.
MURNVALE_PAIR_AVX512 void packGroup(const std::uint16_t* w, std::int64_t K, std::int64_t rows, std::uint32_t* out, std::int64_t stride) {
    const std::int64_t P = pairsOf(K);
    for (std::int64_t p0 = 0; p0 < P; p0 += 16) {
        const std::int64_t k0 = 2 * p0, valid = std::min<std::int64_t>(32, K - k0);
        const __mmask32 mask = valid == 32 ? ~__mmask32{0} : static_cast<__mmask32>((std::uint64_t{1} << valid) - 1);
        __m512i r[16];
        for (int j = 0; j < 16; ++j) r[j] = j < rows ? _mm512_maskz_loadu_epi16(mask, w + j * K + k0) : _mm512_setzero_si512();
        transpose16(r);
        const std::int64_t count = std::min<std::int64_t>(16, P - p0);
        for (std::int64_t i = 0; i < count; ++i) _mm512_storeu_si512(out + (p0 + i) * stride, r[i]);
    }
}

// The same for f32 rows: two vectors a pair, column 2p of the rows, then column 2p + 1.
MURNVALE_PAIR_AVX512 void packGroup(const float* w, std::int64_t K, std::int64_t rows, std::uint32_t* out, std::int64_t stride) {
    const std::int64_t columns = 2 * pairsOf(K);
    for (std::int64_t k0 = 0; k0 < columns; k0 += 16) {
        const std::int64_t valid = std::min<std::int64_t>(16, K - k0);
        const __mmask16 mask = tailMask(valid);
        __m512i r[16];
        for (int j = 0; j < 16; ++j) r[j] = j < rows ? _mm512_maskz_loadu_epi32(mask, w + j * K + k0) : _mm512_setzero_si512();
        transpose16(r);
        const std::int64_t count = std::min<std::int64_t>(16, columns - k0);
        for (std::int64_t i = 0; i < count; ++i) _mm512_storeu_si512(out + (k0 + i) / 2 * stride + (k0 + i) % 2 * 16, r[i]);
    }
}

// Words a pair of columns takes in a packed group of 16 rows.
std::int64_t pairWords(const WidenedProduct& product) { return product.w || product.packed ? 16 : 32; }

// Words of a panel of 32 weight rows over K columns: for each pair, its two
// groups of 16 rows side by side, so a whole tile reads one run of memory.
std::int64_t panelWords(std::int64_t K, std::int64_t words) { return pairsOf(K) * 2 * words; }

// Group g (rows 16g ... 16g + 15) of the product's weight into its half of
// the panel of 32 rows at `panel`.
void packWeightGroup(const WidenedProduct& product, std::int64_t K, std::int64_t g, std::uint32_t* panel) {
    const std::int64_t rows = std::min<std::int64_t>(16, product.N - g * 16), words = pairWords(product);
    std::uint32_t* out = panel + g % 2 * words;
    if (product.w) packGroup(product.w + g * 16 * K, K, rows, out, 2 * words);
    else packGroup(product.f32 + g * 16 * K, K, rows, out, 2 * words);
}

// Rows [n0, n0 + count) of the weight, n0 a multiple of 32, as panels of 32 rows.
void packPanel(const WidenedProduct& product, std::int64_t K, std::int64_t n0, std::int64_t count, std::uint32_t* out) {
    const std::int64_t words = panelWords(K, pairWords(product));
    for (std::int64_t g = 0; g * 16 < count; ++g) packWeightGroup(product, K, n0 / 16 + g, out + g / 2 * words);
}

// c[m][0 .. 16 NV) (+)= x[m] . weights over `pairs` pairs of columns, the last
// with its first column alone when `oddEnd`. x: the rows' pairs laid out by
// packRows; w: a panel's pairs (f32 weights: two vectors a pair and group,
// nothing to widen); the last group's stores keep to `lastMask`.
template <int MR, int NV, bool F32>
MURNVALE_PAIR_AVX512 void microTile(const float* x, const std::uint32_t* w, std::int64_t pairs, bool oddEnd, float* c, std::int64_t ldc,
                                    __mmask16 lastMask, bool accumulate) {
    __m512 acc[MR][NV];
    for (int m = 0; m < MR; ++m)
        for (int v = 0; v < NV; ++v) {
            const __mmask16 mask = v == NV - 1 ? lastMask : static_cast<__mmask16>(0xffff);
            acc[m][v] = accumulate ? _mm512_maskz_loadu_ps(mask, c + m * ldc + v * 16) : _mm512_setzero_ps();
        }
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xffff0000u));
    const std::int64_t whole = oddEnd ? pairs - 1 : pairs;
    constexpr int words = F32 ? 32 : 16, step = 2 * words;
    const std::uint32_t* w1 = w + words;
    for (std::int64_t p = 0; p < whole; ++p, x += 2 * kTileRows, w += step, w1 += step) {
        __m512 even[NV], odd[NV];
        for (int v = 0; v < NV; ++v) {
            const std::uint32_t* wv = v == 0 ? w : w1;
            if constexpr (F32) {
                even[v] = _mm512_castsi512_ps(_mm512_loadu_si512(wv));
                odd[v] = _mm512_castsi512_ps(_mm512_loadu_si512(wv + 16));
            } else {
                const __m512i raw = _mm512_loadu_si512(wv);
                even[v] = _mm512_castsi512_ps(_mm512_slli_epi32(raw, 16));
                odd[v] = _mm512_castsi512_ps(_mm512_and_si512(raw, high));
            }
        }
        for (int m = 0; m < MR; ++m) {
            const __m512 xe = _mm512_set1_ps(x[2 * m]);
            for (int v = 0; v < NV; ++v) acc[m][v] = _mm512_fmadd_ps(even[v], xe, acc[m][v]);
        }
        for (int m = 0; m < MR; ++m) {
            const __m512 xo = _mm512_set1_ps(x[2 * m + 1]);
            for (int v = 0; v < NV; ++v) acc[m][v] = _mm512_fmadd_ps(odd[v], xo, acc[m][v]);
        }
    }
    if (oddEnd) {
        __m512 even[NV];
        for (int v = 0; v < NV; ++v)
            even[v] = _mm512_castsi512_ps(F32 ? _mm512_loadu_si512(v == 0 ? w : w1) : _mm512_slli_epi32(_mm512_loadu_si512(v == 0 ? w : w1), 16));
        for (int m = 0; m < MR; ++m) {
            const __m512 xe = _mm512_set1_ps(x[2 * m]);
            for (int v = 0; v < NV; ++v) acc[m][v] = _mm512_fmadd_ps(even[v], xe, acc[m][v]);
        }
    }
    for (int m = 0; m < MR; ++m)
        for (int v = 0; v < NV; ++v)
            _mm512_mask_storeu_ps(c + m * ldc + v * 16, v == NV - 1 ? lastMask : static_cast<__mmask16>(0xffff), acc[m][v]);
}

using MicroTile = void (*)(const float*, const std::uint32_t*, std::int64_t, bool, float*, std::int64_t, __mmask16, bool);

template <int NV, bool F32, std::size_t... R> constexpr auto tileTable(std::index_sequence<R...>) {
    return std::array<MicroTile, sizeof...(R)>{&microTile<static_cast<int>(R) + 1, NV, F32>...};
}
// [f32 weights][two groups][rows - 1]
const std::array<MicroTile, kTileRows> kTiles[2][2] = {
    {tileTable<1, false>(std::make_index_sequence<kTileRows>{}), tileTable<2, false>(std::make_index_sequence<kTileRows>{})},
    {tileTable<1, true>(std::make_index_sequence<kTileRows>{}), tileTable<2, true>(std::make_index_sequence<kTileRows>{})}};

// The whole tile (12 rows, 32 outputs, no odd column) as microTile<12, 2, false>
// computes it, in assembly: the compiler's version moves accumulators between
// registers and ran at 0.6 of a core's peak. Each accumulator keeps its
// register; the broadcasts rotate over five.
MURNVALE_PAIR_AVX512 void wholeTile(const float* x, const std::uint32_t* w, std::int64_t pairs, float* c, std::int64_t ldc,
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

// Floats that packRows writes for `rows` input rows of K columns.
std::int64_t packedRowsSize(std::int64_t rows, std::int64_t K) { return (rows + kTileRows - 1) / kTileRows * pairsOf(K) * 2 * kTileRows; }

// Input rows [0, rows) (f32 or bf16, stride K) widened into tiles of kTileRows
// rows: tile t holds, for each pair p, the 2 kTileRows floats
// x[12t + m][2p], x[12t + m][2p + 1] for m = 0 .. 11, zero past the rows and K.
// The micro-tile then reads its broadcasts at fixed offsets of one pointer.
void packRows(const GemmRows& x, std::int64_t r0, std::int64_t rows, std::int64_t K, float* out) {
    const std::int64_t P = pairsOf(K), stride = 2 * kTileRows, even = K / 2;
    for (std::int64_t t = 0; t * kTileRows < rows; ++t) {
        float* tile = out + t * P * stride;
        const std::int64_t count = std::min(kTileRows, rows - t * kTileRows);
        if (count < kTileRows || K % 2 != 0) std::fill(tile, tile + P * stride, 0.0f);
        for (std::int64_t m = 0; m < count; ++m) {
            const std::int64_t r = r0 + t * kTileRows + m;
            float* o = tile + 2 * m;
            if (x.f32) {
                const float* src = x.f32 + r * K;
                for (std::int64_t p = 0; p < even; ++p) o[p * stride] = src[2 * p], o[p * stride + 1] = src[2 * p + 1];
                if (K % 2 != 0) o[even * stride] = src[K - 1];
            } else {
                const std::uint16_t* src = x.bf16 + r * K;
                for (std::int64_t p = 0; p < even; ++p) o[p * stride] = bf16ToFloat(src[2 * p]), o[p * stride + 1] = bf16ToFloat(src[2 * p + 1]);
                if (K % 2 != 0) o[even * stride] = bf16ToFloat(src[K - 1]);
            }
        }
    }
}

// c [mc, nc] (row stride ldc) = x [mc, K] * W^T for rows laid out by packRows
// and a panel by packPanel, `words` a pair.
void panelProduct(const float* x, std::int64_t mc, std::int64_t K, const std::uint32_t* panel, std::int64_t words, std::int64_t nc, float* c,
                  std::int64_t ldc) {
    const std::int64_t P = pairsOf(K), groups = (nc + 15) / 16, stride = panelWords(K, words);
    const bool f32 = words == 32;
    for (std::int64_t k0 = 0; k0 < K; k0 += kDepth) {
        const std::int64_t depth = std::min(kDepth, K - k0), pairs = pairsOf(depth);
        const bool oddEnd = depth % 2 != 0;
        for (std::int64_t m = 0; m < mc; m += kTileRows) {
            const std::int64_t rows = std::min<std::int64_t>(kTileRows, mc - m);
            const float* tile = x + (m / kTileRows * P + k0 / 2) * 2 * kTileRows;
            for (std::int64_t g = 0; g < groups; g += 2) {
                const int nv = g + 1 < groups ? 2 : 1;
                const std::int64_t lastColumns = std::min<std::int64_t>(16, nc - (g + nv - 1) * 16);
                const __mmask16 lastMask = tailMask(lastColumns);
                const std::uint32_t* w = panel + g / 2 * stride + k0 * words;
                if (rows == kTileRows && nv == 2 && lastColumns == 16 && !oddEnd && !f32) {
                    wholeTile(tile, w, pairs, c + m * ldc + g * 16, ldc, k0 > 0);
                    continue;
                }
                kTiles[f32 ? 1 : 0][nv - 1][static_cast<std::size_t>(rows - 1)](tile, w, pairs, oddEnd, c + m * ldc + g * 16, ldc, lastMask,
                                                                               k0 > 0);
            }
        }
    }
}

// v[j] += b[j], as storeTileRow adds the bias.
MURNVALE_PAIR_AVX512 void addBiasRow(float* v, const float* b, std::int64_t count) {
    for (std::int64_t j = 0; j < count; j += 16) {
        const __mmask16 mask = tailMask(count - j);
        _mm512_mask_storeu_ps(v + j, mask, _mm512_add_ps(_mm512_maskz_loadu_ps(mask, v + j), _mm512_maskz_loadu_ps(mask, b + j)));
    }
}

// Row `row`, columns [n0, n0 + count) of y from f32 values, the bias added before the one rounding.
MURNVALE_PAIR_AVX512 void storeTileRow(const GemmOutput& y, std::int64_t N, std::int64_t row, std::int64_t n0, const float* v,
                                       std::int64_t count) {
    const float* b = y.bias ? y.bias + n0 : nullptr;
    for (std::int64_t j = 0; j < count; j += 16) {
        const __mmask16 mask = tailMask(count - j);
        __m512 f = _mm512_maskz_loadu_ps(mask, v + j);
        if (b) f = _mm512_add_ps(f, _mm512_maskz_loadu_ps(mask, b + j));
        if (y.f32) {
            _mm512_mask_storeu_ps(y.f32 + row * N + n0 + j, mask, f);
            continue;
        }
        // Rounded to nearest even as floatToBf16 rounds, NaN kept quiet.
        const __m512i bits = _mm512_castps_si512(f);
        const __m512i rounded = _mm512_srli_epi32(
            _mm512_add_epi32(bits, _mm512_add_epi32(_mm512_set1_epi32(0x7fff), _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1)))),
            16);
        const __mmask16 nan = _mm512_cmpgt_epu32_mask(_mm512_and_si512(bits, _mm512_set1_epi32(0x7fffffff)), _mm512_set1_epi32(0x7f800000));
        const __m512i quiet = _mm512_or_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(0x40));
        _mm256_mask_storeu_epi16(y.bf16 + row * N + n0 + j, mask, _mm512_cvtepi32_epi16(_mm512_mask_mov_epi32(rounded, nan, quiet)));
    }
}

// Rows [r0, r0 + rows), columns [n0, n0 + count) of the product's results
// from their sums (row i at v + i ld): the bias, then the end step, then y.
// Where y is f32 and v points into it, the values are finished in place.
void finishTile(const WidenedProduct& product, std::int64_t r0, std::int64_t rows, std::int64_t n0, std::int64_t count, float* v,
                std::int64_t ld) {
    const GemmOutput& y = product.y;
    const std::int64_t N = product.N;
    if (!product.end) {
        for (std::int64_t r = 0; r < rows; ++r) storeTileRow(y, N, r0 + r, n0, v + r * ld, count);
        return;
    }
    if (y.bias)
        for (std::int64_t r = 0; r < rows; ++r) addBiasRow(v + r * ld, y.bias + n0, count);
    product.end(r0, rows, n0, count, v, ld);
    GemmOutput plain = y;
    plain.bias = nullptr;
    if (y.f32 && v == y.f32 + r0 * N + n0 && ld == N) return;
    for (std::int64_t r = 0; r < rows; ++r) storeTileRow(plain, N, r0 + r, n0, v + r * ld, count);
}

// The product's grid: gemmGridFor's, with row blocks of whole micro-tiles, so
// only the last block can end in a short tile (a block of 256 rows ended in
// one of 4 rows, run at a third of the tile's rate).
GemmGrid gridFor(std::int64_t M, std::int64_t N) {
    GemmGrid g = gemmGridFor(M, N);
    g.rows = (g.rows + kTileRows - 1) / kTileRows * kTileRows;
    g.rowBlocks = (M + g.rows - 1) / g.rows;
    return g;
}

}  // namespace pairpanel
}  // namespace

PairRows pairRowsFor(std::int64_t M, std::int64_t K) {
    using namespace pairpanel;
    const GemmGrid g = gridFor(M, 1);
    const std::int64_t blockFloats = packedRowsSize(g.rows, K);
    return {M, K, g.rows, blockFloats, g.rowBlocks * blockFloats};
}

bool productsWidenRows(std::int64_t M, std::int64_t K) {
    return K > 0 && pairPanelAvailable() && !bf16DotAvailable() && !directBf16Fits(M, K) &&
           pairRowsFor(M, K).floats * 4 <= pairpanel::kWholeBytes;
}

Tensor pairRowsBuffer(DType type, const Shape& shape) {
    if (type != DType::BF16 || shape.empty()) return Tensor();
    const std::int64_t K = shape.back(), M = elementCount(shape) / std::max<std::int64_t>(K, 1);
    if (M == 0 || !productsWidenRows(M, K)) return Tensor();
    return Tensor::empty(DType::F32, {pairRowsFor(M, K).floats});
}

void writePairBlock(const PairRows& layout, float* out, std::int64_t r0, std::int64_t rows, std::int64_t n0, std::int64_t count,
                    const float* values, std::int64_t ld) {
    using namespace pairpanel;
    const std::int64_t stride = 2 * kTileRows, end = n0 + count;
    for (std::int64_t r = r0; r < r0 + rows;) {
        const std::int64_t within = r % layout.blockRows, tileRow = within % kTileRows;
        const std::int64_t n = std::min({kTileRows - tileRow, layout.blockRows - within, r0 + rows - r});
        float* o = out + r / layout.blockRows * layout.blockFloats + within / kTileRows * pairsOf(layout.K) * stride + 2 * tileRow;
        const float* v = values + (r - r0) * ld - n0;
        // Column c is word c % 2 of pair c / 2, whether n0 starts a pair or not.
        // Padding past the rows and past an odd K is never read: the micro-tiles
        // take the row count and the odd column as they are.
        std::int64_t c = n0;
        if (c % 2 != 0 && c < end) {
            for (std::int64_t m = 0; m < n; ++m) o[c / 2 * stride + 2 * m + 1] = v[m * ld + c];
            ++c;
        }
        for (; c + 1 < end; c += 2)
            for (std::int64_t m = 0; m < n; ++m) std::memcpy(o + c / 2 * stride + 2 * m, v + m * ld + c, 2 * sizeof(float));
        if (c < end)
            for (std::int64_t m = 0; m < n; ++m) o[c / 2 * stride + 2 * m] = v[m * ld + c];
        r += n;
    }
}

void writePairRowsOf(const PairRows& layout, float* out, std::int64_t r0, std::int64_t rows, const std::uint16_t* rows16) {
    using namespace pairpanel;
    thread_local std::vector<float> block;
    block.resize(static_cast<std::size_t>(kTileRows * layout.K));
    for (std::int64_t r = r0; r < r0 + rows;) {
        const std::int64_t within = r % layout.blockRows;
        const std::int64_t n = std::min({kTileRows - within % kTileRows, layout.blockRows - within, r0 + rows - r});
        widenBf16(rows16 + (r - r0) * layout.K, n * layout.K, block.data());
        writePairBlock(layout, out, r, n, 0, layout.K, block.data(), layout.K);
        r += n;
    }
}

bool pairPanelAvailable() {
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    return supported;
}

void pairPanelGemm(const GemmRows& x, std::int64_t M, std::int64_t K, const std::vector<WidenedProduct>& products,
                   const JoinedOutputs* joined) {
    using namespace pairpanel;
    if (M == 0 || products.empty()) return;
    if (joined && joined->second && (products.size() < 2 || products[0].N != products[1].N))
        throw std::invalid_argument("joined products of different widths");
    for (std::size_t i = 0; joined && i < std::min<std::size_t>(products.size(), joined->second ? 2 : 1); ++i)
        if (products[i].end) throw std::invalid_argument("an end step on a joined product");
    const std::size_t joinedCount = joined ? (joined->second ? 2 : 1) : 0;
    const std::int64_t P = pairsOf(K);
    struct Part {
        GemmGrid grid;
        std::int64_t firstTask, tasks, firstGroup;
        Tensor whole;  // the packed weight when several row blocks read it (from the runtime's allocator, no fresh pages)
        const std::uint32_t* packed = nullptr;  // the whole weight in panels: given, or `whole` once packed
        std::int64_t pieces = 1;                // of each row block, in whole tiles
    };
    // The grid's row blocks depend on M alone; the input rows are widened whole
    // (once for every product, each row block in tiles of its own) unless too large.
    const GemmGrid rowGrid = gridFor(M, 1);
    const std::int64_t blockFloats = packedRowsSize(rowGrid.rows, K);
    const bool given = x.packed != nullptr;
    const bool widenWhole = given || rowGrid.rowBlocks * blockFloats * 4 <= kWholeBytes;
    const std::int64_t tilesPerBlock = (rowGrid.rows + kTileRows - 1) / kTileRows;
    std::vector<Part> parts(products.size());
    std::int64_t tasks = 0, packGroups = 0;
    double flops = 0;
    for (std::size_t i = 0; i < products.size(); ++i) {
        const WidenedProduct& product = products[i];
        Part& part = parts[i];
        part.grid = gridFor(M, product.N);
        // Panels of whole micro-tile widths: a group of 16 left over runs at half the tile.
        if (GemmGrid& g = part.grid; g.panelRows % 32 != 0 && g.panelRows < product.N) {
            g.panelRows = std::min((g.panelRows + 31) / 32 * 32, product.N);
            g.panels = (product.N + g.panelRows - 1) / g.panelRows;
        }
        part.firstGroup = packGroups;
        part.packed = product.packed;
        if (!part.packed && part.grid.rowBlocks > 1 && product.N * K * (product.w ? 2 : 4) <= kWholeBytes) {
            part.whole = Tensor::empty(DType::U32, {(product.N + 31) / 32 * panelWords(K, pairWords(product))});
            part.packed = part.whole.data<std::uint32_t>();
            packGroups += (product.N + 15) / 16;
        }
        // With the weight packed whole and the rows widened whole a task widens
        // nothing and packs at most a few groups once, so the tasks can be
        // small: narrow panels, row blocks in pieces.
        if (GemmGrid& g = part.grid; part.packed && widenWhole && K > 0) {
            if (g.panelRows > kFinePanelRows) {
                g.panelRows = kFinePanelRows;
                g.panels = (product.N + g.panelRows - 1) / g.panelRows;
            }
            part.pieces = std::clamp<std::int64_t>((kFineTasks + g.rowBlocks * g.panels - 1) / (g.rowBlocks * g.panels), 1, tilesPerBlock);
        }
        if (joinedCount == 2 && i == 1) part.grid = parts[0].grid, part.pieces = parts[0].pieces;
        part.firstTask = tasks;
        // The second of joined products runs in the first one's tasks.
        part.tasks = joinedCount == 2 && i == 1 ? 0 : part.grid.rowBlocks * part.pieces * part.grid.panels;
        tasks += part.tasks;
        flops += 2.0 * static_cast<double>(M) * static_cast<double>(product.N) * static_cast<double>(K);
    }
    if (K == 0) {
        for (std::size_t i = 0; i < products.size(); ++i) {
            const WidenedProduct& product = products[i];
            if (i < joinedCount) {
                if (i == 1) continue;
                std::vector<float> first(static_cast<std::size_t>(product.N)), second(first.size());
                for (std::int64_t r = 0; r < M; ++r) {
                    std::fill(first.begin(), first.end(), 0.0f), std::fill(second.begin(), second.end(), 0.0f);
                    joined->tile(r, 1, 0, product.N, first.data(), joined->second ? second.data() : nullptr, product.N);
                }
                continue;
            }
            std::vector<float> zeros(static_cast<std::size_t>(product.N));
            for (std::int64_t r = 0; r < M; ++r) {
                std::fill(zeros.begin(), zeros.end(), 0.0f);
                finishTile(product, r, 1, 0, product.N, zeros.data(), product.N);
            }
        }
        return;
    }
    // One pass widens the input rows and packs the weights that several row
    // blocks read; the rest are packed panel by panel.
    const std::int64_t rowTiles = widenWhole && !given ? rowGrid.rowBlocks * tilesPerBlock : 0;
    Tensor wide = widenWhole && !given ? Tensor::empty(DType::F32, {rowGrid.rowBlocks * blockFloats}) : Tensor();
    const float* widened = given ? x.packed : widenWhole ? wide.data<float>() : nullptr;
    // Without rows to widen, a weight packed whole is packed by the tasks that
    // first read its groups, so the products wait for no pass of their own.
    const bool packInTasks = rowTiles == 0 && packGroups > 0;
    const std::unique_ptr<std::atomic<std::uint8_t>[]> packState(packInTasks ? new std::atomic<std::uint8_t>[packGroups]() : nullptr);
    const auto packGroupOf = [&](std::size_t i, std::int64_t g) {
        packWeightGroup(products[i], K, g, parts[i].whole.data<std::uint32_t>() + g / 2 * panelWords(K, pairWords(products[i])));
    };
    const auto ensurePacked = [&](std::size_t i, std::int64_t n0, std::int64_t nc) {
        if (!packInTasks || parts[i].whole.numel() == 0) return;
        for (std::int64_t g = n0 / 16; g < (n0 + nc + 15) / 16; ++g) {
            std::atomic<std::uint8_t>& state = packState[static_cast<std::size_t>(parts[i].firstGroup + g)];
            std::uint8_t expected = 0;
            if (state.load(std::memory_order_acquire) == 2) continue;
            if (state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
                packGroupOf(i, g);
                state.store(2, std::memory_order_release);
                continue;
            }
            // Another task packs it: a few microseconds, unless its thread was preempted.
            for (int spins = 0; state.load(std::memory_order_acquire) != 2; ++spins) {
                if (spins < 2048) _mm_pause();
                else std::this_thread::yield();
            }
        }
    };
    if (rowTiles > 0) {
        parallelFor(rowTiles + packGroups, [&](std::int64_t begin, std::int64_t end) {
            std::size_t i = 0;
            for (std::int64_t t = begin; t < end; ++t) {
                if (t < rowTiles) {
                    const std::int64_t b = t / tilesPerBlock, tile = t % tilesPerBlock;
                    const std::int64_t r0 = b * rowGrid.rows + tile * kTileRows;
                    const std::int64_t rows = std::min(kTileRows, std::min(rowGrid.rows, M - b * rowGrid.rows) - tile * kTileRows);
                    if (rows > 0) packRows(x, r0, rows, K, wide.data<float>() + b * blockFloats + tile * P * 2 * kTileRows);
                    continue;
                }
                const std::int64_t group = t - rowTiles;
                while (parts[i].whole.numel() == 0 || group >= parts[i].firstGroup + (products[i].N + 15) / 16) ++i;
                packGroupOf(i, group - parts[i].firstGroup);
            }
        }, rowGrain(kTileRows * K));
    }
    parallelFor(tasks, [&](std::int64_t begin, std::int64_t end) {
        // A panel packed by this task, kept for the next tasks of this call that read it.
        struct Loaded {
            std::vector<std::uint32_t>& words;
            std::size_t part = SIZE_MAX;
            std::int64_t panel = -1;
        };
        thread_local std::vector<std::uint32_t> panelWordsKept[2];
        thread_local std::vector<float> rows, tile;
        Loaded loaded[2] = {{panelWordsKept[0]}, {panelWordsKept[1]}};
        std::int64_t loadedRows = -1;
        // Panel p of product i, rows [n0, n0 + nc), in the layout of packPanel.
        const auto panelOf = [&](std::size_t i, std::int64_t p, std::int64_t n0, std::int64_t nc, Loaded& slot) -> const std::uint32_t* {
            const std::int64_t words = pairWords(products[i]);
            if (parts[i].packed) {
                ensurePacked(i, n0, nc);
                return parts[i].packed + n0 / 32 * panelWords(K, words);
            }
            if (slot.part != i || slot.panel != p) {
                slot.words.resize(static_cast<std::size_t>((nc + 31) / 32 * panelWords(K, words)));
                packPanel(products[i], K, n0, nc, slot.words.data());
                slot.part = i;
                slot.panel = p;
            }
            return slot.words.data();
        };
        std::size_t i = 0;
        for (std::int64_t task = begin; task < end; ++task) {
            while (task >= parts[i].firstTask + parts[i].tasks) ++i;
            const WidenedProduct& product = products[i];
            const Part& part = parts[i];
            const GemmGrid& g = part.grid;
            const std::int64_t t = task - part.firstTask, N = product.N;
            // Consecutive tasks share their input rows, or (a weight packed per task) their panel.
            const bool byRowBlock = part.packed || g.rowBlocks == 1;
            const std::int64_t piece = byRowBlock ? t / g.panels : t % g.rowBlocks;
            const std::int64_t p = byRowBlock ? t % g.panels : t / g.rowBlocks;
            const std::int64_t b = piece / part.pieces, pieceTiles = (tilesPerBlock + part.pieces - 1) / part.pieces;
            const std::int64_t skipped = piece % part.pieces * pieceTiles * kTileRows;
            const std::int64_t m0 = b * g.rows + skipped, mc = std::min(std::min(g.rows, M - b * g.rows) - skipped, pieceTiles * kTileRows);
            if (mc <= 0) continue;
            const std::int64_t n0 = p * g.panelRows, nc = std::min(g.panelRows, N - n0);
            const std::int64_t words = pairWords(product);
            const std::uint32_t* panel = panelOf(i, p, n0, nc, loaded[0]);
            const float* a = widened ? widened + b * blockFloats + skipped / kTileRows * P * 2 * kTileRows : nullptr;
            if (!a) {
                if (loadedRows != b) {
                    rows.resize(static_cast<std::size_t>(blockFloats));
                    packRows(x, m0, mc, K, rows.data());
                    loadedRows = b;
                }
                a = rows.data();
            }
            if (joined && i == 0) {
                const std::int64_t half = g.rows * g.panelRows;
                tile.resize(static_cast<std::size_t>(joined->second ? 2 * half : half));
                panelProduct(a, mc, K, panel, words, nc, tile.data(), nc);
                float* second = nullptr;
                if (joined->second) {
                    second = tile.data() + half;
                    panelProduct(a, mc, K, panelOf(1, p, n0, nc, loaded[1]), pairWords(products[1]), nc, second, nc);
                }
                joined->tile(m0, mc, n0, nc, tile.data(), second, nc);
                continue;
            }
            // f32 results are summed in place and finished there, while in cache.
            if (product.y.f32) {
                float* y = product.y.f32 + m0 * N + n0;
                panelProduct(a, mc, K, panel, words, nc, y, N);
                if (product.y.bias || product.end) finishTile(product, m0, mc, n0, nc, y, N);
                continue;
            }
            tile.resize(static_cast<std::size_t>(g.rows * g.panelRows));
            panelProduct(a, mc, K, panel, words, nc, tile.data(), nc);
            finishTile(product, m0, mc, n0, nc, tile.data(), nc);
        }
    }, flopGrain(flops / static_cast<double>(std::max<std::int64_t>(tasks, 1))));
}

void packPairPanels(const std::uint16_t* w, std::int64_t N, std::int64_t K, std::uint32_t* out) {
    using namespace pairpanel;
    const WidenedProduct product{w, N, {}};
    const std::int64_t words = panelWords(K, pairWords(product));
    parallelFor((N + 15) / 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t g = begin; g < end; ++g) packWeightGroup(product, K, g, out + g / 2 * words);
    });
}

std::int64_t pairPanelWords(std::int64_t N, std::int64_t K) { return (N + 31) / 32 * pairpanel::panelWords(K, 16); }

}  // namespace murnvale::rt::detail

namespace murnvale::rt {

std::vector<Tensor> linearGroup(const ProductInput& x, const std::vector<Tensor>& weights) {
    const Tensor& v = x.values;
    bool given = x.widened.numel() > 0 && v.dtype() == DType::BF16 && v.rank() >= 1 && v.isContiguous() && !weights.empty();
    const std::int64_t K = given ? v.dim(-1) : 0, M = given ? v.numel() / std::max<std::int64_t>(K, 1) : 0;
    given = given && detail::productsWidenRows(M, K) && x.widened.numel() == detail::pairRowsFor(M, K).floats;
    for (const Tensor& w : weights) given = given && w.rank() == 2 && w.dtype() == DType::BF16 && w.dim(0) > 0 && w.dim(1) == K;
    if (!given) return linearGroup(v, weights);
    // The products linearGroup(values) runs here, without widening the rows again.
    std::vector<Tensor> stored, out;
    std::vector<detail::WidenedProduct> products;
    for (const Tensor& w : weights) {
        stored.push_back(w.contiguous());
        Shape shape = v.shape();
        shape.back() = w.dim(0);
        out.push_back(Tensor::empty(DType::BF16, shape));
        detail::GemmOutput y;
        y.bf16 = out.back().data<std::uint16_t>();
        products.push_back({stored.back().data<std::uint16_t>(), w.dim(0), y});
    }
    detail::GemmRows rows;
    rows.bf16 = v.data<std::uint16_t>();
    rows.packed = x.widened.data<float>();
    detail::pairPanelGemm(rows, M, K, products);
    return out;
}

namespace {
// Row r of `up` at up.data + r * stride, where its rows, leading axes of one
// taken out, are evenly spaced with contiguous columns; else 0.
std::int64_t evenRowStride(const Tensor& up) {
    if (up.rank() < 1 || up.strides().back() != 1) return 0;
    std::int64_t stride = up.dim(-1), span = 1;
    bool found = false;
    for (int a = up.rank() - 2; a >= 0; --a) {
        if (up.dim(a) == 1) continue;
        if (!found) stride = up.strides()[static_cast<std::size_t>(a)], found = true;
        else if (up.strides()[static_cast<std::size_t>(a)] != stride * span) return 0;
        span *= up.dim(a);
    }
    return stride >= up.dim(-1) ? stride : 0;
}

// geluTanhMulForProducts(linear(x, gate), up) with `up` the results of the
// product by upWeight, or the bf16 rows `upRows` given.
ProductInput joinedActivation(const ProductInput& x, const Tensor& gateWeight, const Tensor* upWeight, const Tensor* upRows) {
    const Tensor& v = x.values;
    const std::int64_t K = v.rank() >= 1 ? v.dim(-1) : 0, M = K > 0 ? v.numel() / K : 0, N = gateWeight.rank() == 2 ? gateWeight.dim(0) : 0;
    const std::int64_t upStride = upRows && upRows->dtype() == DType::BF16 && upRows->numel() == M * N && upRows->dim(-1) == N ? evenRowStride(*upRows) : 0;
    const bool joined = v.dtype() == DType::BF16 && v.isContiguous() && M > 0 && N > 0 && gateWeight.dtype() == DType::BF16 &&
                        gateWeight.dim(1) == K && (upWeight ? upWeight->dtype() == DType::BF16 && gateWeight.shape() == upWeight->shape() : upStride > 0) &&
                        detail::productsWidenRows(M, K) && detail::productsWidenRows(M, N);
    Shape shape = v.shape();
    if (!shape.empty()) shape.back() = N;
    if (!joined) {
        if (!upWeight) return geluTanhMulForProducts(linearGroup(x, {gateWeight})[0], upRows->reshape(shape));
        const auto gateUp = linearGroup(x, {gateWeight, *upWeight});
        return geluTanhMulForProducts(gateUp[0], gateUp[1]);
    }
    const bool given = x.widened.numel() == detail::pairRowsFor(M, K).floats;
    Tensor out = Tensor::empty(DType::BF16, shape), widened = detail::pairRowsBuffer(DType::BF16, shape);
    const detail::PairRows layout = detail::pairRowsFor(M, N);
    auto* po = out.data<std::uint16_t>();
    float* wide = widened.data<float>();
    const std::uint16_t* pu = upRows ? upRows->data<std::uint16_t>() : nullptr;
    // Each tile row as the products round their results and
    // geluTanhMulForProducts reads them: the same operations per element.
    detail::JoinedOutputs activation;
    activation.second = upWeight != nullptr;
    activation.tile = [&](std::int64_t r0, std::int64_t rows, std::int64_t n0, std::int64_t count, float* gates, float* ups, std::int64_t ld) {
        thread_local std::vector<float> given;
        for (std::int64_t i = 0; i < rows; ++i) {
            const std::int64_t r = r0 + i;
            float* gate = gates + i * ld;
            float* up = ups ? ups + i * ld : nullptr;
            if (!up) {
                given.resize(static_cast<std::size_t>(count));
                detail::widenBf16(pu + r * upStride + n0, count, given.data());
                up = given.data();
            }
            detail::roundToBf16(gate, count);
            detail::roundToBf16(up, count);
            detail::geluTanhF32(gate, gate, count);
            detail::mulRows(gate, up, count, true, gate);
            detail::narrowToBf16(gate, count, po + r * N + n0);
            detail::roundToBf16(gate, count);
        }
        detail::writePairBlock(layout, wide, r0, rows, n0, count, gates, ld);
    };
    const Tensor g = gateWeight.contiguous(), u = upWeight ? upWeight->contiguous() : Tensor();
    detail::GemmRows rows;
    rows.bf16 = v.data<std::uint16_t>();
    rows.packed = given ? x.widened.data<float>() : nullptr;
    std::vector<detail::WidenedProduct> products = {{g.data<std::uint16_t>(), N, {}}};
    if (upWeight) products.push_back({u.data<std::uint16_t>(), N, {}});
    detail::pairPanelGemm(rows, M, K, products, &activation);
    return {std::move(out), std::move(widened)};
}
}  // namespace

ProductInput linearGeluTanhMul(const ProductInput& x, const Tensor& gateWeight, const Tensor& upWeight) {
    return joinedActivation(x, gateWeight, &upWeight, nullptr);
}

ProductInput linearGeluTanhMulBy(const ProductInput& x, const Tensor& gateWeight, const Tensor& up) {
    return joinedActivation(x, gateWeight, nullptr, &up);
}

}  // namespace murnvale::rt
