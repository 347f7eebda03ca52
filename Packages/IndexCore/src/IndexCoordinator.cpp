// The coordinator's construction and teardown, the cancellation rule
// (checkIndexAccess), the status snapshot and the small counters that every
// other part of the coordinator shares.
#include "murnvale/indexcore/IndexCoordinator.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/FullDiskAccess.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexDatabase.h"
#include "MonitorHub.h"
#include "UtilityWork.h"

namespace murnvale::indexcore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFile = "agent.lock";          // not-localized
constexpr const char* kIndexFile = "index.sqlite";       // not-localized
constexpr const char* kCloudPreviews = "CloudPreviews";  // not-localized
constexpr double kSearchableSourceWindow = 86'400;       // seconds since a source's last sync

std::uint64_t randomRevision() {
    std::uint64_t value = 0;
    // The secure random source; never 0 at start.
    while (value == 0)
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) value = 0;
    return value;
}

void wipe(Bytes& key) {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
    key.clear();
}

}  // namespace

std::string cancellationDescription() { return std::make_error_code(std::errc::operation_canceled).message(); }

fs::path defaultDataDirectory() {
    return fs::path(XdgFolders::fromEnvironment().dataHome) / "Murnvale";  // not-localized
}

IndexCoordinator::IndexCoordinator(SerialExecutor& executor, Options& options)
    : executor_(executor), runtime_(std::move(options.runtime)), clock_(std::move(options.clock)),
      keySource_(std::move(options.keySource)), monitorFactory_(std::move(options.monitorFactory)),
      readableDirectory_(std::move(options.readableDirectory)), removeFile_(std::move(options.removeFile)),
      vectorExtension_(std::move(options.vectorExtension)), scanner_(std::move(options.scanner)),
      handOverFolder_(std::move(options.handOverFolder)), onBattery_(std::move(options.onBattery)),
      thermalState_(std::move(options.thermalState)) {
    if (!runtime_) runtime_ = makeModelRuntime();
    if (handOverFolder_.empty()) handOverFolder_ = NativeLocalFileSnapshot::userTemporaryFolder();
    if (!onBattery_) onBattery_ = [] { return FilePolicy::onBattery(); };
    if (!thermalState_) thermalState_ = [] { return readThermalState(); };
    if (!clock_) clock_ = [] { return Date::now(); };
    if (!readableDirectory_) readableDirectory_ = [](const std::string& folder) {
        return FullDiskAccess::isReadableDirectory(folder);
    };
    if (!removeFile_) removeFile_ = [](const fs::path& file) {
        std::error_code ec;
        fs::remove(file, ec);
        // The code alone: a file-system error's text would quote the path.
        if (ec) throw std::system_error(ec);
    };
}

std::shared_ptr<IndexCoordinator> IndexCoordinator::create(SerialExecutor& executor, Options options) {
    std::shared_ptr<IndexCoordinator> coordinator(new IndexCoordinator(executor, options));
    try {
        coordinator->start(options);
    } catch (...) {
        if (options.key) wipe(*options.key);
        coordinator->releaseLock();
        throw;
    }
    // Work that keeps the coordinator alive may still wait on the pool when the
    // executor ends; it is cancelled on the timer thread, where such work is
    // also destroyed, so the two never run at once.
    std::weak_ptr<IndexCoordinator> weak = coordinator;
    coordinator->executorEnded_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        executor.lifetime()->ended(), std::function<void()>([weak] {
            afterDelay(std::chrono::nanoseconds(0), [weak] {
                if (auto alive = weak.lock()) alive->cancelRunningWork();
            });
        }));
    return coordinator;
}

void IndexCoordinator::start(Options& options) {
    // 2. The search revision starts at a random non-zero value.
    searchRevision_ = randomRevision();

    // 3. Folders.
    dataDirectory_ = fs::path(paths::standardized(fs::absolute(options.directory).string()));
    localSourceHome_ = paths::resolved(fs::absolute(options.localSourceHome).string());

    // Files of ours are private, the database's -wal and -shm included.
    ::umask(077);

    // 4. The data folder, 0700 when we create it; an existing one is used as it is.
    fs::create_directories(dataDirectory_);

    // 5. The single-agent lock: flock conflicts between descriptors even inside one process.
    int fd = ::open((dataDirectory_ / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw MurnvaleError("索引已被另一个代理使用");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        throw MurnvaleError("索引已被另一个代理使用");
    }
    lockFD_ = fd;

    // 6. Preview copies of an earlier run.
    std::error_code ignored;
    fs::remove_all(dataDirectory_ / kCloudPreviews, ignored);

    // 7-8. The key: given, or from the injected source under the data folder's account.
    Bytes key;
    if (options.key) {
        key = std::move(*options.key);
        options.key.reset();
    } else {
        if (!keySource_) throw std::invalid_argument("no index key and no key source");  // not-localized
        std::string account = FilePolicy::hash(dataDirectory_.string());
        key = keySource_(account, !fs::exists(indexFile()));
    }

    // 9. The database.
    try {
        storage::IndexDatabase::Options databaseOptions;
        databaseOptions.vectorExtension = vectorExtension_;
        databaseOptions.clock = clock_;
        database_ = std::make_unique<storage::IndexDatabase>(indexFile(), key, databaseOptions);
    } catch (...) {
        wipe(key);
        throw;
    }
    wipe(key);
    if (options.afterOpen) options.afterOpen();

    // 10. The first status.
    state_.roots = database_->roots();
    state_.indexed = database_->count();
    state_.searchRevision = searchRevision_;

    if (!monitorFactory_) {
        std::vector<fs::path> unwatched = options.unwatchedFolders;
        if (unwatched.empty()) unwatched.push_back(NativeLocalFileSnapshot::userTemporaryFolder());
        unwatched.push_back(dataDirectory_);
        monitorFactory_ = makeMonitorFactory(unwatched);
    }
}

IndexCoordinator::~IndexCoordinator() {
    executorEnded_.reset();  // waits for a callback that runs on another thread
    cancelRunningWork();
    for (const auto& url : accessed_) Bookmark::stopAccessing(url);
    monitors_.clear();
    releaseLock();
}

void IndexCoordinator::cancelRunningWork() {
    if (workEmbeddingTask_) workEmbeddingTask_->stop.request_stop();
    if (indexing_) indexing_->stop.request_stop();
    for (auto& [id, pending] : pendingLocalPreviews_) pending.task.request_stop();
}

void IndexCoordinator::releaseLock() noexcept {
    if (lockFD_ >= 0) ::close(lockFD_);
    lockFD_ = -1;
}

fs::path IndexCoordinator::indexFile() const { return dataDirectory_ / kIndexFile; }

void IndexCoordinator::checkIndexAccess(std::optional<std::int64_t> epoch, const std::stop_token& stop) const {
    if (stop.stop_requested()) throw OperationCancelled();
    if (purged_) throw OperationCancelled();
    if (epoch && *epoch != epoch_) throw OperationCancelled();
}

void IndexCoordinator::searchChanged() {
    ++searchRevision_;  // wraps at 2^64
    state_.searchRevision = searchRevision_;
}

void IndexCoordinator::invalidateQueryEmbeddings() {
    ++modelGeneration_;
    clearQueryEmbeddings();
    searchChanged();
}

void IndexCoordinator::recordFileFailure(const std::string& rootID, const std::string& path,
                                         const std::string& message) {
    failedFiles_[rootID][path] = message;
    lastFileError_ = message;
    state_.lastError = message;
}

void IndexCoordinator::clearFileFailure(const std::string& rootID, const std::string& path) {
    if (auto it = failedFiles_.find(rootID); it != failedFiles_.end()) it->second.erase(path);
}

void IndexCoordinator::setLastError(std::optional<std::string> message) { state_.lastError = std::move(message); }

IndexStatus IndexCoordinator::currentStatus() {
    // 1. Failures of roots that still exist.
    std::set<std::string> rootIDs;
    for (const auto& root : state_.roots) rootIDs.insert(root.id);
    for (auto it = failedFiles_.begin(); it != failedFiles_.end();) {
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
    state_.failed = failed;
    if (lastFileError_ && state_.lastError && *lastFileError_ == *state_.lastError && !messages.count(*lastFileError_))
        state_.lastError.reset();
    // 4. An empty error takes the first failure by root path, then file path.
    if (!state_.lastError) {
        std::vector<const RootRecord*> byPath;
        for (const auto& root : state_.roots) byPath.push_back(&root);
        std::stable_sort(byPath.begin(), byPath.end(),
                         [](const RootRecord* a, const RootRecord* b) { return a->path < b->path; });
        lastFileError_.reset();
        for (const RootRecord* root : byPath) {
            auto it = failedFiles_.find(root->id);
            if (it == failedFiles_.end() || it->second.empty()) continue;
            lastFileError_ = it->second.begin()->second;  // the map is ordered by path
            break;
        }
        state_.lastError = lastFileError_;
    }
    // 5-6. Searchable cloud sources; a failed read changes nothing.
    if (!purged_) {
        try {
            auto sources = database_->workSources();
            Date now = clock_();
            std::set<std::string> searchable;
            for (const auto& source : sources)
                if (source.state != WorkSourceState::needsAuthorization && source.lastSync &&
                    now.secondsSince(*source.lastSync) < kSearchableSourceWindow)
                    searchable.insert(source.id);
            if (searchableSourceIDs_ && *searchableSourceIDs_ != searchable) searchChanged();
            searchableSourceIDs_ = std::move(searchable);
        } catch (const std::exception&) {
        }
    }
    return state_;
}

}  // namespace murnvale::indexcore
