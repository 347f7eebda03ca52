// Publishing files, semantic chunks and completed passes, and the scan's
// touch and finish.
#include "TestSupport.h"

namespace murnvale::storage::testing {

// Opens a database with the two roots R and K for each test. The roots come first because
// publishing under an unknown root fails on a constraint. The tests drive the index through
// indexedFiles() and then read the tables directly through rawSql(), so they also pin the stored
// form: ids, generations and columns.
class LocalFiles : public IndexFixture {
protected:
    void SetUp() override {
        db = open();
        db->rootFolders().addRoot(RootRecord("R", "/r"));
        db->rootFolders().addRoot(RootRecord("K", "/k"));
    }
    // An unknown file gives an empty string. Each publish gives the file a new generation, so
    // comparing this value before and after shows whether the file was replaced.
    std::string generation(const std::string& id) {
        Statement s = rawSql(*db).statement("SELECT generation FROM files WHERE id=?", {id});
        return s.step() ? s.text(0) : "";
    }
    // Declared here and not in the base, so it is destroyed before the IndexFixture part that
    // opened it.
    std::unique_ptr<IndexDatabase> db;
};

TEST_F(LocalFiles, PublishReplacesTheWholeFile) {
    Locator titled("l");
    titled.itemID = "obj";
    titled.title = "First";
    // Two chunks name the same object with different titles; the title of the first one must be
    // kept.
    Locator sameObject = titled;
    sameObject.title = "Second";
    // Has an item id but no title, and must therefore leave no row in file_objects.
    Locator untitled("l");
    untitled.itemID = "other";
    // The first version gets a vector, a semantic chunk and a completed pass, so that the second
    // publish has one of each to clear away.
    db->indexedFiles().publish("F", "R", "/r/a.txt", "v1", "s1", {chunk("a", unitVector(1))}, "S", std::nullopt);
    const std::string first = generation("F");
    db->indexedFiles().appendSemanticChunk("F", "v1", "k", "S", chunk("sem", unitVector(2)));
    db->indexedFiles().markSemanticComplete("F", "S");

    // The second version names the space S but brings no vectors. The upper-case extension must
    // still be recognised as an image.
    db->indexedFiles().publish("F", "R", "/r/sub/picture.PNG", "v2", "s2",
                {chunk("x", std::nullopt, titled), chunk("y", std::nullopt, sameObject), chunk("z", std::nullopt, untitled)},
                "S", std::nullopt);
    const std::string second = generation("F");
    // Time-ordered, so that the new chunk ids go to the end of the chunk-id index.
    EXPECT_LT(first, second);
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(second.size(), 36u);
    // Index 14 holds the version digit, after 8 digits, a hyphen, 4 digits and a second hyphen.
    // Version 7 begins with a timestamp, which gives the order checked above.
    EXPECT_EQ(second[14], '7');
    // Hex letters are upper case throughout; mixed case would upset the order when ids are
    // compared as text.
    EXPECT_EQ(second.find_first_of("abcdef"), std::string::npos);
    // Covers the semantic chunk as well: it was stored under the first generation and must be
    // gone.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks WHERE generation<>?", {second}), 0);
    // The chunks carry the space they were published for even though their vectors are still
    // missing.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks WHERE file_id='F' AND space='S' AND vector IS NULL"), 3);
    EXPECT_FALSE(db->indexedFiles().semanticComplete("F", "S"));
    // A space counts as stored only once a vector is there, so the three rows above are not
    // enough.
    EXPECT_EQ(db->indexedFiles().storedSpace("F"), std::nullopt);
    {
        Statement s = rawSql(*db).statement("SELECT name,modality,path FROM files WHERE id='F'");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0), "picture.PNG");
        EXPECT_EQ(s.text(1), "image");
    }
    {
        // Of the three locators only one object remains: "obj" appears once and "other" has no
        // title.
        Statement s = rawSql(*db).statement("SELECT object_id,title,chunk_id FROM file_objects");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(1), "First");
        // A published chunk's id is the generation, a colon and its position; the object points to
        // the first chunk that named it, position 0.
        EXPECT_EQ(s.text(2), second + ":0");
        EXPECT_FALSE(s.step());
    }
    // A file without chunks is still stored, and the modality given here is used instead of one
    // derived from the extension.
    db->indexedFiles().publish("G", "R", "/r/b.bin", "v", "s", {}, std::nullopt, Modality::audio);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM files WHERE id='G' AND modality='audio'"), 1);
    EXPECT_EQ(db->indexedFiles().count(), 2);
}

TEST_F(LocalFiles, InvalidVectorsAndUnknownRootsLeaveThePreviousState) {
    db->indexedFiles().publish("F", "R", "/r/a.txt", "v1", "s1", {chunk("a", unitVector(1))}, "S", std::nullopt);
    const std::string before = generation("F");
    // Three ways to be invalid: 767 values instead of 768, a value that is not a number, and a
    // length of zero, which has no direction to compare.
    std::vector<float> shortVector(kWidth - 1, 0.1f), nanVector = unitVector(4), zero(kWidth, 0.0f);
    nanVector[5] = std::nanf("");
    for (const auto& bad : {shortVector, nanVector, zero}) {
        EXPECT_EQ(thrownMessage([&] {
                      // The bad chunk comes after a good one, so a publish that stored chunks as
                      // it went would leave a trace.
                      db->indexedFiles().publish("F", "R", "/r/a.txt", "v2", "s", {chunk("ok", unitVector(2)), chunk("bad", bad)}, "S",
                                  std::nullopt);
                  }),
                  "分片向量无效");
        EXPECT_EQ(thrownMessage([&] { db->indexedFiles().appendSemanticChunk("F", "v1", "k", "S", chunk("bad", bad)); }),
                  "分片向量无效");
    }
    // A missing vector is fine in publish() but not here: a semantic chunk exists for the sake of
    // its vector.
    EXPECT_EQ(thrownMessage([&] { db->indexedFiles().appendSemanticChunk("F", "v1", "k", "S", chunk("none")); }), "分片向量无效");
    // SQLite 19 is SQLITE_CONSTRAINT: the unknown root is refused by the database itself, not by a
    // check on the vectors.
    EXPECT_EQ(thrownMessage([&] {
                  db->indexedFiles().publish("F", "missing-root", "/r/a.txt", "v2", "s", {chunk("x")}, "S", std::nullopt);
              }),
              "索引操作失败（SQLite 19）");
    // The same generation means that the old row was never replaced, not that it was put back with
    // equal content.
    EXPECT_EQ(generation("F"), before);
    EXPECT_EQ(db->indexedFiles().storedVersion("F"), "v1");
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks"), 1);
}

// A bulk load: each file as publish() stores it, more chunks than one statement
// takes among them, a file named twice stored as its second publish, and a batch
// with one bad file stores none of its files, also after it wrote the rows before it.
TEST_F(LocalFiles, ABatchStoresEachFileAsPublishDoesOrNone) {
    db->indexedFiles().publish("F", "R", "/r/a.txt", "v1", "s1", {chunk("a", unitVector(1))}, "S", std::nullopt);
    const std::string before = generation("F");
    // Every file made here has version "v2" and no modality of its own, so the modality has to
    // come from the path.
    auto file = [](std::string id, std::string root, std::string path, std::vector<ParsedChunk> chunks) {
        return storage::IndexedFiles::PublishedFile{std::move(id), std::move(root), std::move(path), "v2", std::move(chunks),
                                            std::nullopt};
    };
    std::vector<ParsedChunk> many, tooManyToHold;
    // Each part has its own vector seed, 100 + i, so a search can later tell which part it found.
    for (int i = 0; i < 300; ++i) many.push_back(chunk("part " + std::to_string(i), unitVector(100 + i)));
    for (int i = 0; i < 1100; ++i) tooManyToHold.push_back(chunk("row " + std::to_string(i)));
    Locator titled("l");
    titled.itemID = "obj";
    titled.title = "Title";

    struct Case {
        const char* name;
        std::vector<storage::IndexedFiles::PublishedFile> files;
        std::string failure;
    };
    std::vector<float> nanVector = unitVector(4);
    nanVector[5] = std::nanf("");
    // In each case the bad file comes second, behind one that would be stored if it stood alone.
    // The last case puts 1100 chunks before it, so that rows have already been written when the
    // failure comes.
    const std::vector<Case> refused{
        {"an unknown root", {file("F", "R", "/r/a.txt", {chunk("x")}), file("G", "missing", "/m/g.txt", {})},
         "索引操作失败（SQLite 19）"},
        {"an invalid vector", {file("G", "R", "/r/g.txt", {}), file("F", "R", "/r/a.txt", {chunk("x", nanVector)})},
         "分片向量无效"},
        {"an unknown root after many rows",
         {file("F", "R", "/r/a.txt", tooManyToHold), file("G", "missing", "/m/g.txt", {})},
         "索引操作失败（SQLite 19）"},
    };
    for (const Case& c : refused) {
        // The scan stamp and the vector space are given once and hold for the whole batch.
        EXPECT_EQ(thrownMessage([&] { db->indexedFiles().publish(c.files, "s2", "S"); }), c.failure) << c.name;
        // F is in every refused batch, so its generation shows whether any of them replaced it;
        // the count of 1 below shows that G was not added either.
        EXPECT_EQ(generation("F"), before) << c.name;
        EXPECT_EQ(db->indexedFiles().count(), 1) << c.name;
        EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks"), 1) << c.name;
    }

    // One batch may mix roots, and may mix a file that replaces a stored one with a file that is
    // new.
    db->indexedFiles().publish({file("F", "R", "/r/sub/b.png", many), file("G", "K", "/k/g.txt", {chunk("g", unitVector(9), titled)})},
                "s2", "S");
    const std::string replaced = generation("F");
    EXPECT_NE(replaced, before);
    {
        // Ordered by rowid, that is, as inserted. The positions must run from 0 to 299 without a
        // gap or a restart where one insert statement ends and the next begins.
        Statement s = rawSql(*db).statement("SELECT id,text FROM chunks WHERE file_id='F' ORDER BY rowid");
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(s.step());
            EXPECT_EQ(s.text(0), replaced + ":" + std::to_string(i));
            EXPECT_EQ(s.text(1), "part " + std::to_string(i));
        }
        EXPECT_FALSE(s.step());
    }
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM files WHERE id='F' AND modality='image' AND name='b.png'"), 1);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM file_objects WHERE file_id='G' AND title='Title'"), 1);
    // Seed 120 is the vector of part 20, as 100 + 20 = 120, so that part must come first. Both
    // ways of searching are asked, since the batch has to be visible to the in-memory rows too.
    const auto fast = db->localSearch().semantic(unitVector(120), "S", std::nullopt, std::nullopt, std::nullopt)[0];
    const auto sql = db->localSearch().semanticBySql(unitVector(120), "S", std::nullopt, std::nullopt, std::nullopt)[0];
    EXPECT_EQ(json::encode(fast), json::encode(sql));
    ASSERT_FALSE(fast.empty());
    EXPECT_EQ(fast[0].excerpt, "part 20");

    // The first H carries a titled object and the second does not, so a leftover of the first
    // would show in file_objects as well as in the chunks.
    db->indexedFiles().publish({file("H", "R", "/r/h.txt", {chunk("old", unitVector(7), titled)}),
                 file("H", "R", "/r/h2.txt", {chunk("new", unitVector(8))})},
                "s3", "S");
    // The remaining chunk must bear the generation in the file's row; a chunk stored under the
    // other one would not count as the file's.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks WHERE file_id='H' AND text='new' AND generation=?",
                     {generation("H")}),
              1);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks WHERE file_id='H'"), 1);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM file_objects WHERE file_id='H'"), 0);
}

TEST_F(LocalFiles, SemanticChunksAndPasses) {
    db->indexedFiles().publish("F", "R", "/r/a.txt", "v1", "s1", {chunk("a")}, std::nullopt, std::nullopt);
    // The caller names the version it worked from. The stored one is "v1", so a result computed
    // for "v0" is refused rather than attached to other content.
    EXPECT_EQ(thrownMessage([&] { db->indexedFiles().appendSemanticChunk("F", "v0", "k", "S", chunk("x", unitVector(1))); }),
              "文件代次已经变化");
    db->indexedFiles().appendSemanticChunk("F", "v1", "k1", "S", chunk("x", unitVector(1)));
    // The same key and space again: this replaces the chunk stored just before, which is why three
    // calls leave two rows.
    db->indexedFiles().appendSemanticChunk("F", "v1", "k1", "S", chunk("y", unitVector(2)));
    db->indexedFiles().appendSemanticChunk("F", "v1", "p:2", "S", chunk("z", unitVector(3)));
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks WHERE id LIKE '%:s:%'"), 2);
    {
        // The id of a semantic chunk is made of the generation, "s", the space and the key. Being
        // fixed by these four, it makes a repeated append hit the same row.
        Statement s = rawSql(*db).statement("SELECT text,vector FROM chunks WHERE id=?", {generation("F") + ":s:S:k1"});
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0), "y");
        // Compared for equality, not nearness: the floats must come back from the blob unchanged.
        EXPECT_EQ(detail::floatsFromBlob(s.blob(1)), unitVector(2));
    }
    EXPECT_TRUE(db->indexedFiles().hasSemanticChunk("F", "k1", "S"));
    EXPECT_FALSE(db->indexedFiles().hasSemanticChunk("F", "k1", "T"));
    // The file was published without a space; the appended chunks alone give it one.
    EXPECT_EQ(db->indexedFiles().storedSpace("F"), "S");
    // Removes by the beginning of the key, so "p:2" goes and "k1" stays.
    db->indexedFiles().removeSemanticChunks("F", "S", "p:");
    EXPECT_FALSE(db->indexedFiles().hasSemanticChunk("F", "p:2", "S"));
    EXPECT_TRUE(db->indexedFiles().hasSemanticChunk("F", "k1", "S"));

    // An empty space is refused with a message of its own, while an unknown file only fails on the
    // database's constraint.
    EXPECT_EQ(thrownMessage([&] { db->indexedFiles().markSemanticComplete("F", ""); }), "向量空间无效");
    EXPECT_EQ(thrownMessage([&] { db->indexedFiles().markSemanticComplete("nope", "S"); }), "索引操作失败（SQLite 19）");
    db->indexedFiles().markSemanticComplete("F", "S");
    EXPECT_TRUE(db->indexedFiles().semanticComplete("F", "S"));
    // Completion is kept for each space; a pass finished for S says nothing about T.
    EXPECT_FALSE(db->indexedFiles().semanticComplete("F", "T"));

    // A chunk stored under an older generation no longer counts.
    db->indexedFiles().publish("F", "R", "/r/a.txt", "v1", "s2", {chunk("a")}, std::nullopt, std::nullopt);
    // Written directly, as publish() would not leave such a row: it belongs to F and to space S,
    // but to a generation that F does not have.
    rawSql(*db).run("INSERT INTO chunks VALUES('OLD:s:S:k9','F','OLD','t','{\"label\":\"l\"}',NULL,'S')");
    // The file's version is still "v1", yet the chunk is gone: replacing goes by the publish, not
    // by whether the version changed.
    EXPECT_FALSE(db->indexedFiles().hasSemanticChunk("F", "k1", "S"));
    EXPECT_FALSE(db->indexedFiles().hasSemanticChunk("F", "k9", "S"));
}

TEST_F(LocalFiles, TouchAndFinishScan) {
    // All three files start with the scan stamp "old"; C lies under the other root, which the
    // finished scan must not affect.
    db->indexedFiles().publish("A", "R", "/r/a.txt", "v", "old", {}, std::nullopt, std::nullopt);
    db->indexedFiles().publish("B", "R", "/r/b.txt", "v", "old", {}, std::nullopt, std::nullopt);
    db->indexedFiles().publish("C", "K", "/k/c.txt", "v", "old", {}, std::nullopt, std::nullopt);
    // The stored name follows the new path, as the list at the end shows.
    db->indexedFiles().touch("A", "/r/moved/renamed.txt", "new");
    // An id that is not stored is passed over: no error, and no new file.
    db->indexedFiles().touch("unknown", "/r/x", "new");
    // Many at once: all of them, or none when one fails.
    db->indexedFiles().touch({{"B", "/r/b2.txt"}, {"unknown", "/r/y"}}, "new");
    // Makes one particular path fail, so that the batch below breaks at its second file after the
    // first was accepted. The trigger is temporary and lives only as long as this connection.
    rawSql(*db).run("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON main.files WHEN NEW.path='/r/bad' "
            "BEGIN SELECT RAISE(ABORT,'refused'); END");
    // RAISE(ABORT) is reported as a constraint failure, hence 19 again.
    EXPECT_EQ(thrownMessage([&] { db->indexedFiles().touch({{"A", "/r/a3.txt"}, {"B", "/r/bad"}}, "newer"); }),
              "索引操作失败（SQLite 19）");
    // A and B bear the stamp "new" by now, and C still has "old" but belongs to K, so all three
    // must remain.
    db->indexedFiles().finishScan("R", "new");
    std::vector<std::string> left;
    Statement s = rawSql(*db).statement("SELECT id,name FROM files ORDER BY id");
    while (s.step()) left.push_back(s.text(0) + "=" + s.text(1));
    // A is still renamed.txt and not a3.txt: the failed batch took back the change it had made
    // before B was refused.
    EXPECT_EQ(left, (std::vector<std::string>{"A=renamed.txt", "B=b2.txt", "C=c.txt"}));
    EXPECT_EQ(db->indexedFiles().count(), 3);
}

}  // namespace murnvale::storage::testing
