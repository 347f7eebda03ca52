// Opening the index and the three statement operations every query runs
// through, with their binding, reading and error rules.
#include "IndexConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "Internal.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/storage/StoredValues.h"
#include "CandidateReaders.h"
#include "LockedMemory.h"
#include "LogCheckpointer.h"
#include "PageCrypto.h"
#include "VectorCache.h"
#include "WorkSearchCache.h"

namespace murnvale::storage {

namespace fs = std::filesystem;

namespace {

// The library's own length type for one bound value is a signed 32-bit count.
constexpr std::size_t kMaxBoundBytes = 0x7fffffffu;

// The folder of the running executable, for an installed vec0 beside it.
fs::path executableFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// The extension the tests or the environment name, else one installed beside
// the executable, else the one the build unpacked.
fs::path findVectorExtension(const fs::path& given) {
    if (!given.empty()) return given;
    if (const char* env = std::getenv("MURNVALE_VEC0_PATH"); env && *env) return env;
    const fs::path folder = executableFolder();
    if (!folder.empty()) {
        for (const fs::path& candidate : {folder / "vec0.so", folder / "../lib/murnvale/vec0.so"}) {
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return candidate;
        }
    }
    return MURNVALE_VEC0_BUILD_PATH;
}

void setPrivate(const fs::path& file) {
    // An absent file (e.g. no -wal yet) is fine; anything else is reported.
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "chmod " + file.string());
}

// The database and its -wal and -shm files must be private before SQLite
// makes the latter two, because it copies the database file's mode to them.
void prepareFile(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
    const int rc = ::fchmod(fd, 0600);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(err, std::generic_category(), "chmod " + file.string());
    setPrivate(file.string() + "-wal");
    setPrivate(file.string() + "-shm");
}

void createFolders(const fs::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    createFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "mkdir " + folder.string());
    // mkdir applies the umask; the folder must be exactly 0700.
    ::chmod(folder.c_str(), 0700);
}

// Restores the process's umask when opening is over.
struct ScopedUmask {
    mode_t previous;
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }
};

}  // namespace

// --- Statement --------------------------------------------------------------

Statement::~Statement() {
    if (!stmt_) return;
    if (pool_) pool_->give(std::move(sql_), stmt_);
    else sqlite3_finalize(stmt_);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    const int code = sqlite3_errcode(db_);
    sqlite3_finalize(std::exchange(stmt_, nullptr));
    throwCode(code == SQLITE_OK ? rc : code);
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

Bytes Statement::blob(int column) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    if (!p || n <= 0) return {};
    return Bytes(p, p + n);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

// --- IndexConnection --------------------------------------------------------

IndexConnection::IndexConnection(fs::path url, const Bytes& key, IndexDatabase::Options options)
    : keptKeys_(std::make_unique<KeptPageKeys>()), url_(std::move(url)), options_(std::move(options)) {
    createFolders(url_.parent_path());
    ScopedUmask privateFiles(077);
    prepareFile(url_);

    usePageCrypto();
    relockSqliteMemory();
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(url_.c_str(), &handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   options_.vfs.empty() ? nullptr : options_.vfs.c_str());
    if (rc != SQLITE_OK) {
        sqlite3_close(handle);
        throw MurnvaleError("无法打开索引");
    }
    db_ = handle;
    statements_ = std::make_shared<StatementPool>();
    try {
        // Small allocations from one block of the connection instead of one locked allocation each,
        // where the library keeps lookaside (Debian's SQLCipher is built without it, and ignores this).
        sqlite3_db_config(db_, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 1200, 400);
        if (sqlite3_key(db_, key.data(), static_cast<int>(key.size())) != SQLITE_OK)
            throw MurnvaleError("无法设置加密密钥");

        const fs::path extension = findVectorExtension(options_.vectorExtension);
        std::error_code ec;
        if (!fs::is_regular_file(extension, ec)) throw MurnvaleError("向量索引扩展初始化失败");
        // Extension loading is on only for this one call, and never reachable from SQL.
        if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) != SQLITE_OK)
            throw MurnvaleError("向量索引扩展初始化失败");
        char* error = nullptr;
        const int loaded = sqlite3_load_extension(db_, extension.c_str(), "sqlite3_vec_init", &error);
        sqlite3_free(error);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        if (loaded != SQLITE_OK) throw MurnvaleError("向量索引扩展初始化失败");

        sqlite3_busy_timeout(db_, 3000);
        execute("PRAGMA cipher_memory_security=ON; PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; "
                "PRAGMA temp_store=MEMORY;");
        // With the log, commits need no flush of their own: a crash of the agent loses nothing,
        // a power loss at most the last commits (never consistency), and the index is rebuilt
        // from the files anyway. A flush per commit made every chunk wait for the disk.
        execute("PRAGMA synchronous=NORMAL;");
        // A search reads its candidates' rows at random: with the B-trees' inner pages
        // and the file rows kept decrypted, a row costs one page instead of three or four.
        execute("PRAGMA cache_size=-32768;");

        std::int64_t version = 0;
        {
            Statement s = statement("PRAGMA user_version");
            if (s.step()) version = s.integer(0);
        }
        if (version > kSchemaVersion) throw MurnvaleError("索引版本较新，请使用新版应用");
        if (version == 0) execute("PRAGMA auto_vacuum=INCREMENTAL");
        execute(migrationScript(static_cast<int>(version)));

        bool incremental = false;
        {
            Statement s = statement("PRAGMA auto_vacuum");
            incremental = s.step() && s.integer(0) == 2;
        }
        if (!incremental) execute("PRAGMA auto_vacuum=INCREMENTAL; VACUUM;");

        if (::chmod(url_.c_str(), 0600) != 0)
            throw std::system_error(errno, std::generic_category(), "chmod " + url_.string());
        // Instead of the library's copy of the log after each commit past 1,000 pages: that
        // one made a bulk load wait for the disk after every batch, and copied the pages that
        // every batch changes again. Committed writes are in the log either way.
        checkpointer_ = std::make_unique<LogCheckpointer>(url_, options_.vfs, key);
        checkpointer_->watch(db_);
    } catch (...) {
        checkpointer_.reset();
        statements_->clear();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
    if (options_.vectorCache) {
        const unsigned readers = options_.candidateReaders
                                     ? options_.candidateReaders
                                     : std::min(15u, std::max(1u, std::thread::hardware_concurrency()) - 1);
        if (readers) readers_ = std::make_unique<CandidateReaders>(url_, options_.vfs, key, readers);
        cache_ = std::make_unique<VectorCache>(options_.scanThreads, readers_.get(), options_.candidateReaders > 0);
        workCache_ = std::make_unique<WorkSearchCache>(options_.scanThreads);
    }
}

IndexConnection::~IndexConnection() { close(); }

void IndexConnection::close() {
    dropCaches();
    if (readers_) readers_->close();
    if (statements_) statements_->clear();
    if (checkpointer_) checkpointer_->stop();
    if (!db_) return;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    checkpointer_.reset();
}

void IndexConnection::dropCaches() {
    if (cache_) cache_->clear();
    if (workCache_) workCache_->clear();
}

void IndexConnection::throwSqlite() {
    throwCode(db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE);
}

void IndexConnection::execute(const std::string& sql) {
    if (!db_) throwCode(SQLITE_MISUSE);
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throwSqlite();
}

Statement pooledStatement(sqlite3* db, const std::shared_ptr<StatementPool>& pool, const std::string& sql,
                          const SqlValues& values, bool copied) {
    // Without a copy SQLite reads the caller's bytes; one allocation less per value, each locked and wiped.
    const auto lifetime = copied ? SQLITE_TRANSIENT : SQLITE_STATIC;
    if (!db) throwCode(SQLITE_MISUSE);
    sqlite3_stmt* raw = pool ? pool->take(sql) : nullptr;
    if (!raw) {
        const int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()) + 1,
                                          SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            throwCode(sqlite3_errcode(db));
        }
        // An empty text or one of only comments prepares to no statement.
        if (!raw) throwCode(sqlite3_errcode(db) == SQLITE_OK ? SQLITE_MISUSE : sqlite3_errcode(db));
    }
    Statement s(db, raw, pool, sql);
    int index = 1;
    for (const SqlValue& v : values) {
        int bound = SQLITE_OK;
        if (const auto* text = std::get_if<std::string>(&v.value())) {
            if (text->size() > kMaxBoundBytes) throwCode(SQLITE_TOOBIG);
            bound = sqlite3_bind_text(raw, index, text->data(), static_cast<int>(text->size()), lifetime);
        } else if (const auto* blob = std::get_if<Bytes>(&v.value())) {
            if (blob->size() > kMaxBoundBytes) throwCode(SQLITE_TOOBIG);
            if (blob->empty())
                bound = sqlite3_bind_zeroblob(raw, index, 0);
            else
                bound = sqlite3_bind_blob(raw, index, blob->data(), static_cast<int>(blob->size()), lifetime);
        } else if (const auto* n = std::get_if<std::int64_t>(&v.value())) {
            bound = sqlite3_bind_int64(raw, index, *n);
        } else {
            bound = sqlite3_bind_null(raw, index);
        }
        if (bound != SQLITE_OK) throwCode(bound);
        ++index;
    }
    return s;
}

Statement IndexConnection::statement(const std::string& sql, const SqlValues& values) {
    return pooledStatement(db_, statements_, sql, values);
}

void IndexConnection::run(const std::string& sql, const SqlValues& values) {
    // The values outlive the statement's only step: it is reset before this returns.
    Statement s = pooledStatement(db_, statements_, sql, values, false);
    if (s.step()) throwCode(SQLITE_ROW);
}

void IndexConnection::beginMirroredWrite(MirroredWrite& write) {
    write = {};
    // Inside an open transaction the write is not committed by itself; the caches rebuild later.
    if (!cache_ || !idle()) return;
    write.before = cache_->stampOf(*this);
}

bool IndexConnection::endMirroredWrite(MirroredWrite& write) {
    if (!write.before || !idle()) return false;
    const CacheStamp after = cache_->stampOf(*this);
    // Another connection's commit moves the data version: then the caches must read the file again.
    if (after.version != write.before->version) return false;
    write.after = after;
    return true;
}

Date IndexConnection::now() const { return options_.clock ? options_.clock() : Date::now(); }

std::int64_t IndexConnection::nowMilliseconds() const {
    return static_cast<std::int64_t>(std::trunc(now().unixSeconds() * 1000.0));
}

// --- shared value formats ---------------------------------------------------

std::string excerptOf(std::string_view text, std::size_t limit) {
    std::size_t codePoints = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++codePoints;
    if (codePoints <= limit && text::isValidUtf8(text)) return std::string(text);
    return text::graphemePrefix(text, limit);
}

namespace detail {

bool isValidVector(const std::vector<float>& v) {
    if (v.size() != EmbeddingProfile::dimension) return false;
    // On the bits, so that the loop vectorizes: an exponent of all ones is an infinity or a NaN.
    // The fixed count lets the compiler do it in whole vector registers.
    std::uint32_t nonFinite = 0, magnitude = 0;
    for (std::size_t i = 0; i < EmbeddingProfile::dimension; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, v.data() + i, sizeof bits);
        nonFinite |= (bits & 0x7f800000u) == 0x7f800000u;
        magnitude |= bits & 0x7fffffffu;
    }
    return !nonFinite && magnitude != 0;
}

Bytes vectorBlob(const std::vector<float>& v) {
    Bytes b(v.size() * sizeof(float));
    // x86-64 is little-endian, the stored order.
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

std::vector<float> floatsFromBlob(const Bytes& blob) {
    std::vector<float> v(blob.size() / sizeof(float));
    if (!v.empty()) std::memcpy(v.data(), blob.data(), v.size() * sizeof(float));
    return v;
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> normalizedRootPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        const std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(part);
        }
        i = j;
    }
    if (parts.empty()) return "/";
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

}  // namespace detail

}  // namespace murnvale::storage
