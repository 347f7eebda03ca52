// Parsing and publishing one changed local file.

#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore {

Task<void> IndexCoordinator::processFile(const LocalFileWork& file) {
    co_return;
}

}  // namespace murnvale::indexcore
