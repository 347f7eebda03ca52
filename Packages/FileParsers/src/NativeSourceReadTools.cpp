// The snapshot, the read-only connection and the bounded query behind every
// reader of another application's SQLite database. The live files are only
// ever read through the no-follow walk; the engine only ever sees our copy.
// A hot rollback journal is copied with the database so that the engine
// refuses the torn copy instead of reading half-written pages as data.
#include "murnvale/fileparsers/NativeSourceReadTools.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>

#include "NativeReadInternal.h"
#include "SnapshotConnection.h"
#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale {

namespace fs = std::filesystem;

namespace native {

// One tuning per thread, so a `ScopedReadTuning` changes only reads made on the thread that
// created it.
ReadTuning& readTuning() {
    thread_local ReadTuning tuning;
    return tuning;
}

ReadStatistics& lastReadStatistics() {
    thread_local ReadStatistics statistics;
    return statistics;
}

fs::path snapshotParent() {
    const auto& folder = readTuning().temporaryFolder;
    return folder.empty() ? NativeLocalFileSnapshot::userTemporaryFolder() : folder;
}

// NUL is looked for separately because U+0000 is itself valid UTF-8.
bool cleanUtf8(std::string_view bytes) {
    return bytes.find('\0') == std::string_view::npos && text::isValidUtf8(bytes);
}

}  // namespace native

namespace NativeSourceReadTools {

namespace {

[[noreturn]] void fail(const char* message) { throw MurnvaleError(message); }

// Takes the cause from `errno`, so it must directly follow the failing call, before anything else
// can overwrite it.
[[noreturn]] void failErrno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

constexpr const char* kChanged = "本地数据库在读取期间变化，请重新扫描";
constexpr const char* kQueryRefused = "本地数据库结构不受支持或查询范围被拒绝";
constexpr const char* kStepFailed = "本地数据库格式已变化或超过记录与处理上限";
constexpr auto kBudget = std::chrono::seconds(10);

// The names are lowered because SQLite matches identifiers without regard to case. SQLite keeps a
// bare pointer to this object, so it must outlive the registration made in `query`.
struct Authorization {
    NativeSQLiteAllowList columns;  // lower case
};

int authorize(void* context, int action, const char* table, const char* column, const char* database,
              const char* via) {
    if (action == SQLITE_SELECT) return SQLITE_OK;
    if (action != SQLITE_READ) return SQLITE_DENY;
    // `via` names the view or trigger the read comes through; refusing it keeps a view from
    // standing in for an allowed table.
    if (via || !table || !column || !database) return SQLITE_DENY;
    // Excludes the temp schema and attached databases, where a table could carry the same name.
    if (std::string_view(database) != "main") return SQLITE_DENY;
    const auto& columns = static_cast<Authorization*>(context)->columns;
    auto found = columns.find(text::lowercased(table));
    if (found == columns.end()) return SQLITE_DENY;
    return found->second.count(text::lowercased(column)) ? SQLITE_OK : SQLITE_DENY;
}

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

void prepare(Statement& out, std::string_view sql, sqlite3* database, const CancellationCheck& cancelled) {
    std::string text(sql);  // NUL-terminated; only the first statement is compiled
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(database, text.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    // Empty or comment-only SQL compiles successfully to no statement, so the pointer is tested as
    // well as the result code.
    if (!stmt) {
        // Cancellation is checked before the error is reported, so that an interrupted call counts
        // as cancelled and not as a refused query.
        throwIfCancelled(cancelled);
        fail(kQueryRefused);
    }
    out.stmt = stmt;
}

NativeSQLiteValue value(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            return {sqlite3_column_int64(stmt, column)};
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(stmt, column);
            if (!std::isfinite(d)) fail("本地数据库数值无效");
            return {d};
        }
        case SQLITE_TEXT: {
            // The text is fetched before its length: the first call may convert the value to
            // UTF-8, and the length then belongs to that form.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            int n = sqlite3_column_bytes(stmt, column);
            if (!p || n < 0 || static_cast<std::size_t>(n) > kMaximumTextBytes ||
                !native::cleanUtf8(std::string_view(p, static_cast<std::size_t>(n))))
                fail("本地数据库文本编码无效或超过字段上限");
            return {std::string(p, static_cast<std::size_t>(n))};
        }
        case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(stmt, column);
            int n = sqlite3_column_bytes(stmt, column);
            if (n < 0 || static_cast<std::size_t>(n) > kMaximumDataBytes) fail("本地数据库数据超过字段上限");
            // SQLite returns a null pointer for a zero-length blob, so the empty case has to come
            // before the null test.
            if (n == 0) return {NativeSQLiteValue::Data{}};
            if (!p) fail("本地数据库数据无效");
            return {NativeSQLiteValue::Data{std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))}};
        }
        case SQLITE_NULL:
            return {NativeSQLiteValue::Null{}};
        default:
            fail("本地数据库字段类型不受支持");
    }
}

// Numbers and NULL count as a flat 8 bytes, so rows without text or blobs still use up the result
// limit.
std::int64_t cellBytes(const NativeSQLiteValue& v) {
    if (auto* t = v.text()) return static_cast<std::int64_t>(t->size());
    if (auto* d = v.data()) return static_cast<std::int64_t>(d->size());
    return 8;
}

// Errors are swallowed because `FolderGuard` calls this from its destructor, where an exception
// would end the process.
void removeTree(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

struct FolderGuard {
    fs::path path;
    ~FolderGuard() {
        if (!path.empty()) removeTree(path);
    }
};

// An open source file with the identity recorded before copying, against which the file is
// compared afterwards.
struct Source {
    std::string suffix;
    FileHandle handle;
    FileIdentity identity;
};

fs::path withSuffix(const fs::path& path, const std::string& suffix) { return fs::path(path.native() + suffix); }

void copyFile(const Source& source, const fs::path& folder, const CancellationCheck& cancelled) {
    // The copies keep the -wal and -journal suffixes on one base name, since that is how SQLite
    // finds the files belonging to a database.
    fs::path copy = folder / ("source.sqlite" + source.suffix);
    // O_EXCL makes an existing file or link of that name an error, so the copy is always a new
    // file.
    FileHandle output(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (output.fd() < 0) fail("无法建立本地数据库快照");
    ::fchmod(output.fd(), 0600);
    ::posix_fadvise(source.handle.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    throwIfCancelled(cancelled);
    const auto& hook = native::readTuning().afterPiece;
    std::vector<char> piece(NativeLocalContentParser::kReadPiece);
    std::int64_t copied = 0;
    bool inKernel = true;
    while (true) {
        // `inKernel` lives outside the loop so that one refusal by the kernel switches the
        // remaining pieces to the buffer.
        long n = native::copyPiece(source.handle.fd(), output.fd(), piece.data(), piece.size(), inKernel);
        if (n < 0) failErrno("copy", copy);
        if (n == 0) break;
        copied += n;
        // Stops at once when the source grows, instead of chasing a file that is still being
        // written; the test after the loop catches one that shrank.
        if (copied > source.identity.size) fail(kChanged);
        throwIfCancelled(cancelled);
        if (hook) hook(source.suffix, copied);
    }
    if (copied != source.identity.size) fail(kChanged);
    // Closed by hand because a delayed write error may only show up here. `release` gives up the
    // descriptor first, so the handle does not close it again.
    if (::close(output.release()) != 0) failErrno("close", copy);
}

// The journal only matters while it holds something; an empty one is absent.
std::optional<FileHandle> openJournal(const fs::path& path, const CancellationCheck& cancelled) {
    auto journal = NativeSourceReadTools::handle(withSuffix(path, "-journal"), true, cancelled);
    if (journal) {
        auto id = identityOf(journal->fd());
        // If the identity cannot be read the journal is kept, and the size check in
        // `withSQLiteSnapshotVoid` then fails.
        if (id && id->size == 0) return std::nullopt;
    }
    return journal;
}

}  // namespace

// Opens the sources, records their identities, copies them, checks that nothing moved meanwhile,
// and only then opens the copy for `body`. The database pointer is valid during that call only and
// must not be kept.
void withSQLiteSnapshotVoid(const fs::path& path, std::int64_t maximumBytes, const std::function<void(sqlite3*)>& body,
                            const CancellationCheck& cancelled) {
    throwIfCancelled(cancelled);
    if (maximumBytes <= 0) fail("本地数据库不可读取");

    std::vector<Source> sources;
    sources.push_back({"", std::move(*handle(path, false, cancelled)), {}});
    if (auto wal = handle(withSuffix(path, "-wal"), true, cancelled)) sources.push_back({"-wal", std::move(*wal), {}});
    if (auto journal = openJournal(path, cancelled)) sources.push_back({"-journal", std::move(*journal), {}});
    // Relies on the order of insertion above: the database first, then the log if there is one,
    // the journal last.
    const bool hadWal = sources.size() > 1 && sources[1].suffix == "-wal";
    const bool hadJournal = sources.back().suffix == "-journal";

    std::int64_t total = 0;
    for (auto& source : sources) {
        auto id = identityOf(source.handle.fd());
        // The limit covers all files together: with a limit of 100, a 70-byte database and a
        // 40-byte log each pass here, but their sum of 110 fails below.
        if (!id || id->size < 0 || id->size > maximumBytes) fail("本地数据库超过快照大小上限");
        source.identity = *id;
        total += id->size;
        if (total > maximumBytes) fail("本地数据库超过快照大小上限");
    }

    fs::path folder = native::snapshotParent() / ("Orlivo-native-snapshot-" + uuid::random());
    // mkdir fails on an existing path, so the folder is new and no other file can already be in
    // it.
    if (::mkdir(folder.c_str(), 0700) != 0) failErrno("mkdir", folder);
    FolderGuard guard{folder};
    ::chmod(folder.c_str(), 0700);
    char resolvedText[PATH_MAX];
    if (!::realpath(folder.c_str(), resolvedText)) fail("无法建立本地数据库快照");
    fs::path resolved = resolvedText;
    // The guard switches to the resolved path, the same one the copies are written under.
    guard.path = resolved;

    for (const auto& source : sources) copyFile(source, resolved, cancelled);

    // Runs after the last copy, because an early file could change while a later one is being
    // copied.
    for (const auto& source : sources) {
        if (identityOf(source.handle.fd()) != source.identity) fail(kChanged);
        // The open handle shows changes made in place; opening the path again shows a file that
        // was replaced under the same name.
        auto again = handle(withSuffix(path, source.suffix), false, cancelled);
        if (identityOf(again->fd()) != source.identity) fail(kChanged);
    }
    // A log that appeared during the copy holds writes the copy lacks.
    if (!hadWal && handle(withSuffix(path, "-wal"), true, cancelled)) fail(kChanged);
    if (!hadJournal && openJournal(path, cancelled)) fail(kChanged);

    // Declared after the guard, so the budget and the connection are destroyed before the folder
    // is removed.
    native::SnapshotConnection connection;
    native::openSnapshot(connection, resolved / "source.sqlite",
                         {4'325'376, 8'192, 512, 4, 50'000, "PRAGMA cache_size=-2048"},
                         {"本地数据库格式不受支持或不可读取", "本地数据库无法以只读方式打开", "无法设置本地数据库只读限制"});
    native::SnapshotBudget budget(connection.db, kProgressInstructions, kMaximumProgressCalls, kBudget, cancelled);

    throwIfCancelled(cancelled);
    body(connection.db);
}

std::vector<NativeSQLiteRow> query(std::string_view sql, sqlite3* database, const NativeSQLiteAllowList& allowedColumns,
                                   int maximumRows, bool truncateAtResultLimit, const CancellationCheck& cancelled) {
    throwIfCancelled(cancelled);
    if (maximumRows < 1 || maximumRows > kMaximumRows) fail("本地数据库记录上限无效");
    Authorization authorization;
    for (const auto& [table, columns] : allowedColumns) {
        auto& set = authorization.columns[text::lowercased(table)];
        for (const auto& column : columns) set.insert(text::lowercased(column));
    }
    // Must come before `prepare`, since the authorizer is consulted during compilation.
    if (sqlite3_set_authorizer(database, authorize, &authorization) != SQLITE_OK) fail("无法限制本地数据库读取范围");
    struct Unset {
        sqlite3* db;
        ~Unset() { sqlite3_set_authorizer(db, nullptr, nullptr); }
    } unset{database};
    Statement statement;
    prepare(statement, sql, database, cancelled);
    if (!sqlite3_stmt_readonly(statement.stmt)) fail("本地数据库只允许读取");
    const int columns = sqlite3_column_count(statement.stmt);
    if (columns < 1 || columns > kMaximumResultColumns) fail("本地数据库查询字段过多");
    throwIfCancelled(cancelled);

    std::vector<NativeSQLiteRow> rows;
    std::int64_t bytes = 0;
    while (true) {
        int rc = sqlite3_step(statement.stmt);
        if (rc == SQLITE_DONE) return rows;
        if (rc != SQLITE_ROW) {
            throwIfCancelled(cancelled);
            fail(kStepFailed);
        }
        // Exactly `maximumRows` rows pass; with a maximum of 2, a third row fails the query
        // instead of being dropped.
        if (rows.size() >= static_cast<std::size_t>(maximumRows)) fail(kStepFailed);
        NativeSQLiteRow row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            row.push_back(value(statement.stmt, c));
            bytes += cellBytes(row.back());
            if (bytes > kMaximumResultBytes) {
                // The row in progress is left out, so a truncated result holds complete rows only.
                if (truncateAtResultLimit) return rows;
                fail("本地数据库结果超过 8 MB 上限");
            }
        }
        rows.push_back(std::move(row));
        throwIfCancelled(cancelled);
    }
}

std::set<std::string> tableColumns(std::string_view table, sqlite3* database, const CancellationCheck& cancelled) {
    throwIfCancelled(cancelled);
    bool valid = !table.empty() && table.size() <= 128;
    for (char c : table)
        valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!valid) fail("本地数据库表名无效");

    constexpr const char* kNoTable = "本地数据库表结构不受支持（缺少表或表为视图）";
    {
        Statement schema;
        if (sqlite3_prepare_v2(database, "SELECT type,sql FROM sqlite_schema WHERE name=?", -1, &schema.stmt,
                               nullptr) != SQLITE_OK ||
            !schema.stmt) {
            throwIfCancelled(cancelled);
            fail(kNoTable);
        }
        std::string name(table);
        sqlite3_bind_text(schema.stmt, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(schema.stmt) != SQLITE_ROW) {
            throwIfCancelled(cancelled);
            fail(kNoTable);
        }
        NativeSQLiteValue type = value(schema.stmt, 0), sql = value(schema.stmt, 1);
        // "create table " is 13 characters long. Virtual tables also have the type "table", but
        // their SQL starts with "CREATE VIRTUAL", so this comparison refuses them.
        bool isTable = type.text() && *type.text() == "table" && sql.text() &&
                       text::lowercased(sql.text()->substr(0, 13)) == "create table ";
        if (!isTable || sqlite3_step(schema.stmt) != SQLITE_DONE) fail(kNoTable);
    }
    constexpr const char* kColumns = "本地数据库列结构不受支持";
    Statement info;
    std::string pragma = "PRAGMA table_info(" + std::string(table) + ")";
    if (sqlite3_prepare_v2(database, pragma.c_str(), -1, &info.stmt, nullptr) != SQLITE_OK || !info.stmt) {
        throwIfCancelled(cancelled);
        fail(kColumns);
    }
    throwIfCancelled(cancelled);
    std::set<std::string> names;
    std::size_t count = 0;
    while (true) {
        int rc = sqlite3_step(info.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            throwIfCancelled(cancelled);
            fail(kColumns);
        }
        // Column 1 of table_info is the column name. The type test guarantees that `name.text()`
        // below is not null.
        if (count >= kMaximumTableColumns || sqlite3_column_type(info.stmt, 1) != SQLITE_TEXT) fail(kColumns);
        NativeSQLiteValue name = value(info.stmt, 1);
        names.insert(*name.text());
        ++count;
        throwIfCancelled(cancelled);
    }
    if (names.empty()) fail("本地数据库缺少可读取的列");
    return names;
}

// Reads a whole file into memory and returns it only if its identity is unchanged at the end and
// the byte count equals the size seen at the start.
std::string readData(const fs::path& path, std::int64_t maximumBytes, const CancellationCheck& cancelled) {
    if (maximumBytes <= 0) fail("本地来源读取上限无效");
    FileHandle file = std::move(*handle(path, false, cancelled));
    auto before = identityOf(file.fd());
    if (!before || before->size > maximumBytes) fail("本地来源超过文件大小上限");
    throwIfCancelled(cancelled);
    std::string out;
    const auto limit = static_cast<std::size_t>(maximumBytes);
    while (true) {
        // One byte more than the limit may be read, so an oversized file is noticed rather than
        // cut. With a limit of 10 and 10 bytes read, `want` is 1: a read of 0 ends normally, a
        // read of 1 fails. `want` is never 0, so an empty read does mean the end of the file.
        std::size_t want = std::min(limit + 1 - out.size(), NativeLocalContentParser::kReadPiece);
        std::size_t at = out.size();
        out.resize(at + want);
        ssize_t n;
        do n = ::read(file.fd(), out.data() + at, want);
        while (n < 0 && errno == EINTR);
        if (n < 0) failErrno("read", path);
        out.resize(at + static_cast<std::size_t>(n));
        if (n == 0) break;
        if (out.size() > limit) fail("本地来源超过文件大小上限");
        throwIfCancelled(cancelled);
    }
    if (identityOf(file.fd()) != before || static_cast<std::int64_t>(out.size()) != before->size)
        fail("本地来源在读取期间变化，请重新扫描");
    return out;
}

}  // namespace NativeSourceReadTools

}  // namespace murnvale
