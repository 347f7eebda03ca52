// Opening the session (the index key, the verified connection,
// "initialize"), the handling of a lost connection and the one-second status
// poll.
#include "Stores/AgentSession.h"

#include <QPointer>

#include <openssl/crypto.h>

#include "Services/AppClock.h"
#include "Services/Worker.h"
#include "Stores/ErrorText.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/KeychainInteraction.h"
#include "murnvale/platformmac/SecureKey.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::app {

namespace {

bool sameIssues(const IndexStatus& a, const IndexStatus& b) {
    static const std::map<std::string, std::string> none;
    return a.enhancedSourceIssues.value_or(none) == b.enhancedSourceIssues.value_or(none);
}

// Whether two handles name the same connection, even after it was destroyed.
bool sameConnection(const std::weak_ptr<AgentConnection>& a, const std::shared_ptr<AgentConnection>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::string AgentSession::keychainAccount() const {
    std::string folder = dataFolder_;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return FilePolicy::hash(folder);
}

Task<bool> AgentSession::open(bool authorizeKeychain) {
    setStarting(true);
    setConnectionError(std::nullopt);

    // The keychain may block; it runs on a worker.
    const std::string account = keychainAccount();
    const std::string agentExecutable = connector_.agentExecutable;
    SecretStore* secrets = secrets_;
    Bytes key;
    std::optional<std::string> failure;
    // Named, never a temporary inside co_await: GCC 12 destroys such temporaries twice.
    // Provisioning looks the item up too, so it runs under the same setting:
    // without authorisation a locked keyring fails rather than prompts.
    auto keying = runOnWorker([account, agentExecutable, secrets, authorizeKeychain] {
        return KeychainInteraction::perform(*secrets, authorizeKeychain, [&] {
            SecureKey::provision(account, agentExecutable, *secrets);
            return SecureKey::load(account, false, authorizeKeychain, *secrets);
        });
    });
    try {
        key = co_await keying;
    } catch (const std::exception& e) {
        failure = localizedDescription(e);
    }
    if (failure) {
        startFailed(*failure);
        co_return false;
    }

    // Finding, checking (folder, user, executable digest) and if need be
    // starting the agent: before any byte, so the key goes only to our agent.
    std::shared_ptr<AgentConnection> connection;
    const AgentConnectorOptions options = connector_;
    auto connecting = runOnWorker([options] { return AgentConnection::open(options); });
    try {
        connection = co_await connecting;
    } catch (const std::exception& e) {
        failure = localizedDescription(e);
    }
    if (failure) {
        OPENSSL_cleanse(key.data(), key.size());
        startFailed(*failure);
        co_return false;
    }
    QPointer<AgentSession> weakSession(this);
    std::weak_ptr<AgentConnection> weakConnection = connection;
    connection->onClose(
        [weakSession, weakConnection] {
            if (weakSession) weakSession->connectionLost(weakConnection);
        },
        executor_->lifetime());
    connection_ = connection;

    AgentRequest initialize = requests::initialize(key);
    OPENSSL_cleanse(key.data(), key.size());
    auto initializing = send(std::move(initialize));
    try {
        AgentResponse reply = co_await std::move(initializing);
        if (reply.error) failure = MurnvaleError(*reply.error).description();
    } catch (const std::exception& e) {
        failure = localizedDescription(e);
    }
    if (failure) {
        startFailed(*failure);
        co_return false;
    }

    setConnected(true);
    co_return true;
}

void AgentSession::startPolling() {
    // A loop left from a start that lost its connection half-way would keep
    // polling beside the new one.
    if (pollTask_) pollTask_->cancel();
    TaskHandle poll;
    pollTask_ = poll;
    spawn(*executor_, pollLoop(poll));
}

void AgentSession::startFailed(const std::string& message) {
    setConnected(false);
    if (connection_) {
        // Ended on purpose: not a loss.
        connection_->onClose({});
        connection_->close();
        connection_.reset();
    }
    setConnectionError(message);
    setStarting(false);
}

void AgentSession::connectionLost(const std::weak_ptr<AgentConnection>& lost) {
    if (!sameConnection(lost, connection_)) return;
    setConnected(false);
    connection_.reset();
    if (pollTask_) pollTask_->cancel();
    Q_EMIT connectionDropped();
}

Task<void> AgentSession::pollLoop(TaskHandle handle) {
    while (!handle.isCancelled()) {
        auto pause = clock_->sleep(kStatusPollInterval, handle.token());
        try {
            co_await pause;
        } catch (const OperationCancelled&) {
            co_return;
        }
        auto polling = refresh();
        co_await std::move(polling);
    }
}

Task<void> AgentSession::refresh() {
    if (!connected_) co_return;
    AgentResponse reply;
    std::optional<std::string> failure;
    AgentRequest statusRequest = requests::status();
    auto sending = send(std::move(statusRequest));
    try {
        reply = co_await std::move(sending);
    } catch (const std::exception& e) {
        failure = localizedDescription(e);
    }
    if (failure) {
        Q_EMIT pollFailed(L10n::tr(LocalizedText::make("无法获取本地服务状态：", *failure)));
        co_return;
    }
    if (!reply.status) co_return;
    const IndexStatus& next = *reply.status;
    const bool issuesEqual = sameIssues(status_, next);
    const bool revisionsEqual = status_.searchRevision == next.searchRevision;
    const bool research = status_.semanticReady != next.semanticReady ||
                          (status_.running && (!next.running || !issuesEqual)) || (!status_.running && !issuesEqual) ||
                          (!status_.running && !next.running && (!revisionsEqual || searchRevisionNeedsRefresh_));
    setStatus(next);
    if (research) {
        searchRevisionNeedsRefresh_ = false;
        Q_EMIT searchOutdated(issuesEqual);
    }
    Q_EMIT statusPolled();
}

}  // namespace murnvale::app
