// The chunk checkpoint: one semantic chunk of a local file, embedded and stored once.

#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore {

Task<void> IndexCoordinator::checkpoint(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                                        ChunkEncoder encode) {
    co_return;
}

}  // namespace murnvale::indexcore
