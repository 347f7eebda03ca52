// The LRU of query vectors on its own, and queryEmbedding() on the
// coordinator when the model changes between its two runtime calls.
#include <limits>

#include "SearchFixture.h"

namespace murnvale::indexcore::test {
namespace {

// Exercises the query vector cache directly, then through queryEmbedding(), which first asks the
// runtime for its space id and then looks up or encodes the query. Gates on the space id call let
// a test change the model between those steps and check that the result is dropped, not cached.
// The cache tests use three equal components per vector, so v(1) and v(99) are told apart by
// value.
std::vector<float> v(float x) { return std::vector<float>(3, x); }

// Lists the queries from least to most recently used, so front() is the next to be evicted and
// back() the last one touched.
std::vector<std::string> queries(const QueryEmbeddingCache& cache) {
    std::vector<std::string> out;
    for (const auto& key : cache.recency()) out.push_back(key.query);
    return out;
}

TEST(QueryEmbeddingCache, EvictsTheLeastRecentlyUsed) {
    QueryEmbeddingCache cache;
    // The 17th insert goes beyond the capacity of 16 and pushes out q0, which leaves q1 as the
    // oldest.
    for (int i = 0; i < 17; ++i) cache.insert(v(i), "q" + std::to_string(i), "S", 0);
    EXPECT_EQ(cache.size(), 16u);
    EXPECT_FALSE(cache.value("q0", "S", 0));
    EXPECT_EQ(queries(cache).front(), "q1");

    // A hit on the oldest protects it: the next insert evicts the second-oldest.
    EXPECT_EQ(cache.value("q1", "S", 0), v(1));
    // After the hit on q1 the oldest entry is q2, so that is the one this insert pushes out.
    cache.insert(v(99), "new", "S", 0);
    EXPECT_TRUE(cache.value("q1", "S", 0));
    EXPECT_FALSE(cache.value("q2", "S", 0));
    EXPECT_EQ(cache.size(), 16u);

    // Re-inserting replaces, moves to the end and evicts nothing.
    cache.insert(v(-3), "q3", "S", 0);
    // The cache was full and q3 its oldest entry. Replacing it must not count as growth, or an
    // unrelated entry would be lost.
    EXPECT_EQ(cache.size(), 16u);
    EXPECT_EQ(queries(cache).back(), "q3");
    EXPECT_EQ(cache.value("q3", "S", 0), v(-3));
    EXPECT_EQ(queries(cache).size(), 16u);

    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(cache.recency().empty());
    EXPECT_EQ(cache.capacity(), 16u);
}

// Query, space and generation must all match. The query is compared exactly as given: a trailing
// space or another letter case is a miss.
TEST(QueryEmbeddingCache, KeysAndCapacityZero) {
    QueryEmbeddingCache cache;
    cache.insert(v(1), "q", "S", 7);
    struct Case {
        std::string query, space;
        std::uint64_t generation;
        bool hit;
    };
    for (const Case& c : std::vector<Case>{
             {"q", "S", 7, true}, {"q", "T", 7, false}, {"q", "S", 8, false}, {"q ", "S", 7, false}, {"Q", "S", 7, false}})
        EXPECT_EQ(cache.value(c.query, c.space, c.generation).has_value(), c.hit) << c.query << c.space << c.generation;
    EXPECT_EQ(queries(cache), std::vector<std::string>{"q"});  // misses leave the recency alone

    QueryEmbeddingCache none(0);
    // With capacity 0 the insert must store nothing, not keep the newest entry.
    none.insert(v(1), "q", "S", 0);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_FALSE(none.value("q", "S", 0));
}

class QueryEmbedding : public SearchTest {
protected:
    // Turns the three endings into one comparable value: nothing for success, "cancelled" for a
    // cancellation, otherwise the error's text. Cancellation is caught first so that the general
    // handler cannot take it.
    std::optional<std::string> outcome(Deferred<EmbeddingRuntime::QueryVector>& reply) {
        EXPECT_TRUE(executor.runUntil([&] { return reply.isReady(); }, kPatience));
        try {
            reply.take();
            return std::nullopt;
        } catch (const OperationCancelled&) {
            return "cancelled";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

// The query is already cached, yet the unload that arrives while the space id is awaited still
// cancels the second call. The single encodeQuery call belongs to the first one.
TEST_F(QueryEmbedding, UnloadBetweenSpaceAndLookupCancels) {
    auto& c = ready();
    auto first = start(executor, c.search().queryEmbedding("alpha", c.epoch()));
    EXPECT_EQ(outcome(first), std::nullopt);  // now cached

    runtime->close("spaceID");
    auto reply = start(executor, c.search().queryEmbedding("alpha", c.epoch()));
    ASSERT_TRUE(waitAtGate("spaceID"));
    auto unload = begin(AgentRequest("unloadModel"));
    runtime->open("spaceID");
    EXPECT_EQ(outcome(reply), "cancelled");
    EXPECT_FALSE(finish(unload).error);
    EXPECT_EQ(c.search().queryEmbeddingCache().size(), 0u);
    EXPECT_EQ(runtime->calls("encodeQuery"), 1);
}

TEST_F(QueryEmbedding, SpaceChangedBetweenTheTwoCallsCachesNothing) {
    auto& c = ready();
    runtime->close("spaceID");
    auto reply = start(executor, c.search().queryEmbedding("alpha", c.epoch()));
    ASSERT_TRUE(waitAtGate("spaceID"));
    // Another model arrives on the runtime behind the coordinator's back.
    runtime->setSpaceID("other-space");
    // The load goes straight to the runtime, so the coordinator's epoch and generation do not move
    // and cannot reveal the change.
    auto load = runtime->load("/models/other");
    runtime->open("spaceID");
    EXPECT_EQ(outcome(reply), "cancelled");
    EXPECT_TRUE(load.isReady());
    // The query was encoded this time, but for another space than the one asked about, so the
    // vector is thrown away.
    EXPECT_EQ(runtime->calls("encodeQuery"), 1);
    EXPECT_EQ(c.search().queryEmbeddingCache().size(), 0u);
}

TEST_F(QueryEmbedding, NoModelAndWrongEpoch) {
    auto& c = ready(false);
    auto none = start(executor, c.search().queryEmbedding("alpha", c.epoch()));
    EXPECT_EQ(outcome(none), "语义模型未加载");

    // A model is loaded first, so the outdated epoch is the one thing left that can fail the next
    // call.
    AgentRequest load("loadModel");
    load.path = "/models/word-hash";
    send(std::move(load));
    auto stale = start(executor, c.search().queryEmbedding("alpha", c.epoch() - 1));
    EXPECT_EQ(outcome(stale), "cancelled");
}

TEST_F(QueryEmbedding, SearchRevisionWraps) {
    auto& c = ready(false);
    c.context().searchRevision = std::numeric_limits<std::uint64_t>::max();
    c.context().searchChanged();
    // The revision is unsigned, so the step after its maximum is 0. It should be compared for
    // change, not for size.
    EXPECT_EQ(c.searchRevision(), 0u);
    EXPECT_EQ(c.state().searchRevision, 0u);
    const auto generation = c.context().modelGeneration;
    c.search().invalidateQueryEmbeddings();
    // Dropping the query vectors moves the search revision and the model generation by one each.
    EXPECT_EQ(c.searchRevision(), 1u);
    EXPECT_EQ(c.context().modelGeneration, generation + 1);
}

}  // namespace
}  // namespace murnvale::indexcore::test
