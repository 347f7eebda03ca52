// The direct connection of a cloud account once its credential has arrived:
// reading the account name and the collections with it, turning the chosen
// collections into a new source, and the reset of an open connection.
//
// The reads block, so each runs on a worker; the credential a read refreshes
// is handed back to the GUI thread before the read uses it, and is kept only
// while its load is still the current one. Results are applied only after the
// load id and the pending connection have been compared again.
#include <QPointer>

#include <algorithm>
#include <future>

#include "Services/Worker.h"
#include "Stores/AppStore.h"
#include "Stores/CloudSourceActions.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudSyncScheduler.h"
#include "Stores/CloudWorkServices.h"
#include "Stores/NativeWorkConnection.h"
#include "Stores/PendingConnection.h"
#include "Stores/ErrorText.h"
#include "murnvale/connectorcore/NativeAuthorizedRead.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::app {

namespace {

constexpr const char* kAccountNameUnread = "暂时无法读取账号名称，已保留授权。可继续选择内容，或重新读取目录。";
constexpr std::size_t kMaxCollections = 100;

// Runs `job` on the store's thread and waits for it; for worker threads. A job
// the executor drops unrun (it is going away) fails as a cancellation.
void onStoreThread(SerialExecutor& executor, std::function<void()> job) {
    struct Call {
        std::promise<void> done;
        std::function<void()> job;
        bool ran = false;
        ~Call() {
            if (!ran) done.set_exception(std::make_exception_ptr(OperationCancelled()));
        }
    };
    auto call = std::make_shared<Call>();
    call->job = std::move(job);
    std::future<void> finished = call->done.get_future();
    executor.lifetime()->post([call = std::move(call)] {
        call->ran = true;
        try {
            call->job();
            call->done.set_value();
        } catch (...) {
            call->done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

}  // namespace

template <class T>
void NativeWorkConnection::assign(T& field, T value) {
    if (replaceIfDifferent(field, std::move(value))) Q_EMIT changed();
}

void NativeWorkConnection::setNativeConfigurationPlatform(std::optional<NativePlatform> platform) {
    assign(nativeConfigurationPlatform_, platform);
}
void NativeWorkConnection::setPendingBrokerSessionID(std::optional<std::string> id) {
    assign(pendingBrokerSessionID_, std::move(id));
}
void NativeWorkConnection::setRecentBrokerSession(std::optional<WorkerAuthorizationSession> session) {
    recentBrokerSession_ = std::move(session);
    Q_EMIT changed();
}
void NativeWorkConnection::setNativeBrokerSession(std::optional<WorkerAuthorizationSession> session) {
    nativeBrokerSession_ = std::move(session);
    Q_EMIT changed();
}
void NativeWorkConnection::setNativeAuthorizationAttempt(std::optional<std::string> attempt) {
    assign(nativeAuthorizationAttempt_, std::move(attempt));
}
void NativeWorkConnection::setNativeAuthorizationWait(std::optional<WorkerAuthorizationWait> wait) {
    assign(nativeAuthorizationWait_, wait);
}
void NativeWorkConnection::setNativeAuthorizationError(std::optional<std::string> text) {
    assign(nativeAuthorizationError_, std::move(text));
}
void NativeWorkConnection::setNativeProviders(std::optional<std::vector<WorkerProviderAvailability>> providers) {
    assign(nativeProviders_, std::move(providers));
}
void NativeWorkConnection::setCheckingNativeService(bool checking) { assign(checkingNativeService_, checking); }
void NativeWorkConnection::setNativeServiceError(std::optional<std::string> text) {
    assign(nativeServiceError_, std::move(text));
}
void NativeWorkConnection::setNativeServiceCheckID(std::optional<std::string> id) {
    assign(nativeServiceCheckID_, std::move(id));
}
void NativeWorkConnection::setNativeCollectionLoadID(std::optional<std::string> id) {
    assign(nativeCollectionLoadID_, std::move(id));
}
void NativeWorkConnection::setNativeAccountWarning(std::optional<std::string> text) {
    assign(nativeAccountWarning_, std::move(text));
}
void NativeWorkConnection::setNativeCollectionsTask(std::optional<TaskHandle> task) {
    assign(nativeCollectionsTask_, std::move(task));
}

void NativeWorkConnection::updatePendingNativeCredential(const NativeCredential& credential,
                                                         const std::string& loadID) {
    if (nativeCollectionLoadID_ != loadID) throw OperationCancelled();
    if (!parts_.pending.pendingNativeCredential() ||
        parts_.pending.pendingNativeCredential()->connectionID != credential.connectionID)
        throw OperationCancelled();
    parts_.pending.setPendingNativeCredential(credential);
}

Task<void> NativeWorkConnection::loadNativeCollections() {
    if (!parts_.pending.pendingNativeCredential() || parts_.pending.loadingCollections()) co_return;
    const NativeCredential start = *parts_.pending.pendingNativeCredential();
    const std::string loadID = uuid::random();
    setNativeCollectionLoadID(loadID);
    parts_.pending.setLoadingCollections(true);
    parts_.pending.setCollectionError(std::nullopt);
    setNativeAccountWarning(std::nullopt);
    // The authorisation task that started this load is what a reset cancels.
    const TaskHandle handle = nativeCollectionsTask_.value_or(TaskHandle{});

    auto body = [](NativeWorkConnection& self, NativeCredential start, std::string loadID,
                   TaskHandle handle) -> Task<void> {
        const auto current = [&] { return self.nativeCollectionLoadID_ == loadID; };
        const auto sameConnection = [&] {
            return self.parts_.pending.pendingNativeCredential() &&
                   self.parts_.pending.pendingNativeCredential()->connectionID == start.connectionID;
        };
        const auto cancelled = [&](const std::exception_ptr& failure) {
            return handle.isCancelled() || (failure && isCancellation(failure));
        };
        SerialExecutor* executor = self.context_.executor();
        QPointer<NativeWorkConnection> guarded(&self);
        // The save step: a refreshed credential replaces the pending one only
        // while this load is current; otherwise the read that wanted it stops.
        std::function<void(const NativeCredential&)> save = [executor, guarded, loadID](const NativeCredential& fresh) {
            if (!executor) throw OperationCancelled();
            onStoreThread(*executor, [guarded, loadID, fresh] {
                if (!guarded) throw OperationCancelled();
                guarded->updatePendingNativeCredential(fresh, loadID);
            });
        };
        const NativeAuthorizedRead reads = self.context_.nativeAuthorizedRead();
        const NativeContentOptions options = self.context_.nativeContentOptions();
        const auto transports = [&self] { return self.context_.newTransport(); };

        // 4. The account name; a failure only warns.
        std::optional<std::string> name;
        std::exception_ptr failure;
        auto naming = runOnWorker([reads, save, start, options, transport = transports(), stop = handle.token()] {
            return reads.perform<std::string>(
                start, save,
                [&](const NativeCredential& credential) {
                    return NativeContentClient(credential, transport, options).accountName(stop);
                },
                stop);
        });
        try {
            name = co_await naming;
        } catch (...) {
            failure = std::current_exception();
        }
        if (name) {
            if (!current() || !sameConnection()) co_return;
            NativeCredential named = *self.parts_.pending.pendingNativeCredential();
            named.accountName = *name;
            self.parts_.pending.setPendingNativeCredential(std::move(named));
        } else {
            if (cancelled(failure) || !current()) co_return;
            self.setNativeAccountWarning(L10n::string(kAccountNameUnread));
        }

        // 5. The collections, with the credential as it now is.
        if (!sameConnection()) co_return;
        const NativeCredential credential = *self.parts_.pending.pendingNativeCredential();
        std::optional<std::vector<WorkCollection>> listed;
        failure = nullptr;
        auto listing = runOnWorker([reads, save, credential, options, transport = transports(),
                                    clock = self.context_.clientClock(), stop = handle.token()] {
            return reads.perform<std::vector<WorkCollection>>(
                credential, save,
                [&](const NativeCredential& used) {
                    return NativeContentClient(used, transport, options).collections(clock(), stop);
                },
                stop);
        });
        try {
            listed = co_await listing;
        } catch (...) {
            failure = std::current_exception();
        }
        if (cancelled(failure) || !current() || !sameConnection()) co_return;
        if (!listed) {
            self.parts_.pending.setCollectionError(localizedDescription(failure));
            co_return;
        }
        self.parts_.pending.setCollections(std::move(*listed));
        self.parts_.pending.setCollectionsCursor(std::optional<std::string>{});
    };
    auto loading = body(*this, start, loadID, handle);
    co_await std::move(loading);
    if (nativeCollectionLoadID_ == loadID) parts_.pending.setLoadingCollections(false);
}

Task<void> NativeWorkConnection::addNativeSelection(AppStore& store) {
    if (!parts_.pending.pendingNativeCredential()) co_return;
    if (parts_.pending.selection().empty() || parts_.pending.selection().size() > kMaxCollections ||
        parts_.pending.savingSelection())
        co_return;
    parts_.pending.setSavingSelection(true);

    auto body = [](NativeWorkConnection& self, AppStore& store) -> Task<void> {
        const NativeCredential credential = *self.parts_.pending.pendingNativeCredential();
        std::vector<WorkCollection> chosen;
        for (const auto& c : self.parts_.pending.collections())
            if (self.parts_.pending.selection().count(c.id)) chosen.push_back(c);
        CloudWorkSource source(uuid::random(), std::string(native::rawValue(credential.platform)),
                               credential.accountName, native::apiOrigin(credential.platform), credential.connectionID,
                               std::move(chosen));
        source.downloadAssets = self.parts_.pending.downloadAssets();
        source.execution = ConnectorExecution::device;

        std::optional<Bytes> encoded;
        try {
            encoded = Bytes(json::encode(credential));
        } catch (...) {
            self.parts_.pending.setCollectionError(localizedDescription(std::current_exception()));
            co_return;
        }
        SecretStore* vault = &self.context_.secrets();
        auto registering = self.parts_.actions.add(source, std::move(*encoded), store);
        const std::exception_ptr failure = co_await std::move(registering);
        if (failure) {
            self.parts_.pending.setCollectionError(localizedDescription(failure));
            co_return;
        }

        if (self.parts_.pending.replacingSourceID()) {
            const std::string replaced = *self.parts_.pending.replacingSourceID();
            const auto listed = [&self, &replaced] {
                return std::any_of(self.parts_.list.sources().begin(), self.parts_.list.sources().end(),
                                   [&](const CloudWorkSource& s) { return s.id == replaced; });
            };
            CloudWorkSource old(replaced, source.providerID, source.name, source.serviceURL, source.connectionID, {});
            old.execution = ConnectorExecution::device;
            for (const auto& s : self.parts_.list.sources())
                if (s.id == replaced) old = s;
            // The removal's own notices are not the re-connection's: the store's
            // text stays as it was, a failure goes to the picker.
            const std::optional<std::string> shown = self.parts_.list.error();
            auto removing = self.parts_.actions.remove(old, store);
            co_await std::move(removing);
            const std::optional<std::string> removalText = self.parts_.list.error();
            auto checking = runOnWorker([vault, replaced] {
                try {
                    return WorkCredentialVault::load(replaced, *vault).has_value();
                } catch (...) {
                    return true;
                }
            });
            const bool credentialKept = co_await checking;
            self.parts_.list.setError(shown);
            if (listed() || credentialKept) {
                self.parts_.pending.setCollectionError(removalText);
                co_return;
            }
        }

        self.cancelSelection();
        auto reloading = self.parts_.list.reload(store);
        co_await std::move(reloading);
        self.parts_.scheduler.sync(source, store);
    };
    auto adding = body(*this, store);
    co_await std::move(adding);
    parts_.pending.setSavingSelection(false);
}

void NativeWorkConnection::cancelSelection() {
    cancelAuthorization();
    if (nativeCollectionsTask_) nativeCollectionsTask_->cancel();
    setNativeCollectionsTask(std::nullopt);
    setNativeCollectionLoadID(std::nullopt);
    parts_.pending.setLoadingCollections(false);
    setNativeServiceCheckID(std::nullopt);
    setCheckingNativeService(false);
    setNativeConfigurationPlatform(std::nullopt);
    setNativeAuthorizationError(std::nullopt);
    setNativeAccountWarning(std::nullopt);
    parts_.pending.setShowCollections(false);
    if (parts_.pending.pendingCredential()) parts_.pending.setPendingCredential(std::nullopt);
    if (parts_.pending.pendingNativeCredential()) parts_.pending.setPendingNativeCredential(std::nullopt);
    parts_.pending.setPendingServiceURL(std::optional<Url>{});
    parts_.pending.setSelection({});
    parts_.pending.setReplacingSourceID(std::nullopt);
}

}  // namespace murnvale::app
