// A cloud work store over a connected store and scripted agent, with a
// manual clock of its own (the application store's status poll sleeps on
// the other one), a wall clock that can be set back, a monotonic clock that
// only moves forward (both follow the manual clock), an in-memory vault, a
// recording browser and the connection service on svc.test. Syncs are the
// real runs; while parkSyncs holds, a run with a stored credential waits in
// its first page request until the test lets it go on.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "murnvale/platformmac/MemorySecretStore.h"
#include "support/CloudWorkParts.h"
#include "support/StoreFixture.h"
#include "support/WorkplaceFake.h"

namespace murnvale::app::testing {

class RecordingBrowser final : public UrlOpener {
public:
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return accepts;
    }
    bool reveal(const std::string& path) override {
        revealed.push_back(path);
        return true;
    }
    bool revealFolder(const std::string&) override { return true; }
    bool accepts = true;
    std::vector<QUrl> opened;
    std::vector<std::string> revealed;
};

// The in-memory vault behind a door that can refuse the reads or removals
// of chosen accounts as an unavailable Secret Service does, and counts the
// reads of each account's secret.
class FaultyVault final : public SecretStore {
public:
    explicit FaultyVault(SecretStore& inner) : inner_(inner) {}
    int find(std::string_view service, std::string_view account, std::vector<SecretItem>& items) override;
    int read(const SecretItem& item, Bytes& secret) override;
    int add(std::string_view service, std::string_view account, std::string_view label, const Bytes& secret,
            SecretItem* created) override;
    int update(const SecretItem& item, const Bytes& secret) override { return inner_.update(item, secret); }
    int remove(const SecretItem& item) override;

    void refuseReads(const std::string& account);
    void refuseRemovals(const std::string& account);
    std::size_t reads(const std::string& account) const;

private:
    std::string accountOf(const SecretItem& item) const;
    SecretStore& inner_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> accounts_;  // item reference -> account
    std::set<std::string> unreadable_, unremovable_;
    std::map<std::string, std::size_t> reads_;
};

struct CloudWorkFixture {
    // The agent's list of sources ("workSources"); `answer` may answer any
    // action first; a refused action gets its text; others the standard reply.
    // Declared before the agent, so that they outlive a request it still serves.
    std::vector<CloudWorkSource> agentSources;
    std::map<std::string, std::string> refusals;  // action -> error text
    std::function<std::optional<ScriptedReply>(const AgentRequest&)> answer;
    ConnectedStore s;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Added to the manual clock's time for the wall clock: negative sets it back.
    double wallOffset = 0;
    MemorySecretStore vault;
    // What the store uses: `vault` with faults on chosen accounts.
    FaultyVault faults{vault};
    std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
    std::unique_ptr<CloudWorkStore> cloud;

    WorkplaceFake service;
    // The ids of the sync runs started, in order.
    std::vector<std::string> syncCalls;
    // Page requests wait in the service until finishSyncs().
    std::atomic<bool> parkSyncs = true;

    explicit CloudWorkFixture(CloudWorkServices extra = {});
    // Cancels what still runs and waits for it: no run outlives the store.
    ~CloudWorkFixture();
    // Lets every parked page request go on and waits for every run to end.
    void finishSyncs();
    // Records the runs of `store` (a replacement of `cloud`).
    void watch(CloudWorkStore& store);
    // A service source with a stored credential valid for an hour.
    CloudWorkSource stored(const std::string& id, WorkSourceState state = WorkSourceState::ready);
    CloudCredential credentialOf(const CloudWorkSource& source, double validFor = 3600) const;
    void store(const CloudWorkSource& source, const CloudCredential& credential);
    // Starts a store task and pumps until it ends.
    void run(Task<void> task) { runTask(*s.store, std::move(task)); }
    Date now() const { return clock->now(); }
    // Moves the cloud store's clock and lets what it woke run.
    void advance(std::chrono::nanoseconds by);

private:
    std::vector<TaskHandle> seenRuns_;
};

// Calls `heard` on every `changed` of any part of `store`, while `context` lives.
void onAnyChange(CloudWorkStore& store, QObject* context, std::function<void()> heard);

// A source of the service road.
CloudWorkSource sourceOf(const std::string& id, WorkSourceState state = WorkSourceState::ready,
                         std::optional<Date> lastSync = std::nullopt);

}  // namespace murnvale::app::testing
