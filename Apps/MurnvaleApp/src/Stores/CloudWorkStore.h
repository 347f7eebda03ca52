// The owner of the application's cloud work: it builds the parts, each of
// which owns one concern, and hands them out, so that a page or a view takes
// only the part it shows:
//   CloudSourceList       the agent's list of sources, removals, the error text;
//   CloudSyncScheduler    which sources are due, one sync task per source, retries;
//   CloudSyncRun          one run from the stored credential to the agent;
//   CloudSourceActions    adding, file-content search, pause, removal of a source;
//   PendingConnection     the account connection being made and its collection picker;
//   CloudWorkConnection   the connection service's path;
//   NativeAuthorization   the direct path's authorisation through the broker;
//   NativeCollections     the direct path's account and collections;
//   NativeWorkConnection  the direct path as a whole: opening, saving, the reset;
//   CloudVideoStore       the video files of cloud work items.
// They share one CloudWorkContext (clocks, transports, keyring, folders).
//
// Threading: every part lives on the GUI thread and is used on the store's
// executor only; client calls, the vault, hashing and copying run on worker
// threads and resume there, so nothing needs a lock.
//
// A caller includes this header and the header of each part it uses.
#pragma once

#include <memory>

#include "Stores/CloudWorkServices.h"
#include "Stores/ConnectionParts.h"

namespace murnvale::app {

class AgentSession;
class CloudSourceActions;
class CloudSourceList;
class CloudSyncRun;
class CloudSyncScheduler;
class CloudVideoStore;
class CloudWorkConnection;
class NativeAuthorization;
class NativeCollections;
class NativeWorkConnection;
class PendingConnection;
class SearchStore;

class CloudWorkStore final {
public:
    // The parts send to `agent` and search `search` again after a sync or a
    // removal; without an executor in `services` the store lists what it is
    // given and syncs nothing.
    CloudWorkStore(CloudWorkServices services, AgentSession& agent, SearchStore& search);
    // Over a list made beforehand, for a search store that reads it and was
    // built before this one.
    CloudWorkStore(CloudWorkServices services, std::unique_ptr<CloudSourceList> list, AgentSession& agent,
                   SearchStore& search);
    CloudWorkStore(const CloudWorkStore&) = delete;
    CloudWorkStore& operator=(const CloudWorkStore&) = delete;
    ~CloudWorkStore();

    CloudSourceList& list() const { return *list_; }
    CloudSyncScheduler& scheduler() const { return *scheduler_; }
    CloudSyncRun& runs() const { return *runs_; }
    CloudSourceActions& actions() const { return *actions_; }
    PendingConnection& pending() const { return *pending_; }
    CloudWorkConnection& service() const { return *service_; }
    NativeAuthorization& nativeAuthorization() const { return *nativeAuthorization_; }
    NativeCollections& nativeCollections() const { return *nativeCollections_; }
    NativeWorkConnection& native() const { return *native_; }
    CloudVideoStore& video() const { return *video_; }

    // Cancels the authorisation, the direct collection listing and every sync.
    void cancelAll();

private:
    // What both connection paths share, of the parts built before them.
    ConnectionParts connectionParts() const;

    // Built in this order, each over those before it.
    std::unique_ptr<const CloudWorkContext> context_;
    std::unique_ptr<CloudSourceList> list_;
    std::unique_ptr<CloudSyncRun> runs_;
    std::unique_ptr<CloudSyncScheduler> scheduler_;
    std::unique_ptr<CloudSourceActions> actions_;
    std::unique_ptr<PendingConnection> pending_;
    std::unique_ptr<NativeCollections> nativeCollections_;
    std::unique_ptr<NativeAuthorization> nativeAuthorization_;
    std::unique_ptr<NativeWorkConnection> native_;
    std::unique_ptr<CloudWorkConnection> service_;
    std::unique_ptr<CloudVideoStore> video_;
};

}  // namespace murnvale::app
