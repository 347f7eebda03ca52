// The defaults of the cloud work store's services.
#include "Stores/CloudWorkServices.h"

#include "murnvale/connectorcore/NativeAuthorizedRead.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/connectorcore/NativeSyncStorage.h"
#include "murnvale/connectorcore/WorkplaceTransport.h"

namespace murnvale::app {

// Resolves each service at the moment it is asked for: an injected one wins, otherwise the real
// one is used. The wall clock has a middle step, the app clock, and clientClock() hands that same
// order of choice to worker threads.
Date CloudWorkContext::wallNow() const {
    if (services_.wallNow) return services_.wallNow();
    if (services_.clock) return services_.clock->now();
    return Date::now();
}

Clock CloudWorkContext::clientClock() const {
    // Expiry is judged on the store's wall clock, from the client's worker thread.
    auto clock = services_.clock;
    // Captures copies and not `this`, so the returned clock does not depend on the context's
    // lifetime.
    auto wall = services_.wallNow;
    return [clock, wall] { return wall ? wall() : clock ? clock->now() : Date::now(); };
}

// Counted from the clock's own epoch, so values mean something only when compared with each other.
std::chrono::nanoseconds CloudWorkContext::monotonicNow() const {
    if (services_.monotonicNow) return services_.monotonicNow();
    return std::chrono::steady_clock::now().time_since_epoch();
}

std::shared_ptr<WorkplaceTransport> CloudWorkContext::newTransport() const {
    if (services_.transport) return services_.transport();
    return std::make_shared<WorkplaceURLTransport>();
}

// An injected store is held by plain pointer, so it must outlive the context.
SecretStore& CloudWorkContext::secrets() const {
    return services_.secrets ? *services_.secrets : SecretStore::standard();
}

std::filesystem::path CloudWorkContext::handOverParent() const {
    return services_.downloadParent.empty() ? NativeSyncStorage::handOverFolder() : services_.downloadParent;
}

NativeContentOptions CloudWorkContext::nativeContentOptions() const {
    NativeContentOptions options;
    // Set only when given; otherwise the options keep their own default.
    if (!services_.downloadParent.empty()) options.syncParent = services_.downloadParent;
    return options;
}

NativeAuthorizedRead CloudWorkContext::nativeAuthorizedRead() const {
    NativeOAuthOptions options;
    options.now = clientClock();
    return NativeAuthorizedRead(NativeOAuth(newTransport(), std::move(options)));
}

}  // namespace murnvale::app
