// Turns the enhanced sources the user selected into the roots the index
// should hold: validates the request, resolves each location, refuses unsafe
// or overlapping locations and keeps the identity of roots that exist.
// Stateless; callable from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/platformmac/EnhancedLocalSources.h"
#include "murnvale/sharedprotocol/IndexStatus.h"

namespace murnvale::EnhancedSourceSelection {

// The roots in catalogue order; throws MurnvaleError naming the first source that fails.
std::vector<RootRecord> roots(const std::vector<std::string>& ids, const std::vector<RootRecord>& existing,
                              const std::string& home, const std::map<std::string, std::string>& paths,
                              const PlatformEnvironment& env = PlatformEnvironment::standard());

// The Pictures folder and a Photos library inside it may both be selected.
bool picturesAndPhotosMayOverlap(const std::optional<std::string>& rootID, const std::string& rootPath,
                                 const EnhancedLocalSource& source);

}  // namespace murnvale::EnhancedSourceSelection
