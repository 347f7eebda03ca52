// The cloud work sources and their items, in the tables work_sources,
// work_items and work_chunks: the sources' stored payloads and the three
// commits through which items arrive (pages, inline snapshots and streamed
// snapshot files), each checked whole against the source's sync epoch and
// cursor before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"

namespace murnvale::storage {

class IndexConnection;

class WorkItems {
public:
    explicit WorkItems(IndexConnection& connection) : c_(connection) {}

    // Ordered by id; one payload that does not decode fails the call.
    std::vector<CloudWorkSource> workSources();
    void saveWorkSource(const CloudWorkSource& source);
    void removeWorkSource(const std::string& id);
    std::int64_t workItemCount();
    // Runs in its own savepoint, so it may be called inside an open transaction.
    void commitWorkPage(const CloudWorkPage& page);
    // Both open their own transaction; never call them inside another one.
    void commitWorkSnapshot(const CloudWorkSnapshot& snapshot);
    // The file is only read, never moved or removed. `cancelled` is asked before
    // each item; a stop rolls back and throws OperationCancelled.
    void commitWorkSnapshotFile(const std::filesystem::path& file, const CancellationCheck& cancelled = {});

private:
    IndexConnection& c_;
};

}  // namespace murnvale::storage
