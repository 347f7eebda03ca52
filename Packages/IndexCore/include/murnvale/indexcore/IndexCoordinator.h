// The agent's one stateful object: it owns the encrypted index, the model
// runtime, the status the application polls, the queue of roots to scan, the
// folder monitors, the background tasks and the lock on the data folder, and
// it answers every request but "initialize".
//
// Thread-safety: the coordinator lives on one SerialExecutor and all of its
// state is touched only by jobs on it; there are no locks. create() and every
// member below except submit() must be called on that executor. Work that
// suspends (model calls) re-checks the epoch, the model generation and the
// purge flag when it resumes (checkIndexAccess).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "murnvale/indexcore/EmbeddingRuntime.h"
#include "murnvale/indexcore/Executor.h"
#include "murnvale/platformmac/ThermalState.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale {
class NativeLocalFileSnapshot;
}
namespace murnvale::storage {
class IndexDatabase;
}

namespace murnvale::indexcore {

// Where the utility pool runs a piece of work (UtilityWork.h).
enum class UtilityLane;

// A running folder monitor; releasing it stops the notices.
class FolderMonitor {
public:
    virtual ~FolderMonitor() = default;
};

// The index key when none was given: the keychain account (hash of the data
// folder's path) and whether a new key may be created (no index exists yet).
using KeySource = std::function<Bytes(const std::string& account, bool create)>;

// Starts a monitor on a root folder; `changed` may run on any thread. None when it cannot be started.
using MonitorFactory =
    std::function<std::unique_ptr<FolderMonitor>(const std::string& path, std::function<void()> changed)>;

class IndexCoordinator : public std::enable_shared_from_this<IndexCoordinator> {
public:
    // The body of one root scan, run on the coordinator; `stop` is the task's cancellation.
    using Scanner = std::function<Task<void>(IndexCoordinator&, RootRecord root, std::int64_t epoch,
                                             std::stop_token stop)>;

    struct Options {
        std::filesystem::path directory;         // the data folder
        std::optional<Bytes> key;                // 32 bytes; else the key source is asked
        std::filesystem::path localSourceHome;   // the user's home folder
        std::shared_ptr<EmbeddingRuntime> runtime;  // default: makeModelRuntime()

        // Injections; each has a production default.
        std::function<Date()> clock;             // default: Date::now
        KeySource keySource;                     // default: none, so a missing key fails
        MonitorFactory monitorFactory;           // default: inotify monitors excluding our own folders
        // Folders whose changes never queue a scan: the data folder always,
        // plus these (default: the agent's cache folder under $XDG_CACHE_HOME/murnvale).
        std::vector<std::filesystem::path> unwatchedFolders;
        // Full Disk Access stand-in for enhanced roots; default: FullDiskAccess::isReadableDirectory.
        std::function<bool(const std::string& folder)> readableDirectory;
        // Removes one database file; throws on failure. Default: std::filesystem::remove.
        std::function<void(const std::filesystem::path&)> removeFile;
        // The sqlite-vec extension; empty: the database layer's lookup.
        std::filesystem::path vectorExtension;
        // The scan of one root (filled by the indexing pipeline); empty: the scan ends at once.
        Scanner scanner;
        // Test hook: runs after the database opened, before the roots are read.
        std::function<void()> afterOpen;
        // Where the application writes the files it hands over by path;
        // default: NativeLocalFileSnapshot::userTemporaryFolder().
        std::filesystem::path handOverFolder;
        // Whether the machine runs on battery; default: FilePolicy::onBattery.
        std::function<bool()> onBattery;
        // The process thermal state; default: the platform's reading.
        std::function<ThermalState()> thermalState;
    };

    // Builds the coordinator on the calling thread (which must be `executor`'s):
    // data folder, lock, old preview copies, key, database, first status.
    // Throws MurnvaleError (or the file system's error); a failure after the
    // lock was taken releases it again.
    static std::shared_ptr<IndexCoordinator> create(SerialExecutor& executor, Options options);
    ~IndexCoordinator();
    IndexCoordinator(const IndexCoordinator&) = delete;
    IndexCoordinator& operator=(const IndexCoordinator&) = delete;

    // Answers one request; never throws: failures become error replies with a status.
    Task<AgentResponse> handle(AgentRequest request);

    // For the socket service: callable from any thread; runs handle() on the
    // executor and calls `reply` exactly once, on the executor.
    void submit(AgentRequest request, std::function<void(AgentResponse)> reply);

    SerialExecutor& executor() const { return executor_; }

    // Stops the scan, the cloud run and the preview copies, and with them their
    // work in the utility pool; on the executor. Work that still holds the
    // coordinator would otherwise go on after its owner lets go of it.
    void cancelRunningWork();

    // ---- on the executor only: the coordinator's operations shared with the indexing pipelines and tests ----

    // Throws OperationCancelled when `stop` was requested, the index is purged,
    // or an epoch was given and the coordinator's has moved on.
    void checkIndexAccess(std::optional<std::int64_t> epoch, const std::stop_token& stop = {}) const;

    // A copy of the status with failures, the file error and the searchable cloud sources brought up to date.
    IndexStatus currentStatus();

    void refreshEnhancedAccess(bool force);
    void updateMonitors();
    void changed(const std::string& rootID);
    void beginNext();
    std::optional<RootRecord> selectedRoot(const std::string& file) const;
    bool permittedFile(const std::string& file, const RootRecord& root, bool allowPlaceholder) const;
    bool permittedIndexedFile(const std::string& file, bool allowPlaceholder) const;
    void cancelPendingLocalPreviews(const std::optional<std::set<std::string>>& rootIDs);
    void clearLocalPreviews();

    // The search revision: +1 (wrapping), mirrored into the status.
    void searchChanged();
    // New model generation, empty query cache, new search revision.
    void invalidateQueryEmbeddings();
    // The cloud work embedding loop; the pipeline fills it, until then it starts nothing.
    void beginWorkEmbeddings();

    // Records one file's failure under its root (the scan's per-file failure).
    void recordFileFailure(const std::string& rootID, const std::string& path, const std::string& message);
    void clearFileFailure(const std::string& rootID, const std::string& path);
    // A status error that is not a file failure (for example a degraded search).
    void setLastError(std::optional<std::string> message);

    // ---- file versions (FileVersions.cpp) ----
    // The version that decides whether a file's stored index is current.
    std::string indexVersion(const std::string& file) const;
    // Returns when work on `file` begun at `version` and `epoch` may store its
    // result; throws OperationCancelled when the work is overtaken and
    // "文件或索引配置已变化，将在下一轮继续" when the file changed or lost its permission.
    void validGeneration(const std::string& file, const std::string& version, std::int64_t epoch,
                         bool indexingAccess);
    // ---- end file versions ----

    // ---- cloud pipeline (CloudWorkEmbedding.cpp, CloudWorkMedia.cpp, CloudWorkVideo.cpp) ----
    // A new copy of the item's cached attachment bytes in "CloudPreviews"; the caller owns it.
    // The flush runs in the pool's `lane`.
    Task<std::filesystem::path> materializeWorkAsset(std::string itemID, std::stop_token stop, UtilityLane lane);
    // Deletes the preview copies of one work source, or of all without an id; never throws.
    void clearWorkPreviews(const std::optional<std::string>& sourceID);
    // ---- end cloud pipeline ----

    // Read-only views of the state.
    std::int64_t epoch() const { return epoch_; }
    std::uint64_t modelGeneration() const { return modelGeneration_; }
    std::uint64_t searchRevision() const { return searchRevision_; }
    bool purged() const { return purged_; }
    bool scanRunning() const { return indexing_ != nullptr; }
    const std::optional<std::string>& activeRootID() const { return activeRootID_; }
    const std::vector<RootRecord>& requestedRoots() const { return requestedRoots_; }
    std::size_t monitorCount() const { return monitors_.size(); }
    const std::vector<std::string>& accessed() const { return accessed_; }
    const IndexStatus& state() const { return state_; }
    IndexStatus& mutableState() { return state_; }
    const std::filesystem::path& dataDirectory() const { return dataDirectory_; }
    const std::string& localSourceHome() const { return localSourceHome_; }
    storage::IndexDatabase& database() { return *database_; }
    EmbeddingRuntime& runtime() { return *runtime_; }
    Date now() const { return clock_(); }
    bool onBattery() const { return onBattery_(); }
    ThermalState thermalState() const { return thermalState_(); }
    const std::filesystem::path& handOverFolder() const { return handOverFolder_; }

private:
    friend struct IndexCoordinatorTestAccess;  // the package's tests reach the preview registries

    struct ScanTask {
        std::stop_source stop;
    };
    struct LocalPreview {
        std::shared_ptr<NativeLocalFileSnapshot> snapshot;
        std::string original;
        std::string rootID;
        std::string version;
    };
    struct PendingLocalPreview {
        std::string rootID;
        std::stop_source task;
    };

    // One file of a root scan, fixed for the whole file.
    struct LocalFileWork {
        std::string path;                  // the file as enumerated under the root
        RootRecord root;
        std::string id;                    // FilePolicy::identity
        std::string version;               // indexVersion() when the file was started
        std::int64_t epoch = 0;            // the scan's epoch
        std::string scanID;                // this scan's UUID, stored with every published file
        std::optional<std::string> space;  // runtime spaceID when the file was started
        bool embeddingOnly = false;        // stored version current, embedding pass incomplete
        std::stop_token stop;              // the scan task's cancellation
    };
    // The vector of one semantic chunk, computed on demand.
    using ChunkEncoder = std::function<Task<std::vector<float>>()>;

    IndexCoordinator(SerialExecutor& executor, Options& options);

    void start(Options& options);
    Task<AgentResponse> dispatch(AgentRequest& request);

    // ---- search and query embeddings (Search.cpp) ----
    Task<void> search(AgentRequest& request, AgentResponse& response);
    struct SearchAnswer {
        std::vector<SearchResult> results;
        bool cacheable = true;
    };
    // Names and titles, and with a ready model the semantic hits, fused and
    // filtered; suspends only while the query is embedded.
    Task<SearchAnswer> search(std::string query, std::optional<Modality> modality,
                              std::optional<double> minimumSemanticScore, std::optional<std::string> sourceFilter,
                              std::optional<std::vector<std::string>> sourceFilters);
    // The query's (space, vector) through the cache; OperationCancelled when
    // the epoch, the model generation, readiness or the index moved meanwhile.
    Task<EmbeddingRuntime::QueryVector> queryEmbedding(std::string query, std::int64_t epoch);
    class QueryEmbeddingCache& queryEmbeddingCache();  // QueryEmbeddingCache.h
    void clearQueryEmbeddings();
    bool searchPlaceholder(const std::string& path) const;
    bool searchVisible(const SearchResult& result, const std::set<std::string>& searchable) const;
    void decorateSearchResult(SearchResult& result) const;
    // ---- end search ----

    // ---- cloud work actions (CloudWorkActions.cpp) ----
    Task<void> cloudWorkAction(AgentRequest& request, AgentResponse& response);
    void addWorkSource(const AgentRequest& request);
    void setWorkSourceState(const AgentRequest& request);
    void enableWorkAssetSearch(const AgentRequest& request);
    void applyWorkSnapshotFile(const AgentRequest& request);
    void cacheWorkAsset(const AgentRequest& request);
    // Throws OperationCancelled when the index was purged or replaced since `generation` was read.
    void checkSameDatabase(std::uint64_t generation) const;
    // ---- end cloud work actions ----

    // ---- previews (Previews.cpp) ----
    Task<void> previewAction(AgentRequest& request, AgentResponse& response);
    // A private snapshot copy of one file of an enhanced source; its path.
    Task<std::string> localPreview(std::optional<std::string> path);
    // A copy of an item's cached attachment in "CloudPreviews"; its path.
    Task<std::string> workPreview(std::optional<std::string> itemID, std::optional<std::string> videoVersion);
    // Deletes a copy that one of the two above returned; any other path is left alone.
    void releaseWorkPreview(const std::optional<std::string>& path);
    // ---- end previews ----

    // ---- cloud video cache and offline videos (VideoCache.cpp) ----
    Task<void> videoCacheAction(AgentRequest& request, AgentResponse& response);
    // Stores a downloaded video for playback or for indexing; suspends once for the space id.
    Task<void> cacheWorkVideo(const AgentRequest& request);
    // Accepts the user's own copy of a video once its size and SHA-256 match the asset.
    void setWorkOfflineVideo(const AgentRequest& request);
    // ---- end cloud video cache ----

    // ---- root scan (Scan.cpp) ----
    enum class ScanOutcome { confirmed, processed, vanished };
    // The real scan of one root: walk, limits, order, per-file loop, removal of vanished rows.
    Task<void> scanRoot(const RootRecord& root, std::int64_t epoch, std::stop_token stop);
    // Unchanged files confirmed since the last commit, and the runtime's space asked once for them.
    // The scan commits them before it suspends, so no request sees half of them.
    struct Confirmations {
        std::vector<std::pair<std::string, std::string>> touches;  // (id, path)
        std::optional<std::optional<std::string>> space;
    };
    // Identity, version and stored version of one listed file. An unchanged file is added to the
    // confirmations; the work is returned when the file must be parsed (changed, or its embedding
    // pass incomplete). Throws what the scan records as this file's failure.
    Task<std::optional<LocalFileWork>> scanFile(const std::string& file, const RootRecord& root,
                                                const std::string& scanID, std::int64_t epoch,
                                                const std::stop_token& stop, Confirmations& confirmations);
    // Commits the pending touches in one transaction; when that fails, file by file. Returns the
    // files whose touch failed, with the error.
    std::vector<std::pair<std::string, std::exception_ptr>> commitConfirmations(Confirmations& confirmations,
                                                                                const std::string& scanID);
    // Paused, on battery, or too hot: the scan waits.
    bool indexingHeld() const;
    Task<void> runLocalFile(const LocalFileWork& work);
    // Returns once indexing is neither paused nor held by battery or heat; waits in 0.5 s steps.
    Task<void> waitForIndexingConditions(std::int64_t epoch, const std::stop_token& stop);
    void recordPlaceholder(const std::string& file, const RootRecord& root, const std::string& scanID,
                           std::int64_t epoch, const std::stop_token& stop);
    // Computes the slow version components of the listed kinds off the coordinator.
    Task<void> warmVersions(const std::vector<std::string>& files, std::int64_t epoch, const std::stop_token& stop);
    const std::string& pagesPipelineVersion() const;
    // ---- end root scan ----

    // ---- local parsing, publishing, embedding and checkpoint (LocalPublish.cpp, LocalEmbedding.cpp, Checkpoint.cpp) ----
    // Reads, parses and (unless embedding-only) publishes one file, then runs
    // its embedding stage; any failure is thrown to the scan's per-file handling.
    Task<void> processFile(const LocalFileWork& file);
    // The embedding stage of one parsed file: page images, text, embedded
    // images, the whole image; audio and video go on to their own stage.
    Task<void> embedFile(const LocalFileWork& file, const std::vector<ParsedChunk>& chunks,
                         const std::string& preparedPath);
    // Embeds and stores one semantic chunk unless it is stored already; waits
    // while paused, on battery or hot; re-validates the file after every wait.
    Task<void> checkpoint(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                          ChunkEncoder encode);
    // The page-image form: `render` draws the page (on the utility pool), the runtime encodes it.
    Task<void> checkpointPage(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                              std::function<DecodedImage(const std::function<bool()>& cancelled)> render);
    // The decoded-image form: the runtime encodes an image the caller has decoded.
    Task<void> checkpointImage(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                               DecodedImage image);
    // Throws "文件或索引配置已变化，将在下一轮继续" when the file's version moved or it lost its permission.
    void requireCurrentFile(const LocalFileWork& file) const;
    // Test seam: runs on the utility pool before each page is rendered; empty in production.
    static std::function<void(int page)>& pageRenderProbe();
    // ---- end local parsing ----

    // ---- local audio and video embedding (LocalMediaEmbedding.cpp) ----
    Task<void> embedAudio(const LocalFileWork& file, const std::string& preparedPath);
    Task<void> embedVideoShots(const LocalFileWork& file, const std::string& preparedPath);
    // The stage's shot detector, its recent analyses and its test seams (src/MediaEmbedding.h);
    // made on first use.
    struct MediaEmbedding;
    MediaEmbedding& mediaEmbedding();
    // Hands one chunk to checkpoint(), or to the test seam when one is set.
    Task<void> mediaCheckpoint(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                               ChunkEncoder encode);
    std::shared_ptr<MediaEmbedding> mediaEmbedding_;
    // ---- end local audio and video ----

    // ---- cloud pipeline, private (CloudWork*.cpp) ----
    // The handle of one cloud work embedding run: cancelling it stops the run at its next check.
    struct WorkEmbeddingRun {
        std::stop_source stop;
    };
    // The values of one attachment being indexed (CloudWorkPipeline.h).
    struct WorkMediaCall;
    // Replaceable steps of the attachment indexing (the shot analysis); tests swap them.
    struct WorkMediaHooks;
    // Reported attachment failures of one item in one version and space.
    struct WorkMediaFailures {
        std::string version;
        std::string space;
        int count = 0;
    };

    Task<void> runWorkEmbeddings(std::string id, std::shared_ptr<WorkEmbeddingRun> run);
    Task<void> workEmbeddingCycles(std::stop_token stop);
    void reportWorkEmbeddingFailure(std::exception_ptr error, const std::stop_token& stop);
    // The first pending attachment not passed over for repeated failures.
    std::optional<std::string> nextWorkMedia(const std::string& space);
    void noteWorkMediaFailure(const std::string& itemID, const std::string& version, const std::string& space);

    // Indexes the cached attachment of one item in `space`; `version` receives the item's version.
    Task<void> indexWorkMedia(std::string itemID, std::string space, std::stop_token stop, std::string& version);
    Task<void> indexWorkPages(WorkMediaCall& call);
    Task<void> indexWorkImage(WorkMediaCall& call);
    Task<void> indexWorkAudio(WorkMediaCall& call);
    Task<void> indexWorkVideo(WorkMediaCall& call);
    Task<void> indexWorkDocument(WorkMediaCall& call);
    // Stores one media chunk unless stored: checks, encode, checks, store, search revision.
    Task<void> publishWorkMedia(WorkMediaCall& call, std::string key, ParsedChunk chunk, ChunkEncoder encode);
    void checkWorkMediaAccess(const WorkMediaCall& call) const;
    void checkWorkMediaEntry(const WorkMediaCall& call) const;
    Task<void> checkWorkSpace(const WorkMediaCall& call);
    // Records the media pass (or, for a screenshot source's video, the video index) and compacts.
    void finishWorkMediaPass(WorkMediaCall& call);
    void finishWorkVideoIndex(WorkMediaCall& call, const std::vector<std::string>& keys);
    void compactAfterWorkMedia();
    Task<void> saveVideoScreenshot(WorkMediaCall& call, std::string key, double start, double end);
    // ---- end cloud pipeline, private ----
    AgentResponse errorReply(std::exception_ptr error);

    // Actions.
    void addRoot(const AgentRequest& request);
    void removeRoot(const AgentRequest& request);
    void setEnhancedSources(const AgentRequest& request);
    void activate();
    void pause();
    void resume();
    void rescan();
    void prioritize(const AgentRequest& request);
    Task<void> loadModel(std::optional<std::string> path);
    Task<void> unloadModel();
    void purge();
    void reopenEmpty(AgentRequest& request);

    // Ends the running scan at once: epoch + 1, task cancelled, queue fields of the status cleared.
    void cancelScan();
    Task<void> runScan(RootRecord root, std::int64_t epoch, std::shared_ptr<ScanTask> task);
    Task<void> scan(const RootRecord& root, std::int64_t epoch, std::stop_token stop);
    bool enhancedRootReadable(const RootRecord& root) const;
    void reloadRoots();
    bool loadOvertaken(std::uint64_t generation, std::int64_t epoch) const;
    std::filesystem::path indexFile() const;
    void releaseLock() noexcept;

    SerialExecutor& executor_;
    // Cancels the running work once the executor has ended, so that work it awaited stops early.
    std::unique_ptr<std::stop_callback<std::function<void()>>> executorEnded_;
    std::unique_ptr<storage::IndexDatabase> database_;
    std::filesystem::path dataDirectory_;
    std::string localSourceHome_;
    bool purged_ = false;
    int lockFD_ = -1;
    IndexStatus state_;
    std::map<std::string, std::map<std::string, std::string>> failedFiles_;
    std::optional<std::string> lastFileError_;
    std::uint64_t searchRevision_ = 1;
    std::uint64_t modelGeneration_ = 0;
    std::optional<std::set<std::string>> searchableSourceIDs_;
    std::shared_ptr<ScanTask> indexing_;
    std::optional<std::string> activeRootID_;
    Date nextEnhancedAccessCheck_{-1e300};
    std::int64_t epoch_ = 0;
    std::vector<std::string> accessed_;
    std::shared_ptr<EmbeddingRuntime> runtime_;
    std::vector<RootRecord> requestedRoots_;
    std::map<std::string, std::unique_ptr<FolderMonitor>> monitors_;
    bool loadingModel_ = false;
    std::map<std::string, LocalPreview> localPreviews_;
    std::map<std::string, PendingLocalPreview> pendingLocalPreviews_;
    std::map<std::string, std::string> workPreviews_;  // cloud preview copy path -> work source id

    // ---- search state ----
    std::shared_ptr<QueryEmbeddingCache> queryEmbeddings_;  // made on first use, 16 entries
    // Cloud placeholders and the readable test; tests inject them (Linux has no placeholders).
    std::function<bool(const std::string&)> searchPlaceholder_;
    std::function<bool(const std::string&)> searchReadable_;
    // ---- end search state ----

    // ---- cloud work actions state ----
    // +1 whenever database_ is replaced ("reopenEmpty"), so work that waited can tell.
    std::uint64_t databaseGeneration_ = 0;
    // ---- end cloud work actions state ----

    // ---- previews and video cache state ----
    // Test hook: runs on the snapshot thread of "localPreview" before (false) and after (true) the copy.
    std::function<void(bool copied)> localPreviewHook_;
    // ---- end previews and video cache state ----

    // ---- local pipeline state ----
    mutable std::optional<std::string> pagesPipelineVersion_;  // the page converter's part of a version
    // Test seams: a stand-in for processFile, and walked entries that report an enumeration error.
    std::function<Task<void>(const LocalFileWork&)> scanProcessOverride_;
    std::function<bool(const std::string& path)> scanWalkFault_;
    // ---- end local pipeline state ----

    // ---- cloud pipeline state ----
    std::shared_ptr<WorkEmbeddingRun> workEmbeddingTask_;
    std::optional<std::string> workEmbeddingID_;
    Date workRetryAt_{-1e300};  // the distant past
    std::map<std::string, WorkMediaFailures> workMediaFailures_;  // item id -> its reported failures
    std::shared_ptr<WorkMediaHooks> workMediaHooks_;             // none: the real steps
    // ---- end cloud pipeline state ----

    std::function<Date()> clock_;
    KeySource keySource_;
    MonitorFactory monitorFactory_;
    std::function<bool(const std::string&)> readableDirectory_;
    std::function<void(const std::filesystem::path&)> removeFile_;
    std::filesystem::path vectorExtension_;
    Scanner scanner_;
    std::filesystem::path handOverFolder_;
    std::function<bool()> onBattery_;
    std::function<ThermalState()> thermalState_;
};

// The reply text of a cancelled request: the platform's description of a cancelled operation.
std::string cancellationDescription();

// The user's data folder: ${XDG_DATA_HOME:-~/.local/share}/Murnvale.
std::filesystem::path defaultDataDirectory();

}  // namespace murnvale::indexcore
