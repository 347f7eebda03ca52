// What the cloud work store reaches outside itself, and the one place that
// resolves it: each part of the store (the source list, the scheduler, a
// sync run, the connection paths, the video files) reads its clocks,
// transports, keyring and folders through a CloudWorkContext, so an empty
// member means the real service everywhere alike.
//
// Threading: the context is immutable after construction; clientClock() and
// the readers it builds are used from worker threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

// Not first: moc reads <chrono> only once the library's configuration is known.
#include <chrono>

#include "Services/AppClock.h"
#include "Services/DesktopServices.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/WorkplaceClient.h"
#include "murnvale/platformmac/SecretStore.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale {
struct NativeContentOptions;
class NativeAuthorizedRead;
}  // namespace murnvale

namespace murnvale::app {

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

// Writes `value` into `field` and tells whether that changed it: the parts of
// the store signal `changed` only for a field whose value really changed.
template <class T>
bool replaceIfDifferent(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

// The services with their defaults filled in, as every part of the store reads them.
class CloudWorkContext {
public:
    explicit CloudWorkContext(CloudWorkServices services) : services_(std::move(services)) {}

    const CloudWorkServices& services() const { return services_; }
    // The store's thread; none in a store that only lists what it is given.
    SerialExecutor* executor() const { return services_.executor.get(); }
    Date wallNow() const;
    // The wall clock as the clients read it on their workers.
    Clock clientClock() const;
    std::chrono::nanoseconds monotonicNow() const;
    std::shared_ptr<WorkplaceTransport> newTransport() const;
    SecretStore& secrets() const;
    // Where files for the agent go: downloadParent, else the hand-over folder.
    std::filesystem::path handOverParent() const;
    // The direct readers' options (per-sync folders in downloadParent) and
    // token refresh (over newTransport(), on the store's wall clock).
    NativeContentOptions nativeContentOptions() const;
    NativeAuthorizedRead nativeAuthorizedRead() const;

private:
    CloudWorkServices services_;
};

}  // namespace murnvale::app
