// Coding of the cloud video records.
#include "murnvale/sharedprotocol/CloudVideo.h"

namespace murnvale {

// path is required and bookmark is not, so code using a reference must be ready for a path alone.
OfflineVideoReference OfflineVideoReference::fromJson(const json::ObjectReader& in) {
    OfflineVideoReference r;
    r.path = in.required<std::string>("path");
    r.bookmark = in.optional<Bytes>("bookmark");
    return r;
}

void OfflineVideoReference::toJson(json::ObjectWriter& out) const {
    out.required("path", path);
    out.optional("bookmark", bookmark);
}

// item and source are whole nested records, so a fault in either fails the preview. A missing
// screenshot or offline copy is normal and leaves its optional empty.
CloudVideoPreview CloudVideoPreview::fromJson(const json::ObjectReader& in) {
    CloudVideoPreview p;
    p.item = in.required<CloudWorkItem>("item");
    p.source = in.required<CloudWorkSource>("source");
    p.screenshot = in.optional<Bytes>("screenshot");
    p.offline = in.optional<OfflineVideoReference>("offline");
    p.cached = in.required<bool>("cached");
    return p;
}

void CloudVideoPreview::toJson(json::ObjectWriter& out) const {
    out.required("item", item);
    out.required("source", source);
    out.optional("screenshot", screenshot);
    out.optional("offline", offline);
    // Written as required so that false is stated and not left to be guessed from a missing key.
    out.required("cached", cached);
}

// All three are required: an empty cache is sent as zeros, so a missing number is not mistaken for
// zero. The 64-bit type keeps totals past 4 GiB exact.
VideoCacheUsage VideoCacheUsage::fromJson(const json::ObjectReader& in) {
    VideoCacheUsage u;
    u.playbackBytes = in.required<std::int64_t>("playbackBytes");
    u.screenshotBytes = in.required<std::int64_t>("screenshotBytes");
    u.offlineCount = in.required<std::int64_t>("offlineCount");
    return u;
}

void VideoCacheUsage::toJson(json::ObjectWriter& out) const {
    out.required("playbackBytes", playbackBytes);
    out.required("screenshotBytes", screenshotBytes);
    out.required("offlineCount", offlineCount);
}

// Nests the video totals under "video" and keeps fileBytes beside them; no sum is formed here.
WorkCacheUsage WorkCacheUsage::fromJson(const json::ObjectReader& in) {
    WorkCacheUsage u;
    u.fileBytes = in.required<std::int64_t>("fileBytes");
    u.video = in.required<VideoCacheUsage>("video");
    return u;
}

void WorkCacheUsage::toJson(json::ObjectWriter& out) const {
    out.required("fileBytes", fileBytes);
    out.required("video", video);
}

}  // namespace murnvale
