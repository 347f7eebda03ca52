// The cloud work sources as the agent last listed them, and their syncs.
// Until the cloud sources land no source is connected: reload() lists what
// the agent stores, syncDue() finds nothing due, and no authorisation callback
// is accepted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QUrl>

#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AppStore;

class CloudWorkStore final : public QObject {
    Q_OBJECT
public:
    CloudWorkStore() = default;

    const std::vector<CloudWorkSource>& sources() const { return sources_; }
    void setSources(std::vector<CloudWorkSource> sources);
    const std::optional<std::string>& error() const { return error_; }

    // Asks the agent for "workSources"; never throws (a failure sets error()).
    Task<void> reload(AppStore& store);
    // Starts the sync of every source that is due; returns at once.
    void syncDue(AppStore& store);
    // Cancels the authorisation, the collection listing and every sync.
    void cancelAll();
    // True for a connector authorisation callback this store accepts.
    bool handleAuthorizationCallback(const QUrl& url);

    // How many times syncDue() has run, for the poll's tests.
    int syncChecks() const { return syncChecks_; }

Q_SIGNALS:
    void sourcesChanged();
    void errorChanged();

private:
    void setError(std::optional<std::string> error);
    std::vector<CloudWorkSource> sources_;
    std::optional<std::string> error_;
    int syncChecks_ = 0;
};

}  // namespace murnvale::app
