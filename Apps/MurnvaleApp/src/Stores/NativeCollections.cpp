// The collections of a directly read account once its credential has
// arrived: the account name and the collections, read with it.
//
// The reads block, so each runs on a worker; the credential a read refreshes
// is handed back to the GUI thread before the read uses it, and is kept only
// while its load is still the current one. Results are applied only after the
// load id and the pending connection have been compared again.
#include <QPointer>

#include <future>

#include "Services/Worker.h"
#include "Stores/CloudWorkServices.h"
#include "Stores/NativeCollections.h"
#include "Stores/PendingConnection.h"
#include "Stores/ErrorText.h"
#include "murnvale/connectorcore/NativeAuthorizedRead.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::app {

namespace {

constexpr const char* kAccountNameUnread = "暂时无法读取账号名称，已保留授权。可继续选择内容，或重新读取目录。";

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
void NativeCollections::assign(T& field, T value) {
    if (replaceIfDifferent(field, std::move(value))) Q_EMIT changed();
}

void NativeCollections::setNativeCollectionLoadID(std::optional<std::string> id) {
    assign(nativeCollectionLoadID_, std::move(id));
}
void NativeCollections::setNativeAccountWarning(std::optional<std::string> text) {
    assign(nativeAccountWarning_, std::move(text));
}
void NativeCollections::setNativeCollectionsTask(std::optional<TaskHandle> task) {
    assign(nativeCollectionsTask_, std::move(task));
}

void NativeCollections::updatePendingNativeCredential(const NativeCredential& credential, const std::string& loadID) {
    if (nativeCollectionLoadID_ != loadID) throw OperationCancelled();
    if (!parts_.pending.pendingNativeCredential() ||
        parts_.pending.pendingNativeCredential()->connectionID != credential.connectionID)
        throw OperationCancelled();
    parts_.pending.setPendingNativeCredential(credential);
}

Task<void> NativeCollections::loadNativeCollections() {
    if (!parts_.pending.pendingNativeCredential() || parts_.pending.loadingCollections()) co_return;
    const NativeCredential start = *parts_.pending.pendingNativeCredential();
    const std::string loadID = uuid::random();
    setNativeCollectionLoadID(loadID);
    parts_.pending.setLoadingCollections(true);
    parts_.pending.setCollectionError(std::nullopt);
    setNativeAccountWarning(std::nullopt);
    // The authorisation task that started this load is what a reset cancels.
    const TaskHandle handle = nativeCollectionsTask_.value_or(TaskHandle{});

    auto body = [](NativeCollections& self, NativeCredential start, std::string loadID,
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
        QPointer<NativeCollections> guarded(&self);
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

void NativeCollections::handOverNativeCredential(NativeCredential credential) {
    parts_.pending.setPendingNativeCredential(std::move(credential));
    parts_.pending.setPendingCredential(std::nullopt);
    parts_.pending.setPendingServiceURL(std::optional<Url>{});
    parts_.pending.setCollections(std::vector<WorkCollection>{});
    parts_.pending.setSelection(std::set<std::string>{});
    parts_.pending.setCollectionsCursor(std::optional<std::string>{});
    parts_.pending.setCollectionError(std::nullopt);
    parts_.pending.setDownloadAssets(false);
    parts_.pending.setShowCollections(true);
    setNativeCollectionsTask(TaskHandle());
    spawn(*context_.executor(), loadNativeCollections());
}

void NativeCollections::stopLoading() {
    if (nativeCollectionsTask_) nativeCollectionsTask_->cancel();
    setNativeCollectionsTask(std::nullopt);
    setNativeCollectionLoadID(std::nullopt);
    parts_.pending.setLoadingCollections(false);
}

}  // namespace murnvale::app
