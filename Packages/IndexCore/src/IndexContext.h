// What every concern of the coordinator shares: the executor it runs on, the
// open index, the model runtime, the readings of the machine, the data
// folders, the status the application polls and the counters that tell
// suspended work whether it was overtaken (epoch, model generation, purge,
// database generation). Each concern class takes this and keeps the rest of
// its state to itself.
//
// Thread-safety: touched only by jobs on `executor`, like the coordinator.
#pragma once

#include <atomic>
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
#include "murnvale/platformmac/ThermalState.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/storage/IndexFwd.h"

namespace murnvale::indexcore {

struct TestingSeam;

class IndexContext {
public:
    IndexContext(SerialExecutor& executor, std::shared_ptr<EmbeddingRuntime> runtime);
    ~IndexContext();
    IndexContext(const IndexContext&) = delete;
    IndexContext& operator=(const IndexContext&) = delete;

    // Throws OperationCancelled when `stop` was requested, the index is purged,
    // or an epoch was given and the coordinator's has moved on.
    void checkIndexAccess(std::optional<std::int64_t> epoch, const std::stop_token& stop = {}) const;
    // Paused, on battery, or too hot: indexing waits.
    bool indexingHeld() const;
    // The same question for an encoding handed to the runtime ahead of its
    // turn, asked on the runtime's worker; also true once `stop` is requested
    // or `abandoned` is set (the work that handed it in is gone).
    EncodingHold holdWhileIndexingHeld(std::stop_token stop, std::shared_ptr<const std::atomic<bool>> abandoned) const;
    // Sets status.paused, which the holds above read from other threads.
    void setPaused(bool paused);

    // The search revision: +1 (wrapping), mirrored into the status.
    void searchChanged();

    // Records one file's failure under its root (the scan's per-file failure).
    void recordFileFailure(const std::string& rootID, const std::string& path, const std::string& message);
    void clearFileFailure(const std::string& rootID, const std::string& path);
    // The failures of one root, by path.
    std::map<std::string, std::string> fileFailures(const std::string& rootID) const;
    // Drops the failures of files that the last complete walk of the root no longer listed.
    void keepFileFailures(const std::string& rootID, const std::set<std::string>& listed);
    // Forgets every failure (the purge).
    void clearFileFailures();
    // A status error that is not a file failure (for example a degraded search).
    void setLastError(std::optional<std::string> message);

    // A copy of the status with failures, the file error and the searchable cloud sources brought up to date.
    IndexStatus currentStatus();
    // The cloud sources synced within the last day, as the last currentStatus() found them.
    std::set<std::string> searchableSourceIDs() const;

    // A running job keeps the coordinator that owns this context alive.
    std::shared_ptr<void> retainOwner() const { return owner.lock(); }

    // The index file in the data folder, and a new connection to it under `key`.
    std::filesystem::path indexFile() const;
    std::unique_ptr<storage::IndexDatabase> openDatabase(const Bytes& key) const;

    Date now() const { return clock(); }
    // The open index as a whole (its settings, space reclaiming, closing), and
    // the operations of each family of its tables, which the concerns take.
    storage::IndexDatabase& db() const { return *database; }
    storage::RootFolders& rootFolders() const;
    storage::IndexedFiles& indexedFiles() const;
    storage::LocalSearch& localSearch() const;
    storage::WorkItems& workItems() const;
    storage::WorkSearch& workSearch() const;
    storage::WorkMedia& workMedia() const;
    storage::WorkVideo& workVideo() const;
    storage::PlaybackCache& playbackCache() const;
    storage::SpaceCleanup& spaceCleanup() const;
    storage::SearchSnapshots& searchSnapshots() const;

    SerialExecutor& executor;
    std::shared_ptr<EmbeddingRuntime> runtime;
    std::unique_ptr<storage::IndexDatabase> database;
    std::weak_ptr<void> owner;            // the coordinator
    std::shared_ptr<TestingSeam> seam;    // tests only; none in production

    std::filesystem::path dataDirectory;
    std::string localSourceHome;
    std::filesystem::path handOverFolder;  // where the application writes what it hands over by path
    std::filesystem::path vectorExtension;

    // The machine's readings; each has a production default.
    std::function<Date()> clock;
    std::function<bool()> onBattery;
    std::function<ThermalState()> thermalState;
    std::function<bool(const std::string& folder)> readableDirectory;
    std::function<void(const std::filesystem::path&)> removeFile;

    IndexStatus status;
    std::int64_t epoch = 0;
    std::uint64_t searchRevision = 1;
    std::uint64_t modelGeneration = 0;
    // +1 whenever the database is replaced ("reopenEmpty"), so work that waited can tell.
    std::uint64_t databaseGeneration = 0;
    bool purged = false;
    bool loadingModel = false;
    // Folders whose scoped access was started; stopped at purge and teardown.
    std::vector<std::string> accessed;

private:
    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);  // status.paused, for other threads
    std::map<std::string, std::map<std::string, std::string>> failedFiles_;
    // The status error is a failed file's message, so it goes once no failed file carries it.
    bool lastErrorIsFileFailure_ = false;
    std::optional<std::set<std::string>> searchableSourceIDs_;
};

}  // namespace murnvale::indexcore
