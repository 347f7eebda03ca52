// Safari's History.db: the database and its log are copied under the same
// change checks as every other application database (the open handles'
// status before and after, a reopen by path, a log that appears), a hot
// rollback journal goes with them so that a torn copy is refused, and the
// copy is read under Safari's narrower limits with a fixed schema contract.
#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "NativeReadInternal.h"
#include "SnapshotConnection.h"
#include "murnvale/fileparsers/NativeLocalContentParser.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::NativeLocalContentParser {

namespace fs = std::filesystem;

namespace {

// Turns the visits stored in a SQLite history database into text chunks, one set per web page
// visit. history() makes a private temporary folder, snapshot() copies the database and its
// companion files into it, and only that copy is handed to SQLite. The schema is checked first and
// the authorizer installed after it, because the authorizer denies the schema reads that the check
// depends on. Each row then passes type, length and range checks before webURL() and webChunks()
// turn it into chunks. A failed check throws and ends the whole read, while a row whose address is
// not a usable web address is merely skipped.
[[noreturn]] void fail(const char* message) { throw MurnvaleError(message); }

// Reads errno while building the exception, so it has to be called before anything else can
// overwrite the failing call's value.
[[noreturn]] void failErrno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

constexpr const char* kChanged = "Safari 历史在读取期间变化，请重新扫描";
constexpr const char* kInvalidFile = "Safari 历史文件无效或超过当前 128 MB 上限";
constexpr const char* kPrepareFailed = "Safari 历史数据库格式已变化或超过处理上限";
constexpr const char* kFieldInvalid = "Safari 历史字段格式已变化或超过长度上限";
constexpr std::size_t kMaximumTextCell = 8'192;
constexpr int kMaximumCalls = 5'000;
constexpr int kMaximumSchemaColumns = 64;
// The query in history() spells out the same number as LIMIT 10000; raising one alone leaves the
// other in force.
constexpr std::size_t kMaximumRows = 10'000;
constexpr auto kBudget = std::chrono::seconds(5);

int authorize(void*, int action, const char* table, const char* column, const char* database, const char* via) {
    if (action == SQLITE_SELECT) return SQLITE_OK;
    if (action != SQLITE_READ || !table || !column || !database || via) return SQLITE_DENY;
    if (std::string_view(database) != "main") return SQLITE_DENY;
    // Join and sort columns count as reads too, so history_item is listed although the query never
    // returns it. A column added to the query must be added here.
    static const std::map<std::string_view, std::set<std::string_view>> allowed{
        {"history_items", {"id", "url"}},
        {"history_visits", {"id", "history_item", "title", "visit_time"}},
    };
    auto found = allowed.find(table);
    return found != allowed.end() && found->second.count(column) ? SQLITE_OK : SQLITE_DENY;
}

// Owns one prepared statement. Finalizing a null pointer does nothing, so a failed prepare needs
// no special case. Declare it after the connection, so that it is destroyed first.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

void prepare(Statement& out, sqlite3* db, const char* sql) {
    // SQLite reports success with a null statement when the text holds no SQL, hence the second
    // test.
    if (sqlite3_prepare_v2(db, sql, -1, &out.stmt, nullptr) != SQLITE_OK || !out.stmt) fail(kPrepareFailed);
}

// Accepts only cells stored as text, so a number is refused rather than converted. NULL becomes an
// empty string when the column is optional and is an error otherwise.
std::string sqliteText(sqlite3_stmt* stmt, int column, bool optional) {
    // The type is read first, since it is only dependable before a call that may convert the
    // value.
    int type = sqlite3_column_type(stmt, column);
    if (type == SQLITE_NULL && optional) return "";
    if (type != SQLITE_TEXT) fail(kFieldInvalid);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    // Asked for after sqlite3_column_text so that the count describes the UTF-8 form just
    // returned. The limit is in bytes, and exactly 8192 still passes.
    int n = sqlite3_column_bytes(stmt, column);
    if (!p || n < 0 || static_cast<std::size_t>(n) > kMaximumTextCell) fail(kFieldInvalid);
    std::string_view text(p, static_cast<std::size_t>(n));
    if (!native::cleanUtf8(text)) fail("Safari 历史文本编码无效");
    return std::string(text);
}

// Changes ASCII letters only and ignores the locale, so a column declared "Float" compares equal
// to "FLOAT" on each system.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Checks names, declared types and primary keys before any history is read. Extra columns are
// tolerated up to the column limit; a missing or differently declared one that the query uses is
// an error.
void validateHistorySchema(sqlite3* db) {
    constexpr const char* kTables = "Safari 历史数据库表结构已变化";
    std::set<std::string> names;
    {
        Statement schema;
        if (sqlite3_prepare_v2(db,
                               "SELECT name,type FROM sqlite_schema WHERE name IN ('history_items','history_visits')",
                               -1, &schema.stmt, nullptr) != SQLITE_OK ||
            !schema.stmt)
            fail(kPrepareFailed);
        while (true) {
            int rc = sqlite3_step(schema.stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail(kTables);
            std::string type = sqliteText(schema.stmt, 1, false);
            std::string name = sqliteText(schema.stmt, 0, false);
            // A view may carry the expected name, so the name alone is not enough.
            if (type != "table") fail(kTables);
            names.insert(name);
        }
    }
    // Comparing whole sets also catches an absent table, which simply yields no row above.
    if (names != std::set<std::string>{"history_items", "history_visits"}) fail(kTables);

    for (const char* table : {"history_items", "history_visits"}) {
        Statement info;
        std::string pragma = std::string("PRAGMA table_info(") + table + ")";
        prepare(info, db, pragma.c_str());
        std::map<std::string, std::string> types;
        std::vector<std::string> keys;
        int rows = 0;
        while (true) {
            int rc = sqlite3_step(info.stmt);
            if (rc == SQLITE_DONE) break;
            // Column 64 is still accepted and column 65 fails.
            if (rc != SQLITE_ROW || ++rows > kMaximumSchemaColumns) fail("Safari 历史数据库列结构已变化");
            std::string name = sqliteText(info.stmt, 1, false);
            std::string type = sqliteText(info.stmt, 2, false);
            types[name] = upper(type);
            // Field 5 of table_info is the column's position within the primary key, counted from
            // 1, and 0 for a column outside it.
            if (sqlite3_column_int64(info.stmt, 5) >= 1) keys.push_back(name);
        }
        // An absent column gives an empty type, which equals none of the expected ones, so absence
        // and a wrong type fail alike.
        auto typeOf = [&](const char* column) -> std::string {
            auto it = types.find(column);
            return it == types.end() ? std::string() : it->second;
        };
        // The key must be id alone: a key over id and another column puts two names in keys and is
        // refused, because id would no longer identify one visit.
        if (types.empty() || typeOf("id") != "INTEGER" || keys != std::vector<std::string>{"id"})
            fail("Safari 历史记录标识格式已变化");
        if (std::string_view(table) == "history_items") {
            if (typeOf("url") != "TEXT") fail("Safari 历史网址格式已变化");
        } else {
            std::string time = typeOf("visit_time");
            if (typeOf("history_item") != "INTEGER" || typeOf("title") != "TEXT" ||
                (time != "REAL" && time != "FLOAT" && time != "DOUBLE" && time != "NUMERIC"))
                fail("Safari 历史访问记录格式已变化");
        }
    }
}

// Appends to the file name instead of joining a component: History.db with -wal gives
// History.db-wal, and an empty suffix gives the path itself.
fs::path withSuffix(const fs::path& path, const std::string& suffix) { return fs::path(path.native() + suffix); }

// The handle stays open until the final checks, so the inode number in identity cannot pass to a
// new file meanwhile.
struct Source {
    std::string suffix;
    FileHandle handle;
    FileIdentity identity;
};

// Opens one of the files to copy; nothing for an absent log (or an empty journal).
std::optional<Source> openSource(const fs::path& source, const std::string& suffix, std::int64_t& budget,
                           const CancellationCheck& cancelled) {
    fs::path path = withSuffix(source, suffix);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Only the companion files may be absent; a missing main database is an error.
        if (!suffix.empty() && errno == ENOENT) return std::nullopt;
        failErrno("lstat", path);
    }
    // The budget is what earlier files left over. With 100 bytes left, a file of 100 passes and
    // leaves 0, so a following file must be empty.
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > budget) fail(kInvalidFile);
    if (suffix == "-journal" && st.st_size == 0) return std::nullopt;
    FileHandle input = readHandle(path, cancelled);
    auto identity = identityOf(input.fd());
    // Ties the handle to the file that lstat saw, in case the path was replaced or the file
    // resized before the open.
    if (!identity || identity->device != st.st_dev || identity->inode != st.st_ino || identity->size != st.st_size)
        fail(kChanged);
    budget -= st.st_size;
    return Source{suffix, std::move(input), *identity};
}

void copyFile(const fs::path& source, const Source& file, const fs::path& folder, std::int64_t& copiedInAll,
          const CancellationCheck& cancelled) {
    // SQLite looks for the log and journal under the database's own name, so the copies keep the
    // source's names.
    fs::path target = folder / (source.filename().native() + file.suffix);
    FileHandle output(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (output.fd() < 0) fail("无法建立 Safari 历史只读快照");
    ::fchmod(output.fd(), 0600);
    ::posix_fadvise(file.handle.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto& hook = native::readTuning().afterPiece;
    std::vector<char> piece(kReadPiece);
    std::int64_t done = 0;
    bool inKernel = true;
    while (true) {
        throwIfCancelled(cancelled);
        long n = native::copyPiece(file.handle.fd(), output.fd(), piece.data(), piece.size(), inKernel);
        if (n < 0) failErrno("copy", target);
        if (n == 0) break;
        done += n;
        copiedInAll += n;
        // Tested after each piece, so a file that grows during the copy stops it instead of being
        // followed to its new end.
        if (done > file.identity.size || copiedInAll > kSafariSnapshotBytes) fail(kChanged);
        if (hook) hook(file.suffix, done);
    }
    // Closed by hand because close can report a late write error, which the handle's destructor
    // would discard.
    if (::close(output.release()) != 0) failErrno("close", target);
    // Catches a file that was shortened while it was copied.
    if (done != file.identity.size) fail(kChanged);
}

// All files are opened before any is copied, as one set: a log that appears
// later, or a file that changes or is replaced, is then seen by the checks.
fs::path snapshot(const fs::path& source, const fs::path& folder, const CancellationCheck& cancelled) {
    std::int64_t budget = kSafariSnapshotBytes;
    std::vector<Source> files;
    // The order matters below: the main file is first, so the list is never empty, a log can only
    // be second and a journal only last. With a database and journal but no log, files[1] is the
    // journal and hadWal stays false.
    for (const char* suffix : {"", "-wal", "-journal"})
        if (auto file = openSource(source, suffix, budget, cancelled)) files.push_back(std::move(*file));
    const bool hadWal = files.size() > 1 && files[1].suffix == "-wal";
    const bool hadJournal = files.back().suffix == "-journal";
    std::int64_t copied = 0;
    for (const auto& file : files) copyFile(source, file, folder, copied, cancelled);
    for (const auto& file : files) {
        // Status through the old handle reveals writes in place, and reopening the path reveals a
        // file renamed over it; neither check covers the other case. A failed fstat gives no
        // identity and so counts as a change.
        if (identityOf(file.handle.fd()) != file.identity) fail(kChanged);
        FileHandle again = readHandle(withSuffix(source, file.suffix), cancelled);
        if (identityOf(again.fd()) != file.identity) fail(kChanged);
    }
    auto appeared = [&](const char* suffix) {
        struct stat st {};
        // Mirrors openSource(): an empty journal was treated as absent there, so it must not count
        // as new here, while a log counts even when empty.
        return ::lstat(withSuffix(source, suffix).c_str(), &st) == 0 &&
               (std::string_view(suffix) == "-wal" || st.st_size > 0);
    };
    if ((!hadWal && appeared("-wal")) || (!hadJournal && appeared("-journal"))) fail(kChanged);
    return folder / source.filename();
}

// Deletes the snapshot folder on return and on exceptions. Removal errors are swallowed because a
// destructor must not throw.
struct Folder {
    fs::path path;
    ~Folder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

}  // namespace

std::vector<ParsedChunk> history(const fs::path& file, const CancellationCheck& cancelled) {
    // Declared before the connection and statement, so it is destroyed after them and the files
    // are removed last.
    Folder folder;
    fs::path created = native::snapshotParent() / ("Orlivo-native-" + uuid::random());
    if (::mkdir(created.c_str(), 0700) != 0) failErrno("mkdir", created);
    // Set only once mkdir has succeeded; otherwise the cleanup could delete a folder that this
    // call did not create.
    folder.path = created;
    ::chmod(created.c_str(), 0700);
    char resolved[PATH_MAX];
    if (!::realpath(created.c_str(), resolved)) fail("无法定位 Safari 历史只读快照");
    folder.path = resolved;
    fs::path copy = snapshot(file, folder.path, cancelled);

    native::SnapshotConnection connection;
    native::openSnapshot(connection, copy, {65'536, 4'096, 64, 2, 10'000, "PRAGMA cache_size=-1024"},
                         {"Safari 历史数据库不可读取", "无法以只读方式打开 Safari 历史", "无法设置 Safari 历史只读限制"});
    native::SnapshotBudget budget(connection.db, 1'000, kMaximumCalls, kBudget, cancelled);

    validateHistorySchema(connection.db);
    if (sqlite3_set_authorizer(connection.db, authorize, nullptr) != SQLITE_OK) fail("无法限制 Safari 历史读取范围");
    Statement statement;
    // The inner join drops visits whose item is gone. The limit keeps the newest visits, and the
    // id settles the order of visits with equal times.
    prepare(statement, connection.db,
            "SELECT v.id,i.url,v.title,v.visit_time FROM history_visits AS v JOIN history_items AS i ON "
            "i.id=v.history_item ORDER BY v.visit_time DESC,v.id DESC LIMIT 10000");
    throwIfCancelled(cancelled);

    std::vector<ParsedChunk> chunks;
    std::size_t rows = 0, bytes = 0;
    while (true) {
        int step = sqlite3_step(statement.stmt);
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) fail("Safari 历史读取失败或超过处理上限，请重新扫描");
        if (++rows > kMaximumRows) fail("Safari 历史超过当前记录上限");
        int timeType = sqlite3_column_type(statement.stmt, 3);
        // Integers are accepted as times because a NUMERIC column stores a whole number such as
        // 5.0 as the integer 5.
        if (sqlite3_column_type(statement.stmt, 0) != SQLITE_INTEGER ||
            (timeType != SQLITE_INTEGER && timeType != SQLITE_FLOAT))
            fail("Safari 历史记录格式已变化");
        std::string address = sqliteText(statement.stmt, 1, false);
        std::string title = sqliteText(statement.stmt, 2, true);
        double time = sqlite3_column_double(statement.stmt, 3);
        // The finiteness test is needed separately, since NaN compares false against both bounds.
        if (!std::isfinite(time) || time < -1'000'000'000.0 || time > 10'000'000'000.0)
            fail("Safari 历史访问时间无效");
        auto url = webURL(address);
        if (!url) {
            throwIfCancelled(cancelled);
            // Skipped rows still count towards the row limit.
            continue;
        }
        // The id comes from the visit, so two visits to one page stay distinct items.
        auto made = webChunks("safari-history:" + std::to_string(sqlite3_column_int64(statement.stmt, 0)), title,
                              *url, WorkContentKind::page, native::isoTime(time + native::kReferenceToUnix));
        for (const auto& chunk : made) bytes += chunk.text.size();
        // Both totals include this row's chunks before they are added, so the result never exceeds
        // either limit.
        if (chunks.size() + made.size() > kMaximumChunks || bytes > kMaximumTextBytes)
            fail("Safari 历史超过当前记录或文本上限");
        for (auto& chunk : made) chunks.push_back(std::move(chunk));
        throwIfCancelled(cancelled);
    }
    return chunks;
}

}  // namespace murnvale::NativeLocalContentParser
