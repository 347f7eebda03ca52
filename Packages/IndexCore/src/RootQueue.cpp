// Which root is scanned when and whether a file under a root may be read:
// the folder monitors, the queue of roots and its one running scan, the
// enhanced-source access check and the root lookup of a file. Nothing here
// suspends, so each operation is atomic with respect to requests and scans.
#include <algorithm>

#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::indexcore {

namespace {
constexpr double kEnhancedAccessInterval = 2;  // seconds between unforced checks

bool queued(const std::vector<RootRecord>& queue, const std::string& id) {
    return std::any_of(queue.begin(), queue.end(), [&](const RootRecord& r) { return r.id == id; });
}
}  // namespace

bool IndexCoordinator::enhancedRootReadable(const RootRecord& root) const {
    return FilePolicy::permitted(root.path, root.path, false, root.enhancedSourceID, localSourceHome_) &&
           readableDirectory_(root.path);
}

bool IndexCoordinator::permittedFile(const std::string& file, const RootRecord& root, bool allowPlaceholder) const {
    if (root.enhancedSourceID && !readableDirectory_(root.path)) return false;
    return FilePolicy::permitted(file, root.path, allowPlaceholder, root.enhancedSourceID, localSourceHome_);
}

bool IndexCoordinator::permittedIndexedFile(const std::string& file, bool allowPlaceholder) const {
    auto root = selectedRoot(file);
    return root && permittedFile(file, *root, allowPlaceholder);
}

std::optional<RootRecord> IndexCoordinator::selectedRoot(const std::string& file) const {
    auto components = paths::components(paths::standardized(file));
    const RootRecord* best = nullptr;
    std::size_t bestCount = 0;
    for (const auto& root : state_.roots) {
        auto rootComponents = paths::components(paths::standardized(root.path));
        if (!paths::hasPrefix(components, rootComponents)) continue;
        if (!best || rootComponents.size() > bestCount) {
            best = &root;
            bestCount = rootComponents.size();
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

void IndexCoordinator::refreshEnhancedAccess(bool force) {
    Date now = clock_();
    if (!force && now < nextEnhancedAccessCheck_) return;
    nextEnhancedAccessCheck_ = now.addingSeconds(kEnhancedAccessInterval);

    std::map<std::string, std::string> previous = state_.enhancedSourceIssues.value_or(std::map<std::string, std::string>{});
    std::map<std::string, std::string> issues;
    for (const auto& root : state_.roots)
        if (root.enhancedSourceID && !enhancedRootReadable(root))
            issues[*root.enhancedSourceID] = "来源暂不可访问，请检查目录与访问权限；必要时重启 Orlivo。";
    state_.enhancedSourceIssues = issues;
    if (issues != previous) searchChanged();

    auto blocked = [&](const RootRecord& root) { return root.enhancedSourceID && issues.count(*root.enhancedSourceID); };
    std::set<std::string> blockedIDs;
    for (const auto& root : state_.roots)
        if (blocked(root)) blockedIDs.insert(root.id);
    cancelPendingLocalPreviews(blockedIDs);

    // Ready previews stay only while their file is still readable and unchanged.
    for (auto it = localPreviews_.begin(); it != localPreviews_.end();) {
        const LocalPreview& preview = it->second;
        bool keep = std::any_of(state_.roots.begin(), state_.roots.end(),
                                [&](const RootRecord& r) { return r.id == preview.rootID; });
        std::optional<RootRecord> root = keep ? selectedRoot(preview.original) : std::nullopt;
        keep = root && (!root->enhancedSourceID || readableDirectory_(root->path)) &&
               FilePolicy::permitted(preview.original, root->path, false, root->enhancedSourceID, localSourceHome_);
        if (keep) {
            try {
                keep = indexVersion(preview.original) == preview.version;
            } catch (const std::exception&) {
                keep = false;
            }
        }
        if (keep) {
            ++it;
        } else {
            if (preview.snapshot) preview.snapshot->remove();
            it = localPreviews_.erase(it);
        }
    }

    std::erase_if(requestedRoots_, blocked);

    if (activeRootID_ && blockedIDs.count(*activeRootID_)) cancelScan();

    for (const auto& root : state_.roots)
        if (root.enhancedSourceID && previous.count(*root.enhancedSourceID) && !issues.count(*root.enhancedSourceID) &&
            !queued(requestedRoots_, root.id))
            requestedRoots_.push_back(root);

    beginNext();
}

void IndexCoordinator::updateMonitors() {
    std::set<std::string> ids;
    for (const auto& root : state_.roots) ids.insert(root.id);
    for (auto it = monitors_.begin(); it != monitors_.end();) {
        if (ids.count(it->first)) ++it;
        else it = monitors_.erase(it);
    }
    for (const auto& root : state_.roots) {
        if (monitors_.count(root.id)) continue;
        std::weak_ptr<IndexCoordinator> weak = weak_from_this();
        std::shared_ptr<ExecutorLifetime> executor = executor_.lifetime();
        std::string id = root.id;
        // The notice arrives on the monitor's thread and enters the coordinator as a job of its own.
        auto monitor = monitorFactory_(root.path, [weak, executor, id] {
            executor->post([weak, id] {
                if (auto self = weak.lock()) self->changed(id);
            });
        });
        if (monitor) monitors_.emplace(root.id, std::move(monitor));
    }
}

void IndexCoordinator::changed(const std::string& rootID) {
    if (purged_) return;
    auto root = std::find_if(state_.roots.begin(), state_.roots.end(), [&](const RootRecord& r) { return r.id == rootID; });
    if (root == state_.roots.end()) return;
    searchChanged();
    if (!queued(requestedRoots_, rootID)) requestedRoots_.push_back(*root);
    beginNext();
}

void IndexCoordinator::beginNext() {
    for (;;) {
        if (purged_ || indexing_ || state_.paused || requestedRoots_.empty()) return;
        RootRecord root = requestedRoots_.front();
        requestedRoots_.erase(requestedRoots_.begin());
        std::int64_t epoch = epoch_;
        if (root.enhancedSourceID && state_.enhancedSourceIssues &&
            state_.enhancedSourceIssues->count(*root.enhancedSourceID))
            continue;
        state_.running = true;
        state_.lastError.reset();
        activeRootID_ = root.id;
        auto task = std::make_shared<ScanTask>();
        indexing_ = task;
        spawn(executor_, runScan(std::move(root), epoch, std::move(task)));
        return;
    }
}

void IndexCoordinator::cancelScan() {
    ++epoch_;
    if (indexing_) indexing_->stop.request_stop();
    indexing_.reset();
    activeRootID_.reset();
    state_.running = false;
    state_.pending = 0;
    state_.current.clear();
}

Task<void> IndexCoordinator::scan(const RootRecord& root, std::int64_t epoch, std::stop_token stop) {
    if (scanner_) co_await scanner_(*this, root, epoch, stop);
    else co_await scanRoot(root, epoch, std::move(stop));
}

Task<void> IndexCoordinator::runScan(RootRecord root, std::int64_t epoch, std::shared_ptr<ScanTask> task) {
    auto self = shared_from_this();  // a running scan keeps the coordinator alive
    std::exception_ptr error;
    try {
        co_await scan(root, epoch, task->stop.get_token());
    } catch (...) {
        error = std::current_exception();
    }
    // Overtaken: whoever cancelled it owns the status and the queue now.
    if (indexing_ != task || task->stop.stop_requested() || epoch != epoch_ || purged_) co_return;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const OperationCancelled&) {
        } catch (const MurnvaleError& e) {
            state_.lastError = e.message();
        } catch (const std::exception& e) {
            state_.lastError = e.what();
        }
    }
    state_.running = false;
    try {
        state_.indexed = database_->count();
    } catch (const std::exception& e) {
        state_.lastError = e.what();
    }
    state_.pending = 0;
    state_.current.clear();
    indexing_.reset();
    activeRootID_.reset();
    beginNext();
}

void IndexCoordinator::clearLocalPreviews() {
    for (auto& [path, preview] : localPreviews_)
        if (preview.snapshot) preview.snapshot->remove();
    localPreviews_.clear();
}

void IndexCoordinator::cancelPendingLocalPreviews(const std::optional<std::set<std::string>>& rootIDs) {
    for (auto& [id, pending] : pendingLocalPreviews_)
        if (!rootIDs || rootIDs->count(pending.rootID)) pending.task.request_stop();
}

}  // namespace murnvale::indexcore
