// The store's construction, its plain field writers, the status line and the
// reaction to a change of the signed-in account.
#include "Stores/AppStore.h"

#include <QPointer>

#include "Services/ValdruneBrowser.h"

#include "murnvale/platformmac/SearchPreferences.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

AppStore::AppStore() : AppStore(AppServices::standard()) {}

AppStore::AppStore(AppServices services) : services_(std::move(services)) {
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
    if (services_.cloudWork) services_.cloudWork(cloud);
    cloudWork_ = std::make_unique<CloudWorkStore>(std::move(cloud));
    contentDiscovery_ = std::make_unique<ContentDiscoveryStore>();
    enhancedLocalSources_ =
        std::make_unique<EnhancedLocalSourcesStore>(services_.executor, services_.platform, services_.picker);
    softwareCatalog_ = std::make_unique<SoftwareCatalogStore>(*services_.defaults, services_.picker, services_.platform);
    storedSemanticThreshold_ = SearchPreferences::semanticThreshold(*services_.defaults);
    AccountSession::Parts account;
    account.executor = services_.executor;
    account.api = services_.accountAPI;
    account.persistence = std::make_shared<AccountPersistence>(
        std::make_shared<KeychainAccountVault>(*services_.secrets, *services_.defaults));
    account.browser = std::make_shared<ValdruneBrowser>();
    account_ = std::make_unique<AccountSession>(std::move(account));
    QPointer<AppStore> weak(this);
    account_->onIdentityChange = [weak] {
        if (weak) weak->accountIdentityChanged();
    };
}

AppStore::~AppStore() {
    if (pollTask_) pollTask_->cancel();
    if (searchTask_) searchTask_->cancel();
    if (noticeTask_) noticeTask_->cancel();
    if (connection_) {
        connection_->onClose({});
        connection_->close();
    }
}

void AppStore::accountIdentityChanged() {
    std::string identity = std::to_string(account_->sessionGeneration()) + ":";
    if (const auto& user = account_->user()) identity += user->id;
    if (lastAccountIdentity_ == identity) return;
    invalidateSearchCache();
    setRankedResults({});
    setSelection(std::nullopt);
    lastAccountIdentity_ = identity;
}

std::string AppStore::indexTitle() const {
    const char* text;
    if (!connected_) text = starting_ ? "正在连接" : "连接已断开";
    else if (status_.paused) text = "索引已暂停";
    else if (status_.running) text = "正在整理文件";
    else if (status_.enhancedSourceIssues && !status_.enhancedSourceIssues->empty()) text = "部分来源需要检查访问权限";
    else if (!status_.roots.empty() && status_.failed >= 1) text = "部分文件未完成";
    else if (!status_.roots.empty()) text = "索引已就绪";
    else text = "尚未添加目录";
    return L10n::string(text);
}

void AppStore::setStatus(IndexStatus status) {
    const bool revisionChanged = status.searchRevision != status_.searchRevision;
    status_ = std::move(status);
    if (revisionChanged) {
        invalidateSearchCache();
        searchRevisionNeedsRefresh_ = true;
    }
    Q_EMIT statusChanged();
}

// ---- Writers that notify only on a real change.

namespace {
template <class T, class Signal>
void assign(AppStore* store, T& field, T value, Signal signal) {
    if (field == value) return;
    field = std::move(value);
    (store->*signal)();
}
}  // namespace

void AppStore::setWorkApplications(std::vector<DiscoveredWorkApplication> v) {
    assign(this, workApplications_, std::move(v), &AppStore::workApplicationsChanged);
}
void AppStore::setPage(std::optional<WorkspacePage> v) { assign(this, page_, v, &AppStore::pageChanged); }
void AppStore::requestAddSource() {
    setPage(WorkspacePage::library);
    Q_EMIT addSourceRequested();
}
void AppStore::setRecentQueries(std::vector<std::string> v) {
    assign(this, recentQueries_, std::move(v), &AppStore::recentQueriesChanged);
}
void AppStore::setSearchError(std::optional<std::string> v) {
    assign(this, searchError_, std::move(v), &AppStore::searchErrorChanged);
}
void AppStore::setConnectionError(std::optional<std::string> v) {
    assign(this, connectionError_, std::move(v), &AppStore::connectionErrorChanged);
}
void AppStore::setError(std::optional<std::string> v) { assign(this, error_, std::move(v), &AppStore::errorChanged); }
void AppStore::setConnected(bool v) { assign(this, connected_, v, &AppStore::connectedChanged); }
void AppStore::setStarting(bool v) { assign(this, starting_, v, &AppStore::startingChanged); }
void AppStore::setSearching(bool v) { assign(this, searching_, v, &AppStore::searchingChanged); }
void AppStore::setLoadingModel(bool v) { assign(this, loadingModel_, v, &AppStore::loadingModelChanged); }
void AppStore::setPausingModel(bool v) { assign(this, pausingModel_, v, &AppStore::pausingModelChanged); }
void AppStore::setNotice(std::optional<std::string> v) { assign(this, notice_, std::move(v), &AppStore::noticeChanged); }
void AppStore::setFocusRequest(int v) { assign(this, focusRequest_, v, &AppStore::focusRequestChanged); }
void AppStore::setResultOrder(SearchResultOrder v) { assign(this, resultOrder_, v, &AppStore::resultOrderChanged); }
void AppStore::setSelection(std::optional<std::string> v) {
    assign(this, selection_, std::move(v), &AppStore::selectionChanged);
}
void AppStore::setModality(std::optional<Modality> v) { assign(this, modality_, v, &AppStore::modalityChanged); }
void AppStore::setShowPurge(bool v) { assign(this, showPurge_, v, &AppStore::showPurgeChanged); }
void AppStore::setPurging(bool v) { assign(this, purging_, v, &AppStore::purgingChanged); }

void AppStore::setRootToRemove(std::optional<RootRecord> root) {
    const bool same = root.has_value() == rootToRemove_.has_value() && (!root || root->id == rootToRemove_->id);
    rootToRemove_ = std::move(root);
    if (!same) Q_EMIT rootToRemoveChanged();
}

void AppStore::setRankedResults(std::vector<SearchResult> results) {
    rankedResults_ = std::move(results);
    Q_EMIT rankedResultsChanged();
}

}  // namespace murnvale::app
