// Clearing the data step by step against a scripted agent: the order of the
// requests, where each failure stops it, and the retry of a purge that the
// agent carried out but that did not finish here.
#include <gtest/gtest.h>

#include "Stores/AgentSession.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/SecureKey.h"
#include "support/StoreFixture.h"
#include "support/CloudWorkParts.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// Shown for a failure at any step; the agent's own error text does not reach the user.
constexpr const char* kIncomplete = "清除操作未完成，请重试。";

class PurgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto services = parts.services(agent.options());
        // The key is kept under a hash of the data folder's path. It has to be taken here, because
        // the next line moves services away.
        account = FilePolicy::hash(services.dataFolder);
        store = std::make_unique<AppStore>(std::move(services));
        runTask(*store, store->start(false));
        ASSERT_TRUE(store->agent().connected());
        // Read only after the store has started, as the key that the purge should replace.
        oldKey = SecureKey::load(account, false, false, parts.secrets);
        // Drops the requests of the start, so the tests see only what follows it.
        agent.clearRequests();
    }
    // The agent lists one cloud source, and refuses `failing` (or holds it, for "hold:<action>").
    void script(const std::string& failing) {
        // Captures failing by value, since the script outlives this call.
        agent.setScript([this, failing](const AgentRequest& r) -> ScriptedReply {
            auto reply = agent.standardReply(r);
            if (r.action == "workSources")
                reply.workSources = std::vector<CloudWorkSource>{
                    CloudWorkSource("source-1", "github", "Repos", *Url::parse("https://api.github.com"), "c1", {})};
            // A held request gets no reply until the test sends one or drops the connection. A
            // "hold:" value never equals an action's name, so it does not trigger the refusal
            // below.
            if (failing == "hold:" + r.action) return Hold{};
            if (failing == r.action) reply.error = "模型正在加载，请加载结束后再清除索引";
            return reply;
        });
    }
    // Keeps the three requests a purge is made of; whatever else the store sends meanwhile would
    // make the order unpredictable.
    std::vector<std::string> purgeActions() {
        std::vector<std::string> actions;
        for (auto& a : agent.actions())
            if (a == "workSources" || a == "purge" || a == "reopenEmpty") actions.push_back(a);
        return actions;
    }
    // Reads the keyring afresh on each call, so it has to be available at that moment.
    Bytes keyNow() { return SecureKey::load(account, false, false, parts.secrets); }

    // The agent and the parts are declared before the store that uses them, and are destroyed
    // after it.
    ScriptedAgent agent;
    StoreParts parts;
    std::unique_ptr<AppStore> store;
    std::string account;
    Bytes oldKey;
};

// The rows together fix where the key is replaced: with the keyring failing, purge has been sent
// but reopenEmpty has not; with reopenEmpty failing, the new key is already in place.
TEST_F(PurgeTest, EachStepInOrderAndWhereAFailureStops) {
    struct Case {
        const char* failing;  // an action the agent refuses, "key" for the keyring, or none
        std::vector<std::string> sent;
        bool keyReplaced;
        std::optional<std::string> error;
    } cases[] = {
        {"", {"workSources", "purge", "reopenEmpty"}, true, std::nullopt},
        {"workSources", {"workSources"}, false, kIncomplete},
        {"purge", {"workSources", "purge"}, false, kIncomplete},
        {"key", {"workSources", "purge"}, false, kIncomplete},
        {"reopenEmpty", {"workSources", "purge", "reopenEmpty"}, true, kIncomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        agent.clearRequests();
        store->workspace().clearError();
        // Taken anew for each row, because earlier rows and their follow-up purges have replaced
        // the key.
        auto before = keyNow();
        script(c.failing);
        parts.secrets.setAvailable(std::string(c.failing) != "key");
        // A query to be cleared, which shows afterwards whether the purge got past the agent.
        store->searchStore().setQuery("cat");
        runTask(*store, store->purge());
        // Restored before keyNow() below reads the keyring.
        parts.secrets.setAvailable(true);
        EXPECT_EQ(purgeActions(), c.sent);
        EXPECT_EQ(store->workspace().error(), c.error);
        EXPECT_EQ(keyNow() != before, c.keyReplaced);
        if (c.keyReplaced) {
            auto requests = agent.requests();
            // The last request is reopenEmpty here, which carries the key just stored.
            EXPECT_EQ(requests.back().bootstrapKey, keyNow()) << "the new key goes to the agent";
        }
        // What ran before the failure stays done; nothing after it ran.
        bool purged = std::find(c.sent.begin(), c.sent.end(), "purge") != c.sent.end() &&
                      std::string(c.failing) != "purge";
        // For "key" the agent has purged, so the query is gone although the run failed; for
        // "purge" the agent refused and the query stays.
        EXPECT_EQ(store->searchStore().query().empty(), purged);
        // A finished or refused purge leaves nothing for a retry; one that got past the agent does.
        agent.clearRequests();
        store->workspace().clearError();
        script("");
        // Run with nothing failing, so it also finishes what the row left open and the next row
        // starts clean.
        runTask(*store, store->purge());
        // True for "key" and "reopenEmpty" only: the agent had purged but an error followed. The
        // next run then begins with "purge" and skips the listing of sources.
        bool retried = purged && c.error;
        EXPECT_EQ(purgeActions().front(), retried ? "purge" : "workSources");
        EXPECT_FALSE(store->workspace().error()) << "the next purge completes";
    }
}

TEST_F(PurgeTest, LostPurgeReplyIsRetriedWithoutListingTheSources) {
    script("hold:purge");
    auto running = start(store->executor(), store->purge());
    // The connection may be cut only after the agent has the request; cut earlier, this would be a
    // purge that never arrived.
    ASSERT_TRUE(pumpUntil([&] { return agent.count("purge") > 0; }));
    agent.dropClients();
    ASSERT_TRUE(pumpUntil([&] { return running.isReady(); }));
    EXPECT_EQ(store->workspace().error(), kIncomplete);
    // The key is replaced only after the purge is answered, so a lost reply leaves the old one.
    EXPECT_EQ(keyNow(), oldKey);

    runTask(*store, store->start(true));
    ASSERT_TRUE(store->agent().connected());
    script("workSources");  // the purged agent refuses it
    // The syncs the start found due list the sources when they end: that listing is not the purge's.
    ASSERT_TRUE(pumpUntil([&] { return store->cloudWork().scheduler().syncTasks().empty(); }));
    agent.clearRequests();
    store->workspace().clearError();
    runTask(*store, store->purge());
    // A listing would have been refused by the script and ended the purge, so its absence is what
    // lets the retry succeed.
    EXPECT_EQ(purgeActions(), (std::vector<std::string>{"purge", "reopenEmpty"}));
    EXPECT_FALSE(store->workspace().error());
    EXPECT_NE(keyNow(), oldKey);
}

TEST_F(PurgeTest, GuardsAndTheStateAfterwards) {
    store->enhancedLocalSources().setSaving(true);
    runTask(*store, store->purge());
    // The guard has a message of its own, and the purge returns before anything is sent.
    EXPECT_EQ(store->workspace().error(), "正在保存来源，请完成后再清除索引。");
    EXPECT_TRUE(agent.requests().empty());
    store->enhancedLocalSources().setSaving(false);
    store->workspace().clearError();

    IndexStatus empty;
    // A number that only the reply to reopenEmpty carries, so finding it later proves where the
    // status came from.
    empty.searchRevision = 4242;
    agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
        auto reply = agent.standardReply(r);
        // The reply to purge comes without a status, and the purge has to go on regardless.
        if (r.action == "purge") reply.status.reset();
        if (r.action == "reopenEmpty") reply.status = empty;
        return reply;
    });
    store->searchStore().setSourceFilters(std::set<std::string>{"local"});
    runTask(*store, store->purge());
    EXPECT_FALSE(store->workspace().error());
    EXPECT_FALSE(store->searchStore().sourceFilters());
    EXPECT_TRUE(store->searchStore().rankedResults().empty());
    EXPECT_FALSE(store->searchStore().selection());
    EXPECT_EQ(store->agent().status().searchRevision, 4242u) << "the new index's status";
}

// Two overlapping clears would each replace the key; the keyring could end
// with one the agent never opened.
TEST_F(PurgeTest, ASecondPurgeWhileOneRunsSendsNothing) {
    std::vector<bool> flags;
    // Records each change of the flag, so a brief extra change by the second purge would be
    // noticed too.
    QObject::connect(&store->workspace(), &WorkspaceStore::purgingChanged,
                     [&] { flags.push_back(store->workspace().purging()); });
    script("hold:purge");
    auto first = start(store->executor(), store->purge());
    ASSERT_TRUE(agent.waitFor("purge"));
    EXPECT_TRUE(store->workspace().purging());
    auto second = start(store->executor(), store->purge());
    ASSERT_TRUE(pumpUntil([&] { return second.isReady(); })) << "returns at once";
    // Still the two requests of the first purge; the second added none.
    EXPECT_EQ(purgeActions(), (std::vector<std::string>{"workSources", "purge"}));

    // Set before the held reply is sent, so that the reopenEmpty which follows is answered instead
    // of judged by the old script.
    script("");
    auto held = agent.held("purge");
    ASSERT_EQ(held.size(), 1u);
    // A held request is not answered by a new script, so the reply is sent by hand.
    agent.reply(held.front(), agent.standardReply(AgentRequest(AgentAction::purge)));
    ASSERT_TRUE(pumpUntil([&] { return first.isReady(); }));
    first.take();
    EXPECT_FALSE(store->workspace().purging());
    // Raised once and lowered once: the second purge neither raised the flag again nor lowered it
    // early.
    EXPECT_EQ(flags, (std::vector<bool>{true, false}));
    EXPECT_EQ(purgeActions(), (std::vector<std::string>{"workSources", "purge", "reopenEmpty"}));
    EXPECT_EQ(agent.requests().back().bootstrapKey, keyNow()) << "the agent holds the key the keyring keeps";
    EXPECT_FALSE(store->workspace().error());

    // A refused clear lowers the flag too, and the next one runs.
    script("workSources");
    // Fails at its first step, where a flag left raised would block every later purge.
    runTask(*store, store->purge());
    EXPECT_FALSE(store->workspace().purging());
    script("");
    agent.clearRequests();
    runTask(*store, store->purge());
    EXPECT_EQ(purgeActions(), (std::vector<std::string>{"workSources", "purge", "reopenEmpty"}));
}

TEST_F(PurgeTest, DisconnectedPurgeFailsAtTheFirstStep) {
    StoreParts otherParts;
    // Never started, so it has no connection although it is given the options of a running agent.
    AppStore disconnected(otherParts.services(agent.options()));
    runTask(disconnected, disconnected.purge());
    EXPECT_EQ(disconnected.workspace().error(), kIncomplete);
    EXPECT_TRUE(agent.requests().empty());
}

}  // namespace
}  // namespace murnvale::app::testing
