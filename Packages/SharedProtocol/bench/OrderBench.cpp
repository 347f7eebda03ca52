// order: putting 10,000 results in name order, as the result list does when
// the user picks "文件名 A–Z".
#include <benchmark/benchmark.h>

#include <random>

#include "murnvale/sharedprotocol/SearchSession.h"

namespace murnvale {
namespace {

std::vector<SearchResult> namedResults(int count) {
    static const char* kStems[] = {"report", "Invoice", "会议纪要", "scan", "Photo", "budget-final", "Résumé", "notes"};
    // The fixed seed repeats the same names from run to run, so timings can be compared.
    std::mt19937 rng(7);
    std::vector<SearchResult> results;
    for (int i = 0; i < count; ++i) {
        // Eight stems and 5,000 numbers allow 40,000 names, so some of the 10,000 results can
        // share one and the sort has to cope with equal names.
        std::string name = std::string(kStems[rng() % 8]) + " " + std::to_string(rng() % 5000) + ".pdf";
        results.emplace_back("r" + std::to_string(i), "f" + std::to_string(i), "/docs/" + name, name,
                             Modality::document, "", Locator("l"), 0.01, "");
    }
    return results;
}

void BM_order_by_name(benchmark::State& state) {
    const auto results = namedResults(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The input is const, so each pass starts from the same unsorted list, not from the last
        // pass's output.
        auto sorted = ordered(SearchResultOrder::name, results);
        benchmark::DoNotOptimize(sorted.data());
    }
}
BENCHMARK(BM_order_by_name)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_order_by_modified(benchmark::State& state) {
    auto results = namedResults(static_cast<int>(state.range(0)));
    // Every fifth result is given no date here. The others get scattered, distinct ones, as 7919
    // shares no factor with 100000: index 1 gives 7919, index 13 gives 2947.
    for (std::size_t i = 0; i < results.size(); ++i)
        if (i % 5) results[i].modificationDate = Date{static_cast<double>((i * 7919) % 100000)};
    for (auto _ : state) {
        auto sorted = ordered(SearchResultOrder::modified, results);
        benchmark::DoNotOptimize(sorted.data());
    }
}
BENCHMARK(BM_order_by_modified)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murnvale
