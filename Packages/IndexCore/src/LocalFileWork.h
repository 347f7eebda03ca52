// One file of a root scan as the local pipeline carries it from the scan to
// the parse, the publish and the embedding checkpoints, and the encoder a
// checkpoint calls when its chunk must really be computed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::indexcore {

// Fixed for the whole file.
struct LocalFileWork {
    std::string path;                  // the file as enumerated under the root
    RootRecord root;
    std::string id;                    // FilePolicy::identity
    std::string version;               // LocalFiles::indexVersion when the file was started
    std::int64_t epoch = 0;            // the scan's epoch
    std::string scanID;                // this scan's UUID, stored with every published file
    std::optional<std::string> space;  // runtime spaceID when the file was started
    bool embeddingOnly = false;        // stored version current, embedding pass incomplete
    std::stop_token stop;              // the scan task's cancellation
    // When this version was first taken, for the export wait (the scan takes
    // the versions of the exports ahead early, so their waits overlap).
    std::chrono::steady_clock::time_point versionTaken = std::chrono::steady_clock::now();
};

// The vector of one semantic chunk, computed on demand.
using ChunkEncoder = std::function<Task<std::vector<float>>()>;

}  // namespace murnvale::indexcore
