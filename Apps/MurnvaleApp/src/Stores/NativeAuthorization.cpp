// Authorising a directly read service through the maker's broker: its
// address, the service check, one browser attempt with a proof key and
// polling, reopening the page, and the browser's return.
//
// Broker calls block, so each runs on a worker and resumes on the store's
// executor. A check and an attempt stamp an id into the store when they
// start and write only while it is still theirs; clearing the id (the
// reset) leaves what still unwinds without effect. The credential only ever
// comes from the poll; the return URL merely names a session.
#include <condition_variable>
#include <mutex>

#include <QPointer>

#include "Services/Worker.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudWorkServices.h"
#include "Stores/NativeAuthorization.h"
#include "Stores/NativeCollections.h"
#include "Stores/PendingConnection.h"
#include "Stores/ErrorText.h"
#include "murnvale/connectorcore/ProofKey.h"
#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::app {

namespace {

// The broker's waits on the store's clock, so a test moves them; blocks the worker that polls.
class AppClockSleeper final : public Sleeper {
public:
    explicit AppClockSleeper(std::shared_ptr<AppClock> clock) : clock_(std::move(clock)) {}
    // Turns the clock's asynchronous sleep into a blocking one: the completion callback sets a
    // flag and this thread waits for it. It must not run on the thread that completes the clock's
    // sleep, which would then wait for itself.
    void sleep(std::chrono::duration<double> delay, std::stop_token stop) override {
        auto done = clock_->sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(delay), stop);
        struct Signal {
            std::mutex mutex;
            std::condition_variable ready;
            bool done = false;
        };
        // Shared with the callback, because the waiter can wake and return while the callback is
        // still inside notify_all; a Signal on the stack would be destroyed under it.
        auto signal = std::make_shared<Signal>();
        done.onComplete([signal] {
            std::lock_guard lock(signal->mutex);
            signal->done = true;
            signal->ready.notify_all();
        });
        std::unique_lock lock(signal->mutex);
        // The predicate covers a sleep that completed before the wait began, whose notification
        // nobody heard, as well as spurious wake-ups.
        signal->ready.wait(lock, [&] { return signal->done; });
        done.take();
    }

private:
    std::shared_ptr<AppClock> clock_;
};

// Strict parsing turns a malformed address into an invalid QUrl, where the default mode would try
// to repair it.
QUrl qurlOf(const Url& url) { return QUrl(QString::fromStdString(url.absoluteString()), QUrl::StrictMode); }

}  // namespace

// Writes the value and emits only on a difference. The fields share the one signal, so a listener
// can't tell from it which of them changed.
template <class T>
void NativeAuthorization::assign(T& field, T value) {
    if (replaceIfDifferent(field, std::move(value))) Q_EMIT changed();
}

void NativeAuthorization::setNativeConfigurationPlatform(std::optional<NativePlatform> platform) {
    assign(nativeConfigurationPlatform_, platform);
}
void NativeAuthorization::setPendingBrokerSessionID(std::optional<std::string> id) {
    assign(pendingBrokerSessionID_, std::move(id));
}
void NativeAuthorization::setRecentBrokerSession(std::optional<WorkerAuthorizationSession> session) {
    recentBrokerSession_ = std::move(session);
    Q_EMIT changed();
}
void NativeAuthorization::setNativeBrokerSession(std::optional<WorkerAuthorizationSession> session) {
    nativeBrokerSession_ = std::move(session);
    Q_EMIT changed();
}
void NativeAuthorization::setNativeAuthorizationAttempt(std::optional<std::string> attempt) {
    assign(nativeAuthorizationAttempt_, std::move(attempt));
}
void NativeAuthorization::setNativeAuthorizationWait(std::optional<WorkerAuthorizationWait> wait) {
    assign(nativeAuthorizationWait_, wait);
}
void NativeAuthorization::setNativeAuthorizationError(std::optional<std::string> text) {
    assign(nativeAuthorizationError_, std::move(text));
}
void NativeAuthorization::setNativeProviders(std::optional<std::vector<WorkerProviderAvailability>> providers) {
    assign(nativeProviders_, std::move(providers));
}
void NativeAuthorization::setCheckingNativeService(bool checking) { assign(checkingNativeService_, checking); }
void NativeAuthorization::setNativeServiceError(std::optional<std::string> text) {
    assign(nativeServiceError_, std::move(text));
}
void NativeAuthorization::setNativeServiceCheckID(std::optional<std::string> id) {
    assign(nativeServiceCheckID_, std::move(id));
}
// Gives nullopt when the broker client refuses the address or its options, so callers handle an
// unusable broker as a value and not as an exception. Without a clock in the services, the options
// keep their own sleeper.
std::optional<WorkerAuthorizationBroker> NativeAuthorization::newBroker(const Url& url) const {
    WorkerAuthorizationOptions options;
    if (context_.services().clock) options.sleeper = std::make_shared<AppClockSleeper>(context_.services().clock);
    options.now = context_.clientClock();
    try {
        return WorkerAuthorizationBroker(url, context_.newTransport(), std::move(options));
    } catch (const NativeConnectorError&) {
        return std::nullopt;
    }
}

// Reads the bundle information supplied by the services, or else the main bundle's. A missing
// address and one the broker client refuses both come back as nullopt.
std::optional<Url> NativeAuthorization::authorizationServiceURL() const {
    const json::Value info =
        context_.services().bundleInfo ? context_.services().bundleInfo() : EmbeddingRelease::mainBundleInfo();
    auto url = ConnectorEndpoints::connectorAuthURL(info);
    if (!url) return std::nullopt;
    try {
        // Only the address rule: no transport is needed to judge it.
        static_cast<void>(WorkerAuthorizationBroker(*url, nullptr));
    } catch (const NativeConnectorError&) {
        return std::nullopt;
    }
    return url;
}

// Ends without touching any field when no panel is open or no address is usable. Otherwise it
// stamps a fresh id, clears the last result, asks on a worker and writes the answer only if the
// check still counts.
Task<void> NativeAuthorization::checkNativeService(TaskHandle handle) {
    if (!nativeConfigurationPlatform_) co_return;
    const NativePlatform platform = *nativeConfigurationPlatform_;
    const auto url = authorizationServiceURL();
    if (!url) co_return;
    const std::string check = uuid::random();
    setNativeServiceCheckID(check);
    setCheckingNativeService(true);
    setNativeServiceError(std::nullopt);
    setNativeProviders(std::nullopt);
    // Both the id and the platform must match: if the panel moves to another service while the
    // broker is being asked, the id may still be this check's, yet the answer is dropped.
    auto current = [this, check, platform] {
        return nativeServiceCheckID_ == check && nativeConfigurationPlatform_ == platform;
    };
    std::optional<std::vector<WorkerProviderAvailability>> answer;
    bool cancelled = false;
    // When no broker can be made, the answer stays empty and the check ends in the same error text
    // as a failed request.
    if (auto broker = newBroker(*url)) {
        auto asking = runOnWorker([broker = *broker, stop = handle.token()] { return broker.providers(stop); });
        try {
            answer = co_await asking;
        } catch (...) {
            cancelled = isCancellation(std::current_exception());
        }
    }
    // A stopped request may fail with the transport's error: still a cancellation.
    cancelled = cancelled || handle.isCancelled();
    if (!cancelled && current()) {
        if (answer) setNativeProviders(std::move(answer));
        // The failure's own text says nothing the user can act on.
        else setNativeServiceError(L10n::string("暂时无法检查连接服务，请检查网络后重试。"));
    }
    // Tests the id alone, so a check that was cancelled or whose panel changed still ends its own
    // busy state. If check A is overtaken by check B, A finds B's id here and leaves the flag on
    // for B.
    if (nativeServiceCheckID_ == check) setCheckingNativeService(false);
}

// False until a check has answered, since each check empties the list before it asks.
bool NativeAuthorization::nativePlatformAvailable() const {
    if (!nativeConfigurationPlatform_ || !nativeProviders_) return false;
    for (const auto& entry : *nativeProviders_)
        if (entry.platform == *nativeConfigurationPlatform_ && entry.available) return true;
    return false;
}

void NativeAuthorization::authorizeNative(NativePlatform platform) {
    // Only one authorisation runs at a time, and only for the open panel's service after a check
    // has listed it as available; otherwise the call is ignored.
    if (parts_.pending.busyProvider() || nativeConfigurationPlatform_ != platform || !nativePlatformAvailable()) return;
    if (!context_.executor()) return;
    // The broker is made before any attempt state is written, so a failure here leaves only the
    // list's error and nothing to undo.
    std::optional<WorkerAuthorizationBroker> broker;
    if (auto url = authorizationServiceURL()) broker = newBroker(*url);
    if (!broker) {
        parts_.list.setError(L10n::string("账号连接尚未开放，请稍后再试"));
        return;
    }
    const std::string attempt = uuid::random();
    setNativeAuthorizationAttempt(attempt);
    parts_.list.setError(std::nullopt);
    setNativeAuthorizationError(std::nullopt);
    setNativeAuthorizationWait(std::nullopt);
    // Set before the coroutine is spawned, so a second call already stops at the busy check above.
    parts_.pending.setBusyProvider(std::string(native::rawValue(platform)));
    TaskHandle handle;
    parts_.pending.setAuthorizationTask(handle);
    spawn(*context_.executor(), runNativeAuthorization(attempt, std::move(*broker), platform, handle));
}

// Runs one attempt in order: start a session, open its page, poll for the credential, hand it
// over. Failures are collected in `failure`, so that the cleanup after the try block serves
// success, error and cancellation alike. The arguments are taken by value because they must last
// across the suspensions.
Task<void> NativeAuthorization::runNativeAuthorization(std::string attempt, WorkerAuthorizationBroker broker,
                                                       NativePlatform platform, TaskHandle handle) {
    const ProofKey proof;
    std::optional<WorkerAuthorizationSession> started;
    std::optional<NativeCredential> credential;
    std::exception_ptr failure;
    // Asked after each worker call, since cancelAuthorization or a newer attempt may have run on
    // the store's thread meanwhile. Throwing then leads to the cleanup, which also ends a session
    // that was already started.
    auto superseded = [&] { return handle.isCancelled() || nativeAuthorizationAttempt_ != attempt; };
    try {
        auto starting = runOnWorker([broker, platform, proof, stop = handle.token()] {
            return broker.start(platform, proof, stop);
        });
        started = co_await starting;
        if (superseded()) throw OperationCancelled();
        // The session is recorded before the page opens, so the browser's return finds an id to
        // match in handleAuthorizationCallback.
        setPendingBrokerSessionID(started->id);
        setRecentBrokerSession(started);
        setNativeBrokerSession(started);
        if (!context_.services().browser || !context_.services().browser->open(qurlOf(started->browserURL)))
            throw NativeConnectorError::configuration(L10n::string("无法打开系统浏览器"));
        setNativeAuthorizationWait(WorkerAuthorizationWait::browser);
        // Called on the polling worker: hops to the store's thread, and a gone store hears nothing.
        QPointer<NativeAuthorization> weak(this);
        auto lifetime = context_.executor()->lifetime();
        // The attempt's id travels with each report, because a report posted by an old attempt can
        // arrive after a newer one has begun.
        auto onWait = [weak, lifetime, attempt](WorkerAuthorizationWait wait) {
            lifetime->post([weak, wait, attempt] {
                if (weak) weak->updateNativeAuthorizationWait(wait, attempt);
            });
        };
        auto waiting = runOnWorker([broker, session = *started, proof, onWait, stop = handle.token()] {
            return broker.waitForResult(session, proof, onWait, stop);
        });
        credential = co_await waiting;
        if (superseded()) throw OperationCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The broker drops the session even when nobody waits for it any more.
        if (started) {
            // Started and not awaited, so the attempt's cleanup doesn't wait for the broker. It
            // gets no stop token, since the attempt's own may already be cancelled, and a failure
            // here is dropped as it changes nothing for the user.
            runOnWorker([broker, session = *started, proof] {
                try {
                    broker.cancel(session, proof);
                } catch (...) {
                }
            });
        }
        // A stopped request fails with the transport's error: still a cancellation.
        if (!handle.isCancelled() && !isCancellation(failure) && nativeAuthorizationAttempt_ == attempt)
            setNativeAuthorizationError(localizedDescription(failure));
    } else {
        // Reached only without a failure, so the credential is set; both superseded checks have
        // passed as well.
        collections_.handOverNativeCredential(std::move(*credential));
    }
    // A cancelled attempt has had its fields cleared already. If attempt A was cancelled and B
    // started since, going on would wipe B's session and busy state.
    if (nativeAuthorizationAttempt_ != attempt) co_return;
    parts_.pending.setBusyProvider(std::nullopt);
    parts_.pending.setAuthorizationTask(std::nullopt);
    // The pending id goes, but recentBrokerSession_ is kept: a browser return that arrives after
    // the poll has finished is still recognised until that session expires. An error set above
    // stays visible too.
    setPendingBrokerSessionID(std::nullopt);
    setNativeAuthorizationAttempt(std::nullopt);
    setNativeBrokerSession(std::nullopt);
    setNativeAuthorizationWait(std::nullopt);
}

// A report that arrives after the attempt has ended is ignored, as an empty attempt equals no id.
void NativeAuthorization::updateNativeAuthorizationWait(WorkerAuthorizationWait wait, const std::string& attempt) {
    if (nativeAuthorizationAttempt_ == attempt) setNativeAuthorizationWait(wait);
}

// The running task is cancelled whichever path it belongs to, but the fields are reset only for a
// broker attempt. Clearing the attempt id makes the coroutine, when it unwinds, skip its own reset
// and its error text. Unlike a normal end, this also forgets the recent session, so a late browser
// return is reported as ended.
void NativeAuthorization::cancelAuthorization() {
    if (parts_.pending.authorizationTask()) parts_.pending.authorizationTask()->cancel();
    if (!nativeAuthorizationAttempt_) return;
    setNativeAuthorizationAttempt(std::nullopt);
    parts_.pending.setAuthorizationTask(std::nullopt);
    parts_.pending.setBusyProvider(std::nullopt);
    setNativeBrokerSession(std::nullopt);
    setPendingBrokerSessionID(std::nullopt);
    setRecentBrokerSession(std::nullopt);
    setNativeAuthorizationWait(std::nullopt);
}

void NativeAuthorization::reopenNativeAuthorization() {
    if (!nativeBrokerSession_) return;
    // A session that expires exactly now counts as expired, and the request is then ignored
    // without a message. A browser that fails to open only sets the error; the attempt keeps
    // polling.
    if (!(nativeBrokerSession_->expiresAt > context_.wallNow())) return;
    if (!context_.services().browser || !context_.services().browser->open(qurlOf(nativeBrokerSession_->browserURL)))
        setNativeAuthorizationError(L10n::string("无法打开系统浏览器，请检查默认浏览器设置。"));
}

Date NativeAuthorization::currentDate() const { return context_.wallNow(); }

// Returns whether the URL was taken, not whether the session is alive. With session A pending, a
// return for A gives true and one for B gives false. With nothing pending, a return for the
// recent, unexpired session gives true quietly, and one for any other id gives true and sets the
// list's error.
bool NativeAuthorization::handleAuthorizationCallback(const QUrl& url) {
    auto parsed = Url::parse(url.toString(QUrl::FullyEncoded).toStdString());
    if (!parsed) return false;
    auto id = WorkerAuthorizationBroker::callbackSessionID(*parsed);
    if (!id) return false;
    if (pendingBrokerSessionID_ && *pendingBrokerSessionID_ != *id) return false;
    // The caller brings the application forward for every URL taken here.
    const bool live = pendingBrokerSessionID_ == id ||
                      (recentBrokerSession_ && recentBrokerSession_->id == *id &&
                       recentBrokerSession_->expiresAt > context_.wallNow());
    if (!live) parts_.list.setError(L10n::string("此授权会话已结束，请重新连接账号"));
    return true;
}

}  // namespace murnvale::app
