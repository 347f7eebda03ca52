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
#include "Stores/CloudWorkStore.h"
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

NativeContentOptions CloudWorkStore::nativeContentOptions() const {
    NativeContentOptions options;
    if (!services_.downloadParent.empty()) options.syncParent = services_.downloadParent;
    return options;
}

NativeAuthorizedRead CloudWorkStore::nativeAuthorizedRead() const {
    NativeOAuthOptions options;
    options.now = clientClock();
    return NativeAuthorizedRead(NativeOAuth(newTransport(), std::move(options)));
}

void CloudWorkStore::updatePendingNativeCredential(const NativeCredential& credential, const std::string& loadID) {
    if (nativeCollectionLoadID_ != loadID) throw OperationCancelled();
    if (!pendingNativeCredential_ || pendingNativeCredential_->connectionID != credential.connectionID)
        throw OperationCancelled();
    setPendingNativeCredential(credential);
}

Task<void> CloudWorkStore::loadNativeCollections() {
    if (!pendingNativeCredential_ || loadingCollections_) co_return;
    const NativeCredential start = *pendingNativeCredential_;
    const std::string loadID = uuid::random();
    setNativeCollectionLoadID(loadID);
    setLoadingCollections(true);
    setCollectionError(std::nullopt);
    setNativeAccountWarning(std::nullopt);
    // The authorisation task that started this load is what a reset cancels.
    const TaskHandle handle = nativeCollectionsTask_.value_or(TaskHandle{});

    auto body = [](CloudWorkStore& self, NativeCredential start, std::string loadID, TaskHandle handle) -> Task<void> {
        const auto current = [&] { return self.nativeCollectionLoadID_ == loadID; };
        const auto sameConnection = [&] {
            return self.pendingNativeCredential_ && self.pendingNativeCredential_->connectionID == start.connectionID;
        };
        const auto cancelled = [&](const std::exception_ptr& failure) {
            return handle.isCancelled() || (failure && isCancellation(failure));
        };
        SerialExecutor* executor = self.services_.executor.get();
        QPointer<CloudWorkStore> guarded(&self);
        // The save step: a refreshed credential replaces the pending one only
        // while this load is current; otherwise the read that wanted it stops.
        std::function<void(const NativeCredential&)> save = [executor, guarded, loadID](const NativeCredential& fresh) {
            if (!executor) throw OperationCancelled();
            onStoreThread(*executor, [guarded, loadID, fresh] {
                if (!guarded) throw OperationCancelled();
                guarded->updatePendingNativeCredential(fresh, loadID);
            });
        };
        const NativeAuthorizedRead reads = self.nativeAuthorizedRead();
        const NativeContentOptions options = self.nativeContentOptions();
        const auto transports = [&self] { return self.newTransport(); };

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
            NativeCredential named = *self.pendingNativeCredential_;
            named.accountName = *name;
            self.setPendingNativeCredential(std::move(named));
        } else {
            if (cancelled(failure) || !current()) co_return;
            self.setNativeAccountWarning(L10n::string(kAccountNameUnread));
        }

        // 5. The collections, with the credential as it now is.
        if (!sameConnection()) co_return;
        const NativeCredential credential = *self.pendingNativeCredential_;
        std::optional<std::vector<WorkCollection>> listed;
        failure = nullptr;
        auto listing = runOnWorker([reads, save, credential, options, transport = transports(),
                                    clock = self.clientClock(), stop = handle.token()] {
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
            self.setCollectionError(localizedDescription(failure));
            co_return;
        }
        self.assign(self.collections_, std::move(*listed));
        self.assign(self.collectionsCursor_, std::optional<std::string>{});
    };
    auto loading = body(*this, start, loadID, handle);
    co_await std::move(loading);
    if (nativeCollectionLoadID_ == loadID) setLoadingCollections(false);
}

Task<void> CloudWorkStore::addNativeSelection(AppStore& store) {
    if (!pendingNativeCredential_) co_return;
    if (selection_.empty() || selection_.size() > kMaxCollections || savingSelection_) co_return;
    setSavingSelection(true);

    auto body = [](CloudWorkStore& self, AppStore& store) -> Task<void> {
        const NativeCredential credential = *self.pendingNativeCredential_;
        std::vector<WorkCollection> chosen;
        for (const auto& c : self.collections_)
            if (self.selection_.count(c.id)) chosen.push_back(c);
        CloudWorkSource source(uuid::random(), std::string(native::rawValue(credential.platform)),
                               credential.accountName, native::apiOrigin(credential.platform), credential.connectionID,
                               std::move(chosen));
        source.downloadAssets = self.downloadAssets_;
        source.execution = ConnectorExecution::device;

        std::optional<Bytes> encoded;
        try {
            encoded = Bytes(json::encode(credential));
        } catch (...) {
            self.setCollectionError(localizedDescription(std::current_exception()));
            co_return;
        }
        SecretStore* vault = &self.secrets();
        auto registering = self.registerWorkSource(source, std::move(*encoded), store);
        const std::exception_ptr failure = co_await std::move(registering);
        if (failure) {
            self.setCollectionError(localizedDescription(failure));
            co_return;
        }

        if (self.replacingSourceID_) {
            const std::string replaced = *self.replacingSourceID_;
            const auto listed = [&self, &replaced] {
                return std::any_of(self.sources_.begin(), self.sources_.end(),
                                   [&](const CloudWorkSource& s) { return s.id == replaced; });
            };
            CloudWorkSource old(replaced, source.providerID, source.name, source.serviceURL, source.connectionID, {});
            old.execution = ConnectorExecution::device;
            for (const auto& s : self.sources_)
                if (s.id == replaced) old = s;
            // The removal's own notices are not the re-connection's: the store's
            // text stays as it was, a failure goes to the picker.
            const std::optional<std::string> shown = self.error_;
            auto removing = self.remove(old, store);
            co_await std::move(removing);
            const std::optional<std::string> removalText = self.error_;
            auto checking = runOnWorker([vault, replaced] {
                try {
                    return WorkCredentialVault::load(replaced, *vault).has_value();
                } catch (...) {
                    return true;
                }
            });
            const bool credentialKept = co_await checking;
            self.setError(shown);
            if (listed() || credentialKept) {
                self.setCollectionError(removalText);
                co_return;
            }
        }

        self.cancelSelection();
        auto reloading = self.reload(store);
        co_await std::move(reloading);
        self.sync(source, store);
    };
    auto adding = body(*this, store);
    co_await std::move(adding);
    setSavingSelection(false);
}

void CloudWorkStore::cancelSelection() {
    cancelAuthorization();
    if (nativeCollectionsTask_) nativeCollectionsTask_->cancel();
    setNativeCollectionsTask(std::nullopt);
    setNativeCollectionLoadID(std::nullopt);
    setLoadingCollections(false);
    setNativeServiceCheckID(std::nullopt);
    setCheckingNativeService(false);
    setNativeConfigurationPlatform(std::nullopt);
    setNativeAuthorizationError(std::nullopt);
    setNativeAccountWarning(std::nullopt);
    setShowCollections(false);
    if (pendingCredential_) {
        pendingCredential_.reset();
        Q_EMIT changed();
    }
    if (pendingNativeCredential_) setPendingNativeCredential(std::nullopt);
    assign(pendingServiceURL_, std::optional<Url>{});
    setSelection({});
    setReplacingSourceID(std::nullopt);
}

}  // namespace murnvale::app
