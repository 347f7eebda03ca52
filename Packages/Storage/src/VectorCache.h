// The committed vectors of one embedding space, decrypted in memory as one
// contiguous matrix, so that a vector search scans memory instead of asking
// SQLite to decrypt and compare every row.
//
// It answers exactly what the SQL of the vector search answers: a fast
// approximate scan picks the candidates with a safe margin, and the finalists
// are rescored with the extension's own arithmetic, so scores and tie order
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
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "CacheStamp.h"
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

// The cosine distance exactly as vec_distance_cosine computes it for float vectors.
float extensionCosineDistance(const float* a, const float* b, std::size_t n);

// Both the fast dot product and the extension's sequential one differ from the
// true value by at most n * 2^-24 relative to |a||b| (about 4.6e-5 for 768
// values); a candidate within twice that, with room to spare, of the cut-off
// could still make the exact top list.
inline constexpr double kCandidateMargin = 2.5e-4;
// Below this many rows one thread scans faster than several can start.
inline constexpr std::size_t kRowsPerThread = 16384;

// The SIMD dot product of two 768-value vectors (approximate: another summation order).
float fastDot(const float* a, const float* b);
float sequentialSquaredNorm(const float* a, std::size_t n);
// Anonymous memory kept out of core dumps, wiped before it is returned.
float* allocateMatrix(std::size_t bytes);
void releaseMatrix(float* p, std::size_t bytes);
// Grows `matrix` (`capacity` rows, `bytes` long) when its `rows` rows fill it: doubled, at least 1024 rows.
void reserveRow(float*& matrix, std::size_t& bytes, std::size_t& capacity, std::size_t rows);
// Copies the stored vector in `column` into `row` (zeros when of the wrong length) with its squared norm,
// and returns its kind: 0 well-formed, 1 the wrong length, 2 zero or non-finite values.
std::uint8_t loadRow(float* row, sqlite3_stmt* statement, int column, float& squaredNorm);
// How many threads scan `n` rows: `threads` when fixed, else as the size warrants.
unsigned scanThreads(unsigned threads, bool automatic, std::size_t n);
// Runs body(from, to) over [0, n) split across `threads` threads, the caller's among them.
void parallelRanges(std::size_t n, unsigned threads, const std::function<void(std::size_t, std::size_t)>& body);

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
    SearchResult result(const Hit& hit, const std::string& reason) const;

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
        std::uint32_t root;
        std::uint8_t modality;
        // 0: a well-formed vector; 1: a blob of the wrong length; 2: zero or non-finite values.
        std::uint8_t kind;
        bool dead = false;  // replaced or deleted since the last rebuild
        float squaredNorm;  // summed in the extension's order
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
    std::vector<File> entryFiles_;
    std::unordered_map<std::string, std::uint32_t> fileIndex_;
    Roots roots_;
    std::map<std::string, std::uint32_t, std::less<>> rootIndex_;
    float* matrix_ = nullptr;
    std::size_t matrixBytes_ = 0;
    std::size_t capacity_ = 0;  // rows the matrix holds room for
    std::size_t dead_ = 0;
    std::size_t rebuilds_ = 0;
};

}  // namespace murnvale::storage
