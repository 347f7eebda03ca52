// One lock-down of the snapshot connection for all readers of other
// applications' data; see SnapshotConnection.h.
#include "SnapshotConnection.h"

#include <string>

#include "NativeReadInternal.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::native {

using Clock = std::chrono::steady_clock;

// Opens a private SQLite copy read only, narrows what statements on it may do, and meters the work
// they cause. openSnapshot fills a caller's SnapshotConnection, whose destructor closes the handle
// even when opening throws halfway. A SnapshotBudget then installs itself as the progress handler
// and can interrupt running statements. That handler still holds the budget's address after the
// budget is gone, so run no statement in between: the connection's destructor clears it before
// closing.
SnapshotConnection::~SnapshotConnection() {
    if (db) {
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        sqlite3_set_authorizer(db, nullptr, nullptr);
        sqlite3_close_v2(db);
    }
}

void openSnapshot(SnapshotConnection& connection, const std::filesystem::path& copy, const SnapshotLimits& limits,
                  const SnapshotMessages& messages) {
    int rc = sqlite3_open_v2(copy.c_str(), &connection.db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX |
                                 SQLITE_OPEN_PRIVATECACHE,
                             nullptr);
    if (rc != SQLITE_OK || !connection.db) throw MurnvaleError(messages.unreadable);
    // SQLite answers 1 for read only, 0 for writable and -1 for an unknown database name, so both
    // other answers are refused.
    if (sqlite3_db_readonly(connection.db, "main") != 1) throw MurnvaleError(messages.notReadOnly);

    sqlite3* db = connection.db;
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limits.length);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, limits.sqlLength);
    sqlite3_limit(db, SQLITE_LIMIT_COLUMN, limits.columns);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 32);
    sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, limits.compoundSelect);
    sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, limits.vdbeOps);
    sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 0);
    std::string pragmas = std::string("PRAGMA query_only=ON; PRAGMA trusted_schema=OFF; ") + limits.pragmas;
    if (sqlite3_busy_timeout(db, 250) != SQLITE_OK ||
        sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw MurnvaleError(messages.notLimited);
}

SnapshotBudget::SnapshotBudget(sqlite3* db, int instructions, int maximumCalls, Clock::duration fallback,
                               const CancellationCheck& cancelled)
    : maximumCalls_(maximumCalls), started_(Clock::now()), cancelled_(&cancelled) {
    auto span = readTuning().budget;
    // A tuned span of zero or less means none is set, and the caller's fallback applies.
    deadline_ = started_ + (span.count() > 0 ? span : fallback);
    sqlite3_progress_handler(db, instructions, progress, this);
}

SnapshotBudget::~SnapshotBudget() {
    lastReadStatistics() = {calls_, std::chrono::duration<double>(Clock::now() - started_).count()};
}

int SnapshotBudget::progress(void* context) {
    auto* budget = static_cast<SnapshotBudget*>(context);
    if (!budget) return 1;
    // With maximumCalls 2, calls one and two pass this test and the third returns 1, which makes
    // SQLite interrupt the statement.
    if (++budget->calls_ >= budget->maximumCalls_ + 1) return 1;
    if (Clock::now() > budget->deadline_) return 1;
    // The check may be an empty function, so it is tested before being called. It is held by
    // pointer and must outlive the budget.
    return *budget->cancelled_ && (*budget->cancelled_)() ? 1 : 0;
}

}  // namespace murnvale::native
