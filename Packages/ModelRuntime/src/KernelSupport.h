// Helpers shared by the kernel sources: type promotion, f32 staging and the
// panel GEMM driver that the dense, bf16 and quantised products all use.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "murnvale/modelruntime/Tensor.h"

namespace murnvale::rt::detail {

DType promote(DType a, DType b);
// One row of a norm in f32: out = (row - mean) / sqrt(mean square + eps) * weight,
// the mean only with `centre`, no weight when it is null. Every norm kernel
// computes its rows here, so the fused ones give the same bits.
void normRow(const float* row, std::int64_t D, const float* weight, float eps, bool centre, float* out);
// One row's softmax in place: the max taken off, the sum in double. Every
// softmax computes its rows here, so the fused ones give the same bits.
void softmaxRow(float* row, std::int64_t n);
// x broadcast to `shape` as a contiguous F32 tensor (x itself when it already is one).
Tensor asF32(const Tensor& x, const Shape& shape);
Tensor storeF32(const Tensor& values, DType t);

// Fills rows [n0, n0 + count) of an [N, K] matrix, widened to f32, into `out`
// (count rows of K floats each). Called concurrently from several workers.
using PanelSource = std::function<void(std::int64_t n0, std::int64_t count, float* out)>;

// The left operand: M rows of K values, row-major, in f32 or bf16 (one is set).
struct GemmRows {
    const float* f32 = nullptr;
    const std::uint16_t* bf16 = nullptr;
    // The same rows already widened in the layout of pairRowsFor(M, K), made
    // by the kernel that wrote them; only pairPanelGemm reads it.
    const float* packed = nullptr;
};
// The product's destination: M rows of N values in f32 or bf16 (one is set), with
// an optional f32 bias of N values added before the one rounding.
struct GemmOutput {
    float* f32 = nullptr;
    std::uint16_t* bf16 = nullptr;
    const float* bias = nullptr;
};

// y [M, N] = x [M, K] * W^T (+ bias) with W delivered panel by panel; a weight that
// is already a dense f32 [N, K] matrix may be given as `denseF32` to be read in place.
void panelGemm(const GemmRows& x, std::int64_t M, std::int64_t K, std::int64_t N, const PanelSource& source,
               const GemmOutput& y, const float* denseF32 = nullptr);

// The same product for a few rows and a bf16 weight [N, K], read as stored. Only
// where directBf16Fits(M, K) holds (the CPU has the instructions it needs).
bool directBf16Fits(std::int64_t M, std::int64_t K);
void directBf16Gemm(const GemmRows& x, std::int64_t M, std::int64_t K, std::int64_t N, const std::uint16_t* w,
                    const GemmOutput& y);

// y = x W^T (+ bias) for weights [N, K] read as stored, bf16 (`w`, widened in
// registers) or f32 (`f32`, when `w` is null), on CPUs with AVX-512
// (pairPanelAvailable()), its bf16 instructions or not: panels laid out as
// column pairs. For more rows than the few-row kernels take. Several products
// of the same x run in one pass over the pool, each output the same bits as
// alone, whatever the row count. A weight used by many calls may be laid out
// once by packPairPanels and given as `packed` (w and f32 null). `end`, when
// set, runs on each finished tile of f32 sums (rows [r0, r0 + rows), columns
// [n0, n0 + count), row i at values + i ld), the bias added, before it is
// stored; not for joined products.
using TileEnd = std::function<void(std::int64_t r0, std::int64_t rows, std::int64_t n0, std::int64_t count, float* values, std::int64_t ld)>;
struct WidenedProduct {
    const std::uint16_t* w;
    std::int64_t N;
    GemmOutput y;
    const float* f32 = nullptr;
    const std::uint32_t* packed = nullptr;
    TileEnd end;
};
bool pairPanelAvailable();
// A bf16 weight [N, K] laid out as pairPanelGemm reads it (pairPanelWords(N, K)
// words, as many bytes as the weight and its rows past N to a multiple of 32).
std::int64_t pairPanelWords(std::int64_t N, std::int64_t K);
void packPairPanels(const std::uint16_t* w, std::int64_t N, std::int64_t K, std::uint32_t* out);
// Where pairPanelGemm keeps the f32 rows of an [M, K] input: row blocks of the
// product's grid (a function of M alone), each in tiles of 12 rows by column
// pairs. A kernel that makes a product's input writes its rows there with
// writePairBlock, and the product skips its own widening pass.
struct PairRows {
    std::int64_t M, K, blockRows, blockFloats, floats;
};
PairRows pairRowsFor(std::int64_t M, std::int64_t K);
// Whether the products of a bf16 [M, K] input would widen it in that layout
// (the CPU lacks the bf16 instructions, the rows are more than the few-row
// kernels take, and the layout fits the size the product widens whole).
bool productsWidenRows(std::int64_t M, std::int64_t K);
// The buffer a kernel writing a result of `type` and `shape` fills for the
// products that read it, or an empty tensor where they widen nothing.
Tensor pairRowsBuffer(DType type, const Shape& shape);
// Columns [n0, n0 + count) of rows [r0, r0 + rows) (row i's f32 values at
// values + i ld) into `out`, laid out by `layout`: the rows of a tile are
// written together, pair by pair, in the order of memory.
void writePairBlock(const PairRows& layout, float* out, std::int64_t r0, std::int64_t rows, std::int64_t n0, std::int64_t count,
                    const float* values, std::int64_t ld);
// Rows [r0, r0 + rows) of a bf16 result (row r0 at `rows16`, K values a row)
// widened into the layout, a tile of rows at a time.
void writePairRowsOf(const PairRows& layout, float* out, std::int64_t r0, std::int64_t rows, const std::uint16_t* rows16);
// An epilogue joining the first two products (of one width N), or with
// `second` false the first alone: a task owning a tile of them hands their f32
// values (rows [r0, r0 + rows), columns [n0, n0 + count), row stride ld) to
// `tile(r0, rows, n0, count, first, second, ld)` (second null when alone),
// and nothing is stored for them itself.
struct JoinedOutputs {
    bool second = true;
    std::function<void(std::int64_t r0, std::int64_t rows, std::int64_t n0, std::int64_t count, float* first, float* second, std::int64_t ld)>
        tile;
};
void pairPanelGemm(const GemmRows& x, std::int64_t M, std::int64_t K, const std::vector<WidenedProduct>& products,
                   const JoinedOutputs* joined = nullptr);

// The panel grid of a product: row blocks of `rows` and weight panels of
// `panelRows`, a function of the shape alone (never of the thread count).
struct GemmGrid {
    std::int64_t rowBlocks, rows, panels, panelRows;
};
GemmGrid gemmGridFor(std::int64_t M, std::int64_t N);

// Set to anything but "0", this switch makes the kernels behave as on a CPU
// without AVX-512 BF16 (the f32 paths), so those paths are tested here too.
inline constexpr const char* kNoBf16DotVariable = "MURNVALE_NO_AVX512_BF16";
// The CPU multiplies bf16 pairs (vdpbf16ps) and the switch above is not set.
bool bf16DotAvailable();

// The CPU also has matrix units for bf16 (AMX) that oneDNN uses: then its
// product beats the few-row dot-product kernels too.
bool bf16MatrixUnits();

// Drops every thread's handles on the oneDNN tiles and its scratch (the tiles
// themselves stay); a thread makes them again at its next tile. Safe beside
// running products.
void dropTileHandles();

// out [M, N] (f32, row stride ldo) = x [M, K] * w^T for bf16 x and a bf16 [N, K]
// matrix w, on the calling thread alone. Only where bf16MatrixUnits().
void bf16TileProduct(const std::uint16_t* x, std::int64_t M, std::int64_t K, std::int64_t N, const std::uint16_t* w, float* out,
                     std::int64_t ldo);

// The f32 tiles of products (f32 weights, panels widened to f32, batched
// matmul, convolution, attention) go through oneDNN's matmul, one
// single-threaded primitive per tile as above, where it beats OpenBLAS's sgemm
// on that shape; elsewhere, and always without AVX-512 BF16 (or with the switch
// set), through sgemm as before. The choice is a function of the tile's shape
// only, so repeated runs give the same bits. `weightRows`: W held as [N, K]
// rows, else as a [K, N] matrix (as for f32TileProduct).
bool f32TilesThroughLibrary(std::int64_t M, std::int64_t K, std::int64_t N, bool weightRows);
// Every f32 tile through one library, or back to the choice by shape; for
// benchmarks and tests that compare the two. Not for concurrent use with products.
enum class F32Tiles { byShape, blas, library };
void setF32Tiles(F32Tiles choice);
// Products that have asked f32TilesThroughLibrary so far, and those answered
// yes: benchmarks report the choice from them.
struct F32TileChoices {
    std::uint64_t asked, library;
};
F32TileChoices f32TileChoices();
// out [M, N] (row stride ldo) = x [M, K] * W, or out += that with `accumulate`,
// for f32 x and W held as [N, K] rows (`weightRows`) or as a [K, N] matrix; on
// the calling thread alone.
void f32TileProduct(const float* x, std::int64_t M, std::int64_t K, std::int64_t N, const float* w, bool weightRows, float* out,
                    std::int64_t ldo, bool accumulate);

// Fills rows [n0, n0 + count) of a bf16 [N, K] matrix into `out`.
using Bf16PanelSource = std::function<void(std::int64_t n0, std::int64_t count, std::uint16_t* out)>;
// y [M, N] = x [M, K] * W^T (+ bias) for bf16 x, summed in f32 through oneDNN;
// W is the bf16 matrix `w` read in place, or, when `w` is null, panels from
// `source`. Only where bf16DotAvailable().
void bf16Gemm(const std::uint16_t* x, std::int64_t M, std::int64_t K, std::int64_t N, const std::uint16_t* w,
              const Bf16PanelSource& source, const GemmOutput& y);
// Several such products of the same x in one pass over the pool, each computed
// exactly as bf16Gemm computes it alone.
struct Bf16Product {
    const std::uint16_t* w;
    std::int64_t N;
    Bf16PanelSource source;
    GemmOutput y;
};
void bf16GemmGroup(const std::uint16_t* x, std::int64_t M, std::int64_t K, const std::vector<Bf16Product>& products);

}  // namespace murnvale::rt::detail
