// The download store's seam: the real downloader, no download yet.
#include "Stores/ModelDownloadStore.h"

#include "Stores/AccountSession.h"

namespace murnvale::app {

ModelDownloadStore::ModelDownloadStore(std::filesystem::path directory)
    : downloader_(std::make_unique<EmbeddingDownloader>(std::move(directory))) {}

void ModelDownloadStore::setInstalledURL(std::optional<std::filesystem::path> folder) {
    if (installedURL_ == folder) return;
    installedURL_ = std::move(folder);
    Q_EMIT installedURLChanged();
}

void ModelDownloadStore::setAwaitingLogin(bool awaiting) {
    if (awaitingLogin_ == awaiting) return;
    awaitingLogin_ = awaiting;
    Q_EMIT awaitingLoginChanged();
}

void ModelDownloadStore::start(AccountSession& account, Loaded) {
    // No download starts without a signed-in account.
    if (!account.user() || isBusy_) return;
}

void ModelDownloadStore::userWillLogOut() {
    if (task_) task_->cancel();
    setAwaitingLogin(false);
}

}  // namespace murnvale::app
