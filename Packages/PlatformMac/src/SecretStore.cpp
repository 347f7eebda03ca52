// The parts of every secret store: the per-service locks and the process's store.
#include "murnvale/platformmac/SecretStore.h"

#include "murnvale/platformmac/LibsecretStore.h"

namespace murnvale {

std::recursive_mutex& SecretStore::serviceLock(std::string_view service) {
    std::lock_guard lock(serviceLocksMutex_);
    auto it = serviceLocks_.find(service);
    if (it == serviceLocks_.end())
        it = serviceLocks_.emplace(std::string(service), std::make_unique<std::recursive_mutex>()).first;
    return *it->second;
}

SecretStore& SecretStore::standard() {
    // Never destroyed: other static objects may still use it at exit.
    static auto* store = new LibsecretStore();
    return *store;
}

}  // namespace murnvale
