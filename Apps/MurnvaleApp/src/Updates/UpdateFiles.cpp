/*
 * Wraps the POSIX calls for making folders, writing and syncing so that callers need not handle
 * partial writes or interrupted calls. Creating and writing report failure with the caller's error
 * kind, while syncing a folder is best effort and reports nothing.
 */
#include "Updates/UpdateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace murnvale::updates {

void makePrivateFolder(const std::filesystem::path& folder, UpdateError::Kind kind) {
    std::filesystem::path built;
    // For "/a/b" this tries "/", "/a" and "/a/b" in turn; parts that exist are passed over.
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            throw UpdateError(kind, "cannot create " + built.string() + ": " + std::strerror(errno));
    }
    // EEXIST is also what a plain file of that name gives, so the final path is checked to be a
    // folder.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw UpdateError(kind, folder.string() + " is not a folder");
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path, UpdateError::Kind kind) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw UpdateError(kind, "cannot write " + path.string() + ": " + std::strerror(errno));
        // A write may take only part of the bytes; the rest goes round again.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void fsyncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace murnvale::updates
