// The application's state for getting the embedding model onto this
// computer. It keeps the one real EmbeddingDownloader, which the application
// store asks for the installed model at start. Until the download store
// lands, no download runs: start() needs a signed-in account, and nobody is.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>

#include "Services/TaskHandle.h"
#include "murnvale/modeldelivery/EmbeddingDownloader.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AccountSession;

class ModelDownloadStore final : public QObject {
    Q_OBJECT
public:
    using Loaded = std::function<Task<void>(std::filesystem::path)>;

    // Over the model directory of the configured release.
    explicit ModelDownloadStore(std::filesystem::path directory);

    EmbeddingDownloader& downloader() { return *downloader_; }

    const std::optional<std::filesystem::path>& installedURL() const { return installedURL_; }
    void setInstalledURL(std::optional<std::filesystem::path> folder);
    bool isBusy() const { return isBusy_; }
    bool awaitingLogin() const { return awaitingLogin_; }
    void setAwaitingLogin(bool awaiting);
    const std::optional<TaskHandle>& task() const { return task_; }

    // Starts a download for the signed-in account; `loaded` gets the installed folder.
    void start(AccountSession& account, Loaded loaded);
    // The user is about to sign out: stop the download.
    void userWillLogOut();

Q_SIGNALS:
    void installedURLChanged();
    void isBusyChanged();
    void awaitingLoginChanged();

private:
    std::unique_ptr<EmbeddingDownloader> downloader_;
    std::optional<std::filesystem::path> installedURL_;
    bool isBusy_ = false;
    bool awaitingLogin_ = false;
    std::optional<TaskHandle> task_;
};

}  // namespace murnvale::app
