// Connecting an account through the maker's connection service: the service
// check, the browser authorisation with a proof key, the collection pages and
// saving the chosen collections as a new source. Client calls block, so each
// runs on a worker and resumes on the store's executor; none throws to the
// caller, every failure lands in error() or collectionError().
#include "Stores/AppStore.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/ErrorText.h"
#include "Services/Worker.h"
#include "murnvale/connectorcore/ProofKey.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::app {

namespace {

std::string messageOf(std::exception_ptr error) { return localizedDescription(error); }

std::string invalidResponseText() {
    return WorkplaceClientError(WorkplaceClientError::Kind::invalidResponse).errorDescription();
}

}  // namespace

Clock CloudWorkStore::clientClock() const {
    // Expiry is judged on the store's wall clock, from the client's worker thread.
    auto clock = services_.clock;
    auto wall = services_.wallNow;
    return [clock, wall] { return wall ? wall() : clock ? clock->now() : Date::now(); };
}

std::optional<WorkplaceClient> CloudWorkStore::client() const {
    auto url = Url::parse(serviceAddress_);
    if (!url) return std::nullopt;
    try {
        return WorkplaceClient(*url, newTransport(), clientClock());
    } catch (const WorkplaceClientError&) {
        return std::nullopt;
    }
}

std::optional<CloudProviderCapability> CloudWorkStore::capability(const std::string& providerID) const {
    if (!capabilities_) return std::nullopt;
    for (const auto& provider : capabilities_->providers)
        if (provider.providerID == providerID) return provider;
    return std::nullopt;
}

Task<void> CloudWorkStore::configure() {
    if (configuring_) co_return;
    setConfiguring(true);
    capabilities_.reset();
    Q_EMIT changed();
    setError(std::nullopt);
    const auto checked = client();
    if (!checked) {
        setError(WorkplaceClientError(WorkplaceClientError::Kind::invalidService).errorDescription());
        setConfiguring(false);
        co_return;
    }
    const std::string typed = serviceAddress_;
    const bool fromSettings = showServiceSettings_;
    auto asking = runOnWorker([client = *checked] { return client.capabilities(); });
    try {
        WorkplaceCapabilities found = co_await asking;
        capabilities_ = std::move(found);
        Q_EMIT changed();
        if (services_.defaults) services_.defaults->setString(kServiceURLKey, typed);
        setShowServiceSettings(false);
    } catch (...) {
        // A check whose settings were cancelled meanwhile has nobody left to tell.
        if (!fromSettings || showServiceSettings_) setError(messageOf(std::current_exception()));
    }
    setConfiguring(false);
}

Task<void> CloudWorkStore::restore() {
    if (capabilities_ || serviceAddress_.empty()) co_return;
    auto configuring = configure();
    co_await std::move(configuring);
}

void CloudWorkStore::authorize(const WorkProvider& provider, std::optional<std::string> replacing) {
    if (busyProvider_ || !services_.executor) return;
    auto checked = client();
    if (!checked) return;
    const auto offered = capability(provider.id);
    if (!offered || !offered->canAuthorize || !offered->canListCollections || !offered->canSync) return;
    setError(std::nullopt);
    setBusyProvider(provider.id);
    setReplacingSourceID(std::move(replacing));
    TaskHandle handle;
    setAuthorizationTask(handle);
    spawn(*services_.executor, runAuthorization(std::move(*checked), provider, handle));
}

Task<void> CloudWorkStore::runAuthorization(WorkplaceClient client, WorkProvider provider, TaskHandle handle) {
    std::exception_ptr failure;
    bool accepted = false;
    try {
        const ProofKey proof;
        auto asking = runOnWorker([client, id = provider.id, proof, stop = handle.token()] {
            return client.authorize(id, proof, stop);
        });
        const CloudAuthorization authorization = co_await asking;
        if (handle.isCancelled()) throw OperationCancelled();
        const QUrl page(QString::fromStdString(authorization.browserURL.absoluteString()));
        if (!services_.browser || !services_.browser->open(page)) throw MurnvaleError(L10n::string("无法打开授权页面"));
        std::optional<CloudCredential> credential;
        while (authorization.expiresAt.date > wallNow()) {
            if (handle.isCancelled()) throw OperationCancelled();
            auto polling = runOnWorker([client, authorization, proof, stop = handle.token()] {
                return client.authorizationResult(authorization, proof, stop);
            });
            CloudAuthorizationResult result = co_await polling;
            using State = CloudAuthorizationResult::State;
            if (result.state == State::pending) {
                const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(authorization.pollInterval));
                auto pause = services_.clock->sleep(interval, handle.token());
                co_await pause;
                continue;
            }
            if (result.state != State::authorized)
                throw WorkplaceClientError(WorkplaceClientError::Kind::authorizationRequired);
            const auto& c = result.credential;
            if (!c || c->providerID != provider.id || c->connectionID.empty() || c->accessToken.empty() ||
                c->refreshToken.empty() || !(c->expiresAt > wallNow()))
                throw WorkplaceClientError(WorkplaceClientError::Kind::invalidResponse);
            credential = *c;
            break;
        }
        if (!credential) throw WorkplaceClientError(WorkplaceClientError::Kind::authorizationRequired);
        pendingCredential_ = std::move(credential);
        Q_EMIT changed();
        assign(pendingServiceURL_, std::optional<Url>(client.baseURL()));
        assign(collections_, std::vector<WorkCollection>{});
        assign(selection_, std::set<std::string>{});
        assign(collectionsCursor_, std::optional<std::string>{});
        assign(seenCollectionCursors_, std::set<std::string>{});
        setCollectionError(std::nullopt);
        setShowCollections(true);
        accepted = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (accepted) {
        auto loading = loadCollections();
        co_await std::move(loading);
    } else if (!isCancellation(failure) && !handle.isCancelled()) {
        // A request stopped by the cancel fails with the transport's error: still a cancellation.
        setError(messageOf(failure));
    }
    setBusyProvider(std::nullopt);
    if (authorizationTask_ == handle) setAuthorizationTask(std::nullopt);
}

Task<void> CloudWorkStore::loadCollections() {
    if (pendingNativeCredential_) {
        auto direct = loadNativeCollections();
        co_await std::move(direct);
        co_return;
    }
    if (loadingCollections_ || !pendingCredential_ || !pendingServiceURL_) co_return;
    setLoadingCollections(true);
    setCollectionError(std::nullopt);
    std::optional<WorkplaceClient> pageClient;
    try {
        pageClient.emplace(*pendingServiceURL_, newTransport(), clientClock());
    } catch (...) {
        setCollectionError(messageOf(std::current_exception()));
        setLoadingCollections(false);
        co_return;
    }
    auto fetching = runOnWorker([client = *pageClient, credential = *pendingCredential_, cursor = collectionsCursor_] {
        return client.collections(credential, cursor);
    });
    std::optional<CloudCollectionPage> page;
    try {
        page = co_await fetching;
    } catch (...) {
        setCollectionError(messageOf(std::current_exception()));
    }
    if (page) {
        if (page->nextCursor && seenCollectionCursors_.count(*page->nextCursor)) {
            // A cursor met again would page for ever; what was listed stays selectable.
            setCollectionError(invalidResponseText());
        } else {
            if (page->nextCursor) {
                auto seen = seenCollectionCursors_;
                seen.insert(*page->nextCursor);
                assign(seenCollectionCursors_, std::move(seen));
            }
            auto listed = collections_;
            std::set<std::string> ids;
            for (const auto& c : listed) ids.insert(c.id);
            for (auto& c : page->collections)
                if (ids.insert(c.id).second) listed.push_back(std::move(c));
            assign(collections_, std::move(listed));
            assign(collectionsCursor_, page->nextCursor);
        }
    }
    setLoadingCollections(false);
}

void CloudWorkStore::cancelAuthorization() {
    if (authorizationTask_) authorizationTask_->cancel();
    if (!nativeAuthorizationAttempt_) return;
    setNativeAuthorizationAttempt(std::nullopt);
    setAuthorizationTask(std::nullopt);
    setBusyProvider(std::nullopt);
    setNativeBrokerSession(std::nullopt);
    setPendingBrokerSessionID(std::nullopt);
    setRecentBrokerSession(std::nullopt);
    setNativeAuthorizationWait(std::nullopt);
}

Task<std::exception_ptr> CloudWorkStore::registerWorkSource(CloudWorkSource source, Bytes credential,
                                                            AppStore& store) {
    SecretStore* vault = &secrets();
    const std::string id = source.id;
    std::exception_ptr failure;
    auto saving = runOnWorker([vault, bytes = std::move(credential), id] { WorkCredentialVault::save(bytes, id, *vault); });
    try {
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return failure;
    AgentRequest adding = requests::addWorkSource(std::move(source));
    auto sending = store.workRequest(std::move(adding));
    try {
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The agent holds no source for this credential: it must not outlive the refusal.
        auto forgetting = runOnWorker([vault, id] {
            try {
                WorkCredentialVault::remove(id, *vault);
            } catch (...) {
            }
        });
        co_await forgetting;
    }
    co_return failure;
}

Task<void> CloudWorkStore::addSelection(AppStore& store) {
    if (pendingNativeCredential_) {
        auto direct = addNativeSelection(store);
        co_await std::move(direct);
        co_return;
    }
    if (!pendingCredential_ || !pendingServiceURL_ || selection_.empty() || savingSelection_) co_return;
    setSavingSelection(true);
    std::vector<WorkCollection> chosen;
    for (const auto& c : collections_)
        if (selection_.count(c.id)) chosen.push_back(c);
    const CloudCredential credential = *pendingCredential_;
    CloudWorkSource source(uuid::random(), credential.providerID, credential.accountName, *pendingServiceURL_,
                           credential.connectionID, std::move(chosen));
    source.downloadAssets = downloadAssets_;
    std::optional<Bytes> encoded;
    try {
        encoded = Bytes(json::encode(credential));
    } catch (...) {
        setCollectionError(messageOf(std::current_exception()));
        setSavingSelection(false);
        co_return;
    }
    SecretStore* vault = &secrets();
    auto registering = registerWorkSource(source, std::move(*encoded), store);
    std::exception_ptr failure = co_await std::move(registering);
    if (failure) {
        setCollectionError(messageOf(failure));
        setSavingSelection(false);
        co_return;
    }
    setShowCollections(false);
    pendingCredential_.reset();
    Q_EMIT changed();
    assign(pendingServiceURL_, std::optional<Url>{});
    if (replacingSourceID_) {
        const std::string replaced = *replacingSourceID_;
        AgentRequest removal = requests::removeWorkSource(replaced);
        auto removingSource = store.workRequest(std::move(removal));
        try {
            co_await std::move(removingSource);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            setCollectionError(messageOf(failure));
            setSavingSelection(false);
            co_return;
        }
        auto forgetting = runOnWorker([vault, replaced] { WorkCredentialVault::remove(replaced, *vault); });
        try {
            co_await forgetting;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            setCollectionError(messageOf(failure));
            setSavingSelection(false);
            co_return;
        }
        setReplacingSourceID(std::nullopt);
    }
    auto reloading = reload(store);
    co_await std::move(reloading);
    sync(source, store);
    setSavingSelection(false);
}

}  // namespace murnvale::app
