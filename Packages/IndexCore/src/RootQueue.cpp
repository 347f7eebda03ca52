// The queue of roots (see RootQueue.h): the folder monitors, the queue and its
// one running scan, and the enhanced-source access check.
#include "RootQueue.h"

#include <algorithm>

#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexedFiles.h"

namespace murnvale::indexcore {

namespace {
// Scans the roots in turn: requests and folder monitors fill requestedRoots_, beginNext() takes
// the front root and spawns runScan(), and that calls beginNext() again at its end. indexing_
// identifies the current scan, and the epoch ties it to the state it began in. cancelScan()
// changes both, so an overtaken scan returns without touching status or queue.
// refreshEnhancedAccess() takes unreadable enhanced sources out of this cycle and queues them
// again once they can be read.
constexpr double kEnhancedAccessInterval = 2;  // seconds between unforced checks

bool queued(const std::vector<RootRecord>& queue, const std::string& id) {
    return std::any_of(queue.begin(), queue.end(), [&](const RootRecord& r) { return r.id == id; });
}
}  // namespace

RootQueue::RootQueue(IndexContext& context, const LocalFiles& files, Previews& previews, Scan scan,
                     MonitorFactory monitorFactory)
    : context_(context), files_(files), previews_(previews), scan_(std::move(scan)),
      monitorFactory_(std::move(monitorFactory)) {}

RootQueue::~RootQueue() = default;

void RootQueue::refreshEnhancedAccess(bool force) {
    Date now = context_.now();
    // After a check at second 10, an unforced call at 11 returns here and one at 12 checks again.
    if (!force && now < nextEnhancedAccessCheck_) return;
    nextEnhancedAccessCheck_ = now.addingSeconds(kEnhancedAccessInterval);

    // Copied before the status is overwritten, because both the change notice and the search for
    // recovered sources compare old with new.
    std::map<std::string, std::string> previous = context_.status.enhancedSourceIssues.value_or(std::map<std::string, std::string>{});
    std::map<std::string, std::string> issues;
    for (const auto& root : context_.status.roots)
        if (root.enhancedSourceID && !files_.enhancedRootReadable(root))
            issues[*root.enhancedSourceID] = "来源暂不可访问，请检查目录与访问权限；必要时重启 Orlivo。";
    context_.status.enhancedSourceIssues = issues;
    if (issues != previous) context_.searchChanged();

    auto blocked = [&](const RootRecord& root) { return root.enhancedSourceID && issues.count(*root.enhancedSourceID); };
    std::set<std::string> blockedIDs;
    for (const auto& root : context_.status.roots)
        if (blocked(root)) blockedIDs.insert(root.id);
    previews_.cancelPendingLocalPreviews(blockedIDs);

    // Ready previews stay only while their file is still readable and unchanged.
    previews_.dropStaleLocalPreviews();

    // They would only be skipped by beginNext(). A source that recovers is queued again below.
    std::erase_if(requestedRoots_, blocked);

    if (activeRootID_ && blockedIDs.count(*activeRootID_)) cancelScan();

    // Only sources that had an issue before and have none now are queued; one that was readable
    // all along needs no new scan on this account.
    for (const auto& root : context_.status.roots)
        if (root.enhancedSourceID && previous.count(*root.enhancedSourceID) && !issues.count(*root.enhancedSourceID) &&
            !queued(requestedRoots_, root.id))
            requestedRoots_.push_back(root);

    // Needed after a cancelled scan too, since cancelScan() does not start the next root.
    beginNext();
}

void RootQueue::updateMonitors() {
    std::set<std::string> ids;
    for (const auto& root : context_.status.roots) ids.insert(root.id);
    // Monitors are matched by root id: those of removed roots go, and those of remaining roots are
    // kept rather than rebuilt.
    for (auto it = monitors_.begin(); it != monitors_.end();) {
        if (ids.count(it->first)) ++it;
        else it = monitors_.erase(it);
    }
    for (const auto& root : context_.status.roots) {
        if (monitors_.count(root.id)) continue;
        // Held weakly, so a monitor does not keep the coordinator alive. The job locks it before
        // touching this, and does nothing if the coordinator has gone.
        std::weak_ptr<void> owner = context_.owner;
        std::shared_ptr<ExecutorLifetime> executor = context_.executor.lifetime();
        std::string id = root.id;
        // The notice arrives on the monitor's thread and enters the coordinator as a job of its own;
        // the queue lives as long as the coordinator that owns it.
        auto monitor = monitorFactory_(root.path, [this, owner, executor, id] {
            executor->post([this, owner, id] {
                if (auto alive = owner.lock()) changed(id);
            });
        });
        // A folder without a monitor gets no entry, so the next call tries it again.
        if (monitor) monitors_.emplace(root.id, std::move(monitor));
    }
}

void RootQueue::changed(const std::string& rootID) {
    // A notice posted before a purge or a root's removal can still arrive after it, hence this
    // check and the lookup below.
    if (context_.purged) return;
    auto root = std::find_if(context_.status.roots.begin(), context_.status.roots.end(), [&](const RootRecord& r) { return r.id == rootID; });
    if (root == context_.status.roots.end()) return;
    context_.searchChanged();
    // A burst of notices leaves one entry. The root being scanned has already left the queue, so a
    // change during its scan queues one more pass.
    if (!queued(requestedRoots_, rootID)) requestedRoots_.push_back(*root);
    beginNext();
}

// Can be called after any change: it does nothing while purged, paused, busy or out of work. The
// loop goes round again only to pass over blocked sources, which are dropped from the queue.
void RootQueue::beginNext() {
    for (;;) {
        if (context_.purged || indexing_ || context_.status.paused || requestedRoots_.empty()) return;
        RootRecord root = requestedRoots_.front();
        requestedRoots_.erase(requestedRoots_.begin());
        std::int64_t epoch = context_.epoch;
        if (root.enhancedSourceID && context_.status.enhancedSourceIssues &&
            context_.status.enhancedSourceIssues->count(*root.enhancedSourceID))
            continue;
        context_.status.running = true;
        context_.setLastError(std::nullopt);
        activeRootID_ = root.id;
        auto task = std::make_shared<ScanTask>();
        // Set before the spawn, because runScan() compares it with its own task and a second
        // beginNext() must see the queue as busy.
        indexing_ = task;
        spawn(context_.executor, runScan(std::move(root), epoch, std::move(task)));
        return;
    }
}

// Does not wait for the scan to end. The queue is kept, and the caller decides when to go on with
// beginNext().
void RootQueue::cancelScan() {
    ++context_.epoch;
    if (indexing_) indexing_->stop.request_stop();
    indexing_.reset();
    activeRootID_.reset();
    context_.status.running = false;
    context_.status.pending = 0;
    context_.status.current.clear();
}

Task<void> RootQueue::runScan(RootRecord root, std::int64_t epoch, std::shared_ptr<ScanTask> task) {
    auto alive = context_.retainOwner();  // a running scan keeps the coordinator alive
    std::exception_ptr error;
    try {
        co_await scan_(root, epoch, task->stop.get_token());
    } catch (...) {
        // Kept until the check below, so that an overtaken scan cannot write its error over the
        // status of a newer one.
        error = std::current_exception();
    }
    // Overtaken: whoever cancelled it owns the status and the queue now.
    if (indexing_ != task || task->stop.stop_requested() || epoch != context_.epoch || context_.purged) co_return;
    if (error && !isCancellation(error)) context_.setLastError(errorText(error, ErrorTextForm::source));
    context_.status.running = false;
    try {
        context_.status.indexed = context_.indexedFiles().count();
    } catch (...) {
        // A failed count is reported in place of any scan error, but the method carries on, so the
        // queue does not stall.
        context_.setLastError(errorText(std::current_exception(), ErrorTextForm::source));
    }
    context_.status.pending = 0;
    context_.status.current.clear();
    // Must come before beginNext(), which returns at once while indexing_ is set.
    indexing_.reset();
    activeRootID_.reset();
    beginNext();
}

// Unlike cancelScan(), this leaves epoch, status and indexing_ alone. The scan then returns at its
// stop check, and beginNext() starts nothing more until cancelScan() resets indexing_.
void RootQueue::stopScan() {
    if (indexing_) indexing_->stop.request_stop();
}

// Replaces the queue, so roots already waiting are not listed twice, and starts nothing itself.
void RootQueue::queueAllRoots() { requestedRoots_ = context_.status.roots; }

}  // namespace murnvale::indexcore
