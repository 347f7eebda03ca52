// Start-up (the index key, the verified connection, "initialize" and what
// follows), the handling of a lost connection and the one-second status poll.
#include "Stores/AppStore.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudSyncScheduler.h"
#include "Stores/CloudWorkStore.h"

#include <QPointer>

#include <openssl/crypto.h>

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

constexpr const char* kDisconnected = "本地服务已断开，重新连接后即可继续搜索。";

bool sameIssues(const IndexStatus& a, const IndexStatus& b) {
    static const std::map<std::string, std::string> none;
    return a.enhancedSourceIssues.value_or(none) == b.enhancedSourceIssues.value_or(none);
}

// Whether two handles name the same connection, even after it was destroyed.
bool sameConnection(const std::weak_ptr<AgentConnection>& a, const std::shared_ptr<AgentConnection>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::string AppStore::keychainAccount() const {
    std::string folder = services_.dataFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return FilePolicy::hash(folder);
}

Task<void> AppStore::start(bool authorizeKeychain) {
    if (connection_ || starting_) co_return;
    invalidateSearchCache();
    setStarting(true);
    setConnectionError(std::nullopt);

    // The keychain may block; it runs on a worker.
    const std::string account = keychainAccount();
    const std::string agentExecutable = services_.connector.agentExecutable;
    SecretStore* secrets = services_.secrets;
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
        co_return;
    }

    // Finding, checking (folder, user, executable digest) and if need be
    // starting the agent: before any byte, so the key goes only to our agent.
    std::shared_ptr<AgentConnection> connection;
    const AgentConnectorOptions options = services_.connector;
    auto connecting = runOnWorker([options] { return AgentConnection::open(options); });
    try {
        connection = co_await connecting;
    } catch (const std::exception& e) {
        failure = localizedDescription(e);
    }
    if (failure) {
        OPENSSL_cleanse(key.data(), key.size());
        startFailed(*failure);
        co_return;
    }
    QPointer<AppStore> weakStore(this);
    std::weak_ptr<AgentConnection> weakConnection = connection;
    connection->onClose(
        [weakStore, weakConnection] {
            if (weakStore) weakStore->connectionLost(weakConnection);
        },
        services_.executor->lifetime());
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
        co_return;
    }

    setConnected(true);
    setSearchError(std::nullopt);
    AgentRequest activate = requests::activate();
    auto activating = perform(std::move(activate));
    co_await std::move(activating);
    auto polling = refresh();
    co_await std::move(polling);
    search(false, false);
    auto reloading = cloudWork_->list().reload(*this);
    co_await std::move(reloading);
    cloudWork_->scheduler().syncDue(*this);

    // A loop left from a start that lost its connection half-way would keep
    // polling beside the new one.
    if (pollTask_) pollTask_->cancel();
    TaskHandle poll;
    pollTask_ = poll;
    spawn(*services_.executor, pollLoop(poll));

    // The worker holds the downloader itself: the store may be gone before it answers.
    auto checking = runOnWorker([downloader = modelDownload_->sharedDownloader()] { return downloader->installedModel(); });
    auto installed = co_await checking;
    modelDownload_->setInstalledURL(installed);
    if (installed && !status_.semanticReady) spawn(*services_.executor, loadModel(*installed));
    setStarting(false);
}

void AppStore::startFailed(const std::string& message) {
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

void AppStore::connectionLost(const std::weak_ptr<AgentConnection>& lost) {
    if (!sameConnection(lost, connection_)) return;
    setConnected(false);
    connection_.reset();
    if (pollTask_) pollTask_->cancel();
    if (searchTask_) searchTask_->cancel();
    setSearching(false);
    invalidateSearchCache();
    setSearchError(L10n::string(kDisconnected));
}

Task<void> AppStore::pollLoop(TaskHandle handle) {
    while (!handle.isCancelled()) {
        auto pause = services_.clock->sleep(kStatusPollInterval, handle.token());
        try {
            co_await pause;
        } catch (const OperationCancelled&) {
            co_return;
        }
        auto polling = refresh();
        co_await std::move(polling);
    }
}

Task<void> AppStore::refresh() {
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
        setSearchError(L10n::tr(LocalizedText::make("无法获取本地服务状态：", *failure)));
        co_return;
    }
    if (!reply.status) co_return;
    const IndexStatus& next = *reply.status;
    const bool issuesEqual = sameIssues(status_, next);
    const bool revisionsEqual = status_.searchRevision == next.searchRevision;
    const bool research = status_.semanticReady != next.semanticReady ||
                          (status_.running && (!next.running || !issuesEqual)) ||
                          (!status_.running && !issuesEqual) ||
                          (!status_.running && !next.running && (!revisionsEqual || searchRevisionNeedsRefresh_));
    setStatus(next);
    if (research) {
        searchRevisionNeedsRefresh_ = false;
        search(issuesEqual, false);
    }
    cloudWork_->scheduler().syncDue(*this);
}

}  // namespace murnvale::app
