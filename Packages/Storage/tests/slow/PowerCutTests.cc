// The power goes off at random points of an indexing run. The index must
// open with its key, pass the integrity check, hold exactly the state after
// some commit between the last synced one and the one under way (with
// synchronous=NORMAL the latest commits may be lost, never half-applied), and
// a new run must resume from its checkpoints to the state of an uncut run.
// Half the cuts drop every write since the last sync; the others keep an
// in-order part of them, as a disk that had taken some would, so that the
// index comes back at commits between two syncs too.
//
// The run follows the scan's pattern of storage calls: per root, a file whose
// stored version matches is touched and, unless its pass in the current space
// is complete, embedded; any other file is published and embedded; each
// semantic chunk is a checkpoint that a resumed pass skips; the root ends
// with finishScan and the scan's maintenance. It starts from an index built
// by an earlier run in another space, so it republishes, removes, adds and
// re-embeds files, and every completed pass discards the older space.
#include <functional>
#include <random>

#include "DurabilityFixture.h"

namespace murnvale::storage::testing {

namespace {

using FileKind = FaultInjectingVfs::FileKind;

constexpr int kSeeds = 20;

struct CorpusFile {
    std::string root, name, version;
    int chunks = 0;  // published by the parser
    int keys = 0;    // semantic chunks of the embedding pass
    std::string id() const { return root + "/" + name; }
    std::string path() const { return "/" + root + "/" + name; }
};

class IndexingRun {
public:
    IndexingRun(std::vector<CorpusFile> files, std::string space, std::string scan)
        : files_(std::move(files)), space_(std::move(space)), scan_(std::move(scan)) {}

    // `committed` is called after every call that writes.
    void run(IndexDatabase& db, const std::function<void()>& committed) const {
        for (const std::string root : {"r1", "r2"}) {
            bool known = false;
            for (const RootRecord& r : db.rootFolders().roots()) known = known || r.id == root;
            if (!known) {
                db.rootFolders().addRoot(RootRecord(root, "/" + root));
                committed();
            }
            std::vector<std::pair<std::string, std::string>> touches;
            for (const CorpusFile& f : files_) {
                if (f.root != root) continue;
                bool embed = true;
                if (db.indexedFiles().storedVersion(f.id()) == f.version) {
                    touches.emplace_back(f.id(), f.path());
                    embed = !db.indexedFiles().semanticComplete(f.id(), space_);
                } else {
                    db.indexedFiles().publish(f.id(), root, f.path(), f.version, scan_, published(f), std::nullopt, std::nullopt);
                    committed();
                }
                if (!embed) continue;
                for (int k = 0; k < f.keys; ++k) {
                    const std::string key = "text:" + std::to_string(k);
                    if (db.indexedFiles().hasSemanticChunk(f.id(), key, space_)) continue;
                    db.indexedFiles().appendSemanticChunk(f.id(), f.version, key, space_, semantic(f, key));
                    committed();
                }
                db.indexedFiles().markSemanticComplete(f.id(), space_);
                committed();
            }
            if (!touches.empty()) {
                db.indexedFiles().touch(touches, scan_);
                committed();
            }
            db.indexedFiles().finishScan(root, scan_);
            committed();
            rawSql(db).execute(kScanMaintenance);
            committed();
        }
    }

private:
    static std::vector<ParsedChunk> published(const CorpusFile& f) {
        std::vector<ParsedChunk> out;
        for (int n = 0; n < f.chunks; ++n) {
            Locator locator("页 " + std::to_string(n + 1), n + 1);
            // The first two chunks belong to one titled object: only the first gives it its row.
            if (n < 2) {
                locator.itemID = "object-" + f.name;
                locator.title = "Title of " + f.name;
            }
            out.push_back(chunk(f.name + " " + f.version + " chunk " + std::to_string(n), std::nullopt, locator));
        }
        return out;
    }
    ParsedChunk semantic(const CorpusFile& f, const std::string& key) const {
        const auto seed = static_cast<std::uint32_t>(std::hash<std::string>{}(f.id() + f.version + key + space_));
        return chunk(f.name + " " + key, unitVector(seed), Locator(key));
    }

    std::vector<CorpusFile> files_;
    std::string space_, scan_;
};

// Every table's rows, sorted, with each file's generation (a fresh UUID per
// publish) replaced by a name of the file, so two runs of the same calls agree.
std::string normalizedState(IndexDatabase& db) {
    std::vector<std::pair<std::string, std::string>> generations;
    {
        Statement s = rawSql(db).statement("SELECT generation, id FROM files");
        while (s.step()) generations.emplace_back(s.text(0), "generation-of-" + s.text(1));
    }
    std::vector<std::string> tables;
    {
        Statement s = rawSql(db).statement("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
        while (s.step()) tables.push_back(s.text(0));
    }
    std::string out;
    for (const std::string& table : tables) {
        std::vector<std::string> rows;
        Statement s = rawSql(db).statement("SELECT * FROM " + table);
        const int columns = sqlite3_column_count(s.handle());
        while (s.step()) {
            std::string row;
            for (int c = 0; c < columns; ++c) {
                // The type first: reading a value as text may convert it.
                const int type = sqlite3_column_type(s.handle(), c);
                const std::string value = type == SQLITE_NULL ? "" : s.text(c);
                row += std::to_string(type) + ":" + std::to_string(value.size()) + ":" + value + ";";
            }
            // Named before sorting, so that the order does not depend on the UUIDs.
            for (const auto& [generation, name] : generations) {
                for (auto at = row.find(generation); at != std::string::npos; at = row.find(generation, at + name.size()))
                    row.replace(at, generation.size(), name);
            }
            rows.push_back(std::move(row));
        }
        std::sort(rows.begin(), rows.end());
        out += table + "\n";
        for (const std::string& row : rows) out += row + "\n";
    }
    return out;
}

std::size_t fingerprint(IndexDatabase& db) { return std::hash<std::string>{}(normalizedState(db)); }

void copyIndex(const fs::path& from, const fs::path& to) {
    for (const char* suffix : {"", "-wal"}) {
        const fs::path source = from.string() + suffix;
        if (fs::exists(source)) fs::copy_file(source, to.string() + suffix, fs::copy_options::overwrite_existing);
    }
}

}  // namespace

TEST(PowerCut, AtRandomPointsOfAnIndexingRunLeavesACommittedPrefixAndTheRunResumes) {
    std::vector<CorpusFile> before, after;
    for (int i = 1; i <= 6; ++i) {
        for (const std::string root : {"r1", "r2"}) {
            before.push_back({root, "file" + std::to_string(i) + ".txt", "v1", 1 + i % 3, 1 + i % 2});
        }
    }
    for (CorpusFile f : before) {
        if (f.name == "file5.txt" && f.root == "r1") continue;  // removed
        if (f.name == "file6.txt" && f.root == "r2") continue;  // removed
        if (f.name == "file2.txt" || (f.name == "file4.txt" && f.root == "r1")) {
            f.version = "v2";  // changed
            f.chunks += 2;
        }
        after.push_back(f);
    }
    after.push_back({"r1", "new.txt", "v1", 3, 3});
    after.push_back({"r2", "new.txt", "v1", 2, 2});
    const IndexingRun earlier(before, "space-a", "scan-1");
    const IndexingRun run(after, "space-b", "scan-2");

    TempFolder tmp;
    const fs::path baseline = tmp.path() / "baseline" / "index.sqlite";
    {
        IndexDatabase db(baseline, testKey());
        earlier.run(db, [] {});
    }

    // The uncut run: the state after each of its commits, and how many mutations it makes.
    std::vector<std::size_t> states;
    std::int64_t runMutations = 0;
    {
        const fs::path file = tmp.path() / "reference" / "index.sqlite";
        fs::create_directories(file.parent_path());
        copyIndex(baseline, file);
        FaultInjectingVfs vfs("murnvale-power-cut-reference");
        auto db = openThrough(vfs, file);
        const std::int64_t start = vfs.mutations();
        states.push_back(fingerprint(*db));
        run.run(*db, [&] { states.push_back(fingerprint(*db)); });
        runMutations = vfs.mutations() - start;
    }
    ASSERT_GT(runMutations, 0);

    std::mt19937 draws(27);
    for (int seed = 1; seed <= kSeeds; ++seed) {
        const std::int64_t cutAt = std::uniform_int_distribution<std::int64_t>(1, runMutations)(draws);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", cut at mutation " + std::to_string(cutAt) + " of " +
                     std::to_string(runMutations));
        const fs::path file = tmp.path() / ("seed" + std::to_string(seed)) / "index.sqlite";
        fs::create_directories(file.parent_path());
        copyIndex(baseline, file);

        FaultInjectingVfs vfs("murnvale-power-cut");
        auto db = openThrough(vfs, file);
        vfs.cutPowerAt(vfs.mutations() + cutAt);
        // Log syncs seen when each commit had returned; index 0 is before the first.
        std::vector<std::int64_t> logSyncs{vfs.syncs(FileKind::wal)};
        try {
            run.run(*db, [&] { logSyncs.push_back(vfs.syncs(FileKind::wal)); });
        } catch (const MurnvaleError&) {
        }
        ASSERT_TRUE(vfs.powerIsCut());
        const std::int64_t syncedAtCut = vfs.syncs(FileKind::wal);
        db.reset();
        const std::size_t kept =
            seed % 2 ? 0 : std::uniform_int_distribution<std::size_t>(0, vfs.unsyncedWrites())(draws);
        SCOPED_TRACE("kept " + std::to_string(kept) + " of " + std::to_string(vfs.unsyncedWrites()) +
                     " unsynced writes");
        vfs.restoreDurableState(kept);

        db = openThrough(vfs, file);
        ASSERT_EQ(integrityCheck(*db), "ok");
        // A log sync after a commit made it durable; the commit under way may have finished before the cut.
        const std::size_t returned = logSyncs.size() - 1;
        std::size_t durable = 0;
        for (std::size_t k = 0; k <= returned; ++k)
            if (logSyncs[k] < syncedAtCut) durable = k;
        const std::size_t latest = std::min(returned + 1, states.size() - 1);
        const std::size_t recovered = fingerprint(*db);
        std::optional<std::size_t> match;
        for (std::size_t k = durable; k <= latest && !match; ++k)
            if (states[k] == recovered) match = k;
        EXPECT_TRUE(match) << "the state is none of the commits " << durable << " to " << latest;

        run.run(*db, [] {});
        EXPECT_EQ(fingerprint(*db), states.back());
    }
}

}  // namespace murnvale::storage::testing
