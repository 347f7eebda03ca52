// Each kernel against a naive double-precision reference written here.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <tuple>

#include "AttentionTiles.h"
#include "KernelSupport.h"
#include "Reference.h"
#include "VectorMath.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt {
namespace {

using testing::expectClose;
using testing::randomTensor;
using testing::values;

// The suite runs a second time with the bf16 switch set. On a CPU without the
// instructions it turns off, that run is the first one again, minutes of it.
class SwitchedRunOnAPlainCpu : public ::testing::Environment {
public:
    void SetUp() override {
        const char* off = std::getenv(detail::kNoBf16DotVariable);
        if (off && *off && std::string(off) != "0" && !__builtin_cpu_supports("avx512bf16"))
            GTEST_SKIP() << "the switched run is the ordinary one on this CPU";
    }
};
[[maybe_unused]] ::testing::Environment* const kSwitchedRun =
    ::testing::AddGlobalTestEnvironment(new SwitchedRunOnAPlainCpu);

// ---- matrix products ----

struct LinearCase {
    std::int64_t M, K, N;
    DType x, w;
    bool bias;
};

TEST(Kernels, LinearMatchesNaiveProduct) {
    const LinearCase cases[] = {
        {1, 1, 1, DType::F32, DType::F32, false},    {3, 5, 7, DType::F32, DType::F32, true},
        {17, 64, 300, DType::F32, DType::BF16, false}, {150, 96, 513, DType::BF16, DType::BF16, true},
        {400, 33, 257, DType::F32, DType::BF16, true}, {2, 0, 3, DType::F32, DType::F32, false},
        // Few rows against bf16 weights: widths that leave partial lane, row and column blocks.
        {22, 37, 70, DType::BF16, DType::BF16, true},  {6, 16, 4, DType::F32, DType::BF16, false},
        {49, 40, 33, DType::F32, DType::BF16, false},  {300, 20, 40, DType::F32, DType::F32, true},
        // f32 weights over several row blocks, panel tails and a bf16 input widened to f32.
        {600, 130, 515, DType::F32, DType::F32, false}, {257, 1030, 70, DType::BF16, DType::F32, true},
    };
    for (const auto& c : cases) {
        const std::string what = "linear " + std::to_string(c.M) + "x" + std::to_string(c.K) + "x" + std::to_string(c.N);
        Tensor x = randomTensor({c.M, c.K}, c.x, 1);
        Tensor w = randomTensor({c.N, c.K}, c.w, 2);
        std::optional<Tensor> b;
        if (c.bias) b = randomTensor({c.N}, c.w, 3);
        auto xv = values(x), wv = values(w);
        std::vector<double> ref(c.M * c.N);
        for (std::int64_t i = 0; i < c.M; ++i)
            for (std::int64_t j = 0; j < c.N; ++j) {
                double acc = b ? b->at({j}) : 0.0;
                for (std::int64_t k = 0; k < c.K; ++k) acc += xv[i * c.K + k] * wv[j * c.K + k];
                ref[i * c.N + j] = acc;
            }
        const DType expectType = (c.x == DType::F32 || c.w == DType::F32) ? DType::F32 : DType::BF16;
        std::optional<std::vector<float>> sgemm;
        for (const auto tiles : testing::kF32TileChoices) {
            const testing::F32TilesScope scope(tiles);
            const Tensor y = linear(x, w, b);
            EXPECT_EQ(y.dtype(), expectType);
            EXPECT_EQ(y.shape(), (Shape{c.M, c.N}));
            expectClose(y, ref, expectType, what + ", " + testing::f32TilesName(tiles));
            EXPECT_EQ(linear(x, w, b).toFloats(), y.toFloats()) << what << ", " << testing::f32TilesName(tiles) << ": repeat";
            // Without AVX-512 BF16 every choice takes the same path, bit for bit.
            if (tiles == detail::F32Tiles::blas) sgemm = y.toFloats();
            if (sgemm && !detail::bf16DotAvailable()) EXPECT_EQ(y.toFloats(), *sgemm) << what << ", " << testing::f32TilesName(tiles);
        }
    }
}

// bf16 inputs against bf16 weights, dense and at every quantisation width,
// over row counts on both sides of the few-row kernels and of the row blocks.
TEST(Kernels, Bf16ProductsMatchNaiveProductOverRowCounts) {
    if (std::getenv(detail::kNoBf16DotVariable)) {
        EXPECT_FALSE(detail::bf16DotAvailable());
    }
    struct Case {
        std::int64_t M, K, N;
        int bits;  // 0: dense bf16 weight
        bool bias;
    };
    const Case cases[] = {
        {1, 37, 70, 0, false},   {2, 64, 33, 0, true},    {7, 129, 17, 0, false},  {16, 40, 300, 0, false},
        {48, 37, 70, 0, true},   {49, 37, 70, 0, false},  {150, 96, 513, 0, true}, {1024, 72, 65, 0, false},
        {4097, 24, 33, 0, true}, {1, 128, 70, 4, false},  {7, 64, 33, 6, false},   {49, 192, 17, 8, false},
        {150, 128, 257, 4, false}, {1024, 64, 40, 6, false}, {4097, 64, 33, 8, false},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.M) + "x" + std::to_string(c.K) + "x" + std::to_string(c.N) +
                                 (c.bits ? " at " + std::to_string(c.bits) + " bits" : "");
        const Tensor x = randomTensor({c.M, c.K}, DType::BF16, 21);
        Tensor w = randomTensor({c.N, c.K}, DType::BF16, 22);
        std::optional<QuantizedMatrix> q;
        if (c.bits) {
            // bf16 inputs meet packed weights as bf16 panels (s q + b rounded once); the f32 paths keep s q + b.
            q = quantizeAffine(w, c.bits, 64);
            w = detail::bf16DotAvailable() ? dequantize(q->weight, q->scales, q->biases, c.bits, 64)
                                           : dequantize(q->weight, q->scales.astype(DType::F32), q->biases.astype(DType::F32), c.bits, 64);
        }
        std::optional<Tensor> b;
        if (c.bias) b = randomTensor({c.N}, DType::BF16, 23);
        const auto xv = values(x), wv = values(w.astype(DType::F32));
        std::vector<double> ref(c.M * c.N);
        for (std::int64_t i = 0; i < c.M; ++i)
            for (std::int64_t j = 0; j < c.N; ++j) {
                double acc = b ? b->at({j}) : 0.0;
                for (std::int64_t k = 0; k < c.K; ++k) acc += xv[i * c.K + k] * wv[j * c.K + k];
                ref[i * c.N + j] = acc;
            }
        auto product = [&] { return q ? quantizedMatmul(x, q->weight, q->scales, q->biases, c.bits, 64) : linear(x, w, b); };
        const Tensor y = product();
        EXPECT_EQ(y.dtype(), DType::BF16) << what;
        EXPECT_EQ(y.shape(), (Shape{c.M, c.N})) << what;
        expectClose(y, ref, DType::BF16, what);
        EXPECT_EQ(product().toFloats(), y.toFloats()) << what << ": repeat";
    }
}

// The many-row product that widens bf16 weight panels in registers (and reads
// f32 ones as they are), called directly (linear() takes it only where the CPU
// has no bf16 dot product):
// rows, columns and depths that leave partial micro-tiles, column pairs, depth
// passes and row blocks; f32 and bf16 inputs and outputs, a bias, several
// products in one call. A row gives the same bits alone as in the batch, and
// each product the same bits in the group as alone. A bf16 weight laid out
// once (packPairPanels) gives the bits of one packed in the call, and an end
// step sees every output once, after its bias and before its rounding.
TEST(Kernels, PairPanelProductsMatchNaiveProduct) {
    if (!detail::pairPanelAvailable()) GTEST_SKIP() << "the CPU has no AVX-512";
    struct Case {
        std::int64_t M, K;
        std::vector<std::int64_t> N;
        DType x, w, y;
        bool bias;
    };
    const Case cases[] = {
        {1, 1, {1}, DType::BF16, DType::BF16, DType::BF16, false},
        {13, 7, {17}, DType::BF16, DType::BF16, DType::F32, true},
        {49, 31, {33, 1}, DType::F32, DType::BF16, DType::BF16, false},
        {159, 300, {96, 256, 16}, DType::BF16, DType::BF16, DType::BF16, false},
        {300, 257, {70}, DType::BF16, DType::BF16, DType::F32, true},
        {600, 513, {129, 40}, DType::BF16, DType::BF16, DType::BF16, true},
        {37, 1030, {45}, DType::F32, DType::BF16, DType::F32, false},
        // f32 weights: two vectors a column pair, odd depths and tails as above.
        {13, 7, {17}, DType::F32, DType::F32, DType::F32, true},
        {300, 257, {70, 3}, DType::F32, DType::F32, DType::F32, false},
        {61, 1031, {33}, DType::BF16, DType::F32, DType::F32, true},
    };
    // The products of x with every weight in one call, or with one of them;
    // with `laidOut`, bf16 weights packed beforehand and each sum negated by the end step.
    auto run = [](const Tensor& x, const std::vector<Tensor>& weights, const std::vector<Tensor>& biases, DType outType, bool laidOut = false) {
        std::vector<Tensor> out;
        std::vector<detail::WidenedProduct> products;
        std::vector<std::vector<std::uint32_t>> panels(weights.size());
        for (std::size_t i = 0; i < weights.size(); ++i) {
            out.push_back(Tensor::zeros(outType, {x.dim(0), weights[i].dim(0)}));
            detail::GemmOutput y;
            if (outType == DType::F32) y.f32 = out.back().data<float>();
            else y.bf16 = out.back().data<std::uint16_t>();
            if (!biases.empty()) y.bias = biases[i].data<float>();
            if (weights[i].dtype() == DType::F32) products.push_back({nullptr, weights[i].dim(0), y, weights[i].data<float>()});
            else products.push_back({weights[i].data<std::uint16_t>(), weights[i].dim(0), y});
            if (!laidOut) continue;
            if (weights[i].dtype() == DType::BF16) {
                const std::int64_t N = weights[i].dim(0), K = weights[i].dim(1);
                panels[i].assign(static_cast<std::size_t>(detail::pairPanelWords(N, K)), 0xdeadbeefu);
                detail::packPairPanels(weights[i].data<std::uint16_t>(), N, K, panels[i].data());
                products.back().w = nullptr;
                products.back().packed = panels[i].data();
            }
            products.back().end = [](std::int64_t, std::int64_t rows, std::int64_t, std::int64_t count, float* v, std::int64_t ld) {
                for (std::int64_t r = 0; r < rows; ++r)
                    for (std::int64_t j = 0; j < count; ++j) v[r * ld + j] = -v[r * ld + j];
            };
        }
        detail::GemmRows rows;
        if (x.dtype() == DType::F32) rows.f32 = x.data<float>();
        else rows.bf16 = x.data<std::uint16_t>();
        detail::pairPanelGemm(rows, x.dim(0), x.dim(1), products);
        return out;
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.M) + "x" + std::to_string(c.K) + " by " + std::to_string(c.N.size()) + " weights";
        const Tensor x = randomTensor({c.M, c.K}, c.x, 31);
        std::vector<Tensor> weights, biases;
        for (std::size_t i = 0; i < c.N.size(); ++i) {
            weights.push_back(randomTensor({c.N[i], c.K}, c.w, 32 + static_cast<unsigned>(i)));
            if (c.bias) biases.push_back(randomTensor({c.N[i]}, DType::F32, 40 + static_cast<unsigned>(i)));
        }
        const auto together = run(x, weights, biases, c.y);
        const auto xv = values(x);
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const std::int64_t N = c.N[i];
            const auto wv = values(weights[i]);
            std::vector<double> ref(static_cast<std::size_t>(c.M * N));
            for (std::int64_t r = 0; r < c.M; ++r)
                for (std::int64_t j = 0; j < N; ++j) {
                    double acc = c.bias ? biases[i].at({j}) : 0.0;
                    for (std::int64_t k = 0; k < c.K; ++k) acc += xv[r * c.K + k] * wv[j * c.K + k];
                    ref[r * N + j] = acc;
                }
            expectClose(together[i], ref, c.y, what + ", weight " + std::to_string(i));
            const auto alone = run(x, {weights[i]}, c.bias ? std::vector<Tensor>{biases[i]} : std::vector<Tensor>{}, c.y);
            EXPECT_EQ(alone[0].toFloats(), together[i].toFloats()) << what << ", weight " << i << " alone";
            EXPECT_EQ(run(x, weights, biases, c.y, true)[i].toFloats(), neg(together[i]).toFloats())
                << what << ", weight " << i << " laid out once, negated at its end";
            for (const std::int64_t r : {std::int64_t{0}, c.M / 2, c.M - 1}) {
                const Tensor row = x.slice(0, r, r + 1).contiguous();
                const auto single = run(row, weights, biases, c.y);
                EXPECT_EQ(single[i].toFloats(), together[i].slice(0, r, r + 1).toFloats()) << what << ", weight " << i << ", row " << r << " alone";
            }
        }
    }
}

// The few-row products (a query's) over every remainder of their tiles: input
// rows past each multiple of 6, weight rows past each multiple of 4 and past
// the panels, depths on both sides of each 32 columns (the widened input's
// groups); bf16 and f32 inputs, a bias, alone and grouped. Every output is its
// own sum, so a row alone gives the bits it has among the others.
TEST(Kernels, FewRowProductsMatchNaiveProductOverTilesAndDepthTails) {
    struct Case {
        std::int64_t M, K, N;
        DType x;
        bool bias;
    };
    const Case cases[] = {
        {1, 1, 1, DType::BF16, false},    {5, 15, 3, DType::BF16, true},  {6, 16, 5, DType::F32, false},
        {7, 17, 9, DType::BF16, false},   {11, 31, 17, DType::F32, true}, {12, 32, 63, DType::BF16, false},
        {13, 33, 65, DType::BF16, true},  {22, 512, 70, DType::BF16, false}, {22, 1030, 33, DType::F32, false},
        {47, 63, 700, DType::BF16, false}, {48, 65, 129, DType::BF16, true},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.M) + "x" + std::to_string(c.K) + "x" + std::to_string(c.N) + " from " + std::string(dtypeName(c.x));
        const Tensor x = randomTensor({c.M, c.K}, c.x, 51), w = randomTensor({c.N, c.K}, DType::BF16, 52);
        std::optional<Tensor> b;
        if (c.bias) b = randomTensor({c.N}, DType::F32, 53);
        const auto xv = values(x), wv = values(w);
        std::vector<double> ref(static_cast<std::size_t>(c.M * c.N));
        for (std::int64_t i = 0; i < c.M; ++i)
            for (std::int64_t j = 0; j < c.N; ++j) {
                double acc = b ? b->at({j}) : 0.0;
                for (std::int64_t k = 0; k < c.K; ++k) acc += xv[i * c.K + k] * wv[j * c.K + k];
                ref[i * c.N + j] = acc;
            }
        const Tensor y = linear(x, w, b);
        expectClose(y, ref, y.dtype(), what);
        for (const std::int64_t r : {std::int64_t{0}, c.M / 2, c.M - 1})
            EXPECT_EQ(linear(x.slice(0, r, r + 1), w, b).toFloats(), y.slice(0, r, r + 1).toFloats()) << what << ", row " << r << " alone";
        if (c.x == DType::BF16 && !b) {
            const Tensor other = randomTensor({c.N + 5, c.K}, DType::BF16, 54);
            const auto grouped = linearGroup(x, {w, other});
            EXPECT_EQ(grouped[0].toFloats(), y.toFloats()) << what << ", grouped";
        }
    }
}

TEST(Kernels, LinearIsBitIdenticalAcrossThreadCounts) {
    // Widened panels, the few-row path, bf16 inputs (the oneDNN tiles where the CPU has them, few rows too with AMX),
    // and f32 weights (their tiles through sgemm or oneDNN as the shape chooses).
    struct Case {
        std::int64_t rows;
        DType x, w;
    };
    for (const Case c : {Case{300, DType::F32, DType::BF16}, Case{22, DType::F32, DType::BF16}, Case{300, DType::BF16, DType::BF16},
                         Case{22, DType::BF16, DType::BF16}, Case{300, DType::F32, DType::F32}, Case{22, DType::F32, DType::F32}}) {
        Tensor x = randomTensor({c.rows, 160}, c.x, 4), w = randomTensor({700, 160}, c.w, 5);
        auto& pool = ThreadPool::shared();
        const int original = pool.threadCount();
        pool.setThreadCount(1);
        auto one = linear(x, w).toFloats();
        pool.setThreadCount(3);
        auto three = linear(x, w).toFloats();
        pool.setThreadCount(original);
        EXPECT_EQ(one, three) << c.rows << " rows of " << dtypeName(c.x) << " by " << dtypeName(c.w);
    }
}

TEST(Kernels, ProductsStayTheSamePastTheKeptTileShapes) {
    // Every row count is a tile shape of its own (bf16 tiles, f32 tiles through
    // oneDNN): a few hundred of them push the first ones out of the kept
    // primitives and handles, and those shapes, made again, give the same bits.
    const testing::F32TilesScope scope(detail::F32Tiles::library);
    const Tensor w16 = randomTensor({64, 40}, DType::BF16, 12), w32 = randomTensor({64, 40}, DType::F32, 13);
    const Tensor x16 = randomTensor({300, 40}, DType::BF16, 14), x32 = randomTensor({300, 40}, DType::F32, 15);
    auto products = [&](std::int64_t rows) {
        return std::make_pair(linear(x16.slice(0, 0, rows), w16).toFloats(), linear(x32.slice(0, 0, rows), w32).toFloats());
    };
    std::vector<std::pair<std::vector<float>, std::vector<float>>> first;
    for (std::int64_t rows = 1; rows <= 300; ++rows) {
        auto p = products(rows);
        if (rows <= 3) first.push_back(std::move(p));
    }
    for (std::int64_t rows = 1; rows <= 3; ++rows) EXPECT_EQ(products(rows), first[rows - 1]) << rows << " rows";
}

TEST(Kernels, ProductsStayTheSameWhileTheirHandlesAreReleased) {
    // Each thread's handles on the library's tiles and its scratch are let go
    // between operations, maybe while another caller's products run (bf16 and
    // f32 tiles, a packed weight widened whole for several row blocks): those
    // make them again and give the same bits.
    const testing::F32TilesScope scope(detail::F32Tiles::library);
    const Tensor w16 = randomTensor({200, 128}, DType::BF16, 16), w32 = randomTensor({200, 128}, DType::F32, 17);
    const Tensor x16 = randomTensor({600, 128}, DType::BF16, 18), x32 = randomTensor({600, 128}, DType::F32, 19);
    const QuantizedMatrix q = quantizeAffine(w32, 4, 64);
    auto products = [&] {
        return std::vector{linear(x16, w16).toFloats(), linear(x32, w32).toFloats(),
                           quantizedMatmul(x16, q.weight, q.scales, q.biases, 4, 64).toFloats()};
    };
    const auto first = products();
    std::atomic<bool> done{false};
    std::thread releasing([&] {
        while (!done.load()) releaseProductBuffers();
    });
    for (int run = 0; run < 20; ++run) EXPECT_EQ(products(), first) << "run " << run;
    done.store(true);
    releasing.join();
}

TEST(Kernels, GroupedLinearGivesEachLinearBitForBit) {
    // Weights of several heights (panel tails, one row) read by the few-row path,
    // by f32 inputs and by more rows than it takes (a text's rows, several row blocks).
    const std::vector<Tensor> weights = {randomTensor({700, 72}, DType::BF16, 8), randomTensor({1, 72}, DType::BF16, 9),
                                         randomTensor({33, 72}, DType::BF16, 10)};
    for (const auto& [rows, type] : std::vector<std::pair<std::int64_t, DType>>{
             {22, DType::BF16}, {1, DType::BF16}, {22, DType::F32}, {60, DType::BF16}, {159, DType::BF16}, {601, DType::BF16}}) {
        const Tensor x = randomTensor({1, rows, 72}, type, 11);
        const auto grouped = linearGroup(x, weights);
        ASSERT_EQ(grouped.size(), weights.size());
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const Tensor single = linear(x, weights[i]);
            EXPECT_EQ(grouped[i].shape(), single.shape()) << rows << " rows, weight " << i;
            EXPECT_EQ(grouped[i].dtype(), single.dtype()) << rows << " rows, weight " << i;
            EXPECT_EQ(grouped[i].toFloats(), single.toFloats()) << rows << " rows, weight " << i;
        }
    }
}

TEST(Kernels, BatchedMatmulBroadcastsBatches) {
    // Small batches, and row blocks with a tail of rows over a wide right side.
    struct Case {
        Shape a, b;
    };
    for (const Case& c : {Case{{2, 3, 4, 5}, {3, 5, 6}}, Case{{1, 400, 70}, {1, 70, 300}}}) {
        const std::int64_t M = c.a[c.a.size() - 2], K = c.a.back(), N = c.b.back();
        const std::int64_t batchA = elementCount(c.a) / (M * K), batchB = elementCount(c.b) / (K * N);
        Tensor a = randomTensor(c.a, DType::F32, 6), b = randomTensor(c.b, DType::BF16, 7);
        auto av = values(a), bv = values(b);
        std::vector<double> ref;
        for (std::int64_t p = 0; p < batchA; ++p)
            for (std::int64_t i = 0; i < M; ++i)
                for (std::int64_t j = 0; j < N; ++j) {
                    double acc = 0;
                    for (std::int64_t k = 0; k < K; ++k) acc += av[(p * M + i) * K + k] * bv[((p % batchB) * K + k) * N + j];
                    ref.push_back(acc);
                }
        for (const auto tiles : testing::kF32TileChoices) {
            const testing::F32TilesScope scope(tiles);
            const std::string what = "matmul " + shapeString(c.a) + " @ " + shapeString(c.b) + ", " + testing::f32TilesName(tiles);
            Tensor y = matmul(a, b);
            Shape expect = c.a;
            expect.back() = N;
            ASSERT_EQ(y.shape(), expect) << what;
            expectClose(y, ref, DType::F32, what);
        }
    }
    // A transposed view multiplies like its copy.
    Tensor b = randomTensor({3, 5, 6}, DType::BF16, 7);
    Tensor t = randomTensor({5, 4}, DType::F32, 8);
    EXPECT_EQ(matmul(t.transpose({1, 0}), b.slice(0, 0, 1).squeeze(0)).toFloats(),
              matmul(t.transpose({1, 0}).contiguous(), b.slice(0, 0, 1).squeeze(0)).toFloats());
}

// ---- attention ----

// The masks a case runs under: none, a pattern over [Lq, Lk] shared by the
// batch, or the key padding of a padded batch ([B, 1, 1, Lk]: sequence b has
// Lk - 37 b real keys, at least one).
enum class Masking { none, pattern, padding };

struct AttentionCase {
    std::int64_t B, h, g, Lq, Lk, d;
    std::optional<std::int64_t> window;
    Masking mask;
    DType type;
    float scale;
};

std::int64_t realKeys(const AttentionCase& c, std::int64_t b) { return std::max<std::int64_t>(1, c.Lk - 37 * b); }

std::vector<double> naiveAttention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionCase& c,
                                   const std::optional<Tensor>& mask) {
    auto qv = values(q), kv = values(k), vv = values(v);
    std::vector<double> out(c.B * c.h * c.Lq * c.d, 0.0);
    for (std::int64_t b = 0; b < c.B; ++b)
        for (std::int64_t hd = 0; hd < c.h; ++hd) {
            const std::int64_t kh = hd / (c.h / c.g);
            for (std::int64_t i = 0; i < c.Lq; ++i) {
                std::vector<double> s(c.Lk, -INFINITY);
                double m = -INFINITY;
                for (std::int64_t j = 0; j < c.Lk; ++j) {
                    if (c.window && std::llabs(i - j) > *c.window) continue;
                    if (c.mask == Masking::pattern && mask->at({0, 0, i, j}) == 0) continue;
                    if (c.mask == Masking::padding && j >= realKeys(c, b)) continue;
                    double acc = 0;
                    for (std::int64_t x = 0; x < c.d; ++x)
                        acc += qv[((b * c.h + hd) * c.Lq + i) * c.d + x] * kv[((b * c.g + kh) * c.Lk + j) * c.d + x];
                    s[j] = acc * c.scale;
                    m = std::max(m, s[j]);
                }
                if (m == -INFINITY) continue;
                double total = 0;
                for (auto& e : s) total += (e = std::exp(e - m));
                for (std::int64_t j = 0; j < c.Lk; ++j)
                    for (std::int64_t x = 0; x < c.d; ++x)
                        out[((b * c.h + hd) * c.Lq + i) * c.d + x] += s[j] / total * vv[((b * c.g + kh) * c.Lk + j) * c.d + x];
            }
        }
    return out;
}

TEST(Kernels, AttentionMatchesNaiveSoftmax) {
    const AttentionCase cases[] = {
        {1, 1, 1, 1, 1, 64, std::nullopt, Masking::none, DType::F32, 1.0f},      // L = 1
        {2, 4, 2, 7, 7, 64, std::nullopt, Masking::none, DType::F32, 0.125f},     // GQA g = 2, odd L
        {1, 4, 1, 9, 9, 72, std::nullopt, Masking::pattern, DType::F32, 1.0f},    // g = 1, width 72, bool mask
        {1, 2, 2, 6, 6, 256, 4, Masking::none, DType::BF16, 0.0625f},             // L = W + 2, width 256
        {1, 4, 2, 5, 5, 256, 4, Masking::none, DType::F32, 1.0f},                 // L = W + 1
        {1, 4, 1, 3, 3, 512, std::nullopt, Masking::none, DType::BF16, 0.05f},    // width 512
        {1, 1, 1, 1024, 1024, 64, 512, Masking::none, DType::F32, 0.125f},        // query 0 sees key 512, not 513
        {1, 2, 1, 300, 300, 64, 40, Masking::pattern, DType::F32, 0.2f},          // window and mask together
        {1, 2, 2, 5, 700, 64, std::nullopt, Masking::none, DType::F32, 0.1f},     // Lq != Lk
        // Padded batches as the runtime forms them: the text shapes, a key
        // block that is all padding for the shortest, and an odd length.
        {4, 4, 2, 159, 159, 256, 512, Masking::padding, DType::BF16, 1.0f},
        {3, 4, 1, 301, 301, 512, std::nullopt, Masking::padding, DType::BF16, 1.0f},
        {2, 2, 2, 39, 39, 72, std::nullopt, Masking::padding, DType::F32, 0.3f},
        // The vision tower's heads over two frames (row and key tails of the
        // register tiles), and a key block past the first with a width of 80.
        {2, 12, 12, 150, 150, 64, std::nullopt, Masking::none, DType::BF16, 1.0f},
        {1, 2, 2, 73, 257, 80, std::nullopt, Masking::none, DType::F32, 0.5f},
    };
    for (const auto& c : cases) {
        Tensor q = randomTensor({c.B, c.h, c.Lq, c.d}, c.type, 10);
        Tensor k = randomTensor({c.B, c.g, c.Lk, c.d}, c.type, 11);
        Tensor v = randomTensor({c.B, c.g, c.Lk, c.d}, c.type, 12);
        std::optional<Tensor> mask;
        if (c.mask == Masking::pattern) {
            std::vector<std::int32_t> m(c.Lq * c.Lk);
            for (std::int64_t i = 0; i < c.Lq; ++i)
                for (std::int64_t j = 0; j < c.Lk; ++j) m[i * c.Lk + j] = (i * 7 + j * 3) % 5 != 0 || i == j;
            mask = Tensor::fromInts({1, 1, c.Lq, c.Lk}, m, DType::Bool);
        } else if (c.mask == Masking::padding) {
            std::vector<std::int32_t> m(c.B * c.Lk);
            for (std::int64_t b = 0; b < c.B; ++b)
                for (std::int64_t j = 0; j < c.Lk; ++j) m[b * c.Lk + j] = j < realKeys(c, b);
            mask = Tensor::fromInts({c.B, 1, 1, c.Lk}, m, DType::Bool);
        }
        const std::vector<double> ref = naiveAttention(q, k, v, c, mask);
        for (const auto tiles : testing::kF32TileChoices) {
            const testing::F32TilesScope scope(tiles);
            const std::string what = "attention L=" + std::to_string(c.Lq) + " d=" + std::to_string(c.d) + " g=" + std::to_string(c.g) + ", " +
                                     testing::f32TilesName(tiles);
            Tensor y = attention(q, k, v, {c.scale, mask, c.window});
            EXPECT_EQ(y.dtype(), c.type) << what;
            expectClose(y, ref, c.type, what);
            EXPECT_EQ(attention(q, k, v, {c.scale, mask, c.window}).toFloats(), y.toFloats()) << what << ": repeat";
            // Token-major: the same values as [B, Lq, h, d].
            const Tensor t = attention(q, k, v, {c.scale, mask, c.window, true});
            ASSERT_EQ(t.shape(), (Shape{c.B, c.Lq, c.h, c.d})) << what;
            EXPECT_EQ(t.toFloats(), y.transpose({0, 2, 1, 3}).contiguous().toFloats()) << what << ": token-major";
        }
    }
}

// A batch relies on these: a query row gives the same bits whichever rows it
// is computed with, and keys that a mask only pads on change nothing.
TEST(Kernels, AttentionRowsIgnoreTheirNeighboursAndPaddedKeys) {
    if (!detail::attentionTilesAvailable()) GTEST_SKIP() << "the library's tiles promise no such bits";
    struct Case {
        std::int64_t h, g, L, d;
        std::optional<std::int64_t> window;
        DType type;
        bool negative = false;  // every score below 0, so keys that only pad a panel (scoring 0) would win a max
    } cases[] = {{12, 12, 150, 64, std::nullopt, DType::BF16},  // a frame's patches
                 {4, 2, 159, 256, 512, DType::BF16},             // a text chunk's local layer
                 {4, 1, 301, 512, std::nullopt, DType::BF16},    // and global layer, past one key block
                 {2, 2, 37, 72, 5, DType::F32},
                 {2, 2, 150, 64, std::nullopt, DType::F32, true}};
    for (const auto& c : cases) {
        const std::string what = "h=" + std::to_string(c.h) + " L=" + std::to_string(c.L) + " d=" + std::to_string(c.d);
        const Tensor q = randomTensor({1, c.h, c.L, c.d}, c.type, 21, c.negative ? 0.1 : -1, 1),
                     k = randomTensor({1, c.g, c.L, c.d}, c.type, 22, -1, c.negative ? -0.1 : 1),
                     v = randomTensor({1, c.g, c.L, c.d}, c.type, 23);
        const AttentionOptions plain{1.0f, std::nullopt, c.window};
        const Tensor all = attention(q, k, v, plain);
        for (std::int64_t i : {std::int64_t{0}, c.L / 2, c.L - 1}) {
            // Row i alone, and, where a window follows the row's position, with the rows before it.
            if (!c.window)
                EXPECT_EQ(attention(q.slice(2, i, i + 1).contiguous(), k, v, plain).toFloats(), all.slice(2, i, i + 1).contiguous().toFloats())
                    << what << ": row " << i;
            const Tensor first = attention(q.slice(2, 0, i + 1).contiguous(), k, v, plain);
            EXPECT_EQ(first.slice(2, i, i + 1).contiguous().toFloats(), all.slice(2, i, i + 1).contiguous().toFloats()) << what << ": rows to " << i;
        }
        // 200 keys more, masked off: another sequence's length in a padded batch.
        const std::int64_t P = 200;
        const Tensor kp = concat({k, randomTensor({1, c.g, P, c.d}, c.type, 24)}, 2), vp = concat({v, randomTensor({1, c.g, P, c.d}, c.type, 25)}, 2);
        std::vector<std::int32_t> keep(c.L + P);
        for (std::int64_t j = 0; j < c.L + P; ++j) keep[j] = j < c.L;
        const Tensor qp = concat({q, randomTensor({1, c.h, P, c.d}, c.type, 26)}, 2);
        const Tensor padded = attention(qp, kp, vp, {1.0f, Tensor::fromInts({1, 1, 1, c.L + P}, keep, DType::Bool), c.window});
        EXPECT_EQ(padded.slice(2, 0, c.L).contiguous().toFloats(), all.toFloats()) << what << ": padded keys";
    }
}

TEST(Kernels, AttentionWindowEdgeAndEmptyRows) {
    // One-hot values make the attended set visible: query 0 of L = 1024, W = 512 sees key 512, not 513.
    const std::int64_t L = 1024, d = 64;
    Tensor q = Tensor::zeros(DType::F32, {1, 1, L, d});
    Tensor k = Tensor::zeros(DType::F32, {1, 1, L, d});
    std::vector<float> vv(L * d, 0.0f);
    vv[512 * d + 0] = 1.0f;
    vv[513 * d + 1] = 1.0f;
    Tensor v = Tensor::fromFloats({1, 1, L, d}, vv);
    Tensor y = attention(q, k, v, {1.0f, std::nullopt, 512});
    EXPECT_NEAR(y.at({0, 0, 0, 0}), 1.0 / 513, 1e-7);
    EXPECT_EQ(y.at({0, 0, 0, 1}), 0.0);
    // A row that may attend to nothing yields zeros, not NaN.
    Tensor none = Tensor::zeros(DType::Bool, {1, 1, L, L});
    EXPECT_EQ(attention(q, k, v, {1.0f, none, std::nullopt}).at({0, 0, 5, 0}), 0.0);
    // An all-true mask is the same as no mask.
    Tensor all = Tensor::full(DType::Bool, {1, 1, 1, 1}, 1);
    Tensor qq = randomTensor({1, 2, 9, 8}, DType::F32, 1), kk = randomTensor({1, 2, 9, 8}, DType::F32, 2);
    EXPECT_EQ(attention(qq, kk, kk, {1.0f, all, std::nullopt}).toFloats(), attention(qq, kk, kk, {}).toFloats());
}

// ---- norms, softmax, element-wise ----

TEST(Kernels, NormsMatchReferenceAndKeepZeros) {
    struct Case {
        Shape shape;
        DType type;
        bool weighted, layer;
    };
    const Case cases[] = {{{3, 7}, DType::F32, true, false}, {{2, 2, 256}, DType::BF16, true, false},
                          {{5, 64}, DType::F32, false, false}, {{4, 33}, DType::F32, true, true},
                          {{4, 32}, DType::BF16, true, true}};
    for (const auto& c : cases) {
        Tensor x = randomTensor(c.shape, c.type, 20, -3, 3);
        Tensor w = randomTensor({c.shape.back()}, c.type, 21, 0.5, 2);
        const float eps = 1e-6f;
        auto xv = values(x), wv = values(w);
        const std::int64_t D = c.shape.back();
        std::vector<double> ref(xv.size());
        for (std::size_t r = 0; r < xv.size() / D; ++r) {
            double mean = 0, sq = 0;
            if (c.layer)
                for (std::int64_t i = 0; i < D; ++i) mean += xv[r * D + i] / D;
            for (std::int64_t i = 0; i < D; ++i) sq += (xv[r * D + i] - mean) * (xv[r * D + i] - mean) / D;
            for (std::int64_t i = 0; i < D; ++i)
                ref[r * D + i] = (xv[r * D + i] - mean) / std::sqrt(sq + eps) * (c.weighted ? wv[i] : 1.0);
        }
        Tensor y = c.layer ? layerNorm(x, w, eps) : (c.weighted ? rmsNorm(x, w, eps) : rmsNorm(x, eps));
        EXPECT_EQ(y.dtype(), c.type);
        expectClose(y, ref, c.type, "norm " + shapeString(c.shape));
        // Zero input stays zero (eps keeps the divisor finite).
        Tensor z = Tensor::zeros(c.type, c.shape);
        Tensor yz = c.layer ? layerNorm(z, w, eps) : rmsNorm(z, w, eps);
        for (float f : yz.toFloats()) ASSERT_EQ(f, 0.0f);
    }
}

// The value as a tensor of type t holds it.
double roundedTo(DType t, double v) { return t == DType::BF16 ? double(bf16ToFloat(floatToBf16(float(v)))) : double(float(v)); }

TEST(Kernels, FusedNormAndActivationMatchReferenceAndTheKernelsTheyJoin) {
    struct Case {
        Shape shape;
        DType residual, x;
    };
    // Odd widths and row counts, the text encoder's rows, and mixed types (the result is the sum's type).
    const Case cases[] = {{{3, 7}, DType::F32, DType::F32}, {{2, 5, 256}, DType::BF16, DType::BF16},
                          {{159, 512}, DType::BF16, DType::BF16}, {{4, 2048}, DType::BF16, DType::BF16},
                          {{1, 33}, DType::F32, DType::BF16}, {{6, 1}, DType::BF16, DType::F32}};
    const float eps = 1e-6f;
    for (const auto& c : cases) {
        const std::string what = shapeString(c.shape) + " " + std::string(dtypeName(c.residual)) + "+" + std::string(dtypeName(c.x));
        const std::int64_t D = c.shape.back();
        Tensor r = randomTensor(c.shape, c.residual, 22, -4, 4), x = randomTensor(c.shape, c.x, 23, -3, 3);
        Tensor w = randomTensor({D}, c.x, 24, 0.5, 2);
        const DType out = c.residual == DType::F32 || c.x == DType::F32 ? DType::F32 : DType::BF16;
        auto rv = values(r), xv = values(x), wv = values(w);
        // residual + norm(x), the norm held in x's type first.
        std::vector<double> ref(xv.size());
        for (std::size_t row = 0; row < xv.size() / D; ++row) {
            double sq = 0;
            for (std::int64_t i = 0; i < D; ++i) sq += xv[row * D + i] * xv[row * D + i] / D;
            for (std::int64_t i = 0; i < D; ++i)
                ref[row * D + i] = rv[row * D + i] + roundedTo(c.x, xv[row * D + i] / std::sqrt(sq + eps) * wv[i]);
        }
        const Tensor y = addRmsNorm(r, x, w, eps);
        EXPECT_EQ(y.dtype(), out) << what;
        expectClose(y, ref, out, "addRmsNorm " + what);
        EXPECT_EQ(y.toFloats(), add(r, rmsNorm(x, w, eps)).toFloats()) << "addRmsNorm " << what << ": the two kernels' bits";

        // gelu(gate) * up, the activation held in the gate's type first.
        Tensor gate = randomTensor(c.shape, c.x, 25, -6, 6), up = randomTensor(c.shape, c.residual, 26, -2, 2);
        auto gv = values(gate), uv = values(up);
        std::vector<double> act(gv.size());
        for (std::size_t i = 0; i < gv.size(); ++i) {
            const double z = gv[i];
            act[i] = roundedTo(c.x, 0.5 * z * (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (z + 0.044715 * z * z * z)))) * uv[i];
        }
        const Tensor a = geluTanhMul(gate, up);
        EXPECT_EQ(a.dtype(), out) << what;
        expectClose(a, act, out, "geluTanhMul " + what);
        EXPECT_EQ(a.toFloats(), mul(geluTanh(gate), up).toFloats()) << "geluTanhMul " << what << ": the two kernels' bits";
    }
    // Shapes the one-pass forms do not take still give the two kernels' result.
    Tensor g = randomTensor({4, 3}, DType::BF16, 27), u = randomTensor({4, 1}, DType::BF16, 28);
    EXPECT_EQ(geluTanhMul(g, u).toFloats(), mul(geluTanh(g), u).toFloats());
    Tensor r = randomTensor({1, 3}, DType::BF16, 29), x = randomTensor({4, 3}, DType::BF16, 30), w = randomTensor({3}, DType::BF16, 31);
    EXPECT_EQ(addRmsNorm(r, x, w, eps).toFloats(), add(r, rmsNorm(x, w, eps)).toFloats());
    EXPECT_THROW(addRmsNorm(x, x, Tensor::full(DType::F32, {4}, 1), eps), std::invalid_argument);
}

// The kernels that also widen their result for the products that read it: the
// result, and every product of it, has the bits of the kernels one by one.
TEST(Kernels, ProductInputsMadeByTheirKernelsGiveTheKernelsBits) {
    struct Case {
        std::int64_t rows, K;
        DType type;
    };
    // Few rows (the products widen nothing), a text's rows, several row blocks,
    // an odd width, and f32 (the kernels one by one).
    const Case cases[] = {{22, 64, DType::BF16}, {159, 512, DType::BF16}, {601, 96, DType::BF16}, {75, 37, DType::BF16}, {80, 48, DType::F32}};
    const float eps = 1e-6f;
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.K) + " " + std::string(dtypeName(c.type));
        const Shape shape{1, c.rows, c.K};
        const Tensor x = randomTensor(shape, c.type, 41, -3, 3), r = randomTensor(shape, c.type, 42, -4, 4);
        const Tensor gate = randomTensor(shape, c.type, 43, -6, 6), up = randomTensor(shape, c.type, 44, -2, 2);
        const Tensor w = randomTensor({c.K}, c.type, 45, 0.5, 2), next = randomTensor({c.K}, c.type, 46, 0.5, 2);
        const Tensor scale = Tensor::full(c.type, {1}, 0.8125);
        const std::vector<Tensor> weights = {randomTensor({70, c.K}, DType::BF16, 47), randomTensor({33, c.K}, DType::BF16, 48)};
        const bool widens = c.type == DType::BF16 && detail::productsWidenRows(c.rows, c.K);
        auto expectSame = [&](const ProductInput& made, const Tensor& kernels, const std::string& kernel) {
            EXPECT_EQ(made.values.dtype(), kernels.dtype()) << kernel << " " << what;
            EXPECT_EQ(made.values.toFloats(), kernels.toFloats()) << kernel << " " << what;
            EXPECT_EQ(made.widened.numel() > 0, widens) << kernel << " " << what;
            const auto fromMade = linearGroup(made, weights), fromKernels = linearGroup(kernels, weights);
            for (std::size_t i = 0; i < weights.size(); ++i)
                EXPECT_EQ(fromMade[i].toFloats(), fromKernels[i].toFloats()) << kernel << " " << what << ", product " << i;
        };
        expectSame(rmsNormForProducts(x, w, eps), rmsNorm(x, w, eps), "rmsNorm");
        expectSame(geluTanhMulForProducts(gate, up), geluTanhMul(gate, up), "geluTanhMul");
        const NormedSum plain = addRmsNormForProducts(r, x, w, eps, std::nullopt, std::nullopt, 0);
        EXPECT_EQ(plain.sum.toFloats(), addRmsNorm(r, x, w, eps).toFloats()) << what;
        expectSame(plain.next, addRmsNorm(r, x, w, eps), "addRmsNorm");
        const NormedSum scaled = addRmsNormForProducts(r, x, w, eps, scale, next, 1e-5f);
        const Tensor sum = mul(addRmsNorm(r, x, w, eps), scale);
        EXPECT_EQ(scaled.sum.dtype(), sum.dtype()) << what;
        EXPECT_EQ(scaled.sum.toFloats(), sum.toFloats()) << what;
        expectSame(scaled.next, rmsNorm(sum, next, 1e-5f), "scaled sum's norm");
        // A sum no product reads: the same values, nothing widened.
        const NormedSum sumOnly = addRmsNormForProducts(r, x, w, eps, scale, std::nullopt, 0, false);
        EXPECT_EQ(sumOnly.sum.toFloats(), sum.toFloats()) << what;
        EXPECT_EQ(sumOnly.next.values.toFloats(), sum.toFloats()) << what;
        EXPECT_EQ(sumOnly.next.widened.numel(), 0) << what;
    }
    // A scale of a wider type widens the sum, as mul() does.
    const Tensor x = randomTensor({3, 8}, DType::BF16, 49), w = randomTensor({8}, DType::BF16, 50);
    const NormedSum wide = addRmsNormForProducts(x, x, w, eps, Tensor::full(DType::F32, {1}, 0.5), std::nullopt, 0);
    EXPECT_EQ(wide.sum.dtype(), DType::F32);
    EXPECT_EQ(wide.sum.toFloats(), mul(addRmsNorm(x, x, w, eps), Tensor::full(DType::F32, {1}, 0.5)).toFloats());
}

// The product's inputs and results pass through the vector row loops: each
// must give the scalar definition's bits, NaN, ties and tails included.
TEST(Kernels, RowLoopsGiveTheScalarBits) {
    std::vector<float> special = {0.0f, -0.0f, 1.0f, -1.5f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), 1e-40f};
    for (const std::uint32_t bits : {0x7fc00000u, 0x7f800001u, 0xffa00000u,  // quiet, signalling and negative NaN
                                     0x3f808000u, 0x3f818000u, 0x3f808001u, 0xbf817fffu, 0x7f7f8000u}) {  // ties to even, near ties
        float f;
        std::memcpy(&f, &bits, 4);
        special.push_back(f);
    }
    const auto sameBits = [](const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    for (const std::int64_t n : {1, 15, 16, 17, 33, 512, 517}) {
        const std::string what = "width " + std::to_string(n);
        std::vector<float> a = randomTensor({n}, DType::F32, 61, -40, 40).toFloats(), b = randomTensor({n}, DType::F32, 62, -3, 3).toFloats();
        for (std::size_t i = 0; i < special.size() && i < a.size(); ++i) a[(i * 7) % a.size()] = special[i];
        const std::vector<float> w = randomTensor({n}, DType::F32, 63, 0.5, 2).toFloats();
        std::vector<std::uint16_t> halves(a.size()), expectHalves(a.size());
        std::vector<float> widened(a.size()), expectWidened(a.size());
        detail::narrowToBf16(a.data(), n, halves.data());
        for (std::size_t i = 0; i < a.size(); ++i) expectHalves[i] = floatToBf16(a[i]);
        EXPECT_EQ(halves, expectHalves) << what;
        detail::widenBf16(halves.data(), n, widened.data());
        for (std::size_t i = 0; i < a.size(); ++i) expectWidened[i] = bf16ToFloat(halves[i]);
        EXPECT_TRUE(sameBits(widened, expectWidened)) << what;
        std::vector<float> rounded = a;
        detail::roundToBf16(rounded.data(), n);
        EXPECT_TRUE(sameBits(rounded, expectWidened)) << what;

        for (const bool weighted : {false, true}) {
            std::vector<float> got(a.size()), expect(a.size());
            detail::scaleRow(a.data(), n, 0.25f, 0.3f, weighted ? w.data() : nullptr, got.data());
            for (std::size_t i = 0; i < a.size(); ++i) expect[i] = (a[i] - 0.25f) * 0.3f * (weighted ? w[i] : 1.0f);
            EXPECT_TRUE(sameBits(got, expect)) << what << (weighted ? ", weighted" : "");
        }
        const float s = 0.8125f;
        for (const bool bf16 : {false, true})
            for (const float* scale : {static_cast<const float*>(nullptr), &s}) {
                std::vector<float> got = a, expect = a;
                detail::addRows(got.data(), b.data(), n, bf16, scale);
                const auto round = [&](float v) { return bf16 ? bf16ToFloat(floatToBf16(v)) : v; };
                for (std::size_t i = 0; i < a.size(); ++i) {
                    expect[i] = round(a[i] + b[i]);
                    if (scale) expect[i] = round(expect[i] * s);
                }
                EXPECT_TRUE(sameBits(got, expect)) << what << (bf16 ? ", bf16" : "") << (scale ? ", scaled" : "");
            }
        for (const bool roundA : {false, true}) {
            std::vector<float> got(a.size()), expect(a.size());
            detail::mulRows(a.data(), b.data(), n, roundA, got.data());
            for (std::size_t i = 0; i < a.size(); ++i) expect[i] = (roundA ? bf16ToFloat(floatToBf16(a[i])) : a[i]) * b[i];
            EXPECT_TRUE(sameBits(got, expect)) << what << (roundA ? ", rounded" : "");
        }
    }
}

// gelu(x G^T) * (x U^T) made in the products' tiles against a naive double
// product and against the kernels one by one, bit for bit: a text's rows (one
// row block, panels packed per task), several row blocks (weights packed
// whole), a query's few rows (not joined), odd widths and tail panels.
TEST(Kernels, ActivationOfJoinedProductsMatchesNaiveAndTheKernelsBits) {
    struct Case {
        std::int64_t rows, K, N;
    };
    const Case cases[] = {{22, 64, 96}, {159, 512, 2048}, {601, 96, 70}, {159, 37, 75}, {300, 64, 33}};
    const float eps = 1e-6f;
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.K) + "x" + std::to_string(c.N);
        const Tensor x = randomTensor({1, c.rows, c.K}, DType::BF16, 71, -2, 2), norm = randomTensor({c.K}, DType::BF16, 72, 0.5, 1.5);
        const Tensor g = randomTensor({c.N, c.K}, DType::BF16, 73, -0.3, 0.3), u = randomTensor({c.N, c.K}, DType::BF16, 74, -0.3, 0.3);
        const Tensor down = randomTensor({40, c.N}, DType::BF16, 75);
        const ProductInput normed = rmsNormForProducts(x, norm, eps);
        const auto gateUp = linearGroup(normed.values, {g, u});
        const ProductInput kernels = geluTanhMulForProducts(gateUp[0], gateUp[1]);

        const auto xv = values(normed.values), gv = values(g), uv = values(u);
        std::vector<double> ref(static_cast<std::size_t>(c.rows * c.N));
        for (std::int64_t i = 0; i < c.rows; ++i)
            for (std::int64_t j = 0; j < c.N; ++j) {
                double a = 0, b = 0;
                for (std::int64_t k = 0; k < c.K; ++k) a += xv[i * c.K + k] * gv[j * c.K + k], b += xv[i * c.K + k] * uv[j * c.K + k];
                // The reference's own roundings: both products, the activation and its product.
                const auto bf16 = [](double v) { return static_cast<double>(bf16ToFloat(floatToBf16(static_cast<float>(v)))); };
                a = bf16(a), b = bf16(b);
                ref[i * c.N + j] = bf16(bf16(0.5 * a * (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (a + 0.044715 * a * a * a)))) * b);
            }
        // A sum in f32 rather than double may round either product the other
        // way: a bf16 step each, so within four of them, where one wrong
        // column or row is far off.
        const auto expectNear = [&](const Tensor& got, const std::string& how) {
            const auto gv = got.toFloats();
            double scale = 0;
            for (const double r : ref) scale = std::max(scale, std::fabs(r));
            for (std::size_t i = 0; i < ref.size(); ++i)
                if (std::fabs(gv[i] - ref[i]) > 4.0 / 256 * std::max(std::fabs(ref[i]), scale * 1e-2)) {
                    ADD_FAILURE() << how << ": element " << i << " is " << gv[i] << ", reference " << ref[i];
                    return;
                }
        };
        // Widened by the norm before it, or by the products themselves.
        for (const ProductInput& in : {normed, ProductInput{normed.values, {}}}) {
            const std::string how = what + (in.widened.numel() > 0 ? ", input widened ahead" : ", input as values");
            const ProductInput joined = linearGeluTanhMul(in, g, u);
            expectNear(joined.values, how);
            EXPECT_EQ(joined.values.shape(), kernels.values.shape()) << how;
            EXPECT_EQ(joined.values.toFloats(), kernels.values.toFloats()) << how;
            EXPECT_EQ(joined.widened.numel(), kernels.widened.numel()) << how;
            EXPECT_EQ(linearGroup(joined, {down})[0].toFloats(), linearGroup(kernels, {down})[0].toFloats()) << how << ", the next product";
        }
        // The second factor given as rows: contiguous, or a slice's evenly spaced rows.
        const Tensor rows = randomTensor({1, c.rows, 3, c.N}, DType::BF16, 76, -2, 2);
        const Tensor slice = rows.slice(2, 1, 2), up = slice.reshape({1, c.rows, c.N});
        const ProductInput byKernels = geluTanhMulForProducts(gateUp[0], up);
        for (const Tensor& given : {up, slice}) {
            const std::string how = what + (given.isContiguous() ? ", rows given" : ", a slice's rows given");
            const ProductInput joined = linearGeluTanhMulBy(normed, g, given);
            EXPECT_EQ(joined.values.shape(), byKernels.values.shape()) << how;
            EXPECT_EQ(joined.values.toFloats(), byKernels.values.toFloats()) << how;
            EXPECT_EQ(linearGroup(joined, {down})[0].toFloats(), linearGroup(byKernels, {down})[0].toFloats()) << how << ", the next product";
        }
    }
}

// Attention writing its token-major rows widened for the output projection:
// the projection gives the bits it gives reading the stored rows. Heads of
// odd width start columns inside a pair; a query's few rows widen nothing.
TEST(Kernels, AttentionRowsWidenedForTheOutputProjectionGiveItsBits) {
    struct Case {
        std::int64_t B, h, g, L, d;
        std::optional<std::int64_t> window;
    };
    const Case cases[] = {{1, 4, 2, 159, 256, std::nullopt}, {3, 2, 1, 201, 64, 50}, {2, 3, 3, 80, 37, std::nullopt}, {1, 4, 2, 22, 32, std::nullopt}};
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.B) + "x" + std::to_string(c.h) + "x" + std::to_string(c.L) + "x" + std::to_string(c.d);
        const Tensor q = randomTensor({c.B, c.h, c.L, c.d}, DType::BF16, 81), k = randomTensor({c.B, c.g, c.L, c.d}, DType::BF16, 82);
        const Tensor v = randomTensor({c.B, c.g, c.L, c.d}, DType::BF16, 83), w = randomTensor({40, c.h * c.d}, DType::BF16, 84);
        Tensor widened = detail::pairRowsBuffer(DType::BF16, {c.B, c.L, c.h * c.d});
        EXPECT_EQ(widened.numel() > 0, c.B * c.L > 48) << what;
        AttentionOptions options;
        options.window = c.window;
        options.tokenMajor = true;
        options.outType = DType::BF16;
        options.widened = widened.numel() > 0 ? widened.data<float>() : nullptr;
        const Tensor o = attention(q, k, v, options).reshape({c.B, c.L, c.h * c.d});
        AttentionOptions plain = options;
        plain.widened = nullptr;
        EXPECT_EQ(o.toFloats(), attention(q, k, v, plain).reshape({c.B, c.L, c.h * c.d}).toFloats()) << what;
        EXPECT_EQ(linearGroup(ProductInput{o, widened}, {w})[0].toFloats(), linearGroup(o, {w})[0].toFloats()) << what;
    }
}

TEST(Kernels, SoftmaxAndReductions) {
    Tensor x = randomTensor({3, 11}, DType::F32, 30, -20, 20);
    auto xv = values(x);
    std::vector<double> soft, sums, means, maxes;
    for (int r = 0; r < 3; ++r) {
        double m = -INFINITY, t = 0, s = 0;
        for (int i = 0; i < 11; ++i) m = std::max(m, xv[r * 11 + i]), s += xv[r * 11 + i];
        for (int i = 0; i < 11; ++i) t += std::exp(xv[r * 11 + i] - m);
        for (int i = 0; i < 11; ++i) soft.push_back(std::exp(xv[r * 11 + i] - m) / t);
        sums.push_back(s), means.push_back(s / 11), maxes.push_back(m);
    }
    expectClose(softmax(x), soft, DType::F32, "softmax");
    expectClose(sum(x, -1), sums, DType::F32, "sum");
    expectClose(mean(x, 1, true), means, DType::F32, "mean");
    expectClose(max(x, 1), maxes, DType::F32, "max");
    EXPECT_EQ(mean(x, 1, true).shape(), (Shape{3, 1}));
    // Over a middle axis.
    Tensor y = randomTensor({2, 3, 4}, DType::F32, 31);
    auto yv = values(y);
    std::vector<double> mid;
    for (int a = 0; a < 2; ++a)
        for (int c = 0; c < 4; ++c) mid.push_back(yv[(a * 3 + 0) * 4 + c] + yv[(a * 3 + 1) * 4 + c] + yv[(a * 3 + 2) * 4 + c]);
    expectClose(sum(y, 1), mid, DType::F32, "sum axis 1");
    EXPECT_TRUE(allFinite(y));
    EXPECT_FALSE(allFinite(Tensor::fromFloats({2}, std::vector<float>{1, NAN}, DType::BF16)));
    EXPECT_FALSE(allFinite(Tensor::fromFloats({2}, std::vector<float>{1, -INFINITY})));
}

TEST(Kernels, ElementwiseMatchesScalarMaths) {
    using Fn = Tensor (*)(const Tensor&);
    struct Case {
        const char* name;
        Fn fn;
        double (*ref)(double);
    };
    const Case cases[] = {
        {"exp", exp, [](double v) { return std::exp(v); }},
        {"tanh", tanh, [](double v) { return std::tanh(v); }},
        {"sin", sin, [](double v) { return std::sin(v); }},
        {"cos", cos, [](double v) { return std::cos(v); }},
        {"abs", abs, [](double v) { return std::fabs(v); }},
        {"sigmoid", sigmoid, [](double v) { return 1 / (1 + std::exp(-v)); }},
        {"softplus", softplus, [](double v) { return std::log1p(std::exp(v)); }},
        {"silu", silu, [](double v) { return v / (1 + std::exp(-v)); }},
        {"relu", relu, [](double v) { return v > 0 ? v : 0.0; }},
        {"gelu", geluTanh, [](double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (v + 0.044715 * v * v * v))); }},
    };
    for (DType t : {DType::F32, DType::BF16}) {
        Tensor x = randomTensor({5, 13}, t, 40, -6, 6);
        for (const auto& c : cases) {
            std::vector<double> ref;
            for (double v : values(x)) ref.push_back(c.ref(v));
            Tensor y = c.fn(x);
            EXPECT_EQ(y.dtype(), t) << c.name;
            expectClose(y, ref, t, c.name);
        }
    }
    Tensor pos = randomTensor({40}, DType::F32, 41, 0.1f, 9);
    std::vector<double> lg, sq, rs;
    for (double v : values(pos)) lg.push_back(std::log(v)), sq.push_back(std::sqrt(v)), rs.push_back(1 / std::sqrt(v));
    expectClose(log(pos), lg, DType::F32, "log");
    expectClose(sqrt(pos), sq, DType::F32, "sqrt");
    expectClose(rsqrt(pos), rs, DType::F32, "rsqrt");
    // Softplus stays finite far from zero.
    auto big = softplus(Tensor::fromFloats({2}, std::vector<float>{200, -200})).toFloats();
    EXPECT_FLOAT_EQ(big[0], 200.0f);
    EXPECT_GE(big[1], 0.0f);
    EXPECT_LT(big[1], 1e-30f);
}

TEST(Kernels, BinaryOpsBroadcastAndPromote) {
    Tensor a = randomTensor({2, 1, 3}, DType::BF16, 50), b = randomTensor({4, 1}, DType::BF16, 51);
    auto av = values(a), bv = values(b);
    struct Case {
        Tensor (*fn)(const Tensor&, const Tensor&);
        double (*ref)(double, double);
    };
    const Case cases[] = {{add, [](double x, double y) { return x + y; }},
                          {sub, [](double x, double y) { return x - y; }},
                          {mul, [](double x, double y) { return x * y; }},
                          {div, [](double x, double y) { return x / y; }},
                          {maximum, [](double x, double y) { return std::max(x, y); }},
                          {minimum, [](double x, double y) { return std::min(x, y); }},
                          {less, [](double x, double y) { return double(x < y); }},
                          {greaterEqual, [](double x, double y) { return double(x >= y); }}};
    for (const auto& c : cases) {
        Tensor y = c.fn(a, b);
        ASSERT_EQ(y.shape(), (Shape{2, 4, 3}));
        std::vector<double> ref;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 3; ++k) ref.push_back(c.ref(av[i * 3 + k], bv[j]));
        expectClose(y, ref, y.dtype() == DType::Bool ? DType::F32 : DType::BF16, "binary");
    }
    EXPECT_EQ(add(a, b.astype(DType::F32)).dtype(), DType::F32);
    EXPECT_EQ(mul(a, 3.0).dtype(), DType::BF16);
    EXPECT_EQ(equal(Tensor::arange(4), Tensor::scalar(2, DType::I32)).toInts(), (std::vector<std::int64_t>{0, 0, 1, 0}));
    Tensor sel = where(less(Tensor::arange(4), Tensor::scalar(2, DType::I32)), Tensor::full(DType::F32, {4}, 1), Tensor::scalar(0));
    EXPECT_EQ(sel.toFloats(), (std::vector<float>{1, 1, 0, 0}));
    EXPECT_EQ(logicalAnd(Tensor::fromInts({3}, std::vector<int>{1, 0, 1}, DType::Bool), Tensor::fromInts({3}, std::vector<int>{1, 1, 0}, DType::Bool)).toInts(),
              (std::vector<std::int64_t>{1, 0, 0}));
    EXPECT_EQ(clip(Tensor::fromFloats({3}, std::vector<float>{-5, 0.5, 5}), -1, 1).toFloats(), (std::vector<float>{-1, 0.5, 1}));
    EXPECT_THROW(add(Tensor::zeros(DType::F32, {2, 3}), Tensor::zeros(DType::F32, {4})), std::invalid_argument);
}

TEST(Kernels, LayoutKernels) {
    Tensor a = randomTensor({2, 3}, DType::F32, 60), b = randomTensor({2, 1}, DType::F32, 61);
    Tensor c = concat({a, b}, 1);
    ASSERT_EQ(c.shape(), (Shape{2, 4}));
    EXPECT_EQ(c.at({1, 3}), b.at({1, 0}));
    EXPECT_EQ(c.at({1, 2}), a.at({1, 2}));
    Tensor p = pad(a, 0, 1, 2, 7);
    ASSERT_EQ(p.shape(), (Shape{5, 3}));
    EXPECT_EQ(p.at({0, 1}), 7);
    EXPECT_EQ(p.at({1, 1}), a.at({0, 1}));
    // A 5-axis permutation, copied, matches index arithmetic.
    Tensor x = randomTensor({2, 3, 4, 5, 6}, DType::BF16, 62);
    Tensor t = x.transpose({0, 3, 1, 4, 2}).contiguous();
    ASSERT_EQ(t.shape(), (Shape{2, 5, 3, 6, 4}));
    EXPECT_EQ(t.at({1, 4, 2, 5, 3}), x.at({1, 2, 3, 4, 5}));
}

// ---- rotary embedding ----

TEST(Kernels, RopeRotatesHalvesOverTheHead) {
    for (DType type : {DType::F32, DType::BF16}) {
        const std::int64_t B = 1, n = 2, L = 5, d = 8;
        const float theta = 10000;
        Tensor x = randomTensor({B, n, L, d}, type, 70);
        auto xv = values(x);
        std::vector<double> ref(xv.size());
        for (std::int64_t h = 0; h < n; ++h)
            for (std::int64_t p = 0; p < L; ++p)
                for (std::int64_t i = 0; i < d / 2; ++i) {
                    const double a = p / std::pow(theta, i * 2.0 / d);
                    // The tables are rounded to x's type before they multiply.
                    auto round = [&](double v) { return type == DType::BF16 ? double(bf16ToFloat(floatToBf16(float(v)))) : v; };
                    const double co = round(std::cos(a)), si = round(std::sin(a));
                    const double x1 = xv[(h * L + p) * d + i], x2 = xv[(h * L + p) * d + i + d / 2];
                    ref[(h * L + p) * d + i] = x1 * co - x2 * si;
                    ref[(h * L + p) * d + i + d / 2] = x2 * co + x1 * si;
                }
        Tensor y = rope(x, theta);
        EXPECT_EQ(y.dtype(), type);
        expectClose(y, ref, type, "rope");
    }
    // Length 1: angles are zero, the input passes unchanged.
    Tensor one = randomTensor({1, 3, 1, 16}, DType::F32, 71);
    EXPECT_EQ(rope(one, 10000).toFloats(), one.toFloats());
}

TEST(Kernels, HeadNormNormalisesRotatesAndLaysOutTheHeads) {
    struct Case {
        std::int64_t B, L, n, d;
        DType type;
        bool weighted, rotated;
    };
    // Length 1, odd lengths and head counts, the text encoder's local and
    // global heads of a 159-id chunk, a padded batch, and the values' unscaled norm.
    const Case cases[] = {{1, 1, 1, 8, DType::F32, true, true},      {2, 7, 3, 6, DType::F32, true, true},
                          {1, 159, 4, 256, DType::BF16, true, true}, {1, 159, 1, 512, DType::BF16, true, true},
                          {3, 41, 2, 256, DType::BF16, true, true},  {2, 5, 2, 256, DType::BF16, false, false},
                          {1, 9, 3, 10, DType::F32, true, false}};
    const float eps = 1e-6f, theta = 10000;
    for (const auto& c : cases) {
        const std::string what = "head norm B=" + std::to_string(c.B) + " L=" + std::to_string(c.L) + " n=" + std::to_string(c.n) +
                                 " d=" + std::to_string(c.d) + " " + std::string(dtypeName(c.type));
        Tensor x = randomTensor({c.B, c.L, c.n, c.d}, c.type, 73, -3, 3);
        Tensor w = randomTensor({c.d}, c.type, 74, 0.5, 2);
        auto xv = values(x), wv = values(w);
        const std::int64_t half = c.d / 2;
        // A rotated element sums two products of rounded values that may cancel:
        // its error is bounded against the size of the terms, not of the result.
        std::vector<double> ref(xv.size()), terms(xv.size());
        std::vector<double> normed(c.d);
        for (std::int64_t b = 0; b < c.B; ++b)
            for (std::int64_t l = 0; l < c.L; ++l)
                for (std::int64_t h = 0; h < c.n; ++h) {
                    const double* row = &xv[((b * c.L + l) * c.n + h) * c.d];
                    double sq = 0;
                    for (std::int64_t i = 0; i < c.d; ++i) sq += row[i] * row[i] / c.d;
                    for (std::int64_t i = 0; i < c.d; ++i) normed[i] = roundedTo(c.type, row[i] / std::sqrt(sq + eps) * (c.weighted ? wv[i] : 1.0));
                    double* o = &ref[((b * c.n + h) * c.L + l) * c.d];
                    for (std::int64_t i = 0; i < half; ++i) {
                        double* m = &terms[((b * c.n + h) * c.L + l) * c.d];
                        if (!c.rotated) {
                            o[i] = normed[i], o[i + half] = normed[i + half];
                            m[i] = std::fabs(normed[i]), m[i + half] = std::fabs(normed[i + half]);
                            continue;
                        }
                        // Angles and tables in f32, as the encoder defines them: far
                        // along a chunk a double angle can round a table entry the other way.
                        const float a = static_cast<float>(l) / std::pow(theta, static_cast<float>(i) * (2.0f / static_cast<float>(c.d)));
                        const double co = roundedTo(c.type, std::cos(a)), si = roundedTo(c.type, std::sin(a));
                        o[i] = normed[i] * co - normed[i + half] * si;
                        o[i + half] = normed[i + half] * co + normed[i] * si;
                        m[i] = std::fabs(normed[i] * co) + std::fabs(normed[i + half] * si);
                        m[i + half] = std::fabs(normed[i + half] * co) + std::fabs(normed[i] * si);
                    }
                }
        const std::optional<Tensor> weight = c.weighted ? std::optional<Tensor>(w) : std::nullopt;
        const std::optional<float> rotation = c.rotated ? std::optional<float>(theta) : std::nullopt;
        const Tensor y = rmsNormHeads(x, weight, eps, rotation);
        ASSERT_EQ(y.shape(), (Shape{c.B, c.n, c.L, c.d})) << what;
        EXPECT_EQ(y.dtype(), c.type) << what;
        const auto got = y.toFloats();
        double worst = 0;
        std::size_t at = 0;
        for (std::size_t i = 0; i < ref.size(); ++i) {
            const double err = std::fabs(got[i] - ref[i]) / std::max(terms[i], 1e-6);
            if (err > worst) worst = err, at = i;
        }
        EXPECT_LE(worst, testing::toleranceFor(c.type)) << what << ": element " << at << " is " << got[at] << ", reference " << ref[at];
        Tensor parts = (c.weighted ? rmsNorm(x, w, eps) : rmsNorm(x, eps)).transpose({0, 2, 1, 3}).contiguous();
        if (c.rotated) parts = rope(parts, theta);
        EXPECT_EQ(y.toFloats(), parts.toFloats()) << what << ": the kernels' bits";
    }
    EXPECT_THROW(rmsNormHeads(Tensor::zeros(DType::F32, {1, 2, 3}), std::nullopt, eps, std::nullopt), std::invalid_argument);
    EXPECT_THROW(rmsNormHeads(Tensor::zeros(DType::F32, {1, 2, 1, 5}), std::nullopt, eps, theta), std::invalid_argument);
}

// A layer's query, key and value heads in one pass, stored widened, meet in
// attention as the bf16 heads do.
TEST(Kernels, HeadNormsInOnePassWidenedForAttentionGiveTheSameBits) {
    const float eps = 1e-6f, theta = 10000;
    for (const auto& [L, d, kv] : std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{{159, 256, 2}, {37, 512, 1}, {1, 8, 1}}) {
        const std::string what = "L=" + std::to_string(L) + " d=" + std::to_string(d);
        const Tensor q = randomTensor({1, L, 4, d}, DType::BF16, 81, -3, 3), k = randomTensor({1, L, kv, d}, DType::BF16, 82, -3, 3);
        const Tensor v = randomTensor({1, L, kv, d}, DType::BF16, 83, -3, 3);
        const Tensor qw = randomTensor({d}, DType::BF16, 84, 0.5, 2), kw = randomTensor({d}, DType::BF16, 85, 0.5, 2);
        const std::vector<HeadNorm> parts = {{q, qw, eps, theta}, {k, kw, eps, theta}, {v, std::nullopt, eps, std::nullopt}};
        const auto wide = rmsNormHeadsGroup(parts, true), narrow = rmsNormHeadsGroup(parts, false);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const Tensor alone = rmsNormHeads(parts[i].x, parts[i].weight, eps, parts[i].ropeTheta);
            EXPECT_EQ(narrow[i].dtype(), DType::BF16) << what;
            EXPECT_EQ(wide[i].dtype(), DType::F32) << what;
            EXPECT_EQ(narrow[i].toFloats(), alone.toFloats()) << what << ", part " << i;
            EXPECT_EQ(wide[i].toFloats(), alone.toFloats()) << what << ", part " << i;
        }
        AttentionOptions options;
        options.window = 16;
        options.tokenMajor = true;
        const Tensor fromBf16 = attention(narrow[0], narrow[1], narrow[2], options);
        options.outType = DType::BF16;
        const Tensor fromWide = attention(wide[0], wide[1], wide[2], options);
        EXPECT_EQ(fromWide.dtype(), DType::BF16) << what;
        EXPECT_EQ(fromWide.toFloats(), fromBf16.toFloats()) << what;
    }
}

// The vision tower's heads: norm, the column and row rotation and the
// attention layout in one pass, the bits of the three kernels it joins.
TEST(Kernels, HeadNormWithMultiAxisRopeGivesTheKernelsBits) {
    struct Case {
        std::int64_t B, pH, pW, n, d;
        DType type;
        bool weighted;
    } cases[] = {{2, 6, 9, 12, 64, DType::BF16, true}, {1, 1, 3, 3, 8, DType::F32, false}, {1, 5, 4, 2, 16, DType::F32, true}};
    const float eps = 1e-6f, base = 100;
    for (const auto& c : cases) {
        const std::string what = "B=" + std::to_string(c.B) + " grid " + std::to_string(c.pH) + "x" + std::to_string(c.pW) + " d=" + std::to_string(c.d);
        const std::int64_t L = c.pH * c.pW;
        std::vector<std::int32_t> grid;
        for (std::int64_t b = 0; b < c.B; ++b)
            for (std::int64_t r = 0; r < c.pH; ++r)
                for (std::int64_t col = 0; col < c.pW; ++col) grid.push_back(static_cast<std::int32_t>(col + b)), grid.push_back(static_cast<std::int32_t>(r));
        const Tensor positions = Tensor::fromInts({c.B, L, 2}, grid);
        const Tensor x = randomTensor({c.B, L, c.n, c.d}, c.type, 75, -3, 3), w = randomTensor({c.d}, c.type, 76, 0.5, 2);
        const std::optional<Tensor> weight = c.weighted ? std::optional<Tensor>(w) : std::nullopt;
        const Tensor y = rmsNormHeads(x, weight, eps, positions, base);
        ASSERT_EQ(y.shape(), (Shape{c.B, c.n, L, c.d})) << what;
        EXPECT_EQ(y.dtype(), c.type) << what;
        const Tensor parts = ropeMultiAxis(c.weighted ? rmsNorm(x, w, eps) : rmsNorm(x, eps), positions, base).transpose({0, 2, 1, 3}).contiguous();
        EXPECT_EQ(y.toFloats(), parts.toFloats()) << what;
        // Grouped with an unturned part, widened or not: each its own bits.
        for (const bool widened : {false, true}) {
            const auto group = rmsNormHeadsGroup({{x, weight, eps, base, positions}, {x, std::nullopt, eps, std::nullopt}}, widened);
            EXPECT_EQ(group[0].dtype(), widened ? DType::F32 : c.type) << what;
            EXPECT_EQ(group[0].toFloats(), parts.toFloats()) << what << (widened ? ", widened" : "");
            EXPECT_EQ(group[1].toFloats(), rmsNormHeads(x, std::nullopt, eps, std::nullopt).toFloats()) << what << (widened ? ", widened" : "");
        }
    }
    const Tensor x = Tensor::zeros(DType::F32, {1, 2, 1, 6});
    EXPECT_THROW(rmsNormHeads(x, std::nullopt, eps, Tensor::zeros(DType::I32, {1, 2}), base), std::invalid_argument);      // one axis
    EXPECT_THROW(rmsNormHeads(x, std::nullopt, eps, Tensor::zeros(DType::I32, {1, 2, 2}), base), std::invalid_argument);   // 6 = 2 x 3
    EXPECT_THROW(rmsNormHeads(x, std::nullopt, eps, Tensor::zeros(DType::I32, {1, 3, 3}), base), std::invalid_argument);   // 3 rows
}

TEST(Kernels, MultiAxisRopeTurnsEachChunkWithItsAxis) {
    const std::int64_t B = 2, L = 3, H = 2, D = 8, c = 4;
    Tensor x = randomTensor({B, L, H, D}, DType::F32, 72);
    std::vector<std::int32_t> pos{0, 0, 1, 0, 2, 1, 3, 3, 0, 2, 1, 1};
    Tensor positions = Tensor::fromInts({B, L, 2}, pos);
    auto xv = values(x);
    std::vector<double> ref(xv.size());
    for (std::int64_t r = 0; r < B * L; ++r)
        for (std::int64_t h = 0; h < H; ++h)
            for (int axis = 0; axis < 2; ++axis)
                for (std::int64_t i = 0; i < c / 2; ++i) {
                    const double a = pos[r * 2 + axis] / std::pow(100.0, i * 2.0 / c);
                    const std::int64_t o = (r * H + h) * D + axis * c;
                    ref[o + i] = xv[o + i] * std::cos(a) - xv[o + i + c / 2] * std::sin(a);
                    ref[o + i + c / 2] = xv[o + i + c / 2] * std::cos(a) + xv[o + i] * std::sin(a);
                }
    expectClose(ropeMultiAxis(x, positions, 100), ref, DType::F32, "multi-axis rope");
}

// ---- convolutions and spectra ----

TEST(Kernels, Conv2dMatchesDirectSum) {
    struct Case {
        std::int64_t B, H, W, I, O, K;
        int stride, pad;
    };
    for (const Case c : {Case{1, 7, 5, 1, 4, 3, 2, 1}, Case{2, 6, 9, 3, 5, 3, 2, 1}, Case{1, 4, 4, 2, 3, 1, 1, 0}, Case{1, 9, 70, 24, 40, 3, 2, 1}}) {
        Tensor x = randomTensor({c.B, c.H, c.W, c.I}, DType::F32, 80), w = randomTensor({c.O, c.K, c.K, c.I}, DType::BF16, 81);
        auto xv = values(x), wv = values(w);
        const std::int64_t Ho = (c.H + 2 * c.pad - c.K) / c.stride + 1, Wo = (c.W + 2 * c.pad - c.K) / c.stride + 1;
        std::vector<double> ref;
        for (std::int64_t b = 0; b < c.B; ++b)
            for (std::int64_t oy = 0; oy < Ho; ++oy)
                for (std::int64_t ox = 0; ox < Wo; ++ox)
                    for (std::int64_t o = 0; o < c.O; ++o) {
                        double acc = 0;
                        for (std::int64_t ky = 0; ky < c.K; ++ky)
                            for (std::int64_t kx = 0; kx < c.K; ++kx) {
                                const std::int64_t iy = oy * c.stride - c.pad + ky, ix = ox * c.stride - c.pad + kx;
                                if (iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) continue;
                                for (std::int64_t i = 0; i < c.I; ++i)
                                    acc += xv[((b * c.H + iy) * c.W + ix) * c.I + i] * wv[((o * c.K + ky) * c.K + kx) * c.I + i];
                            }
                        ref.push_back(acc);
                    }
        for (const auto tiles : testing::kF32TileChoices) {
            const testing::F32TilesScope scope(tiles);
            Tensor y = conv2d(x, w, c.stride, c.stride, c.pad, c.pad);
            EXPECT_EQ(y.shape(), (Shape{c.B, Ho, Wo, c.O}));
            expectClose(y, ref, DType::F32, std::string("conv2d, ") + testing::f32TilesName(tiles));
        }
    }
}

TEST(Kernels, DepthwiseConv1dIsCausalAfterPadding) {
    Tensor x = randomTensor({2, 9, 3}, DType::F32, 90), w = randomTensor({3, 5, 1}, DType::F32, 91);
    Tensor y = depthwiseConv1d(pad(x, 1, 4, 0), w);
    ASSERT_EQ(y.shape(), (Shape{2, 9, 3}));
    auto xv = values(x), wv = values(w);
    std::vector<double> ref;
    for (int b = 0; b < 2; ++b)
        for (int t = 0; t < 9; ++t)
            for (int c = 0; c < 3; ++c) {
                double acc = 0;
                for (int k = 0; k < 5; ++k) {
                    const int s = t - 4 + k;
                    if (s >= 0) acc += xv[(b * 9 + s) * 3 + c] * wv[c * 5 + k];
                }
                ref.push_back(acc);
            }
    expectClose(y, ref, DType::F32, "depthwise");
}

TEST(Kernels, RfftMagnitudeMatchesDft) {
    Tensor x = randomTensor({3, 320}, DType::F32, 95);
    Tensor y = rfftMagnitude(x, 512);
    ASSERT_EQ(y.shape(), (Shape{3, 257}));
    auto xv = values(x);
    std::vector<double> ref;
    for (int f = 0; f < 3; ++f)
        for (int k = 0; k < 257; ++k) {
            std::complex<double> acc = 0;
            for (int n = 0; n < 320; ++n) acc += xv[f * 320 + n] * std::polar(1.0, -2 * std::numbers::pi * k * n / 512);
            ref.push_back(std::abs(acc));
        }
    expectClose(y, ref, DType::F32, "rfft");
}

// ---- rows ----

TEST(Kernels, GatherAndScatterCheckEveryIndex) {
    Tensor table = randomTensor({5, 3}, DType::BF16, 100);
    Tensor rows = gatherRows(table, Tensor::fromInts({2, 2}, std::vector<int>{4, 0, 2, 4}));
    ASSERT_EQ(rows.shape(), (Shape{2, 2, 3}));
    EXPECT_EQ(rows.at({0, 0, 1}), table.at({4, 1}));
    EXPECT_EQ(rows.at({1, 0, 2}), table.at({2, 2}));
    for (int bad : {5, -1})
        EXPECT_THROW(gatherRows(table, Tensor::fromInts({2}, std::vector<int>{0, bad})), std::out_of_range) << bad;
    EXPECT_THROW(gatherRows(table, Tensor::fromU32({1}, std::vector<std::uint32_t>{5})), std::out_of_range);

    Tensor dst = Tensor::zeros(DType::F32, {4, 2});
    Tensor put = scatterRows(dst, {3, 1}, Tensor::fromFloats({2, 2}, std::vector<float>{1, 2, 3, 4}, DType::BF16));
    EXPECT_EQ(put.toFloats(), (std::vector<float>{0, 0, 3, 4, 0, 0, 1, 2}));
    EXPECT_EQ(dst.toFloats(), std::vector<float>(8, 0.0f));  // the input is not changed
    for (std::int64_t bad : {4, -1})
        EXPECT_THROW(scatterRows(dst, {bad}, Tensor::zeros(DType::F32, {1, 2})), std::out_of_range);
}

}  // namespace
}  // namespace murnvale::rt
