// The cloud work sources as the agent lists them: the mirrored list, the
// sources being removed, and the one error text the work sources pages show
// (a failed reload, action or connection step ends there).
//
// Threading: a GUI-thread QObject, read and written on the store's executor.
//
// Signals: sourcesChanged on every write of the list (the records have no
// equality), errorChanged when the text changes, changed when the set of
// sources being removed really changed.
#pragma once

#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>

#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AgentSession;

class CloudSourceList final : public QObject {
    Q_OBJECT
public:
    explicit CloudSourceList(AgentSession& agent) : agent_(agent) {}

    const std::vector<CloudWorkSource>& sources() const { return sources_; }
    void setSources(std::vector<CloudWorkSource> sources);
    const std::set<std::string>& removing() const { return removing_; }
    void setRemoving(std::set<std::string> ids);
    const std::optional<std::string>& error() const { return error_; }
    void setError(std::optional<std::string> error);

    // Refreshes sources from the agent; a failure shows in error().
    Task<void> reload();
    // The same within a sync run: a cancelled run's reply is dropped unseen.
    Task<void> reloadUnlessCancelled(std::stop_token stop);
    // Sends through workRequest; a failure becomes error() and gives false.
    Task<bool> requestShowingError(AgentRequest request);

Q_SIGNALS:
    void sourcesChanged();
    void errorChanged();
    void changed();

private:
    AgentSession& agent_;
    std::vector<CloudWorkSource> sources_;
    std::set<std::string> removing_;
    std::optional<std::string> error_;
};

}  // namespace murnvale::app
