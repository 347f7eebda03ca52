// The media side of cloud videos kept in the index, in the tables
// work_video_frames, work_video_indexes and work_offline_video: the JPEG
// still of every indexed shot, the record that a video's shot index is
// complete, the user's offline copies, clearing the playback cache and the
// cache figures the application shows; with the lookups the work-media
// indexing resumes by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::storage {

class IndexConnection;

class WorkVideo {
public:
    explicit WorkVideo(IndexConnection& connection) : c_(connection) {}

    WorkCacheUsage workCacheUsage(const std::optional<std::string>& sourceID);
    VideoCacheUsage workVideoCacheUsage(const std::optional<std::string>& sourceID);
    bool workVideoIndexed(const std::string& itemID, const std::string& version, const std::string& space);
    bool workMediaComplete(const std::string& itemID, const std::string& space);
    std::vector<std::string> indexedWorkVideos(const std::string& sourceID, const std::optional<std::string>& space);
    bool hasWorkMediaChunk(const std::string& itemID, const std::string& version, const std::string& key,
                           const std::string& space);
    // (shot key, locator) in chunk-id order.
    std::vector<std::pair<std::string, Locator>> workVideoShots(const std::string& itemID, const std::string& space);
    void saveWorkVideoFrame(const std::string& itemID, const std::string& version, const std::string& space,
                            const std::string& key, const Bytes& jpeg);
    // Opens its own transaction; never call it inside another one.
    void finishWorkVideo(const std::string& itemID, const std::string& version, const std::string& space,
                         const std::vector<std::string>& keys, std::int64_t screenshotLimit);
    CloudVideoPreview workVideoPreview(const std::string& itemID, const std::optional<std::string>& chunkID);
    // Opens its own transaction; never call it inside another one.
    void setWorkOfflineVideo(const std::string& itemID, const std::string& version,
                             const OfflineVideoReference& reference);
    void forgetWorkOfflineVideo(const std::string& itemID);
    void clearWorkPlaybackCache(const std::optional<std::string>& sourceID);

private:
    // Evicts the least recently used shot stills until all of them fit `limit`; opens no transaction.
    void trimWorkVideoFrames(std::int64_t limit);

    IndexConnection& c_;
};

}  // namespace murnvale::storage
