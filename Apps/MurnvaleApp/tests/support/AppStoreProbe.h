// What the tests reach inside an AppStore: fields the store alone writes and
// the loss handler, so a case can set up a state or play an event that the
// public operations cannot produce on demand.
#pragma once

#include "Stores/AppStore.h"

namespace murnvale::app {

class AppStoreProbe {
public:
    explicit AppStoreProbe(AppStore& store) : store_(store) {}
    void setConnected(bool v) { store_.setConnected(v); }
    void setStarting(bool v) { store_.setStarting(v); }
    void setStatus(IndexStatus s) { store_.setStatus(std::move(s)); }
    void setLoadingModel(bool v) { store_.setLoadingModel(v); }
    void setRankedResults(std::vector<SearchResult> r) { store_.setRankedResults(std::move(r)); }
    // Plays the invalidation of `connection` (the current one or an old one).
    void playLoss(const std::weak_ptr<AgentConnection>& connection) { store_.connectionLost(connection); }
    std::optional<std::string> displayedQuery() const {
        return store_.displayedSearch_ ? std::optional<std::string>(store_.displayedSearch_->query) : std::nullopt;
    }

private:
    AppStore& store_;
};

}  // namespace murnvale::app
