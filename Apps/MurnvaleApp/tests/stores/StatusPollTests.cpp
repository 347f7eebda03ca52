// The status poll's decision to search again, the status line and the
// reaction to a change of account.
#include <gtest/gtest.h>

#include "Stores/AgentSession.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/SearchStore.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"
#include "support/CloudWorkParts.h"

namespace murnvale::app::testing {
namespace {

// With no issues given, the issue map stays unset instead of being set to an empty one.
IndexStatus statusOf(std::optional<std::uint64_t> revision, bool running, bool ready = false,
                     std::map<std::string, std::string> issues = {}) {
    IndexStatus s;
    s.searchRevision = revision;
    s.running = running;
    s.semanticReady = ready;
    if (!issues.empty()) s.enhancedSourceIssues = issues;
    return s;
}

// Each case starts from an idle status at revision 1 with one result on screen, and its polls
// build on one another. The rule shown is that new revisions wait until indexing stops, while
// readiness or a new issue triggers a search at once.
TEST(StatusPoll, DecidesWhenTheResultsAreFetchedAgain) {
    // One poll after another; for each, whether it searches again and
    // whether the results stay on screen meanwhile.
    struct Poll {
        std::optional<IndexStatus> reported;  // none: a reply without a status
        bool searches;
        bool resultsStay = true;
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
    };
    // In the third case the revision climbs from 1 to 4 while running without a search. The first
    // idle poll at 4 then searches once, and the next idle poll at 4 finds nothing new.
    const std::vector<Case> cases{
        {"no status changes nothing", {{std::nullopt, false}}},
        {"idle, same revision", {{statusOf(1, false), false}, {statusOf(1, false), false}}},
        {"revisions while running, then one re-search",
         {{statusOf(2, true), false}, {statusOf(3, true), false}, {statusOf(4, true), false},
          {statusOf(4, false), true}, {statusOf(4, false), false}}},
        {"readiness while running keeps the results", {{statusOf(1, true, true), true, true}}},
        {"a new issue clears the results", {{statusOf(1, false, false, {{"chrome", "denied"}}), true, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Connecting is put off so that the status and the script are in place before the first
        // request arrives.
        ConnectedStore s(false);
        s.agent.setStatus(statusOf(1, false));
        s.agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
            if (r.action == "search") {
                AgentResponse found(s.agent.statusNow(), std::vector<SearchResult>{fileResult("1", "cat.txt")});
                found.searchCacheable = true;
                return found;
            }
            return s.agent.standardReply(r);
        });
        s.connect();
        s.searchFor("cat");
        // There must be a result to lose, or the later check for cleared results would prove
        // nothing.
        ASSERT_EQ(s.store->searchStore().rankedResults().size(), 1u);
        for (std::size_t i = 0; i < c.polls.size(); ++i) {
            const Poll& poll = c.polls[i];
            SCOPED_TRACE("poll " + std::to_string(i));
            // Forgets earlier requests, so the search count at the end of the loop covers this
            // poll alone.
            s.agent.clearRequests();
            const int checks = s.store->cloudWork().scheduler().syncChecks();
            const auto before = s.store->agent().status().searchRevision;
            if (poll.reported) {
                s.agent.setStatus(*poll.reported);
                // The search reply carries the same status as the poll. The repeated search
                // therefore brings the store up to the reported revision and leaves no further
                // refresh due.
                s.agent.setScript([&, reported = *poll.reported](const AgentRequest& r) -> ScriptedReply {
                    if (r.action == "search") {
                        AgentResponse found(reported, std::vector<SearchResult>{fileResult("1", "cat.txt")});
                        found.searchCacheable = true;
                        return found;
                    }
                    return s.agent.standardReply(r);
                });
            } else {
                // Only the status request gets the empty reply; the rest of the traffic stays
                // normal.
                s.agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
                    if (r.action == "status") return AgentResponse{};
                    return s.agent.standardReply(r);
                });
            }
            runTask(*s.store, s.store->agent().refresh());
            if (!poll.reported) {
                EXPECT_EQ(s.store->cloudWork().scheduler().syncChecks(), checks) << "no sync check without a status";
                EXPECT_EQ(s.store->agent().status().searchRevision, before);
            }
            // Has to come before the debounce time is advanced. The repeated search returns the
            // same file, so a later check would find the list filled again and miss that it had
            // been cleared.
            EXPECT_EQ(s.store->searchStore().rankedResults().empty(), !poll.resultsStay);
            s.advance(SearchStore::kSearchDebounce);
            if (poll.searches) {
                ASSERT_TRUE(s.settle(1));
                EXPECT_FALSE(s.store->agent().searchRevisionNeedsRefresh());
            } else {
                // When no search is expected there is nothing to wait for, so the loop is pumped
                // briefly to let an unwanted one show up in the count.
                pumpFor(std::chrono::milliseconds(30));
            }
            EXPECT_EQ(s.agent.count("search"), poll.searches ? 1u : 0u);
        }
    }
}

TEST(StatusPoll, FailedPollShowsTheReasonAndKeepsTheStatus) {
    ConnectedStore s;
    s.agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
        // A single raw byte instead of an encoded response, so the poll fails on the reply itself.
        if (r.action == "status") return Bytes{'x'};
        return s.agent.standardReply(r);
    });
    runTask(*s.store, s.store->agent().refresh());
    ASSERT_TRUE(s.store->searchStore().searchError());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the reason after it open.
    EXPECT_EQ(s.store->searchStore().searchError()->rfind("无法获取本地服务状态：", 0), 0u)
        << *s.store->searchStore().searchError();
}

// Several rows meet more than one condition, to pin the order. Paused and running reads as paused,
// issues with one failed file reads as issues, and three failed files without any root reads as no
// folder added. Reordering the checks in the title would break such rows.
TEST(StatusLine, FirstMatchingRowGivesTheText) {
    struct Row {
        bool connected, starting, paused, running;
        bool issues, roots;
        std::int64_t failed;
        const char* text;
    };
    const std::vector<Row> rows{
        {false, true, false, false, false, false, 0, "正在连接"},
        {false, false, true, false, false, true, 0, "连接已断开"},
        {true, false, true, true, false, false, 0, "索引已暂停"},
        {true, false, false, true, true, true, 0, "正在整理文件"},
        {true, false, false, false, true, true, 1, "部分来源需要检查访问权限"},
        {true, false, false, false, false, true, 1, "部分文件未完成"},
        {true, false, false, false, false, true, 0, "索引已就绪"},
        {true, false, false, false, false, false, 3, "尚未添加目录"},
    };
    // One store serves all rows, so each row must set the status and both connection flags anew,
    // or a value from the row before would leak in.
    ConnectedStore s(false);
    AppStoreProbe probe(*s.store);
    for (const Row& row : rows) {
        IndexStatus status;
        status.paused = row.paused;
        status.running = row.running;
        status.failed = row.failed;
        // Unlike statusOf, a row without issues gets a map that is present but empty, which must
        // not count as an issue.
        if (row.issues) status.enhancedSourceIssues = std::map<std::string, std::string>{{"chrome", "denied"}};
        else status.enhancedSourceIssues = std::map<std::string, std::string>{};
        if (row.roots) status.roots.push_back(RootRecord("R", "/home/user/docs"));
        probe.setStatus(status);
        probe.setConnected(row.connected);
        probe.setStarting(row.starting);
        EXPECT_EQ(s.store->agent().indexTitle(), row.text);
    }
}

TEST(AccountChange, FirstCallClearsTheResultsAndTheSameAccountAgainDoesNothing) {
    ConnectedStore s(false);
    AppStoreProbe probe(*s.store);
    probe.setRankedResults({fileResult("1", "a.txt")});
    s.store->searchStore().setSelection(std::string("1"));
    // Read before the change, because the test compares it afterwards: the generation must grow,
    // whatever its starting value.
    const auto generation = s.store->searchStore().searchCacheGeneration();
    s.store->accountIdentityChanged();
    EXPECT_TRUE(s.store->searchStore().rankedResults().empty());
    EXPECT_FALSE(s.store->searchStore().selection());
    EXPECT_GT(s.store->searchStore().searchCacheGeneration(), generation);

    // Results are put back so that the second call has something to clear. No sign-in happened in
    // between, so it sees the same account and must leave them.
    probe.setRankedResults({fileResult("1", "a.txt")});
    s.store->accountIdentityChanged();
    EXPECT_EQ(s.store->searchStore().rankedResults().size(), 1u);
}

}  // namespace
}  // namespace murnvale::app::testing
