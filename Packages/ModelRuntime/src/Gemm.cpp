// Matrix products: the panel GEMM driver over OpenBLAS, dense and bf16 linear
// layers, batched matmul, affine-quantised products and 2-D convolution.
//
// Why panels: weights stay in their stored type (bf16 or packed words). A task
// multiplies one block of input rows by one panel of weight rows, widened to f32
// in a buffer of its own, so no lasting f32 copy of a weight exists. The grid of
// (row block, panel) is a function of the shape alone, never of the thread count,
// and there are enough tasks to keep every thread busy even for a 20-row query.
// When several row blocks read the same weight it is widened once per call
// instead of once per task. bf16 inputs are widened block by block and outputs
// rounded tile by tile, so no f32 copy of a large activation is made either.
//
// On CPUs with AVX-512 BF16, bf16 inputs meet bf16 weights (stored, or packed
// words widened to bf16 a panel at a time) in oneDNN's matmul over the same
// grid (Bf16Gemm.cpp). A few rows stay with the dot-product kernels here, which
// read the weight once and beat a library call, unless the CPU has bf16 matrix
// units (AMX): there oneDNN's tiles win even for a 20-row query. On the same
// CPUs the f32 tiles (f32 weights or inputs, batched matmul, convolution) go
// through oneDNN's f32 matmul where it beats sgemm for the tile's shape.
#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "KernelSupport.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt {

namespace {
constexpr std::int64_t kMaxRowBlock = 256;
constexpr std::int64_t kMaxPanelRows = 256;
constexpr std::int64_t kMinPanelRows = 16;
constexpr std::int64_t kTargetTasks = 64;
constexpr std::int64_t kWidenWholeBytes = std::int64_t{64} << 20;
constexpr std::int64_t kMatmulRowBlock = 384;

// A buffer of `count` floats from the shared allocator, for one task range.
float* buffer(Tensor& holder, std::int64_t count) {
    if (holder.numel() == 0) holder = Tensor::empty(DType::F32, {std::max<std::int64_t>(count, 1)});
    return holder.data<float>();
}

// The output tile of one few-row task, kept by its thread: at most kDirectRows x
// kMaxPanelRows floats, and a forward pass of a query runs thousands of such tasks.
float* tileScratch(std::int64_t count) {
    thread_local std::vector<float> tile;
    if (tile.size() < static_cast<std::size_t>(count)) tile.resize(static_cast<std::size_t>(count));
    return tile.data();
}

using Grid = detail::GemmGrid;
Grid gridFor(std::int64_t M, std::int64_t N) { return detail::gemmGridFor(M, N); }

// Library tiles take panels of at least its own column block: narrower ones
// cost a call each for little work.
constexpr std::int64_t kMinLibraryPanel = 64;
void widenForLibrary(Grid& g, std::int64_t N) {
    if (g.panelRows >= kMinLibraryPanel) return;
    g.panelRows = std::min(kMinLibraryPanel, N);
    g.panels = (N + g.panelRows - 1) / g.panelRows;
}

// sgemm packs the input rows of a tile again in every call: with panels of a
// few weight rows that copy costs about as much as the product. Panels of at
// least 64 rows, and the rows cut into more blocks (of at least 48) where that
// leaves the pool too few tasks.
constexpr std::int64_t kMinBlasPanel = 64, kMinBlasRows = 48, kMinBlasTasks = 32;
void widenForBlas(Grid& g, std::int64_t M, std::int64_t N) {
    if (g.panelRows >= kMinBlasPanel) return;
    g.panelRows = std::min(kMinBlasPanel, N);
    g.panels = (N + g.panelRows - 1) / g.panelRows;
    const std::int64_t wanted = (kMinBlasTasks + g.panels - 1) / g.panels;
    const std::int64_t blocks = std::clamp<std::int64_t>(M / kMinBlasRows, 1, wanted);
    if (blocks > g.rowBlocks) {
        g.rowBlocks = blocks;
        g.rows = (M + blocks - 1) / blocks;
        g.rowBlocks = (M + g.rows - 1) / g.rows;
    }
}

void widen(const std::uint16_t* src, std::int64_t count, float* out) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = bf16ToFloat(src[i]);
}

// Rows this few multiply bf16 weights straight from their stored form: widening
// a panel and handing it to sgemm would cost more than the product itself.
constexpr std::int64_t kDirectRows = 48;

#define MURNVALE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

// The input rows of the few-row kernels without the bf16 dot product: widened
// to f32 once a call, each 32 columns as their 16 even ones and then their 16
// odd ones, zero past K. One load of 32 bf16 weights gives the f32 weights of
// the even columns with a shift and those of the odd ones with a mask: half
// the work of widening them 16 at a time, and the same port the products need.
// The rows are stored a block of 32 columns at a time, every row's block side
// by side: a tile's rows are then at fixed offsets from one pointer, which
// leaves the kernel's registers for its sums instead of a pointer a row.
constexpr std::int64_t kPairColumns = 32;
std::int64_t pairedStride(std::int64_t K) { return (K + kPairColumns - 1) / kPairColumns * kPairColumns; }

MURNVALE_AVX512 void pairRows(const detail::GemmRows& x, std::int64_t M, std::int64_t K, float* out) {
    const std::int64_t stride = pairedStride(K);
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xffff0000u));
    for (std::int64_t m = 0; m < M; ++m) {
        // Column k of row m lands at o + k: block k / 32 starts M * 32 floats after the one before.
        float* o = out + m * kPairColumns;
        for (std::int64_t k = 0; k < stride; k += kPairColumns, o += (M - 1) * kPairColumns) {
            if (x.bf16) {
                const __mmask32 mask = K - k >= kPairColumns ? ~__mmask32{0} : static_cast<__mmask32>((std::uint64_t{1} << (K - k)) - 1);
                const __m512i words = _mm512_maskz_loadu_epi16(mask, x.bf16 + m * K + k);
                _mm512_storeu_ps(o + k, _mm512_castsi512_ps(_mm512_slli_epi32(words, 16)));
                _mm512_storeu_ps(o + k + 16, _mm512_castsi512_ps(_mm512_and_si512(words, high)));
                continue;
            }
            for (std::int64_t i = 0; i < 16; ++i) {
                const std::int64_t even = k + 2 * i, odd = even + 1;
                o[k + i] = even < K ? x.f32[m * K + even] : 0.0f;
                o[k + 16 + i] = odd < K ? x.f32[m * K + odd] : 0.0f;
            }
        }
    }
}

// Weight lines a step fetches into the cache ahead of their use.
struct Ahead {
    const char* next = nullptr;
    const char* end = nullptr;
    std::int64_t lines = 0;
};

// acc[i][j] += w[i][k .. k + 32) * x[j][k .. k + 32) for the block of paired
// rows x at k, the even columns first; masked weights read as zero.
template <int NR, int MR>
MURNVALE_AVX512 inline __attribute__((always_inline)) void pairStep(__m512 (&acc)[NR][MR], const float* x, const std::uint16_t* w,
                                                                    std::int64_t K, std::int64_t k, __mmask32 mask, Ahead& ahead) {
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xffff0000u));
    __m512 wv[NR];
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i) wv[i] = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_maskz_loadu_epi16(mask, w + i * K + k), 16));
#pragma GCC unroll 6
    for (int j = 0; j < MR; ++j) {
        const __m512 xv = _mm512_loadu_ps(x + j * kPairColumns);
#pragma GCC unroll 4
        for (int i = 0; i < NR; ++i) acc[i][j] = _mm512_fmadd_ps(wv[i], xv, acc[i][j]);
    }
    // The odd columns load the weights again: kept from the first load, they
    // would hold registers the sums need, and the sums would spill.
    const std::uint16_t* again = w;
    asm("" : "+r"(again));
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i) wv[i] = _mm512_castsi512_ps(_mm512_and_si512(_mm512_maskz_loadu_epi16(mask, again + i * K + k), high));
#pragma GCC unroll 6
    for (int j = 0; j < MR; ++j) {
        const __m512 xv = _mm512_loadu_ps(x + j * kPairColumns + 16);
#pragma GCC unroll 4
        for (int i = 0; i < NR; ++i) acc[i][j] = _mm512_fmadd_ps(wv[i], xv, acc[i][j]);
    }
    for (std::int64_t l = 0; l < ahead.lines && ahead.next < ahead.end; ++l, ahead.next += 64) _mm_prefetch(ahead.next, _MM_HINT_T0);
}

// out[m * ldo + n] = x[m] . w[n] for NR weight rows and MR paired input rows
// (x at the tile's first row, blocks `blockStep` floats apart).
// The lanes are summed once at the end, so an output has the same bits in
// every tile, alone or among other rows.
template <int NR, int MR>
MURNVALE_AVX512 void pairBlock(const float* x, std::int64_t blockStep, const std::uint16_t* w, std::int64_t K, float* out,
                               std::int64_t ldo, Ahead ahead) {
    __m512 acc[NR][MR];
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 6
        for (int j = 0; j < MR; ++j) acc[i][j] = _mm512_setzero_ps();
    std::int64_t k = 0;
    for (; k + kPairColumns <= K; k += kPairColumns, x += blockStep) pairStep<NR, MR>(acc, x, w, K, k, ~__mmask32{0}, ahead);
    if (k < K) pairStep<NR, MR>(acc, x, w, K, k, static_cast<__mmask32>((std::uint64_t{1} << (K - k)) - 1), ahead);
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 6
        for (int j = 0; j < MR; ++j) out[j * ldo + i] = _mm512_reduce_add_ps(acc[i][j]);
}

// Calls block.operator()<NR, MR>(m, n) for the output tile of weight rows
// n .. n + NR and input rows m .. m + MR, tiles of at most 4 x 6 covering
// [M, count]; the tile sizes are template arguments so the kernels unroll.
template <int NR, class Block>
void tileRows(std::int64_t M, std::int64_t n, Block& block) {
    std::int64_t m = 0;
    for (; m + 6 <= M; m += 6) block.template operator()<NR, 6>(m, n);
    switch (M - m) {
        case 5: block.template operator()<NR, 5>(m, n); break;
        case 4: block.template operator()<NR, 4>(m, n); break;
        case 3: block.template operator()<NR, 3>(m, n); break;
        case 2: block.template operator()<NR, 2>(m, n); break;
        case 1: block.template operator()<NR, 1>(m, n); break;
        default: break;
    }
}

template <class Block>
void forEachTile(std::int64_t M, std::int64_t count, Block block) {
    std::int64_t n = 0;
    for (; n + 4 <= count; n += 4) tileRows<4>(M, n, block);
    switch (count - n) {
        case 3: tileRows<3>(M, n, block); break;
        case 2: tileRows<2>(M, n, block); break;
        case 1: tileRows<1>(M, n, block); break;
        default: break;
    }
}

// out [M, count] = x [M, K] * w[0 .. count)^T for paired rows x and bf16 weight
// rows w (row stride K). The input tiles of a block of weight rows fetch the
// next block into the cache, a share each, a line or so a step: the rows of a
// block lie on pages of their own, which the hardware's prefetcher meets cold.
// Only rows within the `reach` rows from w, which this thread multiplies
// next, are fetched.
void pairProduct(const float* x, std::int64_t M, std::int64_t K, const std::uint16_t* w, std::int64_t count, std::int64_t reach, float* out) {
    const std::int64_t stride = pairedStride(K), tiles = (M + 5) / 6, steps = stride / kPairColumns;
    forEachTile(M, count, [&]<int NR, int MR>(std::int64_t m, std::int64_t n) {
        const std::int64_t rows = std::clamp<std::int64_t>(reach - n - NR, 0, 4);
        const std::int64_t lines = (rows * K * 2 + 63) / 64, perTile = (lines + tiles - 1) / tiles;
        const char* next = reinterpret_cast<const char*>(w + (n + NR) * K);
        Ahead ahead{next + m / 6 * perTile * 64, next + std::min(lines, (m / 6 + 1) * perTile) * 64, (perTile + steps - 1) / steps};
        pairBlock<NR, MR>(x + m * kPairColumns, M * kPairColumns, w + n * K, K, out + m * count + n, count, ahead);
    });
}

bool hasDirectKernel() {
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    return supported;
}

#define MURNVALE_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))

// The same block for bf16 inputs on CPUs with the bf16 dot-product instruction:
// each lane takes a pair of columns, exact products summed in f32, thirty-two
// columns a step, nothing widened.
template <int NR, int MR>
MURNVALE_AVX512_BF16 inline __attribute__((always_inline)) void dotStep(__m512 (&acc)[NR][MR], const std::uint16_t* x, std::int64_t K,
                                                                       const std::uint16_t* w, std::int64_t k, __mmask32 mask) {
    __m512i wv[NR];
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i) wv[i] = _mm512_maskz_loadu_epi16(mask, w + i * K + k);
#pragma GCC unroll 6
    for (int j = 0; j < MR; ++j) {
        const __m512i xv = _mm512_maskz_loadu_epi16(mask, x + j * K + k);
#pragma GCC unroll 4
        for (int i = 0; i < NR; ++i) acc[i][j] = _mm512_dpbf16_ps(acc[i][j], reinterpret_cast<__m512bh>(wv[i]), reinterpret_cast<__m512bh>(xv));
    }
}

template <int NR, int MR>
MURNVALE_AVX512_BF16 void dotBlock(const std::uint16_t* x, std::int64_t K, const std::uint16_t* w, float* out, std::int64_t ldo) {
    __m512 acc[NR][MR];
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 6
        for (int j = 0; j < MR; ++j) acc[i][j] = _mm512_setzero_ps();
    std::int64_t k = 0;
    for (; k + 32 <= K; k += 32) dotStep<NR, MR>(acc, x, K, w, k, ~__mmask32{0});
    if (k < K) dotStep<NR, MR>(acc, x, K, w, k, static_cast<__mmask32>((std::uint64_t{1} << (K - k)) - 1));
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 6
        for (int j = 0; j < MR; ++j) out[j * ldo + i] = _mm512_reduce_add_ps(acc[i][j]);
}

void dotProduct(const std::uint16_t* x, std::int64_t M, std::int64_t K, const std::uint16_t* w, std::int64_t count, float* out) {
    forEachTile(M, count, [&]<int NR, int MR>(std::int64_t m, std::int64_t n) {
        dotBlock<NR, MR>(x + m * K, K, w + n * K, out + m * count + n, count);
    });
}

bool hasDotKernel() { return hasDirectKernel() && detail::bf16DotAvailable(); }

// The input rows of one few-row product as its kernels read them: bf16 as
// they are where the CPU multiplies bf16 pairs, else paired f32 rows.
// The paired rows live in a buffer the calling thread keeps: a fresh one of
// up to 400 KB for every product of a query came from the system each time,
// and its pages faulted in while the pool's threads waited.
struct FewRows {
    const std::uint16_t* bf16 = nullptr;
    const float* paired = nullptr;
};

FewRows fewRowsOf(const detail::GemmRows& x, std::int64_t M, std::int64_t K) {
    FewRows rows;
    if (x.bf16 && hasDotKernel()) {
        rows.bf16 = x.bf16;
        return rows;
    }
    // On a cache line's start: every load of the kernel reads a whole line.
    thread_local std::vector<float> kept;
    constexpr std::size_t kLine = 16;
    const auto count = static_cast<std::size_t>(M * pairedStride(K)) + kLine;
    if (kept.size() < count) kept.resize(count);
    float* paired = kept.data() + (kLine - reinterpret_cast<std::uintptr_t>(kept.data()) / sizeof(float) % kLine) % kLine;
    pairRows(x, M, K, paired);
    rows.paired = paired;
    return rows;
}

// The few-row products' own split: panels of 16 weight rows, each its own
// chunk of the pool's call, or as many to a chunk as make about 10 us of
// work: the call's last chunk then ends soon after the others (with the
// driver's panels and four chunks a thread, a chunk was up to 35 us and the
// other threads waited on it), and the threads do not queue for the pool's
// chunk counter as they did with a chunk of a few microseconds.
constexpr std::int64_t kFewRowPanel = 16;
constexpr double kFewRowChunkFlops = 1e6;
std::int64_t fewRowPanels(std::int64_t N) { return (N + kFewRowPanel - 1) / kFewRowPanel; }
std::int64_t fewRowGrain(std::int64_t M, std::int64_t K) {
    const double panelFlops = 2.0 * static_cast<double>(M) * static_cast<double>(kFewRowPanel) * static_cast<double>(K);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(kFewRowChunkFlops / panelFlops)));
}

// The few-row product of one weight panel; `reach` as for pairProduct.
void fewRowProduct(const FewRows& x, std::int64_t M, std::int64_t K, const std::uint16_t* w, std::int64_t count, std::int64_t reach,
                   float* out) {
    if (x.bf16) dotProduct(x.bf16, M, K, w, count, out);
    else pairProduct(x.paired, M, K, w, count, reach, out);
}

// Row `row`, columns [n0, n0 + count) of y from f32 values, with the bias added
// before the one rounding.
void storeRow(const detail::GemmOutput& y, std::int64_t N, std::int64_t row, std::int64_t n0, const float* v, std::int64_t count) {
    const float* b = y.bias ? y.bias + n0 : nullptr;
    if (y.f32) {
        float* d = y.f32 + row * N + n0;
        if (b)
            for (std::int64_t j = 0; j < count; ++j) d[j] = v[j] + b[j];
        else
            std::copy(v, v + count, d);
    } else {
        std::uint16_t* d = y.bf16 + row * N + n0;
        if (b)
            for (std::int64_t j = 0; j < count; ++j) d[j] = floatToBf16(v[j] + b[j]);
        else
            for (std::int64_t j = 0; j < count; ++j) d[j] = floatToBf16(v[j]);
    }
}
}  // namespace

detail::GemmGrid detail::gemmGridFor(std::int64_t M, std::int64_t N) {
    GemmGrid g{};
    g.rowBlocks = (M + kMaxRowBlock - 1) / kMaxRowBlock;
    g.rows = (M + g.rowBlocks - 1) / g.rowBlocks;
    std::int64_t nb = (N * g.rowBlocks + kTargetTasks - 1) / kTargetTasks;
    nb = (nb + kMinPanelRows - 1) / kMinPanelRows * kMinPanelRows;
    g.panelRows = std::min(std::clamp(nb, kMinPanelRows, kMaxPanelRows), N);
    g.panels = (N + g.panelRows - 1) / g.panelRows;
    return g;
}

void detail::directBf16Gemm(const GemmRows& x, std::int64_t M, std::int64_t K, std::int64_t N, const std::uint16_t* w,
                            const GemmOutput& y) {
    const FewRows rows = fewRowsOf(x, M, K);
    // Each output's sum is the same in any split.
    parallelForFine(fewRowPanels(N), [&](std::int64_t begin, std::int64_t end) {
        float* c = tileScratch(M * kFewRowPanel);
        const std::int64_t last = std::min(end * kFewRowPanel, N);
        for (std::int64_t p = begin; p < end; ++p) {
            const std::int64_t n0 = p * kFewRowPanel, nc = std::min(kFewRowPanel, N - n0);
            fewRowProduct(rows, M, K, w + n0 * K, nc, last - n0, c);
            for (std::int64_t i = 0; i < M; ++i) storeRow(y, N, i, n0, c + i * nc, nc);
        }
    }, fewRowGrain(M, K));
}

bool detail::directBf16Fits(std::int64_t M, std::int64_t K) { return M <= kDirectRows && K > 0 && hasDirectKernel(); }

void detail::panelGemm(const GemmRows& x, std::int64_t M, std::int64_t K, std::int64_t N, const PanelSource& source,
                       const GemmOutput& y, const float* denseF32) {
    if (M == 0 || N == 0) return;
    if (K == 0) {
        const std::vector<float> zeros(static_cast<std::size_t>(N), 0.0f);
        for (std::int64_t i = 0; i < M; ++i) storeRow(y, N, i, 0, zeros.data(), N);
        return;
    }
    Grid g = gridFor(M, N);
    const bool library = detail::f32TilesThroughLibrary(g.rows, K, std::min(std::max(g.panelRows, kMinLibraryPanel), N), true);
    if (library) widenForLibrary(g, N);
    else widenForBlas(g, M, N);
    // A weight read by several row blocks is widened once, unless it is too large.
    Tensor whole;
    const float* wholeData = denseF32;
    if (!wholeData && g.rowBlocks > 1 && N * K * 4 <= kWidenWholeBytes) {
        float* w = buffer(whole, N * K);
        parallelFor(g.panels, [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t p = s; p < e; ++p) source(p * g.panelRows, std::min(g.panelRows, N - p * g.panelRows), w + p * g.panelRows * K);
        });
        wholeData = w;
    }
    // bf16 input rows are widened once for the call: widened per task, every
    // chunk of a one-block product (a 159-id text) would widen all of them again.
    Tensor wideRows;
    const float* wideData = x.f32;
    if (!wideData && M * K * 4 <= kWidenWholeBytes) {
        float* a = buffer(wideRows, M * K);
        parallelFor(M, [&](std::int64_t s, std::int64_t e) { widen(x.bf16 + s * K, (e - s) * K, a + s * K); }, rowGrain(K));
        wideData = a;
    }
    // Consecutive tasks share their input rows, or (weight widened per task) their panel.
    const bool byRowBlock = wholeData || g.rowBlocks == 1;
    const bool direct = y.f32 && !y.bias;
    parallelFor(g.rowBlocks * g.panels, [&](std::int64_t begin, std::int64_t end) {
        Tensor xHolder, wHolder, yHolder;
        std::int64_t xLoaded = -1, wLoaded = -1;
        for (std::int64_t t = begin; t < end; ++t) {
            const std::int64_t b = byRowBlock ? t / g.panels : t % g.rowBlocks;
            const std::int64_t p = byRowBlock ? t % g.panels : t / g.rowBlocks;
            const std::int64_t m0 = b * g.rows, mc = std::min(g.rows, M - m0);
            const std::int64_t n0 = p * g.panelRows, nc = std::min(g.panelRows, N - n0);
            const float* a = wideData ? wideData + m0 * K : buffer(xHolder, g.rows * K);
            if (!wideData && xLoaded != b) {
                widen(x.bf16 + m0 * K, mc * K, const_cast<float*>(a));
                xLoaded = b;
            }
            const float* w = wholeData ? wholeData + n0 * K : buffer(wHolder, g.panelRows * K);
            if (!wholeData && wLoaded != p) {
                source(n0, nc, const_cast<float*>(w));
                wLoaded = p;
            }
            float* c = direct ? y.f32 + m0 * N + n0 : buffer(yHolder, g.rows * g.panelRows);
            const std::int64_t ldc = direct ? N : nc;
            if (library)
                detail::f32TileProduct(a, mc, K, nc, w, true, c, ldc, false);
            else
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(mc), static_cast<int>(nc), static_cast<int>(K),
                            1.0f, a, static_cast<int>(K), w, static_cast<int>(K), 0.0f, c, static_cast<int>(ldc));
            if (!direct)
                for (std::int64_t i = 0; i < mc; ++i) storeRow(y, N, m0 + i, n0, c + i * ldc, nc);
        }
    }, flopGrain(2.0 * static_cast<double>(g.rows) * static_cast<double>(g.panelRows) * static_cast<double>(K)));
}

namespace {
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

// The input rows as the driver reads them: bf16 and f32 as they are, others widened.
detail::GemmRows rowsOf(const Tensor& x, Tensor& holder) {
    detail::GemmRows rows;
    if (x.dtype() == DType::BF16) {
        holder = x.contiguous();
        rows.bf16 = holder.data<std::uint16_t>();
    } else {
        holder = detail::asF32(x, x.shape());
        rows.f32 = holder.data<float>();
    }
    return rows;
}

detail::GemmOutput outputOf(Tensor& y) {
    detail::GemmOutput out;
    if (y.dtype() == DType::F32) out.f32 = y.data<float>();
    else out.bf16 = y.data<std::uint16_t>();
    return out;
}
}  // namespace

Tensor linear(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias) {
    if (x.rank() < 1 || weight.rank() != 2 || weight.dim(1) != x.dim(-1))
        throw std::invalid_argument("linear: input " + shapeString(x.shape()) + " and weight " + shapeString(weight.shape()));
    if (weight.dtype() != DType::F32 && weight.dtype() != DType::BF16)
        throw std::invalid_argument("linear: weight must be F32 or BF16");
    const std::int64_t K = weight.dim(1), N = weight.dim(0), M = leadingRows(x);
    if (bias && bias->numel() != N)
        throw std::invalid_argument("linear: bias of " + shapeString(bias->shape()) + " for " + std::to_string(N) + " outputs");
    DType outType = detail::promote(isFloating(x.dtype()) && x.dtype() != DType::BF16 ? DType::F32 : DType::BF16, weight.dtype());
    if (bias) outType = detail::promote(outType, bias->dtype());
    outType = outType == DType::F32 ? DType::F32 : DType::BF16;
    Tensor xHolder, b32;
    const detail::GemmRows rows = rowsOf(x, xHolder);
    Tensor y = Tensor::empty(outType, outputShape(x, N));
    detail::GemmOutput out = outputOf(y);
    if (bias) {
        b32 = bias->astype(DType::F32).contiguous();
        out.bias = b32.data<float>();
    }
    Tensor w = weight.contiguous();
    if (w.dtype() == DType::F32) {
        const float* pw = w.data<float>();
        // Without the bf16 instructions every f32 tile would be sgemm's, which
        // copies both operands on every call.
        if (M > kDirectRows && K > 0 && !detail::bf16DotAvailable() && detail::pairPanelAvailable()) {
            detail::pairPanelGemm(rows, M, K, {{nullptr, N, out, pw}});
            return y;
        }
        detail::panelGemm(rows, M, K, N,
                          [&](std::int64_t n0, std::int64_t c, float* o) { std::copy(pw + n0 * K, pw + (n0 + c) * K, o); }, out,
                          pw);
    } else {
        const auto* pw = w.data<std::uint16_t>();
        const bool library = rows.bf16 && M > 0 && K > 0 && N > 0 && detail::bf16DotAvailable();
        if (library && (detail::bf16MatrixUnits() || !detail::directBf16Fits(M, K))) detail::bf16Gemm(rows.bf16, M, K, N, pw, {}, out);
        else if (detail::directBf16Fits(M, K)) detail::directBf16Gemm(rows, M, K, N, pw, out);
        else if (detail::pairPanelAvailable()) detail::pairPanelGemm(rows, M, K, {{pw, N, out}});
        else detail::panelGemm(rows, M, K, N, [&](std::int64_t n0, std::int64_t c, float* o) { widen(pw + n0 * K, c * K, o); }, out);
    }
    return y;
}

std::vector<Tensor> linearGroup(const Tensor& x, const std::vector<Tensor>& weights) {
    const std::int64_t M = x.rank() < 1 ? 0 : leadingRows(x);
    bool together = x.rank() >= 1 && !weights.empty() && x.dtype() == DType::BF16 && M > 0 && detail::directBf16Fits(M, x.dim(-1)) &&
                    !detail::bf16MatrixUnits();
    for (const Tensor& w : weights)
        together = together && w.rank() == 2 && w.dtype() == DType::BF16 && w.dim(0) > 0 && w.dim(1) == x.dim(-1);
    if (!together) {
        bool library = x.rank() >= 1 && !weights.empty() && x.dtype() == DType::BF16 && M > 0 && x.dim(-1) > 0 &&
                       detail::bf16DotAvailable() && (detail::bf16MatrixUnits() || !detail::directBf16Fits(M, x.dim(-1)));
        for (const Tensor& w : weights)
            library = library && w.rank() == 2 && w.dtype() == DType::BF16 && w.dim(0) > 0 && w.dim(1) == x.dim(-1);
        std::vector<Tensor> out;
        bool widenOnce = x.rank() >= 1 && !weights.empty() && x.dtype() == DType::BF16 && M > 0 && x.dim(-1) > 0 &&
                         !detail::bf16DotAvailable() && !detail::directBf16Fits(M, x.dim(-1));
        for (const Tensor& w : weights) widenOnce = widenOnce && w.rank() == 2 && w.dtype() == DType::BF16 && w.dim(0) > 0 && w.dim(1) == x.dim(-1);
        const bool registerWidened = widenOnce && detail::pairPanelAvailable();
        if (widenOnce && !registerWidened) {
            // The f32 tiles of each product read the same input: widened once for
            // all of them (linear() would widen it for each), the same bits.
            const std::int64_t K = x.dim(-1);
            const Tensor x32 = detail::asF32(x, x.shape());
            detail::GemmRows rows;
            rows.f32 = x32.data<float>();
            for (const Tensor& weight : weights) {
                const Tensor w = weight.contiguous();
                const auto* pw = w.data<std::uint16_t>();
                const std::int64_t N = w.dim(0);
                out.push_back(Tensor::empty(DType::BF16, outputShape(x, N)));
                detail::panelGemm(rows, M, K, N, [&](std::int64_t n0, std::int64_t c, float* o) { widen(pw + n0 * K, c * K, o); },
                                  outputOf(out.back()));
            }
            return out;
        }
        if (!library && !registerWidened) {
            for (const Tensor& w : weights) out.push_back(linear(x, w));
            return out;
        }
        // The products linear() would run, in one pass over the pool.
        const Tensor xc = x.contiguous();
        std::vector<Tensor> stored;
        std::vector<detail::Bf16Product> products;
        std::vector<detail::WidenedProduct> widened;
        for (const Tensor& w : weights) {
            stored.push_back(w.contiguous());
            out.push_back(Tensor::empty(DType::BF16, outputShape(x, w.dim(0))));
            products.push_back({stored.back().data<std::uint16_t>(), w.dim(0), {}, outputOf(out.back())});
            widened.push_back({products.back().w, products.back().N, products.back().y});
        }
        if (library) {
            detail::bf16GemmGroup(xc.data<std::uint16_t>(), M, x.dim(-1), products);
        } else {
            detail::GemmRows rows;
            rows.bf16 = xc.data<std::uint16_t>();
            detail::pairPanelGemm(rows, M, x.dim(-1), widened);
        }
        return out;
    }
    // The panels of every weight form one grid: one pass over the pool, and each
    // output computed exactly as linear() computes it.
    const std::int64_t K = x.dim(-1);
    struct Part {
        Tensor w, y;
        std::int64_t firstPanel;
    };
    std::vector<Part> parts;
    std::int64_t panels = 0;
    for (const Tensor& weight : weights) {
        Part part{weight.contiguous(), Tensor::empty(DType::BF16, outputShape(x, weight.dim(0))), panels};
        panels += fewRowPanels(weight.dim(0));
        parts.push_back(std::move(part));
    }
    const Tensor xc = x.contiguous();
    detail::GemmRows xRows;
    xRows.bf16 = xc.data<std::uint16_t>();
    const FewRows rows = fewRowsOf(xRows, M, K);
    parallelForFine(panels, [&](std::int64_t begin, std::int64_t end) {
        float* c = tileScratch(M * kFewRowPanel);
        std::size_t i = 0;
        for (std::int64_t t = begin; t < end; ++t) {
            while (t >= parts[i].firstPanel + fewRowPanels(parts[i].w.dim(0))) ++i;
            Part& part = parts[i];
            const std::int64_t N = part.w.dim(0);
            const std::int64_t n0 = (t - part.firstPanel) * kFewRowPanel, nc = std::min(kFewRowPanel, N - n0);
            const std::int64_t last = std::min((end - part.firstPanel) * kFewRowPanel, N);
            fewRowProduct(rows, M, K, part.w.data<std::uint16_t>() + n0 * K, nc, last - n0, c);
            detail::GemmOutput y;
            y.bf16 = part.y.data<std::uint16_t>();
            for (std::int64_t r = 0; r < M; ++r) storeRow(y, N, r, n0, c + r * nc, nc);
        }
    }, fewRowGrain(M, K));
    std::vector<Tensor> out;
    for (Part& part : parts) out.push_back(std::move(part.y));
    return out;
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
    const std::int64_t blocks = (M + kMatmulRowBlock - 1) / kMatmulRowBlock;
    const float* pa = fa.data<float>();
    const float* pb = fb.data<float>();
    float* po = out.data<float>();
    const bool library = detail::f32TilesThroughLibrary(std::min(kMatmulRowBlock, M), K, N, false);
    parallelFor(count * blocks, [&](std::int64_t s, std::int64_t e) {
        for (std::int64_t t = s; t < e; ++t) {
            const std::int64_t i = t / blocks, m0 = (t % blocks) * kMatmulRowBlock, mc = std::min(kMatmulRowBlock, M - m0);
            if (K == 0) {
                std::fill(po + i * M * N + m0 * N, po + i * M * N + (m0 + mc) * N, 0.0f);
                continue;
            }
            if (library) {
                detail::f32TileProduct(pa + i * M * K + m0 * K, mc, K, N, pb + i * K * N, false, po + i * M * N + m0 * N, N, false);
                continue;
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(mc), static_cast<int>(N),
                        static_cast<int>(K), 1.0f, pa + i * M * K + m0 * K, static_cast<int>(K), pb + i * K * N,
                        static_cast<int>(N), 0.0f, po + i * M * N + m0 * N, static_cast<int>(N));
        }
    }, flopGrain(2.0 * static_cast<double>(std::min(kMatmulRowBlock, M)) * static_cast<double>(N) * static_cast<double>(K)));
    return out.astype(detail::promote(a.dtype(), b.dtype()));
}

void releaseProductBuffers() { detail::dropTileHandles(); }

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

// bf16 rounding of 16 floats, the same as floatToBf16 lane by lane.
MURNVALE_AVX512 inline __m256i roundToBf16(__m512 f) {
    const __m512i bits = _mm512_castps_si512(f);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i rounded = _mm512_srli_epi32(
        _mm512_add_epi32(bits, _mm512_add_epi32(_mm512_set1_epi32(0x7fff), _mm512_and_si512(_mm512_srli_epi32(bits, 16), one))), 16);
    const __mmask16 nan = _mm512_cmpgt_epu32_mask(_mm512_and_si512(bits, _mm512_set1_epi32(0x7fffffff)), _mm512_set1_epi32(0x7f800000));
    const __m512i quiet = _mm512_or_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(0x40));
    return _mm512_cvtepi32_epi16(_mm512_mask_mov_epi32(rounded, nan, quiet));
}

// dequantRows for 4- and 8-bit rows straight into bf16, sixteen values at a
// time: the same s q + b in f32 (a multiply, then an add) and the same rounding.
MURNVALE_AVX512 void dequantRowsBf16Vector(const std::uint32_t* w, const float* s, const float* b, const QuantShape& q, int bits,
                                           int groupSize, std::int64_t r0, std::int64_t count, std::uint16_t* out) {
    const __m128i low = _mm_set1_epi8(0x0f);
    for (std::int64_t r = r0; r < r0 + count; ++r) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(w + r * q.words);  // little-endian host
        std::uint16_t* o = out + (r - r0) * q.cols;
        const float* rs = s + r * q.groups;
        const float* rb = b + r * q.groups;
        for (std::int64_t j = 0; j < q.cols; j += 16) {
            __m512i v;
            if (bits == 4) {
                const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + j / 2));
                const __m128i lo = _mm_and_si128(packed, low), hi = _mm_and_si128(_mm_srli_epi16(packed, 4), low);
                v = _mm512_maskz_cvtepu8_epi32(0xffff, _mm_unpacklo_epi8(lo, hi));
            } else {
                v = _mm512_maskz_cvtepu8_epi32(0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j)));
            }
            const std::int64_t g = j / groupSize;
            const __m512 f = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(rs[g]), _mm512_cvtepi32_ps(v)), _mm512_set1_ps(rb[g]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + j), roundToBf16(f));
        }
    }
}

// Rows [r0, r0 + count) of the packed matrix widened to bf16 in `out`.
void dequantRowsBf16(const std::uint32_t* w, const float* s, const float* b, const QuantShape& q, int bits, int groupSize,
                     std::int64_t r0, std::int64_t count, std::uint16_t* out) {
    if ((bits == 4 || bits == 8) && q.cols % 16 == 0 && hasDirectKernel()) {
        dequantRowsBf16Vector(w, s, b, q, bits, groupSize, r0, count, out);
        return;
    }
    std::vector<float> row(static_cast<std::size_t>(q.cols));
    for (std::int64_t r = 0; r < count; ++r) {
        dequantRows(w, s, b, q, bits, groupSize, r0 + r, 1, row.data());
        for (std::int64_t j = 0; j < q.cols; ++j) out[r * q.cols + j] = floatToBf16(row[j]);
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
    Tensor xHolder;
    const detail::GemmRows rows = rowsOf(x, xHolder);
    Tensor y = Tensor::empty(x.dtype() == DType::BF16 ? DType::BF16 : DType::F32, outputShape(x, q.rows));
    const std::uint32_t* pw = w.data<std::uint32_t>();
    const float* ps = s.data<float>();
    const float* pb = b.data<float>();
    const std::int64_t M = leadingRows(x);
    if (rows.bf16 && M > 0 && q.rows > 0 && q.cols > 0 && detail::bf16DotAvailable()) {
        // bf16 inputs meet bf16 weights: each panel is widened to bf16 only.
        // A weight that several row blocks read is widened once, on every thread,
        // for this call only, into a tensor (within an operation of the runtime
        // the allocator's cache hands the same block back, without the page
        // faults of a fresh mapping, and it goes when the operation ends); else
        // panel by panel inside the product.
        if (detail::gemmGridFor(M, q.rows).rowBlocks > 1 && q.rows * q.cols * 2 <= kWidenWholeBytes) {
            Tensor whole = Tensor::empty(DType::BF16, {q.rows, q.cols});
            std::uint16_t* pwide = whole.data<std::uint16_t>();
            parallelFor(q.rows, [&](std::int64_t r0, std::int64_t r1) {
                dequantRowsBf16(pw, ps, pb, q, bits, groupSize, r0, r1 - r0, pwide + r0 * q.cols);
            }, rowGrain(q.cols));
            detail::bf16Gemm(rows.bf16, M, q.cols, q.rows, pwide, {}, outputOf(y));
            return y;
        }
        detail::bf16Gemm(rows.bf16, M, q.cols, q.rows, nullptr,
                         [&](std::int64_t n0, std::int64_t c, std::uint16_t* out) { dequantRowsBf16(pw, ps, pb, q, bits, groupSize, n0, c, out); },
                         outputOf(y));
        return y;
    }
    detail::panelGemm(rows, M, q.cols, q.rows,
                      [&](std::int64_t n0, std::int64_t c, float* out) { dequantRows(pw, ps, pb, q, bits, groupSize, n0, c, out); },
                      outputOf(y));
    return y;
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
    const bool library = detail::f32TilesThroughLibrary(Wo, patch, O, true);
    // One task per (batch, output row): its im2col block is Wo x patch.
    parallelFor(B * Ho, [&](std::int64_t s, std::int64_t e) {
        std::vector<float> cols(static_cast<std::size_t>(Wo * patch));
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
            float* row = po + (bi * Ho + oy) * Wo * O;
            if (library)
                detail::f32TileProduct(cols.data(), Wo, patch, O, pw, true, row, O, false);
            else
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(Wo), static_cast<int>(O), static_cast<int>(patch),
                            1.0f, cols.data(), static_cast<int>(patch), pw, static_cast<int>(patch), 0.0f, row, static_cast<int>(O));
        }
    }, flopGrain(2.0 * static_cast<double>(Wo) * static_cast<double>(O) * static_cast<double>(patch)));
    return out.astype(detail::promote(x.dtype() == DType::F32 ? DType::F32 : DType::BF16, weight.dtype()));
}

}  // namespace murnvale::rt
