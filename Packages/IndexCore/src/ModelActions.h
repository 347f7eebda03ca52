// Loading and unloading the embedding model: the status texts shown for the
// model, stopping and restarting local scans around the change, and the
// clean-up of older embedding spaces after a load. Both suspend while the
// runtime works; whatever advanced the epoch or the model generation, or
// purged the index, in the meantime wins over the load.
//
// Thread-safety: on the coordinator's executor only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "IndexContext.h"
#include "IndexSearch.h"
#include "RootQueue.h"

namespace murnvale::indexcore {

class ModelActions {
public:
    ModelActions(IndexContext& context, RootQueue& roots, IndexSearch& search)
        : context_(context), roots_(roots), search_(search) {}

    // "loadModel": nothing without a path; refused while a load runs.
    Task<void> loadModel(std::optional<std::string> path);
    // "unloadModel": refused while a load runs.
    Task<void> unloadModel();

private:
    bool loadOvertaken(std::uint64_t generation, std::int64_t epoch) const;

    IndexContext& context_;
    RootQueue& roots_;
    IndexSearch& search_;
};

}  // namespace murnvale::indexcore
