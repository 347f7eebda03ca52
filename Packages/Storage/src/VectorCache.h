// The committed vectors of one embedding space, decrypted in memory as one
// contiguous matrix, so that a vector search scans memory instead of asking
// SQLite to decrypt and compare every row.
//
// It answers exactly what the SQL of the vector search answers: an int8 scan
// with a proven error bound picks the candidates, and they are rescored from
// the float rows with the extension's own arithmetic, so scores and tie order
// match. It is rebuilt when the connection's change counter or the file's data
// version moves, is used only outside a transaction (committed state), never
// touches the disk, and is wiped on clear().
//
// The writes an indexing pass makes all the time (a file published, a
// semantic chunk appended, a file touched, a pass completed) are applied in
// place instead, when nothing else moved the committed state around them:
// otherwise every search during indexing would pay for a rebuild. Rows of a
// replaced file stay in the matrix as dead rows until a rebuild compacts it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "CacheStamp.h"
#include "VectorScan.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::storage {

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
};

class VectorCache {
public:
    explicit VectorCache(unsigned threads);
    ~VectorCache();

    struct Hit {
        std::string chunkID;
        double distance;
        std::uint32_t row;  // the entry it came from, for result()
    };

    // Per modality (in modality order) its best `limit` rows by (distance, chunk id).
    std::vector<Hit> search(IndexDatabase& db, const std::vector<float>& query, const std::string& space,
                            std::optional<Modality> modality, const LocalFilter& filter, int limit);

    // The file-name and title matches of `query` (already trimmed), in the SQL's order.
    NameMatches names(IndexDatabase& db, const std::string& query, std::optional<Modality> modality,
                      const LocalFilter& filter, int limit);

    // The search result of a hit of the last search, built as the SQL row would build it.
    SearchResult result(const Hit& hit, MatchKind match) const;

    void clear();
    std::size_t bytes() const;
    std::size_t rebuilds() const { return rebuilds_; }

    using Stamp = CacheStamp;
    Stamp stampOf(IndexDatabase& db);

    // In-place updates after one write that nothing else interleaved with;
    // a part of the cache that was not current before it is left to rebuild.
    struct FileRow {
        std::string id, root, path, name, modality;
    };
    struct NewChunk {
        std::string id, text, locator;  // the locator as its JSON
        const std::vector<float>* vector = nullptr;
        std::optional<std::string> space;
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
        void load(IndexDatabase& db, std::map<std::string, std::uint32_t, std::less<>>& index);
        std::size_t bytes() const;
        void swap(Roots& other) {
            ids.swap(other.ids);
            providers.swap(other.providers);
        }
    };

    struct FileName {
        std::string lowered, name, id, modality, firstChunk;
        std::uint32_t root;
    };
    struct Title {
        std::string lowered, title, objectID, fileID, modality, chunkID;
        std::uint32_t root;
    };
    void rebuildNames(IndexDatabase& db);
    void clearNames();
    void wipeEntries();
    bool namesValid_ = false;
    Stamp namesStamp_;
    Roots nameRoots_;
    std::map<std::string, std::uint32_t, std::less<>> nameRootIndex_;
    std::vector<FileName> files_;
    std::vector<Title> titles_;

    // The file columns a result shows, shared by its chunks.
    struct File {
        std::string id, path, name, modality;
    };
    struct Entry {
        std::string chunkID;
        std::string text;
        std::string locator;  // its JSON
        std::uint32_t file;
    };
    // What a query filters on, apart from the entries so that the scan reads little.
    struct RowFilter {
        std::uint32_t root;
        std::uint8_t modality;
        bool dead;  // replaced or deleted since the last rebuild
    };

    void rebuild(IndexDatabase& db, const std::string& space);
    bool vectorsCurrent(const MirroredWrite& write) const;
    bool namesCurrent(const MirroredWrite& write) const;
    std::uint32_t fileEntry(const FileRow& file);
    void killRows(std::uint32_t file, const std::string* chunkID);
    void addRow(std::uint32_t file, std::uint32_t root, std::uint8_t modality, const NewChunk& chunk);
    void insertName(FileName name);
    void eraseName(const std::string& fileID);

    unsigned threads_;
    bool automatic_;
    bool valid_ = false;
    std::string space_;
    Stamp stamp_;
    std::vector<Entry> entries_;
    std::vector<RowFilter> filters_;  // one per entry
    ScanMatrix matrix_;               // one row per entry
    std::vector<File> entryFiles_;
    std::unordered_map<std::string, std::uint32_t> fileIndex_;
    Roots roots_;
    std::map<std::string, std::uint32_t, std::less<>> rootIndex_;
    std::size_t dead_ = 0;
    std::size_t rebuilds_ = 0;
};

// A write of cloud tables only: the local caches, which read none of them,
// stay current whatever it changed, even when it failed and rolled back.
// `committed` then tells the work cache what a write that succeeded changed.
class WorkOnlyWrite {
public:
    explicit WorkOnlyWrite(IndexDatabase& db, std::function<void(const MirroredWrite&)> committed = {})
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
    IndexDatabase& db_;
    std::function<void(const MirroredWrite&)> committed_;
    int exceptions_;
    MirroredWrite write_;
};

}  // namespace murnvale::storage
