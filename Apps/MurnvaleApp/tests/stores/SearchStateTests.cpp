// The search path over the scripted agent: what is sent and when, the
// session cache and its expiry, the threshold, and a failed request.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "Stores/CloudWorkStore.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/Url.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"
#include "support/CloudWorkParts.h"

namespace murnvale::app::testing {
namespace {

// An agent whose searches find one file and may be cached.
void answerSearches(ConnectedStore& s, std::vector<SearchResult> results = {fileResult("1", "cat.txt")}) {
    // The results are captured by value, as the parameter ends with this call while the script is
    // used later. The store is captured by reference and has to outlive its script.
    s.agent.setScript([&s, results](const AgentRequest& r) -> ScriptedReply {
        // Requests other than searches get the standard reply, which lets the connection and its
        // listings work as usual.
        if (r.action != "search") return s.agent.standardReply(r);
        AgentResponse found(s.agent.statusNow(), results);
        found.searchCacheable = true;
        return found;
    });
}

// Gives the agent a status with a fixed search revision. Returns its argument so that it can be
// nested in answerSearches; call it before connect(), so the first status the store sees already
// has the revision.
ConnectedStore& idleAtRevision(ConnectedStore& s, std::uint64_t revision = 5) {
    IndexStatus status;
    status.searchRevision = revision;
    s.agent.setStatus(status);
    return s;
}

TEST(SearchState, WhatTheFieldAndFiltersSend) {
    struct Case {
        const char* name;
        std::vector<std::string> typed;  // each within the debounce of the one before
        // No value means no filter, whereas an empty set means that no source is chosen, and then
        // nothing is sent.
        std::optional<std::set<std::string>> filters;
        std::vector<std::string> sentQueries;
        std::optional<std::vector<std::string>> sentFilters;
        std::vector<std::string> recent;  // after rememberQuery()
    };
    const std::vector<Case> cases{
        {"two keystrokes, one request", {"a", "ab"}, std::nullopt, {"ab"}, std::nullopt, {"ab"}},
        {"sent untrimmed, remembered trimmed", {"  cat "}, std::nullopt, {"  cat "}, std::nullopt, {"cat"}},
        {"only spaces sends nothing", {"   "}, std::nullopt, {}, std::nullopt, {}},
        {"an empty filter set searches nothing", {"cat"}, std::set<std::string>{}, {}, std::nullopt, {"cat"}},
        {"filters go sorted", {"cat"}, std::set<std::string>{"local", "gmail"}, {"cat"},
         std::vector<std::string>{"gmail", "local"}, {"cat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, so recent queries and cached answers do not carry over.
        ConnectedStore s(false);
        answerSearches(idleAtRevision(s));
        s.connect();
        s.store->searchStore().setSourceFilters(c.filters);
        for (const auto& text : c.typed) {
            s.store->searchStore().setQuery(text);
            s.store->searchStore().search(false, false);
            // Time moves on the test's clock. For "a", "ab" the second keystroke comes 100 ms
            // after the first and starts the wait again, so one request goes, with the last text.
            s.advance(std::chrono::milliseconds(100));
        }
        s.advance(SearchStore::kSearchDebounce);
        // With no query expected this is true at once, and it is the pump below that would reveal
        // a stray request. The 30 seconds are only an upper limit.
        pumpUntil([&] { return s.agent.count("search") >= c.sentQueries.size(); }, std::chrono::seconds(30));
        pumpFor(std::chrono::milliseconds(50));  // and no other goes
        std::vector<std::string> sent;
        for (const auto& r : s.agent.requests())
            if (r.action == "search") {
                sent.push_back(*r.query);
                // The request carries a list, so the order counts: "local" and "gmail" must arrive
                // as "gmail", "local".
                EXPECT_EQ(r.sourceFilters, c.sentFilters);
            }
        EXPECT_EQ(sent, c.sentQueries);
        EXPECT_FALSE(s.store->searchStore().searchError());
        if (c.sentQueries.empty()) EXPECT_TRUE(s.store->searchStore().rankedResults().empty());
        s.store->searchStore().rememberQuery();
        // Remembering depends on the text and not on a request: "cat" is kept although the empty
        // filter set sent nothing.
        EXPECT_EQ(s.store->searchStore().recentQueries(), c.recent);
    }
}

TEST(SearchState, KindSwitchesBackWithinAMinuteComeFromTheCache) {
    // A missing request could also mean that the search was dropped. The captured log line shows
    // that the cache answered.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto logger = logging::category("AppActions");
    logger->sinks().push_back(sink);
    // The category's logger outlives this test, so its level and sinks are put back at the end.
    const auto level = logger->level();
    logger->set_level(spdlog::level::debug);

    ConnectedStore s(false);
    answerSearches(idleAtRevision(s));
    s.connect();
    s.searchFor("cat");
    s.store->searchStore().selectModality(Modality::image);
    s.advance(SearchStore::kSearchDebounce);
    ASSERT_TRUE(s.settle(2));
    s.advance(std::chrono::seconds(30));
    s.store->searchStore().selectModality(std::nullopt);
    // Checked before the debounce has passed: the cached rows are there as soon as the kind is
    // switched.
    EXPECT_FALSE(s.store->searchStore().searching());
    EXPECT_EQ(s.store->searchStore().rankedResults().size(), 1u);
    s.advance(SearchStore::kSearchDebounce);
    const auto reused = [&] {
        const auto lines = sink->last_formatted();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Reusing search results for all") != std::string::npos;
        });
    };
    pumpUntil(reused, std::chrono::seconds(30));
    pumpFor(std::chrono::milliseconds(50));  // and nothing is sent
    // One for all kinds and one for images; the switch back adds none.
    EXPECT_EQ(s.agent.count("search"), 2u);
    EXPECT_TRUE(reused());
    logger->set_level(level);
    logger->sinks().pop_back();
}

// A cached cloud hit is served until 24 hours after its source's last sync. Synced 86,370 seconds
// ago, it has 86,400 - 86,370 = 30 seconds left. A source that needs authorisation, was never
// synced or is no longer listed leaves no time at all, so the switch back sends a third request.
TEST(SearchState, CachedCloudHitsExpireWithTheirSourcesLastSync) {
    struct Case {
        const char* name;
        std::optional<double> syncedSecondsAgo;  // none: never synced
        WorkSourceState state;
        bool listed;
        double servedFor;  // seconds a cached answer is served
    };
    const std::vector<Case> cases{
        {"synced 23 h 59 min 30 s ago", 86'370, WorkSourceState::ready, true, 30},
        {"needs authorisation", 60, WorkSourceState::needsAuthorization, true, 0},
        {"never synced", std::nullopt, WorkSourceState::ready, true, 0},
        {"no longer listed", 60, WorkSourceState::ready, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectedStore s(false);
        idleAtRevision(s);
        SearchResult cloud = fileResult("c1", "Minutes");
        cloud.source = WorkResultSource();
        // The same id as the listed source below; it ties the hit to that source's state and last
        // sync.
        cloud.source->sourceID = "gmail-1";
        cloud.source->isCloud = true;
        CloudWorkSource source("gmail-1", "gmail", "Mail", *Url::parse("https://mail.google.com"), "conn-1", {});
        source.state = c.state;
        // Counted from the test's clock, so advancing that clock ages the sync.
        if (c.syncedSecondsAgo) source.lastSync = s.parts.clock->now().addingSeconds(-*c.syncedSecondsAgo);
        s.agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
            if (r.action == "workSources") {
                AgentResponse listed(s.agent.statusNow());
                listed.workSources = c.listed ? std::vector<CloudWorkSource>{source} : std::vector<CloudWorkSource>{};
                return listed;
            }
            if (r.action != "search") return s.agent.standardReply(r);
            AgentResponse found(s.agent.statusNow(), std::vector<SearchResult>{cloud});
            found.searchCacheable = true;
            return found;
        });
        s.connect();
        // How long a cloud hit is served depends on the listed source: the listing lands first.
        ASSERT_TRUE(pumpUntil([&] {
            // For the unlisted source the size is 0 from the start, so the request count is what
            // is waited for, and the short pump below lets its answer land.
            return s.agent.count("workSources") > 0 &&
                   s.store->cloudWork().list().sources().size() == (c.listed ? 1u : 0u);
        }));
        pumpFor(std::chrono::milliseconds(20));
        s.searchFor("minutes");
        s.store->searchStore().selectModality(Modality::document);
        s.advance(SearchStore::kSearchDebounce);
        ASSERT_TRUE(s.settle(2));
        // Back to all kinds: served from the cache while the entry lives.
        s.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(std::max(0.0, c.servedFor - 1))));
        // In the 30-second case the clock has moved 29 seconds, and the spare second covers the
        // debounces. In the others the wait is clamped to zero.
        s.store->searchStore().selectModality(std::nullopt);
        s.advance(SearchStore::kSearchDebounce);
        pumpUntil([&] { return s.agent.count("search") >= (c.servedFor > 0 ? 2u : 3u); }, std::chrono::seconds(30));
        pumpFor(std::chrono::milliseconds(30));  // and no other goes
        EXPECT_EQ(s.agent.count("search"), c.servedFor > 0 ? 2u : 3u) << "just before the expiry";
        if (c.servedFor > 0) {
            // Going over to documents makes the return to all kinds a new switch. The two seconds
            // take the clock from 29 to 31, past the 30 the entry had.
            s.store->searchStore().selectModality(Modality::document);
            s.advance(std::chrono::seconds(2));
            s.store->searchStore().selectModality(std::nullopt);
            s.advance(SearchStore::kSearchDebounce);
            pumpUntil([&] { return s.agent.count("search") >= 3u; }, std::chrono::seconds(30));
            EXPECT_EQ(s.agent.count("search"), 3u) << "after the expiry";
        }
    }
}

TEST(SearchState, ThresholdIsClampedSavedAndSearchesOnlyWhenItChanges) {
    ConnectedStore s(false);
    answerSearches(idleAtRevision(s));
    s.connect();
    s.searchFor("cat");
    // Taken before the change, as the check below compares against it.
    const auto generation = s.store->searchStore().searchCacheGeneration();
    s.store->searchStore().setSemanticThreshold(1.7);
    EXPECT_EQ(s.store->searchStore().semanticThreshold(), 1.0);
    // What is saved is the clamped value, not the 1.7 that was asked for.
    EXPECT_EQ(s.parts.defaults->number("semanticSimilarityThreshold"), 1.0);
    // A new generation keeps answers found under the old threshold from being reused.
    EXPECT_GT(s.store->searchStore().searchCacheGeneration(), generation);
    s.advance(SearchStore::kSearchDebounce);
    ASSERT_TRUE(s.settle(2));
    EXPECT_EQ(s.agent.requests().back().minimumSemanticScore, 1.0);

    // Equal to the clamped value already in force, so no search follows and the count stays at
    // two.
    s.store->searchStore().setSemanticThreshold(1.0);
    s.advance(SearchStore::kSearchDebounce);
    pumpFor(std::chrono::milliseconds(30));
    EXPECT_EQ(s.agent.count("search"), 2u);
}

TEST(SearchState, FailedRequestKeepsPreservedResultsAndShowsWhy) {
    ConnectedStore s(false);
    answerSearches(idleAtRevision(s), {fileResult("1", "cat.txt"), fileResult("2", "cats.txt")});
    s.connect();
    s.searchFor("cat");
    s.store->searchStore().setSelection(std::string("2"));
    // From here searches are left without an answer, while the agent keeps replying to the rest,
    // so the search fails by timeout and not by a lost connection.
    s.agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
        if (r.action == "search") return Hold{};
        return s.agent.standardReply(r);
    });
    s.store->searchStore().search(true, false);
    // A search that preserves the results does not show as searching while the old rows stay.
    EXPECT_FALSE(s.store->searchStore().searching());
    s.advance(SearchStore::kSearchDebounce);
    // The request must have reached the agent before the clock jumps, or there would be nothing
    // yet to time out.
    ASSERT_TRUE(s.waitFor("search", 2));
    s.advance(std::chrono::seconds(120));
    ASSERT_TRUE(pumpUntil([&] { return s.store->searchStore().searchError().has_value(); }));
    EXPECT_EQ(s.store->searchStore().searchError(), "请求超时，请查看索引状态");
    EXPECT_EQ(s.store->searchStore().rankedResults().size(), 2u);
    EXPECT_EQ(s.store->searchStore().selection(), "2");
}

TEST(SearchState, NoticeShowsForThreeSecondsFromItsOwnStart) {
    ConnectedStore s(false);
    s.store->workspace().showNotice("one");
    s.advance(std::chrono::seconds(2));
    s.store->workspace().showNotice("two");
    s.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(s.store->workspace().notice(), "two") << "not cleared by the first notice's task";
    s.advance(std::chrono::milliseconds(1500));
    EXPECT_FALSE(s.store->workspace().notice());
}

TEST(SearchState, RecentQueriesKeepTheSixNewestWithoutRepeats) {
    ConnectedStore s(false);
    // A repeated query moves to the front instead of being added: "b", then "a", "b", then "b",
    // "a".
    for (const char* q : {"b", "a", "b"}) {
        s.store->searchStore().setQuery(q);
        s.store->searchStore().rememberQuery();
    }
    EXPECT_EQ(s.store->searchStore().recentQueries(), (std::vector<std::string>{"b", "a"}));
    // Seven more on top of "b" and "a" make nine different queries; the six newest stay, so "1"
    // drops out along with the two letters.
    for (const char* q : {"1", "2", "3", "4", "5", "6", "7"}) {
        s.store->searchStore().setQuery(q);
        s.store->searchStore().rememberQuery();
    }
    EXPECT_EQ(s.store->searchStore().recentQueries(), (std::vector<std::string>{"7", "6", "5", "4", "3", "2"}));
}

}  // namespace
}  // namespace murnvale::app::testing
