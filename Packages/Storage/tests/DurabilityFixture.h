// What the fault tests share: an index opened through the fault-injecting
// VFS, the scan's closing maintenance, and the integrity check.
#pragma once

#include "testing/FaultInjectingVfs.h"
#include "TestSupport.h"

namespace murnvale::storage::testing {

// What a scan runs when a root is done: free pages go back and the log is emptied, both synced.
inline constexpr const char* kScanMaintenance = "PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE);";

inline std::unique_ptr<IndexDatabase> openThrough(const FaultInjectingVfs& vfs, const fs::path& file) {
    IndexDatabase::Options options;
    options.vfs = vfs.name();
    return std::make_unique<IndexDatabase>(file, testKey(), options);
}

inline std::string integrityCheck(IndexDatabase& db) {
    Statement s = rawSql(db).statement("PRAGMA integrity_check");
    std::string out;
    while (s.step()) out += (out.empty() ? "" : "\n") + s.text(0);
    return out;
}

}  // namespace murnvale::storage::testing
