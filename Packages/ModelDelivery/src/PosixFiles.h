// The few POSIX file operations model delivery needs with exact semantics:
// folders created 0700, atomic replacement with fsync of the folder, writes
// that loop until done, and errors as std::filesystem::filesystem_error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace murnvale::detail {

[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& path, int error);

// Creates the folder and its missing parents with mode 0700.
void makeDirectories(const std::filesystem::path& folder);
// Writes every byte or throws.
void writeAll(int fd, const char* data, std::size_t size, const std::filesystem::path& path);
void fsyncPath(const std::filesystem::path& path);
// Temporary file in the same folder (0600), fsync, rename, fsync of the folder.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);
// Reads a small file whole; throws when it cannot or when it is over `limit`.
std::string readSmallFile(const std::filesystem::path& file, std::size_t limit);

// The standard 8-4-4-4-12 hexadecimal form, either case.
bool isUUID(std::string_view text);

}  // namespace murnvale::detail
