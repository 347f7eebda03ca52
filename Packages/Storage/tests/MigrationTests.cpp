// Older files brought to schema 7 by the migration script, from hand-made
// keyed fixtures in the layout the older builds left.
#include "TestSupport.h"

namespace murnvale::storage::testing {

using Migration = IndexFixture;

namespace {

// A file at `version` with a root, an image, an upper-case PDF and a text file.
void writeLegacyFixture(const fs::path& file, int version, bool withFullText) {
    // The tests may have removed the folder, and SQLite creates a missing file but not a missing
    // directory.
    fs::create_directories(file.parent_path());
    RawDatabase raw(file, testKey());
    raw.exec("PRAGMA journal_mode=WAL; PRAGMA auto_vacuum=INCREMENTAL;");
    // Each file covers one case. The image has one chunk with a vector; the PDF has two chunks,
    // one without a vector, and an upper-case extension; the text file must come through
    // untouched. A vector of 3072 bytes is 768 floats of 4 bytes.
    raw.exec(
        "CREATE TABLE roots(id TEXT PRIMARY KEY, path TEXT UNIQUE NOT NULL, bookmark BLOB);"
        "CREATE TABLE files(id TEXT PRIMARY KEY,root_id TEXT NOT NULL REFERENCES roots(id) ON DELETE CASCADE,"
        "path TEXT NOT NULL,name TEXT NOT NULL,modality TEXT NOT NULL,version TEXT NOT NULL,generation TEXT NOT "
        "NULL,scan TEXT NOT NULL);"
        "CREATE TABLE chunks(id TEXT PRIMARY KEY,file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,"
        "generation TEXT NOT NULL,text TEXT NOT NULL,locator BLOB NOT NULL,vector BLOB,space TEXT);"
        "CREATE TABLE embedding_passes(file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,space TEXT NOT "
        "NULL,PRIMARY KEY(file_id,space));"
        "INSERT INTO roots VALUES('R','/r',NULL);"
        "INSERT INTO files VALUES('img','R','/r/photo.jpg','photo.jpg','image','v1','G1','s');"
        "INSERT INTO files VALUES('pdf','R','/r/REPORT.PDF','REPORT.PDF','document','v2','G2','s');"
        "INSERT INTO files VALUES('txt','R','/r/notes.txt','notes.txt','document','v3','G3','s');"
        "INSERT INTO chunks VALUES('G1:0','img','G1','','{\"label\":\"图\"}',zeroblob(3072),'S');"
        "INSERT INTO chunks VALUES('G2:0','pdf','G2','page one','{\"label\":\"页 1\"}',zeroblob(3072),'S');"
        "INSERT INTO chunks VALUES('G2:1','pdf','G2','page two','{\"label\":\"页 2\"}',NULL,NULL);"
        "INSERT INTO chunks VALUES('G3:0','txt','G3','notes','{\"label\":\"页 1\"}',zeroblob(3072),'S');"
        "INSERT INTO embedding_passes VALUES('img','S'),('pdf','S'),('txt','S');");
    // The trigger matters as much as the table: left behind alone, it would make every delete from
    // chunks fail on the missing chunk_fts.
    if (withFullText) {
        raw.exec("CREATE VIRTUAL TABLE chunk_fts USING fts5(text);"
                 "CREATE TRIGGER chunks_delete AFTER DELETE ON chunks BEGIN DELETE FROM chunk_fts WHERE rowid=old.rowid; "
                 "END;");
    }
    raw.exec("PRAGMA user_version=" + std::to_string(version));
}

}  // namespace

TEST_F(Migration, VisualFilesBecomePendingAndOldFullTextGoes) {
    for (int version : {3, 2}) {
        SCOPED_TRACE(version);
        // Clears away the file the previous pass migrated, or creating the fixture's tables again
        // would fail. That pass's database was closed at the end of the loop body.
        fs::remove_all(file().parent_path());
        // Only the version 2 fixture has the full-text table and its trigger.
        writeLegacyFixture(file(), version, version == 2);
        // Opening is what runs the migration; everything below reads its result.
        auto db = open();
        EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 7);
        EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name IN ('chunk_fts','chunks_delete')"), 0);
        // Counts every table, so the shadow tables fts5 keeps beside chunk_fts would show up here
        // if they stayed, which the check by name would miss. A table added to the schema changes
        // this number.
        EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type='table'"), 17);

        // The image and the PDF are the visual files, each with the generation its new chunk id
        // starts with.
        for (auto [id, generation] : {std::pair{"img", "G1"}, std::pair{"pdf", "G2"}}) {
            // The null tests are done in SQL, so they read back as plain 1 or 0.
            Statement s = rawSql(*db).statement("SELECT id,text,locator,vector IS NULL,space IS NULL FROM chunks WHERE file_id=?",
                                        {id});
            ASSERT_TRUE(s.step()) << id;
            EXPECT_EQ(s.text(0), std::string(generation) + ":visual-pending");
            EXPECT_EQ(s.text(1), "");
            // Compared as a decoded value, so the order or spacing of the stored JSON does not
            // matter.
            EXPECT_EQ(json::decode<Locator>(s.blob(2).view()), Locator("等待画面索引"));
            EXPECT_EQ(s.integer(3), 1);
            EXPECT_EQ(s.integer(4), 1);
            // For the PDF this shows that two page chunks became one pending chunk.
            EXPECT_FALSE(s.step()) << id << " has more than one chunk";
            EXPECT_EQ(scalar(*db, "SELECT count(*) FROM embedding_passes WHERE file_id=?", {id}), 0);
            // The old version stays in front, as in v1:needs-visual-reindex, so the stored text no
            // longer equals the version the file was indexed under.
            const std::string v = *db->indexedFiles().storedVersion(id);
            EXPECT_TRUE(v.ends_with(":needs-visual-reindex")) << v;
        }
        // The text file is the control: its version, its vector and its finished pass must all
        // survive.
        EXPECT_EQ(db->indexedFiles().storedVersion("txt"), "v3");
        EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks WHERE file_id='txt' AND vector IS NOT NULL"), 1);
        EXPECT_TRUE(db->indexedFiles().semanticComplete("txt", "S"));
        // The pending file is still found by name.
        EXPECT_EQ(db->localSearch().filename("report", std::nullopt, std::nullopt, std::nullopt).size(), 1u);
    }
}

TEST_F(Migration, ReopeningAVersion7FileChangesNothing) {
    writeLegacyFixture(file(), 3, false);
    std::string versions;
    // The first turn migrates from version 3 and the second opens a file already at 7. The
    // database closes at the end of each turn, so the second is a real reopening.
    for (int i = 0; i < 2; ++i) {
        auto db = open();
        versions += *db->indexedFiles().storedVersion("pdf") + "|";
    }
    // A script that ran again on the PDF could add its suffix a second time, and the two halves
    // would differ.
    EXPECT_EQ(versions, "v2:needs-visual-reindex|v2:needs-visual-reindex|");
}

TEST_F(Migration, FailingScriptLeavesVersionAndContent) {
    // A version-3 file whose files table lacks the name column the visual migration reads.
    fs::create_directories(file().parent_path());
    {
        RawDatabase raw(file(), testKey());
        raw.exec("PRAGMA journal_mode=WAL; PRAGMA auto_vacuum=INCREMENTAL;"
                 "CREATE TABLE files(id TEXT PRIMARY KEY, modality TEXT, version TEXT, generation TEXT);"
                 "INSERT INTO files VALUES('a','image','v1','G');"
                 "PRAGMA user_version=3;");
    }
    // The raw connection closed with the block above. As the last one it moved the write-ahead log
    // into the main file, so these bytes are the whole content.
    const std::string before = readFile(file());
    // SQLite 1 is its general error code, here for the missing column.
    EXPECT_EQ(thrownMessage([&] { open(); }), "索引操作失败（SQLite 1）");
    EXPECT_EQ(readFile(file()), before);
    // An open that throws must also give back the file handles it took.
    EXPECT_EQ(openDescriptors(file()), 0);
    // Read through a raw connection, because the index's own open would try the migration again.
    RawDatabase raw(file(), testKey());
    sqlite3_stmt* s = nullptr;
    // Version, number of schema entries and the row's value come back in one row, so a single step
    // is enough.
    sqlite3_prepare_v2(raw.handle(), "SELECT (SELECT user_version FROM pragma_user_version),"
                                     "(SELECT count(*) FROM sqlite_master),(SELECT version FROM files)", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 3);
    EXPECT_EQ(sqlite3_column_int(s, 1), 2);  // the table and its primary-key index
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)), "v1");
    // Finalized before the connection goes out of scope, since SQLite cannot fully close one that
    // still has statements.
    sqlite3_finalize(s);
}

}  // namespace murnvale::storage::testing
