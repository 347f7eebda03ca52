// The audio tower's frame products: f32 rows of one window (750 frames) or
// four (3000) against its bf16 matrices, through linear() as other layers run
// them and through the pair-panel product with its weights packed at load.
// Arg 3 is the thread count (0: the pool's default). GFLOP/s of the products.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "AudioTowerKernels.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt {
namespace {

// Values in [-1, 1] that no two rows share.
Tensor patterned(const Shape& shape, DType t, double step) {
    std::vector<float> v(static_cast<std::size_t>(elementCount(shape)));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(std::sin(static_cast<double>(i) * step));
    return Tensor::fromFloats(shape, v, t);
}

struct Threads {
    explicit Threads(std::int64_t n) { ThreadPool::shared().setThreadCount(static_cast<int>(n)); }
    ~Threads() { ThreadPool::shared().setThreadCount(0); }
};

void count(benchmark::State& state, std::int64_t M, std::int64_t K, std::int64_t N) {
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * static_cast<double>(M * K * N) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Args M, K, N, threads.
void BM_AudioProductLinear(benchmark::State& state) {
    const std::int64_t M = state.range(0), K = state.range(1), N = state.range(2);
    const Threads threads(state.range(3));
    const Tensor x = patterned({M, K}, DType::F32, 0.37), w = patterned({N, K}, DType::BF16, 0.61);
    for (auto _ : state) benchmark::DoNotOptimize(linear(x, w));
    count(state, M, K, N);
}

void BM_AudioProductTower(benchmark::State& state) {
    const std::int64_t M = state.range(0), K = state.range(1), N = state.range(2);
    const Threads threads(state.range(3));
    const Tensor x = patterned({M, K}, DType::F32, 0.37);
    const audio::Matrix w = audio::Matrix::pack(patterned({N, K}, DType::BF16, 0.61));
    for (auto _ : state) benchmark::DoNotOptimize(audio::product(x, w));
    count(state, M, K, N);
}

void towerShapes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t threads : {1, 8, 15})
        for (const std::int64_t M : {750, 3000}) {
            b->Args({M, 1024, 4096, threads});
            b->Args({M, 4096, 1024, threads});
            b->Args({M, 1024, 1024, threads});
        }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_AudioProductLinear)->Apply(towerShapes);
BENCHMARK(BM_AudioProductTower)->Apply(towerShapes);

}  // namespace
}  // namespace murnvale::rt
