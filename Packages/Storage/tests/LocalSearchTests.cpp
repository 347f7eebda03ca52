// File-name, title and vector search over local files, with the in-memory
// scan checked against the plain SQL evaluation.
#include "TestSupport.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::storage::testing {

namespace {

using Filters = std::optional<std::vector<std::string>>;

// Keeps the order of the results, so comparing two of these lists compares the ranking too.
std::vector<std::string> ids(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.id);
    return out;
}

// Gives "name/reason" for each result and checks on the way that the reason agrees with the
// structured match, so each test using it makes that check as well.
std::vector<std::string> names(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) {
        // The agent decides by the match; its reason text must say the same.
        EXPECT_TRUE(r.match && r.reason == matchReason(*r.match)) << r.name << "/" << r.reason;
        out.push_back(r.name + "/" + r.reason);
    }
    return out;
}

// A vector close to `base`: a small, seeded perturbation, normalised.
std::vector<float> near(const std::vector<float>& base, std::uint32_t seed, float amount) {
    // The noise has length 1, so amount is its size relative to a base of length 1. With noise
    // about at right angles to the base, 0.05 leaves a cosine near 0.999 and 1.0 one near 0.707.
    std::vector<float> noise = unitVector(seed), v(kWidth);
    // Summed in double, so that adding 768 small squares loses little before the division.
    double n = 0;
    for (std::size_t i = 0; i < kWidth; ++i) {
        v[i] = base[i] + amount * noise[i];
        n += double(v[i]) * v[i];
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
    return v;
}

// Demands the same results in the same order with exactly equal scores; the scan must not merely
// come close to the SQL.
void expectSame(const std::vector<SearchResult>& fast, const std::vector<SearchResult>& sql) {
    // An ASSERT leaves this function when the lists differ, which keeps the loop from indexing
    // past the end of the shorter one. The caller goes on.
    ASSERT_EQ(ids(fast), ids(sql));
    for (std::size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast[i].score, sql[i].score) << fast[i].id;
        EXPECT_EQ(json::encode(fast[i]), json::encode(sql[i]));
        EXPECT_EQ(fast[i].match, sql[i].match) << fast[i].id;  // not coded, so compared apart
    }
}

}  // namespace

// Gives each test three local roots, two with the provider "dropbox" and one with none. The tests
// ask every question twice, once through the in-memory rows and once through the functions ending
// in BySql, and take the SQL answer as the correct one. The provider does not make a root a cloud
// source: the filter "cloud" finds nothing here.
class LocalSearch : public IndexFixture {
protected:
    void SetUp() override {
        db = open();
        db->rootFolders().addRoot(RootRecord("R1", "/r1", std::nullopt, "dropbox"));
        db->rootFolders().addRoot(RootRecord("R2", "/r2", std::nullopt, "dropbox"));
        db->rootFolders().addRoot(RootRecord("R3", "/r3"));
    }
    // Files of every modality over the three roots, three chunks each, some titled.
    void fill(int files) {
        // Five extensions against three roots: as 5 and 3 share no factor, every pairing has come
        // up after 15 files.
        static const char* extensions[] = {"txt", "png", "mp4", "mp3", "bin"};
        for (int f = 0; f < files; ++f) {
            std::vector<ParsedChunk> chunks;
            for (int c = 0; c < 3; ++c) {
                Locator l("页 " + std::to_string(c));
                // Every fourth file has a title, on its middle chunk, so titles are neither
                // everywhere nor on the first chunk.
                if (f % 4 == 0 && c == 1) {
                    l.itemID = "o" + std::to_string(f);
                    l.title = "Title" + std::to_string(f);
                }
                // Each chunk has a seed of its own, 1000 + 3f + c. File 1's first chunk is 1003
                // and file 3's middle one 1010; tests use such seeds to aim at a known chunk.
                chunks.push_back(chunk("chunk " + std::to_string(f) + "/" + std::to_string(c),
                                       unitVector(1000 + f * 3 + c), l));
            }
            // F0 goes to R1, F1 to R2, F2 to R3, and F3 to R1 again.
            const std::string root = "R" + std::to_string(1 + f % 3);
            db->indexedFiles().publish("F" + std::to_string(f), root,
                        "/" + text::lowercased(root) + "/file" + std::to_string(f) + "." + extensions[f % 5], "v", "s",
                        chunks, "S", std::nullopt);
        }
    }
    std::unique_ptr<IndexDatabase> db;
};

TEST_F(LocalSearch, FileNamesAndTitles) {
    Locator titled("l");
    titled.itemID = "m1";
    titled.title = "Quarterly Plan";
    // One file found in two ways: by its own name, and by the title on its second chunk, which is
    // then a result under that title.
    db->indexedFiles().publish("A", "R1", "/r1/report-final.txt", "v", "s", {chunk("a"), chunk("b", std::nullopt, titled)},
                std::nullopt, std::nullopt);
    db->indexedFiles().publish("B", "R3", "/r3/Résumé.pdf", "v", "s", {chunk("c")}, std::nullopt, std::nullopt);
    db->indexedFiles().publish("C", "R2", "/r2/empty-report.txt", "v", "s", {}, std::nullopt, std::nullopt);
    // A title without an item id. The file is shown under this title but still found by its file
    // name, as the query "named" shows.
    Locator first("l");
    first.title = "Shown Title";
    db->indexedFiles().publish("D", "R3", "/r3/named.png", "v", "s", {chunk("d", std::nullopt, first)}, std::nullopt, std::nullopt);

    struct Case {
        std::string query;
        std::optional<Modality> modality;
        std::optional<std::string> filter;
        // When both filters are given the list decides: "R3" with the list "cloud" finds nothing,
        // while "cloud" with the list "local" finds all local files.
        Filters filters;
        std::vector<std::string> expected;
    };
    // The query "e" matches three entries only. It does not reach Résumé.pdf, since é is another
    // character, nor empty-report.txt, which has no chunks.
    const std::vector<Case> cases{
        {" \n\t ", {}, {}, {}, {}},
        {"REPORT", {}, {}, {}, {"report-final.txt/文件名匹配"}},  // the file without chunks is never found
        {"quarterly", {}, {}, {}, {"Quarterly Plan/标题匹配"}},
        {"RÉSUMÉ", {}, {}, {}, {}},  // only ASCII letters fold
        {"résumé", {}, {}, {}, {"Résumé.pdf/文件名匹配"}},
        {"Résumé", {}, {}, {}, {"Résumé.pdf/文件名匹配"}},
        {"named", {}, {}, {}, {"Shown Title/文件名匹配"}},
        {"named", Modality::document, {}, {}, {}},
        {"named", Modality::image, {}, {}, {"Shown Title/文件名匹配"}},
        {"e", {}, "cloud", {}, {}},
        {"e", {}, "R3", Filters{{"cloud"}}, {}},
        {"e", {}, "cloud", Filters{{"local"}}, {"Shown Title/文件名匹配", "report-final.txt/文件名匹配", "Quarterly Plan/标题匹配"}},
        {"e", {}, "dropbox", {}, {"report-final.txt/文件名匹配", "Quarterly Plan/标题匹配"}},
        {"e", {}, "R3", {}, {"Shown Title/文件名匹配"}},
        {"e", {}, "local", {}, {"Shown Title/文件名匹配", "report-final.txt/文件名匹配", "Quarterly Plan/标题匹配"}},
        {"plan", {}, "R1", {}, {"Quarterly Plan/标题匹配"}},
        {"plan", {}, "R2", {}, {}},
    };
    for (const Case& c : cases) {
        const auto results = db->localSearch().filename(c.query, c.modality, c.filter, c.filters);
        // The complete encoded results are compared with the SQL here, order included, so the
        // looser comparison below loses nothing.
        EXPECT_EQ(json::encode(results), json::encode(db->localSearch().filenameBySql(c.query, c.modality, c.filter, c.filters)));
        auto found = names(results);
        // Named by title, sorted by the file's own name: compare as sets where the order is the stored name's.
        EXPECT_EQ(found.size(), c.expected.size()) << c.query << " " << ::testing::PrintToString(found);
        for (const auto& e : c.expected)
            EXPECT_NE(std::find(found.begin(), found.end(), e), found.end()) << c.query << " lacks " << e;
    }
    const auto r = db->localSearch().filename("report", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(r.size(), 1u);
    // A name match has no similarity to report, so its score is 0.
    EXPECT_EQ(r[0].score, 0);
    EXPECT_EQ(r[0].fileID, "A");
    ASSERT_TRUE(r[0].source);
    EXPECT_EQ(r[0].source->sourceID, "R1");
    // A root keeps the name of its provider and still counts as local, which the next check
    // confirms.
    EXPECT_EQ(r[0].source->providerID, "dropbox");
    EXPECT_FALSE(r[0].source->isCloud);
    // R3 was added without a provider; that arrives as an empty string.
    EXPECT_EQ(db->localSearch().filename("named", std::nullopt, std::nullopt, std::nullopt)[0].source->providerID, "");
}

TEST_F(LocalSearch, InMemoryScanMatchesSql) {
    // 40 files make 120 chunks, more than the 100 results a search returns, so the cut at the end
    // of the list is tested too.
    fill(40);
    // "local" and "cloud" are kinds, "R2" is a root and "dropbox" a provider; "nobody" is none of
    // these.
    const std::vector<std::optional<std::string>> singles{std::nullopt, "local", "cloud", "R2", "dropbox", "nobody"};
    // No list and an empty list are different inputs, so both are tried.
    const std::vector<Filters> lists{std::nullopt, Filters{{"local"}}, Filters{std::vector<std::string>{}}};
    // The candidates' rows read by this connection, and by three more side by side.
    for (unsigned readers : {0u, 3u})
    for (std::uint32_t seed = 0; seed < 2; ++seed) {
        SCOPED_TRACE("readers " + std::to_string(readers));
        IndexDatabase::Options threaded;
        threaded.scanThreads = 3;
        threaded.candidateReaders = readers;
        // The thread settings are given when the database is opened, so it has to be closed and
        // opened again for each combination.
        db->close();
        db = open(threaded);
        // A query near a stored chunk, so that the top of the list is not only noise.
        const auto query = seed == 0 ? unitVector(77) : near(unitVector(1000 + seed * 17), seed, 0.3f);
        for (std::optional<Modality> m : {std::optional<Modality>(), std::optional(Modality::image)})
            for (const auto& single : singles)
                for (const auto& list : lists) {
                    const auto fast = db->localSearch().semantic(query, "S", m, single, list);
                    const auto sql = db->localSearch().semanticBySql(query, "S", m, single, list);
                    ASSERT_EQ(fast.size(), 1u);
                    expectSame(fast[0], sql[0]);
                    // The same through a pinned search, as the lists off the database's thread read it.
                    const auto pinned = db->searchSnapshots().pinSearch("S", single, list)->semantic(query, m);
                    ASSERT_EQ(pinned.size(), 1u);
                    expectSame(pinned[0], sql[0]);
                }
    }
    for (const char* word : {"file", "FILE1", "title2", "."})
        for (std::optional<Modality> m : {std::optional<Modality>(), std::optional(Modality::video)})
            for (const auto& single : singles)
                for (const auto& list : lists) {
                    // Asked once for each combination and then used to check both the direct
                    // search and the pinned one.
                    const std::string sql = json::encode(db->localSearch().filenameBySql(word, m, single, list));
                    EXPECT_EQ(json::encode(db->localSearch().filename(word, m, single, list)), sql) << word;
                    EXPECT_EQ(json::encode(db->searchSnapshots().pinSearch(std::nullopt, single, list)->filename(word, m)), sql) << word;
                }
    // 120 rows of 768 single bytes are 92,160 bytes; the cache must hold more than these alone.
    EXPECT_GT(db->vectorCacheBytes(), 120u * 768);  // the int8 rows
    const auto all = db->localSearch().semantic(unitVector(5), "S", std::nullopt, std::nullopt, std::nullopt)[0];
    // Cut to 100 of the 120 chunks.
    EXPECT_EQ(all.size(), 100u);
    EXPECT_EQ(all[0].reason, "内容语义匹配");
    EXPECT_EQ(all[0].semanticScore, all[0].score);
    // A space without any vectors still gives one list, and that list is empty.
    EXPECT_TRUE(db->localSearch().semantic(unitVector(5), "other-space", std::nullopt, std::nullopt, std::nullopt)[0].empty());
    db->close();
    // Closing the database has to give the cache's memory back.
    EXPECT_EQ(db->vectorCacheBytes(), 0u);
}

// An indexing pass writes between searches all the time; its writes must
// reach the cache without a rebuild and leave exactly what the SQL answers.
TEST_F(LocalSearch, IndexingWritesUpdateTheCacheInPlace) {
    fill(40);
    db->close();
    // The rows written in place are read back by the side connections too.
    IndexDatabase::Options readers;
    // Set when opening, like the thread settings above, hence the close just before.
    readers.candidateReaders = 2;
    db = open(readers);
    // Chosen to meet the writes below: 9001 is the vector of the first new chunk, 9002 lies near
    // an appended one, and 1003 near the first chunk of F1, which is later republished without
    // vectors. Seed 77 matches nothing.
    const std::vector<std::vector<float>> queries{unitVector(77), unitVector(9001), near(unitVector(9002), 3, 0.2f),
                                                  near(unitVector(1003), 4, 0.3f)};
    // Asks every query of both paths after a step. The trace names the step, since a failure
    // inside expectSame would otherwise not tell which write caused it.
    auto expectAsSql = [&](const std::string& step) {
        SCOPED_TRACE(step);
        for (const auto& query : queries)
            for (std::optional<Modality> m : {std::optional<Modality>(), std::optional(Modality::document)})
                for (const std::optional<std::string>& single : {std::optional<std::string>(), std::optional<std::string>("R1")}) {
                    const auto fast = db->localSearch().semantic(query, "S", m, single, std::nullopt);
                    const auto sql = db->localSearch().semanticBySql(query, "S", m, single, std::nullopt);
                    expectSame(fast[0], sql[0]);
                }
        for (const char* word : {"file", "new", "renamed", "title", "empty", "."})
            EXPECT_EQ(json::encode(db->localSearch().filename(word, std::nullopt, std::nullopt, std::nullopt)),
                      json::encode(db->localSearch().filenameBySql(word, std::nullopt, std::nullopt, std::nullopt)))
                << word;
    };
    // The first searches fill the cache. Only after that does the rebuild count serve as a
    // baseline.
    expectAsSql("warm");
    // Has to stay at this value through all the steps: a rebuild would also give correct answers
    // and hide a write that was not carried over.
    const std::size_t built = db->vectorCacheRebuilds();

    // A write and the name under which its failures are reported.
    struct Step {
        const char* name;
        std::function<void()> write;
    };
    Locator titled("节");
    titled.itemID = "obj";
    titled.title = "Title new";
    // The order matters, as later steps work on what earlier ones left: a chunk is appended before
    // it is replaced, E1 is stored empty before it gets its first chunk, and F3 is renamed twice.
    const std::vector<Step> steps{
        {"publish a new file", [&] {
             // Mixes chunks with and without a vector, and names the same titled object twice.
             db->indexedFiles().publish("N1", "R1", "/r1/new.txt", "v", "s",
                         {chunk("new one", unitVector(9001), titled), chunk("new two", std::nullopt, Locator("b")),
                          chunk("new three", unitVector(9003), titled)},
                         "S", std::nullopt);
         }},
        {"append a semantic chunk", [&] { db->indexedFiles().appendSemanticChunk("N1", "v", "text-0", "S", chunk("s", unitVector(9002), Locator("s"))); }},
        {"replace that chunk", [&] { db->indexedFiles().appendSemanticChunk("N1", "v", "text-0", "S", chunk("s2", unitVector(9004), Locator("s2"))); }},
        {"append in another space", [&] { db->indexedFiles().appendSemanticChunk("F5", "v", "text-0", "T", chunk("t", unitVector(9005), Locator("t"))); }},
        {"touch with a new name", [&] { db->indexedFiles().touch("F3", "/r1/renamed-file3.mp4", "s2"); }},
        {"touch in place", [&] { db->indexedFiles().touch("F4", "/r2/file4.bin", "s2"); }},
        {"touch several at once",
         [&] { db->indexedFiles().touch({{"F3", "/r1/renamed-again-file3.mp4"}, {"F4", "/r2/renamed-file4.bin"}}, "s3"); }},
        {"republish without vectors", [&] { db->indexedFiles().publish("F1", "R2", "/r2/file1.png", "v2", "s2", {chunk("plain", std::nullopt, titled)}, std::nullopt, std::nullopt); }},
        {"publish an empty file", [&] { db->indexedFiles().publish("E1", "R3", "/r3/empty.txt", "v", "s", {}, std::nullopt, std::nullopt); }},
        {"its first chunk is semantic", [&] { db->indexedFiles().appendSemanticChunk("E1", "v", "image", "S", chunk("", unitVector(9006), Locator("图片画面"))); }},
        {"its first chunk replaced, a new row of the same id", [&] { db->indexedFiles().appendSemanticChunk("E1", "v", "image", "S", chunk("", unitVector(9007), Locator("图片画面"))); }},
        {"complete a pass", [&] { db->indexedFiles().markSemanticComplete("N1", "S"); }},
        {"complete the empty file's pass", [&] { db->indexedFiles().markSemanticComplete("E1", "S"); }},
        {"a cloud source saved and removed", [&] {
             CloudWorkSource cloud("W", "gmail", "W", *Url::parse("https://example.com"), "conn",
                                   {WorkCollection("c", "Folder")});
             cloud.syncEpoch = "e";
             // These writes leave the local files as they were, so they must neither change the
             // answers nor cost a rebuild.
             db->workItems().saveWorkSource(cloud);
             db->workItems().removeWorkSource("W");
         }},
    };
    // A search pinned before a write answers after it exactly what the SQL answered before it.
    const std::vector<std::optional<std::string>> singles{std::nullopt, "R1"};
    // Collects the SQL answers in a fixed order: for each filter first the vector queries, then
    // the words.
    auto sqlNow = [&] {
        std::vector<std::vector<SearchResult>> out;
        for (const auto& single : singles) {
            for (const auto& query : queries) out.push_back(db->localSearch().semanticBySql(query, "S", std::nullopt, single, std::nullopt)[0]);
            for (const char* word : {"file", "new", "renamed", "title"})
                out.push_back(db->localSearch().filenameBySql(word, std::nullopt, single, std::nullopt));
        }
        return out;
    };
    // Must go through filters, queries and words in the same order as sqlNow, because the two
    // lists are compared by position.
    auto pinnedAnswers = [&](const std::vector<std::shared_ptr<SearchSnapshot>>& pinned) {
        std::vector<std::vector<SearchResult>> out;
        for (const auto& snapshot : pinned) {
            for (const auto& query : queries) out.push_back(snapshot->semantic(query, std::nullopt)[0]);
            for (const char* word : {"file", "new", "renamed", "title"})
                out.push_back(snapshot->filename(word, std::nullopt));
        }
        return out;
    };
    for (const auto& step : steps) {
        // Taken before the write, as is the pinning below; afterwards the SQL could no longer give
        // the old answers.
        const auto before = sqlNow();
        std::vector<std::shared_ptr<SearchSnapshot>> pinned;
        // One for each filter, since a pinned search keeps the filter it was made with.
        for (const auto& single : singles) pinned.push_back(db->searchSnapshots().pinSearch("S", single, std::nullopt));
        step.write();
        // The current state is checked while the old one is still pinned, so holding a snapshot
        // must not keep new rows from later searches.
        expectAsSql(step.name);
        // Correct answers alone are not enough; the write must have been applied to the rows
        // already in memory.
        EXPECT_EQ(db->vectorCacheRebuilds(), built) << step.name;
        SCOPED_TRACE(std::string("pinned before: ") + step.name);
        // Asked only after the write and the searches that followed it, when anything shared with
        // the live cache would already have changed.
        const auto held = pinnedAnswers(pinned);
        ASSERT_EQ(held.size(), before.size());
        for (std::size_t i = 0; i < held.size(); ++i) expectSame(held[i], before[i]);
    }

    // Writes that are not mirrored, and another connection's commit, make it read the file again.
    db->indexedFiles().finishScan("R3", "s2");
    expectAsSql("finish a scan");
    // The count is read after the searches, because those are what makes the cache read the file
    // again.
    EXPECT_GT(db->vectorCacheRebuilds(), built);
    const std::size_t rebuilt = db->vectorCacheRebuilds();
    {
        // A second connection to the same file, closed again at the end of this block. The first
        // one is not told and has to notice the commit by itself.
        auto other = open();
        other->indexedFiles().publish("O1", "R2", "/r2/new-elsewhere.txt", "v", "s", {chunk("x", unitVector(9001), Locator("x"))}, "S",
                       std::nullopt);
    }
    expectAsSql("another connection");
    EXPECT_GT(db->vectorCacheRebuilds(), rebuilt);
}

TEST_F(LocalSearch, PerModalityCapsTiesAndExcerpts) {
    const auto query = unitVector(1);
    std::vector<ParsedChunk> images, documents;
    // Images lie very close to the query, with a cosine of about 0.999, and the documents much
    // further off, at about 0.7. Without a filter, images therefore take every place.
    for (int i = 0; i < 150; ++i) images.push_back(chunk("i", near(query, 100 + i, 0.05f)));
    for (int i = 0; i < 150; ++i) documents.push_back(chunk("d", near(query, 500 + i, 1.0f)));
    db->indexedFiles().publish("I", "R1", "/r1/i.png", "v", "s", images, "S", std::nullopt);
    db->indexedFiles().publish("D", "R1", "/r1/d.txt", "v", "s", documents, "S", std::nullopt);
    auto all = db->localSearch().semantic(query, "S", std::nullopt, std::nullopt, std::nullopt)[0];
    ASSERT_EQ(all.size(), 100u);
    // There are 150 images for 100 places, so no document can appear.
    for (const auto& r : all) EXPECT_EQ(r.modality, Modality::image);
    const auto imagesOnly = db->localSearch().semantic(query, "S", Modality::image, std::nullopt, std::nullopt)[0];
    // Filtering by image must change nothing, since the unfiltered list already consists of the
    // best images.
    EXPECT_EQ(ids(all), ids(imagesOnly));
    // Documents alone must still fill the list. A search that picked its 100 candidates first and
    // filtered them afterwards would find none.
    EXPECT_EQ(db->localSearch().semantic(query, "S", Modality::document, std::nullopt, std::nullopt)[0].size(), 100u);

    // Equal vectors: equal scores, in chunk-id order; a long chunk of combined characters.
    std::string longText;
    // Each round adds the letter e and a combining accent: three bytes and two code points, but
    // one visible character.
    for (int i = 0; i < 2000; ++i) longText += "e\xCC\x81";
    const auto tie = unitVector(2);
    // Three equal vectors, two in this file and one in the next, so the tie goes across files as
    // well as within one.
    db->indexedFiles().publish("T1", "R2", "/r2/t1.mp3", "v", "s", {chunk("x", tie), chunk(longText, tie)}, "S", std::nullopt);
    db->indexedFiles().publish("T2", "R2", "/r2/t2.mp3", "v", "s", {chunk("y", tie)}, "S", std::nullopt);
    const auto ties = db->localSearch().semantic(tie, "S", Modality::audio, std::nullopt, std::nullopt)[0];
    ASSERT_EQ(ties.size(), 3u);
    EXPECT_EQ(ties[0].score, ties[2].score);
    // Equal scores leave the order open, so it is fixed by the id; otherwise the two ways of
    // searching could disagree without either being wrong.
    EXPECT_TRUE(std::is_sorted(ties.begin(), ties.end(), [](auto& a, auto& b) { return a.id < b.id; }));
    for (const auto& r : ties)
        if (r.id.ends_with(":1") && r.fileID == "T1") {
            // Of 2000 visible characters 1600 are kept. Counting code points instead would keep
            // only 800 of them.
            EXPECT_EQ(text::graphemeCount(r.excerpt), 1600u);
            // 1600 characters of three bytes each, 4800 in all: the cut falls between characters
            // and never separates a letter from its accent.
            EXPECT_EQ(r.excerpt.size(), 1600u * 3);
        }
    expectSame(ties, db->localSearch().semanticBySql(tie, "S", Modality::audio, std::nullopt, std::nullopt)[0]);

    // The query has to pass the same kind of checks as a stored vector: the right width, finite
    // values and a length above zero.
    std::vector<float> shortQuery(kWidth - 1, 0.1f), infinite = query, zero(kWidth, 0.0f);
    infinite[3] = INFINITY;
    for (const auto& bad : {shortQuery, infinite, zero}) {
        EXPECT_EQ(thrownMessage([&] { db->localSearch().semantic(bad, "S", std::nullopt, std::nullopt, std::nullopt); }),
                  "查询向量无效");
        // Both paths must refuse it with the same message.
        EXPECT_EQ(thrownMessage([&] { db->localSearch().semanticBySql(bad, "S", std::nullopt, std::nullopt, std::nullopt); }),
                  "查询向量无效");
    }
}

TEST_F(LocalSearch, StoredFaultsAndUncommittedRows) {
    fill(5);
    // The vector of F1's first chunk, as 1000 + 1 * 3 = 1003, so the best hit is known and stands
    // well above the others.
    const auto query = unitVector(1003);
    const auto before = db->localSearch().semantic(query, "S", std::nullopt, std::nullopt, std::nullopt)[0];
    ASSERT_FALSE(before.empty());

    // A zero vector written behind the index's back has no distance and is never a hit.
    rawSql(*db).run("UPDATE chunks SET vector=zeroblob(3072) WHERE id=?", {before[0].id});
    // The 3072 zero bytes are 768 floats of four bytes, so the blob has the right length and only
    // its direction is missing. Both paths must leave it out without an error.
    for (bool fast : {true, false}) {
        const auto r = fast ? db->localSearch().semantic(query, "S", std::nullopt, std::nullopt, std::nullopt)[0]
                            : db->localSearch().semanticBySql(query, "S", std::nullopt, std::nullopt, std::nullopt)[0];
        EXPECT_EQ(r.size(), before.size() - 1);
        for (const auto& hit : r) EXPECT_NE(hit.id, before[0].id);
    }

    // A rolled-back row never shows, and the open transaction sees its own rows through SQL.
    rawSql(*db).execute("BEGIN");
    // Copies the second hit under a new id with the query itself as its vector, so if this row is
    // visible it must come first.
    rawSql(*db).run("INSERT INTO chunks SELECT id || '-new',file_id,generation,text,locator,?,space FROM chunks WHERE id=?",
            {detail::vectorBlob(query), before[1].id});
    // The row is not committed, but this connection wrote it, so its own search has to find it.
    EXPECT_EQ(db->localSearch().semantic(query, "S", std::nullopt, std::nullopt, std::nullopt)[0][0].id, before[1].id + "-new");
    rawSql(*db).execute("ROLLBACK");
    // Fails if the search inside the transaction left the uncommitted row in the cache.
    EXPECT_NE(db->localSearch().semantic(query, "S", std::nullopt, std::nullopt, std::nullopt)[0][0].id, before[1].id + "-new");

    // A change made by another connection is seen.
    {
        // Opened directly on the file, past the index, and closed at the end of the block, so
        // nothing but the file itself can announce the change.
        RawDatabase other(file(), testKey());
        other.exec("DELETE FROM files WHERE id='F1'");
    }
    const auto afterOther = db->localSearch().semantic(query, "S", std::nullopt, std::nullopt, std::nullopt);
    // F1 held the best hits for this query, so a stale cache would show at once.
    for (const auto& hit : afterOther[0]) EXPECT_NE(hit.fileID, "F1");

    // A vector blob of the wrong length is an error, not a shorter list, on every path.
    rawSql(*db).run("UPDATE chunks SET vector=x'00000000' WHERE id=?", {before[2].id});
    // The blob has 4 bytes instead of 3072. SQLite 1 is the general SQLITE_ERROR, and the two
    // paths must report it alike.
    EXPECT_EQ(thrownMessage([&] { db->localSearch().semantic(query, "S", std::nullopt, std::nullopt, std::nullopt); }),
              "索引操作失败（SQLite 1）");
    EXPECT_EQ(thrownMessage([&] { db->localSearch().semanticBySql(query, "S", std::nullopt, std::nullopt, std::nullopt); }),
              "索引操作失败（SQLite 1）");
    // Inside a transaction the same call answers through SQL, which makes this a third path to the
    // same error.
    rawSql(*db).execute("BEGIN");
    EXPECT_EQ(thrownMessage([&] { db->localSearch().semantic(query, "S", std::nullopt, std::nullopt, std::nullopt); }),
              "索引操作失败（SQLite 1）");
    rawSql(*db).execute("ROLLBACK");
}

TEST_F(LocalSearch, VectorsAndRoundTrip) {
    // Six files, of which only F1 is an image: 1 % 5 picks "png".
    fill(6);
    const auto pairs = db->localSearch().vectors("S", Modality::image);
    ASSERT_FALSE(pairs.empty());
    for (const auto& [r, v] : pairs) {
        EXPECT_EQ(r.modality, Modality::image);
        // A reason of its own, different from the one a semantic search gives, since there is no
        // query here that could have matched.
        EXPECT_EQ(r.reason, "语义相似");
        // Full vectors of 768 values are returned, not the shortened rows used for scanning.
        EXPECT_EQ(v.size(), 768u);
    }
    // Without a modality every chunk comes back, 6 * 3 = 18, with no cut at a number of results.
    EXPECT_EQ(db->localSearch().vectors("S", std::nullopt).size(), 18u);

    // The middle chunk of F3, as 1000 + 3 * 3 + 1 = 1010. F3 lies under R1, so the "dropbox"
    // filter lets it through.
    const auto query = unitVector(1010);
    const auto semantic = db->localSearch().semantic(query, "S", std::nullopt, "dropbox", std::nullopt)[0];
    const auto byName = db->localSearch().filename("file", std::nullopt, std::nullopt, std::nullopt);
    db->close();
    // The new connection starts without a cache, so equal answers show that everything they need
    // is in the file.
    db = open();
    expectSame(db->localSearch().semantic(query, "S", std::nullopt, "dropbox", std::nullopt)[0], semantic);
    EXPECT_EQ(json::encode(db->localSearch().filename("file", std::nullopt, std::nullopt, std::nullopt)), json::encode(byName));
}

}  // namespace murnvale::storage::testing
