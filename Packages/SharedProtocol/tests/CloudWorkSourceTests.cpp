// Cloud work sources and collections: the builder, the strict decoding rules
// and the collection identity.
#include <gtest/gtest.h>

#include <unordered_set>

#include "RecordsTestSupport.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {
namespace {

using testing::failsToDecode;
using testing::keysOf;
using testing::sampleSource;
using testing::written;

// Covers work sources and their collections: what a newly built source writes, what decoding
// accepts, and how collections compare and hash. Built sources come from sampleSource and must
// carry differing epochs, which isUpperCaseUuid checks for the 8-4-4-4-12 layout with upper-case
// hex digits. Decoding tests start from fullSource, a fresh value on each call, and remove or
// replace keys in it. The last test ties the state titles to the localization tables.
bool isUpperCaseUuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison refuses both a missing dash at the four separator positions and a stray
        // dash elsewhere.
        if (dash != (s[i] == '-')) return false;
        if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
    }
    // Index 14 is the version digit, 4 for random UUIDs; index 19 starts the fourth group, where
    // the variant bits 10xx allow only 8, 9, A or B.
    return s[14] == '4' && std::string_view("89AB").find(s[19]) != std::string_view::npos;
}

// A complete source with every optional key, to strip keys from.
json::Value fullSource() {
    return json::parse(R"({"id":"S1","providerID":"gmail","name":"Mail","serviceURL":"https://api.example.com",
        "connectionID":"C1","collections":[{"id":"INBOX","name":"Inbox"}],"state":"syncing","cursor":"c9",
        "lastSync":10,"lastError":"e","syncEpoch":"E1","downloadAssets":true,"execution":"device"})");
}

TEST(CloudWorkSource, BuilderWritesOnlyTheRequiredKeysWithAFreshEpoch) {
    CloudWorkSource a = sampleSource();
    CloudWorkSource b = sampleSource();
    json::Value j = written(a);
    EXPECT_EQ(keysOf(j), (std::set<std::string>{"id", "providerID", "name", "serviceURL", "connectionID",
                                                "collections", "state", "syncEpoch"}));
    EXPECT_EQ(j["state"], "ready");
    EXPECT_EQ(j["serviceURL"], "https://gmail.googleapis.com");
    EXPECT_TRUE(isUpperCaseUuid(a.syncEpoch)) << a.syncEpoch;
    EXPECT_TRUE(isUpperCaseUuid(b.syncEpoch)) << b.syncEpoch;
    // Two builds of the same sample must differ in epoch, so the value can't be a constant.
    EXPECT_NE(a.syncEpoch, b.syncEpoch);
}

TEST(CloudWorkSource, EveryFieldSurvivesARoundTrip) {
    json::Value j = fullSource();
    auto s = json::fromValue<CloudWorkSource>(j);
    EXPECT_EQ(s.state, WorkSourceState::syncing);
    EXPECT_EQ(s.cursor, "c9");
    EXPECT_EQ(s.downloadAssets, true);
    EXPECT_EQ(s.execution, ConnectorExecution::device);
    EXPECT_EQ(json::toValue(s), j);
}

TEST(CloudWorkSource, DecodingRefusesMissingRequiredKeysAndUnknownStates) {
    for (const char* key : {"syncEpoch", "state", "collections", "serviceURL", "id"}) {
        json::Value j = fullSource();
        j.erase(key);
        EXPECT_TRUE(failsToDecode<CloudWorkSource>(j.dump())) << "without " << key;
    }
    struct Case {
        const char* state;
        bool decodes;
    };
    // Accepted states run through the same loop as refused ones, which shows that the rest of the
    // record is valid and the state alone decides.
    for (auto [state, decodes] : {Case{"Paused", false}, Case{"error", false}, Case{"needsAuthorization", true},
                                  Case{"failed", true}}) {
        json::Value j = fullSource();
        j["state"] = state;
        EXPECT_EQ(!failsToDecode<CloudWorkSource>(j.dump()), decodes) << state;
    }
    json::Value wrong = fullSource();
    wrong["downloadAssets"] = 1;
    EXPECT_TRUE(failsToDecode<CloudWorkSource>(wrong.dump()));
    wrong = fullSource();
    wrong["execution"] = "cloud";
    EXPECT_TRUE(failsToDecode<CloudWorkSource>(wrong.dump()));
}

TEST(CloudWorkSource, OptionalKeysMayBeMissingOrNull) {
    json::Value j = fullSource();
    for (const char* key : {"lastSync", "lastError", "downloadAssets", "execution"}) j.erase(key);
    j["cursor"] = nullptr;
    // An unknown key is ignored rather than refused, so a record with added keys still decodes.
    j["somethingNew"] = 1;
    auto s = json::fromValue<CloudWorkSource>(j);
    EXPECT_FALSE(s.cursor);
    EXPECT_FALSE(s.lastSync);
    EXPECT_FALSE(s.lastError);
    EXPECT_FALSE(s.downloadAssets);
    EXPECT_FALSE(s.execution);
}

TEST(CloudWorkSource, LastSyncCountsFrom2001AndPlainHttpStillDecodes) {
    json::Value j = fullSource();
    j["serviceURL"] = "http://api.example.com";
    auto s = json::fromValue<CloudWorkSource>(j);
    ASSERT_TRUE(s.lastSync);
    // Dates are stored as seconds since the start of 2001 UTC, which is 978307200 in Unix time;
    // lastSync 10 therefore gives 978307210.
    EXPECT_EQ(s.lastSync->unixSeconds(), 978307210.0);  // 2001-01-01 00:00:10 UTC
    EXPECT_EQ(s.serviceURL.absoluteString(), "http://api.example.com");
}

TEST(WorkCollection, WritesParentOnlyWhenPresentAndComparesAllFields) {
    WorkCollection top("a", "Inbox");
    EXPECT_EQ(keysOf(written(top)), (std::set<std::string>{"id", "name"}));
    EXPECT_EQ(keysOf(written(WorkCollection("b", "Sub", "a"))), (std::set<std::string>{"id", "name", "parentID"}));

    WorkCollection renamed("a", "Posteingang");
    // An empty parent is a value of its own, not the same as no parent.
    WorkCollection emptyParent("a", "Inbox", "");
    EXPECT_NE(top, renamed);
    EXPECT_NE(top, emptyParent);
    EXPECT_EQ(top, WorkCollection("a", "Inbox"));
    // Three insertions leave two members: the second plain Inbox equals top, while emptyParent
    // stays apart. This relies on equal collections having equal hashes.
    std::unordered_set<WorkCollection> set{top, emptyParent, WorkCollection("a", "Inbox")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(WorkSourceState, TitlesAreTheFiveKeysInCaseOrder) {
    std::vector<std::string> keys;
    // keys is compared as an ordered list, so reordering the enum's cases or adding one fails the
    // test just as a changed key does.
    for (auto state : json::allCases<WorkSourceState>()) {
        keys.emplace_back(titleKey(state));
        EXPECT_EQ(title(state), L10n::string(titleKey(state)));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"已连接", "同步中", "已暂停", "需要重新授权", "同步未完成"}));
}

}  // namespace
}  // namespace murnvale
