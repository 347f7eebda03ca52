// The cloud store's seam: listing the agent's sources; no syncs yet.
#include "Stores/CloudWorkStore.h"

#include "Stores/AppStore.h"

namespace murnvale::app {

void CloudWorkStore::setSources(std::vector<CloudWorkSource> sources) {
    sources_ = std::move(sources);
    Q_EMIT sourcesChanged();
}

void CloudWorkStore::setError(std::optional<std::string> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    Q_EMIT errorChanged();
}

Task<void> CloudWorkStore::reload(AppStore& store) {
    AgentRequest request("workSources");
    auto asking = store.workRequest(std::move(request));
    try {
        auto reply = co_await std::move(asking);
        setSources(reply.workSources.value_or(std::vector<CloudWorkSource>{}));
    } catch (const std::exception& e) {
        setError(std::string(e.what()));
    }
}

void CloudWorkStore::syncDue(AppStore&) { ++syncChecks_; }

void CloudWorkStore::cancelAll() {}

bool CloudWorkStore::handleAuthorizationCallback(const QUrl&) { return false; }

}  // namespace murnvale::app
