// The download task, its progress, its failure texts and the sign-in path.
#include "Stores/ModelDownloadStore.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include <QPointer>

#include "Services/Worker.h"
#include "Stores/AccountSession.h"
#include "Stores/ErrorText.h"
#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale::app {

namespace {

constexpr const char* kSignInToContinue = "请登录 Valdrune 后继续下载。";

// Asks the account on the GUI thread; a gone account is nobody signed in.
Task<void> askToken(QPointer<AccountSession> account, Deferred<std::string> answer) {
    try {
        if (!account) throw AccountError(AccountError::unauthorized);
        auto asking = account->validAccessToken();
        answer.resolve(co_await std::move(asking));
    } catch (...) {
        answer.fail(std::current_exception());
    }
}

// Blocks the calling worker until `value` arrives or `stop` is requested.
template <class T>
T waitFor(const Deferred<T>& value, std::stop_token stop) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable_any arrived;
        bool done = false;
    };
    auto gate = std::make_shared<Gate>();
    value.onComplete([gate] {
        {
            std::lock_guard lock(gate->mutex);
            gate->done = true;
        }
        gate->arrived.notify_all();
    });
    {
        std::unique_lock lock(gate->mutex);
        if (!gate->arrived.wait(lock, stop, [&] { return gate->done; })) throw OperationCancelled();
    }
    return value.take();
}

// The downloader calls this on its worker for every request that needs the bearer token.
ModelDownloader::TokenProvider tokenProvider(SerialExecutor& executor, QPointer<AccountSession> account) {
    SerialExecutor* gui = &executor;
    return [lifetime = executor.lifetime(), gui, account](std::stop_token stop) {
        Deferred<std::string> answer;
        // Refused once the GUI executor is gone: then only the stop ends the wait.
        lifetime->post([gui, account, answer] { spawn(*gui, askToken(account, answer)); });
        return waitFor(answer, stop);
    };
}

bool needsSignIn(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ModelDownloadError& e) {
        return e.kind() == ModelDownloadError::Kind::authenticationRequired;
    } catch (const AccountError& e) {
        return e.kind() == AccountError::unauthorized;
    } catch (...) {
        return false;
    }
}

template <class T, class Signal>
void assign(ModelDownloadStore* store, T& field, T value, Signal signal) {
    if (field == value) return;
    field = std::move(value);
    (store->*signal)();
}

}  // namespace

ModelDownloadStore::ModelDownloadStore(SerialExecutor& executor, std::shared_ptr<ModelDownloader> downloader)
    : executor_(executor), downloader_(std::move(downloader)), total_(EmbeddingRelease::current().size()) {}

ModelDownloadStore::~ModelDownloadStore() {
    // The worker holds the downloader, not the store; stopping it ends its thread.
    if (task_) task_->cancel();
}

void ModelDownloadStore::start(AccountSession& account, Loaded loaded) {
    // Nobody signed in: the panel offers no download then, so this shows nothing.
    if (!account.user() || isBusy_) return;
    setBusy(true);
    setPaused(false);
    setError(std::nullopt);
    setProgress(ModelDownloadProgress::authorizing());
    TaskHandle handle;
    task_ = handle;
    spawn(executor_, run(handle, account, std::move(loaded)));
}

void ModelDownloadStore::userWillLogOut() {
    setAwaitingLogin(false);
    if (task_) task_->cancel();
}

Task<void> ModelDownloadStore::run(TaskHandle handle, AccountSession& accountSession, Loaded loaded) {
    // Both may be gone when the worker's answer lands.
    QPointer<ModelDownloadStore> self(this);
    QPointer<AccountSession> account(&accountSession);
    auto tokens = tokenProvider(executor_, account);
    // A report posted just before the worker finished can land after its answer; once this run has ended it
    // must not bring the progress back.
    auto running = std::make_shared<bool>(true);
    // The counters of the last byte report, kept on the worker's side so the
    // counters the run ends with do not depend on which post landed first.
    struct LastCounts {
        std::mutex mutex;
        std::optional<ModelDownloadProgress> report;
    };
    auto last = std::make_shared<LastCounts>();
    ModelDownloader::Progress progress = [lifetime = executor_.lifetime(), self, running, last](
                                             const ModelDownloadProgress& report) {
        if (report.kind == ModelDownloadProgress::Kind::downloading) {
            std::lock_guard lock(last->mutex);
            last->report = report;
        }
        lifetime->post([self, running, report] {
            if (self && *running) self->update(report);
        });
    };
    auto downloading = runOnWorker([downloader = downloader_, tokens, progress, stop = handle.token()] {
        return downloader->download(tokens, progress, stop);
    });
    std::optional<std::filesystem::path> folder;
    std::exception_ptr failure;
    try {
        folder = co_await downloading;
    } catch (...) {
        failure = std::current_exception();
    }
    *running = false;
    if (!self) co_return;

    {
        std::lock_guard lock(last->mutex);
        if (last->report) {
            setReceived(last->report->received);
            setTotal(last->report->total);
        }
    }
    setBusy(false);
    setProgress(std::nullopt);
    if (folder) {
        setInstalledURL(*folder);
        if (loaded) {
            auto loading = loaded(*folder);
            co_await std::move(loading);
            if (!self) co_return;
        }
    } else if (handle.isCancelled()) {
        // The pause: the downloader keeps the bytes, the counters stay.
        setPaused(true);
    } else if (needsSignIn(failure)) {
        setError(L10n::string(kSignInToContinue));
        if (account) {
            auto signingOut = account->logout();
            co_await std::move(signingOut);
            if (!self) co_return;
        }
        setAwaitingLogin(true);
        if (account) account->setShowAccount(true);
    } else {
        logging::category("ModelDownload")
            ->error("Content search download failed: {}", logging::redact(localizedDescription(failure)));
        setError(downloadMessage(failure));
    }
    if (awaitingLogin_ && account && account->user()) {
        setAwaitingLogin(false);
        start(*account, std::move(loaded));
    }
}

void ModelDownloadStore::update(const ModelDownloadProgress& report) {
    setProgress(report);
    if (report.kind != ModelDownloadProgress::Kind::downloading) return;
    setReceived(report.received);
    setTotal(report.total);
}

std::string ModelDownloadStore::downloadMessage(std::exception_ptr error) {
    const char* text = "内容搜索准备未完成，请稍后重试。";
    try {
        std::rethrow_exception(error);
    } catch (const ModelDownloadError& e) {
        using Kind = ModelDownloadError::Kind;
        switch (e.kind()) {
            case Kind::authorizationRejected: text = "当前账户暂时无法下载，请稍后重试。"; break;
            case Kind::http: text = "下载服务暂时不可用，请稍后重试。"; break;
            case Kind::space: return e.description();
            case Kind::invalidResponse: text = "下载信息暂时无法确认，请稍后重试。"; break;
            case Kind::invalidRange: text = "下载暂时中断，已保留下载进度，请重试。"; break;
            case Kind::checksum:
            case Kind::archive: text = "下载的资源不完整，请重新下载。"; break;
            case Kind::busy: text = "正在准备内容搜索，请稍候。"; break;
            case Kind::configuration: text = "内容搜索暂时无法启用，请更新或重新安装 Orlivo。"; break;
            case Kind::authenticationRequired: break;
        }
    } catch (const AccountError& e) {
        return e.errorDescription();
    } catch (const TransportError&) {
        text = "无法连接下载服务，请检查网络后重试。";
    } catch (const std::filesystem::filesystem_error& e) {
        text = e.code() == std::errc::no_space_on_device ? "磁盘空间不足，请释放空间后重试。"
                                                              : "无法保存下载的资源，请检查可用空间和文件访问权限后重试。";
    } catch (...) {
    }
    return L10n::string(text);
}

// ---- Writers that notify only on a real change.

void ModelDownloadStore::setInstalledURL(std::optional<std::filesystem::path> v) {
    assign(this, installedURL_, std::move(v), &ModelDownloadStore::installedURLChanged);
}
void ModelDownloadStore::setAwaitingLogin(bool v) {
    assign(this, awaitingLogin_, v, &ModelDownloadStore::awaitingLoginChanged);
}
void ModelDownloadStore::setBusy(bool v) { assign(this, isBusy_, v, &ModelDownloadStore::isBusyChanged); }
void ModelDownloadStore::setProgress(std::optional<ModelDownloadProgress> v) {
    assign(this, progress_, v, &ModelDownloadStore::progressChanged);
}
void ModelDownloadStore::setReceived(std::int64_t v) { assign(this, received_, v, &ModelDownloadStore::receivedChanged); }
void ModelDownloadStore::setTotal(std::int64_t v) { assign(this, total_, v, &ModelDownloadStore::totalChanged); }
void ModelDownloadStore::setPaused(bool v) { assign(this, paused_, v, &ModelDownloadStore::pausedChanged); }
void ModelDownloadStore::setError(std::optional<std::string> v) {
    assign(this, error_, std::move(v), &ModelDownloadStore::errorChanged);
}

}  // namespace murnvale::app
