// The direct connection of a cloud account: the reset of an open connection.
#include "Stores/CloudWorkStore.h"

namespace murnvale::app {

void CloudWorkStore::cancelSelection() {}

}  // namespace murnvale::app
