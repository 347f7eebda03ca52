// Start-up against the scripted agent: the order of the first requests, the
// key that travels, failures of each kind and reconnecting after a loss.
#include <gtest/gtest.h>

#include "Stores/AgentSession.h"
#include "Stores/SearchStore.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/SecureKey.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

constexpr const char* kLossText = "本地服务已断开，重新连接后即可继续搜索。";

TEST(AppStoreStart, TwoConcurrentStartsInitializeOnceThenActivateStatusAndSources) {
    ConnectedStore s(false);
    // Both starts are launched before the test pumps either to its end, so the second meets the
    // first under way. The exact list of actions below leaves no room for a repeated step.
    auto first = start(s.store->executor(), s.store->start(false));
    auto second = start(s.store->executor(), s.store->start(false));
    ASSERT_TRUE(pumpUntil([&] { return first.isReady() && second.isReady(); }));
    EXPECT_EQ(s.agent.actions(), (std::vector<std::string>{"initialize", "activate", "status", "workSources"}));
    const auto initialize = s.agent.requests().front();
    // The key travels in the first request, before activate, and has the full length of a stored
    // key.
    ASSERT_TRUE(initialize.bootstrapKey);
    EXPECT_EQ(initialize.bootstrapKey->size(), SecureKey::kKeyLength);
    EXPECT_TRUE(s.store->agent().connected());
    EXPECT_FALSE(s.store->agent().starting());
    EXPECT_FALSE(s.store->agent().connectionError());
    EXPECT_TRUE(s.store->agent().pollTask());

    // Connected: a further start returns at once and sends nothing.
    s.connect();
    // The counts are still those of the first start, so the further one neither opened a
    // connection nor initialized again.
    EXPECT_EQ(s.agent.count("initialize"), 1u);
    EXPECT_EQ(s.agent.connectionsAccepted(), 1u);
}

TEST(AppStoreStart, InitializeErrorEndsTheStartQuietly) {
    ConnectedStore s(false);
    s.agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
        if (r.action == "initialize") return AgentResponse(std::nullopt, std::nullopt, "索引已被另一个代理使用");
        return s.agent.standardReply(r);
    });
    s.connect();
    EXPECT_EQ(s.store->agent().connectionError(), "索引已被另一个代理使用");
    EXPECT_FALSE(s.store->agent().connection());
    EXPECT_FALSE(s.store->agent().connected());
    EXPECT_FALSE(s.store->agent().starting());
    // Leaves time for the closing of the connection to be noticed; were it treated as a loss, the
    // loss text would now be in the search error.
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(s.store->searchStore().searchError()) << "the quiet close is no loss";
    // The refusal stops the sequence at its first step: activate, status and workSources are not
    // sent.
    EXPECT_EQ(s.agent.actions(), std::vector<std::string>{"initialize"});
}

TEST(AppStoreStart, LockedKeyringFailsWithoutAPromptAndLoadsOnceAllowed) {
    ConnectedStore s(false);
    // The key exists, as after an earlier run, and the keyring is locked.
    const std::string account = FilePolicy::hash(s.store->services().dataFolder);
    // The key is stored under a hash of the data folder, the name the store must look under too;
    // otherwise the later comparison with the existing key would fail.
    SecureKey::provision(account, "", s.parts.secrets);
    const auto key = s.parts.secrets.secrets(SecureKey::kService, account);
    ASSERT_EQ(key.size(), 1u);
    s.parts.secrets.setLocked(true);

    // The argument says whether the keyring may ask the user. With false the locked keyring ends
    // the start with an error and the prompt count stays at 0.
    s.connect(false);
    ASSERT_TRUE(s.store->agent().connectionError());
    // The keyring's state and what to do, not its status number.
    EXPECT_EQ(*s.store->agent().connectionError(),
              L10n::string("索引密钥暂不可用：系统密钥环已锁定。请解锁密钥环，然后点击侧栏的“重新连接”。已有索引不会被覆盖。"));
    EXPECT_EQ(s.parts.secrets.prompts(), 0);
    EXPECT_EQ(s.agent.connectionsAccepted(), 0u) << "no connection without a key";

    s.connect(true);
    EXPECT_TRUE(s.store->agent().connected());
    EXPECT_FALSE(s.store->agent().connectionError()) << *s.store->agent().connectionError();
    ASSERT_EQ(s.agent.count("initialize"), 1u);
    // A fresh key here would not fit an index made with the old one, so the key sent must equal
    // the one provisioned above.
    EXPECT_EQ(*s.agent.requests().front().bootstrapKey, key.front()) << "the existing key, not a new one";
}

TEST(AppStoreStart, ListenerOfAnotherExecutableReceivesNoByte) {
    ScriptedAgent agent;
    StoreParts parts;
    auto options = agent.options();
    // The options now expect a different executable from the one that is listening, while the
    // address still leads to the scripted agent.
    options.agentExecutable = std::string(MURNVALE_AGENT_BINARY_DIR) + "/MurnvaleAgentTest";
    AppStore store(parts.services(options));
    runTask(store, store.start(false));
    EXPECT_EQ(store.agent().connectionError(), "索引代理尚未连接");
    EXPECT_FALSE(store.agent().connected());
    // A request could arrive after the start has ended, so the test waits a little before it looks
    // for one.
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(agent.requests().empty());
}

TEST(AppStoreStart, LossStopsPollingAndAReconnectPollsOnce) {
    ConnectedStore s;
    s.agent.clearRequests();
    s.advancePoll();
    ASSERT_TRUE(s.waitFor("status", 1));

    s.agent.dropClients();
    ASSERT_TRUE(pumpUntil([&] { return !s.store->agent().connected(); }));
    EXPECT_EQ(s.store->searchStore().searchError(), kLossText);
    EXPECT_FALSE(s.store->agent().connection());
    s.agent.clearRequests();
    // Three seconds pass, enough for three polls if the loop were still running, and then a
    // refresh is asked for directly; neither may send anything.
    for (int i = 0; i < 3; ++i) s.advance(std::chrono::seconds(1));
    runTask(*s.store, s.store->agent().refresh());
    EXPECT_TRUE(s.agent.requests().empty()) << "no poll after the loss";

    s.connect(true);
    EXPECT_TRUE(s.store->agent().connected());
    EXPECT_FALSE(s.store->searchStore().searchError());
    s.agent.clearRequests();
    // Each poll is awaited before the clock moves on, so the expected count rises 1, 2, 3 and no
    // two polls can merge into one.
    for (int i = 0; i < 3; ++i) {
        s.advancePoll();
        ASSERT_TRUE(s.waitFor("status", static_cast<std::size_t>(i + 1)));
    }
    pumpFor(std::chrono::milliseconds(50));
    // A loop left over from before the loss would poll beside the new one and push the count above
    // 3.
    EXPECT_EQ(s.agent.count("status"), 3u);
}

TEST(AppStoreStart, LossDuringStartLeavesOnePollLoopAfterTheReconnect) {
    ConnectedStore s(false);
    std::atomic<bool> holdSources{true};
    s.agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
        // Only the last request of the start is held, so the loss strikes after initialize,
        // activate and status have been answered.
        if (r.action == "workSources" && holdSources.load()) return Hold{};
        return s.agent.standardReply(r);
    });
    auto starting = start(s.store->executor(), s.store->start(false));
    ASSERT_TRUE(s.waitFor("workSources"));
    // Released before the drop, so that the reconnect's own workSources request is answered and
    // its start can finish.
    holdSources.store(false);
    s.agent.dropClients();
    ASSERT_TRUE(pumpUntil([&] { return starting.isReady(); }));
    EXPECT_FALSE(s.store->agent().connected());

    s.connect(true);
    ASSERT_TRUE(s.store->agent().connected());
    s.agent.clearRequests();
    for (int i = 0; i < 4; ++i) {
        s.advancePoll();
        ASSERT_TRUE(s.waitFor("status", static_cast<std::size_t>(i + 1)));
    }
    pumpFor(std::chrono::milliseconds(50));
    // Four steps give four requests from one loop; a second loop, left by the interrupted start,
    // would add its own.
    EXPECT_EQ(s.agent.count("status"), 4u) << "one status request a second";
}

TEST(AppStoreStart, StaleInvalidationChangesNothing) {
    ConnectedStore s;
    // Held weakly, so the test itself does not keep the first connection alive.
    std::weak_ptr<AgentConnection> first = s.store->agent().connection();
    s.agent.dropClients();
    ASSERT_TRUE(pumpUntil([&] { return !s.store->agent().connected(); }));
    s.connect(true);
    ASSERT_TRUE(s.store->agent().connected());
    // Plays the loss of the first connection while the second is in use. A store that did not
    // compare the two would drop a working connection and show the loss text.
    AppStoreProbe(*s.store).playLoss(first);
    EXPECT_TRUE(s.store->agent().connected());
    EXPECT_TRUE(s.store->agent().connection());
    EXPECT_FALSE(s.store->searchStore().searchError());
}

}  // namespace
}  // namespace murnvale::app::testing
