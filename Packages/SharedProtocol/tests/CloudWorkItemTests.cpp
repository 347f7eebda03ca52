// Cloud work items, attachments, pages and snapshots: the keys they write and
// the strict decoding rules.
#include <gtest/gtest.h>

#include "RecordsTestSupport.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"

namespace murnvale {
namespace {

using testing::failsToDecode;
using testing::keysOf;
using testing::sampleSource;
using testing::written;

// Checks the JSON form of work items, pages and snapshots in both directions. fullItem supplies a
// complete item, parsed anew on each call, which the tests compare whole, strip of keys or damage
// in one place before decoding. Records built in code go the other way: they are written out and
// compared by key set, so a stray key fails as surely as a missing one.
json::Value fullItem() {
    return json::parse(R"({"id":"m1","collectionID":"INBOX","title":"Plan","kind":"email","version":"v1",
        "originalURL":"https://mail.example.com/m1","author":"ana","threadID":"t1","modifiedAt":12.5,
        "availability":"content","chunks":[{"text":"hello","locator":{"label":"Body"}}],
        "asset":{"id":"a1","filename":"plan.pdf","byteCount":12,"sha256":"ABCDEF"}})");
}

TEST(CloudWorkItem, BuiltItemWritesItsSevenKeysAndAnAssetAddsItsFour) {
    CloudWorkItem item("m1", "INBOX", "Plan", WorkContentKind::email, "v1", std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, WorkContentAvailability::metadataOnly, {});
    // The four nullopt arguments and the unset asset must leave no key behind, not even one
    // holding null.
    json::Value j = written(item);
    EXPECT_EQ(keysOf(j), (std::set<std::string>{"id", "collectionID", "title", "kind", "version", "availability",
                                                "chunks"}));
    // An empty chunk list is still written as [], since decoding refuses an item without the key.
    EXPECT_EQ(j["chunks"], json::Value::array());
    EXPECT_EQ(j["availability"], "metadataOnly");

    item.asset = CloudWorkAsset("a1", "plan.pdf", 12, "00ff");
    j = written(item);
    ASSERT_TRUE(j.contains("asset"));
    EXPECT_EQ(keysOf(j["asset"]), (std::set<std::string>{"id", "filename", "byteCount", "sha256"}));
    EXPECT_EQ(j["asset"]["byteCount"], 12);
}

TEST(CloudWorkItem, EveryFieldSurvivesARoundTrip) {
    json::Value j = fullItem();
    auto item = json::fromValue<CloudWorkItem>(j);
    ASSERT_TRUE(item.asset);
    EXPECT_EQ(item.asset->sha256, "ABCDEF");  // the case is kept; the agent compares lower-cased
    EXPECT_EQ(item.modifiedAt, Date{12.5});
    // Comparing the whole JSON value catches fields dropped, added or altered on the way,
    // including those without a check of their own above.
    EXPECT_EQ(json::toValue(item), j);
}

TEST(CloudWorkItem, DecodingRefusesMissingRequiredKeysAndWrongTypes) {
    for (const char* key : {"availability", "chunks", "version", "kind"}) {
        json::Value j = fullItem();
        j.erase(key);
        EXPECT_TRUE(failsToDecode<CloudWorkItem>(j.dump())) << "without " << key;
    }
    struct Case {
        const char* what;
        const char* pointer;
        json::Value value;
    };
    // Each case overwrites one place in a complete item through its JSON pointer: /asset/byteCount
    // gets the text "12" instead of the number 12, and /chunks/0 swaps the first chunk for one
    // without a locator.
    for (const auto& c : {Case{"byteCount as text", "/asset/byteCount", "12"},
                          Case{"fractional byteCount", "/asset/byteCount", 12.5},
                          Case{"unknown kind", "/kind", "mail"},
                          Case{"unknown availability", "/availability", "partial"},
                          Case{"invalid URL", "/originalURL", "not a url"},
                          Case{"chunk without locator", "/chunks/0", json::parse(R"({"text":"x"})")}}) {
        json::Value j = fullItem();
        j[json::Value::json_pointer(c.pointer)] = c.value;
        EXPECT_TRUE(failsToDecode<CloudWorkItem>(j.dump())) << c.what;
    }
    // Removal is tested apart, as the table above only replaces values.
    json::Value noByteCount = fullItem();
    noByteCount["asset"].erase("byteCount");
    EXPECT_TRUE(failsToDecode<CloudWorkItem>(noByteCount.dump()));
}

TEST(CloudWorkItem, OptionalKeysMayBeMissingOrNull) {
    json::Value j = fullItem();
    // Both forms of absence are covered: these four keys are gone, while asset stays in the object
    // as null.
    for (const char* key : {"originalURL", "author", "threadID", "modifiedAt"}) j.erase(key);
    j["asset"] = nullptr;
    auto item = json::fromValue<CloudWorkItem>(j);
    EXPECT_FALSE(item.originalURL);
    EXPECT_FALSE(item.author);
    EXPECT_FALSE(item.threadID);
    EXPECT_FALSE(item.modifiedAt);
    EXPECT_FALSE(item.asset);
}

TEST(CloudWorkPage, WritesCursorsOnlyWhenPresent) {
    CloudWorkPage page("S1", "E1", std::nullopt, std::nullopt, false, {}, {});
    json::Value j = written(page);
    // hasMore as false and the two empty lists are still written; only the cursors drop out.
    EXPECT_EQ(keysOf(j), (std::set<std::string>{"sourceID", "syncEpoch", "hasMore", "items", "deletedIDs"}));
    EXPECT_EQ(j["hasMore"], false);

    page.previousCursor = "c1";
    page.nextCursor = "c2";
    page.hasMore = true;
    page.items = {testing::sampleItem()};
    page.deletedIDs = {"gone"};
    auto back = json::decode<CloudWorkPage>(json::encode(page));
    EXPECT_EQ(back.previousCursor, "c1");
    EXPECT_EQ(back.nextCursor, "c2");
    EXPECT_TRUE(back.hasMore);
    ASSERT_EQ(back.items.size(), 1u);
    EXPECT_EQ(back.deletedIDs, std::vector<std::string>{"gone"});
    // deletedIDs is the one required key left out here; a page without deletions has to say so
    // with an empty list.
    EXPECT_TRUE(failsToDecode<CloudWorkPage>(R"({"sourceID":"S1","syncEpoch":"E1","hasMore":false,"items":[]})"));
}

TEST(CloudWorkSnapshot, TakesIdEpochAndCursorOfTheSourceOnly) {
    CloudWorkSource source = sampleSource();
    CloudWorkSnapshot snapshot(source, {testing::sampleItem()});
    json::Value j = written(snapshot);
    EXPECT_EQ(keysOf(j), (std::set<std::string>{"sourceID", "syncEpoch", "items"}));
    EXPECT_EQ(j["sourceID"], "S1");
    EXPECT_EQ(j["syncEpoch"], source.syncEpoch);

    // The source's cursor arrives in the snapshot as previousCursor; before it is set, the key set
    // above shows no cursor at all.
    source.cursor = "c7";
    EXPECT_EQ(CloudWorkSnapshot(source, {}).previousCursor, "c7");
}

}  // namespace
}  // namespace murnvale
