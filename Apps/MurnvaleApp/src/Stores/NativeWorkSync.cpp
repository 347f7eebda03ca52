// The sync of a directly read cloud source.
#include "Stores/AppStore.h"
#include "Stores/CloudWorkStore.h"

namespace murnvale::app {

Task<void> CloudWorkStore::syncNative(CloudWorkSource, Bytes, AppStore&, TaskHandle) { co_return; }

}  // namespace murnvale::app
