// The Chrome, Edge and Firefox reader on History, Bookmarks and places.sqlite
// fixtures in the browsers' own layouts.
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "NativeTestSupport.h"
#include "murnvale/fileparsers/NativeBrowserParser.h"
#include "murnvale/fileparsers/NativeLocalContentParser.h"
#include "murnvale/fileparsers/NativeMessagesParser.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {
namespace {

using namespace testing::readerNames;

// Writes small Chromium and Firefox files, hands them to NativeBrowserParser and checks which
// entries survive, in what order, and with which titles, labels and item IDs. A fixture builder
// turns rows or JSON text into a file with the name the parser expects, and the test passes its
// path on with a source name. As that file name is fixed, a second History in the same test needs
// a folder of its own. The constant is the base time of the Chromium rows: 13,300,000,000 s less
// the 11,644,473,600 s between 1601 and 1970 leaves Unix second 1,655,526,400.
constexpr std::int64_t k2022 = 13'300'000'000'000'000;  // µs since 1601: 2022-06-18T04:26:40Z

// The builders return a path and not an open database: their FixtureDatabase or stream is gone
// before the parser reads the file.
class NativeBrowser : public testing::NativeReadTest {
protected:
    // The caller chooses the row ids because they come back in the item IDs: row 8 read as "edge"
    // must give "edge-history:8". Times are microseconds since 1601, and 0 stands for a page that
    // was never visited.
    fs::path chromiumHistory(const std::vector<std::tuple<std::int64_t, std::string, B, std::int64_t>>& urls,
                             const std::string& folder = "chrome") {
        fs::create_directories(file(folder));
        FixtureDatabase db(file(folder) / "History");
        db.exec("CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT,url LONGVARCHAR,title LONGVARCHAR,visit_count "
                "INTEGER DEFAULT 0 NOT NULL,typed_count INTEGER DEFAULT 0 NOT NULL,last_visit_time INTEGER NOT "
                "NULL,hidden INTEGER DEFAULT 0 NOT NULL)");
        // One transaction around the loop keeps SQLite from committing each insert by itself,
        // which counts for the 10,001-row history.
        db.exec("BEGIN");
        for (const auto& [id, url, title, time] : urls)
            db.run("INSERT INTO urls(id,url,title,last_visit_time) VALUES(?,?,?,?)", {id, url, title, time});
        db.exec("COMMIT");
        return db.path();
    }

    // Builds a fixed set of two usable visits and two usable bookmarks, each mixed with entries
    // the reader must drop. FirefoxVisitsThenBookmarks depends on these exact ids and times, so a
    // changed row here changes its expectations.
    fs::path places(const std::string& folder = "firefox") {
        fs::create_directories(file(folder));
        FixtureDatabase db(file(folder) / "places.sqlite");
        db.exec("CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, rev_host "
                "LONGVARCHAR, visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL, guid TEXT)");
        db.exec("CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, from_visit INTEGER, place_id INTEGER, "
                "visit_date INTEGER, visit_type INTEGER, session INTEGER)");
        db.exec("CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT NULL, parent "
                "INTEGER, position INTEGER, title LONGVARCHAR, keyword_id INTEGER, folder_type TEXT, dateAdded "
                "INTEGER, lastModified INTEGER, guid TEXT)");
        db.exec("INSERT INTO moz_places(id,url,title) VALUES(1,'https://mozilla.org/','Mozilla'),"
                "(2,'https://example.com/page','Example page'),(3,'place:sort=8',NULL)");
        // Visit times are microseconds since 1970, not 1601 as in Chromium. Visit 12 is the newest
        // but leads to the internal "place:" address, so it would head the result if the address
        // were not filtered out.
        db.exec("INSERT INTO moz_historyvisits(id,place_id,visit_date) VALUES(10,1,1714552200000000),"
                "(11,2,1714552300000000),(12,3,1714552400000000)");
        // Type 1 is a bookmark, 2 a folder and 3 a separator; fk points to moz_places.id. Bookmark
        // 21 has an empty title of its own, while 20 has one that differs from its place's title,
        // so both title choices are covered.
        db.exec("INSERT INTO moz_bookmarks(id,type,fk,title,dateAdded) VALUES(20,1,1,'My Mozilla',5),(21,1,2,'',6),"
                "(22,2,NULL,'Toolbar',7),(23,3,NULL,NULL,8)");
        return db.path();
    }

    // Writes the text exactly as given, so a test can also supply a malformed structure. The
    // temporary stream is closed at the end of its statement, which puts the whole text in the
    // file before the path is returned.
    fs::path bookmarks(const std::string& text, const std::string& folder = "chrome-bookmarks") {
        fs::create_directories(file(folder));
        std::ofstream(file(folder) / "Bookmarks", std::ios::binary) << text;
        return file(folder) / "Bookmarks";
    }
};

// An empty `id` leaves the key out altogether, which makes the parser supply an ID itself.
std::string urlNode(const std::string& name, const std::string& url, const std::string& id) {
    json::Value v{{"type", "url"}, {"name", name}, {"url", url}};
    if (!id.empty()) v["id"] = id;
    return json::dump(v);
}

TEST_F(NativeBrowser, ChromiumHistory) {
    std::string wide;
    for (int i = 0; i < 3'000; ++i) wide += "标";  // 9,000 bytes of three-byte characters
    // Times fall by one microsecond from row to row after the first, so newest-first order is
    // fully determined. Only rows 1, 8 and 9 may survive: the others have no visit time, white
    // space in the address, a scheme other than HTTP, or a user name before the host. Row 8 also
    // shows that an upper-case scheme is accepted.
    auto db = chromiumHistory({
        {1, "https://example.com/a", std::string("Example A"), k2022},
        {2, "https://example.com/never", std::string("never visited"), 0},
        {3, "https://exa mple.com/", std::string("space"), k2022 - 1},
        {4, "https://example.com/\ttab", std::string("tab"), k2022 - 2},
        {5, "https://example.com/\nline", std::string("line"), k2022 - 3},
        {6, "ftp://example.com/", std::string("scheme"), k2022 - 4},
        {7, "https://user@example.com/", std::string("user"), k2022 - 5},
        {8, "HTTP://Example.com/wide", wide, k2022 - 6},
        {9, "https://example.org/untitled", FixtureDatabase::Null{}, k2022 - 7},
    });
    auto chunks = NativeBrowserParser::parse(db, "edge");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].text, "标题：Example A\n网址：https://example.com/a\n访问时间：2022-06-18T04:26:40Z");
    EXPECT_EQ(chunks[0].locator.label, "Microsoft Edge 浏览历史 · 2022-06-18T04:26:40Z");
    EXPECT_EQ(chunks[0].locator.itemID, "edge-history:1");
    EXPECT_EQ(chunks[0].locator.kind, WorkContentKind::page);
    EXPECT_EQ(chunks[0].locator.originalURL->absoluteString(), "https://example.com/a");
    EXPECT_EQ(chunks[1].locator.itemID, "edge-history:8");
    EXPECT_EQ(chunks[1].text.find("标题：") == 0, true);
    // The 9,000-byte title is cut to 8,190 bytes, which is 2,730 whole characters of three bytes.
    // A cut at 8,192 would split a character and leave invalid UTF-8.
    EXPECT_EQ(chunks[1].text.substr(9, chunks[1].text.find('\n') - 9).size(), 8'190u);  // "标题：" is 9 bytes
    // Row 9 has a NULL title, so the host of its address takes the title's place.
    EXPECT_EQ(chunks[2].locator.title, "example.org");
    EXPECT_EQ(chunks[2].locator.itemID, "edge-history:9");

    // Less the 1601 offset, this time is Unix second 10,000,000,001. An out-of-range time fails
    // the whole read, whereas a time of 0 merely drops its row.
    auto late = chromiumHistory({{1, "https://example.com/", std::string("t"), 11'644'473'600'000'000 + 10'000'000'001'000'000}}, "late");
    EXPECT_EQ(messageOf([&] { NativeBrowserParser::parse(late, "chrome"); }), "浏览器访问时间无效");
    // With `false` the value counts from 1970, so the same number means Unix second 13,300,000,000
    // and is out of range. Zero is a valid time for this function, although the history reader
    // skips such rows.
    EXPECT_EQ(messageOf([&] { NativeBrowserParser::timestamp(k2022, false); }), "浏览器访问时间无效");
    EXPECT_EQ(NativeBrowserParser::timestamp(0, false), "1970-01-01T00:00:00Z");

    // The newest 10,000 of 10,001 visits, without failing.
    std::vector<std::tuple<std::int64_t, std::string, B, std::int64_t>> many;
    // Higher ids are newer here, so the one visit over the limit is id 1, the oldest, and the
    // result runs from 10001 down to 2.
    for (std::int64_t i = 1; i <= 10'001; ++i) many.emplace_back(i, "https://example.com/" + std::to_string(i), std::string("p"), k2022 + i);
    auto newest = NativeBrowserParser::parse(chromiumHistory(many, "many"), "chrome");
    ASSERT_EQ(newest.size(), 10'000u);
    EXPECT_EQ(newest.front().locator.itemID, "chrome-history:10001");
    EXPECT_EQ(newest.back().locator.itemID, "chrome-history:2");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(NativeBrowser, FirefoxVisitsThenBookmarks) {
    auto chunks = NativeBrowserParser::parse(places(), "firefox");
    ASSERT_EQ(chunks.size(), 4u);
    // Visits come first, newest first, and then the bookmarks: 21, added at 6, stands before 20,
    // added at 5.
    EXPECT_EQ(chunks[0].locator.itemID, "firefox-history:11");
    EXPECT_EQ(chunks[0].locator.label, "Firefox 浏览历史 · 2024-05-01T08:31:40Z");
    EXPECT_EQ(chunks[1].locator.itemID, "firefox-history:10");
    EXPECT_EQ(chunks[2].locator.itemID, "firefox-bookmark:21");
    EXPECT_EQ(chunks[2].locator.title, "Example page");  // the place's title when its own is empty
    EXPECT_EQ(chunks[2].locator.kind, WorkContentKind::bookmark);
    EXPECT_EQ(chunks[2].locator.label, "Firefox 书签");
    EXPECT_EQ(chunks[2].text, "标题：Example page\n网址：https://example.com/page");
    EXPECT_EQ(chunks[3].locator.title, "My Mozilla");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(NativeBrowser, ChromiumBookmarks) {
    std::string deep = urlNode("Deep", "https://deep.example/", "d");
    // Wraps `inner` in `levels` folders from the inside out; the outermost one serves as the root
    // itself when the result is placed directly under "roots".
    auto nest = [](std::string inner, int levels) {
        for (int i = 0; i < levels; ++i) inner = R"({"type":"folder","name":"f","children":[)" + inner + "]}";
        return inner;
    };
    std::string text = R"({"version":1,"roots":{"other":)" + nest(deep, 1) + R"(,"bookmark_bar":{"type":"folder","children":[)" +
                       urlNode("", "https://host.example/x", "") + "," + urlNode("Script", "javascript:alert(1)", "s") +
                       "," + urlNode("Named", "https://named.example/", "n1") + "]}}}";
    auto chunks = NativeBrowserParser::parse(bookmarks(text), "chrome");
    // Four addresses go in and three come out, because the "javascript:" one is dropped without
    // failing the read.
    ASSERT_EQ(chunks.size(), 3u);
    // "bookmark_bar" before "other", whatever the order in the file.
    EXPECT_EQ(chunks[0].locator.itemID, "chrome-bookmark:2");
    // This node has neither a name nor an id: the host becomes its title, and its ID ends in a
    // number instead of a stored id.
    EXPECT_EQ(chunks[0].locator.title, "host.example");
    EXPECT_EQ(chunks[0].locator.label, "Chrome 书签");
    EXPECT_EQ(chunks[1].locator.itemID, "chrome-bookmark:n1");
    EXPECT_EQ(chunks[2].locator.itemID, "chrome-bookmark:d");

    auto rooted = [&](const std::string& root) { return R"({"version":1,"roots":{"a":)" + root + "}}"; };
    // The root counts as a folder level: 32 folders around the bookmark are still read, and the
    // first case below fails with 33.
    EXPECT_EQ(NativeBrowserParser::parse(bookmarks(rooted(nest(deep, 32)), "depth32"), "chrome").size(), 1u);
    struct Case {
        std::string text;
        const char* failure;
    };
    // One unexpected node fails the whole file instead of being skipped. The version must be the
    // integer 1, so 1.0 is refused although it is numerically equal.
    const Case cases[] = {
        {rooted(nest(deep, 33)), "浏览器书签超过当前层级或目录上限"},
        {R"({"version":2,"roots":{}})", "浏览器书签结构已变化，暂时无法读取"},
        {R"({"version":1.0,"roots":{}})", "浏览器书签结构已变化，暂时无法读取"},
        {R"({"version":1,"roots":[]})", "浏览器书签结构已变化，暂时无法读取"},
        {R"({"version":1,"roots":{"a":[]}})", "浏览器书签根目录格式已变化"},
        {rooted(R"({"type":"separator"})"), "浏览器书签类型已变化，暂时无法读取"},
        {rooted(R"({"type":"folder","children":[1]})"), "浏览器书签文件夹格式已变化或超过当前上限"},
        {rooted(R"({"type":"folder"})"), "浏览器书签文件夹格式已变化或超过当前上限"},
        {rooted(R"({"name":"x"})"), "浏览器字段格式已变化或超过当前长度上限"},
        {rooted(R"({"type":"url","url":"https://a.example/\u0000"})"), "浏览器字段格式已变化或超过当前长度上限"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(messageOf([&] { NativeBrowserParser::parse(bookmarks(cases[i].text, "case" + std::to_string(i)), "edge"); }),
                  cases[i].failure)
            << i;
    // Nesting deeper than the JSON parser's limit is a parse error, before any walk.
    std::string tooDeep = std::string(600, '[') + std::string(600, ']');
    // The 33-folder case nests 69 JSON levels, an object and an array per folder plus three, and
    // still reaches the folder check. These 600 arrays stop in the JSON parser, hence the
    // different exception type.
    EXPECT_THROW(NativeBrowserParser::parse(bookmarks(R"({"version":1,"roots":{"a":)" + tooDeep + "}}", "deep"), "chrome"),
                 json::Error);
    // The text limit ends the read quietly with what fits.
    std::string children;
    const std::string longTitle(8'000, 't');
    for (int i = 0; i < 600; ++i) children += (i ? "," : "") + urlNode(longTitle, "https://e.example/" + std::to_string(i), "");
    auto capped = NativeBrowserParser::parse(
        bookmarks(rooted(R"({"type":"folder","children":[)" + children + "]}"), "capped"), "chrome");
    // Each chunk's text is about 8,040 bytes, so all 600 would need some 4.8 million. The bounds
    // require a cut after more than 500 chunks, or about 4 million bytes, without fixing the exact
    // count.
    EXPECT_GT(capped.size(), 500u);
    EXPECT_LT(capped.size(), 600u);
}

TEST_F(NativeBrowser, FilesAndSources) {
    struct Case {
        const char* name;
        const char* source;
        bool supported;
    };
    const Case cases[] = {
        {"History", "chrome", true},        {"Bookmarks", "edge", true},     {"places.sqlite", "firefox", true},
        {"History", "firefox", false},      {"places.sqlite", "chrome", false}, {"history", "chrome", false},
        {"History", "safari", false},       {"Bookmarks", "firefox", false},
    };
    // None of these files exists. The answer therefore comes from the name and the source alone,
    // and an unsupported pair must give the format message, not a file error. Names are
    // case-sensitive.
    for (const auto& c : cases) {
        EXPECT_EQ(NativeBrowserParser::supports(file(c.name), c.source), c.supported) << c.name << " " << c.source;
        if (!c.supported)
            EXPECT_EQ(messageOf([&] { NativeBrowserParser::parse(file(c.name), c.source); }), "浏览器来源文件格式不受支持");
    }
    fs::create_directories(file("chrome"));
    FixtureDatabase changed(file("chrome") / "History");
    // The table lacks last_visit_time, which the reader needs for its order and its time text.
    changed.exec("CREATE TABLE urls(id INTEGER PRIMARY KEY, url TEXT, title TEXT)");
    changed.close();
    EXPECT_EQ(messageOf([&] { NativeBrowserParser::parse(file("chrome") / "History", "chrome"); }),
              "浏览器数据库结构已变化，暂时无法读取");
}

// A pipe or device in place of a database is refused at once, before it is opened.
TEST_F(NativeBrowser, PipesAreRefusedAtOnce) {
    struct Case {
        const char* folder;
        const char* name;
        const char* source;
    };
    const Case cases[] = {{"m", "chat.db", "apple-messages"}, {"c", "History", "chrome"}, {"f", "places.sqlite", "firefox"}};
    for (const auto& c : cases) {
        fs::create_directories(file(c.folder));
        auto path = file(c.folder) / c.name;
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The
        // two seconds cover both calls, the reader itself and the common entry, which word their
        // refusals differently.
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(messageOf([&] {
                      if (std::string_view(c.source) == "apple-messages") NativeMessagesParser::parse(path);
                      else NativeBrowserParser::parse(path, c.source);
                  }),
                  "本地来源需要普通文件")
            << c.name;
        EXPECT_EQ(messageOf([&] { NativeLocalContentParser::parse(path, c.source); }), "本地来源需要普通文件，不支持符号链接");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
}

}  // namespace
}  // namespace murnvale
