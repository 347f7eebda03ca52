/*
 * Opens further keyed SQLite connections to one file on demand: the constructor copies the key
 * into memory from allocateSecret, each open() keys a new connection from that copy, and the
 * destructor gives it back with the same size.
 */
#include "SideConnection.h"

#include <cstring>

#include "Internal.h"
#include "LockedMemory.h"
#include "PageCrypto.h"
#include "VectorScan.h"

namespace murnvale::storage {

SideConnection::SideConnection(std::filesystem::path file, std::string vfs, const Bytes& key)
    : file_(std::move(file)), vfs_(std::move(vfs)), keySize_(key.size()) {
    if (keySize_) {
        key_ = static_cast<unsigned char*>(allocateSecret(keySize_));
        std::memcpy(key_, key.data(), keySize_);
    }
}

SideConnection::~SideConnection() { releaseSecret(key_, keySize_); }

sqlite3* SideConnection::open(const char* pragmas, int busyMilliseconds, int lookasideSlots) const {
    usePageCrypto();
    relockSqliteMemory();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                                   vfs_.empty() ? nullptr : vfs_.c_str());
    // sqlite3_open_v2 can leave a handle even when it fails, so this closes it too; the code is
    // passed by value, read before the close.
    auto fail = [&](int code) {
        sqlite3_close_v2(db);
        throwCode(code);
    };
    if (rc != SQLITE_OK) fail(rc);
    if (lookasideSlots > 0) sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 1200, lookasideSlots);
    if (sqlite3_key(db, key_, static_cast<int>(keySize_)) != SQLITE_OK) fail(sqlite3_errcode(db));
    if (busyMilliseconds > 0) sqlite3_busy_timeout(db, busyMilliseconds);
    if (sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errcode(db));
    return db;
}

}  // namespace murnvale::storage
