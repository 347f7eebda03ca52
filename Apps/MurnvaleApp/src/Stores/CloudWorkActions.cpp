// The actions on one source: adding it, file-content search, pause and
// resume, removal. Keychain calls run on workers and are awaited.
#include "Services/Worker.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudSourceActions.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudSyncRun.h"
#include "Stores/CloudSyncScheduler.h"
#include "Stores/CloudWorkServices.h"
#include "Stores/ErrorText.h"
#include "Stores/SearchStore.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// Changes one source by pairing agent requests with credential work, so that what the agent lists
// and what the vault holds stay in step. Adding stores the credential first and registers the
// source second. Removal goes the other way: the agent, the local list, the running sync, the
// credential, and last the service's own disconnect. While a removal runs, its id sits in the
// list's removing set, which turns away a second removal and a pause.
constexpr const char* kRemovalFailed = "移除未完成：%@";
constexpr const char* kCleanupFailed = "本机索引已移除，但连接清理未完成：%@";
constexpr const char* kDirectRemoved = "本机索引与凭据已移除。如需撤销平台授予的权限，请在平台的已授权应用中移除 Orlivo。";
constexpr const char* kDisconnectUnconfirmed = "本机索引与凭据已移除，但服务端断开未确认。请在原平台或连接服务中撤销授权。";

// Hybrid sources count as direct too, so their removal neither loads the credential nor contacts
// the connection service.
bool readDirectly(const CloudWorkSource& source) {
    return source.execution == ConnectorExecution::device || source.execution == ConnectorExecution::hybrid;
}

}  // namespace

// Returns a null pointer on success and the failure otherwise, so the caller tests the result
// instead of catching.
Task<std::exception_ptr> CloudSourceActions::add(CloudWorkSource source, Bytes credential) {
    SecretStore* vault = &context_.secrets();
    // Copied because `source` is moved into the request below, while the clean-up still needs the
    // id.
    const std::string id = source.id;
    std::exception_ptr failure;
    auto saving =
        runOnWorker([vault, bytes = std::move(credential), id] { WorkCredentialVault::save(bytes, id, *vault); });
    try {
        co_await saving;
    } catch (...) {
        // Carried out of the handler, since a catch block cannot co_await the clean-up.
        failure = std::current_exception();
    }
    // The source is not registered yet, so a failed save leaves nothing to undo.
    if (failure) co_return failure;
    AgentRequest adding = requests::addWorkSource(std::move(source));
    auto sending = agent_.workRequest(std::move(adding));
    try {
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The agent holds no source for this credential: it must not outlive the refusal.
        auto forgetting = runOnWorker([vault, id] {
            // A failed clean-up is swallowed so that the caller gets the agent's original refusal.
            try {
                WorkCredentialVault::remove(id, *vault);
            } catch (...) {
            }
        });
        co_await forgetting;
    }
    co_return failure;
}

Task<void> CloudSourceActions::enableAssetSearch(CloudWorkSource source) {
    if (runs_.nativeSyncing().count(source.id)) co_return;
    AgentRequest request = requests::enableWorkAssetSearch(source.id);
    auto asking = list_.requestShowingError(std::move(request));
    const bool sent = co_await std::move(asking);
    if (!sent) co_return;
    auto syncing = scheduler_.reloadAndSync(source.id);
    co_await std::move(syncing);
}

// A toggle: paused becomes ready, and whatever other state there was becomes paused. A running
// sync is cancelled in both directions.
Task<void> CloudSourceActions::pause(CloudWorkSource source) {
    if (list_.removing().count(source.id)) co_return;
    // Not awaited: the run removes its own entry when it ends.
    const auto& tasks = scheduler_.syncTasks();
    if (auto running = tasks.find(source.id); running != tasks.end()) running->second.cancel();
    // The change is made on a copy; the listed source shows it only through the reload, once the
    // agent has accepted it.
    CloudWorkSource changed = source;
    changed.state = source.state == WorkSourceState::paused ? WorkSourceState::ready : WorkSourceState::paused;
    changed.lastError.reset();
    AgentRequest request = requests::setWorkSourceState(std::move(changed));
    auto asking = list_.requestShowingError(std::move(request));
    const bool sent = co_await std::move(asking);
    if (!sent) co_return;
    auto reloading = list_.reload();
    co_await std::move(reloading);
}

Task<void> CloudSourceActions::remove(CloudWorkSource source) {
    const std::string id = source.id;
    if (list_.removing().count(id)) co_return;
    // Marked before the first co_await, so a second call made while this one is suspended finds
    // the id and returns.
    auto removing = list_.removing();
    removing.insert(id);
    list_.setRemoving(std::move(removing));
    list_.setError(std::nullopt);

    std::optional<TaskHandle> cancelled;
    const auto& tasks = scheduler_.syncTasks();
    if (auto running = tasks.find(id); running != tasks.end()) {
        running->second.cancel();
        // A copy of the handle, because the run erases its map entry when it ends and `running`
        // would then dangle.
        cancelled = running->second;
    }
    // Reads the set afresh, since other removals may have changed it during the awaits. Each exit
    // from here on calls it; a skipped call would leave the id marked and block later removals.
    const auto finish = [this, id] {
        auto left = list_.removing();
        left.erase(id);
        list_.setRemoving(std::move(left));
    };

    AgentRequest request = requests::removeWorkSource(id);
    auto sending = agent_.workRequest(std::move(request));
    try {
        co_await std::move(sending);
    } catch (const std::exception& e) {
        list_.setError(L10n::string(kRemovalFailed, {localizedDescription(e)}));
        finish();
        co_return;
    }
    // With A, B and C listed, removing B leaves A and C in their order, without waiting for a
    // reload.
    std::vector<CloudWorkSource> kept;
    for (const CloudWorkSource& listed : list_.sources())
        if (listed.id != id) kept.push_back(listed);
    list_.setSources(std::move(kept));
    search_.search(false, false);

    // The run may still hold the credential (a refresh stores it again): it ends first.
    if (cancelled) {
        auto ending = scheduler_.syncEnded(id, *cancelled);
        co_await std::move(ending);
    }
    scheduler_.clearRetryAfter(id);

    SecretStore* vault = &context_.secrets();
    const bool direct = readDirectly(source);
    std::optional<Bytes> stored;
    // Held back until the deletion has been tried: a credential that cannot be read is still
    // deleted.
    std::exception_ptr readFailure;
    auto reading = runOnWorker([vault, id, direct]() -> std::optional<Bytes> {
        // Direct sources end with a notice below, before the decoding and the disconnect, so their
        // bytes are not needed.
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
        list_.setError(L10n::string(kCleanupFailed, {localizedDescription(e)}));
        finish();
        co_return;
    }
    if (direct) {
        list_.setError(L10n::string(kDirectRemoved));
        finish();
        co_return;
    }
    if (readFailure) {
        list_.setError(L10n::string(kCleanupFailed, {localizedDescription(readFailure)}));
        finish();
        co_return;
    }
    // Without a stored credential there is nothing to disconnect with; the removal ends without an
    // error.
    if (!stored) {
        finish();
        co_return;
    }
    std::optional<CloudCredential> credential;
    try {
        credential =
            json::decode<CloudCredential>(std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
    } catch (const std::exception& e) {
        list_.setError(L10n::string(kCleanupFailed, {localizedDescription(e)}));
        finish();
        co_return;
    }
    std::optional<WorkplaceClient> client;
    try {
        client.emplace(source.serviceURL, context_.newTransport(), context_.clientClock());
    } catch (const WorkplaceClientError&) {
        list_.setError(L10n::string(kDisconnectUnconfirmed));
        finish();
        co_return;
    }
    // Works from the decoded copy, as the stored one is already gone. A failure changes only the
    // message, and the removal still finishes.
    auto disconnecting = runOnWorker([client = *client, credential = *credential] { client.disconnect(credential); });
    try {
        co_await disconnecting;
    } catch (...) {
        list_.setError(L10n::string(kDisconnectUnconfirmed));
    }
    finish();
}

}  // namespace murnvale::app
