// The embedding stage of a local file: page images, text, embedded images, images.

#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore {

Task<void> IndexCoordinator::embedFile(const LocalFileWork& file, const std::vector<ParsedChunk>& chunks,
                                       const std::string& preparedPath) {
    co_return;
}

}  // namespace murnvale::indexcore
