// Dropping other embedding spaces' data of complete files and work items.
#include "TestSupport.h"

namespace murnvale::storage::testing {

namespace {

// Sixty-four hex digits, the length of a SHA-256 written in hex.
const std::string kDigest(64, 'a');

// The id is fixed to W, the source id that addWork stores with its items. A null `execution`
// leaves the key out of the JSON altogether.
std::string sourceJson(const std::string& provider, const char* execution) {
    std::string s = R"({"id":"W","providerID":")" + provider +
                    R"(","name":"n","serviceURL":"https://example.com","connectionID":"c","collections":[{"id":"c1","name":"C"}],"state":"ready","syncEpoch":"E")";
    if (execution) s += std::string(R"(,"execution":")") + execution + "\"";
    return s + "}";
}

// Title and filename are pasted in unescaped, so they must hold no quote or backslash. Without an
// asset the key is left out, and the title is then the only name the item has.
std::string itemJson(const std::string& title, const std::optional<std::string>& asset) {
    std::string s = R"({"id":"r","collectionID":"c1","title":")" + title +
                    R"(","kind":"file","version":"v1","availability":"content","chunks":[])";
    if (asset) s += R"(,"asset":{"id":"a","filename":")" + *asset + R"(","byteCount":1,"sha256":")" + kDigest + "\"}";
    return s + "}";
}

// Every row of every table, in a stable order.
std::string dumpAll(IndexDatabase& db) {
    std::vector<std::string> tables;
    {
        Statement s = rawSql(db).statement("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
        while (s.step()) tables.push_back(s.text(0));
    }
    std::string out;
    for (const auto& t : tables) {
        // Ordering by position needs at least two columns in every table; SQLite refuses the
        // statement for a table with one.
        Statement s = rawSql(db).statement("SELECT * FROM " + t + " ORDER BY 1,2");
        out += "#" + t + "\n";
        while (s.step()) {
            // Base64 contains neither commas nor line ends, so values cannot run into each other.
            // NULL is spelled out to differ from an empty value, which encodes to nothing.
            for (int c = 0; c < sqlite3_column_count(s.handle()); ++c)
                out += (s.isNull(c) ? std::string("NULL") : base64Encode(s.blob(c))) + ",";
            out += "\n";
        }
    }
    return out;
}

}  // namespace

// Work rows are written with raw SQL, so a test can set up states item by item; local files go
// through the index's own publishing calls.
class SpaceCleanup : public IndexFixture {
protected:
    void SetUp() override {
        db = open();
        db->rootFolders().addRoot(RootRecord("R", "/r"));
    }
    // One line a chunk: the id without its first 37 characters, the space or `-`, 1 or 0 for a
    // vector, and the text. A text chunk stripped of its vector thus reads `0|-|0|p0`.
    std::vector<std::string> chunkRows(const std::string& file) {
        std::vector<std::string> rows;
        Statement s = rawSql(*db).statement(
            "SELECT substr(id,38),ifnull(space,'-'),vector IS NOT NULL,text FROM chunks WHERE file_id=? ORDER BY id",
            {file});
        while (s.step()) rows.push_back(s.text(0) + "|" + s.text(1) + "|" + s.text(2) + "|" + s.text(3));
        return rows;
    }
    // The payload is stored unparsed, so broken JSON gets in here and fails only when the cleanup
    // decodes it. The version v1 is what the video index rows are later matched against.
    void addWork(const std::string& item, const std::string& source, const std::string& payload) {
        rawSql(*db).run("INSERT INTO work_items VALUES(?,'W',?,'v1',?)", {item, item, Bytes(payload)});
        (void)source;
    }
    // Adds one row to each of three tables, which is why workRows gives 3 for a space filled by a
    // single call. The chunk id includes the space, so one item can hold media of several.
    void addMedia(const std::string& item, const std::string& space) {
        rawSql(*db).run("INSERT INTO work_chunks VALUES(?,?,'','{}',?,?)",
                {item + ":" + space + ":shot1", item, detail::vectorBlob(unitVector(9)), space});
        rawSql(*db).run("INSERT INTO work_media_passes VALUES(?,?)", {item, space + ":expanded-formats-v1"});
        rawSql(*db).run("INSERT INTO work_video_frames VALUES(?,'v1',?,'shot1',x'FFD8',1)", {item, space});
    }
    // Passes are matched by prefix because their space column carries a suffix after a colon: for
    // S both `S:expanded-formats-v1` and `S:older-parser` count.
    std::int64_t workRows(const std::string& item, const std::string& space) {
        return scalar(*db,
                      "SELECT (SELECT count(*) FROM work_chunks WHERE item_id=?1 AND space=?2)+"
                      "(SELECT count(*) FROM work_media_passes WHERE item_id=?1 AND space LIKE ?2 || ':%')+"
                      "(SELECT count(*) FROM work_video_frames WHERE item_id=?1 AND space=?2)",
                      {item, space});
    }
    // Destroyed before the base's temporary folder, so the database is closed by the time its
    // files are removed.
    std::unique_ptr<IndexDatabase> db;
};

TEST_F(SpaceCleanup, LocalFilesCompleteInTheKeptSpace) {
    EXPECT_EQ(thrownMessage([&] { db->spaceCleanup().cleanupCompletedEmbeddingSpaces(""); }), "向量空间无效");
    EXPECT_EQ(db->spaceCleanup().cleanupCompletedEmbeddingSpaces("S"), 0);

    // Gives the second chunk an object; its row in file_objects is expected to outlive the chunk's
    // vector.
    Locator titled("l");
    titled.itemID = "o";
    titled.title = "Object";
    // Published with vectors of T, semantic chunks of T and S, passes of T and S.
    db->indexedFiles().publish("F", "R", "/r/a.txt", "v", "s", {chunk("p0", unitVector(1)), chunk("p1", unitVector(2), titled)}, "T",
                std::nullopt);
    db->indexedFiles().appendSemanticChunk("F", "v", "k", "T", chunk("semT", unitVector(3)));
    db->indexedFiles().appendSemanticChunk("F", "v", "k", "S", chunk("semS", unitVector(4)));
    // The pass in S makes F complete in the kept space, and with that its data of T may go.
    rawSql(*db).run("INSERT INTO embedding_passes VALUES('F','T'),('F','S')");
    // Only semantic chunks of T.
    db->indexedFiles().publish("G", "R", "/r/only-semantic.txt", "v", "s", {}, std::nullopt, std::nullopt);
    db->indexedFiles().appendSemanticChunk("G", "v", "k", "T", chunk("semT", unitVector(5)));
    rawSql(*db).run("INSERT INTO embedding_passes VALUES('G','S')");
    // Complete in T only: not touched.
    db->indexedFiles().publish("H", "R", "/r/h.txt", "v", "s", {chunk("h", unitVector(6))}, "T", std::nullopt);
    rawSql(*db).run("INSERT INTO embedding_passes VALUES('H','T')");
    // Taken before the cleanup, to compare H with afterwards.
    const auto untouched = chunkRows("H");

    EXPECT_GT(db->spaceCleanup().cleanupCompletedEmbeddingSpaces("S"), 0);
    // Text chunks stay, without space and vector, so the words remain stored; the semantic chunk
    // of T goes as a whole and that of S is untouched.
    EXPECT_EQ(chunkRows("F"), (std::vector<std::string>{"0|-|0|p0", "1|-|0|p1", "s:S:k|S|1|semS"}));
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM file_objects WHERE file_id='F'"), 1);
    EXPECT_TRUE(db->indexedFiles().semanticComplete("F", "S"));
    EXPECT_FALSE(db->indexedFiles().semanticComplete("F", "T"));
    // With its semantic chunk gone, G has one empty chunk left, with the plain file locator, and
    // the filename search below still finds the file.
    EXPECT_EQ(chunkRows("G"), (std::vector<std::string>{"metadata|-|0|"}));
    {
        Statement s = rawSql(*db).statement("SELECT locator FROM chunks WHERE file_id='G'");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(json::decode<Locator>(s.blob(0).view()), Locator("文件"));
    }
    EXPECT_EQ(db->localSearch().filename("only-semantic", std::nullopt, std::nullopt, std::nullopt).size(), 1u);
    EXPECT_EQ(chunkRows("H"), untouched);
    EXPECT_TRUE(db->indexedFiles().semanticComplete("H", "T"));
    // A repeated cleanup finds nothing more to drop and reports 0.
    EXPECT_EQ(db->spaceCleanup().cleanupCompletedEmbeddingSpaces("S"), 0);
}

TEST_F(SpaceCleanup, WorkItemsAndTheOnDeviceDriveVideoRule) {
    rawSql(*db).run("INSERT INTO work_sources VALUES('W',?)", {Bytes(sourceJson("google-drive", "device"))});
    // The title has no extension and the kind is just `file`, so only the asset's filename, in
    // capitals here, tells that this item is a video.
    addWork("vid", "W", itemJson("clip", std::string("clip.MP4")));
    addWork("doc", "W", itemJson("report.pdf", std::nullopt));
    for (const char* item : {"vid", "doc"}) {
        addMedia(item, "T");
        addMedia(item, "S");
        rawSql(*db).run("INSERT INTO work_chunks VALUES(?,?,'text','{}',?,'T')",
                {std::string(item) + ":0", item, detail::vectorBlob(unitVector(8))});
    }
    // Also a pass of the kept space, but with another suffix. The count of 1 below shows that it
    // goes together with the pass of T.
    rawSql(*db).run("INSERT INTO work_media_passes VALUES('doc','S:older-parser')");

    db->spaceCleanup().cleanupCompletedEmbeddingSpaces("S");
    // Counts include the text chunk, whose vector is of T and which always stays.
    EXPECT_EQ(workRows("vid", "T"), 4);  // no video index of its version in S yet
    // Four rows of T before, less the media chunk, the pass and the frame, leaves the text chunk.
    EXPECT_EQ(workRows("doc", "T"), 1);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM work_media_passes WHERE item_id='doc'"), 1);
    for (const char* item : {"vid", "doc"}) {
        EXPECT_EQ(workRows(item, "S"), 3) << item;
        EXPECT_EQ(scalar(*db, "SELECT count(*) FROM work_chunks WHERE id=? AND vector IS NOT NULL",
                         {std::string(item) + ":0"}),
                  1)
            << item;
    }

    rawSql(*db).run("INSERT INTO work_video_indexes VALUES('vid','v0','S')");  // another version does not count
    db->spaceCleanup().cleanupCompletedEmbeddingSpaces("S");
    EXPECT_EQ(workRows("vid", "T"), 4);
    rawSql(*db).run("INSERT INTO work_video_indexes VALUES('vid','v1','T')");
    // Only now does S have an index of v1, the item's own version, so the data of T may go,
    // including the index row of T just added.
    rawSql(*db).run("UPDATE work_video_indexes SET version='v1' WHERE space='S'");
    EXPECT_GT(db->spaceCleanup().cleanupCompletedEmbeddingSpaces("S"), 0);
    EXPECT_EQ(workRows("vid", "T"), 1);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM work_video_indexes WHERE item_id='vid'"), 1);
}

TEST_F(SpaceCleanup, AFailureHalfWayChangesNothing) {
    // F alone gives the cleanup something to drop, so the failure at the work item must leave that
    // undone too.
    db->indexedFiles().publish("F", "R", "/r/a.txt", "v", "s", {chunk("p0", unitVector(1))}, "T", std::nullopt);
    rawSql(*db).run("INSERT INTO embedding_passes VALUES('F','S')");
    rawSql(*db).run("INSERT INTO work_sources VALUES('W',?)", {Bytes(sourceJson("dropbox", nullptr))});
    // Valid JSON, but without the keys an item needs, so decoding it throws.
    addWork("bad", "W", R"({"id":"r","title":"no other keys"})");
    addMedia("bad", "T");
    addMedia("bad", "S");
    const std::string before = dumpAll(*db);
    EXPECT_THROW(db->spaceCleanup().cleanupCompletedEmbeddingSpaces("S"), json::Error);
    // Compared before the setting is written, since that would change the dump itself.
    EXPECT_EQ(dumpAll(*db), before);
    // The connection is still usable and outside any transaction.
    db->setSetting("after", "yes");
    EXPECT_EQ(db->setting("after"), "yes");
}

}  // namespace murnvale::storage::testing
