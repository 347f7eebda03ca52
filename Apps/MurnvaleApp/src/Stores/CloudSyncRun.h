// One sync run of a cloud source, from the stored credential to the agent:
// the service's change pages and their attachments (CloudWorkSync.cpp), or
// a direct read of the service on this machine (NativeWorkSync.cpp). It owns
// which sources are being read directly; when a run is started, its outcome
// and the retry time belong to the scheduler.
//
// Threading: a GUI-thread QObject; the reads run on workers and resume here.
//
// Signals: changed when the set of directly read sources really changed.
#pragma once

#include <set>
#include <string>

#include <QObject>

#include "Services/TaskHandle.h"
#include "murnvale/connectorcore/WorkplaceClient.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AgentSession;
class CloudWorkContext;

class CloudSyncRun final : public QObject {
    Q_OBJECT
public:
    // Hands what a run read to `agent`.
    CloudSyncRun(const CloudWorkContext& context, AgentSession& agent) : context_(context), agent_(agent) {}

    const std::set<std::string>& nativeSyncing() const { return nativeSyncing_; }
    void setNativeSyncing(std::set<std::string> ids);

    // Reads `source` with its stored credential and hands what changed to the
    // agent; throws what failed, OperationCancelled once `handle` is cancelled.
    Task<void> run(const CloudWorkSource& source, TaskHandle handle);
    // Reads a directly read source on this machine and hands it to the agent;
    // `credential` is the vault's stored JSON of its NativeCredential.
    Task<void> syncNative(CloudWorkSource source, Bytes credential, TaskHandle handle);

Q_SIGNALS:
    void changed();

private:
    Task<void> syncService(const CloudWorkSource& source, Bytes credential, TaskHandle handle);
    Task<void> refreshCredential(CloudCredential& credential, const WorkplaceClient& client, const std::string& id,
                                 std::stop_token stop);
    // "applyWorkPage", or "applyWorkPageFile" for a request the agent would not read.
    Task<void> applyWorkPage(CloudWorkPage page, std::stop_token stop);

    const CloudWorkContext& context_;
    AgentSession& agent_;
    std::set<std::string> nativeSyncing_;
};

}  // namespace murnvale::app
