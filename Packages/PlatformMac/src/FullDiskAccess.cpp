// The folder access probe; see FullDiskAccess.h.
#include "murnvale/platformmac/FullDiskAccess.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "murnvale/platformmac/Paths.h"

namespace murnvale::FullDiskAccess {

namespace {
// Tests whether a folder can be read by opening its path one component at a time from the root,
// without following links, and turns the outcome into a state. check() applies this to one folder
// below the home directory, and isReadableDirectory() reduces the state to yes or no.
constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

FullDiskAccessState refusalOrUnknown(int error) {
    return error == EPERM || error == EACCES ? FullDiskAccessState::needsAuthorization : FullDiskAccessState::unknown;
}
}  // namespace

FullDiskAccessState directoryAccess(const std::string& folder) {
    const std::string path = paths::standardized(folder);
    if (!paths::isAbsolute(path)) return FullDiskAccessState::unknown;
    auto comps = paths::components(path);
    // On macOS these three are links into /private, which O_NOFOLLOW would refuse. /var/log is
    // therefore walked as /private/var/log, but only if realpath() confirms the link.
    if (comps.size() >= 2 && (comps[1] == "var" || comps[1] == "tmp" || comps[1] == "etc")) {
        char buffer[PATH_MAX];
        const std::string top = "/" + comps[1];
        if (::realpath(top.c_str(), buffer) != nullptr && std::string(buffer) == "/private" + top)
            comps.insert(comps.begin() + 1, "private");
    }
    int fd = ::open("/", kFlags);
    if (fd < 0) return refusalOrUnknown(errno);
    for (std::size_t i = 1; i < comps.size(); ++i) {
        int next = ::openat(fd, comps[i].c_str(), kFlags);
        // Saved before close(), which may change errno.
        const int error = errno;
        ::close(fd);
        if (next < 0) return refusalOrUnknown(error);
        fd = next;
    }
    // Once this succeeds the stream owns fd, and closedir() closes both.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        return refusalOrUnknown(error);
    }
    ::closedir(dir);
    return FullDiskAccessState::available;
}

FullDiskAccessState check(const std::string& home) {
    return directoryAccess(paths::appending(paths::resolved(home), "Library/Safari"));
}

bool isReadableDirectory(const std::string& folder) {
    return directoryAccess(folder) == FullDiskAccessState::available;
}

bool openSettings() { return false; }

}  // namespace murnvale::FullDiskAccess
