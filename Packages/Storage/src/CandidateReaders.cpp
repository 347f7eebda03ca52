#include "CandidateReaders.h"

#include <cstring>

#include "Internal.h"
#include "ScanPool.h"
#include "VectorScan.h"

namespace murnvale::storage {

CandidateReaders::CandidateReaders(std::filesystem::path file, std::string vfs, const Bytes& key, unsigned count)
    : file_(std::move(file)), vfs_(std::move(vfs)), count_(count), keySize_(key.size()) {
    if (keySize_) {
        key_ = static_cast<unsigned char*>(allocateSecret(keySize_));
        std::memcpy(key_, key.data(), keySize_);
    }
}

CandidateReaders::~CandidateReaders() {
    close();
    releaseSecret(key_, keySize_);
}

Statement CandidateReaders::Reader::statement(const std::string& sql, const SqlValues& values) {
    return pooledStatement(db_, pool_, sql, values);
}

void CandidateReaders::open(Reader& reader) const {
    sqlite3* db = nullptr;
    // Read and write, as a reader of a file in WAL mode must be; query_only keeps it from writing.
    const int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                                   vfs_.empty() ? nullptr : vfs_.c_str());
    auto fail = [&](int code) {
        sqlite3_close_v2(db);
        throwCode(code);
    };
    if (rc != SQLITE_OK) fail(rc);
    sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 1200, 100);
    if (sqlite3_key(db, key_, static_cast<int>(keySize_)) != SQLITE_OK) fail(sqlite3_errcode(db));
    sqlite3_busy_timeout(db, 3000);
    if (sqlite3_exec(db,
                     "PRAGMA cipher_memory_security=ON; PRAGMA query_only=ON; PRAGMA temp_store=MEMORY; "
                     "PRAGMA cache_size=-8192;",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(sqlite3_errcode(db));
    reader.db_ = db;
    reader.pool_ = std::make_shared<StatementPool>();
}

void CandidateReaders::run(unsigned parts, const std::function<void(unsigned part, Reader& reader)>& body) {
    parts = std::min(parts, count_);
    if (parts == 0) return;
    if (readers_.empty()) {
        std::vector<Reader> opened(count_);
        try {
            // Each keying derives the key anew: side by side, they cost about one.
            ScanPool::shared().run(count_, count_, [&](unsigned part, std::size_t from, std::size_t to) {
                if (from < to) open(opened[part]);
            });
        } catch (...) {
            for (Reader& r : opened) {
                if (r.pool_) r.pool_->clear();
                sqlite3_close_v2(r.db_);
            }
            throw;
        }
        readers_ = std::move(opened);
    }
    ScanPool::shared().run(parts, parts, [&](unsigned part, std::size_t from, std::size_t to) {
        if (from < to) body(part, readers_[part]);
    });
}

void CandidateReaders::close() {
    for (Reader& r : readers_) {
        if (r.pool_) r.pool_->clear();
        sqlite3_close_v2(r.db_);
    }
    readers_.clear();
}

}  // namespace murnvale::storage
