// Notes' NoteStore.sqlite: the query itself leaves out locked, deleted and
// encrypted notes, so their bodies never leave the database. A body is one
// gzip member inflated in 64 KiB steps under a 4 MiB cap, then a protobuf
// message walked field by field to the note text.
#include "murnvale/fileparsers/NativeNotesParser.h"

#include <zlib.h>

#include <cmath>
#include <memory>
#include <optional>
#include <set>

#include "ExportInternal.h"
#include "NativeReadInternal.h"
#include "murnvale/fileparsers/NativeSourceReadTools.h"
#include "murnvale/fileparsers/TextChunker.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::NativeNotesParser {

namespace {

[[noreturn]] void fail(const char* message) { throw MurnvaleError(message); }

constexpr std::size_t kOutputStep = 65'536;
constexpr std::size_t kTitleCharacters = 500;

// A varint of at most 10 bytes, the tenth at most 1.
std::uint64_t varint(std::string_view message, std::size_t& at) {
    // Seven payload bits per byte, lowest group first: the bytes AC 02 give 0x2C | (2 << 7) = 300.
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (at >= message.size()) fail("备忘录正文 protobuf 不完整");
        auto b = static_cast<std::uint8_t>(message[at++]);
        // Nine bytes already carry 63 bits, so the tenth has room for bit 63 alone; the shift
        // would drop higher bits without notice.
        if (i == 9 && b > 1) fail("备忘录正文 protobuf 数值溢出");
        value |= std::uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return value;
    }
    fail("备忘录正文 protobuf 数值溢出");
}

// Scans one message level to its end even after a match, so a repeated field or a damaged tail is
// still refused. The result is a view into `message`, which must outlive it.
std::string_view field(std::uint64_t number, std::string_view message, const CancellationCheck& cancelled) {
    if (message.empty()) fail("备忘录正文 protobuf 缺少可读取正文");
    std::optional<std::string_view> found;
    std::size_t at = 0, count = 0;
    while (at < message.size()) {
        throwIfCancelled(cancelled);
        if (++count > kMaximumFields) fail("备忘录正文 protobuf 字段过多");
        std::uint64_t key = varint(message, at);
        // A key below 8 has field number 0, and protobuf numbers start at 1.
        if (key < 8) fail("备忘录正文 protobuf 字段无效");
        switch (key & 7) {
            case 0:
                // The value is not needed; decoding it moves `at` to the next key.
                varint(message, at);
                break;
            case 1:
            case 5: {
                // Fixed-width values are stepped over even when their number is the wanted one,
                // since only length-delimited fields can match.
                std::size_t width = (key & 7) == 1 ? 8 : 4;
                if (message.size() - at < width) fail("备忘录正文 protobuf 不完整");
                at += width;
                break;
            }
            case 2: {
                std::uint64_t length = varint(message, at);
                // Compared with the bytes left rather than added to `at`, because a huge 64-bit
                // length could wrap the sum. Past this check the casts lose nothing.
                if (length > message.size() - at) fail("备忘录正文 protobuf 长度无效");
                std::string_view bytes = message.substr(at, static_cast<std::size_t>(length));
                at += static_cast<std::size_t>(length);
                // The low three bits are the wire type and the rest the number: key 0x12 is field
                // 2, type 2.
                if ((key >> 3) == number) {
                    // The optional tells an empty match from no match, so an empty field followed
                    // by a second one still counts as a repeat.
                    if (found) fail("备忘录正文 protobuf 包含重复正文");
                    found = bytes;
                }
                break;
            }
            default:
                fail("备忘录正文 protobuf 格式不受支持");
        }
    }
    if (!found) fail("备忘录正文 protobuf 缺少可读取正文");
    return *found;
}

bool has(const std::set<std::string>& columns, const char* name) { return columns.count(name) > 0; }

}  // namespace

bool supports(const std::filesystem::path& file) { return file.filename() == "NoteStore.sqlite"; }

std::string inflateBody(std::string_view body, const CancellationCheck& cancelled) {
    throwIfCancelled(cancelled);
    // 18 bytes is the least a gzip member takes, a 10-byte header and an 8-byte trailer; 1F 8B is
    // its magic and 08 means deflate.
    if (body.size() < 18 || body.size() > kMaximumBodyBytes || static_cast<std::uint8_t>(body[0]) != 0x1F ||
        static_cast<std::uint8_t>(body[1]) != 0x8B || static_cast<std::uint8_t>(body[2]) != 0x08)
        fail("备忘录正文压缩格式不受支持");
    z_stream stream{};
    // 31 is a 15-bit window plus 16, which makes zlib accept the gzip wrapper only and check its
    // trailer.
    if (inflateInit2(&stream, 31) != Z_OK) fail("无法读取备忘录正文压缩数据");
    // Exists only after a successful init, so the return and every throw below release zlib's
    // state.
    struct End {
        z_stream& s;
        ~End() { inflateEnd(&s); }
    } end{stream};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    // One output step per thread, reused: a fresh 64 KiB buffer per note would cost more than the note.
    thread_local std::unique_ptr<char[]> buffer(new char[kOutputStep]);
    std::string out;
    throwIfCancelled(cancelled);
    while (true) {
        const uInt before = stream.avail_in;
        stream.next_out = reinterpret_cast<Bytef*>(buffer.get());
        stream.avail_out = static_cast<uInt>(kOutputStep);
        int rc = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR lands here too: zlib returns it when it can make no progress, as at the end
        // of a truncated body.
        if (rc != Z_OK && rc != Z_STREAM_END) fail("备忘录正文压缩数据损坏");
        std::size_t produced = kOutputStep - stream.avail_out;
        // Tested before the append, so `out` itself never grows past the cap.
        if (out.size() + produced > kMaximumInflatedBytes) fail("备忘录正文解压后超过 4 MB 上限");
        out.append(buffer.get(), produced);
        if (rc == Z_STREAM_END) {
            // Input left after the end means a second member or trailing bytes; either is refused
            // rather than ignored.
            if (stream.avail_in > 0) fail("备忘录正文包含额外压缩流，不受支持");
            return out;
        }
        if (produced == 0 && stream.avail_in == before) fail("备忘录正文压缩数据不完整");
        throwIfCancelled(cancelled);
    }
}

// Follows the nested fields 2, 3 and 2. Each step is a slice of `message`, and the first copy is
// the returned string, so the message only has to live through this call.
std::string noteText(std::string_view message, const CancellationCheck& cancelled) {
    std::string_view document = field(2, message, cancelled);
    std::string_view note = field(3, document, cancelled);
    std::string_view text = field(2, note, cancelled);
    if (!native::cleanUtf8(text)) fail("备忘录正文文本编码无效");
    return std::string(text);
}

std::vector<ParsedChunk> parse(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    throwIfCancelled(cancelled);
    if (!supports(file)) fail("备忘录来源需要 NoteStore.sqlite");
    return NativeSourceReadTools::withSQLiteSnapshot(file, kSnapshotBytes, [&](sqlite3* db) {
        // Columns are read first because the optional ones decide which conditions the query may
        // name; a missing column would make it fail to compile.
        auto notes = NativeSourceReadTools::tableColumns("ZICCLOUDSYNCINGOBJECT", db, cancelled);
        auto data = NativeSourceReadTools::tableColumns("ZICNOTEDATA", db, cancelled);
        // These sets are both the required columns and the start of the allow list. Columns used
        // only in the join or the WHERE clause must be in them too, because the authorizer sees
        // those reads as well.
        std::set<std::string> noteColumns{"Z_PK", "ZTITLE1", "ZISPASSWORDPROTECTED", "ZMODIFICATIONDATE1"};
        std::set<std::string> dataColumns{"Z_PK", "ZNOTE", "ZDATA"};
        for (const auto& c : noteColumns)
            if (!notes.count(c)) fail("备忘录数据库结构不受支持，无法读取未锁定笔记");
        for (const auto& c : dataColumns)
            if (!data.count(c)) fail("备忘录数据库结构不受支持，无法读取未锁定笔记");
        // NULL is tested separately because NULL=0 is not true in SQL and would drop the note.
        std::vector<std::string> conditions{"(n.ZISPASSWORDPROTECTED IS NULL OR n.ZISPASSWORDPROTECTED=0)",
                                            "d.ZDATA IS NOT NULL"};
        if (has(notes, "ZMARKEDFORDELETION")) {
            conditions.push_back("(n.ZMARKEDFORDELETION IS NULL OR n.ZMARKEDFORDELETION=0)");
            noteColumns.insert("ZMARKEDFORDELETION");
        }
        for (const char* c : {"ZCRYPTOWRAPPEDKEY", "ZENCRYPTEDVALUESJSON", "ZUNAPPLIEDENCRYPTEDRECORDDATA"})
            if (has(notes, c)) {
                conditions.push_back(std::string("n.") + c + " IS NULL");
                noteColumns.insert(c);
            }
        for (const char* c : {"ZCRYPTOINITIALIZATIONVECTOR", "ZCRYPTOTAG"})
            if (has(data, c)) {
                conditions.push_back(std::string("d.") + c + " IS NULL");
                dataColumns.insert(c);
            }
        std::string where;
        for (const auto& c : conditions) where += (where.empty() ? "" : " AND ") + c;
        // Z_PK settles equal dates, so the order is repeatable. The LIMIT equals the row maximum
        // passed to `query`, which fails on a row beyond it; a larger store therefore yields its
        // newest 10000 rows instead of an error.
        std::string sql =
            "SELECT n.Z_PK,n.ZTITLE1,d.ZDATA,n.ZMODIFICATIONDATE1 FROM ZICCLOUDSYNCINGOBJECT AS n JOIN ZICNOTEDATA AS d "
            "ON d.ZNOTE=n.Z_PK WHERE " +
            where + " ORDER BY n.ZMODIFICATIONDATE1 DESC,n.Z_PK DESC LIMIT 10000";
        NativeSQLiteAllowList allowed{{"ZICCLOUDSYNCINGOBJECT", noteColumns}, {"ZICNOTEDATA", dataColumns}};
        auto rows = NativeSourceReadTools::query(sql, db, allowed, 10'000, false, cancelled);

        std::vector<ParsedChunk> chunks;
        std::size_t total = 0;
        for (const auto& row : rows) {
            throwIfCancelled(cancelled);
            // The title alone may be missing. Any other unexpected type fails the whole read
            // instead of skipping the note.
            bool shaped = row.size() == 4 && row[0].integer() && row[2].data() && (row[3].integer() || row[3].real());
            if (!shaped) fail("备忘录笔记字段格式已变化");
            double seconds = row[3].integer() ? static_cast<double>(*row[3].integer()) : *row[3].real();
            // Written as a negated comparison so that NaN fails too. The bound also keeps the
            // conversion to whole seconds in `isoTime` within range.
            if (!(std::fabs(seconds) < 100'000'000'000.0)) fail("备忘录笔记字段格式已变化");
            std::string text = native::withoutAttachmentMarks(noteText(inflateBody(*row[2].data(), cancelled), cancelled));
            std::string title = row[1].text() ? exports::trimWhiteSpace(*row[1].text()) : "";
            if (title.empty()) title = "未命名备忘录";
            // Dates count from 2001, so a stored 0 gives 2001-01-01T00:00:00Z.
            std::string time = native::isoTime(seconds + native::kReferenceToUnix);
            // A note holding nothing but attachment marks ends up empty here and yields no chunk.
            if (text.empty()) continue;
            std::string composed = "标题：" + title + "\n修改时间：" + time + "\n" + text;
            total += composed.size();
            if (total > kMaximumTextBytes) fail("备忘录来源正文超过 4 MB 上限");
            auto pieces = DocumentParser::split(composed, "备忘录 · " + time);
            std::string shortTitle = exports::graphemePrefix(title, kTitleCharacters);
            for (auto& piece : pieces) {
                // All pieces of one note share this ID. Only the locator's title is shortened; the
                // composed text keeps the full one.
                piece.locator.itemID = "apple-note:" + std::to_string(*row[0].integer());
                piece.locator.title = shortTitle;
                piece.locator.kind = WorkContentKind::page;
            }
            if (chunks.size() + pieces.size() > kMaximumChunks) fail("备忘录来源超过当前文本片段上限");
            for (auto& piece : pieces) chunks.push_back(std::move(piece));
        }
        return chunks;
    }, cancelled);
}

}  // namespace murnvale::NativeNotesParser
