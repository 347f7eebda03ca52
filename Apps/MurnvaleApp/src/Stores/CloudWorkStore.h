// The application's one store of cloud work sources: it mirrors the agent's
// list, decides which sources are due, runs at most one sync task per
// source, and keeps the short-lived state of the connection pages (the
// connection service, a browser authorisation with its proof key, the
// collection picker) and the cloud video files (CloudVideoStore.cpp).
//
// Threading: a GUI-thread QObject; every field is read and written on the
// store's executor only. Client calls, the vault, hashing and copying run on
// worker threads and resume here, so nothing needs a lock.
//
// Time: the due test compares the wall clock with the agent's lastSync; a
// clock set back makes the elapsed time negative, which counts as due, so a
// changed clock never stalls syncing. retryAfter is kept in memory only, on
// the monotonic clock, so a throttle lasts its seconds whatever the wall
// clock does.
//
// Signals: sourcesChanged on every write of the list (the records have no
// equality), errorChanged when the text changes, changed for any other field
// whose value really changed (capabilities and credentials on every write).
//
// The split over files: CloudWorkStore.cpp (model, scheduling),
// CloudWorkConnection.cpp (service check, authorisation, collections,
// saving a source), CloudVideoStore.cpp (video files and offline copies).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

// Not first: moc reads <chrono> only once the library's configuration is known.
#include <chrono>

#include <QObject>
#include <QUrl>

#include "Services/AppClock.h"
#include "Services/DesktopServices.h"
#include "Services/TaskHandle.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/WorkerAuthorizationBroker.h"
#include "murnvale/connectorcore/WorkplaceClient.h"
#include "murnvale/platformmac/SecretStore.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale {
struct NativeContentOptions;
class NativeAuthorizedRead;
}  // namespace murnvale

namespace murnvale::app {

class AppStore;

// A local file that plays a cloud video; `temporary` marks a playback copy
// the agent lent, to be given back with "releaseWorkPreview".
struct CloudVideoFile {
    std::filesystem::path url;
    bool temporary = false;
    friend bool operator==(const CloudVideoFile&, const CloudVideoFile&) = default;
};

// Fetches a Google Drive video into `destination`, checked against the
// item's asset; leaves no file on failure. Blocks its worker thread.
using DriveVideoDownload = std::function<void(const NativeCredential& credential, const CloudWorkItem& item,
                                              const CloudWorkSource& source, const std::filesystem::path& destination,
                                              std::stop_token stop)>;

// What the store reaches outside itself. Empty members take the real ones.
struct CloudWorkServices {
    std::shared_ptr<SerialExecutor> executor;
    // Monotonic sleeps (the authorisation's poll interval).
    std::shared_ptr<AppClock> clock;
    // The wall clock of the due test and of expiry times; empty: clock->now().
    Clock wallNow;
    // The monotonic clock of retryAfter; empty: steady_clock.
    std::function<std::chrono::nanoseconds()> monotonicNow;
    SecretStore* secrets = nullptr;
    // Keeps "workplaceServiceURL".
    Defaults* defaults = nullptr;
    // Opens the authorisation page in the default browser.
    std::shared_ptr<UrlOpener> browser;
    // A new transport per client; empty: WorkplaceURLTransport with defaults.
    std::function<std::shared_ptr<WorkplaceTransport>()> transport;
    // Where download folders are made; empty: the hand-over folder
    // ($XDG_CACHE_HOME/murnvale), the one place the agent takes files from.
    std::filesystem::path downloadParent;
    // The Drive reader's download of one video; empty: the content client's over a new transport.
    DriveVideoDownload downloadDriveVideo;
    // Renews a direct credential; empty: NativeOAuth over a new transport.
    std::function<NativeCredential(const NativeCredential&, std::stop_token)> refreshCredential;
    // ---- Direct authorisation.
    // The installed read-only Info.json, read at every use; empty: EmbeddingRelease::mainBundleInfo().
    std::function<json::Value()> bundleInfo;
    // ---- End of direct authorisation.
};

class CloudWorkStore final : public QObject {
    Q_OBJECT
public:
    static constexpr double kSyncInterval = 300;
    static constexpr const char* kServiceURLKey = "workplaceServiceURL";

    // Without services: a store that lists what it is given and syncs nothing.
    CloudWorkStore();
    explicit CloudWorkStore(CloudWorkServices services);
    ~CloudWorkStore() override;

    // ---- Sources and scheduling.
    const std::vector<CloudWorkSource>& sources() const { return sources_; }
    void setSources(std::vector<CloudWorkSource> sources);
    const std::map<std::string, TaskHandle>& syncTasks() const { return syncTasks_; }
    // Monotonic times.
    const std::map<std::string, std::chrono::nanoseconds>& retryAfter() const { return retryAfter_; }
    // The sync body's record of the next allowed sync: now + `seconds` on the monotonic clock.
    void setRetryAfter(const std::string& id, double seconds);
    void clearRetryAfter(const std::string& id);
    const std::set<std::string>& removing() const { return removing_; }
    void setRemoving(std::set<std::string> ids);
    const std::set<std::string>& nativeSyncing() const { return nativeSyncing_; }
    void setNativeSyncing(std::set<std::string> ids);
    const std::optional<std::string>& error() const { return error_; }
    void setError(std::optional<std::string> error);

    // ---- Connection service.
    const std::string& serviceAddress() const { return serviceAddress_; }
    void setServiceAddress(std::string address);
    const std::optional<WorkplaceCapabilities>& capabilities() const { return capabilities_; }
    bool showServiceSettings() const { return showServiceSettings_; }
    void setShowServiceSettings(bool show);
    // The person closed the service settings without saving: their error goes
    // with them, and the address is the saved one again (empty when none was
    // saved), so the settings open as they were before.
    void cancelServiceSettings();
    bool configuring() const { return configuring_; }
    // ---- Edited address (the service settings): what was checked no longer applies.
    void clearCapabilities();
    // ----

    // ---- Service-path authorisation and collection picker.
    const std::optional<std::string>& busyProvider() const { return busyProvider_; }
    const std::optional<TaskHandle>& authorizationTask() const { return authorizationTask_; }
    const std::optional<std::string>& replacingSourceID() const { return replacingSourceID_; }
    void setReplacingSourceID(std::optional<std::string> id);
    const std::optional<CloudCredential>& pendingCredential() const { return pendingCredential_; }
    const std::optional<Url>& pendingServiceURL() const { return pendingServiceURL_; }
    const std::vector<WorkCollection>& collections() const { return collections_; }
    const std::set<std::string>& selection() const { return selection_; }
    void setSelection(std::set<std::string> ids);
    bool downloadAssets() const { return downloadAssets_; }
    void setDownloadAssets(bool download);
    bool showCollections() const { return showCollections_; }
    void setShowCollections(bool show);
    bool loadingCollections() const { return loadingCollections_; }
    const std::optional<std::string>& collectionsCursor() const { return collectionsCursor_; }
    const std::set<std::string>& seenCollectionCursors() const { return seenCollectionCursors_; }
    const std::optional<std::string>& collectionError() const { return collectionError_; }
    bool savingSelection() const { return savingSelection_; }

    // ---- Direct connections (written by the source pages).
    const std::optional<NativePlatform>& nativeConfigurationPlatform() const { return nativeConfigurationPlatform_; }
    void setNativeConfigurationPlatform(std::optional<NativePlatform> platform);
    const std::optional<NativeCredential>& pendingNativeCredential() const { return pendingNativeCredential_; }
    void setPendingNativeCredential(std::optional<NativeCredential> credential);
    const std::optional<std::string>& pendingBrokerSessionID() const { return pendingBrokerSessionID_; }
    void setPendingBrokerSessionID(std::optional<std::string> id);
    const std::optional<WorkerAuthorizationSession>& recentBrokerSession() const { return recentBrokerSession_; }
    void setRecentBrokerSession(std::optional<WorkerAuthorizationSession> session);
    const std::optional<WorkerAuthorizationSession>& nativeBrokerSession() const { return nativeBrokerSession_; }
    void setNativeBrokerSession(std::optional<WorkerAuthorizationSession> session);
    const std::optional<std::string>& nativeAuthorizationAttempt() const { return nativeAuthorizationAttempt_; }
    void setNativeAuthorizationAttempt(std::optional<std::string> attempt);
    const std::optional<WorkerAuthorizationWait>& nativeAuthorizationWait() const { return nativeAuthorizationWait_; }
    void setNativeAuthorizationWait(std::optional<WorkerAuthorizationWait> wait);
    const std::optional<std::string>& nativeAuthorizationError() const { return nativeAuthorizationError_; }
    void setNativeAuthorizationError(std::optional<std::string> text);
    const std::optional<std::vector<WorkerProviderAvailability>>& nativeProviders() const { return nativeProviders_; }
    void setNativeProviders(std::optional<std::vector<WorkerProviderAvailability>> providers);
    bool checkingNativeService() const { return checkingNativeService_; }
    void setCheckingNativeService(bool checking);
    const std::optional<std::string>& nativeServiceError() const { return nativeServiceError_; }
    void setNativeServiceError(std::optional<std::string> text);
    const std::optional<std::string>& nativeServiceCheckID() const { return nativeServiceCheckID_; }
    void setNativeServiceCheckID(std::optional<std::string> id);
    const std::optional<std::string>& nativeCollectionLoadID() const { return nativeCollectionLoadID_; }
    void setNativeCollectionLoadID(std::optional<std::string> id);
    const std::optional<std::string>& nativeAccountWarning() const { return nativeAccountWarning_; }
    void setNativeAccountWarning(std::optional<std::string> text);
    const std::optional<TaskHandle>& nativeCollectionsTask() const { return nativeCollectionsTask_; }
    void setNativeCollectionsTask(std::optional<TaskHandle> task);
    // The direct path's authorisation shares the service path's handle and busy provider.
    void setAuthorizationTask(std::optional<TaskHandle> task);
    void setBusyProvider(std::optional<std::string> provider);

    // ---- Scheduling (CloudWorkStore.cpp).
    // Refreshes sources from the agent; a failure shows in error().
    Task<void> reload(AppStore& store);
    // Starts the sync of every source that is due.
    void syncDue(AppStore& store);
    // Starts the sync task of one source unless it is being removed, already
    // syncing, paused or waiting for authorisation.
    void sync(const CloudWorkSource& source, AppStore& store);
    // Cancels the authorisation, the direct collection listing and every sync.
    void cancelAll();
    // Returns a direct source that needs authorisation to ready and syncs it.
    Task<void> retryNativeAuthorization(CloudWorkSource source, AppStore& store);
    // How many times syncDue() has run, for the poll's tests.
    int syncChecks() const { return syncChecks_; }

    // ---- Connection service (CloudWorkConnection.cpp).
    // A client for serviceAddress as typed; none when it is no usable address.
    std::optional<WorkplaceClient> client() const;
    std::optional<CloudProviderCapability> capability(const std::string& providerID) const;
    Task<void> configure();
    Task<void> restore();
    void authorize(const WorkProvider& provider, std::optional<std::string> replacing);
    Task<void> loadCollections();
    void cancelAuthorization();
    Task<void> addSelection(AppStore& store);

    // ---- Cloud video files (CloudVideoStore.cpp).
    Task<CloudVideoFile> videoFile(std::string itemID, AppStore& store, TaskHandle handle = {});
    // The offline copy's path when it is still the item's video; never fails.
    Task<std::optional<std::filesystem::path>> validOfflineVideo(OfflineVideoReference reference,
                                                                 CloudWorkItem item);
    Task<OfflineVideoReference> saveOfflineVideo(std::filesystem::path destination, std::string itemID,
                                                 std::string version, AppStore& store, TaskHandle handle = {});

    // ---- Direct connections (NativeWorkConnection.cpp, NativeWorkSync.cpp).
    // Ends whatever account connection is open: the browser attempt, the
    // collection load, the service check, the panel or picker, the pending
    // credentials and the user's choice.
    void cancelSelection();
    // Reads a directly read source on this machine and hands it to the agent;
    // `credential` is the vault's stored JSON of its NativeCredential.
    Task<void> syncNative(CloudWorkSource source, Bytes credential, AppStore& store, TaskHandle handle);

    // ---- Actions on one listed source (CloudWorkActions.cpp).
    Task<void> enableAssetSearch(CloudWorkSource source, AppStore& store);
    Task<void> pause(CloudWorkSource source, AppStore& store);
    Task<void> remove(CloudWorkSource source, AppStore& store);


    // ---- Direct authorisation (NativeAuthorization.cpp).
    // The broker's base address from "MVConnectorAuthURL", when the broker
    // client accepts it; read anew every time.
    std::optional<Url> authorizationServiceURL() const;
    // Opens the direct connection panel of a service, dropping whatever was
    // open; nothing while an authorisation runs or a source is being added.
    void connectNative(NativePlatform platform, std::optional<std::string> replacing);
    // Asks the broker which services it can connect now; never throws. A
    // cancelled `handle` makes the check write nothing.
    Task<void> checkNativeService(TaskHandle handle = {});
    // The open panel's service is listed as available by the broker.
    bool nativePlatformAvailable() const;
    // Starts one browser attempt for the open panel's service; returns at once.
    void authorizeNative(NativePlatform platform);
    // Opens the running attempt's page again while its session lasts.
    void reopenNativeAuthorization();
    // True for a connector authorisation callback this store accepts.
    bool handleAuthorizationCallback(const QUrl& url);
    // The store's wall clock, which session expiries are judged on (the panel's countdown).
    Date currentDate() const { return wallNow(); }
    // ---- End of direct authorisation.

Q_SIGNALS:
    void sourcesChanged();
    void errorChanged();
    void changed();

private:
    // ---- Tests set the picker's load and save flags through it.
    friend class CloudWorkStoreProbe;
    // ----
    template <class T>
    void assign(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        Q_EMIT changed();
    }

    Task<void> runSync(CloudWorkSource source, AppStore& store, TaskHandle handle);
    // Saves `credential` under the new source's id and has the agent keep the
    // source; a refusal takes the credential out of the keyring again. The
    // failure, none when the source was added (CloudWorkConnection.cpp).
    Task<std::exception_ptr> registerWorkSource(CloudWorkSource source, Bytes credential, AppStore& store);
    // Sends through workRequest; a failure becomes error() and gives false.
    Task<bool> requestShowingError(AgentRequest request, AppStore& store);
    // Reloads, then syncs the source `id` as the agent now lists it.
    Task<void> reloadAndSync(std::string id, AppStore& store);
    // ---- One sync run (CloudWorkSync.cpp).
    Task<void> syncRun(const CloudWorkSource& source, AppStore& store, TaskHandle handle);
    Task<void> syncService(const CloudWorkSource& source, Bytes credential, AppStore& store, TaskHandle handle);
    Task<void> refreshCredential(CloudCredential& credential, const WorkplaceClient& client, const std::string& id,
                                 std::stop_token stop);
    // "applyWorkPage", or "applyWorkPageFile" for a request the agent would not read.
    Task<void> applyWorkPage(CloudWorkPage page, AppStore& store, std::stop_token stop);
    Task<void> reloadUnlessCancelled(AppStore& store, std::stop_token stop);
    Task<void> recordSyncFailure(const CloudWorkSource& source, std::exception_ptr error, AppStore& store,
                                 TaskHandle handle);
    // Where files for the agent go: downloadParent, else the hand-over folder.
    std::filesystem::path handOverParent() const;
    // Completes when the run of `id` under `handle` has ended (at once when it has).
    Task<void> syncEnded(const std::string& id, TaskHandle handle);
    struct SyncEndWaiter {
        std::string id;
        TaskHandle handle;
        Deferred<void> ended;
    };
    std::vector<SyncEndWaiter> syncEndWaiters_;
    // ---- end of the sync run
    Task<void> runAuthorization(WorkplaceClient client, WorkProvider provider, TaskHandle handle);
    // Direct authorisation (NativeAuthorization.cpp).
    std::optional<WorkerAuthorizationBroker> newBroker(const Url& url) const;
    Task<void> runNativeAuthorization(std::string attempt, WorkerAuthorizationBroker broker, NativePlatform platform,
                                      TaskHandle handle);
    void handOverNativeCredential(NativeCredential credential);
    void updateNativeAuthorizationWait(WorkerAuthorizationWait wait, const std::string& attempt);
    // ---- Direct collections and the new direct source (NativeWorkConnection.cpp).
    Task<void> loadNativeCollections();
    Task<void> addNativeSelection(AppStore& store);
    // Keeps a credential refreshed by load `loadID` as the pending one;
    // throws OperationCancelled when that load is no longer the current one.
    void updatePendingNativeCredential(const NativeCredential& credential, const std::string& loadID);
    // The direct readers' options (per-sync folders in downloadParent) and
    // token refresh (over newTransport(), on the store's wall clock).
    NativeContentOptions nativeContentOptions() const;
    NativeAuthorizedRead nativeAuthorizedRead() const;
    // ---- End of direct collections.
    Date wallNow() const;
    // The wall clock as the clients read it on their workers.
    Clock clientClock() const;
    std::chrono::nanoseconds monotonicNow() const;
    std::shared_ptr<WorkplaceTransport> newTransport() const;
    SecretStore& secrets() const;
    void setConfiguring(bool value);
    void setLoadingCollections(bool value);
    void setSavingSelection(bool value);
    void setCollectionError(std::optional<std::string> text);

    // Video helpers (CloudVideoStore.cpp).
    Task<void> downloadVideo(CloudVideoPreview preview, std::filesystem::path destination, TaskHandle handle);
    std::filesystem::path videoDownloadDirectory() const;
    void releasePreview(AppStore& store, const std::string& path);

    CloudWorkServices services_;
    int syncChecks_ = 0;

    std::vector<CloudWorkSource> sources_;
    std::map<std::string, TaskHandle> syncTasks_;
    std::map<std::string, std::chrono::nanoseconds> retryAfter_;
    std::set<std::string> removing_;
    std::set<std::string> nativeSyncing_;
    std::optional<std::string> error_;

    std::string serviceAddress_;
    std::optional<WorkplaceCapabilities> capabilities_;
    bool showServiceSettings_ = false;
    bool configuring_ = false;

    std::optional<std::string> busyProvider_;
    std::optional<TaskHandle> authorizationTask_;
    std::optional<std::string> replacingSourceID_;
    std::optional<CloudCredential> pendingCredential_;
    std::optional<Url> pendingServiceURL_;
    std::vector<WorkCollection> collections_;
    std::set<std::string> selection_;
    bool downloadAssets_ = false;
    bool showCollections_ = false;
    bool loadingCollections_ = false;
    std::optional<std::string> collectionsCursor_;
    std::set<std::string> seenCollectionCursors_;
    std::optional<std::string> collectionError_;
    bool savingSelection_ = false;

    std::optional<NativePlatform> nativeConfigurationPlatform_;
    std::optional<NativeCredential> pendingNativeCredential_;
    std::optional<std::string> pendingBrokerSessionID_;
    std::optional<WorkerAuthorizationSession> recentBrokerSession_;
    std::optional<WorkerAuthorizationSession> nativeBrokerSession_;
    std::optional<std::string> nativeAuthorizationAttempt_;
    std::optional<WorkerAuthorizationWait> nativeAuthorizationWait_;
    std::optional<std::string> nativeAuthorizationError_;
    std::optional<std::vector<WorkerProviderAvailability>> nativeProviders_;
    bool checkingNativeService_ = false;
    std::optional<std::string> nativeServiceError_;
    std::optional<std::string> nativeServiceCheckID_;
    std::optional<std::string> nativeCollectionLoadID_;
    std::optional<std::string> nativeAccountWarning_;
    std::optional<TaskHandle> nativeCollectionsTask_;
};

}  // namespace murnvale::app
