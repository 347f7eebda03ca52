// Roots and the index status: the empty status, required keys, the exact
// 64-bit revision and the optional map.
#include <gtest/gtest.h>

#include "RecordsTestSupport.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {
namespace {

using testing::failsToDecode;
using testing::keysOf;
using testing::written;

// Pins the JSON form of the index status and of root records. The key list here drives two tests:
// the empty status must write exactly these ten keys, and decoding must refuse a status that lacks
// one of them, alone or inside an agent reply. Further tests cover values a looser mapping would
// blur, such as the largest 64-bit revision or an empty map against none.
const std::vector<const char*> kRequiredStatusKeys = {"roots",   "indexed", "pending", "failed",   "skipped",
                                                      "running", "paused",  "current", "modelState", "semanticReady"};

TEST(IndexStatus, EmptyStatusWritesTheTenRequiredKeys) {
    json::Value j = written(IndexStatus());
    std::set<std::string> expected(kRequiredStatusKeys.begin(), kRequiredStatusKeys.end());
    EXPECT_EQ(keysOf(j), expected);
    EXPECT_EQ(j["current"], "");
    // The default is worded text, so the expected value is looked up in the tables too; a fixed
    // sentence would tie the test to one display language.
    EXPECT_EQ(j["modelState"], L10n::string("语义模型未加载 · 仅可搜索文件名"));
    EXPECT_EQ(j["roots"], json::Value::array());
    EXPECT_EQ(j["indexed"], 0);
    EXPECT_EQ(j["semanticReady"], false);
}

TEST(IndexStatus, EveryRequiredKeyIsNeededAlsoInsideAReply) {
    const json::Value full = written(IndexStatus());
    for (const char* key : kRequiredStatusKeys) {
        json::Value j = full;
        j.erase(key);
        EXPECT_TRUE(failsToDecode<IndexStatus>(j.dump())) << key;
        EXPECT_TRUE(failsToDecode<AgentResponse>(json::Value{{"status", j}}.dump())) << key;
    }
    json::Value numeric = full;
    numeric["paused"] = 1;
    EXPECT_TRUE(failsToDecode<IndexStatus>(numeric.dump()));
    // The same reply with an intact status decodes, which shows that the refusals above come from
    // the missing keys and not from the wrapper.
    EXPECT_FALSE(failsToDecode<AgentResponse>(json::Value{{"status", full}}.dump()));
}

TEST(IndexStatus, SearchRevisionIsAnExactUnsigned64BitInteger) {
    json::Value j = written(IndexStatus());
    // The text stops right after the last colon, so each test value plus a closing brace completes
    // it.
    const char* base = R"({"roots":[],"indexed":0,"pending":0,"failed":0,"skipped":0,"running":false,
        "paused":false,"current":"","modelState":"m","semanticReady":false,"searchRevision":)";
    auto status = json::decode<IndexStatus>(std::string(base) + "18446744073709551615}");
    EXPECT_EQ(status.searchRevision, 18446744073709551615ULL);
    // The value is 2^64 - 1; a detour through double would round it to 2^64, so the written digits
    // are checked too.
    EXPECT_NE(json::encode(status).find("\"searchRevision\":18446744073709551615"), std::string::npos);
    EXPECT_EQ(json::decode<IndexStatus>(json::encode(status)).searchRevision, 18446744073709551615ULL);
    // The first is one past the maximum; 1e3 is refused although it equals 1000, as is a number in
    // quotes.
    for (const char* bad : {"18446744073709551616", "-1", "1.5", "1e3", "\"7\""})
        EXPECT_TRUE(failsToDecode<IndexStatus>(std::string(base) + bad + "}")) << bad;
}

TEST(IndexStatus, AbsentAndEmptyIssueMapsStayApart) {
    IndexStatus s;
    EXPECT_FALSE(json::decode<IndexStatus>(json::encode(s)).enhancedSourceIssues);
    // emplace makes an empty map, which is written as {} and must not read back as no map.
    s.enhancedSourceIssues.emplace();
    auto back = json::decode<IndexStatus>(json::encode(s));
    ASSERT_TRUE(back.enhancedSourceIssues);
    EXPECT_TRUE(back.enhancedSourceIssues->empty());
    EXPECT_EQ(written(s)["enhancedSourceIssues"], json::Value::object());
}

TEST(IndexStatus, TruthValuesAreJsonLiterals) {
    IndexStatus s;
    s.paused = true;
    s.running = false;
    std::string text = json::encode(s);
    EXPECT_NE(text.find("\"paused\":true"), std::string::npos);
    EXPECT_NE(text.find("\"running\":false"), std::string::npos);
}

TEST(RootRecord, OnlyIdAndPathWhenNothingElseIsSet) {
    RootRecord root("ID1", "/home/ana/Documents");
    json::Value j = written(root);
    EXPECT_EQ(keysOf(j), (std::set<std::string>{"id", "path"}));
    auto back = json::fromValue<RootRecord>(j);
    EXPECT_FALSE(back.bookmark);
    EXPECT_FALSE(back.providerID);
    EXPECT_FALSE(back.enhancedSourceID);

    // The explicit length of 3 is needed: the first byte is NUL and would end a C string at once.
    root.bookmark = Bytes(std::string_view("\x00\x01\xff", 3));
    root.providerID = "chrome";
    root.enhancedSourceID = "chrome";
    back = json::decode<RootRecord>(json::encode(root));
    EXPECT_EQ(back.bookmark, root.bookmark);
    EXPECT_EQ(back.enhancedSourceID, "chrome");
    EXPECT_TRUE(failsToDecode<RootRecord>(R"({"id":"a","path":"/","bookmark":"not base64"})"));
    EXPECT_TRUE(failsToDecode<RootRecord>(R"({"id":"a"})"));
}

}  // namespace
}  // namespace murnvale
