// Adding one content folder as a root, after checking it against the roots
// the index already has.
#include "Stores/AppStore.h"

#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/platformmac/MeetingRecordingDiscovery.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::app {

// Turns a path into a standardized folder, compares it with the roots in the current status and
// asks for a new root only if the two do not overlap. It returns false when the folder is already
// covered and throws when there is no connection or when the folder contains a watched one.
Task<bool> AppStore::addContentDirectory(std::string path, std::optional<std::string> providerID) {
    if (!connected_) throw MurnvaleError(L10n::string("本地索引服务尚未连接"));
    const std::string folder = paths::standardized(path);
    std::vector<std::string> watched;
    for (const auto& root : status_.roots) watched.push_back(root.path);
    switch (MeetingRecordingDiscovery::watchCoverage(folder, watched)) {
    case MeetingRecordingDiscovery::WatchCoverage::covered:
        co_return false;
    case MeetingRecordingDiscovery::WatchCoverage::containsWatchedDirectory:
        throw MurnvaleError(L10n::string("部分子目录已添加，请调整范围后重试"));
    case MeetingRecordingDiscovery::WatchCoverage::none:
        break;
    }
    RootRecord root(uuid::random(), folder, Bookmark::create(folder));
    root.providerID = std::move(providerID);
    AgentRequest request = requests::addRoot(std::move(root));
    // A request that fails throws out of the co_await, so true is returned only after the request
    // has gone through.
    auto sending = workRequest(std::move(request));
    co_await std::move(sending);
    co_return true;
}

}  // namespace murnvale::app
