// The read-only SQLite connection that readers of other applications' data
// open on their private snapshot copy, and the budget that bounds its work.
// Shared so every reader locks the connection down the same way; the limits
// and the messages stay each reader's own. Not part of the public API.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale::native {

struct SnapshotConnection {
    sqlite3* db = nullptr;
    SnapshotConnection() = default;
    SnapshotConnection(const SnapshotConnection&) = delete;
    SnapshotConnection& operator=(const SnapshotConnection&) = delete;
    ~SnapshotConnection();
};

struct SnapshotLimits {
    int length = 0;
    int sqlLength = 0;
    int columns = 0;
    int compoundSelect = 0;
    int vdbeOps = 0;
    const char* pragmas = "";  // run after query_only and trusted_schema are set
};

// What the reader says when the copy cannot be opened, is not read only, or
// refuses the limits.
struct SnapshotMessages {
    const char* unreadable;
    const char* notReadOnly;
    const char* notLimited;
};

// Opens `copy` read only, without following links, and applies `limits`;
// throws MurnvaleError with one of `messages`.
void openSnapshot(SnapshotConnection& connection, const std::filesystem::path& copy, const SnapshotLimits& limits,
                  const SnapshotMessages& messages);

// Interrupts the connection after `maximumCalls` progress calls, past the
// deadline (the tuned one, else `fallback`) or once cancelled; records the
// work done in lastReadStatistics() when it goes. Declare it after the
// connection so it goes first.
class SnapshotBudget {
public:
    SnapshotBudget(sqlite3* db, int instructions, int maximumCalls, std::chrono::steady_clock::duration fallback,
                   const CancellationCheck& cancelled);
    SnapshotBudget(const SnapshotBudget&) = delete;
    SnapshotBudget& operator=(const SnapshotBudget&) = delete;
    ~SnapshotBudget();

private:
    static int progress(void* context);

    int calls_ = 0;
    int maximumCalls_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point deadline_;
    const CancellationCheck* cancelled_;
};

}  // namespace murnvale::native
