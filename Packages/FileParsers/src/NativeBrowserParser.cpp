// Chrome, Edge and Firefox: history databases through read-only snapshots,
// the Chromium bookmarks file as bounded JSON. Each visit or bookmark is one
// chunk, newest first, and the read stops quietly once the chunk or text
// limit is reached, so the most recent items are the ones indexed.
#include "murnvale/fileparsers/NativeBrowserParser.h"

#include <unicode/uchar.h>

#include <cmath>

#include "ExportInternal.h"
#include "NativeReadInternal.h"
#include "murnvale/fileparsers/NativeSourceReadTools.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::NativeBrowserParser {

namespace {

[[noreturn]] void fail(const char* message) { throw MurnvaleError(message); }

constexpr const char* kFieldChanged = "浏览器字段格式已变化";
constexpr const char* kFieldTooLong = "浏览器字段格式已变化或超过当前长度上限";
constexpr std::size_t kTitleCharacters = 500;
// More than 32 roots or 100,000 entries in one folder fails the read, as does going past the depth
// or node limit. Reaching kMaximumBookmarks instead ends the walk quietly and keeps what was
// found.
constexpr std::size_t kMaximumRoots = 32;
constexpr int kMaximumDepth = 32;
constexpr std::size_t kMaximumNodes = 50'000;
constexpr std::size_t kMaximumBookmarks = 10'000;
constexpr std::size_t kMaximumFolderEntries = 100'000;

enum class Kind { visit, bookmark };

// Gathers chunks for one parse call. It copies the source ID but holds the cancellation check by
// reference, so that check must outlive it. Readers append until limitReached() turns true and
// then call take() once, because take() moves the chunks out.
class Results {
public:
    Results(const std::string& sourceID, const CancellationCheck& cancelled)
        : sourceID_(sourceID), cancelled_(cancelled) {}

    void append(const std::string& id, const std::string& title, const Url& url, Kind kind,
                const std::optional<std::string>& date) {
        throwIfCancelled(cancelled_);
        std::string display = title;
        // An untitled item shows its host, or the whole address when there is no host, so the
        // title line and the locator title are not left blank.
        if (display.empty()) display = url.host() && !url.host()->empty() ? *url.host() : url.absoluteString();
        std::string text = "标题：" + display + "\n网址：" + url.absoluteString();
        if (date) text += "\n访问时间：" + *date;
        std::string label = kind == Kind::bookmark ? bookmarkLabel() : historyLabel();
        if (date) label += " · " + *date;
        // The item that would cross a limit is dropped whole, not cut: with 10 bytes left, an
        // 11-byte text sets the flag and adds nothing. Only the text counts towards the bytes, not
        // the label. Callers must check the flag, since a later, shorter item could still fit and
        // leave a gap.
        if (chunks_.size() >= kMaximumChunks || bytes_ + text.size() > kMaximumTextBytes) {
            limitReached_ = true;
            return;
        }
        // The size has to be added before the move below empties the string.
        bytes_ += text.size();
        ParsedChunk chunk;
        chunk.text = std::move(text);
        chunk.locator.label = std::move(label);
        chunk.locator.itemID = id;
        chunk.locator.title = exports::graphemePrefix(display, kTitleCharacters);
        chunk.locator.kind = kind == Kind::bookmark ? WorkContentKind::bookmark : WorkContentKind::page;
        chunk.locator.originalURL = url;
        chunks_.push_back(std::move(chunk));
    }

    bool limitReached() const { return limitReached_; }
    std::vector<ParsedChunk> take() { return std::move(chunks_); }
    const std::string& sourceID() const { return sourceID_; }
    const CancellationCheck& cancelled() const { return cancelled_; }

private:
    // Firefox is the fallback here and in historyLabel because parse has already refused source
    // IDs that supports does not know.
    std::string bookmarkLabel() const {
        if (sourceID_ == "chrome") return "Chrome 书签";
        if (sourceID_ == "edge") return "Microsoft Edge 书签";
        return "Firefox 书签";
    }
    std::string historyLabel() const {
        if (sourceID_ == "chrome") return "Chrome 浏览历史";
        if (sourceID_ == "edge") return "Microsoft Edge 浏览历史";
        return "Firefox 浏览历史";
    }

    std::string sourceID_;
    const CancellationCheck& cancelled_;
    std::vector<ParsedChunk> chunks_;
    std::size_t bytes_ = 0;
    bool limitReached_ = false;
};

// A required or optional JSON string, without NUL, within an optional byte maximum.
std::string field(const json::Value* value, bool optional, std::size_t maximumBytes = 0) {
    // Optional covers only a missing key or a JSON null, which give an empty string. A value of
    // another type still fails, because that means the format has changed.
    if (optional && (!value || value->is_null())) return "";
    if (!value || !value->is_string()) fail(kFieldTooLong);
    const auto& s = value->get_ref<const std::string&>();
    // A maximum of 0 means no length check here. Bookmark names and addresses use that:
    // boundedTitle shortens a long name and webURL rejects a long address, so neither fails the
    // whole file.
    if (s.find('\0') != std::string::npos || (maximumBytes && s.size() > maximumBytes)) fail(kFieldTooLong);
    return s;
}

// Returns a pointer into the parsed document, or nullptr for a missing key; it is valid only while
// that document lives unchanged.
const json::Value* member(const json::Value& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Separates two outcomes: a cell that is not text or holds a NUL stops the whole read, while a
// proper text that webURL rejects gives nullopt and the caller skips just that row.
std::optional<Url> address(const NativeSQLiteValue& cell) {
    const std::string* text = cell.text();
    if (!text) fail(kFieldChanged);
    if (text->find('\0') != std::string::npos) fail(kFieldTooLong);
    return webURL(*text);
}

// NULL is an ordinary untitled page and becomes an empty string, which append replaces with the
// host. Any other non-text cell fails the read.
std::string title(const NativeSQLiteValue& cell) {
    if (cell.isNull()) return "";
    const std::string* text = cell.text();
    if (!text) fail(kFieldChanged);
    if (text->find('\0') != std::string::npos) fail(kFieldTooLong);
    return boundedTitle(*text);
}

bool hasAll(const std::set<std::string>& columns, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (!columns.count(n)) return false;
    return true;
}

std::vector<ParsedChunk> chromiumHistory(sqlite3* db, Results& results) {
    const auto& cancelled = results.cancelled();
    // The columns are checked before the query, so a changed schema is reported as such and not as
    // a failed SQL statement.
    if (!hasAll(NativeSourceReadTools::tableColumns("urls", db, cancelled), {"id", "url", "title", "last_visit_time"}))
        fail("浏览器数据库结构已变化，暂时无法读取");
    // The id breaks ties between equal times, which keeps the order and the cut at 10,000 rows
    // repeatable. The map beside the SQL names the tables and columns it uses, including those in
    // WHERE and ORDER BY; keep the two in step.
    auto rows = NativeSourceReadTools::query(
        "SELECT id,url,title,last_visit_time FROM urls WHERE last_visit_time>0 ORDER BY last_visit_time DESC,id DESC "
        "LIMIT 10000",
        db, {{"urls", {"id", "url", "title", "last_visit_time"}}}, 10'000, true, cancelled);
    for (const auto& row : rows) {
        throwIfCancelled(cancelled);
        // The order matters: the row size is tested before a cell is indexed, and each integer's
        // presence before it is dereferenced.
        if (row.size() != 4 || !row[0].integer() || *row[0].integer() < 1 || !row[3].integer())
            fail("浏览器历史记录格式已变化");
        auto url = address(row[1]);
        // The row is skipped before its title and time are examined, so a bad value there cannot
        // fail the read for an address that is not indexed anyway.
        if (!url) continue;
        std::string name = title(row[2]);
        // The source ID keeps browsers apart: row 42 becomes chrome-history:42 or edge-history:42.
        std::string id = results.sourceID() + "-history:" + std::to_string(*row[0].integer());
        results.append(id, name, *url, Kind::visit, timestamp(*row[3].integer(), true));
        if (results.limitReached()) break;
    }
    return results.take();
}

std::vector<ParsedChunk> firefoxPlaces(sqlite3* db, Results& results) {
    const auto& cancelled = results.cancelled();
    if (!hasAll(NativeSourceReadTools::tableColumns("moz_places", db, cancelled), {"id", "url", "title"}) ||
        !hasAll(NativeSourceReadTools::tableColumns("moz_historyvisits", db, cancelled),
                {"id", "place_id", "visit_date"}) ||
        !hasAll(NativeSourceReadTools::tableColumns("moz_bookmarks", db, cancelled),
                {"id", "fk", "type", "title", "dateAdded"}))
        fail("浏览器数据库结构已变化，暂时无法读取");
    // One row per visit, so a page opened three times gives three items, unlike the Chromium query
    // with its single last visit per address. The inner join drops visits whose place row is gone.
    auto visits = NativeSourceReadTools::query(
        "SELECT v.id,p.url,p.title,v.visit_date FROM moz_historyvisits AS v JOIN moz_places AS p ON p.id=v.place_id "
        "ORDER BY v.visit_date DESC,v.id DESC LIMIT 5000",
        db, {{"moz_places", {"id", "url", "title"}}, {"moz_historyvisits", {"id", "place_id", "visit_date"}}}, 5'000,
        true, cancelled);
    // Both titles are selected, the bookmark's own and the page's, so the loop below can fall back
    // from one to the other. dateAdded only sets the order and is not passed on.
    auto marks = NativeSourceReadTools::query(
        "SELECT b.id,p.url,b.title,p.title FROM moz_bookmarks AS b JOIN moz_places AS p ON p.id=b.fk WHERE b.type=1 "
        "ORDER BY b.dateAdded DESC,b.id DESC LIMIT 5000",
        db, {{"moz_places", {"id", "url", "title"}}, {"moz_bookmarks", {"id", "fk", "type", "title", "dateAdded"}}},
        5'000, true, cancelled);
    for (const auto& row : visits) {
        throwIfCancelled(cancelled);
        if (row.size() != 4 || !row[0].integer() || *row[0].integer() < 1 || !row[3].integer())
            fail("Firefox 历史记录格式已变化");
        auto url = address(row[1]);
        if (!url) continue;
        std::string name = title(row[2]);
        results.append("firefox-history:" + std::to_string(*row[0].integer()), name, *url, Kind::visit,
                       timestamp(*row[3].integer(), false));
        // Visits are added first and share the limits with bookmarks, so when visits alone fill
        // them, no bookmark is added.
        if (results.limitReached()) return results.take();
    }
    for (const auto& row : marks) {
        throwIfCancelled(cancelled);
        if (results.limitReached()) break;
        if (row.size() != 4 || !row[0].integer() || *row[0].integer() < 1) fail("Firefox 书签记录格式已变化");
        auto url = address(row[1]);
        if (!url) continue;
        std::string name = title(row[2]);
        // row[3] is the page title, used and checked only when the bookmark has no title of its
        // own.
        if (name.empty()) name = title(row[3]);
        results.append("firefox-bookmark:" + std::to_string(*row[0].integer()), name, *url, Kind::bookmark,
                       std::nullopt);
    }
    return results.take();
}

// Depth-first walk whose counters run across all roots, so the limits hold for the file as a
// whole. Items keep the order of the file's children arrays; there is no sorting by date.
struct BookmarkWalk {
    Results& results;
    std::size_t nodes = 0;
    std::size_t bookmarks = 0;

    bool done() const { return results.limitReached() || bookmarks >= kMaximumBookmarks; }

    void visit(const json::Value& node, int depth) {
        throwIfCancelled(results.cancelled());
        if (done()) return;
        // Folders and bookmarks both count as nodes. A root has depth 0, so depth 32 is still
        // accepted and 33 fails.
        ++nodes;
        if (depth > kMaximumDepth || nodes > kMaximumNodes) fail("浏览器书签超过当前层级或目录上限");
        std::string type = field(member(node, "type"), false, kMaximumFieldBytes);
        if (type == "folder") {
            const json::Value* children = member(node, "children");
            bool valid = children && children->is_array() && children->size() <= kMaximumFolderEntries;
            // Every child is checked to be an object before the first is visited, because member()
            // and the recursion expect objects.
            if (valid)
                for (const auto& child : *children) valid = valid && child.is_object();
            if (!valid) fail("浏览器书签文件夹格式已变化或超过当前上限");
            for (const auto& child : *children) {
                visit(child, depth + 1);
                // Without this check the loop would go on calling visit for each remaining sibling
                // after a limit is reached.
                if (done()) return;
            }
        } else if (type == "url") {
            // Counted before the address is judged, so entries with unusable addresses also use up
            // the 10,000.
            ++bookmarks;
            auto url = webURL(field(member(node, "url"), false));
            if (!url) return;
            std::string name = boundedTitle(field(member(node, "name"), true));
            std::string id = field(member(node, "id"), true, kMaximumFieldBytes);
            // An entry without an id takes its position in the walk: the seventh node visited
            // becomes chrome-bookmark:7. That number shifts when earlier entries are added or
            // removed.
            if (id.empty()) id = std::to_string(nodes);
            results.append(results.sourceID() + "-bookmark:" + id, name, *url, Kind::bookmark, std::nullopt);
        } else {
            fail("浏览器书签类型已变化，暂时无法读取");
        }
    }
};

std::vector<ParsedChunk> chromiumBookmarks(const std::filesystem::path& file, Results& results) {
    json::Value root = json::parse(NativeSourceReadTools::readData(file, kBookmarksFileBytes, results.cancelled()));
    const json::Value* version = root.is_object() ? member(root, "version") : nullptr;
    const json::Value* roots = root.is_object() ? member(root, "roots") : nullptr;
    // The version must be the integer 1; a 2 or the text "1" is refused. Both pointers are tested
    // before they are dereferenced.
    if (!version || !version->is_number_integer() || *version != 1 || !roots || !roots->is_object() ||
        roots->size() > kMaximumRoots)
        fail("浏览器书签结构已变化，暂时无法读取");
    BookmarkWalk walk{results};
    // The object keeps its names in ascending byte order.
    for (const auto& [name, entry] : roots->items()) {
        if (walk.done()) break;
        if (!entry.is_object()) fail("浏览器书签根目录格式已变化");
        walk.visit(entry, 0);
    }
    return results.take();
}

}  // namespace

// Decides by exact, case-sensitive file name alone and does not open the file.
bool supports(const std::filesystem::path& file, const std::string& sourceID) {
    const auto name = file.filename();
    if (sourceID == "chrome" || sourceID == "edge") return name == "History" || name == "Bookmarks";
    if (sourceID == "firefox") return name == "places.sqlite";
    return false;
}

std::optional<Url> webURL(std::string_view text) {
    // The UTF-8 check must come first, because the loop below decodes code points from these
    // bytes.
    if (text.size() > kMaximumFieldBytes || !text::isValidUtf8(text)) return std::nullopt;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        char32_t c = exports::codePointAt(text, at, &length);
        int8_t type = u_charType(static_cast<UChar32>(c));
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || exports::isWhiteSpace(c)) return std::nullopt;
        // codePointAt reports how many bytes it used, 2 for é, so the loop moves by whole
        // characters.
        at += length;
    }
    auto url = Url::parse(text);
    if (!url) return std::nullopt;
    if (url->scheme() != "https" && url->scheme() != "http") return std::nullopt;
    if (!url->host() || url->host()->empty() || url->userInfo()) return std::nullopt;
    return url;
}

std::string boundedTitle(std::string_view text) {
    if (text.size() <= kMaximumFieldBytes) return std::string(text);
    // The cut can land inside a character. If only two bytes of a three-byte character fit, the
    // loop removes both and the title ends at the character before.
    std::string_view cut = text.substr(0, kMaximumFieldBytes);
    while (!cut.empty() && !text::isValidUtf8(cut)) cut.remove_suffix(1);
    return std::string(cut);
}

std::string timestamp(std::int64_t microseconds, bool windowsEpoch) {
    double seconds = static_cast<double>(microseconds) / 1'000'000.0;
    if (windowsEpoch) seconds -= native::kWindowsToUnix;
    if (!std::isfinite(seconds) || seconds < -2'208'988'800.0 || seconds > 10'000'000'000.0)
        fail("浏览器访问时间无效");
    return native::isoTime(seconds);
}

std::vector<ParsedChunk> parse(const std::filesystem::path& file, const std::string& sourceID,
                               const CancellationCheck& cancelled) {
    throwIfCancelled(cancelled);
    if (!supports(file, sourceID)) fail("浏览器来源文件格式不受支持");
    // Lives outside the snapshot callbacks, which capture it by reference and run before
    // withSQLiteSnapshot returns.
    Results results(sourceID, cancelled);
    if (sourceID == "chrome" || sourceID == "edge") {
        if (file.filename() == "Bookmarks") return chromiumBookmarks(file, results);
        return NativeSourceReadTools::withSQLiteSnapshot(
            file, kSnapshotBytes, [&](sqlite3* db) { return chromiumHistory(db, results); }, cancelled);
    }
    if (sourceID == "firefox")
        return NativeSourceReadTools::withSQLiteSnapshot(
            file, kSnapshotBytes, [&](sqlite3* db) { return firefoxPlaces(db, results); }, cancelled);
    fail("浏览器来源不受支持");
}

}  // namespace murnvale::NativeBrowserParser
