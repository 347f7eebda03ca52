// Imports a dropped or picked file (or document package) into an inbox
// folder, and measures the disk space a folder tree occupies.
//
// The copy is made under a hidden temporary name and moved into place only
// when the source did not change meanwhile; the move never replaces what
// already lies at the destination (renameat2 with RENAME_NOREPLACE), and the
// copy of a package follows no link, so nothing from outside it lands in the
// inbox. Both operations are synchronous and stateless.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/FileErrors.h"

namespace murnvale {

namespace LocalFileInbox {

// Points where tests act between the steps of a copy.
struct Hooks {
    std::function<void()> afterCopy;   // the temporary copy is complete
    std::function<void()> beforeMove;  // the source was found unchanged
};

// The imported file's path. Throws MurnvaleError or std::system_error.
std::string copy(const std::string& source, const std::string& inbox, const Hooks& hooks = {},
                 const PlatformEnvironment& env = PlatformEnvironment::standard());

}  // namespace LocalFileInbox

namespace ModelDiskUsage {

// Sum of the allocated size (st_blocks x 512) of every regular file below the
// folder; links and folders add nothing, hard links count each time.
// Throws std::system_error (FileError::readUnsupportedScheme for a file or a link).
std::int64_t allocatedBytes(const std::string& folder);

}  // namespace ModelDiskUsage

}  // namespace murnvale
