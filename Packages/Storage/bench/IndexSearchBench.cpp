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
#include <queue>

#include <immintrin.h>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ScanPool.h"
#include "VectorScan.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/LocalSearch.h"
#include "murnvale/storage/RootFolders.h"

namespace {

using namespace murnvale;
using namespace murnvale::storage;
using namespace murnvale::storage::bench;
namespace fs = std::filesystem;

// A requested size becomes files by whole division, so 10,000 chunks give 1,000 files of ten
// chunks each.
constexpr int kChunksPerFile = 10;
// Serves both as the number of query vectors made per index and as the fixed iteration count of
// the benchmarks registered at the end.
constexpr int kQueries = 50;
const char* const kExtensions[] = {"pdf", "png", "mp4", "m4a", "bin"};
// Goes into the name of every hundredth file: among 1,000 files 10 names carry it and the other
// 990 carry "report".
const char* const kRareWord = "zephyrine";

// The filling connection, both search connections and the SQL reference open the same file, so
// they must all take the key from here.
const Bytes& indexKey() {
    static const Bytes key(std::string(32, 'b'));
    return key;
}

// One finished index of a given size, with two connections on the same file that differ in their
// scan threads. The static map in indexOf owns it, so later benchmarks of that size reuse it.
struct Index {
    fs::path folder;
    std::unique_ptr<IndexDatabase> oneCore, allCores;
    std::vector<std::vector<float>> queries;
    double publishPerSecond = 0, openSeconds = 0, firstSearchSeconds = 0;

    // Members are destroyed only after this body has run, so the connections are dropped by hand
    // before their folder is removed. The error_code overload keeps a failed removal from throwing
    // out of the destructor.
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
    // The qualified name is needed because the two-argument function here hides the shared one
    // from an unqualified call.
    return bench::filler(rng, length, words);
}

// Returns the index for this size, building it on the first call: add the roots, publish the files
// in batches, close, then reopen twice for searching. The build therefore happens inside whichever
// benchmark asks first, but before its timed queries.
Index& indexOf(int chunks) {
    static std::map<int, std::unique_ptr<Index>> built;
    auto& slot = built[chunks];
    if (slot) return *slot;
    slot = std::make_unique<Index>();
    Index& ix = *slot;
    ix.folder = makeTempFolder("murnvale-bench-XXXXXX");
    const fs::path file = ix.folder / "index.sqlite";
    const Bytes& key = indexKey();

    // The fixed seed makes texts and vectors repeat from run to run. Texts, vectors and queries
    // draw from this one stream in turn, so changing the fill also changes the queries.
    std::mt19937 rng(20261215);
    {
        // This connection lives only in the inner block, so that the opening timed further down
        // starts after the writer is gone.
        IndexDatabase db(file, key);
        const int roots = 6;
        for (int r = 0; r < roots; ++r) {
            // Roots 0 and 3 get no provider, 1 and 4 get dropbox, 2 and 5 get google-drive, which
            // gives the filter cases something to separate.
            std::optional<std::string> provider;
            if (r % 3 == 1) provider = "dropbox";
            if (r % 3 == 2) provider = "google-drive";
            db.rootFolders().addRoot(RootRecord("ROOT-" + std::to_string(r), "/data/root" + std::to_string(r), std::nullopt, provider));
        }
        const int files = chunks / kChunksPerFile;
        constexpr int kFilesPerBatch = 100;
        double seconds = 0;
        std::uintmax_t logBytes = 0;
        std::vector<IndexedFiles::PublishedFile> batch;
        for (int f = 0; f < files; ++f) {
            // Hides the database path of the same name, which is used again once the loop is over.
            IndexedFiles::PublishedFile file;
            for (int c = 0; c < kChunksPerFile; ++c) {
                ParsedChunk p;
                p.text = filler(rng, 700);
                p.locator = Locator("页 " + std::to_string(c + 1));
                // The first chunk of every seventh file also gets an item ID and a title: 143
                // files out of 1,000.
                if (f % 7 == 0 && c == 0) {
                    p.locator.itemID = "object-" + std::to_string(f);
                    p.locator.title = "Meeting notes " + std::to_string(f);
                }
                p.embedding = unitVector(rng);
                file.chunks.push_back(std::move(p));
            }
            // File 7 becomes "/data/root1/report-7.mp4" and file 100 becomes
            // "/data/root4/zephyrine-100.pdf". The root number in the path and in the root ID must
            // stay the same.
            const std::string word = f % 100 == 0 ? kRareWord : "report";
            const int root = f % roots;
            file.id = "FILE-" + std::to_string(f);
            file.root = "ROOT-" + std::to_string(root);
            file.path = "/data/root" + std::to_string(root) + "/" + word + "-" + std::to_string(f) + "." + kExtensions[f % 5];
            file.version = "v1";
            batch.push_back(std::move(file));
            // The second test sends off a last batch that is not full: 125 files go out as 100 and
            // then 25.
            if (batch.size() == kFilesPerBatch || f + 1 == files) {
                // Only the writes are timed, not making up their contents.
                const auto start = std::chrono::steady_clock::now();
                // The space name has to match the one given to the searches below, or they would
                // look in a different space from the one filled here.
                db.indexedFiles().publish(batch, "scan", "space-1");
                seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                batch.clear();
                std::error_code ec;
                logBytes = std::max<std::uintmax_t>(logBytes, fs::file_size(ix.folder / "index.sqlite-wal", ec));
            }
        }
        ix.publishPerSecond = files * kChunksPerFile / seconds;
        std::printf("index of %d chunks: log at most %.1f MB while publishing\n", chunks, logBytes / 1e6);
    }
    for (int q = 0; q < kQueries; ++q) ix.queries.push_back(unitVector(rng));

    const auto start = std::chrono::steady_clock::now();
    IndexDatabase::Options one;
    // Holds the scan to a single thread; the other connection keeps the default of 0, which lets
    // it use the hardware threads.
    one.scanThreads = 1;
    ix.oneCore = std::make_unique<IndexDatabase>(file, key, one);
    ix.openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The first search after opening reads the whole space into the cache.
    const auto first = std::chrono::steady_clock::now();
    // Only the time matters, so the result is dropped. It also means that later queries on this
    // connection do not pay for filling the cache.
    ix.oneCore->localSearch().semantic(ix.queries[0], "space-1", std::nullopt, std::nullopt, std::nullopt);
    ix.firstSearchSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    ix.allCores = std::make_unique<IndexDatabase>(file, key);
    std::printf("index of %d chunks: publish %.0f chunks+vectors/s, open %.3f s, first search %.3f s, file %.1f MB\n",
                chunks, ix.publishPerSecond, ix.openSeconds, ix.firstSearchSeconds, fs::file_size(file) / 1e6);
    return ix;
}

// Adds the build figures to each benchmark's own times. When reportTimes returns false, no further
// counters are set.
void report(benchmark::State& state, std::vector<double>& ms, const Index& ix, const IndexDatabase& db) {
    if (!reportTimes(state, ms, db)) return;
    state.counters["publish_per_s"] = ix.publishPerSecond;
    state.counters["open_s"] = ix.openSeconds;
}

// One combination of search arguments. Its address is part of the key in reference and is handed
// to the registered benchmarks, so a case must not move once it is made.
struct SemanticCase {
    const char* name;
    std::optional<Modality> modality;
    std::optional<std::string> filter;
    std::optional<std::vector<std::string>> filters;
};

// The static vector is never changed after it is built, which keeps the element addresses valid
// for the whole run.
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
    // Keyed by size and case, not by thread count, so the one-core and all-cores runs are held to
    // the same answers.
    static std::map<std::pair<int, const SemanticCase*>, std::vector<std::vector<SearchResult>>> answers;
    auto& slot = answers[{chunks, c}];
    // An empty list stands for "not computed yet".
    if (slot.empty())
        slot = sqlAnswers(ix.folder / "index.sqlite", indexKey(), checkedQueries(kQueries), [&](IndexDatabase& db, int q) {
            return db.localSearch().semanticBySql(ix.queries[q], "space-1", c->modality, c->filter, c->filters)[0];
        });
    return slot;
}

// Checks first and times afterwards: a difference ends the run before any time is reported. The
// check also runs real searches on the chosen connection, so its cache is in use before the timing
// begins.
void semanticBench(benchmark::State& state, int chunks, const SemanticCase* c, bool allCores) {
    Index& ix = indexOf(chunks);
    IndexDatabase& db = allCores ? *ix.allCores : *ix.oneCore;
    const auto& expected = reference(ix, chunks, c);
    // Goes by the number of reference answers, which can be smaller than kQueries when the checked
    // count is limited; answer q belongs to query q.
    for (std::size_t q = 0; q < expected.size(); ++q)
        compare(db.localSearch().semantic(ix.queries[q], "space-1", c->modality, c->filter, c->filters)[0], expected[q],
                std::string("semantic ") + c->name, false);
    // Starts again at query 0, and the modulo keeps the index inside the 50 queries however often
    // the lambda is called.
    int q = 0;
    std::vector<double> ms = timeQueries(
        state, [&] { return db.localSearch().semantic(ix.queries[q++ % kQueries], "space-1", c->modality, c->filter, c->filters); });
    report(state, ms, ix, db);
}

void filenameBench(benchmark::State& state, int chunks, const char* word) {
    Index& ix = indexOf(chunks);
    IndexDatabase& db = *ix.oneCore;
    // Comparing the encoded text covers order and each encoded field at once.
    if (json::encode(db.localSearch().filename(word, std::nullopt, std::nullopt, std::nullopt)) !=
        json::encode(db.localSearch().filenameBySql(word, std::nullopt, std::nullopt, std::nullopt)))
        mismatch(std::string("filename ") + word);
    std::vector<double> ms =
        timeQueries(state, [&] { return db.localSearch().filename(word, std::nullopt, std::nullopt, std::nullopt); });
    report(state, ms, ix, db);
}

// One float dot product at the machine's speed (the order of the sums is free here).
__attribute__((target("avx2,fma"))) float fastDot(const float* a, const float* b, std::size_t n) {
    // Two sums of eight lanes take 16 floats per step, so the second multiply-add need not wait
    // for the first. Each step reads a full 16 values, so n must be a multiple of 16.
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    // The aligned store needs a 32-byte boundary, unlike the loads above, which accept any row
    // address.
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_add_ps(s0, s1));
    float sum = 0;
    for (float x : lanes) sum += x;
    return sum;
}

// The memory the system can still give, from /proc/meminfo.
std::size_t availableBytes() {
    std::FILE* in = std::fopen("/proc/meminfo", "r");
    // Zero also results when the line is not found, and the caller then skips the float run.
    if (!in) return 0;
    char line[256];
    std::size_t kib = 0;
    while (std::fgets(line, sizeof line, in))
        if (std::sscanf(line, "MemAvailable: %zu kB", &kib) == 1) break;
    std::fclose(in);
    return kib * 1024;
}

// The machine's limit for a search of `chunks` rows: a plain scan of a matrix
// of that shape, keeping the 100 nearest, as floats (skipped where they would
// not fit in the free memory with a gigabyte to spare) and as the int8 codes the cache keeps.
void limitBench(benchmark::State& state, int chunks, bool int8, bool allCores) {
    // Each call gets or makes the matrix of its kind, then times 50 scans of it with one query
    // vector. The one-core run leaves the matrix in a static map for the all-cores run of the same
    // size.
    constexpr std::size_t kDims = EmbeddingProfile::dimension;
    const std::size_t n = static_cast<std::size_t>(chunks);
    // Four bytes per value plus 1 GiB of reserve: at 100,000 rows every dimension costs 400,000
    // bytes.
    if (!int8 && n * kDims * sizeof(float) + (std::size_t(1) << 30) > availableBytes()) {
        state.SkipWithError("the float matrix would not fit beside the index");
        // SkipWithError only marks the benchmark as skipped, so the function has to leave by
        // itself before it allocates.
        return;
    }
    std::mt19937 rng(7);
    static std::map<int, std::unique_ptr<ScanMatrix>> codes;
    static std::map<int, std::vector<float>> floats;
    std::vector<float>& f = floats[chunks];
    auto& matrix = codes[chunks];
    if (int8 && !matrix) {
        matrix = std::make_unique<ScanMatrix>(false);
        for (std::size_t i = 0; i < n; ++i) matrix->append(unitVector(rng));
    }
    if (!int8 && f.empty()) {
        // Reserving the full size first avoids regrowing, which would briefly hold two copies of a
        // very large block. Row i then starts at i * kDims.
        f.reserve(n * kDims);
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = unitVector(rng);
            f.insert(f.end(), v.begin(), v.end());
        }
    }
    const unsigned threads = allCores ? ScanPool::shared().workers() + 1 : 1;
    const std::vector<std::uint8_t> group(n, 0);
    const std::vector<float> query = unitVector(rng);
    std::vector<double> ms = timeQueries(state, [&] {
        if (int8) return matrix->candidates(query.data(), group.data(), 1, 100, threads).size();
        // Each part of the scan fills its own heap, so the threads need no lock. The heaps are not
        // merged afterwards.
        std::vector<std::priority_queue<float>> best(threads);
        ScanPool::shared().run(n, threads, [&](unsigned part, std::size_t from, std::size_t to) {
            auto& h = best[part];
            for (std::size_t i = from; i < to; ++i) {
                const float* row = f.data() + i * kDims;
                // For vectors of length one this is the cosine distance, so smaller means nearer.
                const float d = 1 - fastDot(query.data(), row, kDims);
                // The heap keeps its largest distance on top, the worst of the 100 kept. With 0.40
                // on top, a row at 0.35 replaces it and one at 0.45 is passed over.
                if (h.size() < 100) h.push(d);
                else if (d < h.top()) {
                    h.pop();
                    h.push(d);
                }
            }
        });
        return best[0].size();
    });
    std::sort(ms.begin(), ms.end());
    // With 50 sorted times this takes index 25, and the next line takes index 47.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    // The all-cores run is the matrix's last: its memory goes before the index's benches measure theirs.
    if (allCores) {
        // This ends the life of the entry that the references above point to, so neither may be
        // used after this point.
        if (int8) codes.erase(chunks);
        else floats.erase(chunks);
    }
}

// The initializer registers the benchmarks before main starts; the value itself carries nothing.
const bool registered = [] {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int n : sizes("MURNVALE_BENCH_CHUNKS")) {
        // One core must come before all cores, because limitBench frees the matrix in the
        // all-cores run. Being registered first, these runs also precede the building of the index
        // of the same size.
        for (bool int8 : {false, true})
            for (bool all : {false, true})
                benchmark::RegisterBenchmark(("limit/" + std::to_string(n) + (int8 ? "/int8" : "/f32") +
                                              (all ? "/all_cores" : "/one_core"))
                                                 .c_str(),
                                             limitBench, n, int8, all)
                    ->Iterations(kQueries)
                    ->Unit(benchmark::kMillisecond);
        // Three loads for the name search: a word in 99 of 100 names, one in every hundredth, and
        // one in none.
        for (const char* word : {"report", kRareWord, "qqqmissing"})
            benchmark::RegisterBenchmark(("filename/" + std::to_string(n) + "/" + word).c_str(), filenameBench, n, word)
                ->Iterations(kQueries)
                ->Unit(benchmark::kMillisecond);
        // The loop variable must be a reference, since its address is kept until the benchmark
        // runs.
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
