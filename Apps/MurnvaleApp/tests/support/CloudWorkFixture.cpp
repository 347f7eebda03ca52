// The cloud work store's test fixture.
#include "support/CloudWorkFixture.h"

namespace murnvale::app::testing {

CloudWorkFixture::CloudWorkFixture(CloudWorkServices extra) {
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
    services.wallNow = [clock = clock, this] { return clock->now().addingSeconds(wallOffset); };
    services.monotonicNow = [clock = clock] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(clock->now().secondsSinceReferenceDate));
    };
    if (!services.secrets) services.secrets = &vault;
    services.defaults = s.parts.defaults.get();
    services.browser = browser;
    cloud = std::make_unique<CloudWorkStore>(std::move(services));
    CloudWorkStore::Hooks hooks;
    hooks.syncBody = [this](CloudWorkSource source, AppStore&, TaskHandle) -> Task<void> {
        syncCalls.push_back(source.id);
        if (!parkSyncs) co_return;
        Deferred<void> gate;
        parked.push_back(gate);
        co_await gate;
    };
    cloud->setHooks(std::move(hooks));
}

void CloudWorkFixture::advance(std::chrono::nanoseconds by) {
    pumpFor(std::chrono::milliseconds(2));
    clock->advance(by);
    pumpFor(std::chrono::milliseconds(5));
}

void CloudWorkFixture::finishSyncs() {
    auto gates = std::move(parked);
    parked.clear();
    for (auto& gate : gates) gate.resolve();
    pumpUntil([this] { return cloud->syncTasks().empty(); });
}

CloudWorkSource sourceOf(const std::string& id, WorkSourceState state, std::optional<Date> lastSync) {
    CloudWorkSource source(id, "notion", "Notes " + id, *Url::parse("https://svc.test"), "conn-" + id,
                           {WorkCollection("c1", "Collection")});
    source.state = state;
    source.lastSync = lastSync;
    return source;
}

}  // namespace murnvale::app::testing
