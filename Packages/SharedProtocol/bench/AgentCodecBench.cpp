// agent_codec: decoding the largest "applyWorkSnapshot" request the agent
// accepts (4,194,303 bytes) into records, and coding a "search" reply of 200
// results with long excerpts.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"

namespace murnvale {
namespace {

// An "applyWorkSnapshot" request of exactly `size` bytes: mail items up to
// just below the size, then padding in the query.
std::string snapshotRequest(std::size_t size) {
    AgentRequest r("applyWorkSnapshot");
    r.language = "zh-Hans";
    CloudWorkSnapshot snapshot(bench::mailSource(), {});
    // Copied, not moved, because the loop below still fills this snapshot; the one without items
    // is there only so that the fixed part of the request can be measured.
    r.workSnapshot = snapshot;
    r.query = "";
    std::size_t used = json::encode(r).size() + 64;  // room for the padding's own quotes
    for (int i = 0;; ++i) {
        CloudWorkItem item = bench::mailItem(i);
        std::size_t itemBytes = json::encode(item).size() + 1;  // and its comma
        // Testing before adding keeps the estimate at or below the target. The subtraction that
        // sizes the padding is unsigned, so items that overshot would wrap it to a huge count.
        if (used + itemBytes > size) break;
        used += itemBytes;
        snapshot.items.push_back(std::move(item));
    }
    r.workSnapshot = std::move(snapshot);
    // The running total was only an estimate, with spare room and a comma counted for every item,
    // so the real length is taken again before padding. Each 'p' is one byte in JSON and needs no
    // escape, so the text grows by exactly the padding.
    std::size_t now = json::encode(r).size();
    r.query = std::string(size - now, 'p');
    std::string bytes = json::encode(r);
    if (bytes.size() != size) throw std::runtime_error("request size off");
    return bytes;
}

void BM_agent_codec_decode_snapshot_request(benchmark::State& state) {
    const std::string bytes = snapshotRequest(agent::kRequestLimitBytes - 1);
    std::size_t items = 0;
    for (auto _ : state) {
        auto request = agent::decodeRequest(bytes);
        if (!request) state.SkipWithError("did not decode");
        items = request->workSnapshot->items.size();
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_agent_codec_decode_snapshot_request)->Unit(benchmark::kMillisecond);

AgentResponse searchReply() {
    AgentResponse reply(IndexStatus{});
    std::vector<SearchResult> results;
    for (int i = 0; i < 200; ++i) {
        // Page numbers cycle through 1 to 40: result 0 is on page 1, result 39 on page 40, and
        // result 40 on page 1 again.
        Locator l("第 " + std::to_string(i % 40 + 1) + " 页", i % 40 + 1);
        // The first number after the locator falls by 0.0001 a result, from 0.03 to 0.0101 at
        // result 199, so it stays positive and differs for each.
        SearchResult r("r" + std::to_string(i), "f" + std::to_string(i),
                       "/home/ana/Documents/reports/report-" + std::to_string(i) + ".pdf",
                       "report-" + std::to_string(i) + ".pdf", Modality::document, bench::mailText(3000, i), l,
                       0.03 - i * 1e-4, "内容匹配", 0.6, Date{7.8e8 + i}, Date{7.7e8 + i});
        // 1,600 characters: the mixed text averages under two bytes a character.
        r.excerpt = bench::mailText(1600, i);
        while (true) {
            std::size_t chars = 0;
            // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "第"
            // is three bytes but adds one.
            for (unsigned char c : r.excerpt) chars += (c & 0xC0) != 0x80;
            if (chars >= 1600) break;
            r.excerpt += "x";
        }
        results.push_back(std::move(r));
    }
    reply.results = std::move(results);
    reply.searchCacheable = true;
    return reply;
}

void BM_agent_codec_encode_search_reply(benchmark::State& state) {
    AgentResponse reply = searchReply();
    std::size_t size = 0;
    for (auto _ : state) {
        // The same reply is encoded each time, so the size left by the last pass holds for all of
        // them.
        std::string bytes = json::encode(reply);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_agent_codec_encode_search_reply)->Unit(benchmark::kMillisecond);

void BM_agent_codec_decode_search_reply(benchmark::State& state) {
    // Encoded once before the loop, so only decoding is timed.
    const std::string bytes = json::encode(searchReply());
    for (auto _ : state) {
        auto reply = json::decode<AgentResponse>(bytes);
        benchmark::DoNotOptimize(reply.results->data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_agent_codec_decode_search_reply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murnvale
