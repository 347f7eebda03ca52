// The commands that act on the model in the agent: load, prepare, pause.
#include "Stores/ModelStore.h"

#include <QPointer>

#include "Services/AppServices.h"
#include "Services/Worker.h"
#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/StoreFields.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

constexpr const char* kLoadFailure = "内容搜索暂时无法启用，请检查网络连接后重试。";

// Stands in for a load once the store is gone: the callback given to the download must return a
// task, and this one ends without doing anything.
Task<void> nothing() { co_return; }

}  // namespace

ModelStore::ModelStore(const AppServices& services, AgentSession& agent, ModelDownloadStore& download,
                       AccountSession& account)
    : executor_(services.executor), agent_(agent), download_(download), account_(account) {}

Task<void> ModelStore::loadModel(std::filesystem::path folder) {
    // The checks and the flag set below run without a suspension between them, so of two loads
    // queued on the GUI thread the second finds loadingModel_ set and ends silently.
    if (!agent_.connected() || loadingModel_ || pausingModel_) co_return;
    setLoadingModel(true);
    AgentRequest request = requests::loadModel(folder.string());
    // Named, never a temporary inside co_await: GCC 12 destroys such temporaries twice.
    auto loading = agent_.perform(std::move(request), L10n::string(kLoadFailure));
    co_await std::move(loading);
    setLoadingModel(false);
}

void ModelStore::prepareModel() {
    if (!agent_.connected() || loadingModel_ || pausingModel_ || download_.isBusy()) return;
    // The store is a parameter and not a capture: a parameter is kept in the coroutine's frame,
    // while captures live in the lambda object, a temporary that is gone once this statement ends.
    spawn(*executor_, [](ModelStore& store) -> Task<void> {
        auto& download = store.download_;
        // Asked again because a download may have begun between the spawn and the moment this body
        // runs.
        if (download.isBusy()) co_return;
        if (auto installed = download.installedURL()) {
            auto loading = store.loadModel(*installed);
            co_await std::move(loading);
            co_return;
        }
        download.setAwaitingLogin(false);
        // The download can finish after this store is gone, so its callback looks through a weak
        // pointer before it loads the folder.
        QPointer<ModelStore> weak(&store);
        download.start(store.account_, [weak](std::filesystem::path folder) -> Task<void> {
            return weak ? weak->loadModel(std::move(folder)) : nothing();
        });
    }(*this));
}

Task<void> ModelStore::pauseContentSearch() {
    if (!agent_.connected() || !agent_.status().semanticReady || loadingModel_ || pausingModel_ || download_.isBusy())
        co_return;
    setPausingModel(true);
    auto unloading = agent_.perform(requests::unloadModel(), L10n::string("内容搜索暂停未完成，请重试。"));
    co_await std::move(unloading);
    setPausingModel(false);
}

Task<void> ModelStore::loadInstalled() {
    // The worker holds the downloader itself: the store may be gone before it answers.
    auto checking = runOnWorker([downloader = download_.sharedDownloader()] { return downloader->installedModel(); });
    auto installed = co_await checking;
    // Written for an empty answer too, so a folder remembered earlier is cleared when no model is
    // found.
    download_.setInstalledURL(installed);
    // Spawned and not awaited, so this task ends without waiting for the load. loadModel does
    // nothing while the agent is disconnected.
    if (installed && !agent_.status().semanticReady) spawn(*executor_, loadModel(*installed));
}

void ModelStore::setLoadingModel(bool v) { assignNotifying(this, loadingModel_, v, &ModelStore::loadingModelChanged); }
void ModelStore::setPausingModel(bool v) { assignNotifying(this, pausingModel_, v, &ModelStore::pausingModelChanged); }

}  // namespace murnvale::app
