// Speed of the cloud half of the index: fills a real keyed index with cloud
// items through the public operations, times page commits, vector saves and a
// streamed snapshot, and times the title and vector searches. Every timed
// query is first checked against the plain SQL evaluation; any difference in
// ids, order or score ends the run with a non-zero exit.
//
// Sizes: MURNVALE_BENCH_WORK_CHUNKS (default "10000,100000"); MURNVALE_BENCH_LARGE=1
// adds 1,000,000 chunks (several GB on disk; never in CI). MURNVALE_BENCH_CHECKED
// limits how many of the 50 vector queries are checked against the SQL (default
// all; the SQL takes over a second per query at 100k chunks).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/WorkItems.h"
#include "murnvale/storage/WorkMedia.h"
#include "murnvale/storage/WorkSearch.h"

namespace {

using namespace murnvale;
using namespace murnvale::storage;
using namespace murnvale::storage::bench;
using murnvale::storage::testing::rawSql;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sets the length of an item's text and converts a requested size into items; the
// pieces-per-second figure also counts ten pieces for each item.
constexpr int kPiecesPerItem = 10;
constexpr int kQueries = 50;
constexpr std::size_t kPageItems = 500;
// Vectors are saved and searched under this one name, so both sides have to use the constant.
const char* const kSpace = "space-1";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The same wrapper as in the local benchmark, with words that suit mail and chat.
std::string filler(std::mt19937& rng, std::size_t length) {
    static const char* const words[] = {"thread", "message", "budget", "review", "summary", "plan",  "draft",
                                        "meeting", "notes",  "design", "launch", "status",  "report", "owner"};
    return bench::filler(rng, length, words);
}

// The few fields in which the test sources differ; makeSource fills in the rest.
struct Source {
    const char* id;
    const char* provider;
    std::optional<ConnectorExecution> execution;
};
// Searchable: mail, chat, drive (on device) and paused; not: auth and stale.
const Source kSources[] = {{"S-mail", "gmail", std::nullopt},
                           {"S-chat", "slack", std::nullopt},
                           {"S-drive", "google-drive", ConnectorExecution::device},
                           {"S-paused", "notion", std::nullopt},
                           {"S-auth", "gmail", std::nullopt},
                           {"S-stale", "dropbox", std::nullopt}};

// The epoch set here is the one every committed page names, and "inbox" is the collection that
// makeItem puts its items in. The two must be changed together with their users.
CloudWorkSource makeSource(const Source& s) {
    CloudWorkSource out(s.id, s.provider, s.id, *Url::parse("https://example.com"), "connection",
                        {WorkCollection("inbox", "Inbox")});
    out.syncEpoch = "epoch";
    out.execution = s.execution;
    return out;
}

// Derives nearly everything from n, so the share of each kind of item is known; only the text
// comes from the generator. The caller never reuses n, which keeps the remote IDs distinct across
// sources.
CloudWorkItem makeItem(std::mt19937& rng, int n) {
    // The hundredth test comes first: 300 is a "Zephyrine" title although it also divides by
    // three, 303 is a "Quarterly report" and 304 a "Meeting".
    std::string title = (n % 100 == 0 ? "Zephyrine " : n % 3 == 0 ? "Quarterly report " : "Meeting ") +
                        std::to_string(n);
    // Replaces the title chosen above for 7, 57, 107 and so on, so that searches in Chinese and
    // with accented letters have something to find.
    if (n % 50 == 7) title = "项目报告 Résumé " + std::to_string(n);
    std::vector<ParsedChunk> pieces(1);
    // The whole text, 4,000 long, is handed over as one chunk.
    pieces[0].text = filler(rng, 400 * kPiecesPerItem);
    pieces[0].locator = Locator("消息");
    // Five items in a row share a thread, so 10 to 14 are in "thread-2", and the dates lie one
    // second apart.
    CloudWorkItem item("remote-" + std::to_string(n), "inbox", title,
                       n % 4 == 0 ? WorkContentKind::file : WorkContentKind::email, "v1",
                       *Url::parse("https://example.com/item/" + std::to_string(n)), "owner@example.com",
                       "thread-" + std::to_string(n / 5), Date::fromUnixSeconds(1.7e9 + n),
                       WorkContentAvailability::content, std::move(pieces));
    // Remainders 3 and 5 exclude each other, so an item has at most one asset: 13 gets the clip,
    // 15 the scan, 14 none.
    if (n % 10 == 3) item.asset = CloudWorkAsset("a" + std::to_string(n), "clip.mp4", 1000, std::string(64, 'a'));
    if (n % 10 == 5) item.asset = CloudWorkAsset("a" + std::to_string(n), "scan.pdf", 1000, std::string(64, 'b'));
    return item;
}

// A filled index with its one-thread and default-thread connections, kept by indexOf for the rest
// of the run.
struct WorkIndex {
    fs::path folder;
    std::unique_ptr<IndexDatabase> oneCore, allCores;
    std::vector<std::vector<float>> queries;
    double itemsPerSecond = 0, piecesPerSecond = 0, vectorsPerSecond = 0;

    // Both connections must go before the folder that holds their file, and a failed removal must
    // not throw from here.
    ~WorkIndex() {
        oneCore.reset();
        allCores.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

const Bytes& indexKey() {
    static const Bytes key(std::string(32, 'w'));
    return key;
}

fs::path makeFolder() { return makeTempFolder("murnvale-work-bench-XXXXXX"); }

// Builds the index of a size once: commit the items source by source, save a vector for each
// stored chunk, add the shots, set the source states, then reopen for searching. Later calls
// return the kept index.
WorkIndex& indexOf(int chunks) {
    static std::map<int, std::unique_ptr<WorkIndex>> built;
    auto& slot = built[chunks];
    if (slot) return *slot;
    slot = std::make_unique<WorkIndex>();
    WorkIndex& ix = *slot;
    ix.folder = makeFolder();
    const fs::path file = ix.folder / "index.sqlite";
    const Bytes& key = indexKey();
    std::mt19937 rng(20261216);
    {
        IndexDatabase db(file, key);
        const int items = chunks / kPiecesPerItem;
        // The division drops the remainder: 1,000 items over six sources give 166 each, so 996 are
        // stored.
        const int perSource = items / static_cast<int>(std::size(kSources));
        int n = 0;
        double commitSeconds = 0;
        std::int64_t committedItems = 0;
        for (const Source& s : kSources) {
            // The source is stored before the first page that refers to it by ID.
            db.workItems().saveWorkSource(makeSource(s));
            // Each page passes the cursor that the page before it returned as next; the first page
            // of a source has none.
            std::optional<std::string> cursor;
            for (int done = 0; done < perSource;) {
                // A source with 1,666 items is sent as pages of 500, 500, 500 and 166.
                const int count = std::min<int>(kPageItems, perSource - done);
                std::vector<CloudWorkItem> page;
                for (int i = 0; i < count; ++i) page.push_back(makeItem(rng, n++));
                done += count;
                // Only the last page of a source says that nothing follows.
                const bool more = done < perSource;
                const std::string next = std::string(s.id) + "-" + std::to_string(done);
                // The clock starts after the items are made, so their contents do not count
                // towards the commit rate.
                const auto start = Clock::now();
                db.workItems().commitWorkPage(CloudWorkPage(s.id, "epoch", cursor, next, more, std::move(page), {}));
                commitSeconds += secondsSince(start);
                committedItems += count;
                cursor = next;
            }
        }
        ix.itemsPerSecond = committedItems / commitSeconds;
        ix.piecesPerSecond = committedItems * kPiecesPerItem / commitSeconds;

        // Vectors for every text piece, and a shot on every twentieth item.
        struct Row {
            std::string chunk, item, version;
        };
        // All rows are read into memory first, so the reading statement is finished before the
        // writes to the same database begin.
        std::vector<Row> rows;
        {
            // The version comes from the item because saving a vector takes chunk, item and
            // version together. Sorting by chunk ID fixes which chunk gets which random vector.
            Statement s = rawSql(db).statement(
                "SELECT c.id,c.item_id,i.version FROM work_chunks c JOIN work_items i ON i.id=c.item_id ORDER BY c.id");
            while (s.step()) rows.push_back({s.text(0), s.text(1), s.text(2)});
        }
        const auto start = Clock::now();
        // One transaction spans many saves, so the rate is not dominated by a commit for every
        // vector.
        rawSql(db).execute("BEGIN IMMEDIATE");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            db.workMedia().saveWorkEmbedding(rows[i].chunk, rows[i].item, rows[i].version, kSpace, unitVector(rng));
            // Commits after rows 999, 1999 and so on and opens the next transaction at once, so
            // one is always open for the final COMMIT, even when the row count is an exact
            // multiple of 1,000.
            if (i % 1000 == 999) rawSql(db).execute("COMMIT; BEGIN IMMEDIATE");
        }
        rawSql(db).execute("COMMIT");
        // The measured time includes drawing the random vectors and the commits in between.
        ix.vectorsPerSecond = rows.size() / secondsSince(start);
        rawSql(db).execute("BEGIN IMMEDIATE");
        // Steps 200 rows at a time, which is twenty items' worth at ten pieces each; 9,960 rows
        // would give 50 shots.
        for (std::size_t i = 0; i < rows.size(); i += kPiecesPerItem * 20) {
            ParsedChunk shot;
            shot.text = "shot";
            shot.locator = Locator("镜头", std::nullopt, 1.0, 2.0);
            shot.embedding = unitVector(rng);
            db.workMedia().publishWorkMediaChunk(rows[i].item, rows[i].version, "shot-1", kSpace, shot);
        }
        rawSql(db).execute("COMMIT");

        // The states are changed only now, after all contents are in, so the pages above were
        // committed while no source was paused or unauthorized. Each source is changed as a copy
        // and takes effect through the save.
        for (CloudWorkSource s : db.workItems().workSources()) {
            if (s.id == "S-auth") s.state = WorkSourceState::needsAuthorization;
            if (s.id == "S-paused") s.state = WorkSourceState::paused;
            // Puts the last sync 25 hours, or 90,000 seconds, before the real current time.
            if (s.id == "S-stale") s.lastSync = Date::now().addingSeconds(-25 * 3600);
            db.workItems().saveWorkSource(s);
        }
    }
    for (int q = 0; q < kQueries; ++q) ix.queries.push_back(unitVector(rng));
    IndexDatabase::Options one;
    // Only this connection is held to one scan thread; the one opened after it uses the defaults.
    one.scanThreads = 1;
    ix.oneCore = std::make_unique<IndexDatabase>(file, key, one);
    ix.allCores = std::make_unique<IndexDatabase>(file, key);
    std::printf("work index of %d chunks: commitWorkPage %.0f items/s %.0f pieces/s, saveWorkEmbedding %.0f vectors/s, "
                "file %.1f MB\n",
                chunks, ix.itemsPerSecond, ix.piecesPerSecond, ix.vectorsPerSecond, fs::file_size(file) / 1e6);
    return ix;
}

// One combination of search arguments; its address serves as a key in reference and as a benchmark
// argument.
struct Filter {
    const char* name;
    std::optional<std::string> single;
    std::optional<Modality> modality;
};
// Must stay above the registration at the end: objects in one source file are initialized in
// order, and that code walks this array before main.
const Filter kFilters[] = {{"all", std::nullopt, std::nullopt},
                           {"source", "S-chat", std::nullopt},
                           {"provider", "google-drive", std::nullopt},
                           {"video", std::nullopt, Modality::video}};

// The SQL answers, computed once per size and filter.
const std::vector<std::vector<SearchResult>>& reference(WorkIndex& ix, int chunks, const Filter* f) {
    // Both thread settings share an entry, so the slow SQL pass runs once for the pair.
    static std::map<std::pair<int, const Filter*>, std::vector<std::vector<SearchResult>>> answers;
    auto& slot = answers[{chunks, f}];
    if (slot.empty())
        slot = sqlAnswers(ix.folder / "index.sqlite", indexKey(), checkedQueries(kQueries), [&](IndexDatabase& db, int q) {
            return db.workSearch().workSemanticSearchBySql(ix.queries[q], kSpace, f->single, f->modality, std::nullopt);
        });
    return slot;
}

// Compares the cached search with the SQL answers for the checked queries, then times all queries
// on the same connection. Any search that has to fill the cache thus falls into the check, not the
// timing.
void semanticBench(benchmark::State& state, int chunks, const Filter* f, bool allCores) {
    WorkIndex& ix = indexOf(chunks);
    IndexDatabase& db = allCores ? *ix.allCores : *ix.oneCore;
    const auto& expected = reference(ix, chunks, f);
    for (std::size_t q = 0; q < expected.size(); ++q)
        compare(db.workSearch().workSemanticSearch(ix.queries[q], kSpace, f->single, f->modality, std::nullopt), expected[q],
                std::string("workSemanticSearch ") + f->name, true);
    // Counts from the first query again and wraps at 50, independent of how many were checked.
    int q = 0;
    std::vector<double> ms = timeQueries(state, [&] {
        return db.workSearch().workSemanticSearch(ix.queries[q++ % kQueries], kSpace, f->single, f->modality, std::nullopt);
    });
    reportTimes(state, ms, db);
}

void titleBench(benchmark::State& state, int chunks, const char* word) {
    WorkIndex& ix = indexOf(chunks);
    IndexDatabase& db = *ix.oneCore;
    // One comparison is enough, because the timed loop repeats this same word. Only the one-thread
    // connection is used.
    compare(db.workSearch().workTitleSearch(word, std::nullopt, std::nullopt, std::nullopt),
            db.workSearch().workTitleSearchBySql(word, std::nullopt, std::nullopt, std::nullopt),
            std::string("workTitleSearch ") + word, true);
    std::vector<double> ms =
        timeQueries(state, [&] { return db.workSearch().workTitleSearch(word, std::nullopt, std::nullopt, std::nullopt); });
    reportTimes(state, ms, db);
}

// A streamed full sync of small items into its own index: time, peak RSS and WAL size.
void snapshotBench(benchmark::State& state, int items) {
    // Every iteration works in a new folder with its own database, so nothing from an earlier
    // round is already stored.
    for (auto _ : state) {
        const fs::path folder = makeFolder();
        {
            IndexDatabase db(folder / "index.sqlite", Bytes(std::string(32, 's')));
            Source device{"S-device", "google-drive", ConnectorExecution::device};
            const CloudWorkSource source = makeSource(device);
            db.workItems().saveWorkSource(source);
            {
                // The writer has its own block, so it is finished and destroyed before memory is
                // measured. Items are appended one by one and never held together.
                WorkSnapshotWriter writer(folder / "snapshot", source);
                for (int n = 0; n < items; ++n) {
                    std::vector<ParsedChunk> pieces(1);
                    pieces[0].text = "item " + std::to_string(n);
                    pieces[0].locator = Locator("消息");
                    writer.append(CloudWorkItem("r" + std::to_string(n), "inbox", "Item " + std::to_string(n),
                                                WorkContentKind::message, "v1", std::nullopt, std::nullopt,
                                                std::nullopt, std::nullopt, WorkContentAvailability::content,
                                                std::move(pieces)));
                }
                writer.finish();
            }
            // The temporary stream is flushed and closed at the end of this statement, so the
            // reset has taken place before the next line reads the memory.
            std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak RSS
            const long before = statusKiB("VmRSS:");
            const auto start = Clock::now();
            db.workItems().commitWorkSnapshotFile(folder / "snapshot");
            // Covers the commit alone, whereas the benchmark's own time also includes writing the
            // snapshot file and cleaning up.
            state.counters["seconds"] = secondsSince(start);
            // The peak belongs to the whole process, so it has to be read against the resident
            // size taken just before the commit.
            state.counters["peak_rss_MB"] = statusKiB("VmHWM:") / 1024.0;
            state.counters["rss_before_MB"] = before / 1024.0;
            std::error_code ec;
            state.counters["wal_MB"] = fs::file_size(folder / "index.sqlite-wal", ec) / 1e6;
            state.counters["items"] = static_cast<double>(db.workItems().workItemCount());
        }
        // The database's block has ended here, so the connection is gone before its folder is
        // deleted.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

const bool registered = [] {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Registered first, so it runs before the large indexes are built and their caches add to the
    // resident size. A single iteration is enough, as the figures are reported through counters.
    benchmark::RegisterBenchmark("work/commitWorkSnapshotFile/100000", snapshotBench, 100000)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (int n : sizes("MURNVALE_BENCH_WORK_CHUNKS")) {
        // Covers a frequent word, a rare one, one without a match, a Chinese one, and an accented
        // one in capitals where the stored title has "Résumé".
        for (const char* word : {"report", "zephyrine", "qqqmissing", "项目报告", "RÉSUMÉ"})
            benchmark::RegisterBenchmark(("work/title/" + std::to_string(n) + "/" + word).c_str(), titleBench, n, word)
                ->Iterations(kQueries)
                ->Unit(benchmark::kMillisecond);
        // Taken by reference, because the benchmark keeps the address of the array element and
        // uses it after this loop has ended.
        for (const Filter& f : kFilters)
            for (bool all : {false, true})
                benchmark::RegisterBenchmark(
                    ("work/semantic/" + std::to_string(n) + "/" + f.name + (all ? "/all_cores" : "/one_core")).c_str(),
                    semanticBench, n, &f, all)
                    ->Iterations(kQueries)
                    ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
