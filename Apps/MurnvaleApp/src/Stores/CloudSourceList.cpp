// The mirrored list of cloud work sources and its reloads.
#include "Stores/CloudSourceList.h"

#include "Stores/AgentSession.h"
#include "Stores/CloudWorkServices.h"
#include "Stores/ErrorText.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale::app {

// Emits without comparing, so every successful reload signals even when the list is the same.
void CloudSourceList::setSources(std::vector<CloudWorkSource> sources) {
    sources_ = std::move(sources);
    Q_EMIT sourcesChanged();
}

void CloudSourceList::setError(std::optional<std::string> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    Q_EMIT errorChanged();
}

void CloudSourceList::setRemoving(std::set<std::string> ids) {
    if (replaceIfDifferent(removing_, std::move(ids))) Q_EMIT changed();
}

Task<void> CloudSourceList::reload() {
    auto asking = agent_.workRequest(requests::workSources());
    try {
        auto reply = co_await std::move(asking);
        // A reply without sources empties the list; a failed request leaves the old list and sets
        // the error.
        setSources(reply.workSources.value_or(std::vector<CloudWorkSource>{}));
    } catch (const std::exception& e) {
        setError(localizedDescription(e));
    }
}

// The token is handed to the request. OperationCancelled is caught ahead of the general handler,
// so a cancelled reload changes neither the list nor the error.
Task<void> CloudSourceList::reloadUnlessCancelled(std::stop_token stop) {
    auto asking = agent_.workRequest(requests::workSources(), stop);
    try {
        auto reply = co_await std::move(asking);
        setSources(reply.workSources.value_or(std::vector<CloudWorkSource>{}));
    } catch (const OperationCancelled&) {
    } catch (const std::exception& e) {
        setError(localizedDescription(e));
    }
}

// Turns a failure into false plus a message in error_, so callers can branch without catching; the
// reply itself is discarded.
Task<bool> CloudSourceList::requestShowingError(AgentRequest request) {
    auto sending = agent_.workRequest(std::move(request));
    try {
        co_await std::move(sending);
    } catch (const std::exception& e) {
        setError(localizedDescription(e));
        co_return false;
    }
    co_return true;
}

}  // namespace murnvale::app
