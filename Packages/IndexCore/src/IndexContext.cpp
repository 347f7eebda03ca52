// The shared state's rules: the cancellation rule (checkIndexAccess), the
// search revision, the per-file failures and the status snapshot built from
// them.
#include "IndexContext.h"

#include <algorithm>

#include "TestingSeam.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/WorkItems.h"

namespace murnvale::indexcore {

namespace {
bool tooHot(ThermalState thermal) { return thermal == ThermalState::serious || thermal == ThermalState::critical; }
constexpr double kSearchableSourceWindow = 86'400;  // seconds since a source's last sync
constexpr const char* kIndexFile = "index.sqlite";  // not-localized
}  // namespace

IndexContext::IndexContext(SerialExecutor& executor, std::shared_ptr<EmbeddingRuntime> runtime)
    : executor(executor), runtime(std::move(runtime)) {}

IndexContext::~IndexContext() = default;

std::filesystem::path IndexContext::indexFile() const { return dataDirectory / kIndexFile; }

// Returns a new database object that the caller owns; the context's own `database` is not touched.
std::unique_ptr<storage::IndexDatabase> IndexContext::openDatabase(const Bytes& key) const {
    storage::IndexDatabase::Options options;
    options.vectorExtension = vectorExtension;
    options.clock = clock;
    return std::make_unique<storage::IndexDatabase>(indexFile(), key, options);
}

// These shortcuts dereference `database` without a test, so they may be used only while it is
// open.
storage::RootFolders& IndexContext::rootFolders() const { return database->rootFolders(); }
storage::IndexedFiles& IndexContext::indexedFiles() const { return database->indexedFiles(); }
storage::LocalSearch& IndexContext::localSearch() const { return database->localSearch(); }
storage::WorkItems& IndexContext::workItems() const { return database->workItems(); }
storage::WorkSearch& IndexContext::workSearch() const { return database->workSearch(); }
storage::WorkMedia& IndexContext::workMedia() const { return database->workMedia(); }
storage::WorkVideo& IndexContext::workVideo() const { return database->workVideo(); }
storage::PlaybackCache& IndexContext::playbackCache() const { return database->playbackCache(); }
storage::SpaceCleanup& IndexContext::spaceCleanup() const { return database->spaceCleanup(); }
storage::SearchSnapshots& IndexContext::searchSnapshots() const { return database->searchSnapshots(); }

// Ends outdated work by throwing; all three causes look the same to the caller. Work begun in
// epoch 4 is refused once the epoch is 5, while work that passes no epoch skips that test. A pause
// is not looked at here.
void IndexContext::checkIndexAccess(std::optional<std::int64_t> epoch, const std::stop_token& stop) const {
    if (stop.stop_requested()) throw OperationCancelled();
    if (purged) throw OperationCancelled();
    if (epoch && *epoch != this->epoch) throw OperationCancelled();
}

bool IndexContext::indexingHeld() const { return status.paused || onBattery() || tooHot(thermalState()); }

// The returned function captures no `this`, so it can run on another thread and outlive the
// context. It reads the atomic pause flag and not status.paused, which belongs to the coordinator.
// `abandoned` is dereferenced on the way and must not be null.
EncodingHold IndexContext::holdWhileIndexingHeld(std::stop_token stop, std::shared_ptr<const std::atomic<bool>> abandoned) const {
    // Copies of the readings: each is a stateless read of the machine, safe on any thread.
    return [paused = std::shared_ptr<const std::atomic<bool>>(paused_), onBattery = onBattery, thermalState = thermalState,
            stop = std::move(stop), abandoned = std::move(abandoned)] {
        // The plain flags are asked first, so the machine's battery and heat are read only when
        // none of them already holds the work.
        return stop.stop_requested() || abandoned->load() || paused->load() || onBattery() || tooHot(thermalState());
    };
}

// The pause is kept twice: in the status for the coordinator and its replies, and in the atomic
// for running encodings. Changing one alone would let the two disagree.
void IndexContext::setPaused(bool paused) {
    status.paused = paused;
    paused_->store(paused);
}

void IndexContext::searchChanged() {
    ++searchRevision;  // wraps at 2^64
    status.searchRevision = searchRevision;
}

// Keeps one message per file, so a later failure of the same file replaces the earlier one. The
// flag notes that lastError came from a file, which lets currentStatus() retire it later.
void IndexContext::recordFileFailure(const std::string& rootID, const std::string& path, const std::string& message) {
    failedFiles_[rootID][path] = message;
    status.lastError = message;
    lastErrorIsFileFailure_ = true;
}

// Leaves lastError as it is; the next currentStatus() drops it if no other failed file has the
// same message.
void IndexContext::clearFileFailure(const std::string& rootID, const std::string& path) {
    if (auto it = failedFiles_.find(rootID); it != failedFiles_.end()) it->second.erase(path);
}

std::map<std::string, std::string> IndexContext::fileFailures(const std::string& rootID) const {
    auto it = failedFiles_.find(rootID);
    return it == failedFiles_.end() ? std::map<std::string, std::string>{} : it->second;
}

// Forgets failures of files that are no longer listed: with failures for a and b and a listing of
// a and c, only a remains.
void IndexContext::keepFileFailures(const std::string& rootID, const std::set<std::string>& listed) {
    if (auto it = failedFiles_.find(rootID); it != failedFiles_.end())
        std::erase_if(it->second, [&](const auto& failure) { return !listed.count(failure.first); });
}

void IndexContext::clearFileFailures() {
    failedFiles_.clear();
    lastErrorIsFileFailure_ = false;
}

// With the flag off, currentStatus() does not settle this message by itself; it stays until
// something replaces or resets it.
void IndexContext::setLastError(std::optional<std::string> message) {
    status.lastError = std::move(message);
    lastErrorIsFileFailure_ = false;
}

// Empty until currentStatus() has read the sources successfully for the first time.
std::set<std::string> IndexContext::searchableSourceIDs() const {
    return searchableSourceIDs_.value_or(std::set<std::string>{});
}

// More than a getter: it prunes old failures, may replace the last error and may raise the search
// revision. The steps build on each other, since the count and the messages are taken from the
// pruned list.
IndexStatus IndexContext::currentStatus() {
    // 1. Failures of roots that still exist.
    std::set<std::string> rootIDs;
    for (const auto& root : status.roots) rootIDs.insert(root.id);
    for (auto it = failedFiles_.begin(); it != failedFiles_.end();) {
        // erase() returns the next entry, so the iterator moves on only in the other branch.
        if (!rootIDs.count(it->first) || it->second.empty()) it = failedFiles_.erase(it);
        else ++it;
    }
    // 2. Count; 3. a file error that no failed file carries any more is settled.
    std::int64_t failed = 0;
    std::set<std::string> messages;
    for (const auto& [root, files] : failedFiles_) {
        failed += static_cast<std::int64_t>(files.size());
        for (const auto& [path, message] : files) messages.insert(message);
    }
    status.failed = failed;
    // Compared by text: when two files failed with the same message and one is repaired, the
    // message stays because the other still has it.
    if (lastErrorIsFileFailure_ && status.lastError && !messages.count(*status.lastError)) status.lastError.reset();
    // 4. An empty error takes the first failure by root path, then file path.
    if (!status.lastError) {
        // Sorts pointers, so the order of the roots in the status itself does not change.
        std::vector<const RootRecord*> byPath;
        for (const auto& root : status.roots) byPath.push_back(&root);
        std::stable_sort(byPath.begin(), byPath.end(),
                         [](const RootRecord* a, const RootRecord* b) { return a->path < b->path; });
        // Cleared first and set again only when a failed file supplies the message, so that the
        // flag matches where lastError came from.
        lastErrorIsFileFailure_ = false;
        for (const RootRecord* root : byPath) {
            auto it = failedFiles_.find(root->id);
            if (it == failedFiles_.end() || it->second.empty()) continue;
            status.lastError = it->second.begin()->second;  // the map is ordered by path
            lastErrorIsFileFailure_ = true;
            break;
        }
    }
    // 5-6. Searchable cloud sources; a failed read changes nothing.
    if (!purged) {
        try {
            // The new set is built aside and stored only at the end, so an exception on the way
            // leaves the previous one in place.
            auto sources = database->workItems().workSources();
            Date time = clock();
            std::set<std::string> searchable;
            // A source must have synced less than a day ago: 86,399 seconds counts, 86,400 does
            // not, and neither does a source that has never synced.
            for (const auto& source : sources)
                if (source.state != WorkSourceState::needsAuthorization && source.lastSync &&
                    time.secondsSince(*source.lastSync) < kSearchableSourceWindow)
                    searchable.insert(source.id);
            // The first successful read has nothing to compare with and raises no revision. A
            // later change does, and the status returned below already carries the new number.
            if (searchableSourceIDs_ && *searchableSourceIDs_ != searchable) searchChanged();
            searchableSourceIDs_ = std::move(searchable);
        } catch (const std::exception&) {
        }
    }
    return status;
}

}  // namespace murnvale::indexcore
