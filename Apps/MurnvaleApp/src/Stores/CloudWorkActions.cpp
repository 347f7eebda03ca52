// The actions the connected sources list offers on one source: file-content
// search, pause and resume, removal. None throws: every failure and notice
// ends in error(). Keychain calls run on workers and are awaited.
#include "Services/Worker.h"
#include "Stores/AppStore.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/ErrorText.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

constexpr const char* kRemovalFailed = "移除未完成：%@";
constexpr const char* kCleanupFailed = "本机索引已移除，但连接清理未完成：%@";
constexpr const char* kDirectRemoved = "本机索引与凭据已移除。如需撤销平台授予的权限，请在平台的已授权应用中移除 Orlivo。";
constexpr const char* kDisconnectUnconfirmed = "本机索引与凭据已移除，但服务端断开未确认。请在原平台或连接服务中撤销授权。";

bool readDirectly(const CloudWorkSource& source) {
    return source.execution == ConnectorExecution::device || source.execution == ConnectorExecution::hybrid;
}

}  // namespace

Task<bool> CloudWorkStore::requestShowingError(AgentRequest request, AppStore& store) {
    auto sending = store.workRequest(std::move(request));
    try {
        co_await std::move(sending);
    } catch (const std::exception& e) {
        setError(localizedDescription(e));
        co_return false;
    }
    co_return true;
}

Task<void> CloudWorkStore::reloadAndSync(std::string id, AppStore& store) {
    auto reloading = reload(store);
    co_await std::move(reloading);
    // The freshly listed record: it carries what the agent changed (the new epoch, downloadAssets).
    for (const CloudWorkSource& listed : sources_) {
        if (listed.id != id) continue;
        const CloudWorkSource found = listed;
        sync(found, store);
        break;
    }
}

Task<void> CloudWorkStore::enableAssetSearch(CloudWorkSource source, AppStore& store) {
    if (nativeSyncing_.count(source.id)) co_return;
    AgentRequest request = requests::enableWorkAssetSearch(source.id);
    auto asking = requestShowingError(std::move(request), store);
    const bool sent = co_await std::move(asking);
    if (!sent) co_return;
    auto syncing = reloadAndSync(source.id, store);
    co_await std::move(syncing);
}

Task<void> CloudWorkStore::pause(CloudWorkSource source, AppStore& store) {
    if (removing_.count(source.id)) co_return;
    // Not awaited: the run removes its own entry when it ends.
    if (auto running = syncTasks_.find(source.id); running != syncTasks_.end()) running->second.cancel();
    CloudWorkSource changed = source;
    changed.state = source.state == WorkSourceState::paused ? WorkSourceState::ready : WorkSourceState::paused;
    changed.lastError.reset();
    AgentRequest request = requests::setWorkSourceState(std::move(changed));
    auto asking = requestShowingError(std::move(request), store);
    const bool sent = co_await std::move(asking);
    if (!sent) co_return;
    auto reloading = reload(store);
    co_await std::move(reloading);
}

Task<void> CloudWorkStore::syncEnded(const std::string& id, TaskHandle handle) {
    auto running = syncTasks_.find(id);
    if (running == syncTasks_.end() || !(running->second == handle)) co_return;
    Deferred<void> ended;
    syncEndWaiters_.push_back({id, handle, ended});
    co_await ended;
}

Task<void> CloudWorkStore::remove(CloudWorkSource source, AppStore& store) {
    const std::string id = source.id;
    if (!removing_.insert(id).second) co_return;
    Q_EMIT changed();
    setError(std::nullopt);

    std::optional<TaskHandle> cancelled;
    if (auto running = syncTasks_.find(id); running != syncTasks_.end()) {
        running->second.cancel();
        cancelled = running->second;
    }
    const auto finish = [this, id] {
        removing_.erase(id);
        Q_EMIT changed();
    };

    AgentRequest request = requests::removeWorkSource(id);
    auto sending = store.workRequest(std::move(request));
    try {
        co_await std::move(sending);
    } catch (const std::exception& e) {
        setError(L10n::string(kRemovalFailed, {localizedDescription(e)}));
        finish();
        co_return;
    }
    std::vector<CloudWorkSource> kept;
    for (const CloudWorkSource& listed : sources_)
        if (listed.id != id) kept.push_back(listed);
    setSources(std::move(kept));
    store.search(false, false);

    // The run may still hold the credential (a refresh stores it again): it ends first.
    if (cancelled) {
        auto ending = syncEnded(id, *cancelled);
        co_await std::move(ending);
    }
    retryAfter_.erase(id);
    Q_EMIT changed();

    SecretStore* vault = &secrets();
    const bool direct = readDirectly(source);
    std::optional<Bytes> stored;
    std::exception_ptr readFailure;
    auto reading = runOnWorker([vault, id, direct]() -> std::optional<Bytes> {
        if (direct) return std::nullopt;
        return WorkCredentialVault::load(id, *vault);
    });
    try {
        stored = co_await reading;
    } catch (...) {
        readFailure = std::current_exception();
    }
    auto deleting = runOnWorker([vault, id] { WorkCredentialVault::remove(id, *vault); });
    try {
        co_await deleting;
    } catch (const std::exception& e) {
        setError(L10n::string(kCleanupFailed, {localizedDescription(e)}));
        finish();
        co_return;
    }
    if (direct) {
        setError(L10n::string(kDirectRemoved));
        finish();
        co_return;
    }
    if (readFailure) {
        setError(L10n::string(kCleanupFailed, {localizedDescription(readFailure)}));
        finish();
        co_return;
    }
    if (!stored) {
        finish();
        co_return;
    }
    std::optional<CloudCredential> credential;
    try {
        credential =
            json::decode<CloudCredential>(std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
    } catch (const std::exception& e) {
        setError(L10n::string(kCleanupFailed, {localizedDescription(e)}));
        finish();
        co_return;
    }
    std::optional<WorkplaceClient> client;
    try {
        client.emplace(source.serviceURL, newTransport(), clientClock());
    } catch (const WorkplaceClientError&) {
        setError(L10n::string(kDisconnectUnconfirmed));
        finish();
        co_return;
    }
    auto disconnecting = runOnWorker([client = *client, credential = *credential] { client.disconnect(credential); });
    try {
        co_await disconnecting;
    } catch (...) {
        setError(L10n::string(kDisconnectUnconfirmed));
    }
    finish();
}

}  // namespace murnvale::app
