// The coordinator's construction and teardown: the data folder and its lock,
// the key, the database, the first status, and the concerns built over the
// shared context in the order they depend on each other.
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
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/RootFolders.h"
#include "CloudWorkActions.h"
#include "CloudWorkIndexing.h"
#include "IndexContext.h"
#include "IndexSearch.h"
#include "LocalFiles.h"
#include "LocalIndexing.h"
#include "ModelActions.h"
#include "MonitorHub.h"
#include "Previews.h"
#include "Purge.h"
#include "RootQueue.h"
#include "TestingSeam.h"
#include "WorkAssetCopy.h"

namespace murnvale::indexcore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFile = "agent.lock";  // not-localized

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

fs::path defaultDataDirectory() {
    return fs::path(XdgFolders::fromEnvironment().dataHome) / "Murnvale";  // not-localized
}

IndexCoordinator::IndexCoordinator(SerialExecutor& executor, Options& options)
    : executor_(executor), keySource_(std::move(options.keySource)),
      context_(std::make_unique<IndexContext>(executor, std::move(options.runtime))) {
    IndexContext& context = *context_;
    if (!context.runtime) context.runtime = makeModelRuntime();
    context.seam = std::move(options.seam);
    context.vectorExtension = std::move(options.vectorExtension);
    context.handOverFolder = std::move(options.handOverFolder);
    if (context.handOverFolder.empty()) context.handOverFolder = NativeLocalFileSnapshot::userTemporaryFolder();
    context.clock = std::move(options.clock);
    if (!context.clock) context.clock = [] { return Date::now(); };
    context.onBattery = std::move(options.onBattery);
    if (!context.onBattery) context.onBattery = [] { return FilePolicy::onBattery(); };
    context.thermalState = std::move(options.thermalState);
    if (!context.thermalState) context.thermalState = [] { return readThermalState(); };
    context.readableDirectory = std::move(options.readableDirectory);
    if (!context.readableDirectory) context.readableDirectory = [](const std::string& folder) {
        return FullDiskAccess::isReadableDirectory(folder);
    };
    context.removeFile = std::move(options.removeFile);
    if (!context.removeFile) context.removeFile = [](const fs::path& file) {
        std::error_code ec;
        fs::remove(file, ec);
        // The code alone: a file-system error's text would quote the path.
        if (ec) throw std::system_error(ec);
    };
}

std::shared_ptr<IndexCoordinator> IndexCoordinator::create(SerialExecutor& executor, Options options) {
    std::shared_ptr<IndexCoordinator> coordinator(new IndexCoordinator(executor, options));
    coordinator->context_->owner = coordinator;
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
    IndexContext& context = *context_;
    // 2. The search revision starts at a random non-zero value.
    context.searchRevision = randomRevision();

    // 3. Folders.
    context.dataDirectory = fs::path(paths::standardized(fs::absolute(options.directory).string()));
    context.localSourceHome = paths::resolved(fs::absolute(options.localSourceHome).string());
    const fs::path& dataDirectory = context.dataDirectory;

    // Files of ours are private, the database's -wal and -shm included.
    ::umask(077);

    // 4. The data folder, 0700 when we create it; an existing one is used as it is.
    fs::create_directories(dataDirectory);

    // 5. The single-agent lock: flock conflicts between descriptors even inside one process.
    int fd = ::open((dataDirectory / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw MurnvaleError("索引已被另一个代理使用");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        throw MurnvaleError("索引已被另一个代理使用");
    }
    lockFD_ = fd;

    // 6. Preview copies of an earlier run.
    std::error_code ignored;
    fs::remove_all(dataDirectory / kCloudPreviewFolder, ignored);

    // 7-8. The key: given, or from the injected source under the data folder's account.
    Bytes key;
    if (options.key) {
        key = std::move(*options.key);
        options.key.reset();
    } else {
        if (!keySource_) throw std::invalid_argument("no index key and no key source");  // not-localized
        std::string account = FilePolicy::hash(dataDirectory.string());
        key = keySource_(account, !fs::exists(context.indexFile()));
    }

    // 9. The database.
    try {
        context.database = context.openDatabase(key);
    } catch (...) {
        wipe(key);
        throw;
    }
    wipe(key);
    if (context.seam && context.seam->afterOpen) context.seam->afterOpen();

    // 10. The first status.
    context.status.roots = context.database->rootFolders().roots();
    context.status.indexed = context.database->indexedFiles().count();
    context.status.searchRevision = context.searchRevision;

    MonitorFactory monitorFactory = std::move(options.monitorFactory);
    if (!monitorFactory) {
        std::vector<fs::path> unwatched = options.unwatchedFolders;
        if (unwatched.empty()) unwatched.push_back(NativeLocalFileSnapshot::userTemporaryFolder());
        unwatched.push_back(dataDirectory);
        monitorFactory = makeMonitorFactory(unwatched);
    }

    // The concerns, each over the context and the ones below it.
    files_ = std::make_unique<LocalFiles>(context);
    previews_ = std::make_unique<Previews>(context, *files_);
    localIndexing_ = std::make_unique<LocalIndexing>(context, *files_);
    RootQueue::Scan scan;
    if (options.scanner) {
        scan = [this, scanner = std::move(options.scanner)](RootRecord root, std::int64_t epoch,
                                                            std::stop_token stop) {
            return scanner(*this, std::move(root), epoch, std::move(stop));
        };
    } else {
        scan = [this](RootRecord root, std::int64_t epoch, std::stop_token stop) -> Task<void> {
            co_await localIndexing_->scanRoot(root, epoch, std::move(stop));
        };
    }
    roots_ = std::make_unique<RootQueue>(context, *files_, *previews_, std::move(scan), std::move(monitorFactory));
    cloudIndexing_ = std::make_unique<CloudWorkIndexing>(context, *roots_);
    cloudActions_ = std::make_unique<CloudWorkActions>(context, *previews_, *cloudIndexing_);
    search_ = std::make_unique<IndexSearch>(context, *files_);
    modelActions_ = std::make_unique<ModelActions>(context, *roots_, *search_);
    purge_ = std::make_unique<Purge>(context, *roots_, *cloudIndexing_, *previews_);
}

IndexCoordinator::~IndexCoordinator() {
    executorEnded_.reset();  // waits for a callback that runs on another thread
    cancelRunningWork();
    if (context_)
        for (const auto& url : context_->accessed) Bookmark::stopAccessing(url);
    if (roots_) roots_->stopMonitors();
    releaseLock();
}

void IndexCoordinator::cancelRunningWork() {
    if (cloudIndexing_) cloudIndexing_->stop();
    if (roots_) roots_->stopScan();
    if (previews_) previews_->cancelPendingLocalPreviews(std::nullopt);
}

void IndexCoordinator::releaseLock() noexcept {
    if (lockFD_ >= 0) ::close(lockFD_);
    lockFD_ = -1;
}

const IndexStatus& IndexCoordinator::state() const { return context_->status; }
std::int64_t IndexCoordinator::epoch() const { return context_->epoch; }
std::uint64_t IndexCoordinator::searchRevision() const { return context_->searchRevision; }
bool IndexCoordinator::purged() const { return context_->purged; }
storage::IndexDatabase& IndexCoordinator::database() { return context_->db(); }
EmbeddingRuntime& IndexCoordinator::runtime() { return *context_->runtime; }

}  // namespace murnvale::indexcore
