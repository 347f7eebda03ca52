// What is done to one cloud source as a whole: adding a connected source
// (its credential into the keyring, the source to the agent), file-content
// search, pause and resume, removal. None throws: every failure and notice
// ends in the list's error(), except add's, which its caller shows.
#pragma once

#include <exception>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AgentSession;
class CloudSourceList;
class CloudSyncRun;
class CloudSyncScheduler;
class CloudWorkContext;
class SearchStore;

class CloudSourceActions final {
public:
    // Asks `agent` to keep and drop sources; a removal searches `search` again.
    CloudSourceActions(const CloudWorkContext& context, CloudSourceList& list, CloudSyncScheduler& scheduler,
                       const CloudSyncRun& runs, AgentSession& agent, SearchStore& search)
        : context_(context), list_(list), scheduler_(scheduler), runs_(runs), agent_(agent), search_(search) {}

    // Saves `credential` under the new source's id and has the agent keep the
    // source; a refusal takes the credential out of the keyring again. The
    // failure, none when the source was added.
    Task<std::exception_ptr> add(CloudWorkSource source, Bytes credential);
    Task<void> enableAssetSearch(CloudWorkSource source);
    Task<void> pause(CloudWorkSource source);
    Task<void> remove(CloudWorkSource source);

private:
    const CloudWorkContext& context_;
    CloudSourceList& list_;
    CloudSyncScheduler& scheduler_;
    const CloudSyncRun& runs_;
    AgentSession& agent_;
    SearchStore& search_;
};

}  // namespace murnvale::app
