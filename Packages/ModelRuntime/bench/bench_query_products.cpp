// The query's products against the machine's memory bandwidth.
//
// A query (22 ids) multiplies a few rows by every weight of the text model,
// about 260 MB of bf16 that no cache holds from one query to the next, so its
// products are as fast as the weights stream in. BM_StreamRead measures that
// limit: every pool thread summing its share of a 1 GiB buffer. BM_QueryLayer
// runs one text layer's products at the query's shape over 24 layers' worth
// of weights in turn, cold as in a real forward, and reports the weights'
// GB/s. Both take the pool's thread count as their argument.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt {
namespace {

struct PoolSize {
    explicit PoolSize(int n) { ThreadPool::shared().setThreadCount(n); }
    ~PoolSize() { ThreadPool::shared().setThreadCount(0); }
};

__attribute__((target("avx512f"))) std::uint64_t sumWords(const std::uint64_t* p, std::int64_t count) {
    __m512i a = _mm512_setzero_si512(), b = _mm512_setzero_si512(), c = _mm512_setzero_si512(), d = _mm512_setzero_si512();
    for (std::int64_t i = 0; i + 32 <= count; i += 32) {
        a = _mm512_add_epi64(a, _mm512_loadu_si512(p + i));
        b = _mm512_add_epi64(b, _mm512_loadu_si512(p + i + 8));
        c = _mm512_add_epi64(c, _mm512_loadu_si512(p + i + 16));
        d = _mm512_add_epi64(d, _mm512_loadu_si512(p + i + 24));
    }
    return _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(c, d)));
}

void BM_StreamRead(benchmark::State& state) {
    const PoolSize pool(static_cast<int>(state.range(0)));
    constexpr std::int64_t kWords = (std::int64_t{1} << 30) / 8, kBlock = 1 << 15;
    std::vector<std::uint64_t> buffer(kWords);
    parallelFor(kWords / kBlock, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b * kBlock; i < e * kBlock; ++i) buffer[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i);
    });
    std::uint64_t sink = 0;
    for (auto _ : state) {
        std::vector<std::uint64_t> sums(static_cast<std::size_t>(kWords / kBlock));
        parallelFor(kWords / kBlock, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) sums[static_cast<std::size_t>(i)] = sumWords(buffer.data() + i * kBlock, kBlock);
        });
        for (auto s : sums) sink += s;
    }
    benchmark::DoNotOptimize(sink);
    state.counters["GB/s"] = benchmark::Counter(static_cast<double>(kWords * 8) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StreamRead)->Arg(1)->Arg(4)->Arg(8)->Arg(12)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// Small values from a cheap generator: 24 layers' weights are 120 million of them.
Tensor randomBf16(const Shape& shape, unsigned seed) {
    std::vector<float> v(static_cast<std::size_t>(elementCount(shape)));
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& x : v) {
        state = state * 1664525u + 1013904223u;
        x = (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f) * 0.1f;
    }
    return Tensor::fromFloats(shape, v, DType::BF16);
}

// A local text layer's linear weights, as the encoder groups them.
struct LayerWeights {
    Tensor q, k, v, o, gate, up, down, pleGate, pleProjection;
    std::int64_t bytes() const {
        std::int64_t n = 0;
        for (const Tensor* t : {&q, &k, &v, &o, &gate, &up, &down, &pleGate, &pleProjection}) n += t->numel() * 2;
        return n;
    }
};

// args: pool threads, rows (the query's ids), layers whose weights take turns
// (24: cold, as in a forward; 1: one layer's 10 MB, warm in the shared cache).
void BM_QueryLayer(benchmark::State& state) {
    const PoolSize pool(static_cast<int>(state.range(0)));
    const std::int64_t M = state.range(1), D = 512, I = 2048, Q = 1024, KV = 512;
    std::vector<LayerWeights> layers;
    unsigned seed = 1;
    for (std::int64_t i = 0; i < state.range(2); ++i)
        layers.push_back({randomBf16({Q, D}, seed++), randomBf16({KV, D}, seed++), randomBf16({KV, D}, seed++), randomBf16({D, Q}, seed++),
                          randomBf16({I, D}, seed++), randomBf16({I, D}, seed++), randomBf16({D, I}, seed++), randomBf16({D, D}, seed++),
                          randomBf16({D, D}, seed++)});
    const Tensor x = randomBf16({1, M, D}, seed++), wide = randomBf16({1, M, Q}, seed++), inner = randomBf16({1, M, I}, seed++);
    std::size_t next = 0;
    for (auto _ : state) {
        const LayerWeights& w = layers[next];
        next = (next + 1) % layers.size();
        benchmark::DoNotOptimize(linearGroup(x, {w.q, w.k, w.v}));
        benchmark::DoNotOptimize(linear(wide, w.o));
        benchmark::DoNotOptimize(linearGroup(x, {w.gate, w.up}));
        benchmark::DoNotOptimize(linear(inner, w.down));
        benchmark::DoNotOptimize(linear(x, w.pleGate));
        benchmark::DoNotOptimize(linear(x, w.pleProjection));
    }
    const double bytes = static_cast<double>(layers[0].bytes());
    state.counters["GB/s"] = benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GFLOP/s"] = benchmark::Counter(bytes * static_cast<double>(M) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_QueryLayer)->Args({1, 22, 24})->Args({1, 22, 1})->Args({8, 22, 24})->Args({8, 22, 1})->Args({12, 22, 24})->Args({15, 22, 24})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace murnvale::rt
