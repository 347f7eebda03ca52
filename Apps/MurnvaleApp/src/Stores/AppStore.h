// The desktop application's state, as one owner made once at start: it
// builds the subject stores (the agent session, the search, the result
// actions, the model, the content, the workspace) and the sub-stores, hands
// out references to them, and does what ties several subjects together:
// the start, clearing every piece of search data and the reaction to a
// change of the signed-in account. Views take the subject they show.
//
// Threading: every field is read and written on the GUI thread only. Agent
// requests, keychain calls and the connect run elsewhere and resume the
// stores' coroutines on the GUI thread through the executor, so no store
// needs locks. The coroutines (Task<T>) are started with
// spawn(store.executor(), store.start(false)) and the like.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "Services/AppServices.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AccountSession;
class AgentSession;
class CloudWorkStore;
class ContentDiscoveryStore;
class ContentStore;
class EnhancedLocalSourcesStore;
class MeetingRecordingStore;
class ModelDownloadStore;
class ModelStore;
class ResultActions;
class SearchStore;
class SoftwareCatalogStore;
class WorkspaceStore;

class AppStore final : public QObject {
    Q_OBJECT
public:
    // The real program's services.
    AppStore();
    explicit AppStore(AppServices services);
    ~AppStore() override;
    AppStore(const AppStore&) = delete;
    AppStore& operator=(const AppStore&) = delete;

    SerialExecutor& executor() const { return *services_.executor; }
    const AppServices& services() const { return services_; }

    // ---- Subjects and sub-stores, made by construction, never replaced.
    AgentSession& agent() const { return *agent_; }
    SearchStore& searchStore() const { return *search_; }
    ResultActions& resultActions() const { return *resultActions_; }
    ModelStore& model() const { return *model_; }
    ContentStore& content() const { return *content_; }
    WorkspaceStore& workspace() const { return *workspace_; }
    AccountSession& account() const { return *account_; }
    ModelDownloadStore& modelDownload() const { return *modelDownload_; }
    MeetingRecordingStore& meetingRecordings() const { return *meetingRecordings_; }
    CloudWorkStore& cloudWork() const { return *cloudWork_; }
    ContentDiscoveryStore& contentDiscovery() const { return *contentDiscovery_; }
    EnhancedLocalSourcesStore& enhancedLocalSources() const { return *enhancedLocalSources_; }
    SoftwareCatalogStore& softwareCatalog() const { return *softwareCatalog_; }

    // Opens the agent session, then searches, loads the cloud sources and
    // syncs those due, starts the status poll and loads the installed model.
    // Returns at once while connected or starting.
    Task<void> start(bool authorizeKeychain);
    void accountIdentityChanged();

    // Clears every piece of search data (AppStorePurge.cpp). One at a time:
    // while one runs (the workspace's purging() is true) a second returns at
    // once and sends nothing, since two overlapping clears would each replace
    // the index key and could leave the keyring with a key the agent never opened.
    Task<void> purge();

private:
    // The steps of purge(), which holds the flag around them.
    Task<void> clearSearchData();

    AppServices services_;

    std::unique_ptr<AccountSession> account_;
    std::optional<std::string> lastAccountIdentity_;
    std::unique_ptr<ModelDownloadStore> modelDownload_;
    std::unique_ptr<MeetingRecordingStore> meetingRecordings_;
    std::unique_ptr<CloudWorkStore> cloudWork_;
    std::unique_ptr<EnhancedLocalSourcesStore> enhancedLocalSources_;
    std::unique_ptr<WorkspaceStore> workspace_;
    std::unique_ptr<AgentSession> agent_;
    std::unique_ptr<ModelStore> model_;
    std::unique_ptr<SearchStore> search_;
    std::unique_ptr<ResultActions> resultActions_;
    std::unique_ptr<ContentStore> content_;
    // After the subjects they hold, so they go first.
    std::unique_ptr<ContentDiscoveryStore> contentDiscovery_;
    std::unique_ptr<SoftwareCatalogStore> softwareCatalog_;

    // A purge that got past the agent's "purge" but not to its end: the
    // cloud source ids it listed before, so a retry needs no "workSources"
    // (which the purged agent refuses). Cleared once the new index is open.
    std::optional<std::vector<std::string>> pendingPurgeSourceIDs_;
};

}  // namespace murnvale::app
