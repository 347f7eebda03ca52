// The cloud work parts, built over one context.
#include "Stores/CloudWorkStore.h"

#include "Stores/CloudSourceActions.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudSyncRun.h"
#include "Stores/CloudSyncScheduler.h"
#include "Stores/CloudVideoStore.h"
#include "Stores/CloudWorkConnection.h"
#include "Stores/CloudWorkServices.h"
#include "Stores/NativeWorkConnection.h"
#include "Stores/PendingConnection.h"

namespace murnvale::app {

CloudWorkStore::CloudWorkStore() : CloudWorkStore(CloudWorkServices{}) {}

CloudWorkStore::CloudWorkStore(CloudWorkServices services)
    : context_(std::make_unique<CloudWorkContext>(std::move(services))),
      list_(std::make_unique<CloudSourceList>()),
      runs_(std::make_unique<CloudSyncRun>(*context_)),
      scheduler_(std::make_unique<CloudSyncScheduler>(*context_, *list_, *runs_)),
      actions_(std::make_unique<CloudSourceActions>(*context_, *list_, *scheduler_, *runs_)),
      pending_(std::make_unique<PendingConnection>()),
      native_(std::make_unique<NativeWorkConnection>(*context_,
                                                     ConnectionParts{*list_, *scheduler_, *actions_, *pending_})),
      service_(std::make_unique<CloudWorkConnection>(
          *context_, ConnectionParts{*list_, *scheduler_, *actions_, *pending_}, *native_)),
      video_(std::make_unique<CloudVideoStore>(*context_, *list_)) {}

CloudWorkStore::~CloudWorkStore() {
    if (pending_->authorizationTask()) pending_->authorizationTask()->cancel();
    if (native_->nativeCollectionsTask()) native_->nativeCollectionsTask()->cancel();
    scheduler_->cancelSyncs();
}

void CloudWorkStore::cancelAll() {
    native_->cancelAuthorization();
    if (native_->nativeCollectionsTask()) native_->nativeCollectionsTask()->cancel();
    scheduler_->cancelSyncs();
}

}  // namespace murnvale::app
