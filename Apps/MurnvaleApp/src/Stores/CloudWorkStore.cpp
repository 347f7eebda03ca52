// The store's model and its scheduling: reload, the due test, one sync task
// per source, cancelling, and the retry of a direct authorisation.
#include "Stores/CloudWorkStore.h"

#include "Stores/AppStore.h"
#include "Stores/ErrorText.h"
#include "murnvale/connectorcore/WorkplaceTransport.h"
#include "murnvale/platformmac/SecretStore.h"
#include "murnvale/sharedprotocol/AgentRequests.h"

namespace murnvale::app {

CloudWorkStore::CloudWorkStore() = default;

CloudWorkStore::CloudWorkStore(CloudWorkServices services) : services_(std::move(services)) {
    if (services_.defaults) serviceAddress_ = services_.defaults->string(kServiceURLKey).value_or("");
}

CloudWorkStore::~CloudWorkStore() {
    if (authorizationTask_) authorizationTask_->cancel();
    if (nativeCollectionsTask_) nativeCollectionsTask_->cancel();
    for (const auto& [id, task] : syncTasks_) task.cancel();
}

Date CloudWorkStore::wallNow() const {
    if (services_.wallNow) return services_.wallNow();
    if (services_.clock) return services_.clock->now();
    return Date::now();
}

std::chrono::nanoseconds CloudWorkStore::monotonicNow() const {
    if (services_.monotonicNow) return services_.monotonicNow();
    return std::chrono::steady_clock::now().time_since_epoch();
}

std::shared_ptr<WorkplaceTransport> CloudWorkStore::newTransport() const {
    if (services_.transport) return services_.transport();
    return std::make_shared<WorkplaceURLTransport>();
}

SecretStore& CloudWorkStore::secrets() const {
    return services_.secrets ? *services_.secrets : SecretStore::standard();
}

// ---- Writers.

void CloudWorkStore::setSources(std::vector<CloudWorkSource> sources) {
    sources_ = std::move(sources);
    Q_EMIT sourcesChanged();
}

void CloudWorkStore::setError(std::optional<std::string> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    Q_EMIT errorChanged();
}

void CloudWorkStore::setRetryAfter(const std::string& id, double seconds) {
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    auto next = retryAfter_;
    next[id] = monotonicNow() + delay;
    assign(retryAfter_, std::move(next));
}

void CloudWorkStore::clearRetryAfter(const std::string& id) {
    auto next = retryAfter_;
    next.erase(id);
    assign(retryAfter_, std::move(next));
}

void CloudWorkStore::setRemoving(std::set<std::string> ids) { assign(removing_, std::move(ids)); }
void CloudWorkStore::setNativeSyncing(std::set<std::string> ids) { assign(nativeSyncing_, std::move(ids)); }
void CloudWorkStore::setServiceAddress(std::string address) { assign(serviceAddress_, std::move(address)); }
void CloudWorkStore::setShowServiceSettings(bool show) { assign(showServiceSettings_, show); }

void CloudWorkStore::cancelServiceSettings() {
    setShowServiceSettings(false);
    setError(std::nullopt);
    setServiceAddress(services_.defaults ? services_.defaults->string(kServiceURLKey).value_or("") : "");
}
void CloudWorkStore::clearCapabilities() {
    if (!capabilities_) return;
    capabilities_.reset();
    Q_EMIT changed();
}
void CloudWorkStore::setConfiguring(bool value) { assign(configuring_, value); }
void CloudWorkStore::setBusyProvider(std::optional<std::string> provider) { assign(busyProvider_, std::move(provider)); }
void CloudWorkStore::setAuthorizationTask(std::optional<TaskHandle> task) { assign(authorizationTask_, std::move(task)); }
void CloudWorkStore::setReplacingSourceID(std::optional<std::string> id) { assign(replacingSourceID_, std::move(id)); }
void CloudWorkStore::setSelection(std::set<std::string> ids) { assign(selection_, std::move(ids)); }
void CloudWorkStore::setDownloadAssets(bool download) { assign(downloadAssets_, download); }
void CloudWorkStore::setShowCollections(bool show) { assign(showCollections_, show); }
void CloudWorkStore::setLoadingCollections(bool value) { assign(loadingCollections_, value); }
void CloudWorkStore::setSavingSelection(bool value) { assign(savingSelection_, value); }
void CloudWorkStore::setCollectionError(std::optional<std::string> text) { assign(collectionError_, std::move(text)); }

void CloudWorkStore::setNativeConfigurationPlatform(std::optional<NativePlatform> platform) {
    assign(nativeConfigurationPlatform_, platform);
}
void CloudWorkStore::setPendingNativeCredential(std::optional<NativeCredential> credential) {
    pendingNativeCredential_ = std::move(credential);
    Q_EMIT changed();
}
void CloudWorkStore::setPendingBrokerSessionID(std::optional<std::string> id) {
    assign(pendingBrokerSessionID_, std::move(id));
}
void CloudWorkStore::setRecentBrokerSession(std::optional<WorkerAuthorizationSession> session) {
    recentBrokerSession_ = std::move(session);
    Q_EMIT changed();
}
void CloudWorkStore::setNativeBrokerSession(std::optional<WorkerAuthorizationSession> session) {
    nativeBrokerSession_ = std::move(session);
    Q_EMIT changed();
}
void CloudWorkStore::setNativeAuthorizationAttempt(std::optional<std::string> attempt) {
    assign(nativeAuthorizationAttempt_, std::move(attempt));
}
void CloudWorkStore::setNativeAuthorizationWait(std::optional<WorkerAuthorizationWait> wait) {
    assign(nativeAuthorizationWait_, wait);
}
void CloudWorkStore::setNativeAuthorizationError(std::optional<std::string> text) {
    assign(nativeAuthorizationError_, std::move(text));
}
void CloudWorkStore::setNativeProviders(std::optional<std::vector<WorkerProviderAvailability>> providers) {
    assign(nativeProviders_, std::move(providers));
}
void CloudWorkStore::setCheckingNativeService(bool checking) { assign(checkingNativeService_, checking); }
void CloudWorkStore::setNativeServiceError(std::optional<std::string> text) {
    assign(nativeServiceError_, std::move(text));
}
void CloudWorkStore::setNativeServiceCheckID(std::optional<std::string> id) {
    assign(nativeServiceCheckID_, std::move(id));
}
void CloudWorkStore::setNativeCollectionLoadID(std::optional<std::string> id) {
    assign(nativeCollectionLoadID_, std::move(id));
}
void CloudWorkStore::setNativeAccountWarning(std::optional<std::string> text) {
    assign(nativeAccountWarning_, std::move(text));
}
void CloudWorkStore::setNativeCollectionsTask(std::optional<TaskHandle> task) {
    assign(nativeCollectionsTask_, std::move(task));
}

// ---- Scheduling.

Task<void> CloudWorkStore::reload(AppStore& store) {
    auto asking = store.workRequest(requests::workSources());
    try {
        auto reply = co_await std::move(asking);
        setSources(reply.workSources.value_or(std::vector<CloudWorkSource>{}));
    } catch (const std::exception& e) {
        setError(localizedDescription(e));
    }
}

void CloudWorkStore::syncDue(AppStore& store) {
    ++syncChecks_;
    if (!services_.executor) return;
    const Date now = wallNow();
    const auto monotonic = monotonicNow();
    // sync() may reload nothing here, but copy: a started task must not see the list move under it.
    const std::vector<CloudWorkSource> listed = sources_;
    for (const CloudWorkSource& source : listed) {
        if (source.state == WorkSourceState::paused || source.state == WorkSourceState::needsAuthorization) continue;
        if (source.lastSync) {
            const double elapsed = now.secondsSince(*source.lastSync);
            // A clock set back (negative elapsed) is due: waiting for it to catch up could take days.
            if (elapsed >= 0 && elapsed < kSyncInterval) continue;
        }
        if (auto retry = retryAfter_.find(source.id); retry != retryAfter_.end() && retry->second > monotonic) continue;
        sync(source, store);
    }
}

void CloudWorkStore::sync(const CloudWorkSource& source, AppStore& store) {
    if (!services_.executor) return;
    if (removing_.count(source.id)) return;
    if (syncTasks_.count(source.id)) return;
    if (source.state == WorkSourceState::paused || source.state == WorkSourceState::needsAuthorization) return;
    TaskHandle handle;
    auto tasks = syncTasks_;
    tasks.emplace(source.id, handle);
    assign(syncTasks_, std::move(tasks));
    spawn(*services_.executor, runSync(source, store, handle));
}

void CloudWorkStore::cancelAll() {
    cancelAuthorization();
    if (nativeCollectionsTask_) nativeCollectionsTask_->cancel();
    for (const auto& [id, task] : syncTasks_) task.cancel();
}

Task<void> CloudWorkStore::retryNativeAuthorization(CloudWorkSource source, AppStore& store) {
    const bool direct = native::platform(source.providerID).has_value();
    const bool executed = source.execution == ConnectorExecution::device || source.execution == ConnectorExecution::hybrid;
    if (!direct || !executed || source.state != WorkSourceState::needsAuthorization || syncTasks_.count(source.id))
        co_return;
    CloudWorkSource ready = source;
    ready.state = WorkSourceState::ready;
    ready.lastError.reset();
    AgentRequest request = requests::setWorkSourceState(std::move(ready));
    auto asking = requestShowingError(std::move(request), store);
    const bool sent = co_await std::move(asking);
    if (!sent) co_return;
    auto syncing = reloadAndSync(source.id, store);
    co_await std::move(syncing);
}

}  // namespace murnvale::app
