// Putting a checked archive in place of the installed folder.
//
// The archive is a tar.gz of the installed folder (the folder that holds
// "MurnvaleApp" and "Info.json"). It is unpacked into a new sibling of the
// installed folder, accepting only regular files and folders under relative
// paths: an absolute path, a ".." or "." part, a symbolic or hard link, a
// device, a pipe or more than kMaxUnpackedBytes in all refuses the whole
// archive and removes what was written. The unpacked folder is then swapped
// in with renameat2(RENAME_EXCHANGE), so the installed path always holds a
// whole copy, old or new; the old copy is removed after the swap.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Updates/UpdateClient.h"

namespace murnvale::updates {

inline constexpr std::int64_t kMaxUnpackedBytes = std::int64_t{2} << 30;
inline constexpr std::string_view kExecutableName = "MurnvaleApp";

// Unpacks into a new folder beside `installed` and returns it; it holds an
// executable "MurnvaleApp" or the archive is refused. `progress` gets the
// fraction of the archive read so far. Throws UpdateError(install) or (cancelled).
std::filesystem::path unpackBeside(const VerifiedArchive& archive, const std::filesystem::path& installed,
                                   const std::function<void(double)>& progress, std::stop_token stop,
                                   std::int64_t maxBytes = kMaxUnpackedBytes);

// Swaps `staged` in at `installed` in one step and removes the old copy.
// Throws UpdateError(install); on failure `installed` is unchanged.
void swapInstalled(const std::filesystem::path& installed, const std::filesystem::path& staged);

// Starts `installed`/MurnvaleApp with `arguments` in a session of its own,
// with no descriptors but the standard three; its pid, or none when it could
// not be started.
std::optional<pid_t> relaunch(const std::filesystem::path& installed, const std::vector<std::string>& arguments);

}  // namespace murnvale::updates
