// The actions on one listed source: removal (the agent, the vault, the
// connection service), pause and resume, file-content search; and what the
// store holds when it is made. The real client against svc.test, the scripted
// agent, an in-memory vault with faults on chosen accounts.
#include <gtest/gtest.h>

#include "murnvale/platformmac/CredentialVault.h"
#include "support/CloudWorkFixture.h"

namespace murnvale::app::testing {
namespace {

using State = WorkSourceState;

// The text expected for a vault that refuses an operation. It stands behind the cleanupFailed
// prefix both when reading the credential fails and when deleting it fails, so the two failures
// look alike to the user.
constexpr const char* kVaultFailure = "无法访问云端连接凭据，请确认系统密钥环正在运行并已解锁";
constexpr const char* kDirectRemoved = "本机索引与凭据已移除。如需撤销平台授予的权限，请在平台的已授权应用中移除 Orlivo。";
constexpr const char* kUnconfirmed = "本机索引与凭据已移除，但服务端断开未确认。请在原平台或连接服务中撤销授权。";

// Builds the message for a source that is already off the list while its credential or connection
// is not settled. The reason is appended unchanged: the vault's text in one case, the JSON
// decoder's own text in another.
std::string cleanupFailed(const std::string& reason) { return "本机索引已移除，但连接清理未完成：" + reason; }

// Returns copies of the recorded requests with this action, so the result stays usable after the
// agent's record is cleared or grows. No match gives an empty vector, hence the size assertions
// before callers index it.
std::vector<AgentRequest> sentOf(const CloudWorkFixture& f, const std::string& action) {
    std::vector<AgentRequest> out;
    for (auto& r : f.s.agent.requests())
        if (r.action == action) out.push_back(r);
    return out;
}

TEST(CloudWorkActions, RemoveTable) {
    // present is a credential that decodes, missing has no entry, undecodable is an entry holding
    // cut-off JSON, and unreadable is a good entry whose reads the vault refuses. The last two
    // must give different texts though neither yields a credential.
    enum class Credential { present, missing, undecodable, unreadable };
    // refused is a complete answer saying false. network takes the confirming answer but limits
    // what is sent with sendOnly = 2, so a true that does not arrive whole must not count as
    // confirmation.
    enum class Disconnect { confirmed, refused, network };
    // Three executions, four credentials, two addresses and three answers make 72 cases. A source
    // without an execution is expected to behave exactly like one run by the service; device is
    // the one that differs.
    const std::vector<std::optional<ConnectorExecution>> executions{ConnectorExecution::service, std::nullopt,
                                                                    ConnectorExecution::device};
    const std::string undecodable = "{\"connectionID\":";
    std::string decodeError;
    try {
        // The expected text is taken from the same decode that fails on these bytes, so the table
        // does not depend on how the JSON library words its message.
        json::decode<CloudCredential>(undecodable);
    } catch (const std::exception& e) {
        decodeError = e.what();
    }
    CloudWorkFixture f;
    f.parkSyncs = false;
    int n = 0;
    for (const auto& execution : executions)
        for (const Credential credential :
             {Credential::present, Credential::missing, Credential::undecodable, Credential::unreadable})
            for (const bool goodAddress : {true, false})
                for (const Disconnect disconnect : {Disconnect::confirmed, Disconnect::refused, Disconnect::network}) {
                    // The ids run from s1 to s72. One fixture serves the whole table, so a fresh
                    // id keeps vault entries, refused reads and read counts of one case away from
                    // the next.
                    const std::string id = "s" + std::to_string(++n);
                    SCOPED_TRACE(id + " execution " + (execution ? std::to_string(int(*execution)) : "none") +
                                 " credential " + std::to_string(int(credential)) + (goodAddress ? " good" : " refused") +
                                 " disconnect " + std::to_string(int(disconnect)));
                    CloudWorkSource source = sourceOf(id);
                    source.execution = execution;
                    // A plain http address stops the disconnect before any request is made. With a
                    // present credential that leaves the connection unconfirmed, whatever the
                    // service would have answered.
                    if (!goodAddress) source.serviceURL = *Url::parse("http://svc.test");
                    // These bytes go straight into the vault because f.store takes a real
                    // credential, which could not produce an entry that fails to decode.
                    if (credential == Credential::undecodable)
                        WorkCredentialVault::save(Bytes(undecodable), id, f.vault);
                    else if (credential != Credential::missing)
                        f.store(source, f.credentialOf(source));
                    // The entry is stored before its reads are refused. That order makes this case
                    // differ from missing: there is something to delete, but its content cannot be
                    // learned.
                    if (credential == Credential::unreadable) f.faults.refuseReads(id);
                    f.service.onDisconnect([disconnect](const json::Value&) {
                        if (disconnect == Disconnect::refused) return WorkplaceFake::answerJson(R"({"disconnected":false})");
                        auto reply = WorkplaceFake::answerJson(R"({"disconnected":true})");
                        if (disconnect == Disconnect::network) reply.sendOnly = 2;
                        return reply;
                    });
                    // The second source proves that a removal takes out one entry and not the
                    // whole list. The retry time set next gives the removal something of its own
                    // to clear.
                    f.cloud->list().setSources({source, sourceOf("other")});
                    f.cloud->scheduler().setRetryAfter(id, 30);
                    // The fake's count grows over the whole table, so each case compares against
                    // the value taken just before its own removal.
                    const auto disconnects = f.service.count("connections/disconnect");

                    f.run(f.cloud->actions().remove(source));

                    // The order of these branches is the precedence under test: a direct source
                    // first, then an unusable credential, then the address, and the service's
                    // answer last. For example s2 (service, present, good address, refused) is
                    // told and expects the unconfirmed text, while s4 (refused address) expects
                    // the same text with no request. A missing credential falls through: no
                    // request and no error.
                    const bool direct = execution == ConnectorExecution::device;
                    std::optional<std::string> expected;
                    bool told = false;
                    if (direct) expected = kDirectRemoved;
                    else if (credential == Credential::unreadable) expected = cleanupFailed(kVaultFailure);
                    else if (credential == Credential::undecodable) expected = cleanupFailed(decodeError);
                    else if (credential == Credential::present && !goodAddress) expected = kUnconfirmed;
                    else if (credential == Credential::present) {
                        told = true;
                        if (disconnect != Disconnect::confirmed) expected = kUnconfirmed;
                    }
                    // An empty expectation also covers clearing: s6 ends with the unconfirmed
                    // text, and s7, whose credential is missing, must end with no error at all, so
                    // a new removal may not leave the previous text standing.
                    EXPECT_EQ(f.cloud->list().error(), expected);
                    const auto bodies = f.service.bodies("connections/disconnect");
                    // The size is asserted, not merely expected, because the next line calls
                    // back(), which is undefined on an empty vector.
                    ASSERT_EQ(bodies.size(), disconnects + (told ? 1u : 0u));
                    if (told) EXPECT_EQ(bodies.back(), (json::Value{{"connectionID", source.connectionID}}));
                    // The read count has to be checked before the load below, which reads the same
                    // entry itself.
                    if (direct) EXPECT_EQ(f.faults.reads(id), 0u) << "a direct source's credential is never read";
                    EXPECT_FALSE(WorkCredentialVault::load(id, f.vault));
                    ASSERT_EQ(f.cloud->list().sources().size(), 1u);
                    EXPECT_EQ(f.cloud->list().sources()[0].id, "other");
                    EXPECT_FALSE(f.cloud->scheduler().retryAfter().count(id));
                    EXPECT_TRUE(f.cloud->list().removing().empty());
                }
    // Every case asks the agent exactly once on average and in total 72 times, including those
    // whose credential cleanup then fails: that failure does not bring a second request.
    EXPECT_EQ(f.s.agent.count("removeWorkSource"), static_cast<std::size_t>(n));
}

// The two failures hit different steps and so show the order of a removal: the agent first, then
// the local list and the vault, then the service. Whatever comes after the failing step must not
// happen.
TEST(CloudWorkActions, RemoveFailuresKeepWhatTheyMust) {
    CloudWorkFixture f;
    f.parkSyncs = false;
    // The agent refuses: the source stays listed with its credential and retry time.
    const auto kept = f.stored("kept");
    f.cloud->list().setSources({kept});
    f.cloud->scheduler().setRetryAfter("kept", 30);
    // A copy of the whole map, so the later comparison notices a dropped entry as well as a
    // shifted retry time.
    const auto retries = f.cloud->scheduler().retryAfter();
    f.refusals["removeWorkSource"] = "来源不存在";
    f.run(f.cloud->actions().remove(kept));
    // This prefix differs from the cleanupFailed one because here the index was not removed
    // either; the user can simply try again.
    EXPECT_EQ(f.cloud->list().error(), "移除未完成：来源不存在");
    ASSERT_EQ(f.cloud->list().sources().size(), 1u);
    EXPECT_TRUE(WorkCredentialVault::load("kept", f.vault));
    EXPECT_EQ(f.cloud->scheduler().retryAfter(), retries);
    EXPECT_TRUE(f.cloud->list().removing().empty());
    EXPECT_EQ(f.service.count("connections/disconnect"), 0u);

    // The vault refuses the deletion: the service is not told.
    f.refusals.clear();
    f.faults.refuseRemovals("kept");
    // The same source can be removed again because the first attempt left it listed and out of the
    // removing set. The agent now accepts, so the source leaves the list although its credential
    // stays in the vault.
    f.run(f.cloud->actions().remove(kept));
    EXPECT_EQ(f.cloud->list().error(), cleanupFailed(kVaultFailure));
    EXPECT_TRUE(f.cloud->list().sources().empty());
    EXPECT_TRUE(WorkCredentialVault::load("kept", f.vault));
    EXPECT_EQ(f.service.count("connections/disconnect"), 0u);
}

TEST(CloudWorkActions, ASecondRemoveMeanwhileDoesNothing) {
    CloudWorkFixture f;
    const auto source = f.stored("s");
    f.cloud->list().setSources({source});
    f.answer = [](const AgentRequest& q) -> std::optional<ScriptedReply> {
        // Holding this one reply suspends the first removal with its id in the removing set. The
        // empty answer for other actions leaves them to the fixture.
        if (q.action == "removeWorkSource") return ScriptedReply(Hold{});
        return std::nullopt;
    };
    // Started without waiting: the removal cannot finish before the reply given further down, so
    // f.run would wait for an end that does not come.
    auto first = start(*f.s.store->services().executor, f.cloud->actions().remove(source));
    ASSERT_TRUE(f.s.agent.waitFor("removeWorkSource"));
    EXPECT_EQ(f.cloud->list().removing(), std::set<std::string>{"s"});
    // This text is a marker. A removal that really starts clears the error, as the table above
    // shows, so a second call that got past the removing check would wipe it.
    f.cloud->list().setError(std::string("shown meanwhile"));
    f.run(f.cloud->actions().remove(source));
    EXPECT_EQ(f.s.agent.count("removeWorkSource"), 1u);
    EXPECT_EQ(f.cloud->list().error(), "shown meanwhile");
    EXPECT_EQ(f.cloud->list().removing(), std::set<std::string>{"s"});
    // Answers the request that has been held since the first call, which lets that removal go on
    // to the vault and the service.
    f.s.agent.reply(f.s.agent.held("removeWorkSource").front(),
                    f.s.agent.standardReply(AgentRequest(AgentAction::removeWorkSource)));
    ASSERT_TRUE(pumpUntil([&] { return first.isReady(); }));
    EXPECT_TRUE(f.cloud->list().removing().empty());
    // Two calls, one disconnect: the second call neither queued a removal nor repeated the later
    // steps.
    EXPECT_EQ(f.service.count("connections/disconnect"), 1u);
    EXPECT_EQ(f.cloud->list().error(), "shown meanwhile") << "a confirmed disconnect writes no text";
}

// A removal cancels the running sync and waits for its end, which comes at
// once even while the agent still holds the run's page: only then is the
// credential deleted (a refresh could otherwise store it again).
TEST(CloudWorkActions, RemoveEndsTheRunWithoutItsParkedReplyThenDeletesTheCredential) {
    CloudWorkFixture f;
    f.parkSyncs = false;
    const auto source = f.stored("s");
    f.cloud->list().setSources({source});
    f.answer = [](const AgentRequest& q) -> std::optional<ScriptedReply> {
        if (q.action == "applyWorkPage") return ScriptedReply(Hold{});
        return std::nullopt;
    };
    // Empty until the moment has been observed, then whether the credential was still there. This
    // keeps "the moment was not seen" apart from "the credential was already gone".
    std::optional<bool> storedAtRunEnd;
    onAnyChange(*f.cloud, &f.cloud->list(), [&] {
        // Takes one sample, at the first change where no sync is left but the removal is still
        // under way. The removing check excludes the time before the removal, and the first
        // condition stops the later deletion from overwriting the sample.
        if (!storedAtRunEnd && f.cloud->scheduler().syncTasks().empty() && !f.cloud->list().removing().empty())
            storedAtRunEnd = WorkCredentialVault::load("s", f.vault).has_value();
    });
    f.cloud->scheduler().sync(source);
    // Waiting until the agent holds the page guarantees that the removal meets a running sync and
    // not one that has yet to start or has already ended.
    ASSERT_TRUE(f.s.agent.waitFor("applyWorkPage"));
    f.run(f.cloud->actions().remove(source));
    EXPECT_TRUE(f.cloud->scheduler().syncTasks().empty());
    ASSERT_TRUE(storedAtRunEnd);
    EXPECT_TRUE(*storedAtRunEnd) << "the vault entry outlived the run";
    EXPECT_FALSE(WorkCredentialVault::load("s", f.vault));
    EXPECT_EQ(f.s.agent.held("applyWorkPage").size(), 1u) << "its reply never came";
    // The cancelled run must not report a state, since its source is being taken away.
    EXPECT_EQ(f.s.agent.count("setWorkSourceState"), 0u);
    EXPECT_FALSE(f.cloud->list().error());
    EXPECT_EQ(f.service.count("connections/disconnect"), 1u);
}

// Pause is a toggle: a paused source goes to ready, and the four other states listed go to paused.
// The table also checks that a running sync is cancelled and that resuming leaves the next sync to
// the scheduler.
TEST(CloudWorkActions, PauseTable) {
    struct Case {
        State from;
        State sent;
        bool running;
    };
    const std::vector<Case> cases{{State::ready, State::paused, true},
                                  {State::syncing, State::paused, true},
                                  {State::failed, State::paused, true},
                                  {State::needsAuthorization, State::paused, false},
                                  {State::paused, State::ready, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.from));
        CloudWorkFixture f;
        auto source = f.stored("s", c.from);
        source.lastError = "earlier problem";
        f.agentSources = {source};
        if (c.running) {
            f.cloud->scheduler().sync(source);
            ASSERT_TRUE(pumpUntil([&] { return f.service.waiting() == 1; }));
        }
        // A copy of the task handle taken before pausing, because the map entry can disappear once
        // the task has ended, and the cancellation is checked after that.
        const auto task = f.cloud->scheduler().syncTasks().count("s")
                              ? std::optional(f.cloud->scheduler().syncTasks().at("s"))
                              : std::nullopt;
        // Drops what the sync sent while starting, so the counts below cover the pause alone.
        f.s.agent.clearRequests();
        f.run(f.cloud->actions().pause(source));
        const auto sent = sentOf(f, "setWorkSourceState");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].workSource->state, c.sent);
        EXPECT_FALSE(sent[0].workSource->lastError);
        // The request carries the whole record in workSource and therefore no separate id. The old
        // error is dropped from it, while the cursor is kept so that a later sync can go on from
        // the same place.
        EXPECT_FALSE(sent[0].id);
        EXPECT_EQ(sent[0].workSource->cursor, source.cursor);
        if (task) EXPECT_TRUE(task->isCancelled());
        EXPECT_EQ(f.s.agent.count("workSources"), 1u);
        // Lets the cancelled run end before counting. The one call expected for running cases is
        // the sync started above, so a second would have come from the pause.
        pumpUntil([&] { return f.cloud->scheduler().syncTasks().empty(); });
        EXPECT_EQ(f.syncCalls.size(), c.running ? 1u : 0u) << "pausing or resuming starts no sync";
    }

    CloudWorkFixture f;
    const auto source = sourceOf("s");
    f.s.agent.clearRequests();
    // Sets the state a removal in progress would leave. A pause sent now would write the source
    // back while it is being removed, so nothing at all may reach the agent.
    f.cloud->list().setRemoving({"s"});
    f.run(f.cloud->actions().pause(source));
    EXPECT_TRUE(f.s.agent.requests().empty());

    f.cloud->list().setRemoving({});
    f.refusals["setWorkSourceState"] = "来源不存在";
    f.run(f.cloud->actions().pause(source));
    // The agent's text is shown without a prefix, unlike a failed removal, and the list is not
    // fetched again after a refusal.
    EXPECT_EQ(f.cloud->list().error(), "来源不存在");
    EXPECT_EQ(f.s.agent.count("workSources"), 0u);
}

// Enabling sends the request, reloads the list and then syncs the record found there, not the one
// passed in. The old record still lacks downloadAssets and has the old epoch, so syncing it would
// fetch no files.
TEST(CloudWorkActions, EnableAssetSearchSyncsTheFreshlyListedSource) {
    CloudWorkFixture f;
    f.parkSyncs = false;
    const auto source = f.stored("s");

    // Refused while a direct sync of the source runs, sent once it has ended.
    f.s.agent.clearRequests();
    f.cloud->runs().setNativeSyncing({"s"});
    f.run(f.cloud->actions().enableAssetSearch(source));
    EXPECT_TRUE(f.s.agent.requests().empty());
    f.cloud->runs().setNativeSyncing({});

    // The new epoch marks the listed record: finding it in the request body below proves which of
    // the two records was synced.
    auto fresh = source;
    fresh.downloadAssets = true;
    fresh.syncEpoch = "epoch-after-enabling";
    struct Case {
        const char* name;
        std::vector<CloudWorkSource> listed;
        bool syncs;
    };
    auto paused = fresh;
    paused.state = State::paused;
    for (const Case& c : {Case{"listed", {fresh}, true}, Case{"paused meanwhile", {paused}, false},
                          Case{"gone meanwhile", {}, false}}) {
        SCOPED_TRACE(c.name);
        f.s.agent.clearRequests();
        // The fixture is shared by the three cases, so the calls are cleared here, while the
        // service's page count is handled by taking a baseline.
        f.syncCalls.clear();
        f.agentSources = c.listed;
        const auto pages = f.service.count("changes");
        f.run(f.cloud->actions().enableAssetSearch(source));
        const auto sent = sentOf(f, "enableWorkAssetSearch");
        ASSERT_EQ(sent.size(), 1u);
        // The source is named by id and no record is sent, the reverse of pause.
        EXPECT_EQ(sent[0].id, "s");
        EXPECT_FALSE(sent[0].workSource);
        pumpUntil([&] { return f.cloud->scheduler().syncTasks().empty(); });
        EXPECT_EQ(f.syncCalls.size(), c.syncs ? 1u : 0u);
        if (c.syncs) {
            ASSERT_EQ(f.service.count("changes"), pages + 1);
            EXPECT_EQ(f.service.bodies("changes").back()["syncEpoch"], "epoch-after-enabling");
            EXPECT_EQ(f.s.agent.count("workAssets"), 1u) << "the fresh record downloads";
        }
    }

    f.s.agent.clearRequests();
    f.refusals["enableWorkAssetSearch"] = "该来源暂时无法启用文件内容搜索";
    f.run(f.cloud->actions().enableAssetSearch(source));
    EXPECT_EQ(f.cloud->list().error(), "该来源暂时无法启用文件内容搜索");
    // A refusal ends the action before the reload, and without a reloaded record there is nothing
    // to sync.
    EXPECT_EQ(f.s.agent.count("workSources"), 0u);
}

// Made from the settings file: the service address as stored, nothing else touched.
TEST(CloudWorkActions, CreationReadsOnlyTheServiceAddress) {
    // The leading space must come back unchanged, because creation does not tidy the address.
    // Without a stored value the address is an empty string, not an error.
    for (const std::optional<std::string> stored : {std::optional<std::string>(" https://svc.test/base "),
                                                    std::optional<std::string>()}) {
        TemporaryFolder folder;
        const auto file = folder.path() / "settings.json";
        {
            // The inner scope destroys the writer before the file time is read, so nothing it may
            // still write at its end can be mistaken for a write by the store.
            FileDefaults writing(file);
            if (stored) writing.setString(CloudWorkConnection::kServiceURLKey, *stored);
            writing.setString("other", "kept");
        }
        const auto before = std::filesystem::last_write_time(file);
        FileDefaults defaults(file);
        MemorySecretStore vault;
        // This executor keeps what is posted in a queue, so a queued count of zero shows that the
        // constructor scheduled no work.
        auto executor = std::make_shared<ManualExecutor>();
        CloudWorkServices services;
        services.executor = executor;
        services.defaults = &defaults;
        services.secrets = &vault;
        ConnectedStore peers(/*connect=*/false);
        // The services hold plain pointers to defaults and vault. Both, and the peers, are
        // declared earlier and so are destroyed after the store.
        CloudWorkStore store(std::move(services), peers.store->agent(), peers.store->searchStore());
        EXPECT_EQ(store.service().serviceAddress(), stored.value_or(""));
        EXPECT_TRUE(store.list().sources().empty());
        EXPECT_FALSE(store.service().capabilities());
        EXPECT_FALSE(store.list().error());
        EXPECT_FALSE(store.pending().busyProvider());
        EXPECT_FALSE(store.service().showServiceSettings());
        EXPECT_TRUE(store.scheduler().syncTasks().empty());
        EXPECT_TRUE(store.scheduler().retryAfter().empty());
        EXPECT_TRUE(store.list().removing().empty());
        EXPECT_EQ(executor->queued(), 0u) << "no task";
        EXPECT_EQ(vault.count(), 0u);
        // An equal modification time shows that reading the address did not write it back, for
        // instance in a trimmed form.
        EXPECT_EQ(std::filesystem::last_write_time(file), before);
    }
}

}  // namespace
}  // namespace murnvale::app::testing
