// The committed vectors of one embedding space, decrypted in memory as one
// contiguous int8 matrix, so that a vector search scans memory instead of
// asking SQLite to decrypt and compare every row.
//
// It answers exactly what the SQL of the vector search answers: an int8 scan
// with a proven error bound picks the candidates, and they are rescored from
// their stored rows with the extension's own arithmetic, so scores and tie
// order match. Only the codes and what a query filters on stay in memory (780
// bytes a row instead of 3,852 and the texts): a query reads its few
// hundred candidates from the file, nearest bound first, and stops as soon
// as no bound left can beat its results. It is rebuilt when the connection's change counter or the file's data
// version moves, is used only outside a transaction (committed state), never
// touches the disk, and is wiped on clear().
//
// The writes an indexing pass makes all the time (a file published, a
// semantic chunk appended, a file touched, a pass completed) are applied in
// place instead, when nothing else moved the committed state around them:
// otherwise every search during indexing would pay for a rebuild. Rows of a
// replaced file stay in the matrix as dead rows until a rebuild compacts it.
//
// A search whose lists run on other threads holds the rows and names of the
// moment it was pinned. A write while one is held changes a copy of
// the small arrays and appends to the shared matrix past the held rows, so
// what a search reads never changes and no write waits for it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "CacheStamp.h"
#include "CandidateReaders.h"
#include "VectorScan.h"
#include "murnvale/sharedprotocol/Records.h"
#include "IndexConnection.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale::storage {

class PinnedReaders;

// A local result's columns, with the root and its provider for the result's
// source (read in the same row rather than by one more query per result).
inline constexpr const char* kResultColumns =
    "c.id,f.id,f.path,f.name,f.modality,c.text,c.locator,f.root_id,d.provider";
inline constexpr const char* kResultSourceJoin = " LEFT JOIN root_details d ON d.root_id=f.root_id";

// "SELECT `columns`" of the chunks whose `key` column is one of `rows` bound
// values, followed by `joins`: the chunks joined to a list of values, which the
// caller fills up with NULL, so that any count up to `rows` runs one prepared
// statement. An "IN (...)" list would build a temporary B-tree on every run.
std::string chunksByValuesSql(const std::string& columns, const char* key, std::size_t rows, const std::string& joins);

// The order of a merged list of vector results.
inline bool byScoreThenID(const SearchResult& a, const SearchResult& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
}

// A search's local source filter: no local result, one root or provider, or all.
struct LocalFilter {
    bool none = false;
    std::optional<std::string> match;

    std::string condition() const;
    void appendValues(SqlValues& values) const;
};

LocalFilter localSourceFilter(const std::optional<std::string>& filter,
                              const std::optional<std::vector<std::string>>& filters);

// The chunk ids of a file-name search: files by name, then objects by title.
struct NameMatches {
    std::vector<std::string> byName;
    std::vector<std::string> byTitle;
    // The rowid of each chunk of byName, as the cache holds it.
    std::vector<std::int64_t> byNameRows;
};

class VectorCache {
public:
    // `readers` read a large search's candidate rows side by side; with `readersAlways` whatever the size.
    VectorCache(unsigned threads, CandidateReaders* readers = nullptr, bool readersAlways = false);
    ~VectorCache();

    // The best `limit` of the per-modality lists of the SQL, merged by score then chunk id.
    std::vector<SearchResult> search(IndexConnection& db, const std::vector<float>& query, const std::string& space,
                                     std::optional<Modality> modality, const LocalFilter& filter, int limit);

    // The file-name and title matches of `query` (already trimmed), in the SQL's order.
    NameMatches names(IndexConnection& db, const std::string& query, std::optional<Modality> modality,
                      const LocalFilter& filter, int limit);

    struct Rows;
    struct Names;
    // The names, and the rows of a space, brought up to the committed state
    // first, as they are now: a later write changes a copy (sharing the
    // matrix's rows), never what a holder has, so they may be read on any
    // thread while this cache goes on.
    std::shared_ptr<const Names> currentNames(IndexConnection& db);
    std::shared_ptr<const Rows> currentRows(IndexConnection& db, const std::string& space);
    // How a search scans and reads, fixed at construction.
    struct Settings {
        unsigned threads;
        bool automatic;
        bool readersAlways;
    };
    Settings settings() const { return {threads_, automatic_, readersAlways_}; }
    // The name search over names taken so, on as many scan threads as `settings` allow.
    static NameMatches names(const Names& names, const std::string& query, std::optional<Modality> modality,
                             const LocalFilter& filter, int limit, const Settings& settings);
    // The vector search over a view, reading candidates with `count` of
    // `readers` from `first`: the first alone, or all side by side.
    static std::vector<SearchResult> search(const Settings& settings, const Rows& rows,
                                            const std::vector<float>& query, std::optional<Modality> modality,
                                            const LocalFilter& filter, int limit, PinnedReaders& readers,
                                            unsigned first, unsigned count);

    void clear();
    std::size_t bytes() const;
    std::size_t rebuilds() const { return rebuilds_; }

    using Stamp = CacheStamp;
    Stamp stampOf(IndexConnection& db);

    // In-place updates after one write that nothing else interleaved with;
    // a part of the cache that was not current before it is left to rebuild.
    struct FileRow {
        std::string id, root, path, name, modality;
    };
    struct NewChunk {
        std::string id;
        std::int64_t rowid = 0;
        const std::vector<float>* vector = nullptr;
        std::optional<std::string> space;
        std::optional<std::int64_t> replaced;  // the row of the same id it took the place of
    };
    struct NewTitle {
        std::string objectID, title, chunkID;
    };
    void filePublished(const MirroredWrite& write, const FileRow& file, const std::vector<NewChunk>& chunks,
                       const std::vector<NewTitle>& titles);
    void chunkAppended(const MirroredWrite& write, const FileRow& file, const NewChunk& chunk);
    void fileTouched(const MirroredWrite& write, const std::string& fileID, const std::string& path,
                     const std::string& name);
    void passCompleted(const MirroredWrite& write, const std::string& fileID, const std::string& keeping);
    // A write that changed nothing the cache holds (only cloud tables).
    void unaffected(const MirroredWrite& write);

private:
    CacheStampReader stamps_;

    struct Roots {
        std::vector<std::string> ids;
        std::vector<std::optional<std::string>> providers;
        std::vector<char> allowed(const LocalFilter& filter) const;
        void load(IndexConnection& db, std::map<std::string, std::uint32_t, std::less<>>& index);
        std::size_t bytes() const;
    };

    struct FileName {
        std::string lowered, name, id, modality, firstChunk;
        std::uint32_t root;
        std::int64_t firstRow;  // the first chunk's rowid
    };
    struct Title {
        std::string lowered, title, objectID, fileID, modality, chunkID;
        std::uint32_t root;
    };
    void rebuildNames(IndexConnection& db);
    void clearNames();
    void wipeEntries();
    // The current names or rows to change: a copy when a search holds them.
    Names& ownNames();
    Rows& ownRows();
    bool namesValid_ = false;
    Stamp namesStamp_;
    std::map<std::string, std::uint32_t, std::less<>> nameRootIndex_;

    // A row's place in the file and its file, whose replacement kills it.
    struct Entry {
        std::int64_t rowid;
        std::uint32_t file;
    };
    // What a query filters on, apart from the entries so that the scan reads little.
    struct RowFilter {
        std::uint32_t root;
        std::uint8_t modality;
        bool dead;  // replaced or deleted since the last rebuild
    };

public:
    struct Names {
        Roots roots;
        std::vector<FileName> files;
        std::vector<Title> titles;
        Names() = default;
        Names(const Names&) = default;
        ~Names();
    };
    struct Rows {
        std::vector<Entry> entries;
        std::vector<RowFilter> filters;  // one per entry
        ScanMatrix matrix{false};        // one row per entry
        Roots roots;
    };

private:
    void rebuild(IndexConnection& db, const std::string& space);
    static constexpr std::size_t kRowsPerRead = 64;
    static constexpr std::size_t kRowsPerReader = 32;
    // The most candidates a round reads side by side: about what a list of 100
    // needs, so that more readers share a round instead of reading further.
    static constexpr std::size_t kRowsPerRound = 224;
    static constexpr std::size_t kRowsPerClaim = 8;
    // Rows of a search below which one connection reads its candidates faster than several can be woken.
    static constexpr std::size_t kManyRows = 16384;
    template <class Source, class Row>
    static void readRows(Source& db, const std::string& sql,
                         const std::unordered_map<std::int64_t, std::uint32_t>& rowids, Row&& row);
    // The search over `rows`: `single` reads a batch of candidates, `side(parts, body)`
    // runs body(part, reader) side by side on `parts` (at most sideParts) readers.
    template <class Single, class Side>
    static std::vector<SearchResult> searchRows(const Settings& settings, const Rows& rows,
                                                const std::vector<float>& query, std::optional<Modality> modality,
                                                const LocalFilter& filter, int limit, Single& single,
                                                unsigned sideParts, Side&& side, bool& usedSide);
    bool vectorsCurrent(const MirroredWrite& write) const;
    bool namesCurrent(const MirroredWrite& write) const;
    std::uint32_t fileEntry(const std::string& fileID);
    void killRows(std::uint32_t file, const std::int64_t* rowid);
    void addRow(std::uint32_t file, std::uint32_t root, std::uint8_t modality, const NewChunk& chunk);
    void insertName(FileName name);
    void eraseName(const std::string& fileID);

    unsigned threads_;
    bool automatic_;
    CandidateReaders* readers_;
    bool readersAlways_;
    bool valid_ = false;
    std::string space_;
    Stamp stamp_;
    std::shared_ptr<Rows> rows_;
    std::shared_ptr<Names> names_;
    std::unordered_map<std::string, std::uint32_t> fileIndex_;
    std::map<std::string, std::uint32_t, std::less<>> rootIndex_;
    std::size_t dead_ = 0;
    std::size_t rebuilds_ = 0;
};

// A write of cloud tables only: the local caches, which read none of them,
// stay current whatever it changed, even when it failed and rolled back.
// `committed` then tells the work cache what a write that succeeded changed.
class WorkOnlyWrite {
public:
    explicit WorkOnlyWrite(IndexConnection& db, std::function<void(const MirroredWrite&)> committed = {})
        : db_(db), committed_(std::move(committed)), exceptions_(std::uncaught_exceptions()) {
        db_.beginMirroredWrite(write_);
    }
    ~WorkOnlyWrite() {
        try {
            if (db_.endMirroredWrite(write_)) {
                db_.cache_->unaffected(write_);
                if (committed_ && std::uncaught_exceptions() == exceptions_) committed_(write_);
            }
        } catch (...) {
            // Unread stamps leave the caches to rebuild.
        }
    }
    WorkOnlyWrite(const WorkOnlyWrite&) = delete;
    WorkOnlyWrite& operator=(const WorkOnlyWrite&) = delete;

private:
    IndexConnection& db_;
    std::function<void(const MirroredWrite&)> committed_;
    int exceptions_;
    MirroredWrite write_;
};

}  // namespace murnvale::storage
