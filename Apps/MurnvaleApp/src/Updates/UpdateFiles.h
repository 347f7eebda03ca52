// The few file operations of the update layer, with POSIX semantics and
// UpdateError on failure.
#pragma once

#include <filesystem>
#include <string_view>

#include "Updates/UpdateError.h"

namespace murnvale::updates {

// Creates the folder and its missing parents with mode 0700; an existing
// folder is left as it is. Throws UpdateError(kind).
void makePrivateFolder(const std::filesystem::path& folder, UpdateError::Kind kind = UpdateError::Kind::archive);
// Writes every byte or throws UpdateError(kind).
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path,
              UpdateError::Kind kind = UpdateError::Kind::archive);
void fsyncFolder(const std::filesystem::path& folder);

}  // namespace murnvale::updates
