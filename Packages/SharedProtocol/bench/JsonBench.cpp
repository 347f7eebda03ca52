// The strict layer against a plain nlohmann parse and dump, on 10,000 chunks (about 4 MiB).
#include <benchmark/benchmark.h>

#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Records.h"

using namespace murnvale;

namespace {
// Built on the first call and then shared, so both benchmarks work on identical bytes. Each
// fetches it before its loop, which keeps the building out of the timings.
const std::string& document() {
    static const std::string doc = [] {
        std::vector<ParsedChunk> chunks;
        for (int i = 0; i < 10000; ++i) {
            ParsedChunk c;
            c.text = "第 " + std::to_string(i) + " 段：" + std::string(330, 'a' + i % 26);
            // Ten chunks share a page: chunks 0 to 9 are on page 1, chunk 9999 on page 1000.
            c.locator = Locator("第 " + std::to_string(i / 10 + 1) + " 页", i / 10 + 1);
            c.locator.itemID = "item-" + std::to_string(i);
            c.locator.kind = WorkContentKind::page;
            chunks.push_back(std::move(c));
        }
        return json::encode(chunks);
    }();
    return doc;
}

void StrictDecodeEncode(benchmark::State& state) {
    const auto& doc = document();
    for (auto _ : state) {
        auto chunks = json::decode<std::vector<ParsedChunk>>(doc);
        benchmark::DoNotOptimize(json::encode(chunks));
    }
    // Each pass both decodes and encodes but counts the document once, so the rate is that of a
    // full round trip.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(StrictDecodeEncode)->Unit(benchmark::kMillisecond);

void PlainParseDump(benchmark::State& state) {
    const auto& doc = document();
    for (auto _ : state) {
        // Builds only a generic tree, with no typed records, as the baseline for the benchmark
        // above.
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v.dump());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(PlainParseDump)->Unit(benchmark::kMillisecond);
}  // namespace
