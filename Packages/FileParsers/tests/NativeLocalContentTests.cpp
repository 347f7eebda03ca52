// The one entry for enhanced local sources: which files each source takes,
// the per-file limits over every reader, and murnvale-parse --source.
#include <fstream>

#include "NativeTestSupport.h"
#include "ToolRunSupport.h"
#include "murnvale/fileparsers/NativeLocalContentParser.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using Run = testing::ToolRun;
using testing::FixtureDatabase;
using testing::messageOf;

// Exercises the entry from the outside in: first names with no file behind them, then a real
// database, an overlong mail message and a link, and last the command-line tool. The tool's output
// is compared with lines built from a direct parse() call in this process, so the two routes must
// agree on content and order. The class adds nothing to its base; it gives the tests a suite name
// and the scratch folder behind file() and folder_.
class NativeLocalContent : public testing::NativeReadTest {};

TEST_F(NativeLocalContent, WhichFilesEachSourceTakes) {
    struct Case {
        const char* name;
        const char* source;
        bool supported;
    };
    // Database and bookmark names must match exactly, including case, and a "-wal" companion is
    // not a source in itself. Mail is matched by its extension in either case, but a
    // ".partial.emlx" name is refused however it is written.
    const Case cases[] = {
        {"Bookmarks.plist", "safari", true},  {"History.db", "safari", true},
        {"bookmarks.plist", "safari", false}, {"history.db", "safari", false},
        {"History.db-wal", "safari", false},  {"1234.emlx", "apple-mail", true},
        {"1234.EMLX", "apple-mail", true},    {"1234.partial.emlx", "apple-mail", false},
        {"1234.Partial.EMLX", "apple-mail", false}, {"chat.db", "apple-messages", true},
        {"chat.db", "apple-notes", false},    {"NoteStore.sqlite", "apple-notes", true},
        {"notestore.sqlite", "apple-notes", false}, {"History", "chrome", true},
        {"Bookmarks", "edge", true},          {"places.sqlite", "firefox", true},
        {"places.sqlite", "chrome", false},   {"History", "desktop", false},
        {"chat.db", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NativeLocalContentParser::supports(file(c.name), c.source), c.supported) << c.name << " " << c.source;
        if (!c.supported)
            EXPECT_EQ(messageOf([&] { NativeLocalContentParser::parse(file(c.name), c.source); }),
                      "本地来源文件格式不受支持");
    }
    EXPECT_EQ(NativeLocalContentParser::version, "native-local-v2");
    // The pair is supported but chat.db does not exist, so the callback must be asked before the
    // absent file can cause an error of its own.
    EXPECT_THROW(NativeLocalContentParser::parse(file("chat.db"), "apple-messages", [] { return true; }),
                 OperationCancelled);
}

TEST_F(NativeLocalContent, DispatchAndPerFileLimit) {
    // Each reader is reached through the entry with the same result.
    fs::create_directories(file("notes"));
    FixtureDatabase db(file("notes") / "places.sqlite");
    // These tables hold only a handful of columns, which shows that the reader does not depend on
    // the rest of Firefox's layout. moz_bookmarks stays empty, so the single visit is the only
    // chunk.
    db.exec("CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR)");
    db.exec("CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, place_id INTEGER, visit_date INTEGER)");
    db.exec("CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER, title LONGVARCHAR, "
            "dateAdded INTEGER)");
    db.exec("INSERT INTO moz_places VALUES(1,'https://mozilla.org/','Mozilla')");
    db.exec("INSERT INTO moz_historyvisits VALUES(1,1,1714552200000000)");
    db.close();
    auto chunks = NativeLocalContentParser::parse(db.path(), "firefox");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].locator.itemID, "firefox-history:1");

    // A reader that answers more than 10,000 chunks fails the whole file: a Mail
    // message whose 4 MB body cuts into over ten thousand chunks.
    std::string message = "From: a@example.com\nSubject: long\n\n";
    while (message.size() + 400 < 4'194'304) message += std::string(399, 'w') + "\n";
    // An emlx file starts with a line giving the message's length in bytes. The loop adds 10,485
    // lines of 400 bytes to the 35-byte header, so the length is 4,194,035, just under 4 MiB.
    std::ofstream(file("long.emlx"), std::ios::binary) << message.size() << "\n" << message;
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::parse(file("long.emlx"), "apple-mail"); }),
              "本地来源超过当前记录或文本上限");
    // A link in place of the file is refused before any reader runs.
    fs::create_symlink(db.path(), file("notes") / "chat.db");
    // The link's target is a readable regular file and the name fits the source, so only the link
    // itself can be the reason for the refusal.
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::parse(file("notes") / "chat.db", "apple-messages"); }),
              "本地来源需要普通文件，不支持符号链接");
}

// Both runs in the test below write to the same two file names, so the first run's output is
// compared before the second starts.
Run parseTool(const std::vector<std::string>& arguments, const fs::path& scratch) {
    std::vector<std::string> args{MURNVALE_PARSE_TOOL};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return testing::runTool(std::move(args), scratch / "tool.out", scratch / "tool.err");
}

TEST_F(NativeLocalContent, ParseToolRoutesThroughTheEntry) {
    fs::create_directories(file("chrome"));
    FixtureDatabase db(file("chrome") / "History");
    db.exec("CREATE TABLE urls(id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, last_visit_time INTEGER)");
    // The two visits differ by one microsecond within the same second, so their order depends on
    // the full stored time and not on the displayed one.
    db.exec("INSERT INTO urls VALUES(1,'https://example.com/','Example',13300000000000000),"
            "(2,'https://example.org/','Other',13300000000000001)");
    db.close();
    auto run = parseTool({"--source", "chrome", db.path().string()}, folder_);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string expected;
    for (const auto& chunk : NativeLocalContentParser::parse(db.path(), "chrome")) {
        // The tool prints one JSON object per line: the chunk's locator with its text added under
        // "text".
        json::Value line = json::toValue(chunk.locator);
        line["text"] = chunk.text;
        expected += json::dump(line) + "\n";
    }
    EXPECT_EQ(run.out, expected);
    // The same file under the wrong source must end with status 1 and only the plain message on
    // stderr.
    auto refused = parseTool({"--source", "firefox", db.path().string()}, folder_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "本地来源文件格式不受支持\n");
}

}  // namespace
}  // namespace murnvale
