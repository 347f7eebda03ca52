// Previews and copies: private snapshot copies of files of enhanced sources
// and copies of cached cloud attachments, which the application cannot read
// itself. The agent registers every copy it hands out and deletes exactly
// those again: on release, when their file or root goes, and at purge.
//
// Thread-safety: on the coordinator's executor only; the copies themselves
// are made in the utility pool.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "IndexContext.h"
#include "LocalFiles.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"

namespace murnvale {
class NativeLocalFileSnapshot;
}

namespace murnvale::indexcore {

class Previews {
public:
    Previews(IndexContext& context, const LocalFiles& files) : context_(context), files_(files) {}
    ~Previews();
    Previews(const Previews&) = delete;
    Previews& operator=(const Previews&) = delete;

    // "workVideoPreview", "workPreview", "releaseWorkPreview", "localPreview".
    Task<void> handle(AgentAction action, AgentRequest& request, AgentResponse& response);

    // A private snapshot copy of one file of an enhanced source; its path.
    Task<std::string> localPreview(std::optional<std::string> path);
    // A copy of an item's cached attachment in "CloudPreviews"; its path.
    Task<std::string> workPreview(std::optional<std::string> itemID, std::optional<std::string> videoVersion);
    // Deletes a copy that one of the two above returned; any other path is left alone.
    void releaseWorkPreview(const std::optional<std::string>& path);

    // A local copy being made for a file under `rootID`: its registration and
    // the token that losing the root stops. endLocalCopy() drops it again.
    struct PendingCopy {
        std::string registration;
        std::stop_token stop;
    };
    PendingCopy beginLocalCopy(const std::string& rootID);
    void endLocalCopy(const std::string& registration);
    // Stops the copies being made for the listed roots, or for all without a list.
    void cancelPendingLocalPreviews(const std::optional<std::set<std::string>>& rootIDs);
    // Deletes the ready local copies whose root is gone or whose file changed or may no longer be read.
    void dropStaleLocalPreviews();
    void clearLocalPreviews();

    // Registers a cloud copy under its work source, so releasing or losing the source deletes it.
    void registerWorkPreview(const std::string& path, const std::string& sourceID);
    // Deletes the copies of one work source, or of all without an id; never throws.
    void clearWorkPreviews(const std::optional<std::string>& sourceID);

    // The registered copies: ready local copies by path, copies being made, cloud copies (path -> source id).
    std::vector<std::string> localPreviewPaths() const;
    std::size_t pendingLocalCopies() const { return pendingLocalPreviews_.size(); }
    const std::map<std::string, std::string>& workPreviews() const { return workPreviews_; }

private:
    struct LocalPreview {
        std::shared_ptr<NativeLocalFileSnapshot> snapshot;
        std::string original;
        std::string rootID;
        std::string version;
    };
    struct PendingLocalPreview {
        std::string rootID;
        std::stop_source task;
    };

    IndexContext& context_;
    const LocalFiles& files_;
    std::map<std::string, LocalPreview> localPreviews_;
    std::map<std::string, PendingLocalPreview> pendingLocalPreviews_;
    std::map<std::string, std::string> workPreviews_;  // cloud preview copy path -> work source id
};

}  // namespace murnvale::indexcore
