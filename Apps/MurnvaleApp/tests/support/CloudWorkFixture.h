// A cloud work store over a connected store and scripted agent, with a
// manual clock of its own (the application store's status poll sleeps on
// the other one), a wall clock that can be set back, a monotonic clock that
// only moves forward (both follow the manual clock), an in-memory vault, a
// recording browser (the services given may bring another vault and
// transports) and a sync body that parks until the test lets it end.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Stores/CloudWorkStore.h"
#include "murnvale/platformmac/MemorySecretStore.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {

class RecordingBrowser final : public UrlOpener {
public:
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return accepts;
    }
    void reveal(const std::string& path) override { revealed.push_back(path); }
    void revealFolder(const std::string&) override {}
    bool accepts = true;
    std::vector<QUrl> opened;
    std::vector<std::string> revealed;
};

struct CloudWorkFixture {
    ConnectedStore s;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Added to the manual clock's time for the wall clock: negative sets it back.
    double wallOffset = 0;
    MemorySecretStore vault;
    std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
    std::unique_ptr<CloudWorkStore> cloud;

    // The sync body's calls, and the bodies still parked.
    std::vector<std::string> syncCalls;
    std::vector<Deferred<void>> parked;
    bool parkSyncs = true;

    // The agent's list of sources ("workSources"); `answer` may answer any
    // action first; a refused action gets its text; others the standard reply.
    std::vector<CloudWorkSource> agentSources;
    std::map<std::string, std::string> refusals;  // action -> error text
    std::function<std::optional<ScriptedReply>(const AgentRequest&)> answer;

    explicit CloudWorkFixture(CloudWorkServices extra = {});
    // Ends every parked sync body.
    void finishSyncs();
    // Starts a store task and pumps until it ends.
    void run(Task<void> task) { runTask(*s.store, std::move(task)); }
    Date now() const { return clock->now(); }
    // Moves the cloud store's clock and lets what it woke run.
    void advance(std::chrono::nanoseconds by);
};

// A source of the service road.
CloudWorkSource sourceOf(const std::string& id, WorkSourceState state = WorkSourceState::ready,
                         std::optional<Date> lastSync = std::nullopt);

}  // namespace murnvale::app::testing
