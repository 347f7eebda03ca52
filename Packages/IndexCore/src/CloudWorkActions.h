// The cloud work requests: sources, sync pages and snapshots, inventory,
// downloaded attachments handed over by path, the cloud video cache and the
// user's offline videos. The stored source is authoritative: a request's
// source only supplies the fields each action names. What a request stores
// may give the cloud run new work, so it is started afterwards.
//
// Thread-safety: on the coordinator's executor only.
#pragma once

#include <cstdint>

#include "CloudWorkIndexing.h"
#include "IndexContext.h"
#include "Previews.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"

namespace murnvale::indexcore {

class CloudWorkActions {
public:
    CloudWorkActions(IndexContext& context, Previews& previews, CloudWorkIndexing& indexing)
        : context_(context), previews_(previews), indexing_(indexing) {}

    // "workSources", "addWorkSource", "removeWorkSource", "setWorkSourceState", "enableWorkAssetSearch",
    // "applyWorkPage", "applyWorkPageFile", "applyWorkSnapshot", "applyWorkSnapshotFile", "workInventory",
    // "workAssets", "cacheWorkAsset" (CloudWorkActions.cpp).
    Task<void> handle(AgentAction action, AgentRequest& request, AgentResponse& response);
    // "cacheWorkVideo", "setWorkOfflineVideo", "forgetWorkOfflineVideo", "workVideoCacheUsage",
    // "workCacheUsage", "clearWorkVideoCache" (VideoCache.cpp).
    Task<void> handleVideoCache(AgentAction action, AgentRequest& request, AgentResponse& response);

private:
    void addWorkSource(const AgentRequest& request);
    void setWorkSourceState(const AgentRequest& request);
    void enableWorkAssetSearch(const AgentRequest& request);
    void applyWorkSnapshotFile(const AgentRequest& request);
    // The page of "applyWorkPageFile", read from its handed-over file.
    CloudWorkPage workPageFile(const AgentRequest& request) const;
    void cacheWorkAsset(const AgentRequest& request);
    // Throws OperationCancelled when the index was purged or replaced since `generation` was read.
    void checkSameDatabase(std::uint64_t generation) const;
    // Stores a downloaded video for playback or for indexing; suspends once for the space id.
    Task<void> cacheWorkVideo(const AgentRequest& request);
    // Accepts the user's own copy of a video once its size and SHA-256 match the asset.
    void setWorkOfflineVideo(const AgentRequest& request);

    IndexContext& context_;
    Previews& previews_;
    CloudWorkIndexing& indexing_;
};

}  // namespace murnvale::indexcore
