// Which cloud sources the store starts, that one source never runs two
// syncs, what cancelling leaves, the retry of a direct authorisation, and
// that a clock set back neither stalls the syncs nor stretches a throttle.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "support/CloudWorkFixture.h"

namespace murnvale::app::testing {
namespace {

using State = WorkSourceState;

// A source is due if its state allows it, no retry time lies ahead, and its last sync is missing,
// at least 300 s old or in the future. The cases sit on both sides of each limit.
TEST(CloudWorkScheduling, DueTableStartsOnlyWhatIsDue) {
    struct Case {
        const char* name;
        State state;
        std::optional<double> syncedAgo;  // seconds before now; negative: in the future
        std::optional<double> retryIn;    // seconds from now on the monotonic clock
        bool starts;
    };
    // 300 s starts and 299 s does not, so the limit itself counts as due. A retry time that has
    // passed lifts the throttle but does not shorten the 300 s, as the fourth case shows.
    const std::vector<Case> cases{
        {"never synced", State::ready, std::nullopt, std::nullopt, true},
        {"exactly 300 s", State::ready, 300, std::nullopt, true},
        {"299 s", State::ready, 299, std::nullopt, false},
        {"299 s with a past retry", State::ready, 299, -10, false},
        {"retry now", State::ready, 400, 0, true},
        {"retry in the future", State::ready, 400, 5, false},
        {"never synced, retry in the future", State::failed, std::nullopt, 5, false},
        {"failed passes", State::failed, 301, std::nullopt, true},
        {"syncing passes", State::syncing, 301, std::nullopt, true},
        {"paused never", State::paused, std::nullopt, std::nullopt, false},
        {"needs authorization never", State::needsAuthorization, 1000, std::nullopt, false},
        // The wall clock went back a day: the last sync lies ahead of now.
        {"clock set back", State::ready, -86'400, std::nullopt, true},
    };
    CloudWorkFixture f;
    f.parkSyncs = false;
    std::vector<CloudWorkSource> sources;
    for (const Case& c : cases) {
        std::optional<Date> last;
        // The sign is turned round: 299 gives a time 299 s before now, and -86'400 gives one a day
        // after it.
        if (c.syncedAgo) last = f.now().addingSeconds(-*c.syncedAgo);
        sources.push_back(sourceOf(c.name, c.state, last));
        if (c.retryIn) f.cloud->scheduler().setRetryAfter(c.name, *c.retryIn);
    }
    f.cloud->list().setSources(sources);
    f.cloud->scheduler().syncDue();
    pumpUntil([&] { return f.cloud->scheduler().syncTasks().empty(); });
    for (const Case& c : cases) {
        // Exactly one call is required, so a source started twice by one pass fails as well as one
        // that was not started.
        const bool started = std::count(f.syncCalls.begin(), f.syncCalls.end(), c.name) == 1;
        EXPECT_EQ(started, c.starts) << c.name;
    }
    // A direct call ignores the times but never the state.
    f.syncCalls.clear();
    for (const auto& source : sources) f.cloud->scheduler().sync(source);
    pumpUntil([&] { return f.cloud->scheduler().syncTasks().empty(); });
    // Of the twelve cases, ten start when called directly; the paused one and the one waiting for
    // authorisation do not. syncDue had started six of them.
    EXPECT_EQ(f.syncCalls.size(), cases.size() - 2);
    EXPECT_EQ(std::count(f.syncCalls.begin(), f.syncCalls.end(), "paused never"), 0);
    EXPECT_EQ(std::count(f.syncCalls.begin(), f.syncCalls.end(), "needs authorization never"), 0);
}

TEST(CloudWorkScheduling, OneTaskPerSourceWhileItRuns) {
    CloudWorkFixture f;
    const auto source = f.stored("a");
    f.cloud->list().setSources({source});
    // Five due passes and two direct calls ask for the same source seven times. The entry in the
    // task map makes the first one count and the rest do nothing.
    for (int i = 0; i < 5; ++i) f.cloud->scheduler().syncDue();
    f.cloud->scheduler().sync(source);
    f.cloud->scheduler().sync(source);
    pumpUntil([&] { return f.syncCalls.size() == 1; });
    // The condition above is met as soon as the first call arrives, so the loop runs a little
    // longer to let a second one show up.
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(f.syncCalls.size(), 1u);
    EXPECT_EQ(f.cloud->scheduler().syncTasks().size(), 1u);
    f.finishSyncs();
    EXPECT_TRUE(f.cloud->scheduler().syncTasks().empty());
    // Once the run has ended and its entry is gone, the same source may start again.
    f.cloud->scheduler().sync(source);
    EXPECT_TRUE(pumpUntil([&] { return f.syncCalls.size() == 2; }));
    f.finishSyncs();

    // A source being removed is started neither directly nor as due. A sync begun now could store
    // its credential again after the removal deleted it.
    f.cloud->list().setRemoving({"a"});
    f.cloud->scheduler().sync(source);
    f.cloud->scheduler().syncDue();
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(f.syncCalls.size(), 2u);
    EXPECT_TRUE(f.cloud->scheduler().syncTasks().empty());
}

TEST(CloudWorkScheduling, CancelAllKeepsEntriesUntilEachTaskEnds) {
    CloudWorkFixture f;
    f.cloud->list().setSources({sourceOf("a"), sourceOf("b")});
    // A retry time unrelated to the cancelling, there to show that cancelAll leaves the throttles
    // alone.
    f.cloud->scheduler().setRetryAfter("b", 30);
    const auto retries = f.cloud->scheduler().retryAfter();
    f.cloud->scheduler().sync(f.stored("a"));
    f.cloud->scheduler().sync(f.stored("b"));
    ASSERT_TRUE(pumpUntil([&] { return f.service.waiting() == 2; }));
    f.cloud->cancelAll();
    // Checked before the event loop runs again: cancelling marks the tasks, and each entry leaves
    // the map when its own task ends. Until then the entry keeps a second run of the source from
    // starting.
    ASSERT_EQ(f.cloud->scheduler().syncTasks().size(), 2u);
    for (const auto& [id, task] : f.cloud->scheduler().syncTasks()) EXPECT_TRUE(task.isCancelled()) << id;
    // Each run ends at the request it waits in, while the service still holds both.
    EXPECT_TRUE(pumpUntil([&] { return f.cloud->scheduler().syncTasks().empty(); }));
    EXPECT_EQ(f.service.waiting(), 2u);
    // Answers the two requests the service still holds. Replies that come after the runs have
    // ended must not bring an entry back.
    f.finishSyncs();
    EXPECT_TRUE(f.cloud->scheduler().syncTasks().empty());
    EXPECT_EQ(f.cloud->scheduler().retryAfter(), retries);
    EXPECT_EQ(f.s.agent.count("setWorkSourceState"), 0u);
}

// A throttle lasts its seconds on the monotonic clock whatever the wall clock does.
TEST(CloudWorkScheduling, ThrottleEndsAfterItsMonotonicSeconds) {
    CloudWorkFixture f;
    f.parkSyncs = false;
    f.cloud->list().setSources({sourceOf("a", State::failed, f.now().addingSeconds(-1000))});
    f.cloud->scheduler().setRetryAfter("a", 120);
    // With the wall clock a day back, the last sync lies in the future, which counts as due. That
    // leaves the retry time as the one thing that can hold the source back.
    f.wallOffset = -86'400;
    // After 119 of the 120 s nothing may start; one more second reaches the limit exactly, and
    // that is enough.
    f.advance(std::chrono::seconds(119));
    f.cloud->scheduler().syncDue();
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(f.syncCalls.empty());
    f.advance(std::chrono::seconds(1));
    f.cloud->scheduler().syncDue();
    EXPECT_TRUE(pumpUntil([&] { return f.syncCalls.size() == 1; }));
}

// The retry goes through when four things hold together: a device or hybrid execution, a platform
// with direct access, a source waiting for authorisation, and no run under its id. Each refused
// case breaks one of them.
TEST(CloudWorkScheduling, RetryOfADirectAuthorization) {
    struct Case {
        const char* name;
        std::string provider;
        std::optional<ConnectorExecution> execution;
        State state;
        bool running;
        bool sends;
    };
    const std::vector<Case> cases{
        {"direct device source", "google-drive", ConnectorExecution::device, State::needsAuthorization, false, true},
        {"direct hybrid source", "zoom", ConnectorExecution::hybrid, State::needsAuthorization, false, true},
        {"service execution", "google-drive", ConnectorExecution::service, State::needsAuthorization, false, false},
        {"no execution", "google-drive", std::nullopt, State::needsAuthorization, false, false},
        {"not a direct platform", "slack", ConnectorExecution::device, State::needsAuthorization, false, false},
        {"not waiting for authorization", "google-drive", ConnectorExecution::device, State::failed, false, false},
        {"syncing now", "google-drive", ConnectorExecution::device, State::needsAuthorization, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudWorkFixture f;
        auto source = sourceOf("s");
        source.providerID = c.provider;
        source.execution = c.execution;
        source.state = c.state;
        source.lastError = "expired";
        if (c.running) {
            // A service run of the same id, held in its first page request.
            auto ready = source;
            // The blocking run needs a state that may start and no direct execution, so that it
            // goes through the service and can be held there. It shares the id s, and running
            // syncs are looked up by id.
            ready.state = State::ready;
            ready.execution.reset();
            f.store(ready, f.credentialOf(ready));
            f.cloud->scheduler().sync(ready);
            ASSERT_TRUE(pumpUntil([&] { return f.service.waiting() == 1; }));
        }
        // The reload after the retry returns this ready record, and the sync has to use it: the
        // record passed in still waits for authorisation and would not be started.
        auto reloaded = source;
        reloaded.state = State::ready;
        reloaded.lastError.reset();
        f.agentSources = {reloaded};
        f.s.agent.clearRequests();
        f.run(f.cloud->scheduler().retryNativeAuthorization(source));
        // The run that follows reports its own state; the retry's is the ready one.
        const auto sent = f.s.agent.requests();
        const auto retried = std::count_if(sent.begin(), sent.end(), [](const auto& r) {
            return r.action == "setWorkSourceState" && r.workSource->state == State::ready;
        });
        ASSERT_EQ(retried, c.sends ? 1 : 0);
        if (!c.sends) {
            // Releases the run held in the last case, so that it does not outlive its fixture's
            // checks.
            f.finishSyncs();
            continue;
        }
        // The first state sent must be the retry's own, with the old error cleared, ahead of
        // anything the following run reports.
        const auto it = std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.action == "setWorkSourceState"; });
        EXPECT_EQ(it->workSource->state, State::ready);
        EXPECT_FALSE(it->workSource->lastError);
        EXPECT_TRUE(pumpUntil([&] { return f.syncCalls == std::vector<std::string>{"s"}; }));
        f.finishSyncs();
    }
}

TEST(CloudWorkScheduling, RetryFindsNothingOrFails) {
    CloudWorkFixture f;
    auto source = sourceOf("gone");
    source.providerID = "google-drive";
    source.execution = ConnectorExecution::device;
    source.state = State::needsAuthorization;
    // The agent accepts the new state but then lists nothing. A source that vanished in between is
    // not an error; there is simply nothing to sync.
    f.agentSources = {};
    f.run(f.cloud->scheduler().retryNativeAuthorization(source));
    EXPECT_TRUE(f.syncCalls.empty());
    EXPECT_FALSE(f.cloud->list().error());

    // If the agent refuses the new state, its text is shown and the list is not reloaded, so no
    // sync can follow.
    f.refusals["setWorkSourceState"] = "云端来源不存在";
    f.s.agent.clearRequests();
    f.run(f.cloud->scheduler().retryNativeAuthorization(source));
    EXPECT_EQ(f.cloud->list().error(), "云端来源不存在");
    EXPECT_EQ(f.s.agent.count("workSources"), 0u);
}

TEST(CloudWorkScheduling, ReloadAndSignals) {
    CloudWorkFixture f;
    f.agentSources = {sourceOf("a"), sourceOf("b")};
    f.run(f.cloud->list().reload());
    ASSERT_EQ(f.cloud->list().sources().size(), 2u);
    // A failure keeps the list and shows the text; a reply without the field empties it.
    f.refusals["workSources"] = "索引代理尚未初始化";
    f.run(f.cloud->list().reload());
    EXPECT_EQ(f.cloud->list().sources().size(), 2u);
    EXPECT_EQ(f.cloud->list().error(), "索引代理尚未初始化");
    f.refusals.clear();
    f.s.agent.setScript([&](const AgentRequest& r) -> ScriptedReply { return f.s.agent.standardReply(r); });
    f.run(f.cloud->list().reload());
    EXPECT_TRUE(f.cloud->list().sources().empty());
    EXPECT_EQ(f.cloud->list().error(), "索引代理尚未初始化") << "a reload leaves the error as it was";

    int changed = 0;
    onAnyChange(*f.cloud, &f.cloud->list(), [&] { ++changed; });
    QSignalSpy errors(&f.cloud->list(), &CloudSourceList::errorChanged);
    QSignalSpy listed(&f.cloud->list(), &CloudSourceList::sourcesChanged);
    // Each of these four writes repeats the value already held, the error text being the one left
    // by the failed reload above. Such writes must stay silent, or views would update for nothing.
    f.cloud->service().setShowServiceSettings(false);
    f.cloud->pending().setSelection({});
    f.cloud->list().setRemoving({});
    f.cloud->list().setError(std::string("索引代理尚未初始化"));
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(errors.count(), 0);
    f.cloud->pending().setSelection({"x"});
    f.cloud->list().setSources({});
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(listed.count(), 1) << "records without equality notify on every write";
}

}  // namespace
}  // namespace murnvale::app::testing
