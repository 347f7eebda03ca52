// The desktop application's central state: one QObject on the GUI thread,
// made once at start and handed to every window, menu and view. It owns the
// connection to the agent, the status the agent last reported, the search
// state, the account session and the six sub-stores.
//
// Threading: every field is read and written on the GUI thread only. Agent
// requests, keychain calls and the connect run elsewhere and resume the
// store's coroutines on the GUI thread through the store's executor, so the
// store needs no locks. The coroutines (Task<T>) are started with
// spawn(store.executor(), store.start(false)) and the like.
//
// Signals: each public field has a <field>Changed signal, emitted only when
// an assignment changes the value; status, rankedResults and the search
// cache are not compared and notify on every assignment.
//
// The operations are split by subject over several source files:
// AppStore.cpp (construction, status line, account change),
// AppStoreStart.cpp (start, loss, status poll), AppStoreClient.cpp (send,
// workRequest, perform), AppStoreSearch.cpp (search state),
// AppStoreActions.cpp (result actions, folder choice),
// AppStoreModelCommands.cpp (model commands, clearing the data) and
// AppStoreContent.cpp (adding a content folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QUrl>

#include "Services/AppServices.h"
#include "Services/TaskHandle.h"
#include "Stores/AccountSession.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/ContentDiscoveryStore.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/MeetingRecordingStore.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/SoftwareCatalogStore.h"
#include "Stores/WorkspacePage.h"
#include "murnvale/platformmac/AgentConnector.h"
#include "murnvale/platformmac/SearchPreferences.h"
#include "murnvale/platformmac/WorkApplicationDiscovery.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/sharedprotocol/SearchResult.h"
#include "murnvale/sharedprotocol/SearchSession.h"

namespace murnvale::app {

class AppStore final : public QObject {
    Q_OBJECT
public:
    // Timers of the store.
    static constexpr std::chrono::seconds kStatusPollInterval{1};
    static constexpr std::chrono::milliseconds kSearchDebounce{220};
    static constexpr std::chrono::seconds kNoticeDuration{3};
    static constexpr double kCachedResultsSeconds = 60;
    static constexpr double kCloudResultsAfterSyncSeconds = 86'400;
    static constexpr std::size_t kRecentQueryLimit = 6;

    // The real program's services.
    AppStore();
    explicit AppStore(AppServices services);
    ~AppStore() override;
    AppStore(const AppStore&) = delete;
    AppStore& operator=(const AppStore&) = delete;

    SerialExecutor& executor() const { return *services_.executor; }
    const AppServices& services() const { return services_; }

    // ---- Sub-stores, made by construction, never replaced.
    AccountSession& account() const { return *account_; }
    ModelDownloadStore& modelDownload() const { return *modelDownload_; }
    MeetingRecordingStore& meetingRecordings() const { return *meetingRecordings_; }
    CloudWorkStore& cloudWork() const { return *cloudWork_; }
    ContentDiscoveryStore& contentDiscovery() const { return *contentDiscovery_; }
    EnhancedLocalSourcesStore& enhancedLocalSources() const { return *enhancedLocalSources_; }
    SoftwareCatalogStore& softwareCatalog() const { return *softwareCatalog_; }

    // ---- Start, status poll, account change (AppStore.cpp, AppStoreStart.cpp).
    // Provisions and loads the index key and connects; returns at once while
    // connected or starting. With authorizeKeychain false a locked keyring
    // fails instead of asking the user.
    Task<void> start(bool authorizeKeychain);
    // One status poll.
    Task<void> refresh();
    void accountIdentityChanged();
    // The one-line index state of the status bar, library page and tray panel.
    std::string indexTitle() const;

    // ---- Agent client (AppStoreClient.cpp).
    // One request and its reply; the reply's error is not examined. A stop
    // on `stop` ends the wait with OperationCancelled and drops the reply.
    Task<AgentResponse> send(AgentRequest request, std::stop_token stop = {});
    // Stores the reply's status, then throws the reply's error.
    Task<AgentResponse> workRequest(AgentRequest request, std::stop_token stop = {});
    // Sets the request's language as send() does; returns its size on the wire.
    static std::size_t encodedSize(AgentRequest& request);
    // For user actions: a failure is logged and shown in error().
    Task<void> perform(AgentRequest request, std::optional<std::string> userFacingError = std::nullopt);

    // ---- Search (AppStoreSearch.cpp).
    void search(bool preservingResults, bool allowCachedResults);
    void selectModality(std::optional<Modality> modality);
    double semanticThreshold() const { return storedSemanticThreshold_; }
    void setSemanticThreshold(double value);
    void invalidateSearchCache();
    void rememberQuery();
    void useQuery(const std::string& text);
    void showNotice(const std::string& text);

    // ---- Result actions and folder choice (AppStoreActions.cpp).
    void open(const SearchResult& result);
    void reveal(const SearchResult& result);
    // The file selected (or the folder itself) in the file manager; a file
    // that is gone, or a desktop without a file manager, shows an error.
    void showInFileManager(const std::string& path);
    void showFolderInFileManager(const std::string& folder);
    void copyPath(const SearchResult& result);
    void chooseFolder();
    void removeSelectedRoot();

    // ---- Adding content (AppStoreContent.cpp).
    // Adds the folder as a root: true when the agent took it, false when an
    // existing root already covers it (nothing is sent). Throws on every
    // failure, having changed nothing before "addRoot" went out.
    Task<bool> addContentDirectory(std::string folder, std::optional<std::string> providerID);

    // ---- Model commands and clearing the data (AppStoreModelCommands.cpp).
    void prepareModel();
    Task<void> pauseContentSearch();
    // Clears every piece of search data. One at a time: while one runs
    // (purging() is true) a second returns at once and sends nothing, since
    // two overlapping clears would each replace the index key and could
    // leave the keyring with a key the agent never opened.
    Task<void> purge();

    // ---- Fields. Views write only those with a setter.
    const std::vector<DiscoveredWorkApplication>& workApplications() const { return workApplications_; }
    void setWorkApplications(std::vector<DiscoveredWorkApplication> applications);
    const std::optional<WorkspacePage>& page() const { return page_; }
    void setPage(std::optional<WorkspacePage> page);
    // The library page with its add-source menu open, for the buttons
    // elsewhere that add a source (the library has no cloud section before
    // the first one).
    void requestAddSource();
    const std::vector<std::string>& recentQueries() const { return recentQueries_; }
    void setRecentQueries(std::vector<std::string> queries);
    const std::optional<std::string>& searchError() const { return searchError_; }
    const std::optional<std::string>& connectionError() const { return connectionError_; }
    bool loadingModel() const { return loadingModel_; }
    bool pausingModel() const { return pausingModel_; }
    const std::optional<RootRecord>& rootToRemove() const { return rootToRemove_; }
    void setRootToRemove(std::optional<RootRecord> root);
    const std::optional<std::string>& notice() const { return notice_; }
    int focusRequest() const { return focusRequest_; }
    void setFocusRequest(int request);
    const IndexStatus& status() const { return status_; }
    const std::string& query() const { return query_; }
    // A different query empties the search cache; it does not search.
    void setQuery(std::string query);
    const std::vector<SearchResult>& rankedResults() const { return rankedResults_; }
    SearchResultOrder resultOrder() const { return resultOrder_; }
    void setResultOrder(SearchResultOrder order);
    const std::optional<std::string>& selection() const { return selection_; }
    void setSelection(std::optional<std::string> id);
    const std::optional<Modality>& modality() const { return modality_; }
    void setModality(std::optional<Modality> modality);
    const std::optional<std::set<std::string>>& sourceFilters() const { return sourceFilters_; }
    // A different filter empties the search cache; it does not search.
    void setSourceFilters(std::optional<std::set<std::string>> filters);
    const std::optional<std::string>& error() const { return error_; }
    // The alert's button clears it.
    void clearError() { setError(std::nullopt); }
    bool connected() const { return connected_; }
    bool starting() const { return starting_; }
    bool searching() const { return searching_; }
    bool showPurge() const { return showPurge_; }
    void setShowPurge(bool show);
    bool purging() const { return purging_; }

    // For tests and benchmarks: the live connection, the poll's handle and the cache.
    const std::shared_ptr<AgentConnection>& connection() const { return connection_; }
    const std::optional<TaskHandle>& pollTask() const { return pollTask_; }
    const SearchSessionCache& searchSessionCache() const { return searchSessionCache_; }
    std::int64_t searchCacheGeneration() const { return searchCacheGeneration_; }
    bool searchRevisionNeedsRefresh() const { return searchRevisionNeedsRefresh_; }

Q_SIGNALS:
    void workApplicationsChanged();
    void pageChanged();
    void addSourceRequested();
    void recentQueriesChanged();
    void searchErrorChanged();
    void connectionErrorChanged();
    void loadingModelChanged();
    void pausingModelChanged();
    void rootToRemoveChanged();
    void noticeChanged();
    void focusRequestChanged();
    void statusChanged();
    void queryChanged();
    void rankedResultsChanged();
    void resultOrderChanged();
    void semanticThresholdChanged();
    void selectionChanged();
    void modalityChanged();
    void sourceFiltersChanged();
    void errorChanged();
    void connectedChanged();
    void startingChanged();
    void searchingChanged();
    void showPurgeChanged();
    void purgingChanged();
    void searchSessionCacheChanged();

private:
    // The tests' and benchmarks' view of the private state.
    friend class AppStoreProbe;

    // What a search asked for: the results on screen are those of displayedSearch_.
    struct SearchIdentity {
        std::string query;
        std::optional<Modality> modality;
        double threshold = 0;
        std::optional<std::set<std::string>> origins;
        friend bool operator==(const SearchIdentity&, const SearchIdentity&) = default;
    };
    struct SearchInputs {
        std::string query;
        std::optional<Modality> modality;
        double threshold = 0;
        std::optional<std::set<std::string>> sourceFilters;
        SearchIdentity identity() const { return {query, modality, threshold, sourceFilters}; }
    };

    // Start and status (AppStoreStart.cpp).
    void startFailed(const std::string& message);
    void connectionLost(const std::weak_ptr<AgentConnection>& lost);
    Task<void> pollLoop(TaskHandle handle);
    // Every assignment of status goes here: a changed revision empties the cache.
    void setStatus(IndexStatus status);
    std::string keychainAccount() const;

    // Search (AppStoreSearch.cpp).
    // `pause` is the debounce, started by search() itself so that it counts from the change.
    Task<void> runSearch(SearchInputs inputs, bool preservingResults, std::optional<std::string> previousSelection,
                         TaskHandle handle, Deferred<void> pause);
    void applySelection(const std::optional<std::string>& previous);
    Date cacheValidUntil(const std::vector<SearchResult>& results) const;
    void clearResults();
    SearchInputs currentInputs() const;

    // Result actions (AppStoreActions.cpp).
    static bool isBrowserRecord(const SearchResult& result);
    static std::optional<std::string> applicationBundleID(const SearchResult& result);
    static std::optional<QUrl> browserURL(const SearchResult& result);

    // Model commands (AppStoreModelCommands.cpp).
    Task<void> loadModel(std::filesystem::path folder);
    // The steps of purge(), which holds the flag around them.
    Task<void> clearSearchData();

    // Writers that notify on a real change.
    void setSearchError(std::optional<std::string> text);
    void setConnectionError(std::optional<std::string> text);
    void setError(std::optional<std::string> text);
    void setConnected(bool value);
    void setStarting(bool value);
    void setSearching(bool value);
    void setLoadingModel(bool value);
    void setPausingModel(bool value);
    void setNotice(std::optional<std::string> text);
    void setRankedResults(std::vector<SearchResult> results);
    void setPurging(bool value);

    AppServices services_;

    // Fields, in the order the store declares them.
    std::unique_ptr<AccountSession> account_;
    std::optional<std::string> lastAccountIdentity_;
    std::unique_ptr<ModelDownloadStore> modelDownload_;
    std::unique_ptr<MeetingRecordingStore> meetingRecordings_;
    std::unique_ptr<CloudWorkStore> cloudWork_;
    std::unique_ptr<ContentDiscoveryStore> contentDiscovery_;
    std::unique_ptr<EnhancedLocalSourcesStore> enhancedLocalSources_;
    std::unique_ptr<SoftwareCatalogStore> softwareCatalog_;
    std::optional<std::set<std::string>> sourceFilters_;
    std::vector<DiscoveredWorkApplication> workApplications_;
    std::optional<WorkspacePage> page_ = WorkspacePage::search;
    std::vector<std::string> recentQueries_;
    std::optional<std::string> searchError_;
    std::optional<std::string> connectionError_;
    bool loadingModel_ = false;
    bool pausingModel_ = false;
    std::optional<RootRecord> rootToRemove_;
    std::optional<std::string> notice_;
    int focusRequest_ = 0;
    std::optional<TaskHandle> noticeTask_;
    IndexStatus status_;
    std::string query_;
    std::vector<SearchResult> rankedResults_;
    SearchResultOrder resultOrder_ = SearchResultOrder::relevance;
    double storedSemanticThreshold_ = SearchPreferences::defaultSemanticThreshold;
    std::optional<std::string> selection_;
    std::optional<Modality> modality_;
    std::optional<std::string> error_;
    bool connected_ = false;
    bool searching_ = false;
    bool showPurge_ = false;
    bool purging_ = false;
    std::shared_ptr<AgentConnection> connection_;
    std::optional<TaskHandle> searchTask_;
    SearchSessionCache searchSessionCache_;
    std::int64_t searchCacheGeneration_ = 0;
    bool searchRevisionNeedsRefresh_ = false;
    std::optional<SearchIdentity> displayedSearch_;
    std::optional<TaskHandle> pollTask_;
    bool starting_ = false;

    // A purge that got past the agent's "purge" but not to its end: the
    // cloud source ids it listed before, so a retry needs no "workSources"
    // (which the purged agent refuses). Cleared once the new index is open.
    std::optional<std::vector<std::string>> pendingPurgeSourceIDs_;
};

}  // namespace murnvale::app
