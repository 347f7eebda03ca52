// The cloud work embedding run and the preview copies of cached attachments.

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <filesystem>

#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore {

void IndexCoordinator::beginWorkEmbeddings() {
    // The cloud work embedding run arrives with the cloud pipeline; until then nothing starts.
}

std::filesystem::path IndexCoordinator::materializeWorkAsset(const std::string& itemID) {
    // Plain copy of the cached bytes; the cloud pipeline makes it atomic and 0600 from the start.
    auto asset = database_->workAsset(itemID);
    if (!asset) throw OperationCancelled();
    auto folder = dataDirectory_ / "CloudPreviews";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    auto path = folder / (itemID + ".bin");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) throw std::system_error(errno, std::generic_category());
    std::fwrite(asset->second.data(), 1, asset->second.size(), out);
    std::fclose(out);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
}

void IndexCoordinator::clearWorkPreviews(const std::optional<std::string>& sourceID) {
    for (auto it = workPreviews_.begin(); it != workPreviews_.end();) {
        if (sourceID && it->second != *sourceID) {
            ++it;
            continue;
        }
        std::error_code ec;
        std::filesystem::remove(it->first, ec);
        it = workPreviews_.erase(it);
    }
}

}  // namespace murnvale::indexcore
