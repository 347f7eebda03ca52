// File versions: what decides that a stored file is current, and whether work may store its result.

#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore {

std::string IndexCoordinator::indexVersion(const std::string& file) const {
    // The metadata version; the parser versions of the file's kind come with the pipeline.
    return FilePolicy::version(file);
}

void IndexCoordinator::validGeneration(const std::string& file, const std::string& version, std::int64_t epoch,
                                       bool indexingAccess) {
    checkIndexAccess(epoch);
    if (indexVersion(file) != version) throw MurnvaleError("文件或索引配置已变化，将在下一轮继续");
}

}  // namespace murnvale::indexcore
