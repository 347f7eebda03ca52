// The cloud video cache and offline videos: downloaded videos handed over by
// path, the user's own copies checked by size and SHA-256, and the cache
// figures and clearing the application shows in its settings.

#include <algorithm>
#include <cctype>
#include <cmath>

#include "CloudWorkActions.h"
#include "HandOver.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/WorkItems.h"
#include "murnvale/storage/WorkMedia.h"
#include "murnvale/storage/WorkVideo.h"

namespace murnvale::indexcore {

namespace {

// Answers the agent's requests about cached and offline cloud videos. Both ways of taking in a
// video compare the caller's version with the stored item, open the file through one
// HandedOverFile and write to storage only once their checks pass. Storage, the epoch and the
// search notification are shared through context_. Only the caching path suspends, so it checks
// its state again afterwards.
constexpr std::int64_t kPlaybackLimit = VideoCacheUsage::playbackLimit;  // also the largest video handed over

std::string asciiLower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Ends the (on Linux empty) scoped access on every way out.
struct ScopedAccess {
    // Members are initialised in declaration order, so path is filled before started reads it.
    // this->path is needed because the parameter of the same name has already been moved from.
    explicit ScopedAccess(std::string path) : path(std::move(path)), started(Bookmark::startAccessing(this->path)) {}
    ~ScopedAccess() {
        if (started) Bookmark::stopAccessing(path);
    }
    // A copy would stop the same access twice.
    ScopedAccess(const ScopedAccess&) = delete;
    ScopedAccess& operator=(const ScopedAccess&) = delete;
    std::string path;
    bool started;
};

}  // namespace

Task<void> CloudWorkActions::handleVideoCache(AgentAction action, AgentRequest& request, AgentResponse& response) {
    if (action == AgentAction::cacheWorkVideo) {
        co_await cacheWorkVideo(request);
    } else if (action == AgentAction::setWorkOfflineVideo) {
        setWorkOfflineVideo(request);
    } else if (action == AgentAction::forgetWorkOfflineVideo) {
        // A missing id becomes an empty string here, whereas the usage and clearing calls receive
        // the optional itself.
        context_.workVideo().forgetWorkOfflineVideo(request.id.value_or(""));
        context_.searchChanged();
    } else if (action == AgentAction::workVideoCacheUsage) {
        response.videoCache = context_.workVideo().workVideoCacheUsage(request.id);
    } else if (action == AgentAction::workCacheUsage) {
        response.workCache = context_.workVideo().workCacheUsage(request.id);
    } else if (action == AgentAction::clearWorkVideoCache) {
        context_.workVideo().clearWorkPlaybackCache(request.id);
        context_.searchChanged();
        context_.db().reclaimFreeSpace();
        context_.searchChanged();
    } else {
        throw MurnvaleError("不支持的代理请求");
    }
}

Task<void> CloudWorkActions::cacheWorkVideo(const AgentRequest& request) {
    const std::string itemID = request.id.value_or("");
    auto preview = context_.workVideo().workVideoPreview(itemID, std::nullopt);

    auto overtaken = [] { return MurnvaleError("视频版本或连接已更新，请重试"); };
    // The presence tests come first, so no empty optional is dereferenced. A missing field gets
    // the same retry message as an outdated one.
    if (!request.workSource || !request.path || !request.videoVersion ||
        preview.source.syncEpoch != request.workSource->syncEpoch || *request.videoVersion != preview.item.version)
        throw overtaken();
    // Copied before the suspension, since request is only a reference and these values are
    // compared again afterwards.
    const CloudWorkSource requested = *request.workSource;
    const std::string version = *request.videoVersion;

    // Opened once; the same descriptor is read after the suspension, so a file
    // swapped or grown meanwhile changes nothing.
    auto file = HandedOverFile::open(*request.path, context_.localSourceHome, context_.handOverFolder);
    if (!file || file->size() > static_cast<std::uint64_t>(kPlaybackLimit))
        throw MurnvaleError("视频不可读取或超过播放缓存上限");

    // Taken before the co_await, so that a change made during it shows up as a different number.
    const std::int64_t epoch = context_.epoch;
    std::optional<std::string> space = co_await context_.runtime->spaceID();

    // A sync, a source change or a purge may have run meanwhile.
    if (context_.purged || epoch != context_.epoch) throw overtaken();
    // From here to cacheWorkAsset nothing suspends, so what is checked stays true for the write on
    // the coordinator; a new co_await in between would need the checks repeated. A request made at
    // sync epoch 4 fails once the source stands at 5.
    auto sources = context_.workItems().workSources();
    bool sameSource = std::any_of(sources.begin(), sources.end(), [&](const CloudWorkSource& s) {
        return s.id == requested.id && s.syncEpoch == requested.syncEpoch;
    });
    if (!sameSource) throw overtaken();
    // A MurnvaleError from the lookup itself is also turned into the retry message; other
    // exceptions pass through.
    try {
        if (context_.workVideo().workVideoPreview(itemID, std::nullopt).item.version != version) throw overtaken();
    } catch (const MurnvaleError&) {
        throw overtaken();
    }

    auto indexed = context_.workVideo().indexedWorkVideos(preview.source.id, space);
    // True when the item is among the videos already indexed for this source and space.
    bool playback = std::find(indexed.begin(), indexed.end(), preview.item.id) != indexed.end();

    // The limit is applied again because the file may have grown since its size was tested.
    auto bytes = file->read(static_cast<std::uint64_t>(kPlaybackLimit));
    if (!bytes) throw MurnvaleError("视频不可读取或超过播放缓存上限");
    // Rounded to the nearest millisecond: 12.3456 seconds becomes 12346.
    auto nowMilliseconds = static_cast<std::int64_t>(std::llround(context_.now().unixSeconds() * 1000));
    context_.workMedia().cacheWorkAsset(preview.source.id, preview.item.id, *bytes, playback, kPlaybackLimit, nowMilliseconds);

    context_.searchChanged();
    context_.db().reclaimFreeSpace();
    context_.searchChanged();
    // Comes last, when the asset is already stored.
    indexing_.begin();
}

void CloudWorkActions::setWorkOfflineVideo(const AgentRequest& request) {
    const std::string itemID = request.id.value_or("");
    auto preview = context_.workVideo().workVideoPreview(itemID, std::nullopt);
    // Without an asset there is no size or hash to check the user's copy against.
    if (!request.offlineVideo || !request.videoVersion || *request.videoVersion != preview.item.version ||
        !preview.item.asset)
        throw MurnvaleError("视频已更新，请重新保存离线文件");
    const OfflineVideoReference& reference = *request.offlineVideo;
    const CloudWorkAsset& asset = *preview.item.asset;

    std::string path = reference.path;
    if (reference.bookmark) {
        auto resolved = Bookmark::resolve(*reference.bookmark);
        // The bookmark must still lead to the very path in the reference, because that reference
        // is what gets stored.
        if (resolved.stale || resolved.path != reference.path) throw MurnvaleError("离线文件位置已变化，请重新选择");
        path = resolved.path;
    }
    // Must outlive the opening and hashing below; the destructor also runs when a check throws.
    ScopedAccess access(path);

    // Streamed from one descriptor rather than mapped: a copy truncated by
    // someone else while mapped would kill the agent with SIGBUS.
    auto file = HandedOverFile::open(path, context_.localSourceHome, context_.handOverFolder);
    // The negative test precedes the cast, which would turn -1 into a huge unsigned size.
    if (asset.byteCount < 0 || !file || file->size() != static_cast<std::uint64_t>(asset.byteCount))
        throw MurnvaleError("离线视频不可读取或已被修改");
    auto digest = file->digest(static_cast<std::uint64_t>(asset.byteCount));
    // The count is compared again after reading, as the file can change between size() and the end
    // of the hash.
    if (!digest || digest->byteCount != static_cast<std::uint64_t>(asset.byteCount))
        throw MurnvaleError("离线视频不可读取或已被修改");
    // Only the stored hash is lowered, so the comparison relies on digest() giving lowercase hex.
    if (digest->sha256 != asciiLower(asset.sha256)) throw MurnvaleError("离线视频校验失败");

    // Passes on the reference, not the video's bytes.
    context_.workVideo().setWorkOfflineVideo(itemID, preview.item.version, reference);
    context_.searchChanged();
    context_.db().reclaimFreeSpace();
    context_.searchChanged();
}

}  // namespace murnvale::indexcore
