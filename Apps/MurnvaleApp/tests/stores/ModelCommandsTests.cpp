// Loading, preparing and pausing the model in the agent: what is sent, the
// guards against overlapping commands, and the texts of a failure.
#include <gtest/gtest.h>

#include "Stores/AgentSession.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/ModelStore.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLoadFailure = "内容搜索暂时无法启用，请检查网络连接后重试。";

class ModelCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<AppStore>(parts.services(agent.options()));
        runTask(*store, store->start(false));
        ASSERT_TRUE(store->agent().connected());
        installed = parts.folder.path() / "models" / "installed";
        store->modelDownload().setInstalledURL(installed);
        agent.clearRequests();
    }
    void setReady(bool ready) {
        auto status = agent.statusNow();
        status.semanticReady = ready;
        agent.setStatus(status);
        runTask(*store, store->agent().refresh());
        ASSERT_EQ(store->agent().status().semanticReady, ready);
        agent.clearRequests();
    }
    // Holds every reply to `action` until the test answers it.
    void hold(const std::string& action) {
        agent.setScript([this, action](const AgentRequest& r) -> ScriptedReply {
            if (r.action == action) return Hold{};
            return agent.standardReply(r);
        });
    }

    ScriptedAgent agent;
    StoreParts parts;
    std::unique_ptr<AppStore> store;
    std::filesystem::path installed;
};

TEST_F(ModelCommandsTest, PrepareLoadsTheInstalledModelEvenWhenReady) {
    setReady(true);
    store->model().prepareModel();
    ASSERT_TRUE(pumpUntil([&] { return agent.count("loadModel") > 0; }));
    ASSERT_TRUE(pumpUntil([&] { return !store->model().loadingModel(); }));
    auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, installed.string());
    EXPECT_FALSE(store->workspace().error());
}

TEST_F(ModelCommandsTest, PrepareWithoutAnInstalledModelGoesToTheDownload) {
    store->modelDownload().setInstalledURL(std::nullopt);
    store->modelDownload().setAwaitingLogin(true);
    store->model().prepareModel();
    ASSERT_TRUE(pumpUntil([&] { return !store->modelDownload().awaitingLogin(); }));
    pumpFor(50ms);
    EXPECT_EQ(agent.count("loadModel"), 0u);
}

TEST_F(ModelCommandsTest, CommandsDoNothingWhileAnotherIsInFlight) {
    setReady(true);
    hold("loadModel");
    store->model().prepareModel();
    ASSERT_TRUE(pumpUntil([&] { return agent.count("loadModel") > 0; }));
    ASSERT_TRUE(pumpUntil([&] { return store->model().loadingModel(); }));
    store->model().prepareModel();
    runTask(*store, store->model().pauseContentSearch());
    pumpFor(50ms);
    EXPECT_EQ(agent.count("loadModel"), 1u) << "no second load";
    EXPECT_EQ(agent.count("unloadModel"), 0u) << "no pause during a load";
    auto held = agent.held("loadModel");
    ASSERT_EQ(held.size(), 1u);
    AgentResponse refused;
    refused.error = "模型正在加载，请稍候";
    agent.reply(held[0], refused);
    ASSERT_TRUE(pumpUntil([&] { return !store->model().loadingModel(); }));
    EXPECT_EQ(store->workspace().error(), kLoadFailure) << "the agent's own text goes only to the log";
}

TEST_F(ModelCommandsTest, PauseNeedsAReadyModelAndSearchesAgain) {
    setReady(false);
    runTask(*store, store->model().pauseContentSearch());
    EXPECT_EQ(agent.count("unloadModel"), 0u);

    setReady(true);
    store->searchStore().setQuery("cat");
    runTask(*store, store->model().pauseContentSearch());
    EXPECT_EQ(agent.count("unloadModel"), 1u);
    EXPECT_FALSE(store->model().pausingModel());
    EXPECT_TRUE(pumpUntil([&] {
        parts.clock->advance(SearchStore::kSearchDebounce);
        return agent.count("search") > 0;
    })) << "the current search runs again";

    agent.setScript([this](const AgentRequest& r) -> ScriptedReply {
        auto reply = agent.standardReply(r);
        if (r.action == "unloadModel") reply.error = "模型未加载";
        return reply;
    });
    runTask(*store, store->model().pauseContentSearch());
    EXPECT_EQ(store->workspace().error(), "内容搜索暂停未完成，请重试。");
}

TEST_F(ModelCommandsTest, NothingIsSentWhileDisconnected) {
    StoreParts otherParts;
    AppStore disconnected(otherParts.services(agent.options()));
    disconnected.modelDownload().setInstalledURL(installed);
    disconnected.model().prepareModel();
    runTask(disconnected, disconnected.model().pauseContentSearch());
    pumpFor(50ms);
    EXPECT_TRUE(agent.requests().empty());
    EXPECT_FALSE(disconnected.workspace().error());
}

}  // namespace
}  // namespace murnvale::app::testing
