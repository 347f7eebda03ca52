// The Notes reader on NoteStore.sqlite fixtures whose bodies are gzip
// members of protobuf messages, written here with zlib and a tiny protobuf writer.
#include <zlib.h>

#include "NativeTestSupport.h"
#include "murnvale/fileparsers/NativeNotesParser.h"

namespace murnvale {
namespace {

using namespace testing::readerNames;

// Writes seven bits per byte, lowest first, and sets the high bit while more follow: 300 becomes
// AC 02. The loop body runs before the test, so 0 still gives one byte.
std::string varint(std::uint64_t v) {
    std::string out;
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        out += static_cast<char>(v ? b | 0x80 : b);
    } while (v);
    return out;
}
// The key is the field number shifted by three bits plus wire type 2, so field 2 has the key 0x12
// and lengthField(2, "x") is 12 01 78.
std::string lengthField(int number, const std::string& bytes) {
    return varint(std::uint64_t(number) << 3 | 2) + varint(bytes.size()) + bytes;
}
// Wire type 0 adds nothing to the key: varintField(1, 0) is the two bytes 08 00.
std::string varintField(int number, std::uint64_t v) { return varint(std::uint64_t(number) << 3) + varint(v); }

// A note document as Notes stores it: document (2) → note (3) → text (2), among other fields.
std::string noteMessage(const std::string& text) {
    // Fields 1 and 5 surround the text, so a reader has to step over fields of both wire types to
    // reach it and carry on after it.
    std::string note = varintField(1, 7) + lengthField(2, text) + lengthField(5, "attribute runs");
    std::string document = varintField(1, 0) + varintField(2, 0) + lengthField(3, note);
    return varintField(1, 0) + lengthField(2, document);
}

// Compresses in a single call, which works because the output buffer is sized for the worst case
// beforehand.
std::string gzip(const std::string& bytes) {
    z_stream s{};
    // 31 is the largest window, 15, plus 16, which tells zlib to write a gzip header and trailer
    // instead of its own.
    deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, bytes.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s.avail_in = static_cast<uInt>(bytes.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    // Cuts the buffer to the bytes really written; otherwise the zero padding would become part of
    // the stored body.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// The defaults describe a note that is unlocked, not deleted and not encrypted, so a case spells
// out just the members that should get it skipped.
struct Note {
    std::int64_t id;
    B title;
    B body;
    B modified;
    B locked = std::int64_t{0};
    B deleted = std::int64_t{0};
    B wrappedKey = FixtureDatabase::Null{};
    B tag = FixtureDatabase::Null{};
};

class NativeNotes : public testing::NativeReadTest {
protected:
    // The deletion and title flags leave out a whole column, in the table and in the INSERT alike.
    // The type of the title column can be changed because it decides how SQLite stores a number
    // put there.
    fs::path noteStore(const std::vector<Note>& notes, const std::string& folder = "db", bool deletion = true,
                       bool title = true, const std::string& titleType = "VARCHAR") {
        fs::create_directories(file(folder));
        FixtureDatabase db(file(folder) / "NoteStore.sqlite");
        db.exec(std::string("CREATE TABLE ZICCLOUDSYNCINGOBJECT (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ") +
                (title ? "ZTITLE1 " + titleType + ", " : "") + "ZISPASSWORDPROTECTED INTEGER, " +
                (deletion ? "ZMARKEDFORDELETION INTEGER, " : "") +
                "ZMODIFICATIONDATE1 TIMESTAMP, ZCRYPTOWRAPPEDKEY BLOB, ZENCRYPTEDVALUESJSON BLOB, "
                "ZUNAPPLIEDENCRYPTEDRECORDDATA BLOB)");
        db.exec("CREATE TABLE ZICNOTEDATA (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZNOTE INTEGER, ZDATA BLOB, "
                "ZCRYPTOINITIALIZATIONVECTOR BLOB, ZCRYPTOTAG BLOB)");
        db.exec("BEGIN");
        for (const auto& n : notes) {
            // Column names and values are built separately, so both must follow the same order and
            // the same two conditions, or values land in the wrong columns.
            std::string columns = std::string("Z_PK,") + (title ? "ZTITLE1," : "") +
                                  "ZISPASSWORDPROTECTED," + (deletion ? "ZMARKEDFORDELETION," : "") +
                                  "ZMODIFICATIONDATE1,ZCRYPTOWRAPPEDKEY";
            std::vector<B> values{n.id};
            if (title) values.push_back(n.title);
            values.push_back(n.locked);
            if (deletion) values.push_back(n.deleted);
            values.push_back(n.modified);
            values.push_back(n.wrappedKey);
            // Starts as a string of commas and puts a question mark at every even position: three
            // values give 5 characters, "?,?,?".
            std::string marks(values.size() * 2 - 1, ',');
            for (std::size_t i = 0; i < marks.size(); i += 2) marks[i] = '?';
            db.run("INSERT INTO ZICCLOUDSYNCINGOBJECT(" + columns + ") VALUES(" + marks + ")", values);
            // The data row's own key is shifted by 1000, so it differs from the note it belongs
            // to. A join on Z_PK instead of ZNOTE would find no body.
            db.run("INSERT INTO ZICNOTEDATA(Z_PK,ZNOTE,ZDATA,ZCRYPTOTAG) VALUES(?,?,?,?)", {n.id + 1000, n.id, n.body, n.tag});
        }
        db.exec("COMMIT");
        return db.path();
    }
};

B body(const std::string& text) { return FixtureDatabase::Blob{gzip(noteMessage(text))}; }

TEST_F(NativeNotes, ReadsOnlyUnlockedUndeletedUnencryptedNotes) {
    // Seconds since 2001: adding 978,307,200 gives the Unix time 1,714,552,200. A TIMESTAMP column
    // has numeric affinity, so SQLite stores this whole number as an integer although it is bound
    // as a double.
    const double t = 736'245'000.0;  // 2024-05-01T08:30:00Z
    // Notes 1 to 3 are returned. A NULL lock flag counts as unlocked (2), and a title that is
    // blank or a blob is replaced (2, 3). Note 4 has no text left after trimming, 5 to 8 are
    // locked, deleted or encrypted, and 9 has no body. Notes 5 to 9 are the newest, so one that
    // slipped through would come first.
    auto db = noteStore({
        {1, std::string("  Groceries \n"), body("milk\neggs"), t + 5},
        {2, std::string(" "), body("untitled body"), t + 4, FixtureDatabase::Null{}},
        {3, FixtureDatabase::Blob{"\x01"}, body("blob title"), t + 3},
        {4, std::string("only marks"), body("\xEF\xBF\xBC \xEF\xBF\xBC\n"), t + 2},
        {5, std::string("locked"), body("secret"), t + 9, std::int64_t{1}},
        {6, std::string("deleted"), body("gone"), t + 9, std::int64_t{0}, std::int64_t{1}},
        {7, std::string("encrypted"), body("sealed"), t + 9, std::int64_t{0}, std::int64_t{0},
         FixtureDatabase::Blob{"key"}},
        {8, std::string("tagged"), body("sealed"), t + 9, std::int64_t{0}, std::int64_t{0}, FixtureDatabase::Null{},
         FixtureDatabase::Blob{"tag"}},
        {9, std::string("no body"), FixtureDatabase::Null{}, t + 9},
    });
    auto chunks = NativeNotesParser::parse(db);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].text, "标题：Groceries\n修改时间：2024-05-01T08:30:05Z\nmilk\neggs\n");
    EXPECT_EQ(chunks[0].locator.label, "备忘录 · 2024-05-01T08:30:05Z · 行 1–4");
    EXPECT_EQ(chunks[0].locator.itemID, "apple-note:1");
    EXPECT_EQ(chunks[0].locator.title, "Groceries");
    EXPECT_EQ(chunks[0].locator.kind, WorkContentKind::page);
    EXPECT_EQ(chunks[1].locator.title, "未命名备忘录");
    EXPECT_EQ(chunks[2].locator.title, "未命名备忘录");
    EXPECT_EQ(chunks[2].locator.itemID, "apple-note:3");
    // Notes declares the title VARCHAR, which turns numbers into text; a store that keeps one as a number.
    auto numeric = noteStore({{1, std::int64_t{42}, body("numeric title"), t}}, "numeric", true, true, "INTEGER");
    // An INTEGER column keeps 42 as a number, and a title that is not text is treated like a
    // missing one.
    EXPECT_EQ(NativeNotesParser::parse(numeric).at(0).locator.title, "未命名备忘录");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(NativeNotes, SchemaVersions) {
    // The deletion column is optional and the note is still read. The title column below is
    // required, and without it the whole store is refused.
    auto without = noteStore({{1, std::string("a"), body("kept"), 1.0}}, "no-deletion", false);
    EXPECT_EQ(NativeNotesParser::parse(without).size(), 1u);
    auto untitled = noteStore({{1, std::string("a"), body("kept"), 1.0}}, "no-title", true, false);
    EXPECT_EQ(messageOf([&] { NativeNotesParser::parse(untitled); }), "备忘录数据库结构不受支持，无法读取未锁定笔记");
    EXPECT_EQ(messageOf([&] { NativeNotesParser::parse(file("NoteStore.sqlite-wal")); }),
              "备忘录来源需要 NoteStore.sqlite");
    // 100,000,000,000 seconds lies more than 3,000 years after 2001. The parser reports the field
    // as invalid instead of printing such a date.
    auto late = noteStore({{1, std::string("a"), body("x"), 100'000'000'000.0}}, "late");
    EXPECT_EQ(messageOf([&] { NativeNotesParser::parse(late); }), "备忘录笔记字段格式已变化");
    auto broken = noteStore({{1, std::string("a"), FixtureDatabase::Blob{"not gzip at all, long enough"}, 1.0}}, "broken");
    EXPECT_EQ(messageOf([&] { NativeNotesParser::parse(broken); }), "备忘录正文压缩格式不受支持");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(NativeNotes, BodyFormats) {
    std::string good = gzip(noteMessage("hello"));
    // Zeros compress to a small fraction of their size, so the limit has to be applied to the
    // output while it grows. 4,194,304 bytes is allowed and one more is not.
    std::string exact = gzip(std::string(4'194'304, '\0'));
    std::string over = gzip(std::string(4'194'305, '\0'));
    EXPECT_EQ(NativeNotesParser::inflateBody(exact).size(), 4'194'304u);
    struct Case {
        std::string body;
        const char* failure;
    };
    // Half a stream is damaged data, and a second gzip member is refused, not appended. 17 bytes
    // is less than the 10-byte header and 8-byte trailer of a gzip member. The last case names
    // compression method 7, where gzip uses 8.
    const Case inflation[] = {
        {good.substr(0, good.size() / 2 + 4), "备忘录正文压缩数据损坏"},
        {good + good, "备忘录正文包含额外压缩流，不受支持"},
        {over, "备忘录正文解压后超过 4 MB 上限"},
        {good.substr(0, 17), "备忘录正文压缩格式不受支持"},
        {"\x1F\x8B\x07" + good.substr(3), "备忘录正文压缩格式不受支持"},
    };
    for (const auto& c : inflation)
        EXPECT_EQ(messageOf([&] { NativeNotesParser::inflateBody(c.body); }), c.failure) << c.failure;

    EXPECT_EQ(NativeNotesParser::noteText(noteMessage("hello")), "hello");
    std::string document = lengthField(3, lengthField(2, "x"));
    // The short cases each break one rule: 0x08 has no value after it, 0x00 means field number 0,
    // 0x0B opens a group, and 12 05 promises five bytes where two follow. Nine bytes of 0xFF fill
    // 63 bits, so a tenth byte of 02 no longer fits in 64. 0x09 needs eight bytes and has seven.
    const Case protobuf[] = {
        {lengthField(2, document) + lengthField(2, document), "备忘录正文 protobuf 包含重复正文"},
        {varintField(2, 5), "备忘录正文 protobuf 缺少可读取正文"},
        {"", "备忘录正文 protobuf 缺少可读取正文"},
        {std::string("\x08", 1), "备忘录正文 protobuf 不完整"},
        {std::string("\x00\x01", 2), "备忘录正文 protobuf 字段无效"},
        {std::string("\x0B", 1), "备忘录正文 protobuf 格式不受支持"},
        {std::string("\x12\x05" "ab", 4), "备忘录正文 protobuf 长度无效"},
        {std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x02", 11), "备忘录正文 protobuf 数值溢出"},
        {std::string("\x09" "1234567", 8), "备忘录正文 protobuf 不完整"},
        {lengthField(2, lengthField(3, lengthField(2, std::string("a\0b", 3)))), "备忘录正文文本编码无效"},
        {lengthField(2, lengthField(3, lengthField(2, "\xC3\x28"))), "备忘录正文文本编码无效"},
    };
    for (const auto& c : protobuf)
        EXPECT_EQ(messageOf([&] { NativeNotesParser::noteText(c.body); }), c.failure) << c.failure;
    std::string crowded;
    // Two bytes per field make about 200 KB, so the size is harmless and the number of fields is
    // what fails.
    for (int i = 0; i < 100'001; ++i) crowded += varintField(1, 0);
    EXPECT_EQ(messageOf([&] { NativeNotesParser::noteText(crowded); }), "备忘录正文 protobuf 字段过多");
}

TEST_F(NativeNotes, ChunkLimit) {
    // 10,000 notes of one chunk each, made in two statements; note 1 has `first` as its body.
    auto many = [&](const std::string& folder, const std::string& first) {
        auto path = noteStore({}, folder);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        const std::string series = "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<10000) ";
        // The deletion flag stays NULL in these rows. The 10,000 chunks expected below show that
        // NULL counts as not deleted.
        sqlite3_exec(db, (series + "INSERT INTO ZICCLOUDSYNCINGOBJECT(Z_PK,ZTITLE1,ZISPASSWORDPROTECTED,"
                                   "ZMODIFICATIONDATE1) SELECT i,'n',0,i FROM s").c_str(),
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, (series + "INSERT INTO ZICNOTEDATA(Z_PK,ZNOTE,ZDATA) SELECT i,i,CASE WHEN i=1 THEN ?1 "
                                         "ELSE ?2 END FROM s").c_str(),
                           -1, &stmt, nullptr);
        // Both bodies are compressed once and the statement repeats them for the rows, which
        // avoids 10,000 separate calls to gzip.
        std::string one = gzip(noteMessage(first)), small = gzip(noteMessage("t"));
        sqlite3_bind_blob(stmt, 1, one.data(), static_cast<int>(one.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(stmt, 2, small.data(), static_cast<int>(small.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return path;
    };
    EXPECT_EQ(NativeNotesParser::parse(many("exact", "t")).size(), 10'000u);
    std::string twoChunks;
    // 930 characters need two chunks, so note 1 lifts the total from 10,000 to 10,001.
    for (int line = 0; line < 30; ++line) twoChunks += std::string(30, 'x') + "\n";
    EXPECT_EQ(messageOf([&] { NativeNotesParser::parse(many("over", twoChunks)); }), "备忘录来源超过当前文本片段上限");
    EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace murnvale
