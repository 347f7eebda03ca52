// Opening, keying and the statement rules of the index connection.
#include <sys/stat.h>

#include "TestSupport.h"
#include "murnvale/sharedprotocol/testing/ThrownKind.h"

namespace murnvale::storage::testing {

using Connection = IndexFixture;

// With umask 022 a file created with SQLite's usual permissions would be 0644, so finding 0600
// shows that the index restricts the mode itself. The umask belongs to the whole process and is
// put back right after the open.
TEST_F(Connection, NewFileHasTheWholeSchemaEncryptedAndPrivate) {
    const mode_t previous = ::umask(022);
    auto db = open();
    ::umask(previous);

    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type='table'"), 17);
    std::vector<std::string> indexes;
    {
        // Indexes SQLite makes itself for PRIMARY KEY and UNIQUE have no SQL text, so this lists
        // just the ones the schema creates by name.
        Statement s = rawSql(*db).statement("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name");
        while (s.step()) indexes.push_back(s.text(0));
    }
    EXPECT_EQ(indexes, (std::vector<std::string>{"chunks_file", "work_chunks_item"}));
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger','view')"), 0);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_temp_master"), 0);
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 7);
    EXPECT_EQ(scalar(*db, "PRAGMA auto_vacuum"), 2);
    EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), 1);

    // A text distinctive enough that finding it in the raw bytes would mean chunk text was written
    // unencrypted.
    const std::string marker = "MARKER-8d1f0c2e-unique-chunk-text";
    db->rootFolders().addRoot(RootRecord("R", "/r"));
    db->indexedFiles().publish("F", "R", "/r/a.txt", "v1", "s1", {chunk(marker, unitVector(1))}, "S", std::nullopt);

    // The connection is still open, so the log and shared-memory files exist and can be checked as
    // well.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path p = file().string() + suffix;
        EXPECT_EQ(modeOf(p), 0600u) << p;
        // The shared-memory file holds the index of the log, not page contents, so it is not
        // searched for the text.
        if (std::string(suffix) != "-shm") EXPECT_EQ(readFile(p).find(marker), std::string::npos) << p;
    }
    // A plain SQLite file starts with these 16 bytes, the last being NUL. The explicit length
    // keeps that NUL, which a plain C string conversion would drop.
    EXPECT_NE(readFile(file()).substr(0, 16), std::string("SQLite format 3\0", 16));
}

TEST_F(Connection, ExistingWorldReadableFileBecomesPrivate) {
    // This reset() is the smart pointer's: it closes the database and leaves the file in place,
    // unlike db->reset(), which empties the index.
    open().reset();
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    const mode_t previous = ::umask(022);
    auto db = open();
    ::umask(previous);
    // A write makes sure the log and shared-memory files are there before their modes are read.
    db->setSetting("k", "v");
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(file().string() + suffix), 0600u) << suffix;
}

TEST_F(Connection, RefusedOpensLeaveNoConnectionAndNoChange) {
    {
        // Marks the file one version beyond the current 7. The scope closes the connection before
        // the bytes are read for comparison.
        auto db = open();
        rawSql(*db).execute("PRAGMA user_version=8");
    }
    const std::string before = readFile(file());
    EXPECT_EQ(thrownMessage([&] { open(); }), "索引版本较新，请使用新版应用");
    EXPECT_EQ(readFile(file()), before);
    // A constructor that throws runs no destructor for its object, so a handle left open by the
    // refused open would show up as a descriptor here.
    EXPECT_EQ(openDescriptors(file()), 0);

    // 26 is SQLITE_NOTADB, which SQLite reports when the first page does not decrypt to a
    // database.
    EXPECT_EQ(thrownMessage([&] { IndexDatabase(file(), testKey('x')); }), "索引操作失败（SQLite 26）");
    EXPECT_EQ(murnvale::testing::thrownKind([&] { IndexDatabase(file(), testKey('x')); }), ErrorKind::database);
    EXPECT_EQ(openDescriptors(file()), 0);
    EXPECT_EQ(readFile(file()), before);

    // The file is still marked version 8, so getting the extension's message also shows that this
    // failure is reported ahead of the version check.
    IndexDatabase::Options missing;
    missing.vectorExtension = tmp_.path() / "no-such-vec0.so";
    EXPECT_EQ(thrownMessage([&] { open(missing); }), "向量索引扩展初始化失败");
    EXPECT_EQ(openDescriptors(file()), 0);
}

TEST_F(Connection, FileWithoutIncrementalVacuumIsRebuiltOnce) {
    {
        fs::create_directories(file().parent_path());
        RawDatabase raw(file(), testKey());
        // Writes and deletes 200 blobs of 4000 bytes, about 800 kB, so the file has many free
        // pages. Version 7 is the current one, so the rebuild cannot be put down to an old schema
        // version.
        raw.exec("PRAGMA journal_mode=WAL; CREATE TABLE filler(x BLOB); "
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                 "INSERT INTO filler SELECT randomblob(4000) FROM n; DELETE FROM filler; PRAGMA user_version=7;");
    }
    {
        auto db = open();
        EXPECT_EQ(scalar(*db, "PRAGMA auto_vacuum"), 2);
        EXPECT_EQ(scalar(*db, "PRAGMA freelist_count"), 0);  // the VACUUM ran
        // Makes free pages again. In incremental mode they stay on the free list, so the next open
        // can show whether it ran VACUUM, which would clear them.
        rawSql(*db).execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                    "INSERT INTO filler SELECT randomblob(4000) FROM n; DELETE FROM filler;");
        EXPECT_GT(scalar(*db, "PRAGMA freelist_count"), 0);
    }
    auto db = open();
    EXPECT_GT(scalar(*db, "PRAGMA freelist_count"), 0);  // no second VACUUM
}

TEST_F(Connection, StatementRules) {
    auto db = open();
    // The column v has no declared type, so values keep the type they were bound with and typeof
    // shows exactly that.
    rawSql(*db).execute("CREATE TABLE t(k TEXT PRIMARY KEY, v)");

    // An empty blob must stay a zero-length blob. Binding a null data pointer would store NULL
    // instead, the same as the absent value below.
    rawSql(*db).run("INSERT INTO t VALUES(?,?)", {"empty", Bytes()});
    rawSql(*db).run("INSERT INTO t VALUES(?,?)", {"absent", std::optional<std::string>()});
    // 2^40 is 1099511627776, too large for 32 bits; length() counts its 13 digits, the value
    // expected below.
    rawSql(*db).run("INSERT INTO t VALUES(?,?)", {"number", std::int64_t(1) << 40});
    struct Case {
        const char* key;
        const char* type;
        std::int64_t length;
    };
    for (const Case& c : {Case{"empty", "blob", 0}, Case{"absent", "null", -1}, Case{"number", "integer", 13}}) {
        Statement s = rawSql(*db).statement("SELECT typeof(v),length(v) FROM t WHERE k=?", {c.key});
        ASSERT_TRUE(s.step()) << c.key;
        EXPECT_EQ(s.text(0), c.type) << c.key;
        // -1 stands for a NULL length, which no real value can have.
        EXPECT_EQ(s.isNull(1) ? -1 : s.integer(1), c.length) << c.key;
    }

    // 19 is SQLITE_CONSTRAINT: the key "empty" is already taken.
    EXPECT_EQ(thrownMessage([&] { rawSql(*db).run("INSERT INTO t VALUES(?,?)", {"empty", 1}); }),
              "索引操作失败（SQLite 19）");
    EXPECT_NE(thrownMessage([&] { rawSql(*db).statement(""); }), "");
    EXPECT_NE(thrownMessage([&] { rawSql(*db).statement("SELECT * FROM no_such_table"); }), "");
    // run refuses a statement that returns a row. rfind with position 0 checks that the message
    // starts with the prefix, leaving the code open.
    EXPECT_EQ(thrownMessage([&] { rawSql(*db).run("SELECT 1"); }).rfind("索引操作失败（SQLite ", 0), 0u);

    // Statements are reused: one text used twice at once gives two independent statements,
    // and a reused one starts fresh (reset, no bindings left from its last use).
    {
        const char* sql = "SELECT k FROM t WHERE k>=? ORDER BY k";
        // The keys in order are absent, empty, number. The outer query stands on "absent" while
        // the inner one, with the same text, reads "number"; the outer must then go on to "empty".
        Statement outer = rawSql(*db).statement(sql, {"absent"});
        ASSERT_TRUE(outer.step());
        {
            Statement inner = rawSql(*db).statement(sql, {"number"});
            ASSERT_TRUE(inner.step());
            EXPECT_EQ(inner.text(0), "number");
        }
        ASSERT_TRUE(outer.step());
        EXPECT_EQ(outer.text(0), "empty");
        // The inner statement has been released while the outer is still in use. If a reused
        // statement kept its old binding "number", this step would find a row.
        Statement unbound = rawSql(*db).statement(sql);
        EXPECT_FALSE(unbound.step());  // k >= NULL matches nothing
    }
    rawSql(*db).run("UPDATE t SET v=? WHERE k=?", {"x", "absent"});  // a failed statement's text is reusable too
    EXPECT_EQ(thrownMessage([&] { rawSql(*db).run("INSERT INTO t VALUES(?,?)", {"empty", 1}); }),
              "索引操作失败（SQLite 19）");
    // The same INSERT text that has just failed must work again with a new key, bringing the table
    // to four rows.
    rawSql(*db).run("INSERT INTO t VALUES(?,?)", {"other", 1});
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM t"), 4);

    // Keys that differ only after a NUL stay two rows.
    const std::string ab("a\0b", 3), ac("a\0c", 3);
    // Both keys are three bytes long. If binding stopped at the NUL, both would become "a", the
    // second write would replace the first, and the lookup of "a" below would find a value.
    db->setSetting(ab, "1");
    db->setSetting(ac, "2");
    db->setSetting(ac, "3");
    EXPECT_EQ(db->setting(ab), "1");
    EXPECT_EQ(db->setting(ac), "3");
    EXPECT_EQ(db->setting("a"), std::nullopt);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM settings"), 2);

    db->close();
    // Closing twice is allowed, and later use reports an SQLite error as an exception.
    db->close();
    EXPECT_EQ(thrownMessage([&] { db->setting("a"); }).rfind("索引操作失败（SQLite ", 0), 0u);
}

TEST_F(Connection, ResetEmptiesEveryTableAndTruncatesTheLog) {
    auto db = open();
    // Puts rows into both the local-file and the cloud-work tables first, so the zero counts after
    // the reset mean something.
    db->rootFolders().addRoot(RootRecord("R", "/r", std::nullopt, "dropbox", "notes"));
    db->indexedFiles().publish("F", "R", "/r/a.txt", "v", "s", {chunk("x", unitVector(2), Locator("l"))}, "S", std::nullopt);
    db->indexedFiles().markSemanticComplete("F", "S");
    db->setSetting("k", "v");
    rawSql(*db).run("INSERT INTO work_sources VALUES('W','{}')");
    rawSql(*db).run("INSERT INTO work_items VALUES('I','W','r','v','{}')");
    rawSql(*db).run("INSERT INTO work_asset_data VALUES('I','v',x'00')");
    rawSql(*db).run("INSERT INTO work_asset_use VALUES('I',1,'index')");
    db->reset();
    // Table names come from the schema itself, so a table added later is checked without changing
    // this test.
    Statement tables = rawSql(*db).statement("SELECT name FROM sqlite_master WHERE type='table'");
    while (tables.step()) EXPECT_EQ(scalar(*db, "SELECT count(*) FROM " + tables.text(0)), 0) << tables.text(0);
    // Checked while the database is open, because SQLite normally deletes the log when the last
    // connection closes. A truncating checkpoint leaves it at zero bytes.
    EXPECT_EQ(fs::file_size(file().string() + "-wal"), 0u);
}

}  // namespace murnvale::storage::testing
