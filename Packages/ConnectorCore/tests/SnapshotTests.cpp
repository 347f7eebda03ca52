// The snapshot builder's limits and reuse rule, and the replay of a read
// through the contract executor into a checked snapshot.
#include <gtest/gtest.h>

#include "DirectTestSupport.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/connectorcore/NativeSnapshot.h"

using namespace murnvale;
using namespace connectortest;
using NK = NativeConnectorError::Kind;
using CK = ConnectorContractError::Kind;
namespace fs = std::filesystem;

namespace {

// The defaults fit the contract: c1 is one of the collections of source() below. An empty text
// gives an item with no chunks at all, not one with an empty chunk.
CloudWorkItem makeItem(const std::string& id, const std::string& collection = "c1", std::string text = "t",
                       const std::string& version = "v1") {
    std::vector<ParsedChunk> chunks;
    if (!text.empty()) {
        ParsedChunk chunk;
        chunk.text = std::move(text);
        chunk.locator = Locator("正文");
        chunks.push_back(std::move(chunk));
    }
    return CloudWorkItem(id, collection, "title", WorkContentKind::file, version, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, WorkContentAvailability::content, std::move(chunks));
}

// IDs run from i0 to i(n-1) without repeats, so a test that fills a limit is not helped by
// duplicates being dropped.
std::vector<CloudWorkItem> items(std::size_t n) {
    std::vector<CloudWorkItem> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(makeItem("i" + std::to_string(i)));
    return v;
}

// Collections c1 and c2 are the whole scope; an item or checkpoint naming another one falls
// outside it.
CloudWorkSource source(std::optional<ConnectorExecution> execution = ConnectorExecution::device,
                       std::optional<std::string> cursor = std::nullopt) {
    CloudWorkSource s("src", "dropbox", "Dropbox", *Url::parse("https://service.fake"), "conn-1",
                      {WorkCollection("c1", "One"), WorkCollection("c2", "Two")});
    s.execution = execution;
    s.cursor = std::move(cursor);
    return s;
}

// Keeps the scratch folder together with the builder that works in it. The order of the fields
// matters: scratch exists before the builder gets its path, and is destroyed after it.
struct Builder {
    ScratchDir scratch;
    std::unique_ptr<NativeSnapshotBuilder> b;
    explicit Builder(const std::vector<CloudWorkItem>& known = {}, std::set<std::string> cached = {},
                     NativeSnapshotBuilder::ItemSink sink = {}) {
        b = std::make_unique<NativeSnapshotBuilder>(known, std::move(cached), std::move(sink), scratch / "handover");
    }
    NativeSnapshotBuilder* operator->() { return b.get(); }
};

}  // namespace

TEST(NativeSnapshotBuilder, Limits) {
    {
        Builder b;
        b->add(makeItem("a", "c1", "first"));
        // A repeated ID is dropped without an error, and the first item stays.
        b->add(makeItem("a", "c1", "second"));
        ASSERT_EQ(b->items().size(), 1u);
        EXPECT_EQ(b->items()[0].chunks[0].text, "first");
        EXPECT_TRUE(fs::is_directory(b->folder()));
    }
    {
        Builder b;
        for (auto& i : items(10'000)) b->add(std::move(i));
        // Without a sink the builder keeps the items itself, and 10,000 is the most it takes.
        EXPECT_EQ(errorOf<NativeConnectorError>([&] { b->add(makeItem("extra")); })->kind(), NK::limit);
    }
    {
        std::vector<std::string> sunk;
        Builder b({}, {}, [&](const CloudWorkItem& i) { sunk.push_back(i.id); });
        // Items handed to a sink are not kept, so twice the limit above passes, and neither the
        // list nor the text count grows.
        for (auto& i : items(20'000)) b->add(std::move(i));
        // The ID i0 went to the sink long ago but is still remembered, so the count stays at
        // 20,000.
        b->add(makeItem("i0", "c1", "again"));
        EXPECT_EQ(sunk.size(), 20'000u);
        EXPECT_TRUE(b->items().empty());
        EXPECT_EQ(b->textBytes(), 0);
    }
    {
        Builder b;
        // Leaves exactly 3000 bytes below the text limit of 33,554,432.
        b->add(makeItem("big", "c1", std::string(33'554'432 - 3000, 'x')));
        std::string chinese;
        // This character takes three bytes in UTF-8, so 1000 of them fill the 3000 bytes left. A
        // count of characters would stop 2000 short and let the next item in.
        for (int i = 0; i < 1000; ++i) chinese += "中";
        b->add(makeItem("zh", "c1", chinese));
        EXPECT_EQ(b->textBytes(), 33'554'432);
        EXPECT_EQ(b->items().size(), 2u);
        // The limit itself is allowed; one byte more is refused.
        EXPECT_EQ(errorOf<NativeConnectorError>([&] { b->add(makeItem("one", "c1", "x")); })->kind(), NK::limit);
    }
    {
        Builder b;
        EXPECT_TRUE(b->visit("k0"));
        EXPECT_FALSE(b->visit("k0"));
        // Together with k0 this makes 20,000 different keys, and the last of them is still
        // accepted.
        for (int i = 1; i < 20'000; ++i) b->visit("k" + std::to_string(i));
        // Before the limit a repeated k0 gave false. Once 20,000 keys are held it throws like a
        // new key, so a caller cannot count on false for a known key.
        EXPECT_EQ(errorOf<NativeConnectorError>([&] { b->visit("k0"); })->kind(), NK::limit);
        EXPECT_EQ(errorOf<NativeConnectorError>([&] { b->visit("new"); })->kind(), NK::limit);
    }
}

TEST(NativeSnapshotBuilder, ReusesOnlyMatchingItems) {
    CloudWorkItem stored = makeItem("a", "c1", "stored text", "v1");
    stored.asset = CloudWorkAsset("a", "f.pdf", 3, std::string(64, 'a'));
    CloudWorkItem older = makeItem("a", "c1", "older", "v0");
    // The known list holds "a" twice, and the later entry, version v1, is the one compared. The
    // set names the items whose asset is cached: "b" passes the asset check through it although
    // its known item has no asset.
    Builder b({older, stored, makeItem("b", "c1", "b", "v1")}, {"b"});
    struct Case {
        std::string name;
        CloudWorkItem fresh;
        bool requiresAsset;
        bool reused;
    };
    const std::vector<Case> cases{
        {"same item, no asset needed", makeItem("a", "c1", "fresh", "v1"), false, true},
        {"later known item wins", makeItem("a", "c1", "fresh", "v0"), false, false},
        {"other collection", makeItem("a", "c2", "fresh", "v1"), false, false},
        {"asset needed, not cached", makeItem("a", "c1", "fresh", "v1"), true, false},
        {"asset needed, cached", makeItem("b", "c1", "fresh", "v1"), true, true},
        {"unknown", makeItem("z", "c1", "fresh", "v1"), false, false},
    };
    // Each case is copied because reuse writes into the item it is given.
    for (auto c : cases) {
        EXPECT_EQ(b->reuse(c.fresh, c.requiresAsset), c.reused) << c.name;
        if (c.name == "same item, no asset needed") {
            // A match takes over the stored chunks and asset in place of the fresh ones; a refusal
            // leaves the fresh item as it was.
            EXPECT_EQ(c.fresh.chunks[0].text, "stored text");
            EXPECT_TRUE(c.fresh.asset);
        }
        if (!c.reused) EXPECT_EQ(c.fresh.chunks[0].text, "fresh") << c.name;
    }
}

TEST(NativeSnapshotReplay, PagesThroughTheExecutor) {
    struct Case {
        std::size_t items;
        std::optional<std::size_t> pages;
    };
    // A page holds up to 500 items, so 501 need two pages and 10,000 need twenty. An empty list
    // still gives one page, which carries a cursor. No page count means the constructor must
    // throw.
    for (const auto& c : std::vector<Case>{{0, 1}, {500, 1}, {501, 2}, {10'000, 20}, {10'001, std::nullopt}}) {
        auto list = items(c.items);
        if (!c.pages) {
            EXPECT_EQ(errorOf<ConnectorContractError>([&] { NativeSnapshotConnector(source(), list); })->kind(),
                      CK::invalidPage);
            continue;
        }
        NativeSnapshotConnector connector(source(ConnectorExecution::device, "old-cursor"), list);
        const auto& pages = connector.pages();
        ASSERT_EQ(pages.size(), *c.pages) << c.items;
        // The first page continues from the cursor the source already had.
        EXPECT_EQ(pages[0].checkpoint.cursor, std::optional<std::string>("old-cursor"));
        for (std::size_t k = 0; k < pages.size(); ++k) {
            const auto& cursor = *pages[k].nextCursor;
            EXPECT_TRUE(cursor.starts_with("native:")) << cursor;
            EXPECT_EQ(cursor.size(), 7u + 36u);
            // Raises the whole cursor to upper case and puts the lower-case prefix back, so
            // equality means the UUID part was upper case already.
            EXPECT_EQ(cursor, [&] { std::string u = cursor; for (auto& ch : u) ch = static_cast<char>(std::toupper(ch)); return "native:" + u.substr(7); }());
            EXPECT_EQ(pages[k].hasMore, k + 1 < pages.size());
            // Each page starts where the one before ended; a break in this chain would make the
            // replay ask for a page with a stale checkpoint.
            if (k > 0) EXPECT_EQ(pages[k].checkpoint.cursor, pages[k - 1].nextCursor);
        }
        NativeSnapshotResult result{list, {}, {}};
        // A hybrid source is accepted as well as a device one.
        auto snapshot = result.validatedSnapshot(source(ConnectorExecution::hybrid, "old-cursor"));
        EXPECT_EQ(snapshot.items.size(), c.items);
        // The snapshot reports the source's own cursor, not one of the "native:" cursors between
        // its pages.
        EXPECT_EQ(snapshot.previousCursor, std::optional<std::string>("old-cursor"));
        EXPECT_EQ(snapshot.sourceID, "src");
        // An empty list has no last element, and calling back() on it would be undefined.
        if (c.items) EXPECT_EQ(snapshot.items.back().id, list.back().id);

        // Taking the items gives the same snapshot and leaves none behind; the assets stay.
        NativeSnapshotResult owned{list, {{"a", "/x/a"}}, {}};
        auto taken = owned.takeValidatedSnapshot(source(ConnectorExecution::hybrid, "old-cursor"));
        EXPECT_EQ(json::encode(taken.items), json::encode(snapshot.items)) << c.items;
        EXPECT_TRUE(owned.items.empty());
        EXPECT_EQ(owned.assets.size(), 1u);
    }
    // A refusal on a later page still leaves the result empty, not half freed.
    auto mixed = items(1'000);
    // The last of 1,000 items lies on the second page, so the first page has already been accepted
    // when the refusal comes.
    mixed.back().collectionID = "elsewhere";
    NativeSnapshotResult refused{mixed, {}, {}};
    EXPECT_THROW(refused.takeValidatedSnapshot(source()), ConnectorContractError);
    EXPECT_TRUE(refused.items.empty());
    NativeSnapshotResult first{items(1), {}, {}};
    EXPECT_FALSE(first.validatedSnapshot(source()).previousCursor);
}

TEST(NativeSnapshotReplay, RefusesWhatBreaksTheContract) {
    // A replay is refused for a source that the service reads, and also for one with no execution
    // set.
    for (auto execution : {std::optional(ConnectorExecution::service), std::optional<ConnectorExecution>()})
        EXPECT_EQ(errorOf<ConnectorContractError>([&] { NativeSnapshotConnector(source(execution), items(1)); })->kind(),
                  CK::invalidPage);
    // The connector refuses a repeated ID, whereas the builder's add drops it silently.
    EXPECT_EQ(errorOf<ConnectorContractError>([&] { NativeSnapshotConnector(source(), {makeItem("a"), makeItem("a")}); })->kind(),
              CK::invalidPage);

    const CloudWorkSource one = source();
    NativeSnapshotConnector connector(one, items(3));
    // The scope is right and the cursor belongs to no page, so the checkpoint is stale.
    ConnectorCheckpoint stale{connectorScope(one), std::string("native:nowhere")};
    EXPECT_EQ(errorOf<ConnectorContractError>([&] { connector.changes(stale, {}); })->kind(), CK::staleCheckpoint);
    ConnectorCheckpoint wider{connectorScope(one), std::nullopt};
    // Here the cursor is the right one for the first page, but one extra collection makes it
    // another scope, which is an identity mismatch.
    wider.scope.collectionIDs.insert("c3");
    EXPECT_EQ(errorOf<ConnectorContractError>([&] { connector.changes(wider, {}); })->kind(), CK::identityMismatch);

    NativeSnapshotResult foreign{{makeItem("a"), makeItem("b", "elsewhere")}, {}, {}};
    EXPECT_EQ(errorOf<ConnectorContractError>([&] { foreign.validatedSnapshot(source()); })->kind(), CK::invalidPage);

    // What the agent would refuse for the whole snapshot never leaves here.
    auto withAsset = [](std::string name) {
        CloudWorkItem i = makeItem("a");
        // The size and the hash stay the same for every name, so the name alone decides;
        // report.pdf below passes with them.
        i.asset = CloudWorkAsset("a", std::move(name), 1, std::string(64, '0'));
        return i;
    };
    // The explicit length 3 keeps the zero byte in the ID; without it the string would end at "a"
    // and be valid.
    for (const auto& bad : {makeItem(std::string("a\0b", 3)), withAsset("."), withAsset(".."), withAsset("a\nb"),
                            withAsset("tab\there")}) {
        NativeSnapshotResult r{{bad}, {}, {}};
        EXPECT_EQ(errorOf<NativeConnectorError>([&] { r.validatedSnapshot(source()); })->kind(), NK::invalidResponse);
    }
    NativeSnapshotResult fine{{withAsset("report.pdf")}, {}, {}};
    EXPECT_EQ(fine.validatedSnapshot(source()).items.size(), 1u);

    std::stop_source stop;
    // The stop is requested before the call and the items are valid, so cancellation is what makes
    // it throw.
    stop.request_stop();
    NativeSnapshotResult any{items(2), {}, {}};
    EXPECT_THROW(any.validatedSnapshot(source(), stop.get_token()), OperationCancelled);
}

TEST(NativeSnapshotAttach, RecordsFilesUnderTheLimits) {
    Builder b;
    auto transport = std::make_shared<ScriptedTransport>();
    NativeContentOptions options;
    options.endpoints = fakeEndpoints();
    NativeContentClient client(credentialFor(NativePlatform::dropbox), transport, options);
    fs::path file = b->folder() / "download";
    // The temporary stream closes at the end of this statement, so the five bytes are written
    // before attach reads the file.
    std::ofstream(file) << "hello";
    CloudWorkItem item = makeItem("a");
    client.attach(file, item, "dir/report.pdf", *b.b);
    ASSERT_TRUE(item.asset);
    // Just the last part of the given name is kept; an empty name becomes "attachment", as checked
    // below.
    EXPECT_EQ(item.asset->filename, "report.pdf");
    EXPECT_EQ(item.asset->byteCount, 5);
    EXPECT_EQ(item.asset->sha256, nativeHash("hello"));
    EXPECT_EQ(b->assets().at("a"), file);
    CloudWorkItem unnamed = makeItem("b");
    client.attach(file, unnamed, "", *b.b);
    EXPECT_EQ(unnamed.asset->filename, "attachment");
    // Bytes are counted per attachment, so the same five-byte file used twice counts as ten.
    EXPECT_EQ(b->assetBytes(), 10);
    // attach fills in the item and records the file, but adding the item to the builder is left to
    // the caller.
    EXPECT_TRUE(b->items().empty());

    // Ten bytes are already counted, so this brings the total to four below the limit, and the
    // next five-byte file is one byte too many.
    b->countAssetBytes(NativeSnapshotBuilder::kMaxTotalAssetBytes - 10 - 4);
    CloudWorkItem over = makeItem("c");
    EXPECT_EQ(errorOf<NativeConnectorError>([&] { client.attach(file, over, "x", *b.b); })->kind(), NK::limit);
    // A refused attachment must not leave the item pointing at an asset.
    EXPECT_FALSE(over.asset);
    EXPECT_THROW(client.attach(b->folder() / "missing", over, "x", *b.b), std::system_error);
}
