// Audio windows and video shots of a local file.

#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore {

Task<void> IndexCoordinator::embedAudio(const LocalFileWork& file, const std::string& preparedPath) {
    co_return;
}

Task<void> IndexCoordinator::embedVideoShots(const LocalFileWork& file, const std::string& preparedPath) {
    co_return;
}

}  // namespace murnvale::indexcore
