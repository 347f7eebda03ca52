// Which root is scanned when: the folder monitors, the queue of roots and its
// one running scan, the enhanced-source access check, and the requests that
// change what is indexed locally (activate, enhanced sources, adding and
// removing folders, pause, resume, rescan, prioritise). Nothing here
// suspends, so each operation is atomic with respect to requests and scans.
//
// Thread-safety: on the coordinator's executor only; monitor notices arrive
// on other threads and enter as jobs of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "IndexContext.h"
#include "LocalFiles.h"
#include "Previews.h"
#include "murnvale/indexcore/IndexCoordinator.h"

namespace murnvale::indexcore {

class RootQueue {
public:
    // The body of one root scan, run on the coordinator; `stop` is the task's cancellation.
    using Scan = std::function<Task<void>(RootRecord root, std::int64_t epoch, std::stop_token stop)>;

    RootQueue(IndexContext& context, const LocalFiles& files, Previews& previews, Scan scan,
              MonitorFactory monitorFactory);
    ~RootQueue();
    RootQueue(const RootQueue&) = delete;
    RootQueue& operator=(const RootQueue&) = delete;

    // ---- requests ----
    void activate();
    void addRoot(const AgentRequest& request);
    void removeRoot(const AgentRequest& request);
    void setEnhancedSources(const AgentRequest& request);
    void pause();
    void resume();
    void rescan();
    void prioritize(const AgentRequest& request);

    // ---- the queue ----
    // A monitor noticed a change under the root: it is queued (once) and the search revision moves.
    void changed(const std::string& rootID);
    // Starts the next queued root unless a scan runs, indexing is paused or the index is purged.
    void beginNext();
    // Ends the running scan at once: epoch + 1, task cancelled, queue fields of the status cleared.
    void cancelScan();
    // Stops the running scan's task without touching the epoch or the status (teardown).
    void stopScan();
    // Queues every root, in the order of the status, for the next beginNext().
    void queueAllRoots();
    void clearQueue() { requestedRoots_.clear(); }

    // Checks the enhanced sources' access (forced, or at most every two seconds), drops blocked
    // roots and stale previews, cancels a blocked scan and queues roots that became readable.
    void refreshEnhancedAccess(bool force);
    // One monitor per root, no more.
    void updateMonitors();
    void stopMonitors() { monitors_.clear(); }

    bool scanRunning() const { return indexing_ != nullptr; }
    const std::optional<std::string>& activeRootID() const { return activeRootID_; }
    const std::vector<RootRecord>& requestedRoots() const { return requestedRoots_; }
    std::size_t monitorCount() const { return monitors_.size(); }

private:
    struct ScanTask {
        std::stop_source stop;
    };

    Task<void> runScan(RootRecord root, std::int64_t epoch, std::shared_ptr<ScanTask> task);
    void reloadRoots();

    IndexContext& context_;
    const LocalFiles& files_;
    Previews& previews_;
    Scan scan_;
    MonitorFactory monitorFactory_;
    std::vector<RootRecord> requestedRoots_;
    std::map<std::string, std::unique_ptr<FolderMonitor>> monitors_;
    std::shared_ptr<ScanTask> indexing_;
    std::optional<std::string> activeRootID_;
    Date nextEnhancedAccessCheck_{-1e300};
};

}  // namespace murnvale::indexcore
