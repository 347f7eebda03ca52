// The connector core's CPU work on its own: the executor's page checks over
// full pages (target: 20 pages of 500 items under 20 ms in all), the
// classification of large error bodies, which must stay linear (the body is
// not parsed past its examined prefix), and item text: chunking 2 MiB of CJK
// and emoji (target < 50 ms), HTML to text on 2 MiB of mail (< 100 ms) and
// on 2 MiB of unclosed script tags (< 1 s).
#include <benchmark/benchmark.h>

#include "murnvale/connectorcore/NativeHTTP.h"
#include "murnvale/connectorcore/NativeText.h"
#include "murnvale/connectorcore/SyncConnector.h"

using namespace murnvale;

namespace {

ConnectorCheckpoint checkpoint() {
    ConnectorScope scope{"notion", "conn", "src", "gen", {}};
    for (int i = 0; i < 50; ++i) scope.collectionIDs.insert("collection-" + std::to_string(i));
    return {scope, std::string("cursor")};
}

ConnectorChangeBatch page(const ConnectorCheckpoint& after, int index) {
    ConnectorChangeBatch b{after, "next-" + std::to_string(index), true, {}, {}};
    for (int i = 0; i < 500; ++i) {
        ParsedChunk chunk;
        chunk.text = "text of item " + std::to_string(i);
        b.items.emplace_back("item-" + std::to_string(index) + "-" + std::to_string(i),
                             "collection-" + std::to_string(i % 50), "title", WorkContentKind::page, "v1",
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, WorkContentAvailability::content,
                             std::vector<ParsedChunk>{chunk});
        b.deletedIDs.push_back("gone-" + std::to_string(index) + "-" + std::to_string(i));
    }
    return b;
}

void BM_ExecutorChecks20Pages(benchmark::State& state) {
    auto after = checkpoint();
    std::vector<ConnectorChangeBatch> pages;
    for (int i = 0; i < 20; ++i) pages.push_back(page(after, i));
    for (auto _ : state)
        for (const auto& p : pages) ConnectorExecutor::checkPage(after, p);
    state.counters["items"] = 20 * 500;
}
BENCHMARK(BM_ExecutorChecks20Pages)->Unit(benchmark::kMillisecond);

void BM_ClassifyErrorBody(benchmark::State& state) {
    std::string body(static_cast<std::size_t>(state.range(0)), ' ');
    body.front() = '{';
    WorkplaceResponse r;
    r.status = 403;
    r.url = Url::parse("https://www.googleapis.com/drive/v3/files");
    for (auto _ : state) {
        try {
            NativeHTTP::check(r, &body);
        } catch (const NativeConnectorError& e) {
            benchmark::DoNotOptimize(e.kind());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ClassifyErrorBody)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

// One full change page as the service sends it (500 items of ~6 KB text):
// the strict parse and the records made from it, the client's share of a page.
void BM_DecodeFullPage(benchmark::State& state) {
    const std::string text(6000, 'w');
    std::string body = R"({"sourceID":"src","syncEpoch":"gen","hasMore":true,"nextCursor":"c1","deletedIDs":[],"items":[)";
    for (int i = 0; i < 500; ++i) {
        if (i) body += ",";
        body += R"({"id":"item-)" + std::to_string(i) + R"(","collectionID":"a","title":"T","kind":"page","version":"v1",)"
                R"("availability":"content","chunks":[{"text":")" + text + R"(","locator":{"label":"body"}}]})";
    }
    body += "]}";
    for (auto _ : state) {
        std::string copy = body;
        benchmark::DoNotOptimize(decodeWirePage(std::move(copy)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeFullPage)->Unit(benchmark::kMillisecond);

std::string repeatedTo(std::string_view unit, std::size_t bytes) {
    std::string s;
    while (s.size() + unit.size() <= bytes) s += unit;
    return s;
}

void BM_NativeChunks2MiB(benchmark::State& state) {
    const std::string text = repeatedTo(state.range(0) == 0 ? "中文索引" : "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2 * 1024 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(nativeChunks(text));
    state.SetLabel(state.range(0) == 0 ? "CJK" : "emoji with modifiers");
}
BENCHMARK(BM_NativeChunks2MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_NativeText2MiB(benchmark::State& state) {
    const std::string html =
        state.range(0) == 0
            ? repeatedTo("<div class=\"m\"><p>Hello &amp; welcome, <b>team</b>!<br/>See the plan &lt;v2&gt;.</p>"
                         "<style>p{color:red}</style></div>\n",
                         2 * 1024 * 1024)
            : repeatedTo("<script>x", 2 * 1024 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(nativeText(html));
    state.SetLabel(state.range(0) == 0 ? "mail HTML" : "unclosed script tags");
}
BENCHMARK(BM_NativeText2MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
