// Title and vector search over stored cloud items: which sources count as
// searchable, the filters, the fields of a result and the 100-result cut.
#include <cmath>
#include <set>

#include "TestSupport.h"

namespace murnvale::storage::testing {
namespace {

const Date kNow = Date::fromUnixSeconds(1.8e9);

Url url(const std::string& text) { return *Url::parse(text); }

CloudWorkItem makeItem(std::string id, std::string title, std::vector<ParsedChunk> chunks = {chunk("body")},
                       WorkContentKind kind = WorkContentKind::email) {
    return CloudWorkItem(std::move(id), "c", std::move(title), kind, "v1", std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, WorkContentAvailability::content, std::move(chunks));
}

class WorkSearch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        IndexDatabase::Options options;
        options.clock = [] { return kNow; };
        db_ = new IndexDatabase(folder_->path() / "index.sqlite", testKey(), options);
    }
    static void TearDownTestSuite() {
        delete db_;
        delete folder_;
    }
    void SetUp() override { db_->reset(); }
    IndexDatabase& db() { return *db_; }

    // A source holding `items`, then given its final state and last sync.
    void addSource(const std::string& id, const std::string& provider, std::vector<CloudWorkItem> items,
                   std::optional<double> syncedAgo = 0, WorkSourceState state = WorkSourceState::ready,
                   std::optional<ConnectorExecution> execution = std::nullopt) {
        CloudWorkSource s(id, provider, id, url("https://example.com"), "conn", {WorkCollection("c", "Folder")});
        s.syncEpoch = "e";
        s.execution = execution;
        db().saveWorkSource(s);
        db().commitWorkPage(CloudWorkPage(id, "e", std::nullopt, std::nullopt, false, std::move(items), {}));
        for (auto& stored : db().workSources())
            if (stored.id == id) s = stored;
        s.state = state;
        s.lastSync.reset();
        if (syncedAgo) s.lastSync = kNow.addingSeconds(-*syncedAgo);
        db().saveWorkSource(s);
    }

    void setVector(const std::string& text, const Bytes& blob) {
        db().run("UPDATE work_chunks SET vector=?,space='S' WHERE text=?", {blob, text});
    }

    static std::set<std::string> sourceIDs(const std::vector<SearchResult>& results) {
        std::set<std::string> out;
        for (const auto& r : results) out.insert(r.source->sourceID);
        return out;
    }

    static inline TempFolder* folder_ = nullptr;
    static inline IndexDatabase* db_ = nullptr;
};

TEST_F(WorkSearch, SearchableWindowAndFilters) {
    addSource("A", "gmail", {makeItem("a", "Report A")}, 86399);
    addSource("B", "slack", {makeItem("b", "Report B")}, 86400);
    addSource("C", "gmail", {makeItem("c", "Report C")}, std::nullopt);
    addSource("D", "gmail", {makeItem("d", "Report D")}, 0, WorkSourceState::needsAuthorization);
    addSource("E", "notion", {makeItem("e", "Report E")}, 10, WorkSourceState::paused);
    addSource("F", "notion", {makeItem("f", "Report F")}, -100, WorkSourceState::failed);

    using Filter = std::optional<std::vector<std::string>>;
    struct Case {
        std::optional<std::string> single;
        Filter list;
        std::set<std::string> expected;
    };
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
        for (const auto& [id, source] : db().searchableWorkSources(c.single, c.list)) got.insert(id);
        EXPECT_EQ(got, c.expected) << c.single.value_or("-") << " " << (c.list ? c.list->size() : 99);
        EXPECT_EQ(sourceIDs(db().workTitleSearch("report", c.single, std::nullopt, c.list)), c.expected);
    }
}

TEST_F(WorkSearch, TitleMatchesAndResultFields) {
    CloudWorkItem clip = makeItem("clip", "Holiday clip.MP4", {}, WorkContentKind::file);
    CloudWorkItem mail = makeItem("mail", "Straße clip.mp4 notes",
                                  {chunk("short", std::nullopt, Locator("页 1"))});
    mail.author = "Ann";
    mail.threadID = "T1";
    mail.originalURL = url("https://mail.example.com/1");
    CloudWorkItem attached = makeItem("doc", "Été clip", {chunk("text")}, WorkContentKind::message);
    attached.asset = CloudWorkAsset("A", "slides.pdf", 10, std::string(64, 'a'));
    addSource("G", "google-drive", {clip, mail, attached}, 0, WorkSourceState::ready, ConnectorExecution::device);
    addSource("H", "google-drive", {makeItem("plain", "plan b"), makeItem("mine", "my plan")}, 0);

    EXPECT_TRUE(db().workTitleSearch(" \n\t ", std::nullopt, std::nullopt, std::nullopt).empty());
    const auto names = [&](const std::string& q, std::optional<Modality> m = std::nullopt) {
        std::vector<std::string> out;
        for (const auto& r : db().workTitleSearch(q, std::nullopt, m, std::nullopt)) out.push_back(r.name);
        return out;
    };
    EXPECT_EQ(names(" plan"), std::vector<std::string>{"my plan"});
    EXPECT_EQ(names("STRASSE").size(), 1u);
    EXPECT_EQ(names("été").size(), 1u);
    EXPECT_EQ(names("CLIP").size(), 3u);
    EXPECT_EQ(names("clip", Modality::video), std::vector<std::string>{"Holiday clip.MP4"});
    EXPECT_EQ(names("clip", Modality::document), std::vector<std::string>{"Été clip"});

    // Stored pieces are at most 400 characters; a longer text still gives a 1600-character excerpt.
    db().run("UPDATE work_chunks SET text=? WHERE item_id=(SELECT id FROM work_items WHERE remote_id='mail')",
             {std::string(1700, 'x')});
    db().run("INSERT INTO work_asset_data SELECT id,version,x'00' FROM work_items WHERE remote_id='doc'");
    for (const SearchResult& r : db().workTitleSearch("clip", std::nullopt, std::nullopt, std::nullopt)) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(r.source);
        const WorkResultSource& s = *r.source;
        EXPECT_EQ(r.reason, "标题匹配");
        EXPECT_EQ(r.score, 0);
        EXPECT_FALSE(r.semanticScore);
        EXPECT_TRUE(r.path.empty());
        EXPECT_EQ(r.fileID.size(), 36u);
        EXPECT_TRUE(s.isCloud);
        EXPECT_EQ(s.collectionName, "Folder");
        EXPECT_EQ(s.videoOnDemand, true);
        EXPECT_EQ(s.videoVersion, "v1");
        EXPECT_EQ(s.assetCached, r.name == "Été clip");
        if (r.name == "Straße clip.mp4 notes") {
            EXPECT_EQ(r.modality, Modality::other);
            EXPECT_EQ(r.excerpt, std::string(1600, 'x'));
            EXPECT_EQ(r.locator.label, "页 1");
            EXPECT_EQ(r.locator.kind, WorkContentKind::email);
            EXPECT_EQ(r.locator.author, "Ann");
            EXPECT_EQ(r.locator.threadID, "T1");
            EXPECT_EQ(s.originalURL, mail.originalURL);
        }
    }
    for (const SearchResult& r : db().workTitleSearch("plan", std::nullopt, std::nullopt, std::nullopt)) {
        EXPECT_EQ(r.source->videoOnDemand, false);
        EXPECT_FALSE(r.source->videoVersion);
        EXPECT_EQ(r.source->assetCached, false);
    }
}

TEST_F(WorkSearch, VectorSearchSkipsUnsearchableRowsAndRefusesBadVectors) {
    const std::vector<float> q = unitVector(1);
    const std::vector<float> r = unitVector(2);
    const auto nearBy = [&](int i) {  // farther from q as i grows
        std::vector<float> v(768);
        const float w = static_cast<float>(i) / 200.0f;
        for (int k = 0; k < 768; ++k) v[k] = q[k] * (1 - w) + r[k] * w;
        return v;
    };
    std::vector<ParsedChunk> near, far;
    for (int i = 0; i < 50; ++i) near.push_back(chunk("t" + std::to_string(i)));
    for (int i = 50; i < 150; ++i) far.push_back(chunk("t" + std::to_string(i)));
    addSource("N", "gmail", {makeItem("n", "Near", near)}, std::nullopt);
    addSource("F", "gmail", {makeItem("f", "Far", far)}, 0);
    for (int i = 0; i < 150; ++i) setVector("t" + std::to_string(i), detail::vectorBlob(nearBy(i)));

    const auto texts = [&] {
        std::vector<std::string> out;
        for (const auto& res : db().workSemanticSearch(q, "S", std::nullopt, std::nullopt, std::nullopt)) {
            out.push_back(res.excerpt);
            EXPECT_EQ(res.reason, "内容语义匹配");
            EXPECT_EQ(res.semanticScore, res.score);
        }
        return out;
    };
    std::vector<std::string> expected;
    for (int i = 50; i < 150; ++i) expected.push_back("t" + std::to_string(i));
    EXPECT_EQ(texts(), expected);

    for (auto& s : db().workSources())
        if (s.id == "N") {
            s.lastSync = kNow;
            db().saveWorkSource(s);
        }
    const auto all = texts();
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all.front(), "t0");
    EXPECT_EQ(all.back(), "t99");
    const auto top = db().workSemanticSearch(q, "S", std::nullopt, std::nullopt, std::nullopt).front();
    EXPECT_NEAR(top.score, 1.0, 1e-5);
    EXPECT_TRUE(db().workSemanticSearch(q, "other", std::nullopt, std::nullopt, std::nullopt).empty());
    EXPECT_TRUE(db().workSemanticSearch(q, "S", std::nullopt, Modality::video, std::nullopt).empty());

    std::vector<float> nan = q;
    nan[5] = std::nanf("");
    for (const auto& bad : {std::vector<float>(q.begin(), q.end() - 1), nan, std::vector<float>(768, 0.0f)})
        EXPECT_EQ(thrownMessage([&] { db().workSemanticSearch(bad, "S", std::nullopt, std::nullopt, std::nullopt); }),
                  "查询向量无效");

    // A stored vector that the distance function refuses fails the search instead of cutting it short.
    setVector("t3", Bytes(std::string(12, '\1')));
    EXPECT_EQ(thrownMessage([&] { db().workSemanticSearch(q, "S", std::nullopt, std::nullopt, std::nullopt); })
                  .rfind("索引操作失败（SQLite ", 0),
              0u);
}

}  // namespace
}  // namespace murnvale::storage::testing
