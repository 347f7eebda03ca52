// The video files of cloud work items: a local file that plays one (a
// verified offline copy, the agent's cache, or a fresh Drive download handed
// to the agent), the validity test of an offline copy, and keeping a video
// as an offline file where the person chose. It keeps no state of its own:
// a refreshed credential is saved only while the source list still holds
// the source and no removal runs.
//
// Threading: called on the store's executor; reading, hashing and copying
// stream on worker threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Services/TaskHandle.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AgentSession;
class CloudSourceList;
class CloudWorkContext;

// A local file that plays a cloud video; `temporary` marks a playback copy
// the agent lent, to be given back with "releaseWorkPreview".
struct CloudVideoFile {
    std::filesystem::path url;
    bool temporary = false;
    friend bool operator==(const CloudVideoFile&, const CloudVideoFile&) = default;
};

class CloudVideoStore final {
public:
    // Asks `agent` for its cached and lent copies.
    CloudVideoStore(const CloudWorkContext& context, const CloudSourceList& list, AgentSession& agent)
        : context_(context), list_(list), agent_(agent) {}

    Task<CloudVideoFile> videoFile(std::string itemID, TaskHandle handle = {});
    // The offline copy's path when it is still the item's video; never fails.
    Task<std::optional<std::filesystem::path>> validOfflineVideo(OfflineVideoReference reference,
                                                                 CloudWorkItem item);
    Task<OfflineVideoReference> saveOfflineVideo(std::filesystem::path destination, std::string itemID,
                                                 std::string version, TaskHandle handle = {});

private:
    Task<void> downloadVideo(CloudVideoPreview preview, std::filesystem::path destination, TaskHandle handle);
    std::filesystem::path videoDownloadDirectory() const;
    void releasePreview(const std::string& path);

    const CloudWorkContext& context_;
    const CloudSourceList& list_;
    AgentSession& agent_;
};

}  // namespace murnvale::app
