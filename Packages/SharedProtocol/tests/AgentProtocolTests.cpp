// The agent request and reply: minimal forms, strictness, the size limit and
// timeouts, the key's privacy, and one exchange per action of the table.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "RecordsTestSupport.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"

namespace murnvale {
namespace {

using testing::failsToDecode;
using testing::keysOf;
using testing::written;

json::Value actionFixture() {
    std::ifstream in(std::string(MURNVALE_TEST_DATA) + "/agent_actions.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
}

Bytes sampleKey() {
    Bytes key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return key;
}

TEST(AgentRequest, TheSmallestRequestIsItsAction) {
    auto r = json::decode<AgentRequest>(R"({"action":"status"})");
    EXPECT_EQ(r.action, "status");
    EXPECT_FALSE(r.language || r.bootstrapKey || r.query || r.root || r.enhancedSourceIDs ||
                 r.enhancedSourcePaths || r.id || r.modality || r.path || r.minimumSemanticScore || r.workSource ||
                 r.workPage || r.workSnapshot || r.sourceFilter || r.sourceFilters || r.remoteItemID ||
                 r.videoVersion || r.offlineVideo);
    EXPECT_EQ(json::encode(AgentRequest("status")), R"({"action":"status"})");
}

TEST(AgentRequest, NullReadsAsAbsentAndUnknownKeysAreIgnored) {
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

    AgentRequest search("search", "q", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nan(""));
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
    for (const std::string& shown : {r.debugDescription(), printed.str()}) {
        EXPECT_EQ(shown.find(base64.substr(0, 12)), std::string::npos) << shown;
        EXPECT_NE(shown.find("32 bytes hidden"), std::string::npos) << shown;
    }
    // Broken requests around the key: the error text quotes none of it.
    for (const std::string& broken : {R"({"action":"initialize","bootstrapKey":")" + base64,
                                      R"({"action":"initialize","bootstrapKey":")" + base64 + "\"",
                                      R"({"action":"initialize","bootstrapKey":")" + base64 + "!\"}",
                                      R"({"bootstrapKey":")" + base64 + "\"}"}) {
        try {
            AgentRequest::decode(broken);
            ADD_FAILURE() << "decoded a broken request";
        } catch (const json::Error& e) {
            EXPECT_EQ(std::string(e.what()).find(base64.substr(0, 12)), std::string::npos) << e.what();
        }
    }
}

TEST(AgentRequest, SizeLimitAndTimeouts) {
    // A valid request of exactly n bytes, padded in its query.
    auto requestOf = [](std::size_t n) {
        std::string head = R"({"action":"search","query":")";
        return head + std::string(n - head.size() - 2, 'q') + "\"}";
    };
    EXPECT_TRUE(agent::decodeRequest(requestOf(agent::kRequestLimitBytes - 1)));
    EXPECT_FALSE(agent::decodeRequest(requestOf(agent::kRequestLimitBytes)));
    EXPECT_FALSE(agent::decodeRequest(std::string(agent::kRequestLimitBytes, '{')));  // not even looked at
    EXPECT_EQ(agent::kRequestLimitBytes, 4'194'304u);

    EXPECT_EQ(agent::replyTimeout("applyWorkSnapshotFile"), std::chrono::seconds(3600));
    for (const auto& action : agent::actions()) {
        if (action.name != "applyWorkSnapshotFile") {
            EXPECT_EQ(agent::replyTimeout(action.name), std::chrono::seconds(120)) << action.name;
        }
    }
    EXPECT_EQ(agent::replyTimeout("noSuchAction"), std::chrono::seconds(120));
}

TEST(AgentResponse, EmptyObjectAndSingleMessage) {
    auto r = json::decode<AgentResponse>("{}");
    EXPECT_FALSE(r.status || r.results || r.searchCacheable || r.error || r.message || r.workSources ||
                 r.workItems || r.cachedWorkItemIDs || r.indexedWorkItemIDs || r.videoPreview || r.videoCache ||
                 r.workCache);
    EXPECT_EQ(json::encode(AgentResponse(std::nullopt, std::nullopt, std::nullopt, "ready")), R"({"message":"ready"})");
    EXPECT_TRUE(failsToDecode<AgentResponse>(R"({"searchCacheable":"yes"})"));
    EXPECT_TRUE(failsToDecode<AgentResponse>(R"({"results":[{"id":"r"}]})"));
}

TEST(AgentActions, TheTableNamesEachOfThe37ActionsOnce) {
    std::set<std::string_view> names;
    for (const auto& a : agent::actions()) {
        EXPECT_TRUE(names.insert(a.name).second) << a.name;
        EXPECT_EQ(agent::findAction(a.name), &a);
    }
    EXPECT_EQ(names.size(), 37u);
    EXPECT_EQ(agent::findAction("noSuchAction"), nullptr);
    ASSERT_TRUE(agent::findAction("workVideoCacheUsage"));
    EXPECT_FALSE(agent::findAction("workVideoCacheUsage")->sentByApplication);
    EXPECT_TRUE(agent::findAction("search")->sentByApplication);
}

// Every exchange of the fixture decodes into the records and re-encodes to the
// same JSON value, and uses only the fields the table names for its action.
TEST(AgentActions, EveryActionsExchangeSurvivesTheRecords) {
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
        EXPECT_EQ(json::toValue(decoded), request);
        std::set<std::string> allowed{"action", "language"};
        allowed.insert(spec->requestFields.begin(), spec->requestFields.end());
        for (const auto& key : keysOf(request)) EXPECT_TRUE(allowed.count(key)) << "request field " << key;

        const json::Value& reply = exchange["reply"];
        EXPECT_EQ(json::toValue(json::fromValue<AgentResponse>(reply)), reply);
        std::set<std::string> replyAllowed{"status"};
        replyAllowed.insert(spec->replyFields.begin(), spec->replyFields.end());
        for (const auto& key : keysOf(reply)) EXPECT_TRUE(replyAllowed.count(key)) << "reply field " << key;
        for (auto field : spec->replyFields) EXPECT_TRUE(reply.contains(std::string(field))) << "reply lacks " << field;
    }
    EXPECT_EQ(covered.size(), agent::actions().size());
}

}  // namespace
}  // namespace murnvale
