// Adding one content folder as a root, after checking it against the roots
// the index already has.
#include "Stores/ContentStore.h"

#include "Stores/AgentSession.h"
#include "Stores/StoreFields.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/platformmac/MeetingRecordingDiscovery.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::app {

// Adds one folder as an index root once it has been compared with the roots in the agent's last
// known status. The request goes out only when no watched root covers the folder or lies inside
// it, so the roots never overlap through this path. The store keeps no list of roots: it reads
// them afresh from the session on each call.
ContentStore::ContentStore(AgentSession& agent) : agent_(agent) {}

Task<bool> ContentStore::addContentDirectory(std::string path, std::optional<std::string> providerID) {
    if (!agent_.connected()) throw MurnvaleError(L10n::string("本地索引服务尚未连接"));
    // Standardised once, so that the comparison, the stored path and the bookmark all use the same
    // spelling of the folder.
    const std::string folder = paths::standardized(path);
    std::vector<std::string> watched;
    for (const auto& root : agent_.status().roots) watched.push_back(root.path);
    switch (MeetingRecordingDiscovery::watchCoverage(folder, watched)) {
    case MeetingRecordingDiscovery::WatchCoverage::covered:
        co_return false;
    // A partial overlap is refused, not merged: with /a/b watched, adding /a ends here and nothing
    // is sent.
    case MeetingRecordingDiscovery::WatchCoverage::containsWatchedDirectory:
        throw MurnvaleError(L10n::string("部分子目录已添加，请调整范围后重试"));
    case MeetingRecordingDiscovery::WatchCoverage::none:
        break;
    }
    RootRecord root(uuid::random(), folder, Bookmark::create(folder));
    root.providerID = std::move(providerID);
    AgentRequest request = requests::addRoot(std::move(root));
    auto sending = agent_.workRequest(std::move(request));
    co_await std::move(sending);
    co_return true;
}

void ContentStore::setWorkApplications(std::vector<DiscoveredWorkApplication> v) {
    assignNotifying(this, workApplications_, std::move(v), &ContentStore::workApplicationsChanged);
}

}  // namespace murnvale::app
