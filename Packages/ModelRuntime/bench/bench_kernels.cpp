// bench_kernels: the runtime's kernels against the machine's measured sgemm peak.
//
// The first benchmark measures OpenBLAS sgemm (f32, 2048^3) with all threads and
// keeps its rate; the linear-layer benchmarks then report GFLOP/s and the share
// of that peak ("of_peak"). Run the whole binary so the peak is measured first.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ThreadPool.h"

extern "C" void openblas_set_num_threads(int);

namespace murnvale::rt {
namespace {

double gPeakFlops = 0;

Tensor randomTensor(const Shape& shape, DType t, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1, 1);
    std::vector<float> v(static_cast<std::size_t>(elementCount(shape)));
    for (auto& x : v) x = dist(gen);
    return Tensor::fromFloats(shape, v, t);
}

void BM_SgemmPeak(benchmark::State& state) {
    const int n = 2048;
    ThreadPool::shared();  // the pool sets OpenBLAS to one thread; use them all here
    openblas_set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1, a.data(), n, b.data(), n, 0, c.data(), n);  // warm-up
    auto start = std::chrono::steady_clock::now();
    std::int64_t runs = 0;
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1, a.data(), n, b.data(), n, 0, c.data(), n);
        benchmark::DoNotOptimize(c.data());
        ++runs;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    openblas_set_num_threads(1);
    const double flops = 2.0 * n * n * n;
    gPeakFlops = flops * static_cast<double>(runs) / seconds;
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SgemmPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Linear layers of the model, bf16 weights: args M, K, N.
void BM_LinearBf16(benchmark::State& state) {
    const std::int64_t M = state.range(0), K = state.range(1), N = state.range(2);
    Tensor x = randomTensor({M, K}, DType::BF16, 1), w = randomTensor({N, K}, DType::BF16, 2);
    auto start = std::chrono::steady_clock::now();
    std::int64_t runs = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(linear(x, w));
        ++runs;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double flops = 2.0 * M * K * N;
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    if (gPeakFlops > 0) state.counters["of_peak"] = flops * static_cast<double>(runs) / seconds / gPeakFlops;
}
BENCHMARK(BM_LinearBf16)
    ->Args({159, 768, 1152})
    ->Args({2544, 768, 1152})
    ->Args({2544, 1152, 768})
    ->Args({150, 512, 2048})
    ->Args({2304, 768, 3072})
    ->Args({2304, 3072, 768})
    ->Args({20, 512, 12288})
    ->Args({22, 512, 2048})
    ->Args({22, 2048, 512})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// [150, 512] x [2048, 512]^T: dense bf16 (arg 16) against 4, 6 and 8 bits.
void BM_QuantizedVsDense(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    Tensor x = randomTensor({150, 512}, DType::F32, 3);
    Tensor dense = randomTensor({2048, 512}, DType::BF16, 4);
    QuantizedMatrix q;
    if (bits != 16) q = quantizeAffine(dense, bits, 64, DType::BF16);
    for (auto _ : state) {
        if (bits == 16) benchmark::DoNotOptimize(linear(x, dense));
        else benchmark::DoNotOptimize(quantizedMatmul(x, q.weight, q.scales, q.biases, bits, 64));
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * 150 * 512 * 2048 * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_QuantizedVsDense)->Arg(16)->Arg(4)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The text encoder's local attention (4 query heads, 2 kv heads, width 256, W = 512):
// arg 0 = L, arg 1 = 1 for the sliding window, 0 for the same window as a bool mask.
void BM_Attention(benchmark::State& state) {
    const std::int64_t L = state.range(0), W = 512;
    const bool windowed = state.range(1) == 1;
    Tensor q = randomTensor({1, 4, L, 256}, DType::BF16, 5), k = randomTensor({1, 2, L, 256}, DType::BF16, 6),
           v = randomTensor({1, 2, L, 256}, DType::BF16, 7);
    AttentionOptions options;
    if (windowed) {
        options.window = W;
    } else {
        Tensor mask = Tensor::empty(DType::Bool, {1, 1, L, L});
        auto* m = mask.data<std::uint8_t>();
        for (std::int64_t i = 0; i < L; ++i)
            for (std::int64_t j = 0; j < L; ++j) m[i * L + j] = std::llabs(i - j) <= W;
        options.mask = mask;
    }
    for (auto _ : state) benchmark::DoNotOptimize(attention(q, k, v, options));
}
BENCHMARK(BM_Attention)
    ->Args({512, 1})->Args({512, 0})
    ->Args({2048, 1})->Args({2048, 0})
    ->Args({8192, 1})->Args({8192, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The vision tower's attention over a picture's patches (12 heads of width 64,
// no mask): args B (frames), N (patches): 1 x 2304 is a 768 x 768 image,
// 4 x 1080 four frames of a shot. GFLOP/s of its two products.
void BM_VisionAttention(benchmark::State& state) {
    const std::int64_t B = state.range(0), N = state.range(1);
    Tensor q = randomTensor({B, 12, N, 64}, DType::BF16, 5), k = randomTensor({B, 12, N, 64}, DType::BF16, 6),
           v = randomTensor({B, 12, N, 64}, DType::BF16, 7);
    AttentionOptions options;
    options.tokenMajor = true;
    for (auto _ : state) benchmark::DoNotOptimize(attention(q, k, v, options));
    state.counters["GFLOP/s"] =
        benchmark::Counter(4.0 * static_cast<double>(B * 12 * N * N * 64) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VisionAttention)->Args({1, 2304})->Args({4, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// The audio features' transform: 2999 frames of 320 samples, length 512.
void BM_Rfft512(benchmark::State& state) {
    Tensor frames = randomTensor({2999, 320}, DType::F32, 8);
    for (auto _ : state) benchmark::DoNotOptimize(rfftMagnitude(frames, 512));
}
BENCHMARK(BM_Rfft512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace murnvale::rt
