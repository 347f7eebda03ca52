// Carrying stored cloud items the rest of the way, in the tables
// work_chunks, work_asset_data, work_asset_use and work_media_passes:
// vectors for their text pieces, their downloaded attachments checked and
// cached under the 1 GiB cap of all of them, and the media passes that
// index those attachments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::storage {

class IndexConnection;

class WorkMedia {
public:
    explicit WorkMedia(IndexConnection& connection) : c_(connection) {}

    struct PendingWorkEmbedding {
        std::string chunkID, itemID, version, text;
        bool operator==(const PendingWorkEmbedding&) const = default;
    };
    // Text pieces without a vector of `space`, in chunk-id order. Media chunks are
    // never handed out: their id names their space, so only the media pass may
    // give them a vector. A limit below 1 still yields one entry when any qualifies.
    std::vector<PendingWorkEmbedding> pendingWorkEmbeddings(const std::string& space, std::int64_t limit);
    std::optional<std::string> workEmbeddingTitle(const std::string& itemID);
    // Stores nothing, silently, when the item has meanwhile changed version.
    void saveWorkEmbedding(const std::string& chunkID, const std::string& itemID, const std::string& version,
                           const std::string& space, const std::vector<float>& vector);
    // Every item of the source, and the remote ids of those whose current version is cached.
    std::pair<std::vector<CloudWorkItem>, std::vector<std::string>> workInventory(const std::string& sourceID);
    std::vector<CloudWorkItem> missingWorkAssets(const std::string& sourceID, const std::optional<std::string>& space);
    // Checks size and SHA-256, stores the bytes under the 1 GiB cap of all cached
    // attachments, all or nothing. `now` is milliseconds since 1970 (the clock when empty).
    void cacheWorkAsset(const std::string& sourceID, const std::string& remoteID, const Bytes& bytes, bool playback,
                        std::int64_t playbackLimit, std::optional<std::int64_t> now = std::nullopt);
    std::optional<std::pair<CloudWorkItem, Bytes>> workAsset(const std::string& itemID);
    // The item of a cached attachment of a searchable source, without its bytes.
    std::optional<CloudWorkItem> workAssetItem(const std::string& itemID);
    // Hands the cached bytes to `write` in order, in pieces of at most `block`
    // bytes through one buffer, so a large attachment is never held whole.
    // The item, or none (nothing written) when workAsset would give none.
    std::optional<CloudWorkItem> readWorkAsset(const std::string& itemID,
                                               const std::function<void(const std::uint8_t*, std::size_t)>& write,
                                               std::size_t block = std::size_t(1) << 20);
    // The same read in steps, so that other calls can use the connection
    // between them: begin finds the attachment (none as for readWorkAsset);
    // each continue hands on at most `length` more bytes and answers false,
    // writing nothing, once the attachment has changed or gone since begin.
    struct WorkAssetRead {
        std::string itemID;
        CloudWorkItem item;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        bool done() const { return offset >= size; }
    };
    std::optional<WorkAssetRead> beginWorkAssetRead(const std::string& itemID);
    bool continueWorkAssetRead(WorkAssetRead& read, const std::function<void(const std::uint8_t*, std::size_t)>& write,
                               std::uint64_t length, std::size_t block = std::size_t(1) << 20);
    // At most 8 local item ids, in id order, leaving out those in `excluded`
    // (items a run has already passed over, so they cannot hide later ones).
    std::vector<std::string> pendingWorkMedia(const std::string& space, const std::set<std::string>& excluded = {});
    void publishWorkMediaChunk(const std::string& itemID, const std::string& version, const std::string& key,
                               const std::string& space, const ParsedChunk& chunk);
    // Runs in its own savepoint, so it may be called inside an open transaction.
    void finishWorkMedia(const std::string& itemID, const std::string& version, const std::string& space);
    std::optional<std::string> workSourceID(const std::string& itemID);
    // The stored version of the item; none when it is gone.
    std::optional<std::string> workItemVersion(const std::string& itemID);

private:
    // The item and blob row of a cached attachment of a searchable source.
    std::optional<std::pair<CloudWorkItem, std::int64_t>> cachedWorkAsset(const std::string& itemID);

    IndexConnection& c_;
};

}  // namespace murnvale::storage
