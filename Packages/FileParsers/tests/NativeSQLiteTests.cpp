// The read-only snapshot of another application's SQLite database: what is
// copied, what counts as a change, the engine limits, the column allow-list,
// the work and time budget, and that nothing is left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "NativeTestSupport.h"
#include "murnvale/fileparsers/NativeSourceReadTools.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using testing::FixtureDatabase;
using testing::messageOf;
using Tools = std::vector<NativeSQLiteRow>;

constexpr const char* kChanged = "本地数据库在读取期间变化，请重新扫描";
constexpr const char* kRefused = "本地数据库结构不受支持或查询范围被拒绝";
// Too many rows, too much work and too much time all end in this one message, so tests that need
// to tell them apart also look at the progress count.
constexpr const char* kStepFailed = "本地数据库格式已变化或超过记录与处理上限";
// 256 MiB, far above the fixtures that use it, so the snapshot size limit plays no part in those
// tests.
constexpr std::int64_t kBig = 268'435'456;

// Alters a fixture with the engine directly, the way the other application would.
void alterFixture(const fs::path& path, const char* sql) {
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    sqlite3_exec(raw, sql, nullptr, nullptr, nullptr);
    sqlite3_close(raw);
}

class NativeSQLite : public testing::NativeReadTest {
protected:
    // A small table t(id INTEGER PRIMARY KEY, name TEXT, b BLOB) with `rows` rows.
    fs::path numbers(int rows, const std::string& name = "numbers.sqlite") {
        // Column b stays NULL in these rows. Names run from n1 upwards and follow the id, so a
        // result can be matched to its row.
        FixtureDatabase db(file(name));
        db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, b BLOB)");
        db.exec("BEGIN");
        for (int i = 1; i <= rows; ++i) db.run("INSERT INTO t(id,name) VALUES(?,?)", {std::int64_t{i}, "n" + std::to_string(i)});
        db.exec("COMMIT");
        return db.path();
    }

    // Takes a snapshot and runs one query on it. The connection belongs to the snapshot and is
    // used just inside the callback, while the rows are returned and examined after it has ended.
    Tools read(const fs::path& path, const std::string& sql, NativeSQLiteAllowList allowed, int maximumRows = 10'000,
               bool truncate = false, std::int64_t maximumBytes = kBig) {
        return NativeSourceReadTools::withSQLiteSnapshot(path, maximumBytes, [&](sqlite3* db) {
            return NativeSourceReadTools::query(sql, db, allowed, maximumRows, truncate);
        });
    }
};

TEST_F(NativeSQLite, ReadsRowsThatAreOnlyInTheLog) {
    // This connection must stay open during the read. When the last connection closes, SQLite
    // normally moves the log into the database and deletes it, and the test would prove nothing.
    FixtureDatabase writer(file("wal.sqlite"));
    // Turning off automatic checkpoints keeps the row out of the main file, so reading it shows
    // that the copied log was really applied.
    writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
    writer.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)");
    writer.run("INSERT INTO t VALUES(1,'in the log only')", {});
    ASSERT_TRUE(fs::exists(file("wal.sqlite-wal")));
    std::vector<std::string> copied;
    // Called after every copied piece with the suffix of the file, empty for the database itself.
    // Repeats in a row are folded into one entry, so the list shows which files were copied and in
    // what order, whatever the number of pieces.
    tuning().afterPiece = [&](std::string_view suffix, std::int64_t) {
        if (copied.empty() || copied.back() != suffix) copied.emplace_back(suffix);
    };
    auto rows = read(writer.path(), "SELECT id,name FROM t", {{"t", {"id", "name"}}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][1].text(), "in the log only");
    EXPECT_EQ(copied, (std::vector<std::string>{"", "-wal"}));  // the -shm is never copied
    EXPECT_EQ(leftovers(), 0u);
    // Without a log only the database is copied.
    copied.clear();
    auto plain = numbers(2, "plain.sqlite");
    EXPECT_EQ(read(plain, "SELECT id,name FROM t", {{"t", {"id", "name"}}}).size(), 2u);
    EXPECT_EQ(copied, (std::vector<std::string>{""}));
}

TEST_F(NativeSQLite, AChangeDuringTheCopyFails) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    // The cases cover three kinds of change: a file that was not there at the start, a different
    // size, and a different file under the same name.
    const Case cases[] = {
        {"a log appears", [](const fs::path& db) { std::ofstream(db.string() + "-wal") << "x"; }},
        {"the database grows", [](const fs::path& db) { std::ofstream(db, std::ios::app) << std::string(5000, 'x'); }},
        {"the database is replaced by rename",
         [](const fs::path& db) {
             // The copy has the same bytes and size as the database, so comparing contents or
             // length would miss the swap. It has to be noticed from the identity or times of the
             // file.
             fs::copy_file(db, db.string() + ".new");
             fs::rename(db.string() + ".new", db);
         }},
    };
    for (const auto& c : cases) {
        // The position in the array gives each case its own file name, so one case does not see
        // what another changed.
        auto db = numbers(3000, std::string("changing-") + std::to_string(&c - cases) + ".sqlite");
        // The change is made once, after the first piece of the database. At that point the copy
        // has already begun, so its state from before the change is on record.
        bool done = false;
        tuning().afterPiece = [&](std::string_view suffix, std::int64_t) {
            if (!done && suffix.empty()) c.change(db), done = true;
        };
        EXPECT_EQ(messageOf([&] { read(db, "SELECT id,name FROM t", {{"t", {"id", "name"}}}); }), kChanged) << c.what;
        EXPECT_EQ(leftovers(), 0u) << c.what;
    }
}

TEST_F(NativeSQLite, SizeLimitCoversTheDatabaseAndItsLog) {
    auto db = numbers(10);
    // The real file size is used as the limit: exactly that size passes, and one byte less is
    // refused.
    const auto size = static_cast<std::int64_t>(fs::file_size(db));
    EXPECT_EQ(read(db, "SELECT id,name FROM t", {{"t", {"id", "name"}}}, 10'000, false, size).size(), 10u);
    EXPECT_EQ(messageOf([&] { read(db, "SELECT id,name FROM t", {{"t", {"id", "name"}}}, 10'000, false, size - 1); }),
              "本地数据库超过快照大小上限");
    // One byte of log pushes the sum to size + 1. The database alone would still fit, so the limit
    // has to count both files.
    std::ofstream(db.string() + "-wal") << "x";
    EXPECT_EQ(messageOf([&] { read(db, "SELECT id,name FROM t", {{"t", {"id", "name"}}}, 10'000, false, size); }),
              "本地数据库超过快照大小上限");
    // A limit of 0 is refused with a message of its own, not reported as a database that is too
    // large.
    EXPECT_EQ(messageOf([&] { read(db, "SELECT id,name FROM t", {{"t", {"id", "name"}}}, 10'000, false, 0); }),
              "本地数据库不可读取");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(NativeSQLite, RefusesLinksFoldersAndPipes) {
    auto db = numbers(1);
    fs::create_directories(file("real"));
    // In this case the link is a folder on the way to the file, while the file at the end is a
    // regular one. Checking just the last part of the path would let it through.
    fs::create_directory_symlink(file("real"), file("linked"));
    fs::copy_file(db, file("real/numbers.sqlite"));
    fs::create_symlink(db, file("link.sqlite"));
    // Opening a pipe for reading normally waits for a writer, and there is none here. The read
    // must therefore find out what kind of file it has without blocking, which the two-second
    // bound below checks.
    ASSERT_EQ(::mkfifo(file("fifo.sqlite").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        const char* message;
    };
    const Case cases[] = {
        {file("linked/numbers.sqlite"), "本地来源不可访问或包含符号链接，请重新检查来源"},
        {file("link.sqlite"), "本地来源不可访问或包含符号链接，请重新检查来源"},
        {file("real"), "本地来源需要普通文件"},
        {file("fifo.sqlite"), "本地来源需要普通文件"},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(messageOf([&] { read(c.path, "SELECT id,name FROM t", {{"t", {"id", "name"}}}); }), c.message) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(NativeSQLite, RefusesWhatTheAllowListDoesNotCover) {
    auto path = numbers(3);
    // The view reads columns that are allowed and is itself on the list, yet selecting from it is
    // still refused: the list does not open up views.
    alterFixture(path, "CREATE VIEW v AS SELECT id, name FROM t");
    NativeSQLiteAllowList all{{"t", {"id", "name", "b"}}, {"v", {"id", "name"}}};
    EXPECT_EQ(read(path, "SELECT id,name FROM t ORDER BY id", all).size(), 3u);
    const char* refused[] = {
        "SELECT length(name) FROM t",
        "SELECT count(*) FROM t",
        "SELECT id FROM v",
        "SELECT * FROM sqlite_dbpage",
        "SELECT * FROM bytecode('SELECT 1')",
        "SELECT * FROM sqlite_stmt",
        "SELECT * FROM sqlite_schema",
        "SELECT value FROM json_each('[1]')",
        "DELETE FROM t",
        "PRAGMA table_info(t)",
    };
    for (const char* sql : refused) EXPECT_EQ(messageOf([&] { read(path, sql, all); }), kRefused) << sql;
    // A column outside the list fails the whole query. It is not silently returned as NULL.
    EXPECT_EQ(messageOf([&] { read(path, "SELECT id,name FROM t", {{"t", {"id"}}}); }), kRefused);
    // Names are compared without letter case; two statements run only the first.
    auto rows = read(path, "SELECT ID,NAME FROM T ORDER BY id; SELECT b FROM t", {{"T", {"Id", "Name"}}});
    ASSERT_EQ(rows.size(), 3u);
    // Two columns per row show that the result comes from the first statement; the second selects
    // one.
    EXPECT_EQ(rows[0].size(), 2u);
    EXPECT_EQ(*rows[2][0].integer(), 3);
    // A row limit of 0 is rejected as an argument, although the query itself would be allowed.
    EXPECT_EQ(messageOf([&] { read(path, "SELECT id,name FROM t", {{"t", {"id", "name"}}}, 0); }), "本地数据库记录上限无效");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(NativeSQLite, RowAndByteLimits) {
    auto many = numbers(10'001, "many.sqlite");
    // Truncation does not soften the row limit: row 10,001 fails the query with or without it.
    for (bool truncate : {false, true})
        EXPECT_EQ(messageOf([&] { read(many, "SELECT id,name FROM t", {{"t", {"id", "name"}}}, 10'000, truncate); }), kStepFailed);
    EXPECT_EQ(read(many, "SELECT id,name FROM t WHERE id<=10000", {{"t", {"id", "name"}}}).size(), 10'000u);

    // Two blobs of 4 MiB are exactly the 8 MiB of one result; one byte more crosses it.
    FixtureDatabase db(file("bytes.sqlite"));
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)");
    const std::string half(4'194'304, 'b');
    db.run("INSERT INTO t VALUES(1,?)", {FixtureDatabase::Blob{half}});
    db.run("INSERT INTO t VALUES(2,?)", {FixtureDatabase::Blob{half}});
    db.close();
    NativeSQLiteAllowList allowed{{"t", {"id", "b"}}};
    // 2 × 4,194,304 is 8,388,608 bytes, exactly the limit, and both rows come back.
    EXPECT_EQ(read(file("bytes.sqlite"), "SELECT b FROM t ORDER BY id", allowed).size(), 2u);
    FixtureDatabase more(file("more.sqlite"));
    more.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)");
    more.run("INSERT INTO t VALUES(1,?)", {FixtureDatabase::Blob{half}});
    // One byte shorter than the first blob, so the two together leave one byte free. The two bytes
    // of row 3 then cross the limit at 8,388,609.
    more.run("INSERT INTO t VALUES(2,?)", {FixtureDatabase::Blob{half.substr(1)}});
    more.run("INSERT INTO t VALUES(3,?)", {FixtureDatabase::Blob{"xy"}});
    more.close();
    // With truncation the row that would cross the limit is left out whole and the two before it
    // are kept. Without it the same query throws.
    auto truncated = read(file("more.sqlite"), "SELECT b FROM t ORDER BY id", allowed, 10'000, true);
    EXPECT_EQ(truncated.size(), 2u);
    EXPECT_EQ(messageOf([&] { read(file("more.sqlite"), "SELECT b FROM t ORDER BY id", allowed); }),
              "本地数据库结果超过 8 MB 上限");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(NativeSQLite, CellsByStorageClass) {
    FixtureDatabase db(file("cells.sqlite"));
    // Column v has no declared type, so SQLite stores each value in the class it was bound with
    // and converts nothing.
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
    using B = FixtureDatabase::Bound;
    // Text may hold 131,072 bytes, one more is refused, and so are an embedded NUL and invalid
    // UTF-8. Infinity is a valid REAL for SQLite but not for the reader. Positions 6 and 7 are
    // checked by number below, so new cases belong at the end.
    const std::vector<std::pair<B, const char*>> cases = {
        {std::string(131'072, 'a'), nullptr},
        {std::string(131'073, 'a'), "本地数据库文本编码无效或超过字段上限"},
        {std::string("a\0b", 3), "本地数据库文本编码无效或超过字段上限"},
        {std::string("\xC3\x28"), "本地数据库文本编码无效或超过字段上限"},
        {std::numeric_limits<double>::infinity(), "本地数据库数值无效"},
        {2.5, nullptr},
        {FixtureDatabase::Blob{""}, nullptr},
        {FixtureDatabase::Null{}, nullptr},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        db.run("INSERT INTO t VALUES(?,?)", {std::int64_t(i + 1), cases[i].first});
    db.close();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each query picks a single row, because one bad cell fails the whole call and would hide
        // the other cases.
        std::string sql = "SELECT v FROM t WHERE id=" + std::to_string(i + 1);
        if (cases[i].second) {
            EXPECT_EQ(messageOf([&] { read(file("cells.sqlite"), sql, {{"t", {"id", "v"}}}); }), cases[i].second) << i;
        } else {
            auto rows = read(file("cells.sqlite"), sql, {{"t", {"id", "v"}}});
            ASSERT_EQ(rows.size(), 1u) << i;
            if (i == 6) {
                // sqlite3_column_blob returns a null pointer for an empty blob too, so the two can
                // be told apart by the column type but not by the pointer.
                ASSERT_NE(rows[0][0].data(), nullptr);  // an empty blob is data, not null
                EXPECT_TRUE(rows[0][0].data()->empty());
            }
            if (i == 7) EXPECT_TRUE(rows[0][0].isNull());
        }
    }
}

// Stops the same long query in three ways: by the amount of work, by elapsed time and by the
// caller's cancellation.
TEST_F(NativeSQLite, WorkTimeAndCancellationStopAStatement) {
    // Joined three times, 1,000 rows give 10^9 combinations. Names are an n followed by a number,
    // so no combination equals 'none', no row is returned, and the row and byte limits cannot end
    // the query first.
    auto db = numbers(1'000);
    // A query that reads only a table's row id is refused by the engine's own
    // empty-column report, so every table here yields a named column.
    const std::string crossJoin = "SELECT a.name FROM t AS a, t AS b, t AS c WHERE a.name||b.name||c.name='none'";
    NativeSQLiteAllowList allowed{{"t", {"name"}}};
    EXPECT_EQ(messageOf([&] { read(db, crossJoin, allowed); }), kStepFailed);
    // The call that goes past the maximum is counted before it stops the statement, hence the
    // extra one.
    EXPECT_EQ(native::lastReadStatistics().progressCalls, NativeSourceReadTools::kMaximumProgressCalls + 1);

    tuning().budget = std::chrono::nanoseconds(1);  // past at the first progress call
    EXPECT_EQ(messageOf([&] { read(db, crossJoin, allowed); }), kStepFailed);
    EXPECT_EQ(native::lastReadStatistics().progressCalls, 1);
    // A generous budget again, so that the time limit cannot end the query before the cancellation
    // does.
    tuning().budget = std::chrono::minutes(5);

    // Atomic because the other thread writes it while this one reads it from inside the running
    // query.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
    });
    CancellationCheck cancelled = [&] { return stop.load(); };
    EXPECT_THROW(NativeSourceReadTools::withSQLiteSnapshot(db, kBig, [&](sqlite3* c) {
        // Spin until the stop is seen inside the engine, not only between calls.
        while (true) NativeSourceReadTools::query(crossJoin, c, allowed, 10, false, cancelled);
    }, cancelled), OperationCancelled);
    // The thread uses stop by reference and must have finished before stop goes out of scope.
    // Destroying a thread that was not joined would also end the process.
    stopper.join();
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(NativeSQLite, TableColumnsOfRealTablesOnly) {
    auto path = numbers(1);
    alterFixture(path, "CREATE VIEW v AS SELECT id FROM t; CREATE INDEX ix ON t(name)");
    NativeSourceReadTools::withSQLiteSnapshot(path, kBig, [&](sqlite3* db) {
        EXPECT_EQ(NativeSourceReadTools::tableColumns("t", db), (std::set<std::string>{"id", "name", "b"}));
        int statements = 0;
        // Counts the statements that start to run. It is installed after the first lookup, so that
        // one is not included. The callback is a plain C function pointer and cannot capture, so
        // the counter travels through the context argument.
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, [](unsigned, void* n, void*, void*) {
            ++*static_cast<int*>(n);
            return 0;
        }, &statements);
        // These names contain a space, quotes or other punctuation, or are empty. They must be
        // rejected by their form, before they can become part of a statement.
        for (const char* name : {"", "t t", "t\"", "t'", "t;--", "t)"})
            EXPECT_EQ(messageOf([&] { NativeSourceReadTools::tableColumns(name, db); }), "本地数据库表名无效") << name;
        // Checked before the next loop, whose names are well formed and may therefore reach the
        // engine.
        EXPECT_EQ(statements, 0);
        for (const char* name : {"v", "ix", "missing"})
            EXPECT_EQ(messageOf([&] { NativeSourceReadTools::tableColumns(name, db); }),
                      "本地数据库表结构不受支持（缺少表或表为视图）")
                << name;
    });
}

// A writer that dies inside a transaction leaves a hot journal: the copy must
// be refused, not read with its half-written pages. A persisted journal whose
// transaction committed is cold and ignored.
TEST_F(NativeSQLite, HotJournalFailsAndColdJournalIsRead) {
    // 2,000 rows fill many pages, so the update in the child cannot stay within a cache of two
    // pages.
    auto hot = numbers(2'000, "hot.sqlite");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own connection, because SQLite connections must not be carried
        // across a fork.
        sqlite3* db = nullptr;
        sqlite3_open(hot.c_str(), &db);
        // The tiny cache forces changed pages into the database file before any commit. The
        // original pages are then held just by the journal, which is what makes it hot.
        sqlite3_exec(db, "PRAGMA cache_size=2; BEGIN; UPDATE t SET name='torn', b=zeroblob(500)", nullptr, nullptr,
                     nullptr);
        ::_exit(0);  // no commit, no rollback
    }
    // The journal can be examined once the child is gone; until then it may still be writing and
    // holding its locks.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(fs::exists(hot.string() + "-journal"));
    ASSERT_GT(fs::file_size(hot.string() + "-journal"), 0u);
    std::string hotMessage = messageOf([&] { read(hot, "SELECT name FROM t", {{"t", {"name"}}}); });
    // Which step notices the journal is left open, so four messages are accepted. What matters is
    // that the read ends in one of them and returns no rows marked 'torn'.
    const std::set<std::string> clean{"无法设置本地数据库只读限制", "本地数据库格式不受支持或不可读取",
                                      "本地数据库结构不受支持或查询范围被拒绝", kStepFailed};
    EXPECT_TRUE(clean.count(hotMessage)) << hotMessage;
    EXPECT_EQ(leftovers(), 0u);

    FixtureDatabase cold(file("cold.sqlite"));
    // In this mode SQLite keeps the journal file after a commit and invalidates its header instead
    // of deleting the file. The mere presence of a journal must not lead to a refusal.
    cold.exec("PRAGMA journal_mode=PERSIST");
    cold.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)");
    cold.exec("INSERT INTO t VALUES(1,'kept')");
    cold.close();
    ASSERT_GT(fs::file_size(file("cold.sqlite-journal")), 0u);
    auto rows = read(file("cold.sqlite"), "SELECT name FROM t", {{"t", {"name"}}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0].text(), "kept");
}

TEST_F(NativeSQLite, ReadDataChecksSizeAndChange) {
    // 100 bytes against a limit of 100 shows that the limit is inclusive. A limit of 0 is reported
    // as an invalid argument, not as a file that is too large.
    auto path = testing::writeFile("read-data.json", std::string(100, 'x'));
    EXPECT_EQ(NativeSourceReadTools::readData(path, 100).size(), 100u);
    EXPECT_EQ(messageOf([&] { NativeSourceReadTools::readData(path, 99); }), "本地来源超过文件大小上限");
    EXPECT_EQ(messageOf([&] { NativeSourceReadTools::readData(path, 0); }), "本地来源读取上限无效");
}

}  // namespace
}  // namespace murnvale
