// The due test, one sync task per source and what a finished run records.
#include "Stores/CloudSyncScheduler.h"

#include "Stores/AgentSession.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudSyncFailure.h"
#include "Stores/CloudSyncRun.h"
#include "Stores/CloudWorkServices.h"
#include "Stores/SearchStore.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale::app {

namespace {

// A caller starts everything through syncDue(), sync() or reloadAndSync(). sync() records a
// TaskHandle in syncTasks_ and spawns runSync(), which awaits CloudSyncRun, leaves a retry time,
// reloads the list and searches again. A failure other than a cancellation goes through
// recordSyncFailure() first. Whatever the outcome, runSync() then drops its own entry and wakes
// the syncEnded() waiters. This constant is the wait in seconds after a success.
constexpr double kAfterSuccess = 300;

}  // namespace

void CloudSyncScheduler::setSyncTasks(std::map<std::string, TaskHandle> tasks) {
    if (replaceIfDifferent(syncTasks_, std::move(tasks))) Q_EMIT changed();
}

// The new time replaces an earlier one even when it is sooner. The edit is made on a copy so that
// the comparison can tell whether `changed` is due. Fractions survive: 1.5 s becomes 1,500,000,000
// ns.
void CloudSyncScheduler::setRetryAfter(const std::string& id, double seconds) {
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    auto next = retryAfter_;
    next[id] = context_.monotonicNow() + delay;
    if (replaceIfDifferent(retryAfter_, std::move(next))) Q_EMIT changed();
}

void CloudSyncScheduler::clearRetryAfter(const std::string& id) {
    auto next = retryAfter_;
    next.erase(id);
    if (replaceIfDifferent(retryAfter_, std::move(next))) Q_EMIT changed();
}

void CloudSyncScheduler::syncDue() {
    // Counted before the executor test, so a check that can start nothing still shows in
    // syncChecks().
    ++syncChecks_;
    if (!context_.executor()) return;
    const Date now = context_.wallNow();
    const auto monotonic = context_.monotonicNow();
    // sync() may reload nothing here, but copy: a started task must not see the list move under it.
    const std::vector<CloudWorkSource> listed = list_.sources();
    for (const CloudWorkSource& source : listed) {
        if (source.state == WorkSourceState::paused || source.state == WorkSourceState::needsAuthorization) continue;
        if (source.lastSync) {
            const double elapsed = now.secondsSince(*source.lastSync);
            // A clock set back (negative elapsed) is due: waiting for it to catch up could take days.
            if (elapsed >= 0 && elapsed < kSyncInterval) continue;
        }
        // Only this test reads the retry time. A direct sync() or reloadAndSync() therefore starts
        // at once even while a wait is running. The monotonic wait also spaces out runs when the
        // wall clock was set back and the elapsed time above stays negative.
        if (auto retry = retryAfter_.find(source.id); retry != retryAfter_.end() && retry->second > monotonic) continue;
        sync(source);
    }
}

void CloudSyncScheduler::sync(const CloudWorkSource& source) {
    if (!context_.executor()) return;
    if (list_.removing().count(source.id)) return;
    if (syncTasks_.count(source.id)) return;
    if (source.state == WorkSourceState::paused || source.state == WorkSourceState::needsAuthorization) return;
    TaskHandle handle;
    auto tasks = syncTasks_;
    // The entry is in the map before the task is spawned, so a second call for the same id is
    // refused and the run finds its own entry to remove when it ends.
    tasks.emplace(source.id, handle);
    setSyncTasks(std::move(tasks));
    spawn(*context_.executor(), runSync(source, handle));
}

void CloudSyncScheduler::cancelSyncs() {
    // The entries stay in the map: sync() refuses these ids until each run has noticed the
    // cancellation and ended. A caller that wants to restart one awaits syncEnded() first.
    for (const auto& [id, task] : syncTasks_) task.cancel();
}

Task<void> CloudSyncScheduler::reloadAndSync(std::string id) {
    auto reloading = list_.reload();
    co_await std::move(reloading);
    // The freshly listed record: it carries what the agent changed (the new epoch, downloadAssets).
    for (const CloudWorkSource& listed : list_.sources()) {
        if (listed.id != id) continue;
        const CloudWorkSource found = listed;
        sync(found);
        break;
    }
}

Task<void> CloudSyncScheduler::retryNativeAuthorization(CloudWorkSource source) {
    const bool direct = native::platform(source.providerID).has_value();
    const bool executed =
        source.execution == ConnectorExecution::device || source.execution == ConnectorExecution::hybrid;
    // sync() refuses a source in needsAuthorization, so the agent must accept the ready state and
    // the list must be reloaded before a run can start.
    if (!direct || !executed || source.state != WorkSourceState::needsAuthorization || syncTasks_.count(source.id))
        co_return;
    CloudWorkSource ready = source;
    ready.state = WorkSourceState::ready;
    ready.lastError.reset();
    AgentRequest request = requests::setWorkSourceState(std::move(ready));
    auto asking = list_.requestShowingError(std::move(request));
    const bool sent = co_await std::move(asking);
    if (!sent) co_return;
    auto syncing = reloadAndSync(source.id);
    co_await std::move(syncing);
}

Task<void> CloudSyncScheduler::syncEnded(const std::string& id, TaskHandle handle) {
    auto running = syncTasks_.find(id);
    // A missing entry means the run has ended, and a different handle means a later run took the
    // id. No suspension lies between this test and the push below, so on the one executor thread
    // the end cannot slip in between and leave the waiter hanging.
    if (running == syncTasks_.end() || !(running->second == handle)) co_return;
    Deferred<void> ended;
    syncEndWaiters_.push_back({id, handle, ended});
    co_await ended;
}

Task<void> CloudSyncScheduler::runSync(CloudWorkSource source, TaskHandle handle) {
    const std::string id = source.id;
    std::exception_ptr failure;
    try {
        auto running = run_.run(source, handle);
        co_await std::move(running);
        setRetryAfter(source.id, kAfterSuccess);
        auto reloading = list_.reloadUnlessCancelled(handle.token());
        co_await std::move(reloading);
        if (!handle.isCancelled()) search_.search(true, false);
    } catch (...) {
        // Kept for later because C++ forbids co_await inside a catch handler, and recording the
        // failure has to await.
        failure = std::current_exception();
    }
    // A cancelled run skips this, so it sets no failure state and no retry time from its error.
    if (failure && !isCancellation(failure)) {
        auto recording = recordSyncFailure(source, failure, handle);
        co_await std::move(recording);
    }
    // Only this task's own entry: a later task of the same id keeps its own.
    if (auto it = syncTasks_.find(id); it != syncTasks_.end() && it->second == handle) {
        auto tasks = syncTasks_;
        tasks.erase(id);
        setSyncTasks(std::move(tasks));
    }
    // The waiters are taken out of the member before any is resolved, so code that resumes may add
    // a new waiter without disturbing this walk. The task entry is already gone by then, so that
    // code can also start the id again.
    std::vector<Deferred<void>> waiting;
    std::erase_if(syncEndWaiters_, [&](const SyncEndWaiter& w) {
        if (w.id != id || !(w.handle == handle)) return false;
        waiting.push_back(w.ended);
        return true;
    });
    for (const auto& ended : waiting) ended.resolve();
}

Task<void> CloudSyncScheduler::recordSyncFailure(const CloudWorkSource& source, std::exception_ptr error,
                                                 TaskHandle handle) {
    const SyncFailure outcome = syncFailure(error);
    CloudWorkSource record = source;
    record.state = outcome.state;
    record.lastError = outcome.message;
    // Set before the cancellation test, so the wait holds even if the agent is never told. A full
    // disk gives 600 s here.
    setRetryAfter(source.id, outcome.retrySeconds);
    // An error that came after a cancellation: the run leaves nothing else behind.
    if (handle.isCancelled()) co_return;
    const std::stop_token stop = handle.token();
    AgentRequest reporting = requests::setWorkSourceState(std::move(record));
    auto sending = agent_.workRequest(std::move(reporting), stop);
    try {
        co_await std::move(sending);
    } catch (...) {
        // The run's outcome is already decided; the agent's answer changes nothing.
    }
    if (handle.isCancelled()) co_return;
    auto reloading = list_.reloadUnlessCancelled(stop);
    co_await std::move(reloading);
    if (!handle.isCancelled()) search_.search(true, false);
}

}  // namespace murnvale::app
