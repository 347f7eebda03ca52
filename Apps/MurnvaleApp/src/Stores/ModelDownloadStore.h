// The application's state for getting the embedding model onto this
// computer: one download of the configured release at a time, its progress as
// counters for the preparation panel, every failure as one user-facing text,
// and the installed folder handed to the caller's `loaded`.
//
// Threading: fields live on the GUI thread. The download blocks a worker
// thread; its progress reports are posted back to the GUI thread through a
// QPointer, so reports after the store is gone are dropped. The bearer token
// is asked of the account session on the GUI thread while the worker waits,
// and that wait ends when the download is stopped. Cancelling `task` is the
// pause: a stop request, after which the download ends as cancelled.
//
// Signals: one per field, emitted only when a write changes the value.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "Services/TaskHandle.h"
#include "Services/ModelDownloader.h"
#include "murnvale/modeldelivery/ModelDownloadError.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AccountSession;

class ModelDownloadStore final : public QObject {
    Q_OBJECT
public:
    using Loaded = std::function<Task<void>(std::filesystem::path)>;

    // Every task of the store runs on `executor`, the GUI thread's.
    ModelDownloadStore(SerialExecutor& executor, std::shared_ptr<ModelDownloader> downloader);
    ~ModelDownloadStore() override;

    ModelDownloader& downloader() const { return *downloader_; }
    // For work on another thread that may outlive the store.
    std::shared_ptr<ModelDownloader> sharedDownloader() const { return downloader_; }

    const std::optional<std::filesystem::path>& installedURL() const { return installedURL_; }
    void setInstalledURL(std::optional<std::filesystem::path> folder);
    bool isBusy() const { return isBusy_; }
    const std::optional<ModelDownloadProgress>& progress() const { return progress_; }
    std::int64_t received() const { return received_; }
    std::int64_t total() const { return total_; }
    bool paused() const { return paused_; }
    const std::optional<std::string>& error() const { return error_; }
    bool awaitingLogin() const { return awaitingLogin_; }
    void setAwaitingLogin(bool awaiting);
    // The last download's handle, kept after it ends; cancelling it pauses.
    const std::optional<TaskHandle>& task() const { return task_; }

    // Starts a download for the signed-in account and returns at once;
    // nothing happens while one runs or nobody is signed in.
    void start(AccountSession& account, Loaded loaded);
    // The user is about to sign out: stop the download.
    void userWillLogOut();

    // The user text of a failed download, in the current language.
    static std::string downloadMessage(std::exception_ptr error);

Q_SIGNALS:
    void installedURLChanged();
    void isBusyChanged();
    void progressChanged();
    void receivedChanged();
    void totalChanged();
    void pausedChanged();
    void errorChanged();
    void awaitingLoginChanged();

private:
    Task<void> run(TaskHandle handle, AccountSession& account, Loaded loaded);
    void update(const ModelDownloadProgress& report);

    void setBusy(bool value);
    void setProgress(std::optional<ModelDownloadProgress> value);
    void setReceived(std::int64_t value);
    void setTotal(std::int64_t value);
    void setPaused(bool value);
    void setError(std::optional<std::string> value);

    SerialExecutor& executor_;
    std::shared_ptr<ModelDownloader> downloader_;
    std::optional<TaskHandle> task_;
    std::optional<std::filesystem::path> installedURL_;
    bool isBusy_ = false;
    std::optional<ModelDownloadProgress> progress_;
    std::int64_t received_ = 0;
    std::int64_t total_ = 0;
    bool paused_ = false;
    std::optional<std::string> error_;
    bool awaitingLogin_ = false;
};

}  // namespace murnvale::app
