// Windows per second of both shot networks: the shipped colour-cut scorer and
// TransNetV2 at the published widths on random weights.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "murnvale/modelruntime/ShotModels.h"

namespace {

using namespace murnvale;

// The fixed seed gives both benchmarks the same input on each run: whole numbers from 0 to 255
// held as floats.
ShotModelArray window() {
    std::mt19937 rng(1);
    // The shape multiplies out to 388,800 values, so kFrameBytes has to equal 27 * 48 * 3 = 3,888
    // for the vector to fill it.
    ShotModelArray in{{1, 100, 27, 48, 3}, std::vector<float>(100 * ShotBoundaryModel::kFrameBytes)};
    for (auto& v : in.values) v = static_cast<float>(rng() % 256);
    return in;
}

void BM_ColourCutWindows(benchmark::State& state) {
    auto model = shots::makeColourCut(shots::colourCutTensors({}));
    const auto in = window();
    // Model and input are built before the loop, so only prediction is timed.
    for (auto _ : state) benchmark::DoNotOptimize(model->predict(in));
    state.SetItemsProcessed(state.iterations());  // windows
}
BENCHMARK(BM_ColourCutWindows)->Unit(benchmark::kMillisecond);

void BM_TransNetV2Windows(benchmark::State& state) {
    const shots::TransNetV2Widths widths;  // the published widths
    std::mt19937 rng(2);
    std::map<std::string, rt::Tensor> tensors;
    for (const auto& [name, shape] : shots::transNetV2Layout(widths)) {
        std::vector<float> v(static_cast<std::size_t>(rt::elementCount(shape)));
        // Weights stay small and above zero; one generator runs through all tensors, so their
        // values depend on the layout's order.
        std::uniform_real_distribution<float> d(0.01f, 0.05f);
        for (auto& x : v) x = d(rng);
        tensors[name] = rt::Tensor::fromFloats(shape, v);
    }
    auto model = shots::makeTransNetV2(tensors);
    const auto in = window();
    for (auto _ : state) benchmark::DoNotOptimize(model->predict(in));
    state.SetItemsProcessed(state.iterations());  // windows
}
// Wall time sets the rate, since the main thread's CPU time would miss work done on other threads.
BENCHMARK(BM_TransNetV2Windows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
