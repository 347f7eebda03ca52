// Safari's history database (with its log) and bookmarks file, on fixtures
// in Safari's layouts: History.db in WAL mode, Bookmarks.plist written with
// libplist in both formats, and hostile property lists made byte by byte.
#include <plist/plist.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "NativeTestSupport.h"
#include "murnvale/fileparsers/NativeLocalContentParser.h"

namespace murnvale {
namespace {

using namespace testing::readerNames;

constexpr const char* kChanged = "Safari 历史在读取期间变化，请重新扫描";
// A file that cannot be accepted and one that is too large share this message, so a test that
// expects it cannot tell the two reasons apart by the text alone.
constexpr const char* kInvalidFile = "Safari 历史文件无效或超过当前 128 MB 上限";
// Counted in seconds from 2001-01-01T00:00:00Z: 8521 days of 86400 s make 736214400, and 08:30
// adds 30600, which gives 736245000.
constexpr double k2024 = 736'245'000.0;  // 2024-05-01T08:30:00Z

// The UNIQUE on url is needed by visit(), whose INSERT OR IGNORE relies on it to keep one item per
// address.
const char* kItems = "CREATE TABLE history_items (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL UNIQUE, "
                     "domain_expansion TEXT NULL, visit_count INTEGER NOT NULL DEFAULT 0)";
// Both visit_time and title may be NULL here, so a row without a title or a time can be stored and
// reaches the reader instead of failing on insert.
const char* kVisits = "CREATE TABLE history_visits (id INTEGER PRIMARY KEY AUTOINCREMENT, history_item INTEGER NOT NULL "
                      "REFERENCES history_items(id) ON DELETE CASCADE, visit_time REAL NULL, title TEXT NULL, "
                      "load_successful BOOLEAN NOT NULL DEFAULT 1)";

// Tests create a database with history(), fill it with visit() and hand its path to the parser.
// Whether the rows then sit in the log or in the main file depends on the test: leaving the
// connection open keeps them in the log, while a checkpoint and a switch to DELETE mode moves them
// into History.db alone.
class Safari : public testing::NativeReadTest {
protected:
    // A History.db whose writer stays open, so that its visits stay in the log.
    std::unique_ptr<FixtureDatabase> history(const std::string& folder, const char* items = kItems,
                                             const char* visits = kVisits) {
        fs::create_directories(file(folder));
        auto db = std::make_unique<FixtureDatabase>(file(folder) / "History.db");
        // With automatic checkpoints off, committed rows stay in the -wal file until a test
        // checkpoints or the last connection closes. Otherwise SQLite could move them into the
        // main file and the log would go untested.
        db->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
        db->exec(items);
        db->exec(visits);
        return db;
    }
    // Stores a visit and, if needed, its item. A repeated address is ignored by the first insert,
    // and the second finds the existing item by url, so the caller never handles item ids. Title
    // comes before time in the parameters, but the statement binds time first.
    void visit(FixtureDatabase& db, std::int64_t id, const std::string& url, B title, B time) {
        db.run("INSERT OR IGNORE INTO history_items(url) VALUES(?)", {url});
        db.run("INSERT INTO history_visits(id,history_item,visit_time,title) VALUES(?,(SELECT id FROM history_items "
               "WHERE url=?),?,?)",
               {id, url, time, title});
    }
};

// Six visits go in and four come out, newest first: 3 and 2 at +60 s, 4 at +30 s, 1 at +0 s.
// Visits 5 and 6 are the newest of all, yet they are dropped for their addresses without failing
// the read.
TEST_F(Safari, HistoryFromTheDatabaseAndItsLog) {
    auto db = history("wal");
    visit(*db, 1, "https://example.com/old", std::string("Old"), k2024);
    visit(*db, 2, "https://example.com/same", std::string("Same A"), k2024 + 60);
    visit(*db, 3, "https://example.com/same2", std::string("Same B"), k2024 + 60);
    visit(*db, 4, "https://example.org/untitled", FixtureDatabase::Null{}, k2024 + 30);
    visit(*db, 5, "file:///etc/passwd", std::string("local"), k2024 + 90);
    visit(*db, 6, "https://", std::string("no host"), k2024 + 91);
    // Guards the premise of the first read: without a log on disk, the rows would come from the
    // main file and the test would prove nothing about the log.
    ASSERT_TRUE(fs::exists(db->path().string() + "-wal"));
    auto chunks = NativeLocalContentParser::history(db->path());
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].locator.itemID, "safari-history:3");  // same time: the higher id first
    EXPECT_EQ(chunks[1].locator.itemID, "safari-history:2");
    // Visit 4 has a NULL title, so the host of its address stands in.
    EXPECT_EQ(chunks[2].locator.title, "example.org");
    EXPECT_EQ(chunks[3].text, "标题：Old\n网址：https://example.com/old\n访问时间：2024-05-01T08:30:00Z\n");
    EXPECT_EQ(chunks[3].locator.label, "Safari 浏览历史 · 2024-05-01T08:30:00Z");
    EXPECT_EQ(chunks[3].locator.kind, WorkContentKind::page);
    EXPECT_EQ(leftovers(), 0u);

    // Checkpointed and closed: no log, read from the database alone.
    db->exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE");
    db->close();
    ASSERT_FALSE(fs::exists(file("wal") / "History.db-wal"));
    EXPECT_EQ(NativeLocalContentParser::history(file("wal") / "History.db").size(), 4u);
}

TEST_F(Safari, SnapshotLimitsAndChanges) {
    fs::create_directories(file("big"));
    auto big = file("big") / "History.db";
    std::ofstream(big).close();
    // Resizing an empty file sets its length without writing the data. The database gets 100 MiB
    // and the log 30 MiB: each is under 128 MiB, and only their sum of 130 MiB is over.
    fs::resize_file(big, 100u << 20);
    std::ofstream(big.string() + "-wal").close();
    fs::resize_file(big.string() + "-wal", 30u << 20);
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::history(big); }), kInvalidFile);

    auto db = history("links");
    visit(*db, 1, "https://example.com/", std::string("x"), k2024);
    db->exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE");
    db->close();
    auto path = file("links") / "History.db";
    // The link's target is never created, so a check that follows links would report no log at
    // all. The expected refusal needs a look at the link itself.
    fs::create_symlink(file("elsewhere"), path.string() + "-wal");
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::history(path); }), kInvalidFile);
    fs::remove(path.string() + "-wal");
    // A directory in the log's place is refused too, rather than being treated as a missing log.
    // It stays empty, so fs::remove can delete it below.
    fs::create_directory(path.string() + "-wal");
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::history(path); }), kInvalidFile);
    fs::remove(path.string() + "-wal");

    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // Each change targets a different sign of movement: a size that grows by 10 bytes, a log that
    // was absent at the start, and a new file behind the same path. The last keeps both content
    // and size, so comparing sizes would miss it.
    const Case cases[] = {
        {"an append", [&] { std::ofstream(path, std::ios::app) << std::string(10, 'x'); }},
        {"a log that appears", [&] { std::ofstream(path.string() + "-wal") << "x"; }},
        {"a replacement of the same size",
         [&] {
             fs::copy_file(path, path.string() + ".new");
             fs::rename(path.string() + ".new", path);
         }},
    };
    for (const auto& c : cases) {
        bool done = false;
        // Runs between pieces of the copy, which puts the change in the middle of a read. The
        // empty suffix stands for the database itself, and the flag limits the change to one,
        // since the hook can be called again for later pieces.
        tuning().afterPiece = [&](std::string_view suffix, std::int64_t) {
            if (!done && suffix.empty()) c.change(), done = true;
        };
        EXPECT_EQ(messageOf([&] { NativeLocalContentParser::history(path); }), kChanged) << c.what;
        EXPECT_EQ(leftovers(), 0u) << c.what;
        // The hook refers to locals of this loop pass, so it must be gone before they are, and
        // before any further read.
        tuning().afterPiece = {};
        // Only the second case leaves a log behind; for the others the removal finds nothing,
        // which is not an error. A log left here would belong to a different database than the one
        // moved in below.
        fs::remove(path.string() + "-wal");
        // Put back a database without the appended bytes.
        auto again = history("links-" + std::to_string(&c - cases));
        visit(*again, 1, "https://example.com/", std::string("x"), k2024);
        // Everything has to be in the main file before the rename, because only that one file is
        // moved. After the last pass this also leaves the one-visit database that the
        // shared-memory check reads.
        again->exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE");
        again->close();
        fs::rename(again->path(), path);
    }
    // What the copy never takes: the shared-memory file.
    std::vector<std::string> copied;
    // Consecutive pieces of one file are recorded once, so the list shows which files were copied
    // and in what order, whatever the number of pieces.
    tuning().afterPiece = [&](std::string_view suffix, std::int64_t) {
        if (copied.empty() || copied.back() != suffix) copied.emplace_back(suffix);
    };
    std::ofstream(path.string() + "-shm") << "shared";
    EXPECT_EQ(NativeLocalContentParser::history(path).size(), 1u);
    EXPECT_EQ(copied, std::vector<std::string>{""});
}

// A rollback journal left by a writer that died in mid-transaction means the main file may hold
// half-written changes. SQLite would normally roll them back on opening, which a read-only reader
// must not be made to do.
TEST_F(Safari, HotJournalIsRefused) {
    fs::create_directories(file("hot"));
    auto path = file("hot") / "History.db";
    {
        // This scope closes the connection before the fork, as an open SQLite connection must not
        // be carried into a child process.
        FixtureDatabase db(path);
        db.exec(kItems);
        db.exec(kVisits);
        db.exec("BEGIN");
        // The 500 titles of 200 characters come to about 100 KB, far more than the two pages the
        // child may cache.
        for (int i = 0; i < 500; ++i)
            visit(db, i + 1, "https://example.com/" + std::to_string(i), std::string(200, 't'), k2024 + i);
        db.exec("COMMIT");
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // The update outgrows the tiny cache, so SQLite has to write changed pages to the database
        // before any commit, and must save their old content in the journal first. Exiting without
        // a commit or a close then leaves that journal on disk.
        sqlite3_exec(db, "PRAGMA cache_size=2; BEGIN; UPDATE history_visits SET title=NULL", nullptr, nullptr, nullptr);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Proves that the child really left a journal with content; without it the read below would be
    // an ordinary one.
    ASSERT_GT(fs::file_size(path.string() + "-journal"), 0u);
    std::string message = messageOf([&] { NativeLocalContentParser::history(path); });
    // Any of these four messages will do: the test pins that the read fails with one of the
    // reader's own messages, not which step notices the journal.
    const std::set<std::string> clean{"无法设置 Safari 历史只读限制", "Safari 历史数据库表结构已变化",
                                      "Safari 历史数据库格式已变化或超过处理上限",
                                      "Safari 历史读取失败或超过处理上限，请重新扫描"};
    EXPECT_TRUE(clean.count(message)) << message;
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Safari, SchemaContract) {
    std::string wide = "CREATE TABLE history_items (id INTEGER PRIMARY KEY, url TEXT";
    // Adds extra0 to extra61, so with id and url the table has exactly 64 columns and still reads.
    // One more, extra62, makes 65.
    for (int i = 0; i < 62; ++i) wide += ", extra" + std::to_string(i) + " TEXT";
    struct Case {
        std::string items;
        std::string visits;
        const char* failure;  // nullptr: read
    };
    // Type names match in either case, but the key must be a lone INTEGER PRIMARY KEY: SQLite
    // makes only that form an alias of the rowid, which INT or a composite key is not. A view with
    // the right name and columns is refused as well.
    const Case cases[] = {
        {wide + ")", kVisits, nullptr},
        // The engine's own column limit (64) refuses such a schema before our check can see it.
        {wide + ", extra62 TEXT)", kVisits, "无法设置 Safari 历史只读限制"},
        {"CREATE TABLE history_items (id integer PRIMARY KEY, url text)", kVisits, nullptr},
        {"CREATE TABLE history_items (id INT PRIMARY KEY, url TEXT)", kVisits, "Safari 历史记录标识格式已变化"},
        {"CREATE TABLE history_items (id INTEGER, url TEXT, PRIMARY KEY(id, url))", kVisits,
         "Safari 历史记录标识格式已变化"},
        {"CREATE TABLE history_items (id INTEGER PRIMARY KEY, url BLOB)", kVisits, "Safari 历史网址格式已变化"},
        {kItems,
         "CREATE TABLE history_visits (id INTEGER PRIMARY KEY, history_item INTEGER, visit_time TEXT, title TEXT)",
         "Safari 历史访问记录格式已变化"},
        {kItems,
         "CREATE TABLE real_visits (id INTEGER PRIMARY KEY, history_item INTEGER, visit_time REAL, title TEXT); "
         "CREATE VIEW history_visits AS SELECT * FROM real_visits",
         "Safari 历史数据库表结构已变化"},
    };
    // No rows are inserted, so an accepted schema must give an empty result, not an error.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        fs::create_directories(file("s" + std::to_string(i)));
        FixtureDatabase db(file("s" + std::to_string(i)) / "History.db");
        db.exec(cases[i].items);
        db.exec(cases[i].visits);
        db.close();
        if (cases[i].failure)
            EXPECT_EQ(messageOf([&] { NativeLocalContentParser::history(db.path()); }), cases[i].failure) << i;
        else
            EXPECT_TRUE(NativeLocalContentParser::history(db.path()).empty()) << i;
    }
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Safari, RowsAndBudget) {
    struct Case {
        B time;
        const char* failure;
    };
    // The upper bound of 10000000000 s is itself accepted and one second more is refused. The text
    // case gets past the schema check because the column is still declared REAL: SQLite stores a
    // string it cannot convert as text, so only the check of the row's value can catch it.
    const Case cases[] = {
        {10'000'000'001.0, "Safari 历史访问时间无效"},
        {10'000'000'000.0, nullptr},
        {-1'000'000'001.0, "Safari 历史访问时间无效"},
        {FixtureDatabase::Null{}, "Safari 历史记录格式已变化"},
        {std::string("yesterday"), "Safari 历史记录格式已变化"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto db = history("t" + std::to_string(i));
        visit(*db, 1, "https://example.com/", std::string("x"), cases[i].time);
        if (cases[i].failure)
            EXPECT_EQ(messageOf([&] { NativeLocalContentParser::history(db->path()); }), cases[i].failure) << i;
        else
            EXPECT_EQ(NativeLocalContentParser::history(db->path()).size(), 1u) << i;
    }
    // Past the deadline (5 s in production, shortened here) the query stops.
    auto slow = history("slow");
    // Bulk SQL fills 40000 items with ids 1 to 40000, and the next statement gives each one a
    // visit under the same id, so the references match without lookups.
    slow->exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<40000) "
               "INSERT INTO history_items(id,url) SELECT i,'https://example.com/'||i FROM c");
    slow->exec("INSERT INTO history_visits(id,history_item,visit_time,title) SELECT id,id,736245000.0+id,'t' "
               "FROM history_items");
    // A deadline already past at the first progress call: the schema check stays under one call.
    tuning().budget = std::chrono::nanoseconds(1);
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::history(slow->path()); }),
              "Safari 历史读取失败或超过处理上限，请重新扫描");
    // A count of one shows that the query was stopped at its first progress call and did not run
    // on through the rows.
    EXPECT_EQ(native::lastReadStatistics().progressCalls, 1);
    EXPECT_EQ(leftovers(), 0u);
}

// ---- bookmarks ----

struct Plist {
    plist_t node;
};

// Without a title the URIDictionary is still present but empty, which differs from leaving it out;
// DepthAndFailures tests the latter. Without a uuid the key is absent and the parser has to make
// up an item id. Each value set in a dictionary belongs to it from then on.
plist_t leaf(const char* url, const char* title, const char* uuid = nullptr) {
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "WebBookmarkType", plist_new_string("WebBookmarkTypeLeaf"));
    plist_dict_set_item(d, "URLString", plist_new_string(url));
    plist_t titles = plist_new_dict();
    if (title) plist_dict_set_item(titles, "title", plist_new_string(title));
    plist_dict_set_item(d, "URIDictionary", titles);
    if (uuid) plist_dict_set_item(d, "WebBookmarkUUID", plist_new_string(uuid));
    return d;
}

// Takes ownership of the children through the array, so a node may go into one folder only and
// must not be freed separately.
plist_t folder(std::vector<plist_t> children) {
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "WebBookmarkType", plist_new_string("WebBookmarkTypeList"));
    plist_t list = plist_new_array();
    for (auto c : children) plist_array_append_item(list, c);
    plist_dict_set_item(d, "Children", list);
    return d;
}

// Consumes the tree: root is freed here with everything below it, so a tree can be encoded once.
// The explicit length matters because the binary form may contain zero bytes.
std::string encoded(plist_t root, bool binary) {
    char* out = nullptr;
    uint32_t length = 0;
    if (binary) plist_to_bin(root, &out, &length);
    else plist_to_xml(root, &out, &length);
    std::string bytes(out, length);
    std::free(out);
    plist_free(root);
    return bytes;
}

// The parameter chooses the format, true for binary and false for XML, so every test in this suite
// must hold for both.
class SafariBookmarks : public testing::NativeReadTest, public ::testing::WithParamInterface<bool> {
protected:
    // Frees root through encoded() before parsing starts, so nothing leaks when the parser throws.
    // The unnamed stream is closed at the end of its statement, which puts the bytes on disk
    // before they are read.
    std::vector<ParsedChunk> read(plist_t root, const std::string& name = "b") {
        fs::create_directories(file(name));
        std::ofstream(file(name) / "Bookmarks.plist", std::ios::binary) << encoded(root, GetParam());
        return NativeLocalContentParser::parse(file(name) / "Bookmarks.plist", "safari");
    }
};

TEST_P(SafariBookmarks, TreeAndAddresses) {
    // A proxy entry has neither address nor children and is skipped quietly, unlike an unknown
    // type, which fails the whole file.
    plist_t proxy = plist_new_dict();
    plist_dict_set_item(proxy, "WebBookmarkType", plist_new_string("WebBookmarkTypeProxy"));
    auto chunks = read(folder({
        leaf("HTTPS://Example.com/a", "Example", "UUID-1"),
        leaf("javascript:alert(1)", "script"),
        leaf("file:///Users/me/x.html", "local"),
        leaf("https://", "no host"),
        leaf("https://user:pw@example.com/", "user"),
        proxy,
        folder({leaf("http://nested.example/", "")}),
    }));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].locator.itemID, "safari-bookmark:UUID-1");
    EXPECT_EQ(chunks[0].locator.kind, WorkContentKind::bookmark);
    EXPECT_EQ(chunks[0].locator.label, "Safari 书签 · 行 1–2");
    EXPECT_EQ(chunks[0].text, "标题：Example\n网址：HTTPS://Example.com/a\n");
    // Skipped nodes count as well: the root is 1, the five leaves 2 to 6, the proxy 7, the inner
    // folder 8 and its leaf 9.
    EXPECT_EQ(chunks[1].locator.itemID, "safari-bookmark:9");  // nodes visited up to and including it
    EXPECT_EQ(chunks[1].locator.title, "nested.example");
}

TEST_P(SafariBookmarks, DepthAndFailures) {
    // Wraps one leaf in the given number of folders, the root included. 32 folders are accepted
    // and 33 are refused.
    auto nested = [](int depth) {
        plist_t node = leaf("https://deep.example/", "deep");
        for (int i = 0; i < depth; ++i) node = folder({node});
        return node;
    };
    EXPECT_EQ(read(nested(32), "d32").size(), 1u);
    EXPECT_EQ(messageOf([&] { read(nested(33), "d33"); }), "Safari 书签超过当前层级或记录上限");

    plist_t noTitles = plist_new_dict();
    plist_dict_set_item(noTitles, "WebBookmarkType", plist_new_string("WebBookmarkTypeLeaf"));
    plist_dict_set_item(noTitles, "URLString", plist_new_string("https://a.example/"));
    plist_t other = plist_new_dict();
    plist_dict_set_item(other, "WebBookmarkType", plist_new_string("WebBookmarkTypeSomething"));
    plist_t untyped = plist_new_dict();
    plist_t badChildren = plist_new_dict();
    plist_dict_set_item(badChildren, "WebBookmarkType", plist_new_string("WebBookmarkTypeList"));
    plist_dict_set_item(badChildren, "Children", plist_new_string("none"));
    // 18 characters of prefix and 8200 of filler make an address of 8218.
    plist_t longURL = leaf(("https://a.example/" + std::string(8'200, 'x')).c_str(), "t");
    struct Case {
        plist_t root;
        const char* failure;
    };
    // Except for the last two, the faulty node sits inside a valid folder, so the failure has to
    // come from walking the children. One bad node fails the whole read, while an unsuitable
    // address only drops its own leaf.
    const Case cases[] = {
        {folder({noTitles}), "Safari 书签标题格式已变化"},
        {folder({other}), "Safari 书签类型已变化，无法安全读取"},
        {folder({untyped}), "Safari 书签类型 格式已变化"},
        {badChildren, "Safari 书签文件夹格式已变化或超过记录上限"},
        {folder({longURL}), "Safari 书签网址 超过当前长度上限"},
        {plist_new_array(), "Safari 书签格式已变化"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(messageOf([&] { read(cases[i].root, "f" + std::to_string(i)); }), cases[i].failure) << i;
}

INSTANTIATE_TEST_SUITE_P(BinaryAndXml, SafariBookmarks, ::testing::Bool());

// Binary property lists made by hand: a chain of one-element arrays, or an array that holds itself.
std::string arrayChain(std::uint32_t count, bool selfReference) {
    // The parts follow in the order header, objects, offset table, trailer. For one array that
    // holds itself, the object starts at 8 and takes 5 bytes, the table starts at 13 and takes 4,
    // and the 32-byte trailer brings the total to 49.
    std::string out = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < count; ++i) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        if (i + 1 == count && !selfReference) {
            // An array marker carries its element count in the low four bits: A0 is empty and ends
            // the chain, A1 is followed by one reference.
            out += '\xA0';
            continue;
        }
        // References are object numbers, not byte offsets; the table below maps each number to its
        // place. All numbers are big-endian, hence the shifts from the highest byte down.
        std::uint32_t ref = selfReference ? i : i + 1;
        out += '\xA1';
        for (int b = 3; b >= 0; --b) out += static_cast<char>(ref >> (8 * b));
    }
    std::uint64_t table = out.size();
    for (auto o : offsets)
        for (int b = 3; b >= 0; --b) out += static_cast<char>(o >> (8 * b));
    std::string trailer(32, '\0');
    // Bytes 6 and 7 give the width of table entries and of references, both 4 here, matching the
    // loops above. Bytes 8 to 15 hold the object count and 24 to 31 the table's position; the
    // zeros between them make object 0 the root.
    trailer[6] = 4;
    trailer[7] = 4;
    for (int b = 0; b < 8; ++b) trailer[8 + b] = static_cast<char>(std::uint64_t(count) >> (56 - 8 * b));
    for (int b = 0; b < 8; ++b) trailer[24 + b] = static_cast<char>(table >> (56 - 8 * b));
    return out + trailer;
}

TEST_F(Safari, HostilePropertyListsFailCleanly) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The same depth as the binary chain, in XML. A parser that calls itself once per level could
    // exhaust its stack here, and that would end the test program instead of throwing.
    std::string xmlDeep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 100'000; ++i) xmlDeep += "<array>";
    for (int i = 0; i < 100'000; ++i) xmlDeep += "</array>";
    xmlDeep += "</plist>";
    const Case cases[] = {
        {"deep", arrayChain(100'000, false)},
        {"self", arrayChain(1, true)},
        {"xml", xmlDeep},
        {"garbage", "bplist00 and nothing sensible after it, long enough for a trailer..."},
    };
    for (const auto& c : cases) {
        fs::create_directories(file(c.name));
        std::ofstream(file(c.name) / "Bookmarks.plist", std::ios::binary) << c.bytes;
        // Only an exception counts as a pass, so an empty result for a damaged file would fail the
        // test.
        EXPECT_THROW(NativeLocalContentParser::bookmarks(file(c.name) / "Bookmarks.plist"), std::runtime_error) << c.name;
        // Web archives are property lists from outside too, and get the same check.
        std::ofstream(file(c.name) / "page.webarchive", std::ios::binary) << c.bytes;
        EXPECT_THROW(ExpandedDocumentParser::parse(file(c.name) / "page.webarchive"), std::runtime_error) << c.name;
    }
}

}  // namespace
}  // namespace murnvale
