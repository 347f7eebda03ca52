// Clearing all search data: "purge" stops all work and deletes the database
// files, then "reopenEmpty" opens a new empty index under the key the
// application rotated in between. Neither suspends, so nothing sees a
// half-purged coordinator; the purge gate of the dispatch does the rest.
//
// Thread-safety: on the coordinator's executor only.
#pragma once

#include "CloudWorkIndexing.h"
#include "IndexContext.h"
#include "Previews.h"
#include "RootQueue.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"

namespace murnvale::indexcore {

class Purge {
public:
    Purge(IndexContext& context, RootQueue& roots, CloudWorkIndexing& cloud, Previews& previews)
        : context_(context), roots_(roots), cloud_(cloud), previews_(previews) {}

    void purge();
    // Wipes the request's key once the database is open.
    void reopenEmpty(AgentRequest& request);

private:
    IndexContext& context_;
    RootQueue& roots_;
    CloudWorkIndexing& cloud_;
    Previews& previews_;
};

}  // namespace murnvale::indexcore
