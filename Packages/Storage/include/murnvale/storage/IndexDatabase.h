// The agent's encrypted index: one SQLCipher connection on "index.sqlite"
// with the sqlite-vec extension, the schema, and every local query on it.
//
// Thread-safety: none of its own. The owner (the index coordinator) makes
// every call from one task at a time; a Statement never outlives that call.
// Only a SearchSnapshot it pins is read on other threads.
// Failures are thrown as MurnvaleError with the untranslated message.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"

struct sqlite3;
struct sqlite3_stmt;

namespace murnvale::storage {

// One bound statement parameter: NULL, text (all its bytes), blob or integer.
class SqlValue {
public:
    SqlValue() = default;
    SqlValue(std::nullptr_t) {}
    SqlValue(std::nullopt_t) {}
    SqlValue(const char* text) : value_(std::string(text)) {}
    SqlValue(std::string text) : value_(std::move(text)) {}
    SqlValue(std::string_view text) : value_(std::string(text)) {}
    SqlValue(Bytes blob) : value_(std::move(blob)) {}
    SqlValue(std::int64_t n) : value_(n) {}
    SqlValue(int n) : value_(static_cast<std::int64_t>(n)) {}
    template <class T>
    SqlValue(const std::optional<T>& v) {
        if (v) *this = SqlValue(*v);
    }

    using Variant = std::variant<std::monostate, std::string, Bytes, std::int64_t>;
    const Variant& value() const { return value_; }

private:
    Variant value_;
};

using SqlValues = std::vector<SqlValue>;

// The prepared statements of one connection that wait for their next use.
struct StatementPool;

// A prepared statement; when it goes out of scope it is reset and handed back
// to its pool, or finalised when it has none.
class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementPool> pool = {}, std::string sql = {})
        : db_(db), stmt_(stmt), pool_(std::move(pool)), sql_(std::move(sql)) {}
    Statement(Statement&& other) noexcept
        : db_(other.db_),
          stmt_(std::exchange(other.stmt_, nullptr)),
          pool_(std::move(other.pool_)),
          sql_(std::move(other.sql_)) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // True on a row, false when done; any other result throws the SQLite failure.
    bool step();

    bool isNull(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    Bytes blob(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    std::shared_ptr<StatementPool> pool_;
    std::string sql_;
};

// Where the stored rows of one embedding space live in memory for fast search.
class VectorCache;
class WorkSearchCache;
class CandidateReaders;
class LogCheckpointer;
class KeptPageKeys;
class SearchSnapshot;
struct MirroredWrite;
class WorkOnlyWrite;
namespace testing {
class IndexProbe;
class SqlAccess;
}  // namespace testing

class IndexDatabase {
public:
    struct Options {
        // The sqlite-vec loadable extension; when empty it is looked up (see IndexDatabase.cpp).
        std::filesystem::path vectorExtension;
        // Threads of the in-memory vector scan; 0 means up to one per hardware thread, as the size warrants.
        unsigned scanThreads = 0;
        // Keep vectors of searched spaces decrypted in memory for fast scans.
        bool vectorCache = true;
        // Read connections beside this one for the stored rows of a search's candidates:
        // 0 means one per hardware thread beyond the first (at most 15), used by large
        // spaces only; a fixed number is used by every search with many candidates.
        unsigned candidateReaders = 0;
        // Every "now" of the cloud operations (searchable window, last sync); the system clock when empty.
        std::function<Date()> clock;
        // The name of a registered SQLite VFS to open the file through; the default one when empty.
        // Tests use it to fail chosen writes and to cut the power.
        std::string vfs;
    };

    // Opens, keys, configures and migrates the database at `url`.
    IndexDatabase(std::filesystem::path url, const Bytes& key);
    IndexDatabase(std::filesystem::path url, const Bytes& key, Options options);
    ~IndexDatabase();
    IndexDatabase(const IndexDatabase&) = delete;
    IndexDatabase& operator=(const IndexDatabase&) = delete;

    const std::filesystem::path& url() const { return url_; }

    std::optional<std::string> setting(const std::string& key);
    void setSetting(const std::string& key, const std::string& value);
    void reset();
    // Returns freed pages to the file system and folds the write-ahead log back into the file.
    void reclaimFreeSpace();
    void close();
    bool isOpen() const { return db_ != nullptr; }

    // --- roots ----------------------------------------------------------------
    std::vector<RootRecord> roots();
    void addRoot(const RootRecord& root);
    void refreshRootBookmark(const std::string& id, const std::string& path, const Bytes& bookmark);
    void replaceEnhancedRoots(const std::vector<RootRecord>& roots);
    void removeRoot(const std::string& id);

    // --- embedding space cleanup --------------------------------------------
    void discardObsoleteLocalSpaces(const std::string& fileID, const std::string& keeping);
    void discardObsoleteWorkMediaSpaces(const std::string& itemID, const std::string& keeping);
    std::int64_t cleanupCompletedEmbeddingSpaces(const std::string& keeping);

    // --- local files, chunks and embedding passes ---------------------------
    std::int64_t count();
    std::optional<std::string> storedVersion(const std::string& fileID);
    std::optional<std::string> storedSpace(const std::string& fileID);
    bool semanticComplete(const std::string& fileID, const std::string& space);
    bool hasSemanticChunk(const std::string& fileID, const std::string& key, const std::string& space);
    void appendSemanticChunk(const std::string& fileID, const std::string& version, const std::string& key,
                             const std::string& space, const ParsedChunk& chunk);
    void removeSemanticChunks(const std::string& fileID, const std::string& space, const std::string& keyPrefix);
    void markSemanticComplete(const std::string& fileID, const std::string& space);
    void touch(const std::string& id, const std::string& path, const std::string& scan);
    // The same for many files (id, path) in one transaction: all of them or, on failure, none.
    void touch(const std::vector<std::pair<std::string, std::string>>& files, const std::string& scan);
    void finishScan(const std::string& root, const std::string& scan);
    // `path` is the file's absolute path.
    void publish(const std::string& id, const std::string& root, const std::string& path, const std::string& version,
                 const std::string& scan, const std::vector<ParsedChunk>& chunks,
                 const std::optional<std::string>& space, std::optional<Modality> modality);
    struct PublishedFile {
        std::string id, root, path, version;
        std::vector<ParsedChunk> chunks;
        std::optional<Modality> modality;
    };
    // Several files in one transaction, all or none, each stored as publish() stores it.
    void publish(const std::vector<PublishedFile>& files, const std::string& scan,
                 const std::optional<std::string>& space);

    // --- local search ---------------------------------------------------------
    std::vector<SearchResult> filename(const std::string& query, std::optional<Modality> modality,
                                       const std::optional<std::string>& sourceFilter,
                                       const std::optional<std::vector<std::string>>& sourceFilters);
    // Always exactly one inner list.
    std::vector<std::vector<SearchResult>> semantic(const std::vector<float>& query, const std::string& space,
                                                    std::optional<Modality> modality,
                                                    const std::optional<std::string>& sourceFilter,
                                                    const std::optional<std::vector<std::string>>& sourceFilters);
    std::vector<std::pair<SearchResult, std::vector<float>>> vectors(const std::string& space,
                                                                     std::optional<Modality> modality);

    // The state that one search's lists read, fixed now, for lists that run
    // on other threads while this connection goes on (see SearchSnapshot).
    // None when they must run here: inside a transaction, without the
    // caches, or when the read connections fail to open. A failure to bring a cache up to date is kept for the lists
    // that would have met it.
    std::shared_ptr<SearchSnapshot> pinSearch(const std::optional<std::string>& space,
                                              const std::optional<std::string>& sourceFilter,
                                              const std::optional<std::vector<std::string>>& sourceFilters);

    // The plain SQL evaluations of filename() and semantic(), without the in-memory cache.
    std::vector<SearchResult> filenameBySql(const std::string& query, std::optional<Modality> modality,
                                            const std::optional<std::string>& sourceFilter,
                                            const std::optional<std::vector<std::string>>& sourceFilters);
    std::vector<std::vector<SearchResult>> semanticBySql(const std::vector<float>& query, const std::string& space,
                                                         std::optional<Modality> modality,
                                                         const std::optional<std::string>& sourceFilter,
                                                         const std::optional<std::vector<std::string>>& sourceFilters);
    // --- cloud work sources and commits ------------------------------------
    // Ordered by id; one payload that does not decode fails the call.
    std::vector<CloudWorkSource> workSources();
    void saveWorkSource(const CloudWorkSource& source);
    void removeWorkSource(const std::string& id);
    std::int64_t workItemCount();
    // Runs in its own savepoint, so it may be called inside an open transaction.
    void commitWorkPage(const CloudWorkPage& page);
    // Both open their own transaction; never call them inside another one.
    void commitWorkSnapshot(const CloudWorkSnapshot& snapshot);
    // The file is only read, never moved or removed. `cancelled` is asked before
    // each item; a stop rolls back and throws OperationCancelled.
    void commitWorkSnapshotFile(const std::filesystem::path& file, const CancellationCheck& cancelled = {});

    // --- cloud work search ----------------------------------------------------
    std::map<std::string, CloudWorkSource> searchableWorkSources(
        const std::optional<std::string>& sourceFilter, const std::optional<std::vector<std::string>>& sourceFilters);
    std::vector<SearchResult> workTitleSearch(const std::string& query, const std::optional<std::string>& sourceFilter,
                                              std::optional<Modality> modality,
                                              const std::optional<std::vector<std::string>>& sourceFilters);
    std::vector<SearchResult> workSemanticSearch(const std::vector<float>& query, const std::string& space,
                                                 const std::optional<std::string>& sourceFilter,
                                                 std::optional<Modality> modality,
                                                 const std::optional<std::vector<std::string>>& sourceFilters);
    // The plain SQL evaluations of the two work searches, without the in-memory cache.
    std::vector<SearchResult> workTitleSearchBySql(const std::string& query,
                                                   const std::optional<std::string>& sourceFilter,
                                                   std::optional<Modality> modality,
                                                   const std::optional<std::vector<std::string>>& sourceFilters);
    std::vector<SearchResult> workSemanticSearchBySql(const std::vector<float>& query, const std::string& space,
                                                      const std::optional<std::string>& sourceFilter,
                                                      std::optional<Modality> modality,
                                                      const std::optional<std::vector<std::string>>& sourceFilters);

    // --- cloud work embeddings, attachment cache and media passes ------------
    struct PendingWorkEmbedding {
        std::string chunkID, itemID, version, text;
        bool operator==(const PendingWorkEmbedding&) const = default;
    };
    // Text pieces without a vector of `space`, in chunk-id order. Media chunks are
    // never handed out: their id names their space, so only the media pass may
    // give them a vector. A limit below 1 still yields one entry when any qualifies.
    std::vector<PendingWorkEmbedding> pendingWorkEmbeddings(const std::string& space, std::int64_t limit);
    std::optional<std::string> workEmbeddingTitle(const std::string& itemID);
    // Stores nothing, silently, when the item has meanwhile changed version.
    void saveWorkEmbedding(const std::string& chunkID, const std::string& itemID, const std::string& version,
                           const std::string& space, const std::vector<float>& vector);
    // Every item of the source, and the remote ids of those whose current version is cached.
    std::pair<std::vector<CloudWorkItem>, std::vector<std::string>> workInventory(const std::string& sourceID);
    std::vector<CloudWorkItem> missingWorkAssets(const std::string& sourceID, const std::optional<std::string>& space);
    // Checks size and SHA-256, stores the bytes under the 1 GiB cap of all cached
    // attachments, all or nothing. `now` is milliseconds since 1970 (the clock when empty).
    void cacheWorkAsset(const std::string& sourceID, const std::string& remoteID, const Bytes& bytes, bool playback,
                        std::int64_t playbackLimit, std::optional<std::int64_t> now = std::nullopt);
    std::optional<std::pair<CloudWorkItem, Bytes>> workAsset(const std::string& itemID);
    // The item of a cached attachment of a searchable source, without its bytes.
    std::optional<CloudWorkItem> workAssetItem(const std::string& itemID);
    // Hands the cached bytes to `write` in order, in pieces of at most `block`
    // bytes through one buffer, so a large attachment is never held whole.
    // The item, or none (nothing written) when workAsset would give none.
    std::optional<CloudWorkItem> readWorkAsset(const std::string& itemID,
                                               const std::function<void(const std::uint8_t*, std::size_t)>& write,
                                               std::size_t block = std::size_t(1) << 20);
    // The same read in steps, so that other calls can use the connection
    // between them: begin finds the attachment (none as for readWorkAsset);
    // each continue hands on at most `length` more bytes and answers false,
    // writing nothing, once the attachment has changed or gone since begin.
    struct WorkAssetRead {
        std::string itemID;
        CloudWorkItem item;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        bool done() const { return offset >= size; }
    };
    std::optional<WorkAssetRead> beginWorkAssetRead(const std::string& itemID);
    bool continueWorkAssetRead(WorkAssetRead& read, const std::function<void(const std::uint8_t*, std::size_t)>& write,
                               std::uint64_t length, std::size_t block = std::size_t(1) << 20);
    // At most 8 local item ids, in id order, leaving out those in `excluded`
    // (items a run has already passed over, so they cannot hide later ones).
    std::vector<std::string> pendingWorkMedia(const std::string& space, const std::set<std::string>& excluded = {});
    void publishWorkMediaChunk(const std::string& itemID, const std::string& version, const std::string& key,
                               const std::string& space, const ParsedChunk& chunk);
    // Runs in its own savepoint, so it may be called inside an open transaction.
    void finishWorkMedia(const std::string& itemID, const std::string& version, const std::string& space);
    std::optional<std::string> workSourceID(const std::string& itemID);
    // The stored version of the item; none when it is gone.
    std::optional<std::string> workItemVersion(const std::string& itemID);

    // --- cloud work video storage --------------------------------------------
    WorkCacheUsage workCacheUsage(const std::optional<std::string>& sourceID);
    VideoCacheUsage workVideoCacheUsage(const std::optional<std::string>& sourceID);
    bool workVideoIndexed(const std::string& itemID, const std::string& version, const std::string& space);
    bool workMediaComplete(const std::string& itemID, const std::string& space);
    std::vector<std::string> indexedWorkVideos(const std::string& sourceID, const std::optional<std::string>& space);
    bool hasWorkMediaChunk(const std::string& itemID, const std::string& version, const std::string& key,
                           const std::string& space);
    // (shot key, locator) in chunk-id order.
    std::vector<std::pair<std::string, Locator>> workVideoShots(const std::string& itemID, const std::string& space);
    void saveWorkVideoFrame(const std::string& itemID, const std::string& version, const std::string& space,
                            const std::string& key, const Bytes& jpeg);
    // Opens its own transaction; never call it inside another one.
    void finishWorkVideo(const std::string& itemID, const std::string& version, const std::string& space,
                         const std::vector<std::string>& keys, std::int64_t screenshotLimit);
    CloudVideoPreview workVideoPreview(const std::string& itemID, const std::optional<std::string>& chunkID);
    // Opens its own transaction; never call it inside another one.
    void setWorkOfflineVideo(const std::string& itemID, const std::string& version,
                             const OfflineVideoReference& reference);
    void forgetWorkOfflineVideo(const std::string& itemID);
    void clearWorkPlaybackCache(const std::optional<std::string>& sourceID);

    // --- playback cache ------------------------------------------------------
    // Evicts playback videos used longest ago (ties: smaller item id) until their
    // bytes are within `limit`; bytes cached for indexing stay. Opens no
    // transaction of its own. A negative limit throws std::invalid_argument.
    void trimWorkPlaybackCache(std::int64_t limit);

    // Bytes held by the in-memory vector and name caches.
    std::size_t vectorCacheBytes() const;
    // How often the local vector and name caches were built from the file
    // (writes of this connection are applied in place instead).
    std::size_t vectorCacheRebuilds() const;
    // The same for the work search cache.
    std::size_t workCacheRebuilds() const;

private:
    // SQL text is written only inside this package.
    void execute(const std::string& sql);
    Statement statement(const std::string& sql, const SqlValues& values = {});
    void run(const std::string& sql, const SqlValues& values = {});

    void open();
    void fail();
    [[noreturn]] void throwSqlite();
    template <class F>
    void transaction(F&& body);
    template <class F>
    void savepoint(const char* name, F&& body);
    void insertRoot(const RootRecord& root);
    // Chunk and titled-object rows of stored files, waiting for their multi-row statements.
    struct PendingRows;
    // One file's rows, inside an open transaction; returns the generation they were stored under.
    // Its chunks and objects may wait in `pending` until writeRows(pending).
    std::string storeFile(const std::string& id, const std::string& root, const std::string& path,
                          const std::string& version, const std::string& scan, const std::vector<ParsedChunk>& chunks,
                          const std::optional<std::string>& space, Modality m, PendingRows& pending);
    void writeRows(PendingRows& pending);
    static SearchResult result(Statement& row, MatchKind match, double score);
    std::unordered_map<std::string, SearchResult> resultsByChunkID(const std::vector<std::string>& chunkIDs,
                                                                   MatchKind match);
    void dropVectorCache();
    // Around a write whose effect the caches can mirror: true at the end when
    // nothing but this write moved the committed state, so they may apply it.
    void beginMirroredWrite(MirroredWrite& write);
    bool endMirroredWrite(MirroredWrite& write);
    Date now() const;
    std::int64_t nowMilliseconds() const;
    // The item and blob row of a cached attachment of a searchable source.
    std::optional<std::pair<CloudWorkItem, std::int64_t>> cachedWorkAsset(const std::string& itemID);
    // Evicts the least recently used shot stills until all of them fit `limit`; opens no transaction.
    void trimWorkVideoFrames(std::int64_t limit);
    std::optional<SearchResult> workResult(Statement& row, const std::map<std::string, CloudWorkSource>& sources,
                                           MatchKind match, double score);

    // First, so that it outlasts every connection of the index.
    std::unique_ptr<KeptPageKeys> keptKeys_;
    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementPool> statements_;
    std::filesystem::path url_;
    Options options_;
    std::unique_ptr<CandidateReaders> readers_;
    std::unique_ptr<LogCheckpointer> checkpointer_;
    std::unique_ptr<VectorCache> cache_;
    std::unique_ptr<WorkSearchCache> workCache_;

    friend class VectorCache;
    friend class WorkSearchCache;
    friend class SearchSnapshot;
    friend class WorkOnlyWrite;
    // The test library's inspections, and Storage's own tests, which check the schema itself.
    friend class testing::IndexProbe;
    friend class testing::SqlAccess;
};

// The four lists of one search as filename(), workTitleSearch(), semantic()
// and workSemanticSearch() answer them, over the committed state of the
// moment it was pinned: its own read connections stand in a transaction
// begun then, and it holds the caches' rows and the searchable sources of
// then, which later writes never change. The lists may run at once on four
// threads (each on one thread at a time) while the database goes on,
// commits and even closes; the snapshot outlives it.
class SearchSnapshot {
public:
    ~SearchSnapshot();
    SearchSnapshot(const SearchSnapshot&) = delete;
    SearchSnapshot& operator=(const SearchSnapshot&) = delete;

    std::vector<SearchResult> filename(const std::string& query, std::optional<Modality> modality);
    std::vector<SearchResult> workTitleSearch(const std::string& query, std::optional<Modality> modality);
    // Of the space it was pinned with; always exactly one inner list.
    std::vector<std::vector<SearchResult>> semantic(const std::vector<float>& query,
                                                    std::optional<Modality> modality);
    std::vector<SearchResult> workSemanticSearch(const std::vector<float>& query, std::optional<Modality> modality);

    // The lists, each with its failure; without a query vector the two semantic ones stay empty.
    struct Lists {
        std::vector<SearchResult> names, titles;
        std::exception_ptr namesFailure, titlesFailure;
        std::vector<std::vector<SearchResult>> semantic;
        std::vector<SearchResult> cloud;
        std::exception_ptr semanticFailure, cloudFailure;
    };
    // Runs the lists side by side on the scan threads and returns at once;
    // `done` gets them on the thread that finishes last, whose fellows are
    // still awake, once the snapshot let its connections go. `beforeRead`, when
    // given, runs first in each list on its thread (tests hold the lists there).
    static void start(std::shared_ptr<SearchSnapshot> snapshot, std::string query, std::optional<Modality> modality,
                      std::optional<std::vector<float>> vector, std::function<void(Lists)> done,
                      std::function<void()> beforeRead = {});

    struct State;

private:
    friend class IndexDatabase;
    explicit SearchSnapshot(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The helpers that several parts of the database share, exposed for tests.
namespace detail {
// A root path normalised lexically: absolute, no ".", "..", "//" or trailing "/". None when relative or empty.
std::optional<std::string> normalizedRootPath(std::string_view path);
// Exactly EmbeddingProfile::dimension finite values, not all zero.
bool isValidVector(const std::vector<float>& v);
Bytes vectorBlob(const std::vector<float>& v);
std::vector<float> floatsFromBlob(const Bytes& blob);
std::string lastPathComponent(std::string_view path);
}  // namespace detail

}  // namespace murnvale::storage
