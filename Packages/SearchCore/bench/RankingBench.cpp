// Fusion of the lists of one search: five lists of 100 hits, half shared.
#include <benchmark/benchmark.h>

#include "murnvale/searchcore/Ranking.h"

namespace {

using murnvale::SearchResult;

std::vector<std::vector<SearchResult>> lists() {
    std::vector<std::vector<SearchResult>> out(5);
    for (int l = 0; l < 5; ++l)
        for (int i = 0; i < 100; ++i) {
            // Every list shares ids with the next one; some hits are objects inside a file.
            int n = l * 50 + i;
            SearchResult r("chunk-" + std::to_string(n), "file-" + std::to_string(n / 3), "/docs/" + std::to_string(n),
                           "name", murnvale::Modality::document, "excerpt", murnvale::Locator("页 1"), 0,
                           l % 2 ? "内容语义匹配" : "文件名匹配", l > 1 ? std::optional<double>(0.5 + i * 0.001)
                                                                     : std::nullopt);
            if (n % 7 == 0) r.locator.itemID = "m" + std::to_string(n);
            out[l].push_back(std::move(r));
        }
    return out;
}

void BM_FuseFiveListsOf100(benchmark::State& state) {
    const auto input = lists();
    for (auto _ : state) benchmark::DoNotOptimize(murnvale::Ranking::fuse(input, 50));
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_FuseFiveListsOf100);

}  // namespace
