// Connecting an account through the maker's connection service: the service
// check, the browser authorisation with a proof key, the collection pages and
// saving the chosen collections as a new source. Client calls block, so each
// runs on a worker and resumes on the store's executor; none throws to the
// caller, every failure lands in the list's error() or the picker's
// collectionError().
#include "Stores/AgentSession.h"
#include "Stores/CloudSourceActions.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudSyncScheduler.h"
#include "Stores/CloudWorkConnection.h"
#include "Stores/CloudWorkServices.h"
#include "Stores/NativeCollections.h"
#include "Stores/NativeWorkConnection.h"
#include "Stores/PendingConnection.h"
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

// Takes a service address through to a stored source in stages that share state. configure()
// fetches the capabilities, without which authorize() does not start; runAuthorization() opens the
// browser, polls for the outcome and parks the credential in PendingConnection, then asks
// loadCollections() for the first page. addSelection() turns the chosen collections into a source
// and drops the pending credential. When a native credential is pending, those last two hand over
// to the native classes. Busy flags turn away overlapping calls.
std::string messageOf(std::exception_ptr error) { return localizedDescription(error); }

// Takes the text from an error that is built but not thrown, so a bad page reads the same as a bad
// response from the client.
std::string invalidResponseText() {
    return WorkplaceClientError(WorkplaceClientError::Kind::invalidResponse).errorDescription();
}

}  // namespace

CloudWorkConnection::CloudWorkConnection(const CloudWorkContext& context, ConnectionParts parts,
                                         NativeWorkConnection& native, NativeCollections& nativeCollections,
                                         AgentSession& agent)
    : context_(context), parts_(parts), native_(native), nativeCollections_(nativeCollections), agent_(agent) {
    // Written straight to the member, with no signal during construction. Without a saved address
    // it stays empty, and restore() then does nothing.
    if (context_.services().defaults)
        serviceAddress_ = context_.services().defaults->string(kServiceURLKey).value_or("");
}

// Leaves the capabilities alone; clearCapabilities() drops those of an earlier address.
void CloudWorkConnection::setServiceAddress(std::string address) {
    if (replaceIfDifferent(serviceAddress_, std::move(address))) Q_EMIT changed();
}

void CloudWorkConnection::setShowServiceSettings(bool show) {
    if (replaceIfDifferent(showServiceSettings_, show)) Q_EMIT changed();
}

void CloudWorkConnection::cancelServiceSettings() {
    // Lowering the flag also silences a check still under way: configure() looks at it before
    // showing a failure.
    setShowServiceSettings(false);
    parts_.list.setError(std::nullopt);
    const Defaults* defaults = context_.services().defaults;
    setServiceAddress(defaults ? defaults->string(kServiceURLKey).value_or("") : "");
}

void CloudWorkConnection::clearCapabilities() {
    // Tested first because setCapabilities() signals even when nothing changes.
    if (capabilities_) setCapabilities(std::nullopt);
}

void CloudWorkConnection::setCapabilities(std::optional<WorkplaceCapabilities> capabilities) {
    capabilities_ = std::move(capabilities);
    Q_EMIT changed();
}

void CloudWorkConnection::setConfiguring(bool value) {
    if (replaceIfDifferent(configuring_, value)) Q_EMIT changed();
}

// Built anew on each call from the current address. Text that does not parse and an address the
// client refuses both give nullopt; configure() turns that into a message, while authorize() just
// returns.
std::optional<WorkplaceClient> CloudWorkConnection::client() const {
    auto url = Url::parse(serviceAddress_);
    if (!url) return std::nullopt;
    try {
        return WorkplaceClient(*url, context_.newTransport(), context_.clientClock());
    } catch (const WorkplaceClientError&) {
        return std::nullopt;
    }
}

// Returns a copy, which stays valid when a later check replaces the capabilities.
std::optional<CloudProviderCapability> CloudWorkConnection::capability(const std::string& providerID) const {
    if (!capabilities_) return std::nullopt;
    for (const auto& provider : capabilities_->providers)
        if (provider.providerID == providerID) return provider;
    return std::nullopt;
}

Task<void> CloudWorkConnection::configure() {
    if (configuring_) co_return;
    setConfiguring(true);
    // Dropped before the check, so authorize() finds no capability and does not start while the
    // answer is outstanding.
    setCapabilities(std::nullopt);
    parts_.list.setError(std::nullopt);
    const auto checked = client();
    if (!checked) {
        parts_.list.setError(WorkplaceClientError(WorkplaceClientError::Kind::invalidService).errorDescription());
        setConfiguring(false);
        co_return;
    }
    // Both are taken before the await, as the person may edit the address or close the settings
    // while the worker runs. The address saved below is therefore the one that was asked.
    const std::string typed = serviceAddress_;
    const bool fromSettings = showServiceSettings_;
    auto asking = runOnWorker([client = *checked] { return client.capabilities(); });
    try {
        WorkplaceCapabilities found = co_await asking;
        setCapabilities(std::move(found));
        // Saved only after the service has answered, so a failed check leaves the previously saved
        // address in place.
        if (context_.services().defaults) context_.services().defaults->setString(kServiceURLKey, typed);
        setShowServiceSettings(false);
    } catch (...) {
        // A check whose settings were cancelled meanwhile has nobody left to tell.
        if (!fromSettings || showServiceSettings_) parts_.list.setError(messageOf(std::current_exception()));
    }
    setConfiguring(false);
}

// Checks a remembered address once; known capabilities or an empty address make it a no-op.
Task<void> CloudWorkConnection::restore() {
    if (capabilities_ || serviceAddress_.empty()) co_return;
    auto configuring = configure();
    co_await std::move(configuring);
}

void CloudWorkConnection::authorize(const WorkProvider& provider, std::optional<std::string> replacing) {
    if (parts_.pending.busyProvider() || !context_.executor()) return;
    auto checked = client();
    if (!checked) return;
    const auto offered = capability(provider.id);
    // All three abilities are required up front, because the flow goes on from authorising to
    // listing collections and syncing them.
    if (!offered || !offered->canAuthorize || !offered->canListCollections || !offered->canSync) return;
    parts_.list.setError(std::nullopt);
    // Set before the spawn, so a second call is turned away by the test at the top.
    parts_.pending.setBusyProvider(provider.id);
    parts_.pending.setReplacingSourceID(std::move(replacing));
    TaskHandle handle;
    parts_.pending.setAuthorizationTask(handle);
    // The client is moved in, so the whole authorisation keeps the address it began with even if
    // the field is edited.
    spawn(*context_.executor(), runAuthorization(std::move(*checked), provider, handle));
}

// Takes its arguments by value because it outlives authorize(), whose `provider` is only a
// reference.
Task<void> CloudWorkConnection::runAuthorization(WorkplaceClient client, WorkProvider provider, TaskHandle handle) {
    std::exception_ptr failure;
    bool accepted = false;
    try {
        // One proof serves the whole attempt: the opening request and each poll must carry the
        // same one.
        const ProofKey proof;
        auto asking = runOnWorker([client, id = provider.id, proof, stop = handle.token()] {
            return client.authorize(id, proof, stop);
        });
        const CloudAuthorization authorization = co_await asking;
        // The cancel may arrive just as the worker call succeeds; without this test the browser
        // would still open.
        if (handle.isCancelled()) throw OperationCancelled();
        const QUrl page(QString::fromStdString(authorization.browserURL.absoluteString()));
        if (!context_.services().browser || !context_.services().browser->open(page))
            throw MurnvaleError(L10n::string("无法打开授权页面"));
        std::optional<CloudCredential> credential;
        // Bounded by the authorisation's expiry on the store's wall clock. If it passes while the
        // answer is still pending, the loop ends without a credential and the test after it
        // throws.
        while (authorization.expiresAt.date > context_.wallNow()) {
            if (handle.isCancelled()) throw OperationCancelled();
            auto polling = runOnWorker([client, authorization, proof, stop = handle.token()] {
                return client.authorizationResult(authorization, proof, stop);
            });
            CloudAuthorizationResult result = co_await polling;
            using State = CloudAuthorizationResult::State;
            if (result.state == State::pending) {
                // The interval is in seconds and may have a fraction: 1.5 becomes 1,500,000,000
                // ns.
                const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(authorization.pollInterval));
                auto pause = context_.services().clock->sleep(interval, handle.token());
                co_await pause;
                continue;
            }
            // Pending was handled above, so whatever is not authorised ends the attempt instead of
            // being polled again.
            if (result.state != State::authorized)
                throw WorkplaceClientError(WorkplaceClientError::Kind::authorizationRequired);
            const auto& c = result.credential;
            // The credential must belong to the requested provider and be complete, since its
            // connection id goes into the new source. An expiry equal to the present moment is
            // already too late.
            if (!c || c->providerID != provider.id || c->connectionID.empty() || c->accessToken.empty() ||
                c->refreshToken.empty() || !(c->expiresAt > context_.wallNow()))
                throw WorkplaceClientError(WorkplaceClientError::Kind::invalidResponse);
            credential = *c;
            break;
        }
        if (!credential) throw WorkplaceClientError(WorkplaceClientError::Kind::authorizationRequired);
        parts_.pending.setPendingCredential(std::move(credential));
        // Kept beside the credential: paging and saving use this address, not the field, which may
        // be edited meanwhile.
        parts_.pending.setPendingServiceURL(std::optional<Url>(client.baseURL()));
        // Clears what an earlier connection left, so its collections, choice and cursors cannot
        // mix with this one's. The picker is shown only after that.
        parts_.pending.setCollections(std::vector<WorkCollection>{});
        parts_.pending.setSelection(std::set<std::string>{});
        parts_.pending.setCollectionsCursor(std::optional<std::string>{});
        parts_.pending.setSeenCollectionCursors(std::set<std::string>{});
        parts_.pending.setCollectionError(std::nullopt);
        parts_.pending.setShowCollections(true);
        accepted = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs outside the try: a first page that fails is reported in the picker, and the credential
    // stays accepted.
    if (accepted) {
        auto loading = loadCollections();
        co_await std::move(loading);
    } else if (!isCancellation(failure) && !handle.isCancelled()) {
        // A request stopped by the cancel fails with the transport's error: still a cancellation.
        parts_.list.setError(messageOf(failure));
    }
    parts_.pending.setBusyProvider(std::nullopt);
    // Cleared only if it is still this run's handle, so that another authorisation's handle is not
    // lost.
    if (parts_.pending.authorizationTask() == handle) parts_.pending.setAuthorizationTask(std::nullopt);
}

Task<void> CloudWorkConnection::loadCollections() {
    if (parts_.pending.pendingNativeCredential()) {
        auto direct = nativeCollections_.loadNativeCollections();
        co_await std::move(direct);
        co_return;
    }
    if (parts_.pending.loadingCollections() || !parts_.pending.pendingCredential() ||
        !parts_.pending.pendingServiceURL())
        co_return;
    parts_.pending.setLoadingCollections(true);
    parts_.pending.setCollectionError(std::nullopt);
    std::optional<WorkplaceClient> pageClient;
    try {
        pageClient.emplace(*parts_.pending.pendingServiceURL(), context_.newTransport(), context_.clientClock());
    } catch (...) {
        parts_.pending.setCollectionError(messageOf(std::current_exception()));
        parts_.pending.setLoadingCollections(false);
        co_return;
    }
    // The credential and cursor are copied into the job, so the worker does not touch the pending
    // state. An empty cursor asks for the first page.
    auto fetching =
        runOnWorker([client = *pageClient, credential = *parts_.pending.pendingCredential(),
                     cursor = parts_.pending.collectionsCursor()] { return client.collections(credential, cursor); });
    // Stays empty on failure. The stored cursor is then unchanged, so the next call asks for the
    // same page again.
    std::optional<CloudCollectionPage> page;
    try {
        page = co_await fetching;
    } catch (...) {
        parts_.pending.setCollectionError(messageOf(std::current_exception()));
    }
    if (page) {
        // Say page one gives cursor a and page two gives b: both are remembered. If page three
        // gives a again, its collections are not added and the stored cursor stays b.
        if (page->nextCursor && parts_.pending.seenCollectionCursors().count(*page->nextCursor)) {
            // A cursor met again would page for ever; what was listed stays selectable.
            parts_.pending.setCollectionError(invalidResponseText());
        } else {
            if (page->nextCursor) {
                auto seen = parts_.pending.seenCollectionCursors();
                seen.insert(*page->nextCursor);
                parts_.pending.setSeenCollectionCursors(std::move(seen));
            }
            auto listed = parts_.pending.collections();
            std::set<std::string> ids;
            // Seeded with the listed ids, so insert() reports repeats both across pages and within
            // one: 1, 2 listed and 2, 3, 3 arriving give 1, 2, 3.
            for (const auto& c : listed) ids.insert(c.id);
            for (auto& c : page->collections)
                if (ids.insert(c.id).second) listed.push_back(std::move(c));
            parts_.pending.setCollections(std::move(listed));
            parts_.pending.setCollectionsCursor(page->nextCursor);
        }
    }
    parts_.pending.setLoadingCollections(false);
}

// Registers the new source before dropping the one it replaces, so a refused registration leaves
// the old connection untouched.
Task<void> CloudWorkConnection::addSelection() {
    if (parts_.pending.pendingNativeCredential()) {
        auto direct = native_.addNativeSelection();
        co_await std::move(direct);
        co_return;
    }
    if (!parts_.pending.pendingCredential() || !parts_.pending.pendingServiceURL() ||
        parts_.pending.selection().empty() || parts_.pending.savingSelection())
        co_return;
    parts_.pending.setSavingSelection(true);
    std::vector<WorkCollection> chosen;
    // Follows the listed order; a selected id that is not among the listed collections is passed
    // over.
    for (const auto& c : parts_.pending.collections())
        if (parts_.pending.selection().count(c.id)) chosen.push_back(c);
    // Copied, because the pending credential is cleared further down.
    const CloudCredential credential = *parts_.pending.pendingCredential();
    // Gets a fresh random id even when it replaces a source, so both can exist side by side until
    // the old one is removed.
    CloudWorkSource source(uuid::random(), credential.providerID, credential.accountName,
                           *parts_.pending.pendingServiceURL(), credential.connectionID, std::move(chosen));
    source.downloadAssets = parts_.pending.downloadAssets();
    std::optional<Bytes> encoded;
    try {
        encoded = Bytes(json::encode(credential));
    } catch (...) {
        parts_.pending.setCollectionError(messageOf(std::current_exception()));
        parts_.pending.setSavingSelection(false);
        co_return;
    }
    SecretStore* vault = &context_.secrets();
    // Passes a copy of `source`, which is still needed for the sync at the end.
    auto registering = parts_.actions.add(source, std::move(*encoded));
    std::exception_ptr failure = co_await std::move(registering);
    // The picker stays open with its credential and choice, so the person can try again.
    if (failure) {
        parts_.pending.setCollectionError(messageOf(failure));
        parts_.pending.setSavingSelection(false);
        co_return;
    }
    parts_.pending.setShowCollections(false);
    // The source exists from here on. With the credential gone, another call returns at the guard
    // and cannot add it twice.
    parts_.pending.setPendingCredential(std::nullopt);
    parts_.pending.setPendingServiceURL(std::optional<Url>{});
    if (parts_.pending.replacingSourceID()) {
        const std::string replaced = *parts_.pending.replacingSourceID();
        AgentRequest removal = requests::removeWorkSource(replaced);
        auto removingSource = agent_.workRequest(std::move(removal));
        try {
            co_await std::move(removingSource);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            parts_.pending.setCollectionError(messageOf(failure));
            parts_.pending.setSavingSelection(false);
            co_return;
        }
        // Deleted only after the agent has dropped the old source; had the agent refused, that
        // source would still need its credential.
        auto forgetting = runOnWorker([vault, replaced] { WorkCredentialVault::remove(replaced, *vault); });
        try {
            co_await forgetting;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            parts_.pending.setCollectionError(messageOf(failure));
            parts_.pending.setSavingSelection(false);
            co_return;
        }
        parts_.pending.setReplacingSourceID(std::nullopt);
    }
    // The list is read again before the sync begins, so the new source can be in it when the run
    // starts.
    auto reloading = parts_.list.reload();
    co_await std::move(reloading);
    parts_.scheduler.sync(source);
    parts_.pending.setSavingSelection(false);
}

}  // namespace murnvale::app
