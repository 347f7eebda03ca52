/*
 * Builds an AppUpdateStore whose hooks and settings point back into the UpdateStoreParts that made
 * it, so the parts must outlive the store and stay at one address.
 */
#include "support/UpdateStoreParts.h"

namespace murnvale::app::testing {

std::unique_ptr<AppUpdateStore> UpdateStoreParts::make(json::Value info, const ModelTransportOptions& transport) {
    AppUpdateOptions options;
    options.host.bundleInfo = std::move(info);
    options.host.installedFolder = installed();
    options.host.downloadFolder = downloads();
    options.host.defaults = &defaults;
    options.host.transport = transport;
    options.host.terminate = [this] { ++terminated; };
    options.standardDriver = driver;
    options.activateApplication = [this] { ++activated; };
    // The installed folder exists before the store does; the download folder is not created here.
    std::filesystem::create_directories(installed());
    auto store = std::make_unique<AppUpdateStore>(std::move(options));
    store->setFocusMainWindow([this] { ++focused; });
    return store;
}

}  // namespace murnvale::app::testing
