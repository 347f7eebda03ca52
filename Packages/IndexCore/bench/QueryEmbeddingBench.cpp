// The cost of a repeated query's vector: one space-id hop to the runtime's
// own thread and back, then a lookup in the coordinator's cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "IndexSearch.h"
#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/indexcore/testing/WordHashRuntime.h"

namespace murnvale::indexcore {

namespace {

// Measures how long a query's vector takes to come back once the same query has been answered
// before. The coordinator runs on a ManualExecutor, so nothing advances until finish drives it,
// and each sample covers starting the task, running the executor and taking the reply. The model
// load and one untimed query must finish first, or the samples would include that work.
Task<EmbeddingRuntime::QueryVector> queryEmbedding(IndexCoordinator& c, std::string query) {
    return c.search().queryEmbedding(std::move(query), c.epoch());
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Turns a deferred reply into a plain result by running the executor on the calling thread until
// the reply is ready.
template <class T>
T finish(ManualExecutor& executor, Deferred<T> reply) {
    executor.runUntil([&] { return reply.isReady(); });
    return reply.take();
}

void BM_QueryEmbeddingCacheHit(benchmark::State& state) {
    char pattern[] = "/tmp/murnvale-querybench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    ManualExecutor executor;
    IndexCoordinator::Options options;
    options.directory = root / "data";
    options.key = Bytes(std::string(32, '\x21'));
    options.localSourceHome = root;
    options.runtime = std::make_shared<testing::WordHashRuntime>();
    // The null monitor and the scanner that returns at once keep folder work out of the timings.
    options.monitorFactory = [](const std::string&, std::function<void()>) { return std::unique_ptr<FolderMonitor>(); };
    options.scanner = [](IndexCoordinator&, RootRecord, std::int64_t, std::stop_token) -> Task<void> { co_return; };
    auto coordinator = IndexCoordinator::create(executor, options);
    AgentRequest load("loadModel");
    load.path = "/bench/model";
    finish(executor, start(executor, coordinator->handle(load)));

    const std::string query = "quarterly revenue report for the board";
    finish(executor, start(executor, queryEmbedding(*coordinator, query)));  // cached now
    std::vector<double> micros;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        auto vector = finish(executor, start(executor, queryEmbedding(*coordinator, query)));
        // The clock is read before push_back runs, so growth of the vector stays out of the
        // sample.
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
        benchmark::DoNotOptimize(vector);
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    // The coordinator goes first and its remaining tasks are drained before the directory is
    // deleted.
    coordinator.reset();
    executor.runUntilIdle();
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_QueryEmbeddingCacheHit)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace murnvale::indexcore
