// What the tests reach inside an AppStore's subjects: fields the stores alone
// write and the loss handler, so a case can set up a state or play an event
// that the public operations cannot produce on demand.
#pragma once

#include "Stores/AgentSession.h"
#include "Stores/AppStore.h"
#include "Stores/ModelStore.h"
#include "Stores/SearchStore.h"

namespace murnvale::app {

class AppStoreProbe {
public:
    explicit AppStoreProbe(AppStore& store) : store_(store) {}
    void setConnected(bool v) { store_.agent().setConnected(v); }
    void setStarting(bool v) { store_.agent().setStarting(v); }
    void setStatus(IndexStatus s) { store_.agent().setStatus(std::move(s)); }
    void setLoadingModel(bool v) { store_.model().setLoadingModel(v); }
    void setRankedResults(std::vector<SearchResult> r) { store_.searchStore().setRankedResults(std::move(r)); }
    // Plays the invalidation of `connection` (the current one or an old one).
    void playLoss(const std::weak_ptr<AgentConnection>& connection) { store_.agent().connectionLost(connection); }
    std::optional<std::string> displayedQuery() const {
        const auto& shown = store_.searchStore().displayedSearch_;
        return shown ? std::optional<std::string>(shown->query) : std::nullopt;
    }

private:
    AppStore& store_;
};

}  // namespace murnvale::app
