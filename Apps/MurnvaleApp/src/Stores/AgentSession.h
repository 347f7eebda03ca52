// The connection to the agent and the index status it last reported: the
// index key and the verified connection at start, one request and its reply
// (with the reply time-out), the one-second status poll and the loss of the
// connection. What a status or a finished action means elsewhere (a new
// search, a sync that is due) the owner wires to this object's signals.
//
// Threading: every field is read and written on the GUI thread only; the
// keychain and the connect run on workers, replies are decoded on the
// connection's reader thread and the waiting coroutine resumes on the GUI
// thread, where it checks that the connection it used is still this one.
//
// Signals: each field has a <field>Changed signal, emitted only when an
// assignment changes the value; status notifies on every assignment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <QObject>

#include "Services/TaskHandle.h"
#include "murnvale/platformmac/AgentConnector.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/IndexStatus.h"

namespace murnvale {
class SecretStore;
}

namespace murnvale::app {

class AppClock;
class EnhancedLocalSourcesStore;
class WorkspaceStore;
struct AppServices;

class AgentSession final : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kStatusPollInterval{1};

    AgentSession(const AppServices& services, WorkspaceStore& workspace, EnhancedLocalSourcesStore& localSources);
    ~AgentSession() override;
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    // ---- Start, status poll (AgentSessionStart.cpp).
    // Provisions and loads the index key, connects and sends "initialize";
    // true once connected. A failure closes the connection, sets
    // connectionError() and ends the start. With authorizeKeychain false a
    // locked keyring fails instead of asking the user.
    Task<bool> open(bool authorizeKeychain);
    // The status poll, every kStatusPollInterval from now.
    void startPolling();
    // The rest of the start has run.
    void finishStart() { setStarting(false); }
    // One status poll.
    Task<void> refresh();
    // The keyring account of the index key: the hash of the data folder.
    std::string keychainAccount() const;

    // ---- Requests (AgentSessionClient.cpp).
    // One request and its reply; the reply's error is not examined. A stop
    // on `stop` ends the wait with OperationCancelled and drops the reply.
    Task<AgentResponse> send(AgentRequest request, std::stop_token stop = {});
    // Stores the reply's status, then throws the reply's error.
    Task<AgentResponse> workRequest(AgentRequest request, std::stop_token stop = {});
    // Sets the request's language as send() does; returns its size on the wire.
    static std::size_t encodedSize(AgentRequest& request);
    // For user actions: a failure is logged and shown in the workspace's alert.
    Task<void> perform(AgentRequest request, std::optional<std::string> userFacingError = std::nullopt);

    // The GUI thread's executor, for callers that start this session's requests.
    SerialExecutor& executor() const { return *executor_; }

    // ---- Fields.
    const IndexStatus& status() const { return status_; }
    // Every assignment of status goes here: a changed revision empties the
    // search cache (searchRevisionChanged) before statusChanged.
    void setStatus(IndexStatus status);
    const std::optional<std::string>& connectionError() const { return connectionError_; }
    bool connected() const { return connected_; }
    bool starting() const { return starting_; }
    // The one-line index state of the status bar, library page and tray panel.
    std::string indexTitle() const;
    // A revision came that no search has answered yet; a search answered at
    // the revision it asked at clears it.
    bool searchRevisionNeedsRefresh() const { return searchRevisionNeedsRefresh_; }
    void revisionSearched() { searchRevisionNeedsRefresh_ = false; }

    // For tests and benchmarks: the live connection and the poll's handle.
    const std::shared_ptr<AgentConnection>& connection() const { return connection_; }
    const std::optional<TaskHandle>& pollTask() const { return pollTask_; }

Q_SIGNALS:
    void statusChanged();
    void connectionErrorChanged();
    void connectedChanged();
    void startingChanged();
    // The status's search revision changed: cached answers are stale.
    void searchRevisionChanged();
    // The results on screen no longer answer the index (a poll saw it
    // change, a root went, the model came or went).
    void searchOutdated(bool preservingResults);
    // A poll ended with a status.
    void statusPolled();
    // A poll got no answer; the text is the person's sentence.
    void pollFailed(const std::string& text);
    // The connection in use went away (after connected() turned false).
    void connectionDropped();

private:
    friend class AppStoreProbe;

    void startFailed(const std::string& message);
    void connectionLost(const std::weak_ptr<AgentConnection>& lost);
    Task<void> pollLoop(TaskHandle handle);
    void setConnectionError(std::optional<std::string> text);
    void setConnected(bool value);
    void setStarting(bool value);

    std::shared_ptr<SerialExecutor> executor_;
    std::shared_ptr<AppClock> clock_;
    AgentConnectorOptions connector_;
    SecretStore* secrets_;
    std::string dataFolder_;
    WorkspaceStore& workspace_;
    EnhancedLocalSourcesStore& localSources_;

    IndexStatus status_;
    std::optional<std::string> connectionError_;
    bool connected_ = false;
    bool starting_ = false;
    bool searchRevisionNeedsRefresh_ = false;
    std::shared_ptr<AgentConnection> connection_;
    std::optional<TaskHandle> pollTask_;
};

}  // namespace murnvale::app
