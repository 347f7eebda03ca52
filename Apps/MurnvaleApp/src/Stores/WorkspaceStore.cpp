// The window's page, alert, notice and confirmation flags.
#include "Stores/WorkspaceStore.h"

#include "Services/AppServices.h"
#include "Stores/StoreFields.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale::app {

WorkspaceStore::WorkspaceStore(const AppServices& services) : executor_(services.executor), clock_(services.clock) {}

WorkspaceStore::~WorkspaceStore() {
    // The pending clear holds a raw pointer to this store and must not use it after this point.
    if (noticeTask_) noticeTask_->cancel();
}

void WorkspaceStore::setPage(std::optional<WorkspacePage> v) {
    assignNotifying(this, page_, v, &WorkspaceStore::pageChanged);
}

void WorkspaceStore::requestAddSource() {
    setPage(WorkspacePage::library);
    Q_EMIT addSourceRequested();
}

void WorkspaceStore::setFocusRequest(int v) {
    assignNotifying(this, focusRequest_, v, &WorkspaceStore::focusRequestChanged);
}

void WorkspaceStore::setError(std::optional<std::string> v) {
    assignNotifying(this, error_, std::move(v), &WorkspaceStore::errorChanged);
}

void WorkspaceStore::setNotice(std::optional<std::string> v) {
    assignNotifying(this, notice_, std::move(v), &WorkspaceStore::noticeChanged);
}

void WorkspaceStore::setShowPurge(bool v) { assignNotifying(this, showPurge_, v, &WorkspaceStore::showPurgeChanged); }

void WorkspaceStore::setPurging(bool v) { assignNotifying(this, purging_, v, &WorkspaceStore::purgingChanged); }

void WorkspaceStore::showNotice(const std::string& text) {
    // Without this, a notice shown one second after another would be cleared by the earlier timer
    // after two seconds, not three. Repeating the same text emits no signal but restarts the time.
    if (noticeTask_) noticeTask_->cancel();
    setNotice(text);
    TaskHandle handle;
    noticeTask_ = handle;
    // Captures nothing: parameters are copied into the coroutine frame, while captures would stay
    // in the lambda object, which is gone once showNotice() returns.
    auto clear = [](WorkspaceStore* store, TaskHandle handle, Deferred<void> pause) -> Task<void> {
        try {
            co_await pause;
        } catch (const OperationCancelled&) {
        }
        // A cancelled handle means a newer notice is showing or the store is being destroyed, so
        // the store is left alone.
        if (!handle.isCancelled()) store->setNotice(std::nullopt);
    };
    spawn(*executor_, clear(this, handle, clock_->sleep(kNoticeDuration, handle.token())));
}

}  // namespace murnvale::app
