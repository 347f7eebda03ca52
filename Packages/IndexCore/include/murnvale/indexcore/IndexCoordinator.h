// The agent's one stateful object: it owns the encrypted index, the model
// runtime, the status the application polls, the queue of roots to scan, the
// folder monitors, the background tasks and the lock on the data folder, and
// it answers every request but "initialize".
//
// Thread-safety: the coordinator lives on one SerialExecutor and all of its
// state is touched only by jobs on it; there are no locks. create() and every
// member below except submit() must be called on that executor. Work that
// suspends (model calls) re-checks the epoch, the model generation and the
// purge flag when it resumes (IndexContext::checkIndexAccess).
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
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/platformmac/ThermalState.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::storage {
class IndexDatabase;
}

namespace murnvale::indexcore {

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

class IndexContext;
class LocalFiles;
class Previews;
class RootQueue;
class LocalIndexing;
class CloudWorkIndexing;
class CloudWorkActions;
class IndexSearch;
class ModelActions;
class Purge;
struct TestingSeam;

// The coordinator owns the state and the concerns that share it (src/):
// the shared context, the file rules, previews and copies, the root queue,
// local indexing, cloud work indexing and requests, search, the model
// actions and the purge. It answers each request by handing it to one of
// them, and keeps the lock on the data folder.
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
        // The scan of one root; empty: the local indexing pipeline's scan.
        Scanner scanner;
        // Where the application writes the files it hands over by path;
        // default: NativeLocalFileSnapshot::userTemporaryFolder().
        std::filesystem::path handOverFolder;
        // Whether the machine runs on battery; default: FilePolicy::onBattery.
        std::function<bool()> onBattery;
        // The process thermal state; default: the platform's reading.
        std::function<ThermalState()> thermalState;
        // The package's tests watch and replace steps through it (src/TestingSeam.h); none in production.
        std::shared_ptr<TestingSeam> seam;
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

    // ---- on the executor only: the concerns, for the pipelines, the tools and the package's tests ----
    IndexContext& context() { return *context_; }
    LocalFiles& localFiles() { return *files_; }
    Previews& previews() { return *previews_; }
    RootQueue& roots() { return *roots_; }
    LocalIndexing& localIndexing() { return *localIndexing_; }
    CloudWorkIndexing& cloudIndexing() { return *cloudIndexing_; }
    IndexSearch& search() { return *search_; }

    // Read-only views of the shared state.
    const IndexStatus& state() const;
    std::int64_t epoch() const;
    std::uint64_t searchRevision() const;
    bool purged() const;
    storage::IndexDatabase& database();
    EmbeddingRuntime& runtime();

private:
    IndexCoordinator(SerialExecutor& executor, Options& options);

    void start(Options& options);
    Task<AgentResponse> dispatch(AgentRequest& request);
    AgentResponse errorReply(std::exception_ptr error);
    void releaseLock() noexcept;

    SerialExecutor& executor_;
    // Cancels the running work once the executor has ended, so that work it awaited stops early.
    std::unique_ptr<std::stop_callback<std::function<void()>>> executorEnded_;
    int lockFD_ = -1;
    KeySource keySource_;

    // Declared in the order they depend on each other; destroyed in reverse.
    std::unique_ptr<IndexContext> context_;
    std::unique_ptr<LocalFiles> files_;
    std::unique_ptr<Previews> previews_;
    std::unique_ptr<LocalIndexing> localIndexing_;
    std::unique_ptr<RootQueue> roots_;
    std::unique_ptr<CloudWorkIndexing> cloudIndexing_;
    std::unique_ptr<CloudWorkActions> cloudActions_;
    std::unique_ptr<IndexSearch> search_;
    std::unique_ptr<ModelActions> modelActions_;
    std::unique_ptr<Purge> purge_;
};

// The user's data folder: ${XDG_DATA_HOME:-~/.local/share}/Murnvale.
std::filesystem::path defaultDataDirectory();

}  // namespace murnvale::indexcore
