// The owner's construction, the start that ties the subjects together and
// the reaction to a change of the signed-in account.
#include "Stores/AppStore.h"

#include <QPointer>

#include "Services/ValdruneBrowser.h"
#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudSyncScheduler.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/ContentDiscoveryStore.h"
#include "Stores/ContentStore.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/MeetingRecordingStore.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/ModelStore.h"
#include "Stores/ResultActions.h"
#include "Stores/SearchStore.h"
#include "Stores/SoftwareCatalogStore.h"
#include "Stores/WorkspaceStore.h"
#include "murnvale/sharedprotocol/AgentRequests.h"

namespace murnvale::app {

// Wires the stores together by reference and then drives them in a fixed order. The default
// constructor takes the standard services and hands them to the main one, where each store is
// built after the stores it is given, so the order of those lines matters. start() is a chain of
// awaited steps on the agent session, the search, the cloud work and the model, and it stops early
// only if the session does not open. accountIdentityChanged() runs from a callback set during
// construction and drops search results when the account differs from the last one seen.
AppStore::AppStore() : AppStore(AppServices::standard()) {}

AppStore::AppStore(AppServices services) : services_(std::move(services)) {
    // The executor, the secret store and the defaults are dereferenced below, so a null one has to
    // be stopped before the first store is built.
    if (!services_.executor || !services_.clock || !services_.secrets || !services_.defaults)
        throw std::invalid_argument("AppStore needs an executor, a clock, a secret store and defaults");  // not-localized
    // Construction sends nothing and touches neither the keychain nor the network.
    auto downloader = services_.modelDownloader
                          ? services_.modelDownloader
                          : std::make_shared<EmbeddingModelDownloader>(services_.modelDirectory);
    modelDownload_ = std::make_unique<ModelDownloadStore>(*services_.executor, std::move(downloader));
    meetingRecordings_ = std::make_unique<MeetingRecordingStore>(*services_.defaults);
    CloudWorkServices cloud;
    cloud.executor = services_.executor;
    cloud.clock = services_.clock;
    cloud.secrets = services_.secrets;
    cloud.defaults = services_.defaults;
    cloud.browser = services_.opener;
    // The optional hook runs after the shared services have been filled in and before cloud is
    // moved into CloudWorkStore, so it has to stay between the two.
    if (services_.cloudWork) services_.cloudWork(cloud);
    enhancedLocalSources_ =
        std::make_unique<EnhancedLocalSourcesStore>(services_.executor, services_.platform, services_.picker);
    AccountSession::Parts account;
    account.executor = services_.executor;
    account.api = services_.accountAPI;
    account.persistence = std::make_shared<AccountPersistence>(
        std::make_shared<KeychainAccountVault>(*services_.secrets, *services_.defaults));
    account.browser = std::make_shared<ValdruneBrowser>();
    account_ = std::make_unique<AccountSession>(std::move(account));

    workspace_ = std::make_unique<WorkspaceStore>(services_);
    agent_ = std::make_unique<AgentSession>(services_, *workspace_, *enhancedLocalSources_);
    model_ = std::make_unique<ModelStore>(services_, *agent_, *modelDownload_, *account_);
    // The search reads the cloud sources; the cloud parts search again after a sync.
    auto cloudSources = std::make_unique<CloudSourceList>(*agent_);
    // The search keeps a reference to the list while CloudWorkStore takes ownership of it on the
    // next line. Moving the unique_ptr does not move the list itself, so that reference stays
    // valid.
    search_ = std::make_unique<SearchStore>(services_, *agent_, *model_, *cloudSources, *workspace_);
    cloudWork_ = std::make_unique<CloudWorkStore>(std::move(cloud), std::move(cloudSources), *agent_, *search_);
    resultActions_ = std::make_unique<ResultActions>(services_, *agent_, *search_, *workspace_, *enhancedLocalSources_);
    content_ = std::make_unique<ContentStore>(*agent_);
    contentDiscovery_ =
        std::make_unique<ContentDiscoveryStore>(*services_.executor, services_.inputPicker, *agent_, *content_);
    softwareCatalog_ = std::make_unique<SoftwareCatalogStore>(
        *services_.defaults, services_.picker, services_.platform,
        SoftwareCatalogStore::Subjects{*services_.executor, *agent_, *content_, *meetingRecordings_});

    QPointer<AppStore> weak(this);
    account_->onIdentityChange = [weak] {
        if (weak) weak->accountIdentityChanged();
    };
    // A poll that found a status may make a cloud sync due.
    connect(agent_.get(), &AgentSession::statusPolled, this, [this] { cloudWork_->scheduler().syncDue(); });
}

AppStore::~AppStore() = default;

Task<void> AppStore::start(bool authorizeKeychain) {
    if (agent_->connection() || agent_->starting()) co_return;
    search_->invalidateSearchCache();
    auto opening = agent_->open(authorizeKeychain);
    // A failed open() has already recorded its error and lowered the starting flag through
    // startFailed(), so there is nothing to undo here.
    if (!co_await std::move(opening)) co_return;
    search_->clearSearchError();
    AgentRequest activate = requests::activate();
    // perform() and refresh() report their failures through the workspace or a signal and do not
    // throw them, so a refused "activate" does not end the start. The refresh comes before the
    // search so that the search sees a current status.
    auto activating = agent_->perform(std::move(activate));
    co_await std::move(activating);
    auto polling = agent_->refresh();
    co_await std::move(polling);
    search_->search(false, false);
    auto reloading = cloudWork_->list().reload();
    co_await std::move(reloading);
    cloudWork_->scheduler().syncDue();
    agent_->startPolling();
    auto loading = model_->loadInstalled();
    co_await std::move(loading);
    agent_->finishStart();
}

void AppStore::accountIdentityChanged() {
    // The key joins the session generation and the user id: generation 3 with user "u7" gives
    // "3:u7", and with nobody signed in "3:". A new generation for the same user therefore counts
    // as a change too. The first call finds no stored identity and so also drops the results.
    std::string identity = std::to_string(account_->sessionGeneration()) + ":";
    if (const auto& user = account_->user()) identity += user->id;
    if (lastAccountIdentity_ == identity) return;
    search_->dropResults();
    lastAccountIdentity_ = identity;
}

}  // namespace murnvale::app
