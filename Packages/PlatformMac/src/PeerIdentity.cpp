// Peer credentials, process start times and executable digests from /proc.
#include "murnvale/platformmac/PeerIdentity.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "murnvale/platformmac/Paths.h"

namespace murnvale {

namespace {

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// The process or the system has no descriptor left: the check could not run at all.
bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// The start time, or none with the open's errno in `error` (0 when the file was read).
std::optional<std::uint64_t> readStartTime(pid_t pid, int& error);

}  // namespace

std::optional<PeerCredentials> peerCredentials(int socket) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
    // A pid of 0 is a peer outside our pid namespace: nothing to check it against.
    if (cred.pid <= 0) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    int ignored = 0;
    return readStartTime(pid, ignored);
}

namespace {

std::optional<std::uint64_t> readStartTime(pid_t pid, int& error) {
    error = 0;
    auto path = "/proc/" + std::to_string(pid) + "/stat";
    FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        error = errno;
        return std::nullopt;
    }
    std::array<char, 4096> buffer{};
    std::size_t used = 0;
    while (used < buffer.size()) {
        auto n = ::read(file.fd, buffer.data() + used, buffer.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    std::string_view text(buffer.data(), used);
    // The command name may hold spaces and parentheses: fields start after the last ")".
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    text.remove_prefix(close + 1);
    // Field 3 (state) comes first here; the start time is field 22.
    int field = 2;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        auto end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        if (end == pos) break;
        if (++field == 22) {
            std::uint64_t value = 0;
            for (char c : text.substr(pos, end - pos)) {
                if (c < '0' || c > '9') return std::nullopt;
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
            }
            return value;
        }
        pos = end;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Sha256::Digest> ExecutableDigests::ofFile(const std::string& path, PeerDeadline deadline) {
    FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    return ofOpenFile(file.fd, deadline);
}

std::optional<Sha256::Digest> ExecutableDigests::ofProcess(pid_t pid, PeerDeadline deadline) {
    // Opening the link opens the very file the process runs, even a replaced one.
    auto path = "/proc/" + std::to_string(pid) + "/exe";
    FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    return ofOpenFile(file.fd, deadline);
}

std::optional<Sha256::Digest> ExecutableDigests::ofOpenFile(int fd, PeerDeadline deadline) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
    {
        std::lock_guard lock(mutex_);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    while (true) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        auto n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    // A file that changed while we read it is not cached under the old identity.
    struct stat after {};
    if (::fstat(fd, &after) != 0 || after.st_size != offset || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != st.st_mtim.tv_nsec || after.st_ctim.tv_sec != st.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != st.st_ctim.tv_nsec)
        return std::nullopt;
    auto digest = hash.digest();
    std::lock_guard lock(mutex_);
    // Old identities of a rebuilt file stay small in number; no eviction needed.
    cache_[key] = digest;
    return digest;
}

const char* describe(PeerVerdict verdict) {
    switch (verdict) {
        case PeerVerdict::trusted: return "trusted";
        case PeerVerdict::noCredentials: return "no peer credentials";
        case PeerVerdict::otherUser: return "another user";
        case PeerVerdict::processGone: return "process gone or replaced";
        case PeerVerdict::unreadable: return "executable unreadable";
        case PeerVerdict::otherExecutable: return "another executable";
        case PeerVerdict::noReference: return "no trusted executable installed";
        case PeerVerdict::tooSlow: return "executable not read in time";
        case PeerVerdict::outOfDescriptors: return "no descriptor left for the check";
    }
    return "unknown";
}

PeerVerdict verifyPeer(int socket, const std::string& expectedExecutable, ExecutableDigests& digests,
                       PeerDeadline deadline) {
    auto peer = peerCredentials(socket);
    if (!peer) return PeerVerdict::noCredentials;
    return verifyPeer(*peer, expectedExecutable, digests, deadline);
}

PeerVerdict verifyPeer(const PeerCredentials& peer, const std::string& expectedExecutable,
                       ExecutableDigests& digests, PeerDeadline deadline) {
    if (peer.uid != ::getuid()) return PeerVerdict::otherUser;
    FileCloser reference{::open(expectedExecutable.c_str(), O_RDONLY | O_CLOEXEC)};
    if (reference.fd < 0 && outOfDescriptors(errno)) return PeerVerdict::outOfDescriptors;
    struct stat expected {};
    if (reference.fd < 0 || ::fstat(reference.fd, &expected) != 0 || !S_ISREG(expected.st_mode))
        return PeerVerdict::noReference;
    int error = 0;
    auto started = readStartTime(peer.pid, error);
    if (!started) return outOfDescriptors(error) ? PeerVerdict::outOfDescriptors : PeerVerdict::processGone;
    auto verdict = [&] {
        // Opening the link opens the very file the process runs, even a replaced one.
        auto path = "/proc/" + std::to_string(peer.pid) + "/exe";
        FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0 && outOfDescriptors(errno)) return PeerVerdict::outOfDescriptors;
        struct stat actual {};
        if (file.fd < 0 || ::fstat(file.fd, &actual) != 0) return PeerVerdict::unreadable;
        // Whatever differs in kind or size cannot hold the same bytes: no need to read it.
        if (!S_ISREG(actual.st_mode) || actual.st_size != expected.st_size) return PeerVerdict::otherExecutable;
        if (actual.st_dev == expected.st_dev && actual.st_ino == expected.st_ino) return PeerVerdict::trusted;
        auto want = digests.ofOpenFile(reference.fd, deadline);
        auto have = want ? digests.ofOpenFile(file.fd, deadline) : std::nullopt;
        if ((!want || !have) && std::chrono::steady_clock::now() >= deadline) return PeerVerdict::tooSlow;
        if (!want) return PeerVerdict::noReference;
        if (!have) return PeerVerdict::unreadable;
        return *have == *want ? PeerVerdict::trusted : PeerVerdict::otherExecutable;
    }();
    if (verdict == PeerVerdict::outOfDescriptors) return verdict;
    auto again = readStartTime(peer.pid, error);
    if (!again && outOfDescriptors(error)) return PeerVerdict::outOfDescriptors;
    if (!again || *again != *started) return PeerVerdict::processGone;
    return verdict;
}

std::string ownExecutableFolder() {
    std::array<char, PATH_MAX> buffer{};
    auto n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    return paths::parent(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace murnvale
