// A private copy of a cloud item's cached attachment in the data folder's
// "CloudPreviews": what a cloud preview hands to the application and what
// the cloud pipeline prepares and reads. The bytes stream from the database
// to a 0600 file in pieces, with the coordinator's other requests between
// them, and the file appears under its name only when whole and flushed.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "IndexContext.h"
#include "UtilityWork.h"

namespace murnvale::indexcore {

inline constexpr const char* kCloudPreviewFolder = "CloudPreviews";  // not-localized

// A new copy of the item's cached attachment bytes; the caller owns it. The
// flush runs in the pool's `lane`. Throws OperationCancelled when the index
// was purged or replaced meanwhile.
Task<std::filesystem::path> copyWorkAsset(IndexContext& context, std::string itemID, std::stop_token stop,
                                          UtilityLane lane);

// The file extension a copy may carry: the attachment's last one when it is
// 1-16 ASCII letters or digits, case kept; otherwise none.
std::string copyExtension(const std::string& filename);

}  // namespace murnvale::indexcore
