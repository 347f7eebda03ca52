// The cloud work parts, built over one context.
#include "Stores/CloudWorkStore.h"

#include "Stores/CloudSourceActions.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudSyncRun.h"
#include "Stores/CloudSyncScheduler.h"
#include "Stores/CloudVideoStore.h"
#include "Stores/CloudWorkConnection.h"
#include "Stores/CloudWorkServices.h"
#include "Stores/NativeAuthorization.h"
#include "Stores/NativeCollections.h"
#include "Stores/NativeWorkConnection.h"
#include "Stores/PendingConnection.h"

namespace murnvale::app {

// Builds the cloud work parts over one shared context, each receiving references to parts made
// before it, and cancels their running work on request or at the end. This constructor makes the
// source list from the agent and delegates to the second one, which takes a finished list and does
// the wiring.
CloudWorkStore::CloudWorkStore(CloudWorkServices services, AgentSession& agent, SearchStore& search)
    : CloudWorkStore(std::move(services), std::make_unique<CloudSourceList>(agent), agent, search) {}

// Members are initialised in the header's declaration order, not the order written here.
// connectionParts() already runs during construction and dereferences list_, scheduler_, actions_
// and pending_, so those four must stay declared before nativeCollections_.
CloudWorkStore::CloudWorkStore(CloudWorkServices services, std::unique_ptr<CloudSourceList> list, AgentSession& agent,
                               SearchStore& search)
    : context_(std::make_unique<CloudWorkContext>(std::move(services))),
      list_(std::move(list)),
      runs_(std::make_unique<CloudSyncRun>(*context_, agent)),
      scheduler_(std::make_unique<CloudSyncScheduler>(*context_, *list_, *runs_, agent, search)),
      actions_(std::make_unique<CloudSourceActions>(*context_, *list_, *scheduler_, *runs_, agent, search)),
      pending_(std::make_unique<PendingConnection>()),
      nativeCollections_(std::make_unique<NativeCollections>(*context_, connectionParts())),
      nativeAuthorization_(std::make_unique<NativeAuthorization>(*context_, connectionParts(), *nativeCollections_)),
      native_(std::make_unique<NativeWorkConnection>(*context_, connectionParts(), *nativeAuthorization_,
                                                     *nativeCollections_)),
      service_(
          std::make_unique<CloudWorkConnection>(*context_, connectionParts(), *native_, *nativeCollections_, agent)),
      video_(std::make_unique<CloudVideoStore>(*context_, *list_, agent)) {}

// The body runs while every part still exists; only then are the members destroyed in reverse
// order, context_ last.
CloudWorkStore::~CloudWorkStore() {
    if (pending_->authorizationTask()) pending_->authorizationTask()->cancel();
    if (nativeCollections_->nativeCollectionsTask()) nativeCollections_->nativeCollectionsTask()->cancel();
    scheduler_->cancelSyncs();
}

ConnectionParts CloudWorkStore::connectionParts() const { return {*list_, *scheduler_, *actions_, *pending_}; }

// Authorisation ends through its own part here, whereas the destructor cancels the pending task
// directly. The parts stay built.
void CloudWorkStore::cancelAll() {
    nativeAuthorization_->cancelAuthorization();
    if (nativeCollections_->nativeCollectionsTask()) nativeCollections_->nativeCollectionsTask()->cancel();
    scheduler_->cancelSyncs();
}

}  // namespace murnvale::app
