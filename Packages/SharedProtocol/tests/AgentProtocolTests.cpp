// The agent request and reply: minimal forms, strictness, the size limit and
// timeouts, the key's privacy, and one exchange per action of the table.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "RecordsTestSupport.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/AgentRequests.h"

namespace murnvale {
namespace {

using testing::failsToDecode;
using testing::keysOf;
using testing::written;

// Reads the shared exchange fixture afresh on each call, so no test can see another's changes to
// it. A file that cannot be opened raises nothing here; it leaves an empty text for the parse to
// deal with.
json::Value actionFixture() {
    std::ifstream in(std::string(MURNVALE_TEST_DATA) + "/agent_actions.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
}

// Thirty-two distinct bytes, 0xA0 up to 0xBF. The length matters: the privacy test below looks for
// "32 bytes hidden" in the printed request.
Bytes sampleKey() {
    Bytes key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return key;
}

TEST(AgentRequest, TheSmallestRequestIsItsAction) {
    auto r = json::decode<AgentRequest>(R"({"action":"status"})");
    EXPECT_EQ(r.action, "status");
    // Each operand is tested for presence, not value, so an optional holding false or an empty
    // list would fail this too.
    EXPECT_FALSE(r.language || r.bootstrapKey || r.query || r.root || r.enhancedSourceIDs ||
                 r.enhancedSourcePaths || r.id || r.modality || r.path || r.minimumSemanticScore || r.workSource ||
                 r.workPage || r.workSnapshot || r.sourceFilter || r.sourceFilters || r.remoteItemID ||
                 r.videoVersion || r.offlineVideo);
    // Absent fields are left out of the encoding altogether, not written as null.
    EXPECT_EQ(json::encode(AgentRequest("status")), R"({"action":"status"})");
}

TEST(AgentRequest, NullReadsAsAbsentAndUnknownKeysAreIgnored) {
    // Here null and a key unknown to the record are both harmless, while the cases below show that
    // a known key with a wrong type or value is an error.
    auto r = json::decode<AgentRequest>(R"({"action":"search","query":null,"futureField":{"x":1}})");
    EXPECT_FALSE(r.query);
    struct Case {
        const char* what;
        const char* json;
    };
    for (const auto& c : {Case{"no action", R"({"query":"x"})"},
                          Case{"action not text", R"({"action":7})"},
                          Case{"threshold as text", R"({"action":"search","minimumSemanticScore":"0.5"})"},
                          Case{"unknown modality", R"({"action":"search","modality":"Video"})"},
                          Case{"bad nested root", R"({"action":"addRoot","root":{"id":"a"}})"},
                          Case{"filters not a list", R"({"action":"search","sourceFilters":"local"})"},
                          Case{"key not Base64", R"({"action":"initialize","bootstrapKey":"***"})"}}) {
        // Each case goes through both ways in: the plain decoder, which reports the error, and the
        // agent's entry point, which turns it into an empty result. The label tells which case
        // failed.
        EXPECT_TRUE(failsToDecode<AgentRequest>(c.json)) << c.what;
        EXPECT_FALSE(agent::decodeRequest(c.json)) << c.what;
    }
}

TEST(AgentRequest, KeyTravelsAsBase64AndNaNNeverEncodes) {
    AgentRequest r("initialize");
    r.bootstrapKey = sampleKey();
    json::Value j = written(r);
    EXPECT_EQ(j["bootstrapKey"], base64Encode(sampleKey()));
    EXPECT_EQ(json::fromValue<AgentRequest>(j).bootstrapKey, sampleKey());

    // The score is the seventh argument, so four empty optionals fill the places between the query
    // and it.
    AgentRequest search("search", "q", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nan(""));
    // JSON has no NaN or infinity, and nlohmann writes them as null. As null reads back as absent,
    // a silent encoding would drop the threshold and widen the search instead of failing.
    EXPECT_THROW(json::encode(search), json::Error);
    search.minimumSemanticScore = INFINITY;
    EXPECT_THROW(json::encode(search), json::Error);
}

TEST(AgentRequest, NothingMadeFromARequestShowsTheKey) {
    AgentRequest r("initialize");
    r.bootstrapKey = sampleKey();
    const std::string base64 = base64Encode(sampleKey());
    std::ostringstream printed;
    printed << r;
    // A request can reach a log by its description or by the stream operator, so both texts are
    // checked.
    for (const std::string& shown : {r.debugDescription(), printed.str()}) {
        // Twelve Base64 characters hold the first nine key bytes. Searching for that prefix also
        // catches a shortened key, which a search for the full text would miss.
        EXPECT_EQ(shown.find(base64.substr(0, 12)), std::string::npos) << shown;
        // The placeholder must be there as well; otherwise a description that left the field out
        // would pass without showing that a key was set.
        EXPECT_NE(shown.find("32 bytes hidden"), std::string::npos) << shown;
    }
    // Broken requests around the key: the error text quotes none of it.
    for (const std::string& broken : {R"({"action":"initialize","bootstrapKey":")" + base64,
                                      R"({"action":"initialize","bootstrapKey":")" + base64 + "\"",
                                      R"({"action":"initialize","bootstrapKey":")" + base64 + "!\"}",
                                      R"({"bootstrapKey":")" + base64 + "\"}"}) {
        // The four texts fail at different stages: an unterminated string, a missing closing
        // brace, a character outside Base64, and a well-formed object without an action.
        // nlohmann's own parse messages quote the text last read, which in the first case would be
        // the key itself.
        try {
            AgentRequest::decode(broken);
            // Records the failure and goes on, so the remaining broken texts are still tried.
            ADD_FAILURE() << "decoded a broken request";
        } catch (const json::Error& e) {
            EXPECT_EQ(std::string(e.what()).find(base64.substr(0, 12)), std::string::npos) << e.what();
        }
    }
}

TEST(AgentRequest, SizeLimitAndTimeouts) {
    // A valid request of exactly n bytes, padded in its query.
    auto requestOf = [](std::size_t n) {
        // The head is 28 bytes and the closing quote and brace are 2, so a request of 4,194,304
        // bytes gets 4,194,274 letters of padding. Any n below 30 would wrap the unsigned
        // subtraction.
        std::string head = R"({"action":"search","query":")";
        return head + std::string(n - head.size() - 2, 'q') + "\"}";
    };
    // The limit is exclusive: 4,194,303 bytes pass, and one more byte is refused although the JSON
    // is still valid.
    EXPECT_TRUE(agent::decodeRequest(requestOf(agent::kRequestLimitBytes - 1)));
    EXPECT_FALSE(agent::decodeRequest(requestOf(agent::kRequestLimitBytes)));
    EXPECT_FALSE(agent::decodeRequest(std::string(agent::kRequestLimitBytes, '{')));  // not even looked at
    // The checks above move along with the constant, so its value, 4 × 1024 × 1024, is pinned
    // separately.
    EXPECT_EQ(agent::kRequestLimitBytes, 4'194'304u);

    EXPECT_EQ(agent::replyTimeout("applyWorkSnapshotFile"), std::chrono::seconds(3600));
    // Walks the table instead of a list of names, so a newly added action is held to the
    // two-minute timeout unless this test is changed.
    for (const auto& action : agent::actions()) {
        if (action.name != "applyWorkSnapshotFile") {
            EXPECT_EQ(agent::replyTimeout(action.name), std::chrono::seconds(120)) << action.name;
        }
    }
    // A name outside the table gets the ordinary timeout rather than an error.
    EXPECT_EQ(agent::replyTimeout("noSuchAction"), std::chrono::seconds(120));
}

TEST(AgentResponse, EmptyObjectAndSingleMessage) {
    auto r = json::decode<AgentResponse>("{}");
    EXPECT_FALSE(r.status || r.results || r.searchCacheable || r.error || r.message || r.workSources ||
                 r.workItems || r.cachedWorkItemIDs || r.indexedWorkItemIDs || r.videoPreview || r.videoCache ||
                 r.workCache);
    // The message is the fourth argument; the three before it stay absent and leave no trace in
    // the JSON.
    EXPECT_EQ(json::encode(AgentResponse(std::nullopt, std::nullopt, std::nullopt, "ready")), R"({"message":"ready"})");
    EXPECT_TRUE(failsToDecode<AgentResponse>(R"({"searchCacheable":"yes"})"));
    EXPECT_TRUE(failsToDecode<AgentResponse>(R"({"results":[{"id":"r"}]})"));
}

TEST(AgentActions, TheTableNamesEachOfThe37ActionsOnce) {
    std::set<std::string_view> names;
    for (const auto& a : agent::actions()) {
        // The second member of insert's result is false for a name already in the set, so a
        // duplicate is reported by name.
        EXPECT_TRUE(names.insert(a.name).second) << a.name;
        // Compares addresses, not contents: the lookup has to return the table's own entry. With a
        // duplicated name, at least one of the two entries would fail here.
        EXPECT_EQ(agent::findAction(a.name), &a);
    }
    EXPECT_EQ(names.size(), 37u);
    EXPECT_EQ(agent::findAction("noSuchAction"), nullptr);
    // Stops the test if the entry is missing, because the next line dereferences the lookup's
    // result.
    ASSERT_TRUE(agent::findAction("workVideoCacheUsage"));
    EXPECT_FALSE(agent::findAction("workVideoCacheUsage")->sentByApplication);
    EXPECT_TRUE(agent::findAction("search")->sentByApplication);
}

// Every exchange of the fixture decodes into the records and re-encodes to the
// same JSON value, and uses only the fields the table names for its action.
TEST(AgentActions, EveryActionsExchangeSurvivesTheRecords) {
    // Kept in a named variable because the loop below refers into it; looping over a member of the
    // temporary itself could leave the reference dangling.
    json::Value fixture = actionFixture();
    std::set<std::string> covered;
    for (const auto& exchange : fixture["actions"]) {
        std::string action = exchange["action"].get<std::string>();
        SCOPED_TRACE(action);
        const agent::Action* spec = agent::findAction(action);
        ASSERT_TRUE(spec);
        covered.insert(action);

        const json::Value& request = exchange["request"];
        auto decoded = json::fromValue<AgentRequest>(request);
        EXPECT_EQ(decoded.action, action);
        // Decoding ignores unknown keys, so a misspelt field in the fixture would vanish without
        // an error. It shows up here, as a difference between the re-encoded value and the
        // original.
        EXPECT_EQ(json::toValue(decoded), request);
        // Language may go with any action, so it is allowed here without being in the table's own
        // field lists.
        std::set<std::string> allowed{"action", "language"};
        allowed.insert(spec->requestFields.begin(), spec->requestFields.end());
        for (const auto& key : keysOf(request)) EXPECT_TRUE(allowed.count(key)) << "request field " << key;

        const json::Value& reply = exchange["reply"];
        EXPECT_EQ(json::toValue(json::fromValue<AgentResponse>(reply)), reply);
        std::set<std::string> replyAllowed{"status"};
        replyAllowed.insert(spec->replyFields.begin(), spec->replyFields.end());
        for (const auto& key : keysOf(reply)) EXPECT_TRUE(replyAllowed.count(key)) << "reply field " << key;
        // Replies are checked in both directions: no field beyond the table's, and none of the
        // table's missing. Requests are checked only for extra fields, so an exchange may leave
        // out a field its action can take.
        for (auto field : spec->replyFields) EXPECT_TRUE(reply.contains(std::string(field))) << "reply lacks " << field;
    }
    // Every covered name was found in the table, so equal sizes mean that no action lacks an
    // exchange, given that the table's names are unique.
    EXPECT_EQ(covered.size(), agent::actions().size());
}

// The table is the list the exchanges speak: the same names, each action with
// an owner, each owner with an action, each name back to its own enumerator.
TEST(AgentActions, TheTableIsTheWireListAndEveryActionHasAnOwner) {
    const json::Value fixture = actionFixture();
    std::set<std::string> wire;
    for (const auto& exchange : fixture["actions"]) wire.insert(exchange["action"].get<std::string>());
    std::set<std::string> table;
    std::set<agent::Concern> owners;
    for (const auto& a : agent::actions()) {
        SCOPED_TRACE(a.name);
        table.insert(std::string(a.name));
        // Together with the size check after the loop this proves that each owner has an action:
        // if all values lie below the count and there are as many distinct ones as the count, none
        // is left out.
        EXPECT_LT(static_cast<std::size_t>(a.owner), agent::kConcernCount);
        owners.insert(a.owner);
        // The lookup gives an optional, and an empty one never equals an enumerator, so an unknown
        // name fails here without a separate check.
        EXPECT_EQ(agent::actionNamed(a.name), a.id);
        EXPECT_EQ(agent::wireName(a.id), a.name);
        EXPECT_EQ(AgentRequest(a.id).action, a.name);
    }
    EXPECT_EQ(table, wire);
    EXPECT_EQ(owners.size(), agent::kConcernCount);
    // Names match by exact case, and an empty name is no action.
    EXPECT_FALSE(agent::actionNamed("Search"));
    EXPECT_FALSE(agent::actionNamed(""));
    EXPECT_EQ(agent::replyTimeout(AgentAction::applyWorkSnapshotFile), agent::kSnapshotFileReplyTimeout);
    EXPECT_EQ(agent::replyTimeout(AgentAction::search), agent::kReplyTimeout);
}

// Each action's builder, given the values of its exchange, writes exactly the
// exchange's request: the typed call sites put the same bytes on the wire.
AgentRequest rebuilt(AgentAction id, const AgentRequest& r) {
    namespace q = requests;
    // Builders that take a plain string get an empty one when the exchange has no such field. The
    // fields dereferenced below have no such fallback, so the fixture must supply them for their
    // action.
    const std::string id_ = r.id.value_or("");
    const std::string path = r.path.value_or("");
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new action that has no builder here.
    switch (id) {
        case AgentAction::initialize: return q::initialize(*r.bootstrapKey);
        case AgentAction::status: return q::status();
        case AgentAction::activate: return q::activate();
        case AgentAction::search: return q::search(*r.query, r.modality, r.minimumSemanticScore, r.sourceFilters);
        case AgentAction::addRoot: return q::addRoot(*r.root);
        case AgentAction::removeRoot: return q::removeRoot(id_);
        case AgentAction::prioritize: return q::prioritize(id_);
        // Pause and resume share one builder; its flag is false for pause and true for resume.
        case AgentAction::pause: return q::pauseOrResume(false);
        case AgentAction::resume: return q::pauseOrResume(true);
        case AgentAction::rescan: return q::rescan();
        case AgentAction::setEnhancedSources:
            return q::setEnhancedSources(*r.enhancedSourceIDs, *r.enhancedSourcePaths);
        case AgentAction::loadModel: return q::loadModel(path);
        case AgentAction::unloadModel: return q::unloadModel();
        case AgentAction::purge: return q::purge();
        case AgentAction::reopenEmpty: return q::reopenEmpty(*r.bootstrapKey);
        case AgentAction::localPreview: return q::localPreview(path);
        case AgentAction::releaseWorkPreview: return q::releaseWorkPreview(path);
        case AgentAction::workSources: return q::workSources();
        case AgentAction::addWorkSource: return q::addWorkSource(*r.workSource);
        case AgentAction::removeWorkSource: return q::removeWorkSource(id_);
        case AgentAction::setWorkSourceState: return q::setWorkSourceState(*r.workSource);
        case AgentAction::enableWorkAssetSearch: return q::enableWorkAssetSearch(id_);
        case AgentAction::applyWorkPage: return q::applyWorkPage(*r.workPage);
        case AgentAction::applyWorkSnapshot: return q::applyWorkSnapshot(*r.workSnapshot);
        case AgentAction::applyWorkSnapshotFile: return q::applyWorkSnapshotFile(path);
        case AgentAction::applyWorkPageFile: return q::applyWorkPageFile(path);
        case AgentAction::workInventory: return q::workInventory(id_);
        case AgentAction::workAssets: return q::workAssets(id_);
        case AgentAction::cacheWorkAsset: return q::cacheWorkAsset(*r.workSource, *r.remoteItemID, path);
        case AgentAction::cacheWorkVideo: return q::cacheWorkVideo(id_, *r.workSource, path, *r.videoVersion);
        // Passes the optional itself, not the unwrapped string, because an absent id must stay
        // absent; an empty string would count as a present field.
        case AgentAction::workCacheUsage: return q::workCacheUsage(r.id);
        case AgentAction::workVideoCacheUsage: return q::workVideoCacheUsage(r.id);
        case AgentAction::clearWorkVideoCache: return q::clearWorkVideoCache(r.id);
        case AgentAction::workPreview: return q::workPreview(id_, r.videoVersion);
        case AgentAction::workVideoPreview: return q::workVideoPreview(id_, r.query);
        case AgentAction::setWorkOfflineVideo: return q::setWorkOfflineVideo(id_, *r.videoVersion, *r.offlineVideo);
        case AgentAction::forgetWorkOfflineVideo: return q::forgetWorkOfflineVideo(id_);
    }
    // Reached only by a value that matches no enumerator above.
    return AgentRequest();
}

TEST(AgentActions, EachBuilderWritesItsExchangesRequest) {
    const json::Value fixture = actionFixture();
    for (const auto& exchange : fixture["actions"]) {
        const std::string action = exchange["action"].get<std::string>();
        SCOPED_TRACE(action);
        const auto id = agent::actionNamed(action);
        ASSERT_TRUE(id);
        // The exchange supplies only the argument values; the builder must choose the action name
        // and the fields itself, which is what the final comparison checks.
        const auto sent = json::fromValue<AgentRequest>(exchange["request"]);
        AgentRequest built = rebuilt(*id, sent);
        built.language = sent.language;  // the client adds the language to every request
        EXPECT_EQ(json::toValue(built), exchange["request"]);
    }
}

}  // namespace
}  // namespace murnvale
