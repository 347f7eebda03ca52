// Previews of local files of enhanced sources and of cached cloud attachments:
// the application cannot read either itself, so the agent makes temporary
// copies it can open, and deletes exactly those copies again.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <system_error>

#include "Previews.h"

#include "TestingSeam.h"
#include "UtilityWork.h"
#include "WorkAssetCopy.h"
#include "murnvale/fileparsers/NativeLocalContentParser.h"
#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/platformmac/EnhancedLocalSources.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/storage/WorkMedia.h"
#include "murnvale/storage/WorkVideo.h"

namespace murnvale::indexcore {

namespace {

// Makes temporary copies, hands out their paths and remembers each kind in its own map, so that a
// later release, purge or lost root can find and delete them. A local copy passes through two
// maps: it is pending while the utility pool works, then ready once the file and the index state
// have been checked again. Requests enter through handle(), while the root queue and the purge
// call the cancelling and clearing methods directly. The maps have no lock, so everything but the
// copying itself must stay on the coordinator's executor.
constexpr std::int64_t kLocalPreviewBytes = 2'147'483'648;  // 2 GiB
constexpr std::size_t kLocalPreviewLimit = 4;

using Snapshot = std::shared_ptr<NativeLocalFileSnapshot>;

// The copy runs in the utility pool, so a large file never holds up other
// requests. Nothing of the coordinator is touched there; an abandoned result
// deletes its folder when the last reference goes.
Deferred<Snapshot> copyOffExecutor(std::string file, std::stop_token stop, std::function<void(bool)> hook) {
    return onUtilityPool(stop, [file = std::move(file), hook = std::move(hook)](const CancellationCheck& cancelled) {
        // The hook gets false before the copy and true after it; if the copy throws, the second
        // call does not come.
        if (hook) hook(false);
        SnapshotOptions options;
        options.cancelled = cancelled;
        auto snapshot = std::make_shared<NativeLocalFileSnapshot>(file, kLocalPreviewBytes, options);
        if (hook) hook(true);
        return snapshot;
    });
}

}  // namespace

Task<void> Previews::handle(AgentAction action, AgentRequest& request, AgentResponse& response) {
    if (action == AgentAction::localPreview) {
        response.message = co_await localPreview(request.path);
    } else if (action == AgentAction::workPreview) {
        response.message = co_await workPreview(request.id, request.videoVersion);
    } else if (action == AgentAction::releaseWorkPreview) {
        // Serves both kinds of copy, since the path alone tells which map holds it.
        releaseWorkPreview(request.path);
    } else if (action == AgentAction::workVideoPreview) {
        response.videoPreview = context_.workVideo().workVideoPreview(request.id.value_or(""), request.query);
    } else {
        throw MurnvaleError("不支持的代理请求");
    }
}

Task<std::string> Previews::localPreview(std::optional<std::string> path) {
    if (!path) throw MurnvaleError("未选择本机内容");
    const std::string file = *path;

    // Only files of other applications' data that the agent does not read
    // natively; plain folders the application can open itself.
    auto root = files_.selectedRoot(file);
    // The order matters: root and its enhancedSourceID are tested before the later terms
    // dereference them.
    bool eligible = root && root->enhancedSourceID &&
                    !EnhancedLocalSources::standardFolderIDs().count(*root->enhancedSourceID) &&
                    files_.permittedFile(file, *root, false) &&
                    !NativeLocalContentParser::supports(file, *root->enhancedSourceID);
    if (!eligible) throw MurnvaleError("此本机内容不可预览或来源未获选择");

    // Taken before the suspension below, because the root list, the epoch and the file may all
    // change while the copy runs. If cancelScan() raises the epoch from 7 to 8 meanwhile, the
    // check afterwards is still given 7 and can tell the difference.
    const std::int64_t epoch = context_.epoch;
    const std::string version = files_.indexVersion(file);
    const std::string rootID = root->id;

    // Registered while it runs, so that losing the root cancels it.
    const PendingCopy pending = beginLocalCopy(rootID);
    std::function<void(bool)> hook;
    if (context_.seam) hook = context_.seam->aroundLocalPreviewCopy;
    Snapshot snapshot;
    // Held rather than thrown on at once, so that endLocalCopy() runs after success and failure
    // alike and no pending entry is left behind.
    std::exception_ptr error;
    try {
        snapshot = co_await copyOffExecutor(file, pending.stop, std::move(hook));
    } catch (...) {
        error = std::current_exception();
    }
    endLocalCopy(pending.registration);
    if (error) std::rethrow_exception(error);

    // A copy that finished after a cancel, or of a file that changed, is not kept.
    try {
        // Nothing suspends between these checks and the insertion into localPreviews_, so no other
        // job of the executor can make their result outdated in between.
        context_.checkIndexAccess(epoch, pending.stop);
        files_.validGeneration(file, version, epoch, false);
    } catch (...) {
        snapshot->remove();
        throw;
    }

    // With four ready copies, a fifth request deletes one first and then adds its own, so the map
    // never holds more than four. The path given out for the deleted copy stops working.
    if (localPreviews_.size() >= kLocalPreviewLimit) {
        auto oldest = localPreviews_.begin();  // the first path in plain string order
        if (oldest->second.snapshot) oldest->second.snapshot->remove();
        localPreviews_.erase(oldest);
    }
    // Read before the snapshot is moved into the map, since the path is both the key and the
    // result.
    std::string copy = snapshot->url().string();
    localPreviews_[copy] = LocalPreview{std::move(snapshot), file, rootID, version};
    co_return copy;
}

Task<std::string> Previews::workPreview(std::optional<std::string> itemID,
                                                std::optional<std::string> videoVersion) {
    if (!itemID) throw MurnvaleError("未选择云端内容");
    if (videoVersion) {
        // The caller names the version it has on screen; if the item has moved on, the request
        // fails before any file is copied.
        auto preview = context_.workVideo().workVideoPreview(*itemID, std::nullopt);
        if (preview.item.version != *videoVersion) throw MurnvaleError("视频已更新，请重新打开预览");
    }
    std::filesystem::path copy = co_await copyWorkAsset(context_, *itemID, {}, UtilityLane::local);
    try {
        if (auto sourceID = context_.workMedia().workSourceID(*itemID)) registerWorkPreview(copy.string(), *sourceID);
    } catch (...) {
        // Unregistered, nobody could release it.
        std::error_code ignored;
        std::filesystem::remove(copy, ignored);
        throw;
    }
    co_return copy.string();
}

// The path comes from the request, so it is only a key here: nothing is deleted unless one of the
// maps holds it. Releasing the same path twice does nothing the second time.
void Previews::releaseWorkPreview(const std::optional<std::string>& path) {
    if (!path) return;
    if (auto it = workPreviews_.find(*path); it != workPreviews_.end()) {
        workPreviews_.erase(it);
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
    if (auto it = localPreviews_.find(*path); it != localPreviews_.end()) {
        // Moved out first, because erasing the entry destroys it. The entry is then gone even if
        // remove() throws.
        auto snapshot = std::move(it->second.snapshot);
        localPreviews_.erase(it);
        if (snapshot) snapshot->remove();
    }
}

Previews::~Previews() = default;

// The random registration lets several copies for one root run side by side, each with its own
// entry. The stored stop source and the returned token share one stop state, so a stop requested
// through the map reaches the running copy.
Previews::PendingCopy Previews::beginLocalCopy(const std::string& rootID) {
    std::string registration = uuid::random();
    std::stop_source stop;
    pendingLocalPreviews_[registration] = PendingLocalPreview{rootID, stop};
    return PendingCopy{std::move(registration), stop.get_token()};
}

void Previews::endLocalCopy(const std::string& registration) { pendingLocalPreviews_.erase(registration); }

// Only asks the copies to stop. Each entry stays until its localPreview() resumes and calls
// endLocalCopy().
void Previews::cancelPendingLocalPreviews(const std::optional<std::set<std::string>>& rootIDs) {
    // No list means all roots, while an empty set means none: refreshEnhancedAccess() passes an
    // empty set when no source is blocked, and then no copy stops.
    for (auto& [id, pending] : pendingLocalPreviews_)
        if (!rootIDs || rootIDs->count(pending.rootID)) pending.task.request_stop();
}

void Previews::dropStaleLocalPreviews() {
    const auto& roots = context_.status.roots;
    for (auto it = localPreviews_.begin(); it != localPreviews_.end();) {
        const LocalPreview& preview = it->second;
        bool keep = std::any_of(roots.begin(), roots.end(), [&](const RootRecord& r) { return r.id == preview.rootID; });
        // Looked up again from the file's path, since the root that covers it now decides whether
        // it may be read. A null result ends in keep being false.
        std::optional<RootRecord> root = keep ? files_.selectedRoot(preview.original) : std::nullopt;
        keep = root && (!root->enhancedSourceID || context_.readableDirectory(root->path)) &&
               FilePolicy::permitted(preview.original, root->path, false, root->enhancedSourceID,
                                     context_.localSourceHome);
        if (keep) {
            // A version that cannot be determined, for example because the file has gone, counts
            // as changed.
            try {
                keep = files_.indexVersion(preview.original) == preview.version;
            } catch (const std::exception&) {
                keep = false;
            }
        }
        if (keep) {
            ++it;
        } else {
            if (preview.snapshot) preview.snapshot->remove();
            // erase() returns the next entry, so the iterator advances here or in the branch
            // above, never in both.
            it = localPreviews_.erase(it);
        }
    }
}

void Previews::clearLocalPreviews() {
    for (auto& [path, preview] : localPreviews_)
        if (preview.snapshot) preview.snapshot->remove();
    localPreviews_.clear();
}

std::vector<std::string> Previews::localPreviewPaths() const {
    std::vector<std::string> paths;
    for (const auto& [path, preview] : localPreviews_) paths.push_back(path);
    return paths;
}

void Previews::registerWorkPreview(const std::string& path, const std::string& sourceID) {
    workPreviews_[path] = sourceID;
}

// The entry is dropped even when the file could not be deleted, so one stubborn file does not stop
// the rest from being cleared.
void Previews::clearWorkPreviews(const std::optional<std::string>& sourceID) {
    for (auto it = workPreviews_.begin(); it != workPreviews_.end();) {
        if (sourceID && it->second != *sourceID) {
            ++it;
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove(it->first, ignored);
        it = workPreviews_.erase(it);
    }
}

}  // namespace murnvale::indexcore
