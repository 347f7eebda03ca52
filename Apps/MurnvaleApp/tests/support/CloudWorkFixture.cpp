// The cloud work store's test fixture.
#include "support/CloudWorkFixture.h"
#include "Stores/NativeAuthorization.h"
#include "Stores/NativeCollections.h"

#include <algorithm>

#include "murnvale/platformmac/CredentialVault.h"

namespace murnvale::app::testing {

// Runs a real cloud work store on faked surroundings whose faults, clocks and syncs a test can
// steer. The constructor scripts the agent, fills the services the caller left empty, builds the
// store over them and has the connection service park "changes" requests while parkSyncs holds.
// Secret calls pass through the faulty vault: find notes the account of each item reference,
// because later reads and removals carry only the item, yet faults are set by account. A test then
// moves time with advance and ends runs with finishSyncs.
int FaultyVault::find(std::string_view service, std::string_view account, std::vector<SecretItem>& items) {
    const int status = inner_.find(service, account, items);
    std::lock_guard lock(mutex_);
    // Done whatever status came back; a reference seen again takes the account of the latest find.
    for (const auto& item : items) accounts_[item.reference] = std::string(account);
    return status;
}

int FaultyVault::read(const SecretItem& item, Bytes& secret) {
    // Looked up before the block below, because accountOf locks mutex_ itself and a std::mutex
    // can't be locked twice by one thread. An item no find has returned counts under the empty
    // account.
    const std::string account = accountOf(item);
    {
        std::lock_guard lock(mutex_);
        // Counted before the refusal is checked, so a refused account read twice still gives
        // reads() == 2.
        ++reads_[account];
        if (unreadable_.count(account)) return SecretStatus::notAvailable;
    }
    return inner_.read(item, secret);
}

// The new item isn't entered in accounts_: faults set for its account reach it only once a find
// has returned it.
int FaultyVault::add(std::string_view service, std::string_view account, std::string_view label, const Bytes& secret,
                     SecretItem* created) {
    return inner_.add(service, account, label, secret, created);
}

int FaultyVault::remove(const SecretItem& item) {
    if (unremovable_.count(accountOf(item))) return SecretStatus::notAvailable;
    return inner_.remove(item);
}

void FaultyVault::refuseReads(const std::string& account) {
    std::lock_guard lock(mutex_);
    unreadable_.insert(account);
}

void FaultyVault::refuseRemovals(const std::string& account) {
    std::lock_guard lock(mutex_);
    unremovable_.insert(account);
}

std::size_t FaultyVault::reads(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = reads_.find(account);
    return it == reads_.end() ? 0 : it->second;
}

std::string FaultyVault::accountOf(const SecretItem& item) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(item.reference);
    return it == accounts_.end() ? std::string() : it->second;
}

CloudWorkFixture::CloudWorkFixture(CloudWorkServices extra) {
    // The first match wins: `answer`, then a refusal, then agentSources, then the standard reply.
    // An `answer` that returns nothing falls through, so a test can take over one action and leave
    // the rest alone.
    s.agent.setScript([this](const AgentRequest& r) -> ScriptedReply {
        if (answer)
            if (auto given = answer(r)) return *given;
        if (auto refused = refusals.find(r.action); refused != refusals.end()) {
            AgentResponse reply = s.agent.standardReply(r);
            reply.error = refused->second;
            return reply;
        }
        if (r.action == "workSources") {
            AgentResponse reply = s.agent.standardReply(r);
            reply.workSources = agentSources;
            return reply;
        }
        return s.agent.standardReply(r);
    });
    s.connect();
    CloudWorkServices services = std::move(extra);
    services.executor = s.store->services().executor;
    services.clock = clock;
    // wallOffset is read on each call, so a test can change it while the store runs. At -60 the
    // wall clock is a minute behind, while monotonicNow below doesn't move.
    services.wallNow = [clock = clock, this] { return clock->now().addingSeconds(wallOffset); };
    services.monotonicNow = [clock = clock] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(clock->now().secondsSinceReferenceDate));
    };
    if (!services.secrets) services.secrets = &faults;
    services.defaults = s.parts.defaults.get();
    services.browser = browser;
    if (!services.transport) services.transport = service.transports();
    cloud = std::make_unique<CloudWorkStore>(std::move(services), s.store->agent(), s.store->searchStore());
    watch(*cloud);
    // The service tells time as the store's wallNow does, so one change of wallOffset shifts both
    // sides.
    service.setNow([clock = clock, this] { return clock->now().addingSeconds(wallOffset); });
    service.setHoldRule([this](const std::string& path) { return parkSyncs && path == "changes"; });
}

CloudWorkFixture::~CloudWorkFixture() {
    // Cleared before the release, so that a page request arriving later isn't parked again. The
    // runs must end here: `service` is declared after `cloud` and is therefore destroyed before
    // it.
    parkSyncs = false;
    service.release();
    if (!cloud) return;
    cloud->cancelAll();
    pumpUntil([this] { return cloud->scheduler().syncTasks().empty(); }, std::chrono::seconds(30));
}

void CloudWorkFixture::watch(CloudWorkStore& store) {
    auto& scheduler = store.scheduler();
    // `changed` also fires for runs already recorded, so the handles tell them apart: two signals
    // during one run of "a" add "a" once, a new handle for "a" adds it again. With the scheduler
    // as context, the connection ends with it.
    QObject::connect(&scheduler, &CloudSyncScheduler::changed, &scheduler, [this, &scheduler] {
        for (const auto& [id, handle] : scheduler.syncTasks()) {
            if (std::find(seenRuns_.begin(), seenRuns_.end(), handle) != seenRuns_.end()) continue;
            seenRuns_.push_back(handle);
            syncCalls.push_back(id);
        }
    });
}

void onAnyChange(CloudWorkStore& store, QObject* context, std::function<void()> heard) {
    QObject::connect(&store.list(), &CloudSourceList::changed, context, heard);
    QObject::connect(&store.runs(), &CloudSyncRun::changed, context, heard);
    QObject::connect(&store.scheduler(), &CloudSyncScheduler::changed, context, heard);
    QObject::connect(&store.pending(), &PendingConnection::changed, context, heard);
    QObject::connect(&store.service(), &CloudWorkConnection::changed, context, heard);
    QObject::connect(&store.nativeAuthorization(), &NativeAuthorization::changed, context, heard);
    QObject::connect(&store.nativeCollections(), &NativeCollections::changed, context, heard);
}

// Expiry counts from the shifted wall clock: validFor 3600 with wallOffset -60 ends 3540 seconds
// after the manual clock's now. A negative validFor gives a credential that has already expired.
CloudCredential CloudWorkFixture::credentialOf(const CloudWorkSource& source, double validFor) const {
    return CloudCredential{source.connectionID, source.providerID, source.name, "access-1", "refresh-1",
                           now().addingSeconds(wallOffset + validFor)};
}

// Goes to `vault` itself, not through `faults`, so setting up a credential adds nothing to the
// read counts.
void CloudWorkFixture::store(const CloudWorkSource& source, const CloudCredential& credential) {
    WorkCredentialVault::save(Bytes(json::encode(credential)), source.id, vault);
}

CloudWorkSource CloudWorkFixture::stored(const std::string& id, WorkSourceState state) {
    CloudWorkSource source = sourceOf(id, state);
    store(source, credentialOf(source));
    return source;
}

void CloudWorkFixture::advance(std::chrono::nanoseconds by) {
    // Lets pending work reach its sleep first; a sleep begun after the move would miss it.
    pumpFor(std::chrono::milliseconds(2));
    clock->advance(by);
    pumpFor(std::chrono::milliseconds(5));
}

// parkSyncs stays as it was, so runs started after this park again.
void CloudWorkFixture::finishSyncs() {
    // A run may reach the service only after a release: let each one go as it comes.
    pumpUntil([this] {
        service.release();
        return cloud->scheduler().syncTasks().empty();
    });
}

CloudWorkSource sourceOf(const std::string& id, WorkSourceState state, std::optional<Date> lastSync) {
    CloudWorkSource source(id, "notion", "Notes " + id, *Url::parse("https://svc.test"), "conn-" + id,
                           {WorkCollection("c1", "Collection")});
    source.state = state;
    source.lastSync = lastSync;
    return source;
}

}  // namespace murnvale::app::testing
