// Taking a named socket of the socket folder: lock first, then the stale
// socket file of a dead owner is replaced by our listening socket.
#include "murnvale/platformmac/AgentSocketOwner.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "murnvale/platformmac/Paths.h"

namespace murnvale {

namespace {

// Claims a named socket by locking a neighbouring lock file first and only then replacing the
// socket file and listening on it. The open lock descriptor held by the object is the proof of
// ownership. A lock held elsewhere gives nullopt, while other failures throw after the descriptors
// opened so far are closed.
constexpr int kListenBacklog = 64;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

std::optional<AgentSocketOwner> AgentSocketOwner::acquire(const AgentSocketLocation& location,
                                                          const std::string& socketName) {
    // A slash would let the name point outside the prepared folder.
    if (socketName.empty() || socketName.find('/') != std::string::npos) {
        errno = EINVAL;
        fail("socket name");
    }
    prepareAgentSocketFolder(location.folder);
    auto socketPath = paths::appending(location.folder, socketName);
    auto lockPath = socketPath + ".lock";
    // The lock file is left in place on release: if it were deleted, one process could hold the
    // old file's lock while another locked a new file of the same name.
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) fail("socket lock");
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(lock);
        if (err == EWOULDBLOCK) return std::nullopt;
        errno = err;
        fail("socket lock");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too, so a path exactly as long as sun_path is already too
    // long.
    if (socketPath.size() >= sizeof address.sun_path) {
        ::close(lock);
        errno = ENAMETOOLONG;
        fail("socket path");
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Holding the lock, whatever lies at the path is a stale socket of an owner that died.
    if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        ::close(lock);
        errno = err;
        fail("stale socket");
    }
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, kListenBacklog) != 0) {
        int err = errno;
        if (listening >= 0) ::close(listening);
        ::close(lock);
        errno = err;
        fail("socket");
    }
    return AgentSocketOwner(std::move(socketPath), lock, listening);
}

// The source is left with -1 in both descriptors, so its destructor closes nothing.
AgentSocketOwner::AgentSocketOwner(AgentSocketOwner&& other) noexcept
    : socketPath_(std::move(other.socketPath_)), lock_(std::exchange(other.lock_, -1)),
      listening_(std::exchange(other.listening_, -1)) {}

AgentSocketOwner::~AgentSocketOwner() {
    if (listening_ >= 0) ::close(listening_);
    // Closing the descriptor gives up the lock, so it comes after the listening socket is closed.
    if (lock_ >= 0) ::close(lock_);
}

// From here on the caller must close the socket; the lock stays with this object.
int AgentSocketOwner::takeListeningSocket() { return std::exchange(listening_, -1); }

void AgentSocketOwner::removeSocketFile() {
    // Without the lock, the file at this path might already belong to the next owner.
    if (lock_ >= 0) ::unlink(socketPath_.c_str());
}

}  // namespace murnvale
