// Messages' chat.db: the newest 10,000 messages are taken before the joins,
// so the joins never see more; each message in each of its conversations is
// one item. Bodies that exist only as an archived attributed string are
// found by a single forward scan for the string's class marker.
#include "murnvale/fileparsers/NativeMessagesParser.h"

#include <cmath>
#include <set>

#include "ExportInternal.h"
#include "NativeReadInternal.h"
#include "murnvale/fileparsers/NativeSourceReadTools.h"
#include "murnvale/fileparsers/TextChunker.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::NativeMessagesParser {

namespace {

[[noreturn]] void fail(const char* message) { throw MurnvaleError(message); }

constexpr std::size_t kTitleCharacters = 500;
constexpr double kNanosecondsAbove = 100'000'000'000.0;

using namespace std::string_view_literals;
// The sv suffix keeps the full length of these literals. One marker contains a zero byte, at which
// a plain C string would end.
constexpr std::string_view kHeader = "\x04\x0B" "streamtyped"sv;  // not-localized
const std::string_view kMarkers[] = {
    "NSString\x01\x94\x84\x01\x2B"sv,                      // not-localized
    "NSString\x01\x95\x84\x01\x2B"sv,                      // not-localized
    "NSString\x01\x84\x84\x08NSObject\x00\x85\x84\x01\x2B"sv,  // not-localized
};

bool contains(const std::set<std::string>& columns, const char* name) { return columns.count(name) > 0; }

std::optional<std::string> textCell(const NativeSQLiteValue& v) {
    if (auto* t = v.text()) return *t;
    return std::nullopt;
}

}  // namespace

bool supports(const std::filesystem::path& file) { return file.filename() == "chat.db"; }

// Returns nullopt for an archive it does not recognise, and throws on cancellation or when a
// four-byte length is above the limit. An empty string is a valid result, which parse then skips.
std::optional<std::string> plainAttributedBody(std::string_view bytes, const CancellationCheck& cancelled) {
    throwIfCancelled(cancelled);
    if (bytes.size() > kMaximumArchiveBytes || bytes.substr(0, kHeader.size()) != kHeader) return std::nullopt;
    const std::size_t n = bytes.size();
    // The header takes 13 bytes and the shortest marker another 13, so anything below 26 cannot
    // hold both. The scan starts at 13 for the same reason.
    if (n < 26) return std::nullopt;
    std::size_t e = 0;
    bool found = false;
    for (std::size_t i = 13; i + 13 <= n && !found; ++i) {
        if (i % 1'024 == 0) throwIfCancelled(cancelled);
        for (auto marker : kMarkers) {
            // The loop bound only leaves room for the shortest marker, so the longer one needs its
            // own length check.
            if (i + marker.size() <= n && bytes.compare(i, marker.size(), marker) == 0) {
                e = i + marker.size();
                found = true;
                break;
            }
        }
    }
    if (!found || e >= n) return std::nullopt;
    auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    std::uint64_t length = 0;
    std::size_t start = 0;
    // Up to 0x7F the byte is the length itself. 0x81 and 0x82 announce a two-byte or four-byte
    // length, lowest byte first: 81 2C 01 gives 44 + 256 = 300, and the text starts at e + 3.
    if (byte(e) < 0x80) {
        length = byte(e);
        start = e + 1;
    } else if (byte(e) == 0x81 && n >= e + 3) {
        length = byte(e + 1) | (std::uint64_t(byte(e + 2)) << 8);
        start = e + 3;
    } else if (byte(e) == 0x82 && n >= e + 5) {
        length = byte(e + 1) | (std::uint64_t(byte(e + 2)) << 8) | (std::uint64_t(byte(e + 3)) << 16) |
                 (std::uint64_t(byte(e + 4)) << 24);
        start = e + 5;
        if (length > kMaximumArchivedText) fail("信息消息正文超过字段上限");
    } else {
        return std::nullopt;
    }
    // The byte right after the text must be 0x86, which confirms that the length was read
    // correctly. With e at 40 and a length of 5, the text fills 41 to 45 and f is 46. The 64-bit
    // sum cannot wrap.
    const std::uint64_t f = start + length;
    if (f >= n || byte(static_cast<std::size_t>(f)) != 0x86) return std::nullopt;
    std::string_view text = bytes.substr(start, static_cast<std::size_t>(length));
    if (!native::cleanUtf8(text)) return std::nullopt;
    return std::string(text);
}

std::vector<ParsedChunk> parse(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    throwIfCancelled(cancelled);
    if (!supports(file)) fail("信息来源需要 chat.db");
    return NativeSourceReadTools::withSQLiteSnapshot(file, kSnapshotBytes, [&](sqlite3* db) {
        auto message = NativeSourceReadTools::tableColumns("message", db, cancelled);
        auto handle = NativeSourceReadTools::tableColumns("handle", db, cancelled);
        auto chat = NativeSourceReadTools::tableColumns("chat", db, cancelled);
        auto join = NativeSourceReadTools::tableColumns("chat_message_join", db, cancelled);
        // ROWID is not looked for, since an ordinary SQLite table has it even when it is not
        // declared.
        bool complete = contains(message, "text") && contains(message, "date") && contains(message, "handle_id") &&
                        contains(message, "is_from_me") && contains(handle, "id") &&
                        contains(chat, "display_name") && contains(chat, "chat_identifier") &&
                        contains(join, "chat_id") && contains(join, "message_id");
        if (!complete) fail("信息数据库结构不受支持，无法读取消息正文");
        // This column is optional. Without it the query selects NULL in its place, so the row
        // still has nine cells and the indexes below stay valid.
        const bool archived = contains(message, "attributedBody");
        NativeSQLiteAllowList allowed{
            {"message", {"ROWID", "text", "date", "handle_id", "is_from_me"}},
            {"handle", {"ROWID", "id"}},
            {"chat", {"ROWID", "display_name", "chat_identifier"}},
            {"chat_message_join", {"chat_id", "message_id"}},
        };
        if (archived) allowed["message"].insert("attributedBody");
        // Left joins keep messages that have no sender or conversation. A message in two
        // conversations gives two rows, hence the second LIMIT, and the outer ORDER BY is needed
        // because a join does not promise to keep the inner order.
        std::string sql = std::string("SELECT m.ROWID,m.text,") + (archived ? "m.attributedBody" : "NULL") +
                          ",m.date,m.is_from_me,h.id,c.ROWID,c.display_name,c.chat_identifier FROM (SELECT "
                          "ROWID,text,date,handle_id,is_from_me" +
                          (archived ? ",attributedBody" : "") +
                          " FROM message ORDER BY date DESC,ROWID DESC LIMIT 10000) AS m LEFT JOIN handle AS h ON "
                          "h.ROWID=m.handle_id LEFT JOIN chat_message_join AS j ON j.message_id=m.ROWID LEFT JOIN "
                          "chat AS c ON c.ROWID=j.chat_id ORDER BY m.date DESC,m.ROWID DESC LIMIT 10000";
        auto rows = NativeSourceReadTools::query(sql, db, allowed, 10'000, false, cancelled);

        std::set<std::string> seen;
        std::vector<ParsedChunk> chunks;
        std::size_t total = 0;
        for (const auto& row : rows) {
            throwIfCancelled(cancelled);
            // Dates may be integer or real. The size test comes first so that no missing cell is
            // indexed, and the presence tests protect the dereferences here and below.
            bool shaped = row.size() == 9 && row[0].integer() && (row[3].integer() || row[3].real()) &&
                          row[4].integer() && (*row[4].integer() == 0 || *row[4].integer() == 1);
            if (!shaped) fail("信息数据库消息字段格式已变化");
            std::string body;
            // The plain text wins; the archive is decoded only when that text is missing or empty.
            if (row[1].text() && !row[1].text()->empty()) {
                body = *row[1].text();
            } else if (row[2].data() && !row[2].data()->empty()) {
                auto plain = plainAttributedBody(*row[2].data(), cancelled);
                // An archive that cannot be read stops the whole import instead of silently
                // leaving a message out.
                if (!plain) fail("信息消息正文的归档格式尚不受支持");
                body = std::move(*plain);
            } else {
                continue;
            }
            std::string text = native::withoutAttachmentMarks(body);
            // A message made up only of attachment marks has nothing left to index.
            if (text.empty()) continue;
            std::string conversation = row[6].integer() ? std::to_string(*row[6].integer()) : "unassigned";
            std::string item = "messages:" + std::to_string(*row[0].integer()) + ":" + conversation;
            // Repeated join rows produce the same ID, such as messages:57:3, and only the first is
            // kept. The same message in conversation 4 is messages:57:4 and stays.
            if (!seen.insert(item).second) continue;
            std::string author = *row[4].integer() == 1 ? "我" : row[5].text() ? *row[5].text() : "未知发送者";
            std::string title = "信息对话";
            // First non-empty cell wins: the conversation's display name, its identifier, then the
            // sender's handle. Otherwise the general title above remains.
            for (int cell : {7, 8, 5}) {
                auto t = textCell(row[static_cast<std::size_t>(cell)]);
                if (t && !t->empty()) {
                    title = *t;
                    break;
                }
            }
            double seconds = row[3].integer() ? static_cast<double>(*row[3].integer()) : *row[3].real();
            // Dates come in seconds or nanoseconds and are told apart by size: 700,000,000 stays,
            // while 700,000,000,000,000,000 is divided down to the same 700,000,000 seconds.
            if (std::fabs(seconds) > kNanosecondsAbove) seconds /= 1'000'000'000.0;
            if (!std::isfinite(seconds) || !(std::fabs(seconds) < kNanosecondsAbove)) fail("信息消息日期无效");
            std::string time = native::isoTime(seconds + native::kReferenceToUnix);
            std::string composed = "对话：" + title + "\n发送者：" + author + "\n时间：" + time + "\n" + text;
            total += composed.size();
            // Going over a limit fails the import here, unlike the browser reader, which stops and
            // keeps what it has.
            if (total > kMaximumTextBytes) fail("信息来源正文超过 4 MB 上限");
            auto pieces = DocumentParser::split(composed, "信息 · " + time);
            std::string shortTitle = exports::graphemePrefix(title, kTitleCharacters);
            std::string shortAuthor = exports::graphemePrefix(author, kTitleCharacters);
            // A long message becomes several pieces. They all carry the same itemID, which ties
            // them to one message, and the threadID ties messages to their conversation; those
            // without one share messages-chat:unassigned.
            for (auto& piece : pieces) {
                piece.locator.itemID = item;
                piece.locator.title = shortTitle;
                piece.locator.kind = WorkContentKind::message;
                piece.locator.author = shortAuthor;
                piece.locator.threadID = "messages-chat:" + conversation;
            }
            if (chunks.size() + pieces.size() > kMaximumChunks) fail("信息来源超过当前文本片段上限");
            for (auto& piece : pieces) chunks.push_back(std::move(piece));
        }
        return chunks;
    }, cancelled);
}

}  // namespace murnvale::NativeMessagesParser
