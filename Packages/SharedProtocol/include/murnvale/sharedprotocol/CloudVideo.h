// What crosses the agent connection about cloud videos: the user's offline
// copy, the agent's preview answer and the byte counts of its cloud caches.
// The cache limits are constants here so that both programs agree on them;
// they never travel in JSON. Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

// The user's own copy of a cloud video, kept outside the agent's cache.
struct OfflineVideoReference {
    std::string path;  // absolute, standardised
    std::optional<Bytes> bookmark;

    OfflineVideoReference() = default;
    explicit OfflineVideoReference(std::string path, std::optional<Bytes> bookmark = std::nullopt)
        : path(std::move(path)), bookmark(std::move(bookmark)) {}

    static OfflineVideoReference fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

// What the agent knows about one cloud video when the application opens it.
struct CloudVideoPreview {
    CloudWorkItem item;
    CloudWorkSource source;
    std::optional<Bytes> screenshot;  // JPEG still of the chosen shot
    std::optional<OfflineVideoReference> offline;
    bool cached = false;  // the agent holds the video bytes of the current version

    CloudVideoPreview() = default;
    CloudVideoPreview(CloudWorkItem item, CloudWorkSource source, std::optional<Bytes> screenshot = std::nullopt,
                      std::optional<OfflineVideoReference> offline = std::nullopt, bool cached = false)
        : item(std::move(item)), source(std::move(source)), screenshot(std::move(screenshot)),
          offline(std::move(offline)), cached(cached) {}

    static CloudVideoPreview fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

struct VideoCacheUsage {
    // Videos cached for playback are trimmed to this total, least recently used first.
    static constexpr std::int64_t playbackLimit = 268'435'456;  // 256 MiB
    // Shot stills together are trimmed to this total.
    static constexpr std::int64_t screenshotLimit = 134'217'728;  // 128 MiB

    std::int64_t playbackBytes = 0;
    std::int64_t screenshotBytes = 0;
    std::int64_t offlineCount = 0;

    VideoCacheUsage() = default;
    VideoCacheUsage(std::int64_t playbackBytes, std::int64_t screenshotBytes, std::int64_t offlineCount)
        : playbackBytes(playbackBytes), screenshotBytes(screenshotBytes), offlineCount(offlineCount) {}

    static VideoCacheUsage fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

struct WorkCacheUsage {
    // Caching that would bring all attachment bytes above this is refused.
    static constexpr std::int64_t assetLimit = 1'073'741'824;  // 1 GiB

    std::int64_t fileBytes = 0;  // every cached attachment byte but playback videos
    VideoCacheUsage video;

    WorkCacheUsage() = default;
    WorkCacheUsage(std::int64_t fileBytes, VideoCacheUsage video) : fileBytes(fileBytes), video(video) {}

    static WorkCacheUsage fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

}  // namespace murnvale
