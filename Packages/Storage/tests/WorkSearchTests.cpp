// Title and vector search over stored cloud items: which sources count as
// searchable, the filters, the fields of a result and the 100-result cut.
#include <cmath>
#include <functional>
#include <stdexcept>
#include <set>

#include "SharedIndexTest.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale::storage::testing {
namespace {

// The database clock and the sync times are both taken from this one value, so an age such as
// 86399 seconds is exact and does not depend on how fast a test runs.
const Date kNow = Date::fromUnixSeconds(1.8e9);

// Only for texts known to parse, because the result is dereferenced without a check.
Url url(const std::string& text) { return *Url::parse(text); }

// Items are in collection "c" with version v1 and no attachment. Author, thread, link and
// attachment are set afterwards by the tests that need them.
CloudWorkItem makeItem(std::string id, std::string title, std::vector<ParsedChunk> chunks = {chunk("body")},
                       WorkContentKind kind = WorkContentKind::email) {
    return CloudWorkItem(std::move(id), "c", std::move(title), kind, "v1", std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, WorkContentAvailability::content, std::move(chunks));
}

// Sets up sources, items and stored vectors for the search tests, on one index that is emptied
// before each test. Several tests treat the plain SQL searches as the reference and require the
// cached and the pinned searches to encode to the same JSON, so a change to one path has to keep
// the others in step.
class WorkSearch : public SharedIndexTest<WorkSearch> {
protected:
    // The clock stands still.
    static void SetUpTestSuite() {
        clock_ = kNow;
        SharedIndexTest::SetUpTestSuite();
    }
    void SetUp() override { db_->reset(); }

    // A source holding `items`, then given its final state and last sync.
    void addSource(const std::string& id, const std::string& provider, std::vector<CloudWorkItem> items,
                   std::optional<double> syncedAgo = 0, WorkSourceState state = WorkSourceState::ready,
                   std::optional<ConnectorExecution> execution = std::nullopt) {
        CloudWorkSource s(id, provider, id, url("https://example.com"), "conn", {WorkCollection("c", "Folder")});
        s.syncEpoch = "e";
        s.execution = execution;
        db().workItems().saveWorkSource(s);
        db().workItems().commitWorkPage(CloudWorkPage(id, "e", std::nullopt, std::nullopt, false, std::move(items), {}));
        // The commit may have changed the stored source, so it is read again. Saving the earlier
        // copy would write old values over what the commit left.
        for (auto& stored : db().workItems().workSources())
            if (stored.id == id) s = stored;
        s.state = state;
        // No age means the source was never synced, and a negative age puts the last sync in the
        // future.
        s.lastSync.reset();
        if (syncedAgo) s.lastSync = kNow.addingSeconds(-*syncedAgo);
        db().workItems().saveWorkSource(s);
    }

    // Finds chunks by text, so each text has to be unique or several chunks get the same vector.
    // Writing the blob directly also lets tests store zero or short vectors, which the normal save
    // refuses.
    void setVector(const std::string& text, const Bytes& blob) {
        rawSql(db()).run("UPDATE work_chunks SET vector=?,space='S' WHERE text=?", {blob, text});
    }

    // Collects ids in a set, so neither the order nor the number of results per source is checked.
    // Each result must carry a source.
    static std::set<std::string> sourceIDs(const std::vector<SearchResult>& results) {
        std::set<std::string> out;
        for (const auto& r : results) out.insert(r.source->sourceID);
        return out;
    }
};

TEST_F(WorkSearch, SearchableWindowAndFilters) {
    // A is one second inside the day and B exactly on its edge, which already counts as too old. C
    // was never synced and D needs authorization. That leaves A, E and F as the searchable
    // sources.
    addSource("A", "gmail", {makeItem("a", "Report A")}, 86399);
    addSource("B", "slack", {makeItem("b", "Report B")}, 86400);
    addSource("C", "gmail", {makeItem("c", "Report C")}, std::nullopt);
    addSource("D", "gmail", {makeItem("d", "Report D")}, 0, WorkSourceState::needsAuthorization);
    addSource("E", "notion", {makeItem("e", "Report E")}, 10, WorkSourceState::paused);
    // Neither a failed state nor a last sync 100 seconds ahead of the clock takes a source out of
    // the search.
    addSource("F", "notion", {makeItem("f", "Report F")}, -100, WorkSourceState::failed);

    using Filter = std::optional<std::vector<std::string>>;
    struct Case {
        std::optional<std::string> single;
        Filter list;
        std::set<std::string> expected;
    };
    // A filter entry matches a source id, a provider, or all cloud sources through "cloud", and a
    // list is the union of its entries. An empty list selects nothing, even beside "gmail". Naming
    // B does not bring it back, since filters choose only among searchable sources.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {"A", "E", "F"}},
        {"", std::nullopt, {"A", "E", "F"}},
        {"cloud", std::nullopt, {"A", "E", "F"}},
        {"gmail", std::nullopt, {"A"}},
        {"E", std::nullopt, {"E"}},
        {"local", std::nullopt, {}},
        {"gmail", Filter(std::vector<std::string>{}), {}},
        {std::nullopt, Filter({"cloud"}), {"A", "E", "F"}},
        {std::nullopt, Filter({"local", "notion"}), {"E", "F"}},
        {std::nullopt, Filter({"B", "A"}), {"A"}},
    };
    for (const Case& c : cases) {
        std::set<std::string> got;
        for (const auto& [id, source] : db().workSearch().searchableWorkSources(c.single, c.list)) got.insert(id);
        // In a failure message, 99 stands for a case without a list, to tell it from an empty one.
        EXPECT_EQ(got, c.expected) << c.single.value_or("-") << " " << (c.list ? c.list->size() : 99);
        // Each source holds one item titled "Report" and a letter, so the title search must return
        // the same sources that the filter chose. It also shows that case is ignored.
        EXPECT_EQ(sourceIDs(db().workSearch().workTitleSearch("report", c.single, std::nullopt, c.list)), c.expected);
    }
}

TEST_F(WorkSearch, TitleMatchesAndResultFields) {
    CloudWorkItem clip = makeItem("clip", "Holiday clip.MP4", {}, WorkContentKind::file);
    // The video name stands in the middle of this title and the item is an email, so the mail must
    // come out as "other" and not as a video.
    CloudWorkItem mail = makeItem("mail", "Straße clip.mp4 notes",
                                  {chunk("short", std::nullopt, Locator("页 1"))});
    mail.author = "Ann";
    mail.threadID = "T1";
    mail.originalURL = url("https://mail.example.com/1");
    CloudWorkItem attached = makeItem("doc", "Été clip", {chunk("text")}, WorkContentKind::message);
    // The title "Été clip" has no file extension, so it is the attachment's name that makes this
    // item a document.
    attached.asset = CloudWorkAsset("A", "slides.pdf", 10, std::string(64, 'a'));
    // Device execution makes this source's videos on demand. H has the same provider but no
    // execution, and its results must not say so.
    addSource("G", "google-drive", {clip, mail, attached}, 0, WorkSourceState::ready, ConnectorExecution::device);
    addSource("H", "google-drive", {makeItem("plain", "plan b"), makeItem("mine", "my plan")}, 0);

    // A query of nothing but white space finds nothing, instead of matching every title.
    EXPECT_TRUE(db().workSearch().workTitleSearch(" \n\t ", std::nullopt, std::nullopt, std::nullopt).empty());
    const auto names = [&](const std::string& q, std::optional<Modality> m = std::nullopt) {
        std::vector<std::string> out;
        for (const auto& r : db().workSearch().workTitleSearch(q, std::nullopt, m, std::nullopt)) out.push_back(r.name);
        return out;
    };
    // The leading space is part of the query: "my plan" contains it before the word, while "plan
    // b" starts with the word and does not match.
    EXPECT_EQ(names(" plan"), std::vector<std::string>{"my plan"});
    // Matching folds case in full, so "ß" equals "ss" and the upper-case query finds "Straße".
    EXPECT_EQ(names("STRASSE").size(), 1u);
    EXPECT_EQ(names("été").size(), 1u);
    EXPECT_EQ(names("CLIP").size(), 3u);
    // The extension counts whatever its case, here .MP4. This item has no chunks at all, so a
    // title match needs no text.
    EXPECT_EQ(names("clip", Modality::video), std::vector<std::string>{"Holiday clip.MP4"});
    EXPECT_EQ(names("clip", Modality::document), std::vector<std::string>{"Été clip"});

    // Stored pieces are at most 400 characters; a longer text still gives a 1600-character excerpt.
    rawSql(db()).run("UPDATE work_chunks SET text=? WHERE item_id=(SELECT id FROM work_items WHERE remote_id='mail')",
             {std::string(1700, 'x')});
    // Copies the item's current version into the row, since the bytes count as cached for that
    // version.
    rawSql(db()).run("INSERT INTO work_asset_data SELECT id,version,x'00' FROM work_items WHERE remote_id='doc'");
    for (const SearchResult& r : db().workSearch().workTitleSearch("clip", std::nullopt, std::nullopt, std::nullopt)) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(r.source);
        const WorkResultSource& s = *r.source;
        EXPECT_EQ(r.reason, "标题匹配");
        EXPECT_EQ(r.match, MatchKind::title);
        // A title match has no distance to report, so the score is 0 and the semantic score is
        // absent.
        EXPECT_EQ(r.score, 0);
        EXPECT_FALSE(r.semanticScore);
        EXPECT_TRUE(r.path.empty());
        EXPECT_EQ(r.fileID.size(), 36u);
        EXPECT_TRUE(s.isCloud);
        EXPECT_EQ(s.collectionName, "Folder");
        EXPECT_EQ(s.videoOnDemand, true);
        EXPECT_EQ(s.videoVersion, "v1");
        // Only the document was given a row of cached bytes, so this must be false for the other
        // two.
        EXPECT_EQ(s.assetCached, r.name == "Été clip");
        if (r.name == "Straße clip.mp4 notes") {
            EXPECT_EQ(r.modality, Modality::other);
            EXPECT_EQ(r.excerpt, std::string(1600, 'x'));
            // The label comes from the chunk, while kind, author and thread are filled in from the
            // item.
            EXPECT_EQ(r.locator.label, "页 1");
            EXPECT_EQ(r.locator.kind, WorkContentKind::email);
            EXPECT_EQ(r.locator.author, "Ann");
            EXPECT_EQ(r.locator.threadID, "T1");
            EXPECT_EQ(s.originalURL, mail.originalURL);
        }
    }
    // Both items of H match this query. Without an execution there is no video on demand, and so
    // no video version either.
    for (const SearchResult& r : db().workSearch().workTitleSearch("plan", std::nullopt, std::nullopt, std::nullopt)) {
        EXPECT_EQ(r.source->videoOnDemand, false);
        EXPECT_FALSE(r.source->videoVersion);
        EXPECT_EQ(r.source->assetCached, false);
    }
}

TEST_F(WorkSearch, VectorSearchSkipsUnsearchableRowsAndRefusesBadVectors) {
    const std::vector<float> q = unitVector(1);
    const std::vector<float> r = unitVector(2);
    // Blends from q towards r with weight i/200, so t0 is q itself and t149 has weight 0.745. The
    // similarity falls as i grows, and the expected order is simply the order of the numbers.
    const auto nearBy = [&](int i) {  // farther from q as i grows
        std::vector<float> v(kWidth);
        const float w = static_cast<float>(i) / 200.0f;
        for (std::size_t k = 0; k < kWidth; ++k) v[k] = q[k] * (1 - w) + r[k] * w;
        return v;
    };
    std::vector<ParsedChunk> near, far;
    for (int i = 0; i < 50; ++i) near.push_back(chunk("t" + std::to_string(i)));
    for (int i = 50; i < 150; ++i) far.push_back(chunk("t" + std::to_string(i)));
    // The 50 nearest chunks belong to a source that was never synced, so they must not show up
    // until it is.
    addSource("N", "gmail", {makeItem("n", "Near", near)}, std::nullopt);
    addSource("F", "gmail", {makeItem("f", "Far", far)}, 0);
    for (int i = 0; i < 150; ++i) setVector("t" + std::to_string(i), detail::vectorBlob(nearBy(i)));

    const auto texts = [&] {
        std::vector<std::string> out;
        for (const auto& res : db().workSearch().workSemanticSearch(q, "S", std::nullopt, std::nullopt, std::nullopt)) {
            out.push_back(res.excerpt);
            EXPECT_EQ(res.reason, "内容语义匹配");
            EXPECT_EQ(res.match, MatchKind::content);
            EXPECT_EQ(res.semanticScore, res.score);
        }
        return out;
    };
    // Exactly t50 to t149, a full list of 100. If the closer but unsearchable rows used up places,
    // only 50 would be left.
    std::vector<std::string> expected;
    for (int i = 50; i < 150; ++i) expected.push_back("t" + std::to_string(i));
    EXPECT_EQ(texts(), expected);

    for (auto& s : db().workItems().workSources())
        if (s.id == "N") {
            // Once N has a sync time its chunks join in, and the 150 candidates are cut to the
            // nearest 100, t0 to t99.
            s.lastSync = kNow;
            db().workItems().saveWorkSource(s);
        }
    const auto all = texts();
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all.front(), "t0");
    EXPECT_EQ(all.back(), "t99");
    const auto top = db().workSearch().workSemanticSearch(q, "S", std::nullopt, std::nullopt, std::nullopt).front();
    // t0 is stored with the query's own vector, so the best score is 1 up to rounding.
    EXPECT_NEAR(top.score, 1.0, 1e-5);
    EXPECT_TRUE(db().workSearch().workSemanticSearch(q, "other", std::nullopt, std::nullopt, std::nullopt).empty());
    // Neither item is a video, so the modality filter empties the list although the vectors match.
    EXPECT_TRUE(db().workSearch().workSemanticSearch(q, "S", std::nullopt, Modality::video, std::nullopt).empty());

    // The query is held to the same rules as a stored embedding: right width, finite numbers and
    // not zero.
    std::vector<float> nan = q;
    nan[5] = std::nanf("");
    for (const auto& bad : {std::vector<float>(q.begin(), q.end() - 1), nan, std::vector<float>(kWidth, 0.0f)})
        EXPECT_EQ(thrownMessage([&] { db().workSearch().workSemanticSearch(bad, "S", std::nullopt, std::nullopt, std::nullopt); }),
                  "查询向量无效");

    // A stored zero vector has no distance and is never a match, on either path.
    setVector("t149", detail::vectorBlob(std::vector<float>(kWidth, 0.0f)));
    // 149 usable vectors remain after t149 is zeroed, so both paths still fill the list from t0 to
    // t99.
    for (const auto& list : {db().workSearch().workSemanticSearch(q, "S", std::nullopt, std::nullopt, std::nullopt),
                             db().workSearch().workSemanticSearchBySql(q, "S", std::nullopt, std::nullopt, std::nullopt)}) {
        ASSERT_EQ(list.size(), 100u);
        EXPECT_EQ(list.front().excerpt, "t0");
        EXPECT_EQ(list.back().excerpt, "t99");
    }

    // A stored vector that the distance function refuses fails the search instead of cutting it short.
    setVector("t3", Bytes(std::string(12, '\1')));
    // This path is held only to the start of the message, whereas the SQL path below must give
    // code 1 exactly. The blob of 12 bytes is too short to be a stored vector.
    EXPECT_EQ(thrownMessage([&] { db().workSearch().workSemanticSearch(q, "S", std::nullopt, std::nullopt, std::nullopt); })
                  .rfind("索引操作失败（SQLite ", 0),
              0u);
    EXPECT_EQ(thrownMessage([&] { db().workSearch().workSemanticSearchBySql(q, "S", std::nullopt, std::nullopt, std::nullopt); }),
              "索引操作失败（SQLite 1）");
}

// The in-memory scans give exactly the plain SQL's lists: ids, order, scores and every field.
// Many more chunks than the limit: the exact distances stop once no candidate
// left can make the list, and the list must still be the SQL's, ties by chunk id included.
TEST_F(WorkSearch, TheNearestOfManyChunksAreTheSqls) {
    std::vector<CloudWorkItem> items;
    // Fifty items with 40 pieces each make 2000 chunks, twenty times what a result list can hold.
    for (int i = 0; i < 50; ++i) {
        std::vector<ParsedChunk> pieces;
        for (int k = 0; k < 40; ++k) pieces.push_back(chunk("m" + std::to_string(i) + "-" + std::to_string(k)));
        items.push_back(makeItem("m" + std::to_string(i), "item " + std::to_string(i), pieces));
    }
    addSource("M", "gmail", std::move(items));
    std::vector<std::string> ids;
    {
        Statement rows = rawSql(db()).statement("SELECT id FROM work_chunks ORDER BY id");
        while (rows.step()) ids.push_back(rows.text(0));
    }
    ASSERT_EQ(ids.size(), 2000u);
    // Three chunks a vector: every distance comes three times. Half the vectors have one
    // large component, so their int8 codes are coarse and their bounds loose: they come
    // first among the candidates without being the nearest.
    rawSql(db()).execute("BEGIN");
    // The updates run inside one transaction, so the 2000 writes are committed together and not
    // one by one.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Chunks 0, 1 and 2 get seed 0, chunks 3, 4 and 5 get seed 1, and so on up to 666. As 100
        // is not a multiple of three, the cut falls inside a group of equal distances, and the
        // chunk id decides which of them stay.
        const auto seed = static_cast<std::uint32_t>(i / 3);
        std::vector<float> v = unitVector(500 + seed);
        // Even seeds get one large component, at a position that moves with the seed.
        if (seed % 2 == 0) v[seed % v.size()] += 2.0f;
        rawSql(db()).run("UPDATE work_chunks SET vector=?,space='S' WHERE id=?", {detail::vectorBlob(v), ids[i]});
    }
    rawSql(db()).execute("COMMIT");
    // The sum lies between the vectors of seeds 20 and 21, of which only the even one was
    // stretched. It is not scaled back to unit length, so the paths must also agree on a query of
    // another length.
    std::vector<float> between = unitVector(520);
    const std::vector<float> other = unitVector(521);
    for (std::size_t d = 0; d < between.size(); ++d) between[d] += other[d];
    // The first query is the base of a stretched vector, since 510 is 500 plus the even seed 10.
    // Nothing was stored for 9000, so the second has no exact match.
    for (const auto& query : {unitVector(510), unitVector(9000), between}) {
        const std::string sql =
            json::encode(db().workSearch().workSemanticSearchBySql(query, "S", std::nullopt, std::nullopt, std::nullopt));
        EXPECT_EQ(json::encode(db().workSearch().workSemanticSearch(query, "S", std::nullopt, std::nullopt, std::nullopt)), sql);
        // A pinned search reads through a snapshot, and its list must encode to the same text,
        // with the order and every encoded field included.
        EXPECT_EQ(json::encode(db().searchSnapshots().pinSearch("S", std::nullopt, std::nullopt)->workSemanticSearch(query, std::nullopt)),
                  sql);
    }
}

TEST_F(WorkSearch, InMemoryScansMatchSql) {
    // The titles cover what makes comparing words hard: mixed case, accents, Chinese text, a
    // leading space and "ß".
    const char* titles[] = {"Quarterly Report", "résumé draft", "RÉSUMÉ final", "项目报告", "clip.mp4", "photo.JPG",
                            "notes", " report spaced", "Straße plan"};
    // Read with the same index as the titles, where an empty entry means no attachment. "résumé
    // draft" carries clip.mp4, so its name alone would not show it as a video.
    const char* assets[] = {"", "clip.mp4", "scan.pdf", "", "", "movie.MOV", "", "", "a.png"};
    std::uint32_t seed = 100;
    // Makes nine items with five pieces each, with texts such as a4-0 for item 4, piece 0. The
    // prefix keeps the texts unique across sources, which setVector relies on.
    auto items = [&](const std::string& prefix) {
        std::vector<CloudWorkItem> out;
        for (int i = 0; i < 9; ++i) {
            std::vector<ParsedChunk> pieces;
            for (int k = 0; k < 5; ++k) pieces.push_back(chunk(prefix + std::to_string(i) + "-" + std::to_string(k)));
            CloudWorkItem item = makeItem(prefix + std::to_string(i), titles[i], pieces,
                                          i % 3 == 0 ? WorkContentKind::email : WorkContentKind::file);
            if (*assets[i]) item.asset = CloudWorkAsset("x", assets[i], 10, std::string(64, 'a'));
            out.push_back(std::move(item));
        }
        return out;
    };
    // A, B and E are searchable. C needs authorization and D is older than a day, so their rows
    // lie in the same tables and must not reach any list.
    addSource("A", "gmail", items("a"));
    addSource("B", "google-drive", items("b"), 0, WorkSourceState::ready, ConnectorExecution::device);
    addSource("C", "gmail", items("c"), 0, WorkSourceState::needsAuthorization);
    addSource("D", "slack", items("d"), 90000);
    addSource("E", "slack", items("e"), 0, WorkSourceState::paused);
    std::vector<std::pair<std::string, std::string>> chunks;
    {
        // Ordering by text fixes which chunk gets which seed. Source A comes first, with five
        // pieces to an item, so a4-0 is number 20.
        Statement rows = rawSql(db()).statement("SELECT id,text FROM work_chunks ORDER BY text");
        while (rows.step()) chunks.emplace_back(rows.text(0), rows.text(1));
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Every fourth chunk repeats its neighbour's vector, so equal distances come in chunk-id order.
        const auto v = unitVector(i % 4 == 1 ? seed - 1 : seed);
        ++seed;
        setVector(chunks[i].second, detail::vectorBlob(v));
    }
    rawSql(db()).run("INSERT INTO work_asset_data SELECT id,version,x'00' FROM work_items WHERE remote_id IN ('a1','b2')");
    // a4-0 is number 20 and had the vector of seed 120, which is also the first query below. Its
    // neighbour a4-1 repeats that vector, so an exact match remains after this one is zeroed.
    rawSql(db()).run("UPDATE work_chunks SET vector=? WHERE text='a4-0'", {detail::vectorBlob(std::vector<float>(kWidth, 0))});
    // A media chunk beside the text pieces.
    Statement first = rawSql(db()).statement("SELECT id FROM work_items WHERE remote_id='b1'");
    ASSERT_TRUE(first.step());
    db().workMedia().publishWorkMediaChunk(first.text(0), "v1", "shot-1", "S", chunk("shot", unitVector(7)));

    using Filter = std::optional<std::vector<std::string>>;
    // No filter, a source id, a provider, a list that selects nothing, and a list of two ids.
    const std::vector<std::pair<std::optional<std::string>, Filter>> filters = {
        {std::nullopt, std::nullopt},
        {"A", std::nullopt},
        {"google-drive", std::nullopt},
        {std::nullopt, Filter{std::vector<std::string>{}}},
        {std::nullopt, Filter{{"E", "A"}}}};
    const std::vector<std::optional<Modality>> modalities = {std::nullopt, Modality::video, Modality::image};
    // Each also through a pinned search, as the lists off the database's thread read it.
    for (const auto& query : {unitVector(120), unitVector(7)})
        for (const auto& [single, list] : filters)
            for (const auto& m : modalities) {
                // The SQL list is encoded first as the reference, and the cached and the pinned
                // search must both give the same text.
                const std::string sql = json::encode(db().workSearch().workSemanticSearchBySql(query, "S", single, m, list));
                EXPECT_EQ(json::encode(db().workSearch().workSemanticSearch(query, "S", single, m, list)), sql);
                EXPECT_EQ(json::encode(db().searchSnapshots().pinSearch("S", single, list)->workSemanticSearch(query, m)), sql);
            }
    // "zzz" matches no title, and the others try case, accents, Chinese text, a leading space and
    // "ß".
    for (const char* word : {"report", "RÉSUMÉ", "报告", "zzz", " report", "STRASSE"})
        for (const auto& [single, list] : filters)
            for (const auto& m : modalities) {
                const std::string sql = json::encode(db().workSearch().workTitleSearchBySql(word, single, m, list));
                EXPECT_EQ(json::encode(db().workSearch().workTitleSearch(word, single, m, list)), sql) << word;
                EXPECT_EQ(json::encode(db().searchSnapshots().pinSearch(std::nullopt, single, list)->workTitleSearch(word, m)), sql)
                    << word;
            }
    // The media chunk was stored with exactly this vector, so it must come ahead of all text
    // pieces.
    EXPECT_EQ(db().workSearch().workSemanticSearch(unitVector(7), "S", std::nullopt, std::nullopt, std::nullopt)[0].id,
              first.text(0) + ":S:shot-1");
    EXPECT_EQ(db().workSearch().workTitleSearch("STRASSE", std::nullopt, std::nullopt, std::nullopt).size(), 3u);  // A, B, E
    // The vectors are held in memory by now; after the close further down the same count must be
    // 0.
    EXPECT_GT(db().vectorCacheBytes(), 90u * 3072);

    // Inside a transaction the search sees the connection's own rows, as the SQL does; after a
    // rollback they are gone from the cache too.
    const auto q = unitVector(9999);
    // Gives a2-2 the query's own vector without committing it, so coming first proves that the
    // search saw the open change.
    rawSql(db()).execute("BEGIN");
    setVector("a2-2", detail::vectorBlob(q));
    EXPECT_EQ(db().workSearch().workSemanticSearch(q, "S", std::nullopt, std::nullopt, std::nullopt)[0].excerpt, "a2-2");
    rawSql(db()).execute("ROLLBACK");
    // The rollback restores the old vector, so a cache that had kept the uncommitted one would
    // still put a2-2 first.
    EXPECT_NE(db().workSearch().workSemanticSearch(q, "S", std::nullopt, std::nullopt, std::nullopt)[0].excerpt, "a2-2");

    // A locator that does not decode fails both searches the same way, as soon as the SQL reads its row.
    rawSql(db()).run("UPDATE work_chunks SET locator=x'7b' WHERE text LIKE 'a0-%'");
    // Turns an outcome into text so that two searches can be compared directly: the exception's
    // message, or a fixed phrase when nothing was thrown.
    auto failure = [](auto&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    // Checked on its own, because two searches that both succeed would also compare equal in the
    // next check.
    EXPECT_NE(failure([&] { db().workSearch().workTitleSearch("report", std::nullopt, std::nullopt, std::nullopt); }), "no failure");
    EXPECT_EQ(failure([&] { db().workSearch().workTitleSearch("report", std::nullopt, std::nullopt, std::nullopt); }),
              failure([&] { db().workSearch().workTitleSearchBySql("report", std::nullopt, std::nullopt, std::nullopt); }));
    // The damaged rows belong to source A. With the filter on D they are not read, and the two
    // searches must agree again.
    EXPECT_EQ(json::encode(db().workSearch().workTitleSearch("report", "D", std::nullopt, std::nullopt)),
              json::encode(db().workSearch().workTitleSearchBySql("report", "D", std::nullopt, std::nullopt)));
    // Seed 100 is the vector of a0-0, a damaged row, so it heads that list. Seed 150 belongs to
    // b1-0, an intact row, so any damaged ones come later.
    for (const auto& query : {unitVector(100), unitVector(150)})
        EXPECT_EQ(failure([&] { db().workSearch().workSemanticSearch(query, "S", std::nullopt, std::nullopt, std::nullopt); }),
                  failure([&] { db().workSearch().workSemanticSearchBySql(query, "S", std::nullopt, std::nullopt, std::nullopt); }));
    db().close();
    EXPECT_EQ(db().vectorCacheBytes(), 0u);
    IndexDatabase::Options options;
    options.clock = [] { return kNow; };
    // The other tests of the suite use the same database object, so the closed one is replaced by
    // a new one on the same path and key. The old object is destroyed before the new one opens the
    // file.
    delete db_;
    db_ = new IndexDatabase(folder_->path() / "index.sqlite", testKey(), options);
}

// The embedding pass and the sync commit between searches all the time; each
// committed write must reach the cache without reading every row again, and
// one that rolls back must never show.
TEST_F(WorkSearch, CommittedWritesUpdateTheCacheInPlace) {
    // Item m0 gets the title "Memo m0" and the pieces m0-a and m0-b, so later steps can tell every
    // chunk by its text.
    auto memos = [](const std::string& prefix, int n) {
        std::vector<CloudWorkItem> out;
        for (int i = 0; i < n; ++i) {
            const std::string id = prefix + std::to_string(i);
            out.push_back(makeItem(id, "Memo " + id, {chunk(id + "-a"), chunk(id + "-b")}));
        }
        return out;
    };
    // Items with cached attachments: a file, and a video whose uses are timed.
    auto withAttachment = [](const std::string& id, const std::string& filename) {
        CloudWorkItem item = makeItem(id, "Memo " + id, {chunk(id + "-a")});
        // The id goes into the bytes, and the size and digest are taken from them, because
        // cacheWorkAsset refuses bytes that do not fit the item's attachment.
        const Bytes bytes(std::string("bytes of ") + id);
        item.asset = CloudWorkAsset("asset-" + id, filename, static_cast<std::int64_t>(bytes.size()),
                                    Sha256::hexDigestOf(bytes.view()));
        return std::pair{item, bytes};
    };
    std::vector<CloudWorkItem> aItems = memos("m", 6);
    const auto video = withAttachment("v0", "v0.mp4");
    aItems.push_back(video.first);
    addSource("A", "gmail", aItems);
    addSource("B", "google-drive", memos("d", 3), 0, WorkSourceState::ready, ConnectorExecution::device);
    db().workMedia().cacheWorkAsset("A", "v0", video.second, false, 0);
    struct Row {
        std::string chunk, item, version;
    };
    auto rowsOf = [&] {
        std::vector<Row> rows;
        // Joins in the item's version, since a save counts only with the current one. The order by
        // text gives the row numbers used below their meaning.
        Statement s = rawSql(db()).statement(
            "SELECT c.id,c.item_id,i.version FROM work_chunks c JOIN work_items i ON i.id=c.item_id ORDER BY c.text");
        while (s.step()) rows.push_back({s.text(0), s.text(1), s.text(2)});
        return rows;
    };
    std::vector<Row> rows = rowsOf();  // d0-a .. d2-b, then m0-a .. m5-b, then v0-a
    ASSERT_EQ(rows.size(), 19u);
    // Embeds rows 0 to 13, that is d0-a to m3-b, with seeds 300 to 313. Rows 14 to 18 stay without
    // a vector for later steps.
    for (std::size_t i = 0; i < 14; ++i)
        db().workMedia().saveWorkEmbedding(rows[i].chunk, rows[i].item, rows[i].version, "S", unitVector(300 + i));

    // Seed 300 is the vector of row 0 and 309 that of row 9. Seed 4242 belongs to no chunk until
    // the step that embeds the new version.
    const std::vector<std::vector<float>> queries{unitVector(300), unitVector(309), unitVector(4242)};
    // Compares cache and SQL for vectors and titles, once without a filter and once for source B
    // alone. The step's name is added to any failure.
    auto expectAsSql = [&](const std::string& step) {
        SCOPED_TRACE(step);
        for (const auto& single : {std::optional<std::string>(), std::optional<std::string>("B")}) {
            for (const auto& q : queries)
                EXPECT_EQ(json::encode(db().workSearch().workSemanticSearch(q, "S", single, std::nullopt, std::nullopt)),
                          json::encode(db().workSearch().workSemanticSearchBySql(q, "S", single, std::nullopt, std::nullopt)));
            // "new" matches nothing at first and starts to match when m1 is renamed, so a title
            // left old in the cache would show.
            for (const char* word : {"memo", "m1", "new"})
                EXPECT_EQ(json::encode(db().workSearch().workTitleSearch(word, single, std::nullopt, std::nullopt)),
                          json::encode(db().workSearch().workTitleSearchBySql(word, single, std::nullopt, std::nullopt)));
        }
    };
    expectAsSql("warm");
    // Taken after the first searches have filled the cache. The count must stay the same through
    // all the steps, which shows that each write was applied to the cached rows and not by a full
    // rebuild.
    const std::size_t built = db().workCacheRebuilds();
    // Fails with an exception on an empty list, so a lost result cannot pass unnoticed.
    auto nearestTo = [&](const std::vector<float>& q) {
        return db().workSearch().workSemanticSearch(q, "S", std::nullopt, std::nullopt, std::nullopt).at(0).id;
    };
    auto source = [&](const std::string& id) {
        for (const auto& s : db().workItems().workSources())
            if (s.id == id) return s;
        throw std::runtime_error("no source " + id);
    };
    // Takes the source's stored cursor just before the commit, so several pages can follow one
    // another.
    auto page = [&](std::vector<CloudWorkItem> items, std::vector<std::string> deleted) {
        const CloudWorkSource a = source("A");
        db().workItems().commitWorkPage(
            CloudWorkPage("A", "e", a.cursor, std::nullopt, false, std::move(items), std::move(deleted)));
    };

    auto embed = [&](const Row& r, const std::string& version, const char* space, std::uint32_t seed) {
        db().workMedia().saveWorkEmbedding(r.chunk, r.item, version, space, unitVector(seed));
    };
    struct Step {
        const char* name;
        std::function<void()> write;
    };
    // The steps build on one another and run in this order. The first gives m4-b, which had no
    // vector, the one m1-b has; the second gives it to m0-a as well, so three chunks then tie for
    // seed 309. The third moves m0-b out of space S.
    const std::vector<Step> steps{
        {"a first vector", [&] { embed(rows[15], rows[15].version, "S", 309); }},
        {"a replaced vector", [&] { embed(rows[6], rows[6].version, "S", 309); }},
        {"moved to another space", [&] { embed(rows[7], rows[7].version, "T", 301); }},
        {"an old version changes nothing", [&] { embed(rows[8], "old", "S", 77); }},
        {"a page adds, replaces and deletes", [&] {
             std::vector<CloudWorkItem> items = memos("n", 2);
             // Item m1 comes with a new version and title, which makes the page replace it.
             CloudWorkItem renamed = memos("m", 2)[1];
             renamed.version = "v2";
             renamed.title = "Memo m1 new";
             items.push_back(renamed);
             items.push_back(memos("m", 3)[2]);  // the same version: left alone
             // m0 exists and is removed, while "nobody" is unknown and must not upset the commit.
             page(std::move(items), {"m0", "nobody"});
         }},
        {"a vector for the new version", [&] {
             // The rows are read again here, because the list taken at the start still holds the
             // old version of m1, and a save with that would be ignored.
             for (const Row& r : rowsOf())
                 if (r.version == "v2") db().workMedia().saveWorkEmbedding(r.chunk, r.item, r.version, "S", unitVector(4242));
         }},
        {"a snapshot", [&] { db().workItems().commitWorkSnapshot(CloudWorkSnapshot(source("B"), memos("d", 2))); }},
        {"an attachment cached", [&] {
             const auto file = withAttachment("f0", "f0.pdf");
             // The item has to be committed before its bytes can be cached.
             page({file.first}, {});
             db().workMedia().cacheWorkAsset("A", "f0", file.second, false, 0);
         }},
        {"a video read", [&] {
             // A read belongs among the writes: v0 is a video, and reading it updates its time of
             // use.
             Statement id = rawSql(db()).statement("SELECT id FROM work_items WHERE remote_id='v0'");
             ASSERT_TRUE(id.step());
             EXPECT_TRUE(db().workMedia().readWorkAsset(id.text(0), [](const std::uint8_t*, std::size_t) {}));
         }},
        {"a source paused", [&] {
             // A paused source stays searchable, so its rows remain in the lists, but the source
             // record they are shown with has changed.
             CloudWorkSource paused = source("A");
             paused.state = WorkSourceState::paused;
             db().workItems().saveWorkSource(paused);
         }},
    };
    for (const Step& step : steps) {
        step.write();
        expectAsSql(step.name);
        EXPECT_EQ(db().workCacheRebuilds(), built) << step.name;
    }
    EXPECT_EQ(source("A").state, WorkSourceState::paused);
    // The snapshot for B held only d0 and d1, so d2 was removed from the index and from the cached
    // titles.
    EXPECT_EQ(db().workSearch().workTitleSearch("Memo d2", std::nullopt, std::nullopt, std::nullopt).size(), 0u);

    // Writes that roll back never show.
    rows = rowsOf();
    // The last row by text is v0-a, which has had no vector so far. This is a reference into rows,
    // so rows must not be assigned again while it is in use.
    const Row& spare = rows.back();
    // The nearest chunk before the write, which the rollback has to bring back.
    const std::string before = nearestTo(unitVector(5151));
    rawSql(db()).execute("BEGIN");
    db().workMedia().saveWorkEmbedding(spare.chunk, spare.item, spare.version, "S", unitVector(5151));
    EXPECT_EQ(nearestTo(unitVector(5151)), spare.chunk);  // the connection sees its own write
    rawSql(db()).execute("ROLLBACK");
    EXPECT_EQ(nearestTo(unitVector(5151)), before);
    rawSql(db()).execute("BEGIN");
    // The commit runs inside the transaction opened by hand, so a whole page can be undone by the
    // outer rollback, its cached titles included.
    db().workItems().commitWorkPage(
        CloudWorkPage("B", "e", source("B").cursor, std::nullopt, false, {makeItem("ghost", "Ghost memo")}, {}));
    EXPECT_EQ(db().workSearch().workTitleSearch("ghost", std::nullopt, std::nullopt, std::nullopt).size(), 1u);
    rawSql(db()).execute("ROLLBACK");
    EXPECT_TRUE(db().workSearch().workTitleSearch("ghost", std::nullopt, std::nullopt, std::nullopt).empty());
    // Compares everything with the SQL again, since a rollback could leave traces that the two
    // direct checks miss.
    expectAsSql("rolled back");
    // The same write as the one rolled back, now committed. It must appear, so undoing the first
    // attempt must not have left the cache ignoring this chunk.
    db().workMedia().saveWorkEmbedding(spare.chunk, spare.item, spare.version, "S", unitVector(5151));
    EXPECT_EQ(nearestTo(unitVector(5151)), spare.chunk);
    expectAsSql("committed");
}

}  // namespace
}  // namespace murnvale::storage::testing
