// The sync contract records and the executor's checks over a scripted connector.
#include <gtest/gtest.h>

#include "ConnectorTestSupport.h"
#include "murnvale/connectorcore/SyncConnector.h"

using namespace murnvale;
using connectortest::errorOf;
using K = ConnectorContractError::Kind;

namespace {

// Checks that ConnectorExecutor refuses a bad request before it calls the connector and a bad
// batch after it. Each table row starts from a valid checkpoint and a valid batch, spoils one side
// through a callback, and then compares the error kind and the number of calls. ScriptedConnector
// counts into an int owned by the test, since the executor takes ownership of the connector. The
// other tests cover the records' equality and encoding, and a stop that arrives during the fetch.
ConnectorScope scope() { return {"notion", "conn", "src", "gen", {"a", "b"}}; }

// The defaults fit scope(): collection "a" is in it and the version is not empty. The title is
// empty throughout, which the executor accepts.
CloudWorkItem item(std::string id, std::string collection = "a", std::string version = "v1") {
    return CloudWorkItem(std::move(id), std::move(collection), "", WorkContentKind::page, std::move(version),
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, WorkContentAvailability::content,
                         {});
}

class ScriptedConnector final : public SyncConnector {
public:
    std::string provider = "notion";
    std::set<ConnectorCapability> caps{ConnectorCapability::initialSync, ConnectorCapability::incrementalSync};
    // Must be set before changes() runs, since calling an empty std::function throws
    // std::bad_function_call.
    std::function<ConnectorChangeBatch(const ConnectorCheckpoint&)> answer;
    std::stop_source* stopDuringFetch = nullptr;
    // Points to the test's counter, which must outlive the executor that ends up owning this
    // object.
    int* calls;

    explicit ScriptedConnector(int* c) : calls(c) {}
    std::string providerID() const override { return provider; }
    ConnectorExecution execution() const override { return ConnectorExecution::device; }
    std::set<ConnectorCapability> capabilities() const override { return caps; }
    ConnectorChangeBatch changes(const ConnectorCheckpoint& after, std::stop_token) override {
        ++*calls;
        // The stop is requested in mid-fetch, yet an answer is still returned, so dropping it is
        // left to the executor.
        if (stopDuringFetch) stopDuringFetch->request_stop();
        return answer(after);
    }
};

}  // namespace

TEST(Contract, Records) {
    ConnectorScope a = scope(), b = scope();
    // Collections form a set, so the order in which they are listed does not make two scopes
    // differ.
    b.collectionIDs = {"b", "a"};
    EXPECT_EQ(a, b);
    // No cursor means a first sync, while "" is a cursor that happens to be empty; the two must
    // stay apart in comparison and in JSON.
    ConnectorCheckpoint none{a, std::nullopt}, empty{a, ""};
    EXPECT_NE(none, empty);
    auto v = json::toValue(none);
    // A missing cursor leaves its key out entirely and is not written as null.
    EXPECT_EQ(v.size(), 1u);
    EXPECT_TRUE(v.contains("scope"));
    EXPECT_EQ(json::decode<ConnectorCheckpoint>(json::encode(empty)), empty);

    // Collection a appears twice and must end up in the scope once.
    CloudWorkSource source("src", "notion", "N", *Url::parse("https://svc.test"), "conn",
                           {WorkCollection("a", "A"), WorkCollection("b", "B"), WorkCollection("a", "A again")});
    auto s = connectorScope(source);
    EXPECT_EQ(s.collectionIDs, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(s.generation, source.syncEpoch);

    ConnectorChangeBatch batch{none, "next", true, {item("1")}, {"x"}};
    auto page = batch.workPage();
    EXPECT_FALSE(page.previousCursor);
    EXPECT_EQ(page.syncEpoch, "gen");
    EXPECT_EQ(page.sourceID, "src");
    EXPECT_EQ(page.nextCursor, "next");
}

TEST(Contract, ExecutorTable) {
    struct Case {
        std::string name;
        // Runs before the connector is moved into the executor, so it can still change the
        // provider and capabilities.
        std::function<void(ConnectorCheckpoint&, ScriptedConnector&)> request;  // changes the ask
        std::function<void(ConnectorChangeBatch&)> answer;                     // changes the answer
        std::optional<K> want;
        // False for requests refused up front, where the connector must not be reached at all.
        bool connectorCalled = true;
    };
    // Generic, so one lambda fits both callback signatures.
    auto noop = [](auto&...) {};
    auto many = [](std::size_t n) {
        std::vector<CloudWorkItem> xs;
        for (std::size_t i = 0; i < n; ++i) xs.push_back(item("i" + std::to_string(i)));
        return xs;
    };
    // The "d" prefix keeps these apart from the "i" ids of many(); otherwise the case with 500 of
    // each would fail as kept and deleted.
    auto ids = [](std::size_t n) {
        std::vector<std::string> xs;
        for (std::size_t i = 0; i < n; ++i) xs.push_back("d" + std::to_string(i));
        return xs;
    };
    // Items and deletions are each limited to 500, so 500 of both passes and 501 of either fails.
    // An empty cursor still counts as a cursor, so it needs the incremental capability. With
    // hasMore set, the next cursor must exist and differ from the one asked with, or the caller
    // would fetch the same page for ever; a final page may repeat it.
    const std::vector<Case> cases{
        {"valid", noop, noop, std::nullopt},
        {"empty generation", [](auto& c, auto&) { c.scope.generation = ""; }, noop, K::invalidScope, false},
        {"empty collection id", [](auto& c, auto&) { c.scope.collectionIDs.insert(""); }, noop, K::invalidScope, false},
        {"no collections", [](auto& c, auto&) { c.scope.collectionIDs.clear(); }, noop, K::invalidScope, false},
        {"other provider", [](auto&, auto& k) { k.provider = "linear"; }, noop, K::identityMismatch, false},
        {"initial only, cursor \"\"",
         [](auto& c, auto& k) {
             c.cursor = "";
             k.caps = {ConnectorCapability::initialSync};
         },
         noop, K::unsupported, false},
        {"other cursor", noop, [](auto& b) { b.checkpoint.cursor = "elsewhere"; }, K::staleCheckpoint},
        {"500 and 500", noop, [&](auto& b) { b.items = many(500); b.deletedIDs = ids(500); }, std::nullopt},
        {"501 items", noop, [&](auto& b) { b.items = many(501); }, K::invalidPage},
        {"501 deletions", noop, [&](auto& b) { b.deletedIDs = ids(501); }, K::invalidPage},
        {"duplicate id", noop, [](auto& b) { b.items = {item("1"), item("1")}; }, K::invalidPage},
        {"duplicate deletion", noop, [](auto& b) { b.deletedIDs = {"x", "x"}; }, K::invalidPage},
        {"empty title passes", noop, [](auto& b) { b.items = {item("1")}; }, std::nullopt},
        {"empty version", noop, [](auto& b) { b.items = {item("1", "a", "")}; }, K::invalidPage},
        {"empty item id", noop, [](auto& b) { b.items = {item("")}; }, K::invalidPage},
        {"foreign collection", noop, [](auto& b) { b.items = {item("1", "z")}; }, K::invalidPage},
        {"embedding", noop,
         [](auto& b) {
             auto x = item("1");
             ParsedChunk chunk;
             chunk.text = "t";
             chunk.embedding = std::vector<float>{0.5f};
             x.chunks.push_back(chunk);
             b.items = {x};
         },
         K::invalidPage},
        {"empty deletion", noop, [](auto& b) { b.deletedIDs = {""}; }, K::invalidPage},
        {"kept and deleted", noop, [](auto& b) { b.items = {item("1")}; b.deletedIDs = {"1"}; }, K::invalidPage},
        {"hasMore with same cursor", [](auto& c, auto&) { c.cursor = "c1"; },
         [](auto& b) { b.hasMore = true; b.nextCursor = "c1"; }, K::invalidPage},
        {"done with same cursor", [](auto& c, auto&) { c.cursor = "c1"; },
         [](auto& b) { b.hasMore = false; b.nextCursor = "c1"; }, std::nullopt},
        {"hasMore without cursor", noop, [](auto& b) { b.hasMore = true; b.nextCursor.reset(); }, K::invalidPage},
        {"hasMore, first page", noop, [](auto& b) { b.hasMore = true; b.nextCursor = "n"; }, std::nullopt},
        {"empty nextCursor", noop, [](auto& b) { b.hasMore = false; b.nextCursor = ""; }, K::invalidPage},
    };
    for (const auto& c : cases) {
        int calls = 0;
        auto connector = std::make_unique<ScriptedConnector>(&calls);
        ConnectorCheckpoint ask{scope(), std::nullopt};
        c.request(ask, *connector);
        // Echoes the checkpoint it was given, which makes the batch valid until the case's own
        // edit is applied.
        connector->answer = [&](const ConnectorCheckpoint& after) {
            ConnectorChangeBatch b{after, "next", false, {}, {}};
            c.answer(b);
            return b;
        };
        ConnectorExecutor executor(std::move(connector));
        auto e = errorOf<ConnectorContractError>([&] { executor.changes(ask); });
        // A contract error gives its kind and success gives nothing; any other exception escapes
        // errorOf and fails the test.
        EXPECT_EQ(e ? std::optional(e->kind()) : std::nullopt, c.want) << c.name;
        EXPECT_EQ(calls, c.connectorCalled ? 1 : 0) << c.name;
    }
}

TEST(Contract, CancelledDuringFetchGivesNoBatch) {
    int calls = 0;
    std::stop_source stop;
    auto connector = std::make_unique<ScriptedConnector>(&calls);
    connector->stopDuringFetch = &stop;
    // The batch is valid in itself, so only the stop can be the reason that it is not returned.
    connector->answer = [](const ConnectorCheckpoint& after) { return ConnectorChangeBatch{after, "n", false, {}, {}}; };
    ConnectorExecutor executor(std::move(connector));
    EXPECT_THROW(executor.changes({scope(), std::nullopt}, stop.get_token()), OperationCancelled);
    // One call shows that the stop was noticed after the fetch and not before it.
    EXPECT_EQ(calls, 1);
}
