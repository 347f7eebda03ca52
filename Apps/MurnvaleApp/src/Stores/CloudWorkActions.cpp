// The actions the connected sources list offers on one source.
#include "Stores/AppStore.h"
#include "Stores/CloudWorkStore.h"

namespace murnvale::app {

Task<void> CloudWorkStore::enableAssetSearch(CloudWorkSource, AppStore&) { co_return; }
Task<void> CloudWorkStore::pause(CloudWorkSource, AppStore&) { co_return; }
Task<void> CloudWorkStore::remove(CloudWorkSource, AppStore&) { co_return; }

}  // namespace murnvale::app
