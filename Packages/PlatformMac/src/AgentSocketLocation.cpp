// The agent socket's folder: created private, refused when it is not ours.
#include "murnvale/platformmac/AgentSocketLocation.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/Paths.h"

namespace murnvale {

namespace {

// Works out where the agent socket and its lock live and deals with the folder that holds them.
// The preparing function may create the folder and tighten its mode, and it throws
// std::system_error on failure; the checking function changes nothing and returns an error code.
// Both insist that the folder belongs to the effective user.
[[noreturn]] void fail(int code, const char* what) { throw std::system_error(code, std::generic_category(), what); }

// Creates one missing component 0700; an existing one is left to the caller's checks.
void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "agent socket folder");
}

}  // namespace

AgentSocketLocation AgentSocketLocation::inFolder(std::string folder) {
    AgentSocketLocation l;
    l.folder = paths::standardized(folder);
    l.socketPath = paths::appending(l.folder, "agent.sock");
    l.lockPath = paths::appending(l.folder, "agent.sock.lock");
    return l;
}

AgentSocketLocation AgentSocketLocation::standard() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative XDG_RUNTIME_DIR is ignored like a missing one, and the cache folder is used
    // instead.
    if (runtime && paths::isAbsolute(runtime)) return inFolder(paths::appending(runtime, "murnvale"));
    return inFolder(paths::appending(XdgFolders::fromEnvironment().cacheHome, "murnvale/run"));
}

void prepareAgentSocketFolder(const std::string& folder) {
    auto parts = paths::components(paths::standardized(folder));
    if (parts.empty() || parts.front() != "/") fail(EINVAL, "agent socket folder");
    // Parents we create ourselves are 0700 too; existing parents are the system's.
    for (std::size_t n = 2; n < parts.size(); ++n) {
        // For /run/user/x the loop visits /run and /run/user; the last component is left out
        // because it gets the stricter treatment below.
        auto path = paths::join(parts, n);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) fail(errno, "agent socket folder");
            makeFolder(path);
        }
    }
    auto path = paths::join(parts, parts.size());
    makeFolder(path);
    // O_NOFOLLOW refuses a symbolic link as the last component, and the open descriptor ensures
    // that the owner check and the mode change act on the same folder.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(errno == ENOTDIR ? ENOTDIR : errno, "agent socket folder");
    struct stat st {};
    int rc = ::fstat(fd, &st);
    // Saved at once because close may overwrite errno.
    int err = errno;
    if (rc == 0 && st.st_uid != ::geteuid()) {
        ::close(fd);
        fail(EPERM, "agent socket folder is not ours");
    }
    if (rc == 0 && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) rc = -1, err = errno;
    ::close(fd);
    if (rc != 0) fail(err, "agent socket folder");
}

std::error_code checkAgentSocketFolder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
    if (S_ISLNK(st.st_mode)) return {ELOOP, std::generic_category()};
    if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::generic_category()};
    // Looser than the 0700 set on preparation: 0755 passes here, while 0775 fails because the
    // group could write.
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return {EPERM, std::generic_category()};
    return {};
}

}  // namespace murnvale
