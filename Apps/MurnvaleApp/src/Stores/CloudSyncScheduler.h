// When the cloud sources sync: the due test, at most one running sync task
// per source, the retry time a run leaves behind, and what a finished run
// records (the retry time, the source's failure state in the agent, a reload
// and a fresh search). The runs themselves are CloudSyncRun's.
//
// Threading: a GUI-thread QObject, read and written on the store's executor.
//
// Time: the due test compares the wall clock with the agent's lastSync; a
// clock set back makes the elapsed time negative, which counts as due, so a
// changed clock never stalls syncing. retryAfter is kept in memory only, on
// the monotonic clock, so a throttle lasts its seconds whatever the wall
// clock does.
//
// Signals: changed when the running tasks or the retry times really changed.
#pragma once

#include <map>
#include <string>
#include <vector>

// Not first: moc reads <chrono> only once the library's configuration is known.
#include <chrono>

#include <QObject>

#include "Services/TaskHandle.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AgentSession;
class CloudSourceList;
class CloudSyncRun;
class CloudWorkContext;
class SearchStore;

class CloudSyncScheduler final : public QObject {
    Q_OBJECT
public:
    static constexpr double kSyncInterval = 300;

    // A finished run reports to `agent` and searches `search` again.
    CloudSyncScheduler(const CloudWorkContext& context, CloudSourceList& list, CloudSyncRun& run, AgentSession& agent,
                       SearchStore& search)
        : context_(context), list_(list), run_(run), agent_(agent), search_(search) {}

    const std::map<std::string, TaskHandle>& syncTasks() const { return syncTasks_; }
    // Monotonic times.
    const std::map<std::string, std::chrono::nanoseconds>& retryAfter() const { return retryAfter_; }
    // The next allowed sync: now + `seconds` on the monotonic clock.
    void setRetryAfter(const std::string& id, double seconds);
    void clearRetryAfter(const std::string& id);

    // Starts the sync of every source that is due.
    void syncDue();
    // Starts the sync task of one source unless it is being removed, already
    // syncing, paused or waiting for authorisation.
    void sync(const CloudWorkSource& source);
    // Cancels every sync; each run removes its own entry when it ends.
    void cancelSyncs();
    // Reloads, then syncs the source `id` as the agent now lists it.
    Task<void> reloadAndSync(std::string id);
    // Returns a direct source that needs authorisation to ready and syncs it.
    Task<void> retryNativeAuthorization(CloudWorkSource source);
    // Completes when the run of `id` under `handle` has ended (at once when it has).
    Task<void> syncEnded(const std::string& id, TaskHandle handle);
    // How many times syncDue() has run, for the poll's tests.
    int syncChecks() const { return syncChecks_; }

Q_SIGNALS:
    void changed();

private:
    Task<void> runSync(CloudWorkSource source, TaskHandle handle);
    Task<void> recordSyncFailure(const CloudWorkSource& source, std::exception_ptr error, TaskHandle handle);
    void setSyncTasks(std::map<std::string, TaskHandle> tasks);

    const CloudWorkContext& context_;
    CloudSourceList& list_;
    CloudSyncRun& run_;
    AgentSession& agent_;
    SearchStore& search_;
    int syncChecks_ = 0;
    std::map<std::string, TaskHandle> syncTasks_;
    std::map<std::string, std::chrono::nanoseconds> retryAfter_;
    struct SyncEndWaiter {
        std::string id;
        TaskHandle handle;
        Deferred<void> ended;
    };
    std::vector<SyncEndWaiter> syncEndWaiters_;
};

}  // namespace murnvale::app
