// The owner of an index: its connection, the settings table, and the
// operations objects of the table families over that connection.
#include "murnvale/storage/IndexDatabase.h"

#include "Internal.h"
#include "VectorCache.h"
#include "WorkSearchCache.h"
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/LocalSearch.h"
#include "murnvale/storage/PlaybackCache.h"
#include "murnvale/storage/RootFolders.h"
#include "murnvale/storage/SearchSnapshot.h"
#include "murnvale/storage/SpaceCleanup.h"
#include "murnvale/storage/WorkItems.h"
#include "murnvale/storage/WorkMedia.h"
#include "murnvale/storage/WorkSearch.h"
#include "murnvale/storage/WorkVideo.h"

namespace murnvale::storage {

IndexDatabase::IndexDatabase(std::filesystem::path url, const Bytes& key)
    : IndexDatabase(std::move(url), key, Options{}) {}

// Members are initialised in the order the class declares them, not the order of this list, so
// connection_ must be declared before the objects built from *connection_. All of them get the
// same connection by reference and so share its transaction state; none may be used once it is
// destroyed.
IndexDatabase::IndexDatabase(std::filesystem::path url, const Bytes& key, Options options)
    : connection_(std::make_unique<IndexConnection>(std::move(url), key, std::move(options))),
      rootFolders_(std::make_unique<RootFolders>(*connection_)),
      indexedFiles_(std::make_unique<IndexedFiles>(*connection_)),
      localSearch_(std::make_unique<LocalSearch>(*connection_)),
      workItems_(std::make_unique<WorkItems>(*connection_)),
      workSearch_(std::make_unique<WorkSearch>(*connection_)),
      workMedia_(std::make_unique<WorkMedia>(*connection_)),
      workVideo_(std::make_unique<WorkVideo>(*connection_)),
      playbackCache_(std::make_unique<PlaybackCache>(*connection_)),
      spaceCleanup_(std::make_unique<SpaceCleanup>(*connection_)),
      searchSnapshots_(std::make_unique<SearchSnapshots>(*connection_)) {}

// Defaulted here rather than inline because a unique_ptr can only delete a complete type, and the
// headers above complete the operations types.
IndexDatabase::~IndexDatabase() = default;

const std::filesystem::path& IndexDatabase::url() const { return connection_->url_; }

bool IndexDatabase::isOpen() const { return connection_->isOpen(); }

void IndexDatabase::close() { connection_->close(); }

// The vacuum comes first because in WAL mode its page changes go to the log too; the checkpoint
// then copies them into the database file and cuts the log to zero bytes. Run the other way round,
// the log would be left holding the vacuum's own changes.
void IndexDatabase::reclaimFreeSpace() {
    connection_->execute("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE);");
}

// A missing key gives nullopt, which callers can tell from a stored empty string.
std::optional<std::string> IndexDatabase::setting(const std::string& key) {
    Statement s = connection_->statement("SELECT value FROM settings WHERE key=?", {key});
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

// The statement names no columns, so it depends on settings having exactly two, the key before the
// value.
void IndexDatabase::setSetting(const std::string& key, const std::string& value) {
    connection_->run("INSERT OR REPLACE INTO settings VALUES(?,?)", {key, value});
}

void IndexDatabase::reset() {
    IndexConnection& c = *connection_;
    // Dropped before the deletion, so nothing cached from the old rows stays behind even if a
    // later step throws.
    c.dropCaches();
    try {
        // The three deletions stand or fall together. The checkpoint has to follow COMMIT, since
        // SQLite refuses one inside a write transaction of the same connection.
        c.execute("BEGIN IMMEDIATE; DELETE FROM roots; DELETE FROM work_sources; DELETE FROM settings; COMMIT; "
                  "PRAGMA wal_checkpoint(TRUNCATE);");
    } catch (...) {
        // Autocommit is off only if the failure came between BEGIN and COMMIT; a failed checkpoint
        // finds the deletion already committed and nothing to roll back. The plain sqlite3_exec
        // ignores its own result, so the first error is the one rethrown.
        if (c.db_ && !sqlite3_get_autocommit(c.db_)) sqlite3_exec(c.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::size_t IndexDatabase::vectorCacheRebuilds() const {
    return connection_->cache_ ? connection_->cache_->rebuilds() : 0;
}

std::size_t IndexDatabase::workCacheRebuilds() const {
    return connection_->workCache_ ? connection_->workCache_->rebuilds() : 0;
}

// A cache that the options switched off counts as zero bytes.
std::size_t IndexDatabase::vectorCacheBytes() const {
    const IndexConnection& c = *connection_;
    return (c.cache_ ? c.cache_->bytes() : 0) + (c.workCache_ ? c.workCache_->bytes() : 0);
}

}  // namespace murnvale::storage
