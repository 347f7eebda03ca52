// A service source synced into the real test agent (word-hash runtime, a
// temporary data home): three pages, the middle one too large to travel
// inline, and one attachment, from the connection service on svc.test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Stores/AgentSession.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "support/RealAgent.h"
#include "support/StoreFixture.h"
#include "support/WorkplaceFake.h"
#include "support/CloudWorkParts.h"

namespace murnvale::app::testing {
namespace {

namespace fs = std::filesystem;

// Each text becomes one chunk, so the length of `texts` sets the chunk count. Every item lands in
// collection "c1", the one collection the source below declares, at revision "v1".
CloudWorkItem itemOf(const std::string& id, std::vector<std::string> texts) {
    std::vector<ParsedChunk> chunks;
    for (auto& text : texts) {
        ParsedChunk chunk;
        chunk.text = std::move(text);
        chunks.push_back(std::move(chunk));
    }
    return CloudWorkItem(id, "c1", "Page " + id, WorkContentKind::page, "v1", std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, WorkContentAvailability::content, std::move(chunks));
}

// Sends one request through the store's agent session and hands back the reply. `reply` is a local
// written through a pointer, so this relies on runTask finishing the coroutine before it returns.
AgentResponse request(AppStore& store, AgentRequest r) {
    AgentResponse reply;
    // The lambda captures nothing on purpose: parameters are kept in the coroutine frame, whereas
    // captures would stay in the lambda object and be lost if that went first.
    auto asking = [](AppStore& s, AgentRequest q, AgentResponse* out) -> Task<void> {
        auto sending = s.agent().workRequest(std::move(q));
        *out = co_await std::move(sending);
    };
    runTask(store, asking(store, std::move(r), &reply));
    return reply;
}

TEST(CloudWorkSyncWithAgent, ThreePagesTheMiddleOneAsAFileAndAnAttachment) {
    StoreParts parts;
    // Declared ahead of the store, so it is destroyed after it.
    const AgentFolders folders(parts.folder.path());
    auto services = parts.services(testAgentConnector());
    services.dataFolder = agentDataFolder();
    AppStore store(std::move(services));
    runTask(store, store.start(false));
    ASSERT_TRUE(store.agent().connected()) << store.agent().connectionError().value_or("");

    WorkplaceFake service;
    CloudWorkServices cloudServices;
    cloudServices.executor = store.services().executor;
    cloudServices.clock = parts.clock;
    // Token expiry is set from the real date below, so the wall time has to be real too, although
    // the clock is the fixture's.
    cloudServices.wallNow = [] { return Date::now(); };
    cloudServices.secrets = &parts.secrets;
    cloudServices.defaults = parts.defaults.get();
    cloudServices.transport = service.transports();
    // Built from the store's agent session and search store, so it is declared after the store and
    // goes away before it.
    CloudWorkStore cloud(std::move(cloudServices), store.agent(), store.searchStore());

    CloudWorkSource added("svc-1", "notion", "Team Notes", *Url::parse("https://svc.test"), "conn-1",
                          {WorkCollection("c1", "Notes")});
    added.execution = ConnectorExecution::service;
    added.downloadAssets = true;
    AgentRequest adding(AgentAction::addWorkSource);
    adding.workSource = added;
    // The source goes straight to the agent, behind the cloud store's back; its list knows nothing
    // of it until the reload that follows.
    ASSERT_FALSE(request(store, adding).error);
    runTask(store, cloud.list().reload());
    ASSERT_EQ(cloud.list().sources().size(), 1u);
    // A copy, so that changes the sync makes to the list cannot reach it.
    const CloudWorkSource source = cloud.list().sources()[0];
    // Filed under the id the agent listed, in the same vault `cloudServices.secrets` points to.
    // The expiry lies 3600 seconds ahead, so the access token is still current during the sync.
    WorkCredentialVault::save(Bytes(json::encode(CloudCredential{"conn-1", "notion", "Team Notes", "access-1",
                                                                 "refresh-1", Date::now().addingSeconds(3600)})),
                              source.id, parts.secrets);

    // Page 2: 100 items of two 32 KiB chunks, some 6.5 MiB encoded.
    std::vector<CloudWorkItem> bulky;
    // Each item has one chunk of 32768 equal letters and a short one such as "harbour 7", which
    // makes 3,276,800 letters in the page before encoding. The letter is 'a' + i % 26: i = 25
    // gives z and i = 26 starts again at a.
    for (int i = 0; i < 100; ++i)
        bulky.push_back(itemOf("bulk-" + std::to_string(i), {std::string(32768, 'a' + i % 26), "harbour " + std::to_string(i)}));
    const std::string attachment = "Minutes of the lighthouse keepers' meeting.";
    auto withAsset = itemOf("minutes", {"lighthouse minutes"});
    // Size and digest come from the very string onAsset returns, so the announced and the
    // delivered attachment agree.
    withAsset.asset = CloudWorkAsset("att-1", "minutes.txt", static_cast<std::int64_t>(attachment.size()),
                                     Sha256::hexDigestOf(attachment));
    // The cursor chooses the page: none gives page 1 and "svc-p1", that gives page 2 and "svc-p2",
    // and anything else gives the last page, whose false ends the chain.
    service.onChanges([&](const json::Value& body) {
        const auto cursor = body.find("cursor");
        const std::string at = cursor != body.end() && cursor->is_string() ? cursor->get<std::string>() : "";
        if (at.empty()) return WorkplaceFake::page(body, std::string("svc-p1"), true, {itemOf("first", {"tide tables"}), withAsset});
        if (at == "svc-p1") return WorkplaceFake::page(body, std::string("svc-p2"), true, bulky, {"first"});
        return WorkplaceFake::page(body, std::string("svc-p3"), false, {itemOf("last", {"dusk lamp"})});
    });
    service.onAsset([&](const json::Value&) {
        testsupport::Reply reply;
        reply.body = attachment;
        return reply;
    });

    // The sync runs on after this call; an empty task list is the only sign of its end, and it
    // says nothing of success, hence the checks on counts and state.
    cloud.scheduler().sync(source);
    ASSERT_TRUE(pumpUntil([&] { return cloud.scheduler().syncTasks().empty(); }, std::chrono::seconds(120)));
    EXPECT_EQ(service.count("changes"), 3u);
    EXPECT_EQ(service.count("assets/content"), 1u);

    const auto listed = request(store, AgentRequest(AgentAction::workSources));
    ASSERT_TRUE(listed.workSources);
    ASSERT_EQ(listed.workSources->size(), 1u);
    const CloudWorkSource& after = listed.workSources->front();
    EXPECT_EQ(after.state, WorkSourceState::ready);
    // The cursor of the last page, so the agent holds the position after all three pages.
    EXPECT_EQ(after.cursor, "svc-p3");
    EXPECT_TRUE(after.lastSync);
    EXPECT_FALSE(after.lastError);

    AgentRequest inventory(AgentAction::workInventory);
    inventory.id = source.id;
    const auto items = request(store, inventory);
    ASSERT_TRUE(items.workItems);
    // 2 items on page 1, 100 on page 2 and 1 on page 3 make 103; the deletion of "first" leaves
    // 102.
    EXPECT_EQ(items.workItems->size(), 102u) << "page 1's first item deleted by page 2";
    AgentRequest missing(AgentAction::workAssets);
    missing.id = source.id;
    const auto assets = request(store, missing);
    // A reply without a list and one with an empty list both pass.
    EXPECT_TRUE(!assets.workItems || assets.workItems->empty());

    // Nothing of the hand-over is left behind.
    const fs::path handOver = parts.folder.path() / "cache" / "murnvale";
    if (fs::exists(handOver))
        for (const auto& e : fs::directory_iterator(handOver)) {
            const std::string name = e.path().filename().string();
            // Searching backwards from position 0 can match only at the start, so the result is 0
            // just for names with that prefix.
            EXPECT_NE(name.rfind("work-page-", 0), 0u) << name;
            EXPECT_NE(name.rfind("work-asset-", 0), 0u) << name;
        }
}

}  // namespace
}  // namespace murnvale::app::testing
