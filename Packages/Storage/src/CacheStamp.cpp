// The change stamp of the in-memory search caches.
#include "CacheStamp.h"

#include <utility>

#include "Internal.h"

namespace murnvale::storage {

// Joins two counters, since neither sees everything: the data version moves on other connections'
// commits, the change count on this connection's own rows. The statement stays bound to the first
// `db` given, so reset() must come before reading another connection.
CacheStamp CacheStampReader::read(sqlite3* db) {
    if (!db) throwCode(SQLITE_MISUSE);
    if (!dataVersion_) {
        const int rc =
            sqlite3_prepare_v3(db, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &dataVersion_, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(std::exchange(dataVersion_, nullptr));
            throwCode(rc);
        }
    }
    CacheStamp stamp;
    const int rc = sqlite3_step(dataVersion_);
    if (rc == SQLITE_ROW) stamp.version = sqlite3_column_int64(dataVersion_, 0);
    // Before the throw, so a failed step also leaves the statement ready to run afresh next time.
    sqlite3_reset(dataVersion_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throwCode(rc);
    stamp.changes = sqlite3_total_changes64(db);
    return stamp;
}

void CacheStampReader::reset() {
    if (dataVersion_) sqlite3_finalize(std::exchange(dataVersion_, nullptr));
}

}  // namespace murnvale::storage
