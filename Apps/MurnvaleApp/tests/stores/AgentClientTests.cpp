// The agent client over the scripted agent: what every request carries,
// time-outs and late replies, one completion per request, the loss text,
// workRequest's bookkeeping and perform's reporting.
#include <gtest/gtest.h>

#include "Stores/AgentSession.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/ReplyGate.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

// Kept here as a literal, so the checks compare the text itself with what a failed request and the
// search store each report.
constexpr const char* kLossText = "本地服务已断开，重新连接后即可继续搜索。";

// Sends through the store and keeps what came back.
struct Outcome {
    // Both stay empty while the request waits; a reply fills the first and an exception the
    // second, so a test can tell waiting, answered and failed apart.
    std::optional<AgentResponse> reply;
    std::optional<std::string> error;
};
// A coroutine that keeps references to the store and to out, so both must outlive the task. The
// request comes by value and lives in the coroutine's own frame.
Task<void> sendInto(AppStore& store, AgentRequest request, Outcome& out) {
    // Only the await stands inside the try: an exception thrown by the call to send itself would
    // leave the coroutine instead of landing in out.error.
    auto sending = store.agent().send(std::move(request));
    try {
        out.reply = co_await std::move(sending);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
}

TEST(AgentClient, EveryRequestCarriesTheCurrentLanguage) {
    ConnectedStore s;
    auto& settings = LocalizationSettings::shared();
    const auto before = settings.language();
    settings.setLanguage(AppLanguage::french);
    AgentRequest request(AgentAction::rescan);
    request.language = "ar";  // the caller's value is overwritten
    runTask(*s.store, s.store->agent().perform(request));
    // The settings object is shared by the whole process, so the old language goes back before the
    // first check; a failed ASSERT returns at once and would otherwise leave French on for later
    // tests.
    settings.setLanguage(before);
    const auto requests = s.agent.requests();
    ASSERT_FALSE(requests.empty());
    // Each recorded request must carry some language, but only the last one is held to French,
    // because it is the one sent after the change.
    for (const auto& r : requests) EXPECT_TRUE(r.language) << r.action;
    EXPECT_EQ(requests.back().language, "fr");
}

TEST(AgentClient, TimeOutFailsTheRequestAndItsLateReplyIsDropped) {
    ConnectedStore s;
    // Both actions are held without an answer, so how each one ends depends on the test's clock
    // and on the replies sent by hand below.
    s.agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
        if (r.action == "rescan" || r.action == "applyWorkSnapshotFile") return Hold{};
        return s.agent.standardReply(r);
    });
    Outcome quick, snapshot;
    auto a = start(s.store->executor(), sendInto(*s.store, AgentRequest(AgentAction::rescan), quick));
    auto b = start(s.store->executor(), sendInto(*s.store, AgentRequest(AgentAction::applyWorkSnapshotFile), snapshot));
    ASSERT_TRUE(s.waitFor("rescan") && s.waitFor("applyWorkSnapshotFile"));

    // The clock stops one second short and then takes the last step: at 119 s the rescan still
    // waits, at 119 + 1 = 120 s it fails.
    s.advance(std::chrono::seconds(119));
    EXPECT_FALSE(a.isReady());
    s.advance(std::chrono::seconds(1));
    ASSERT_TRUE(pumpUntil([&] { return a.isReady(); }));
    EXPECT_EQ(quick.error, "请求超时，请查看索引状态");
    // The agent answers a request that has already failed. The short pump gives a wrong second
    // completion time to show itself before the reply is checked.
    s.agent.reply(s.agent.held("rescan").front(), AgentResponse(s.agent.statusNow()));
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(quick.reply) << "the late reply resumes nothing";

    // Ten minutes is well inside the snapshot file's hour.
    s.advance(std::chrono::minutes(10));
    EXPECT_FALSE(b.isReady());
    // The snapshot request has now waited 120 + 600 = 720 s, six times the rescan's limit, and
    // still takes its reply, so the limit depends on the action.
    s.agent.reply(s.agent.held("applyWorkSnapshotFile").front(), AgentResponse(s.agent.statusNow()));
    ASSERT_TRUE(pumpUntil([&] { return b.isReady(); }));
    EXPECT_TRUE(snapshot.reply);
    EXPECT_FALSE(snapshot.error);

    // The connection survived both.
    Outcome after;
    runTask(*s.store, sendInto(*s.store, AgentRequest(AgentAction::status), after));
    EXPECT_TRUE(after.reply);
}

// The result is read only after both completions have been made, so what comes out shows which of
// them the gate kept. Both orders are tried, since a gate that simply preferred errors, or
// replies, would pass one of them.
TEST(AgentClient, ReplyGateTakesOnlyTheFirstCompletion) {
    struct Case {
        const char* name;
        bool replyFirst;
    };
    for (const Case& c : {Case{"reply then transport error", true}, Case{"transport error then reply", false}}) {
        ReplyGate gate;
        auto error = std::make_exception_ptr(MurnvaleError("x"));
        // The fourth argument is the message, which is read back below to recognise this reply.
        AgentResponse reply(std::nullopt, std::nullopt, std::nullopt, "first");
        if (c.replyFirst) {
            gate.resolve(reply);
            gate.resolve(error);
            EXPECT_EQ(gate.result().take().message, "first") << c.name;
        } else {
            gate.resolve(error);
            gate.resolve(reply);
            EXPECT_THROW(gate.result().take(), MurnvaleError) << c.name;
        }
    }
}

TEST(AgentClient, RequestWaitingWhenTheConnectionIsLostFailsWithTheLossText) {
    ConnectedStore s;
    s.agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
        if (r.action == "rescan") return Hold{};
        return s.agent.standardReply(r);
    });
    Outcome waiting;
    auto done = start(s.store->executor(), sendInto(*s.store, AgentRequest(AgentAction::rescan), waiting));
    ASSERT_TRUE(s.waitFor("rescan"));
    s.agent.dropClients();
    // Waits for both effects of the loss, the failed request and the cleared connected flag, so
    // that the checks do not depend on which comes first.
    ASSERT_TRUE(pumpUntil([&] { return done.isReady() && !s.store->agent().connected(); }));
    EXPECT_EQ(waiting.error, kLossText);
    EXPECT_EQ(s.store->searchStore().searchError(), kLossText);

    Outcome afterwards;
    // With no connection left, a new request fails with a text of its own; the loss text belongs
    // to requests that were waiting when the connection went.
    runTask(*s.store, sendInto(*s.store, AgentRequest(AgentAction::status), afterwards));
    EXPECT_EQ(afterwards.error, "索引代理尚未连接");
}

TEST(AgentClient, WorkRequestStoresTheStatusThenThrowsTheAgentsText) {
    ConnectedStore s;
    IndexStatus reported;
    // A recognisable value: finding 7 in the session's status afterwards proves that the status in
    // the failing reply was stored.
    reported.searchRevision = 7;
    s.agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
        // One reply carries both a status and an error, the case in which throwing too early would
        // lose the status.
        if (r.action == "workSources") return AgentResponse(reported, std::nullopt, "来源不可用");
        return s.agent.standardReply(r);
    });
    std::optional<std::string> thrown;
    // The lambda takes its references as parameters and captures nothing, because a coroutine's
    // frame keeps parameters but not the closure that captures live in.
    auto call = [](AppStore& store, std::optional<std::string>& thrown) -> Task<void> {
        AgentRequest request(AgentAction::workSources);
        auto asking = store.agent().workRequest(std::move(request));
        try {
            co_await std::move(asking);
        } catch (const MurnvaleError& e) {
            thrown = e.description();
        }
    };
    runTask(*s.store, call(*s.store, thrown));
    EXPECT_EQ(thrown, "来源不可用");
    EXPECT_EQ(s.store->agent().status().searchRevision, 7u);
}

TEST(AgentClient, PerformReportsFailuresAndSearchesAgainAfterActionsThatChangeResults) {
    struct Case {
        const char* action;
        // Whether the enhanced local sources store is marked as saving when the action is
        // performed.
        bool saving;
        std::optional<std::string> agentError;
        // Given to perform as the text to show in place of the agent's own error.
        std::optional<std::string> replacement;
        bool sent;
        std::optional<std::string> shownError;
        bool searchesAgain;
    };
    // The same removeRoot is refused before it is sent while sources are being saved, and
    // otherwise goes out and repeats the search. A failing loadModel shows the replacement, a
    // failing pause the agent's text. Success alone does not cause a search: rescan succeeds and
    // leaves the results as they are.
    const std::vector<Case> cases{
        {"removeRoot", true, std::nullopt, std::nullopt, false, "正在保存来源，请完成后再移出目录。", false},
        {"removeRoot", false, std::nullopt, std::nullopt, true, std::nullopt, true},
        {"loadModel", false, "模型正在加载，请稍候", "内容搜索暂时无法启用，请检查网络后重试。", true,
         "内容搜索暂时无法启用，请检查网络后重试。", false},
        {"pause", false, "暂停失败", std::nullopt, true, "暂停失败", false},
        {"rescan", false, std::nullopt, std::nullopt, true, std::nullopt, false},
        {"unloadModel", false, std::nullopt, std::nullopt, true, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + (c.saving ? " while saving" : "") + (c.agentError ? " refused" : ""));
        ConnectedStore s;
        IndexStatus status = s.agent.statusNow();
        status.searchRevision = 1;
        s.agent.setStatus(status);
        s.agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
            if (r.action == "search") {
                AgentResponse found(s.agent.statusNow(), std::vector<SearchResult>{fileResult("1", "cat.txt")});
                found.searchCacheable = true;
                return found;
            }
            if (r.action == c.action && c.agentError) return AgentResponse(s.agent.statusNow(), std::nullopt, c.agentError);
            return s.agent.standardReply(r);
        });
        // A query with one result must be in place first, so that there is something to search
        // again and something that could wrongly vanish.
        s.searchFor("cat");
        ASSERT_EQ(s.store->searchStore().rankedResults().size(), 1u);
        s.store->enhancedLocalSources().setSaving(c.saving);
        // Forgets the requests of the connection and of the first search, so the counts below
        // cover only what the action causes.
        s.agent.clearRequests();

        AgentRequest request(c.action);
        runTask(*s.store, s.store->agent().perform(request, c.replacement));
        EXPECT_EQ(s.agent.count(c.action), c.sent ? 1u : 0u);
        EXPECT_EQ(s.store->workspace().error(), c.shownError);
        // A repeated search waits out the debounce, so the clock has to pass it before a search
        // can be expected.
        s.advance(SearchStore::kSearchDebounce);
        // Where no search is expected the condition is count >= 0 and holds at once; the 50 ms
        // pump that follows is then what would let an unwanted search appear.
        pumpUntil([&] { return s.agent.count("search") >= (c.searchesAgain ? 1u : 0u); }, std::chrono::seconds(30));
        pumpFor(std::chrono::milliseconds(50));  // and none goes when none should
        EXPECT_EQ(s.agent.count("search"), c.searchesAgain ? 1u : 0u);
        if (!c.searchesAgain) EXPECT_EQ(s.store->searchStore().rankedResults().size(), 1u) << "results on screen stay";
    }
}

}  // namespace
}  // namespace murnvale::app::testing
