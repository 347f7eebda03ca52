// Content beyond the file roots the person picks in the library: a folder
// added as a root on behalf of a work application or a meeting recorder
// (checked against the roots the index already has), and the work
// applications found on this computer.
//
// Threading: GUI thread only. Signals: workApplicationsChanged on a real change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "murnvale/platformmac/WorkApplicationDiscovery.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AgentSession;

class ContentStore final : public QObject {
    Q_OBJECT
public:
    explicit ContentStore(AgentSession& agent);

    // Adds the folder as a root: true when the agent took it, false when an
    // existing root already covers it (nothing is sent). Throws on every
    // failure, having changed nothing before "addRoot" went out.
    Task<bool> addContentDirectory(std::string folder, std::optional<std::string> providerID);

    const std::vector<DiscoveredWorkApplication>& workApplications() const { return workApplications_; }
    void setWorkApplications(std::vector<DiscoveredWorkApplication> applications);

Q_SIGNALS:
    void workApplicationsChanged();

private:
    AgentSession& agent_;
    std::vector<DiscoveredWorkApplication> workApplications_;
};

}  // namespace murnvale::app
