// The Messages reader on chat.db fixtures built with the engine in Messages'
// own layout ("ROWID" columns declared, typedstream bodies).
#include <map>

#include "NativeTestSupport.h"
#include "murnvale/fileparsers/NativeMessagesParser.h"

namespace murnvale {
namespace {

using namespace testing::readerNames;

// A literal with its embedded NULs, without the terminator.
template <std::size_t N>
std::string bytes(const char (&s)[N]) {
    // N counts the NUL that ends the literal, so N - 1 is the written length. Building from the
    // pointer alone would stop at the first \x00 inside a fixture.
    return std::string(s, N - 1);
}

// 0x0B is 11, the length of "streamtyped". The archive marks its names this way below too: 0x12
// for the 18 letters of NSAttributedString, 0x08 for NSObject, 0x0C for NSDictionary.
const std::string kHeader = std::string("\x04\x0B", 2) + "streamtyped";
// The length of the text follows directly after the closing 0x2B, so callers append the length
// bytes and then the text with nothing between them.
const std::string kMarker1 = bytes("NSString\x01\x94\x84\x01\x2B");

// An archived attributed string holding `text` (lengths below 0x80), as Messages stores it.
std::string typedstream(const std::string& text, bool terminated = true) {
    std::string out = kHeader + bytes("\x81\xE8\x03\x84\x01\x40\x84\x84\x84\x12NSAttributedString\x00\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84");
    out += kMarker1;
    // One byte holds the length, so "Hello" gives 0x05. From 0x80 on a longer form is needed: the
    // tests below write 0x81 before a two-byte length and 0x82 before a four-byte one.
    out += static_cast<char>(text.size());
    out += text;
    // Without the 0x86 the text runs straight into the 0x84 of the trailing data, which the reader
    // has to reject instead of returning the text.
    if (terminated) out += '\x86';
    // More archive data follows the text, so its end has to come from the stored length and not
    // from the end of the blob.
    out += bytes("\x84\x02iI\x01\x05\x92\x84\x84\x84\x0CNSDictionary");
    return out;
}

// One row of the message table plus its join rows. The text, body and date members accept
// different storage classes, which lets a case store Null, or a string where the date belongs.
struct Message {
    std::int64_t id;
    B text;
    B body;
    B date;
    std::int64_t fromMe = 0;
    std::int64_t handle = 0;
    // One join row is written per entry. An empty list leaves the message in no chat, and two
    // entries make the parser return the same message twice, once per chat.
    std::vector<std::int64_t> chats;
};

class NativeMessages : public testing::NativeReadTest {
protected:
    // Builds the four tables and the rows, then returns the path. The file name is fixed because
    // the parser checks it, so a test that needs several databases passes different folders. With
    // withBody false the attributedBody column is missing altogether, not just NULL.
    fs::path chatDB(const std::vector<Message>& messages, bool withBody = true, const std::string& folder = "db") {
        fs::create_directories(file(folder));
        FixtureDatabase db(file(folder) / "chat.db");
        db.exec(std::string("CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT, "
                            "handle_id INTEGER DEFAULT 0, ") +
                (withBody ? "attributedBody BLOB, " : "") + "date INTEGER, is_from_me INTEGER DEFAULT 0)");
        db.exec("CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, service TEXT)");
        db.exec("CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, chat_identifier TEXT, "
                "display_name TEXT)");
        db.exec("CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, "
                "message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0, "
                "PRIMARY KEY (chat_id, message_id))");
        // Messages default to handle 0, which matches neither row, so an incoming message without
        // a handle has an unknown sender.
        db.exec("INSERT INTO handle VALUES(1,'+15550001','iMessage'),(2,'alice@example.com','iMessage')");
        // The four chats cover the fallback for titles: chat 3 has a display name, chat 5 just an
        // identifier, chat 6 neither, and chat 9 an empty identifier that must count as missing.
        db.exec("INSERT INTO chat VALUES(3,'g3','chat3','家庭群'),(5,'g5','+15550001',NULL),(6,'g6',NULL,NULL),"
                "(9,'g9','',NULL)");
        db.exec("BEGIN");
        for (const auto& m : messages) {
            // The INSERT has to leave the column out as well, since SQLite refuses to prepare a
            // statement that names a column the table lacks.
            if (withBody)
                db.run("INSERT INTO message(ROWID,text,attributedBody,date,is_from_me,handle_id) VALUES(?,?,?,?,?,?)",
                       {m.id, m.text, m.body, m.date, m.fromMe, m.handle});
            else
                db.run("INSERT INTO message(ROWID,text,date,is_from_me,handle_id) VALUES(?,?,?,?,?)",
                       {m.id, m.text, m.date, m.fromMe, m.handle});
            for (auto chat : m.chats) db.run("INSERT INTO chat_message_join(chat_id,message_id) VALUES(?,?)", {chat, m.id});
        }
        db.exec("COMMIT");
        return db.path();
    }
};

TEST_F(NativeMessages, ItemsAuthorsTitlesAndTimes) {
    // Seconds since 2001-01-01 UTC. Adding 978,307,200 gives the Unix time 1,678,307,200, which is
    // 2023-03-08T20:26:40Z.
    const std::int64_t base = 700'000'000;
    // Six messages give six chunks, but not one to one. Message 7 is in two chats and counts
    // twice; message 11 holds just U+FFFC and white space and yields none. Message 9 has empty
    // text and falls back to its archive, while 10 and 11 have text, so their unreadable bodies
    // must not cause a failure.
    auto db = chatDB({
        {7, std::string("Hello there"), FixtureDatabase::Null{}, base + 9, 0, 1, {3, 5}},
        {8, FixtureDatabase::Null{}, FixtureDatabase::Blob{typedstream("from the archive")}, base + 8, 1, 0, {}},
        {9, std::string(""), FixtureDatabase::Blob{typedstream("empty text")}, base + 7, 0, 2, {6}},
        {10, std::string("text wins"), FixtureDatabase::Blob{"not an archive"}, base + 6, 0, 0, {9}},
        {11, std::string(" \xEF\xBF\xBC \n"), FixtureDatabase::Blob{"not an archive"}, base + 5, 0, 1, {3}},
        {12, std::string("nanoseconds"), FixtureDatabase::Null{}, std::int64_t{700'000'000'000'000'000}, 0, 0, {6}},
    });
    auto chunks = NativeMessagesParser::parse(db);
    ASSERT_EQ(chunks.size(), 6u);
    struct Expect {
        const char* item;
        const char* thread;
        const char* author;
        const char* title;
        const char* text;
    };
    // The title falls back from display name to chat identifier to the sender's id to a fixed
    // text. Chat 6 shows the last two steps: message 9 has a known sender and takes that address,
    // message 12 has none.
    const Expect expected[] = {
        {"messages:7:3", "messages-chat:3", "+15550001", "家庭群", "Hello there"},
        {"messages:7:5", "messages-chat:5", "+15550001", "+15550001", "Hello there"},
        {"messages:8:unassigned", "messages-chat:unassigned", "我", "信息对话", "from the archive"},
        {"messages:9:6", "messages-chat:6", "alice@example.com", "alice@example.com", "empty text"},
        {"messages:10:9", "messages-chat:9", "未知发送者", "信息对话", "text wins"},
        {"messages:12:6", "messages-chat:6", "未知发送者", "信息对话", "nanoseconds"},
    };
    // Looking chunks up by item id leaves the order out of this check. With six chunks and six
    // distinct expected ids, finding them all also rules out extra items.
    std::map<std::string, ParsedChunk> byItem;
    for (const auto& c : chunks) byItem.emplace(*c.locator.itemID, c);
    for (const auto& e : expected) {
        ASSERT_TRUE(byItem.count(e.item)) << e.item;
        const auto& c = byItem.at(e.item);
        EXPECT_EQ(c.locator.threadID, e.thread);
        EXPECT_EQ(c.locator.author, e.author);
        EXPECT_EQ(c.locator.title, e.title);
        EXPECT_EQ(c.locator.kind, WorkContentKind::message);
        EXPECT_NE(c.text.find(std::string("\n") + e.text), std::string::npos) << c.text;
    }
    // The raw nanosecond value sorts first; 7×10^17 ns is the instant of 700,000,000 s.
    EXPECT_EQ(chunks[0].text, "对话：信息对话\n发送者：未知发送者\n时间：2023-03-08T20:26:40Z\nnanoseconds\n");
    EXPECT_EQ(chunks[0].locator.label, "信息 · 2023-03-08T20:26:40Z · 行 1–4");
    // Both chunks of message 7 share one date, so their order is left open: the title is taken
    // from the chunk itself and the rest is compared in full.
    EXPECT_EQ(chunks[1].text,
              "对话：" + *chunks[1].locator.title + "\n发送者：+15550001\n时间：2023-03-08T20:26:49Z\nHello there\n");
    // Newest first puts message 10 (base + 6) last, because message 11 (base + 5) yields no chunk.
    EXPECT_EQ(chunks[5].locator.itemID, "messages:10:9");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(NativeMessages, FailuresOfOneRowFailTheCall) {
    std::string big(131'072, 'a');
    // Writes the four-byte length form. The length is a separate argument and must match the text.
    // The 20 filler bytes before the marker mean that it has to be searched for, not expected at a
    // fixed offset.
    auto archive = [](std::uint32_t length, const std::string& text) {
        std::string out = kHeader + std::string(20, '\x11') + kMarker1 + '\x82';
        // Lowest byte first: 131,073 is 0x00020001 and is written as 01 00 02 00.
        for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
        return out + text + '\x86';
    };
    struct Case {
        Message message;
        const char* failure;  // nullptr: succeeds
    };
    // In order: a sender flag other than 0 or 1, a date out of range, a date that stays text
    // because "soon" cannot become an INTEGER, an unterminated body, a body without its first
    // header byte, and a body one byte over the field limit. The last case sits exactly on the
    // limit of 131,072 bytes and must succeed.
    const Case cases[] = {
        {{1, std::string("x"), FixtureDatabase::Null{}, std::int64_t{1}, 2}, "信息数据库消息字段格式已变化"},
        {{1, std::string("x"), FixtureDatabase::Null{}, std::int64_t{100'000'000'000}}, "信息消息日期无效"},
        {{1, std::string("x"), FixtureDatabase::Null{}, std::string("soon")}, "信息数据库消息字段格式已变化"},
        {{1, FixtureDatabase::Null{}, FixtureDatabase::Blob{typedstream("Hello", false)}, std::int64_t{1}},
         "信息消息正文的归档格式尚不受支持"},
        {{1, FixtureDatabase::Null{}, FixtureDatabase::Blob{typedstream("Hello").substr(1)}, std::int64_t{1}},
         "信息消息正文的归档格式尚不受支持"},
        {{1, FixtureDatabase::Null{}, FixtureDatabase::Blob{archive(131'073, big + "a")}, std::int64_t{1}},
         "信息消息正文超过字段上限"},
        {{1, FixtureDatabase::Null{}, FixtureDatabase::Blob{archive(131'072, big)}, std::int64_t{1}}, nullptr},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto db = chatDB({cases[i].message}, true, "case" + std::to_string(i));
        if (cases[i].failure)
            EXPECT_EQ(messageOf([&] { NativeMessagesParser::parse(db); }), cases[i].failure) << i;
        else
            EXPECT_FALSE(NativeMessagesParser::parse(db).empty()) << i;
    }
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(NativeMessages, ArchivedBodyScanner) {
    EXPECT_EQ(NativeMessagesParser::plainAttributedBody(typedstream("Hello")), "Hello");
    EXPECT_EQ(NativeMessagesParser::plainAttributedBody(typedstream("Hello", false)), std::nullopt);
    // Here the data ends right after the text, so the check for 0x86 must not read past the end of
    // the input.
    EXPECT_EQ(NativeMessagesParser::plainAttributedBody(kHeader + kMarker1 + '\x05' + "Hello"), std::nullopt);
    // A second form of the marker, with the NSObject superclass spelled out. The length that
    // follows is in the two-byte form, 03 00 for 3.
    std::string marker3 = bytes("NSString\x01\x84\x84\x08NSObject\x00\x85\x84\x01\x2B");
    EXPECT_EQ(NativeMessagesParser::plainAttributedBody(kHeader + marker3 + bytes("\x81\x03\x00") + "abc\x86"),
              "abc");
    // The literal is split after \x03 because a hex escape takes in every hex digit that follows,
    // and the letter a is one. The NUL inside the text makes the body unreadable.
    EXPECT_EQ(NativeMessagesParser::plainAttributedBody(kHeader + kMarker1 + bytes("\x03" "a\0b\x86")),
              std::nullopt);
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text is
    // invalid.
    EXPECT_EQ(NativeMessagesParser::plainAttributedBody(kHeader + kMarker1 + "\x03\xC3\x28z\x86"), std::nullopt);
    // A cancelled scan throws. Returning nullopt would look the same as an unsupported archive.
    EXPECT_THROW(NativeMessagesParser::plainAttributedBody(typedstream("Hello"), [] { return true; }), OperationCancelled);
}

TEST_F(NativeMessages, SchemaVersionsAndNames) {
    auto plain = chatDB({{1, std::string("only text"), FixtureDatabase::Null{}, std::int64_t{1}}}, false);
    ASSERT_EQ(NativeMessagesParser::parse(plain).size(), 1u);
    EXPECT_FALSE(NativeMessagesParser::supports(file("chat.DB")));
    // No such file is created here, so the name has to be refused before the parser tries to open
    // anything. The comparison respects letter case.
    EXPECT_EQ(messageOf([&] { NativeMessagesParser::parse(file("Chat.db")); }), "信息来源需要 chat.db");
    {
        // This path already holds the database made above, and both blocks create the message
        // table again, so they rely on the fixture starting from an empty file. The table here
        // lacks handle_id as well as attributedBody; a missing attributedBody was accepted above.
        FixtureDatabase db(file("db") / "chat.db");
        db.exec("CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER, is_from_me INTEGER)");
        db.exec("CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT)");
        db.exec("CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, display_name TEXT, chat_identifier TEXT)");
        db.exec("CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER)");
    }
    EXPECT_EQ(messageOf([&] { NativeMessagesParser::parse(file("db") / "chat.db"); }),
              "信息数据库结构不受支持，无法读取消息正文");
    {
        // The message table now has handle_id, but the other three tables do not exist, so the
        // failure moves on to the missing table.
        FixtureDatabase db(file("db") / "chat.db");
        db.exec("CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER, is_from_me INTEGER, "
                "handle_id INTEGER)");
    }
    EXPECT_EQ(messageOf([&] { NativeMessagesParser::parse(file("db") / "chat.db"); }),
              "本地数据库表结构不受支持（缺少表或表为视图）");
    EXPECT_EQ(leftovers(), 0u);
}

// 10,000 one-chunk messages, made in one statement; `first` is the text of message 1.
class NativeMessagesLimits : public NativeMessages {
protected:
    // Takes an empty schema from chatDB and fills it through a second connection. No join rows are
    // written, so each message lands in the unassigned chat and gives one chunk when its text is
    // short.
    fs::path many(const std::string& folder, const std::string& first, int textBytes) {
        auto path = chatDB({}, true, folder);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // The recursion adds i+1 while i is below 10,000, so the last row is 10,000.
        // hex(zeroblob(n)) gives 2n zeros, which substr cuts to n characters: with 900, message 2
        // is "m2" and 900 zeros.
        std::string sql = "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<10000) "
                          "INSERT INTO message(ROWID,text,date) SELECT i,CASE WHEN i=1 THEN ?1 ELSE 'm'||i||"
                          "substr(hex(zeroblob(?2)),1,?2) END,i FROM s";
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, first.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, textBytes);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        // The statement must be finalized first; sqlite3_close refuses to close a connection that
        // still has one.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return path;
    }
};

TEST_F(NativeMessagesLimits, TenThousandChunksAndOneMore) {
    EXPECT_EQ(NativeMessagesParser::parse(many("exact", "m1", 0)).size(), 10'000u);
    // One message of two chunks makes 10,001.
    std::string twoChunks;
    // 30 lines of 31 characters make 930, more than one chunk holds. The other 9,999 messages add
    // one chunk each, so the total is 10,001.
    for (int line = 0; line < 30; ++line) twoChunks += std::string(30, 'x') + "\n";
    EXPECT_EQ(messageOf([&] { NativeMessagesParser::parse(many("over", twoChunks, 0)); }),
              "信息来源超过当前文本片段上限");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(NativeMessagesLimits, RowsOverEightMegabytes) {
    // 10,000 rows of 900 bytes each pass 8 MiB inside the query.
    EXPECT_EQ(messageOf([&] { NativeMessagesParser::parse(many("bytes", "m1", 900)); }),
              "本地数据库结果超过 8 MB 上限");
    EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace murnvale
