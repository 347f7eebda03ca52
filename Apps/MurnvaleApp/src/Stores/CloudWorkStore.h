// The owner of the application's cloud work: it builds the parts, each of
// which owns one concern, and hands them out, so that a page or a view takes
// only the part it shows:
//   CloudSourceList       the agent's list of sources, removals, the error text;
//   CloudSyncScheduler    which sources are due, one sync task per source, retries;
//   CloudSyncRun          one run from the stored credential to the agent;
//   CloudSourceActions    adding, file-content search, pause, removal of a source;
//   PendingConnection     the account connection being made and its collection picker;
//   CloudWorkConnection   the connection service's path;
//   NativeWorkConnection  the direct path through the broker;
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

namespace murnvale::app {

class CloudSourceActions;
class CloudSourceList;
class CloudSyncRun;
class CloudSyncScheduler;
class CloudVideoStore;
class CloudWorkConnection;
class NativeWorkConnection;
class PendingConnection;

class CloudWorkStore final {
public:
    // Without services: a store that lists what it is given and syncs nothing.
    CloudWorkStore();
    explicit CloudWorkStore(CloudWorkServices services);
    CloudWorkStore(const CloudWorkStore&) = delete;
    CloudWorkStore& operator=(const CloudWorkStore&) = delete;
    ~CloudWorkStore();

    CloudSourceList& list() const { return *list_; }
    CloudSyncScheduler& scheduler() const { return *scheduler_; }
    CloudSyncRun& runs() const { return *runs_; }
    CloudSourceActions& actions() const { return *actions_; }
    PendingConnection& pending() const { return *pending_; }
    CloudWorkConnection& service() const { return *service_; }
    NativeWorkConnection& native() const { return *native_; }
    CloudVideoStore& video() const { return *video_; }

    // Cancels the authorisation, the direct collection listing and every sync.
    void cancelAll();

private:
    // Built in this order, each over those before it.
    std::unique_ptr<const CloudWorkContext> context_;
    std::unique_ptr<CloudSourceList> list_;
    std::unique_ptr<CloudSyncRun> runs_;
    std::unique_ptr<CloudSyncScheduler> scheduler_;
    std::unique_ptr<CloudSourceActions> actions_;
    std::unique_ptr<PendingConnection> pending_;
    std::unique_ptr<NativeWorkConnection> native_;
    std::unique_ptr<CloudWorkConnection> service_;
    std::unique_ptr<CloudVideoStore> video_;
};

}  // namespace murnvale::app
