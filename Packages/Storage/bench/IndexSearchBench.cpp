// Type-ahead speed of the local index: fills a real keyed index through the
// public operations and times file-name and vector searches on it. Every
// timed query is first checked against the plain SQL evaluation; any
// difference in ids, order or score ends the run with a non-zero exit.
//
// Sizes: MURNVALE_BENCH_CHUNKS (default "10000,100000"); MURNVALE_BENCH_LARGE=1
// adds 1,000,000 chunks (about 4 GB on disk; never in CI). MURNVALE_BENCH_CHECKED limits
// how many of the 50 vector queries are checked against the SQL (default all).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/storage/IndexDatabase.h"

namespace {

using namespace murnvale;
using namespace murnvale::storage;
using namespace murnvale::storage::bench;
namespace fs = std::filesystem;

constexpr int kChunksPerFile = 10;
constexpr int kQueries = 50;
const char* const kExtensions[] = {"pdf", "png", "mp4", "m4a", "bin"};
const char* const kRareWord = "zephyrine";

struct Index {
    fs::path folder;
    std::unique_ptr<IndexDatabase> oneCore, allCores;
    std::vector<std::vector<float>> queries;
    double publishPerSecond = 0, openSeconds = 0;

    ~Index() {
        oneCore.reset();
        allCores.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

std::string filler(std::mt19937& rng, std::size_t length) {
    static const char* const words[] = {"index", "search", "meaning", "vector", "folder", "report", "draft",
                                        "budget", "meeting", "design", "notes", "summary", "plan", "review"};
    return bench::filler(rng, length, words);
}

Index& indexOf(int chunks) {
    static std::map<int, std::unique_ptr<Index>> built;
    auto& slot = built[chunks];
    if (slot) return *slot;
    slot = std::make_unique<Index>();
    Index& ix = *slot;
    ix.folder = makeTempFolder("murnvale-bench-XXXXXX");
    const fs::path file = ix.folder / "index.sqlite";
    const Bytes key(std::string(32, 'b'));

    std::mt19937 rng(20261215);
    {
        IndexDatabase db(file, key);
        const int roots = 6;
        for (int r = 0; r < roots; ++r) {
            std::optional<std::string> provider;
            if (r % 3 == 1) provider = "dropbox";
            if (r % 3 == 2) provider = "google-drive";
            db.addRoot(RootRecord("ROOT-" + std::to_string(r), "/data/root" + std::to_string(r), std::nullopt, provider));
        }
        const int files = chunks / kChunksPerFile;
        const auto start = std::chrono::steady_clock::now();
        for (int f = 0; f < files; ++f) {
            std::vector<ParsedChunk> parsed;
            for (int c = 0; c < kChunksPerFile; ++c) {
                ParsedChunk p;
                p.text = filler(rng, 700);
                p.locator = Locator("页 " + std::to_string(c + 1));
                if (f % 7 == 0 && c == 0) {
                    p.locator.itemID = "object-" + std::to_string(f);
                    p.locator.title = "Meeting notes " + std::to_string(f);
                }
                p.embedding = unitVector(rng);
                parsed.push_back(std::move(p));
            }
            const std::string word = f % 100 == 0 ? kRareWord : "report";
            const int root = f % roots;
            db.publish("FILE-" + std::to_string(f), "ROOT-" + std::to_string(root),
                       "/data/root" + std::to_string(root) + "/" + word + "-" + std::to_string(f) + "." +
                           kExtensions[f % 5],
                       "v1", "scan", parsed, "space-1", std::nullopt);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ix.publishPerSecond = files * kChunksPerFile / seconds;
    }
    for (int q = 0; q < kQueries; ++q) ix.queries.push_back(unitVector(rng));

    const auto start = std::chrono::steady_clock::now();
    IndexDatabase::Options one;
    one.scanThreads = 1;
    ix.oneCore = std::make_unique<IndexDatabase>(file, key, one);
    ix.openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ix.allCores = std::make_unique<IndexDatabase>(file, key);
    std::printf("index of %d chunks: publish %.0f chunks+vectors/s, open %.3f s, file %.1f MB\n", chunks,
                ix.publishPerSecond, ix.openSeconds, fs::file_size(file) / 1e6);
    return ix;
}

void report(benchmark::State& state, std::vector<double>& ms, const Index& ix, const IndexDatabase& db) {
    if (!reportTimes(state, ms, db)) return;
    state.counters["publish_per_s"] = ix.publishPerSecond;
    state.counters["open_s"] = ix.openSeconds;
}

struct SemanticCase {
    const char* name;
    std::optional<Modality> modality;
    std::optional<std::string> filter;
    std::optional<std::vector<std::string>> filters;
};

const std::vector<SemanticCase>& semanticCases() {
    static const std::vector<SemanticCase> cases{
        {"all", std::nullopt, std::nullopt, std::nullopt},
        {"image", Modality::image, std::nullopt, std::nullopt},
        {"filter_local", std::nullopt, "local", std::nullopt},
        {"filter_cloud", std::nullopt, "cloud", std::nullopt},
        {"filter_root", std::nullopt, "ROOT-3", std::nullopt},
        {"filter_provider", std::nullopt, "dropbox", std::nullopt},
        {"list_with_local", std::nullopt, "ROOT-3", std::vector<std::string>{"local", "cloud-x"}},
        {"list_without_local", std::nullopt, std::nullopt, std::vector<std::string>{"cloud-x"}},
    };
    return cases;
}

// The SQL answers, computed once per size and case (they take about a second each at 100k chunks).
const std::vector<std::vector<SearchResult>>& reference(Index& ix, int chunks, const SemanticCase* c) {
    static std::map<std::pair<int, const SemanticCase*>, std::vector<std::vector<SearchResult>>> answers;
    auto& slot = answers[{chunks, c}];
    if (slot.empty())
        for (int q = 0; q < checkedQueries(kQueries); ++q)
            slot.push_back(ix.oneCore->semanticBySql(ix.queries[q], "space-1", c->modality, c->filter, c->filters)[0]);
    return slot;
}

void semanticBench(benchmark::State& state, int chunks, const SemanticCase* c, bool allCores) {
    Index& ix = indexOf(chunks);
    IndexDatabase& db = allCores ? *ix.allCores : *ix.oneCore;
    const auto& expected = reference(ix, chunks, c);
    for (std::size_t q = 0; q < expected.size(); ++q)
        compare(db.semantic(ix.queries[q], "space-1", c->modality, c->filter, c->filters)[0], expected[q],
                std::string("semantic ") + c->name, false);
    int q = 0;
    std::vector<double> ms = timeQueries(
        state, [&] { return db.semantic(ix.queries[q++ % kQueries], "space-1", c->modality, c->filter, c->filters); });
    report(state, ms, ix, db);
}

void filenameBench(benchmark::State& state, int chunks, const char* word) {
    Index& ix = indexOf(chunks);
    IndexDatabase& db = *ix.oneCore;
    if (json::encode(db.filename(word, std::nullopt, std::nullopt, std::nullopt)) !=
        json::encode(db.filenameBySql(word, std::nullopt, std::nullopt, std::nullopt)))
        mismatch(std::string("filename ") + word);
    std::vector<double> ms =
        timeQueries(state, [&] { return db.filename(word, std::nullopt, std::nullopt, std::nullopt); });
    report(state, ms, ix, db);
}

const bool registered = [] {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int n : sizes("MURNVALE_BENCH_CHUNKS")) {
        for (const char* word : {"report", kRareWord, "qqqmissing"})
            benchmark::RegisterBenchmark(("filename/" + std::to_string(n) + "/" + word).c_str(), filenameBench, n, word)
                ->Iterations(kQueries)
                ->Unit(benchmark::kMillisecond);
        for (const SemanticCase& c : semanticCases())
            for (bool all : {false, true})
                benchmark::RegisterBenchmark(
                    ("semantic/" + std::to_string(n) + "/" + c.name + (all ? "/all_cores" : "/one_core")).c_str(),
                    semanticBench, n, &c, all)
                    ->Iterations(kQueries)
                    ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
