// Who is at the other end of a local socket: the peer's credentials from the
// kernel and the digest of the executable its process runs. The agent checks
// its clients with it, and the client checks the agent before it sends a byte.
//
// The user id is the real boundary: any process of the same user can ptrace
// or replace a trusted one, so the digest only keeps other programs of the
// user from talking to us by mistake or by a plain imitation.
//
// A check reads /proc/<pid>/stat (start time), looks at /proc/<pid>/exe and
// reads the start time again: if the pid was reused meanwhile, the times
// differ and the peer is refused. Any process may run a huge or endless
// executable, so the file is looked at before it is read: anything but a
// regular file of exactly the expected size is refused at once, the expected
// file itself (same device and inode) needs no hash, and hashing stops at a
// deadline. Hashing still reads a whole executable, so it never runs on a
// socket loop. ExecutableDigests caches digests by the file's device, inode,
// size, modification and change times; it is thread-safe.
#pragma once

#include <cstdint>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <sys/types.h>

#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// SO_PEERCRED of a connected Unix socket; none when the kernel gives none.
std::optional<PeerCredentials> peerCredentials(int socket);

// Field 22 of /proc/<pid>/stat (clock ticks after boot); none when the process is gone.
std::optional<std::uint64_t> processStartTime(pid_t pid);

using PeerDeadline = std::chrono::steady_clock::time_point;

class ExecutableDigests {
public:
    // The digest of a regular file; none when it is missing or unreadable,
    // or when reading it did not end by `deadline`.
    std::optional<Sha256::Digest> ofFile(const std::string& path, PeerDeadline deadline = PeerDeadline::max());
    // The digest of the executable that a process runs now.
    std::optional<Sha256::Digest> ofProcess(pid_t pid, PeerDeadline deadline = PeerDeadline::max());
    // The digest of an open regular file.
    std::optional<Sha256::Digest> ofOpenFile(int fd, PeerDeadline deadline = PeerDeadline::max());

private:
    using Key = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
    std::mutex mutex_;
    std::map<Key, Sha256::Digest> cache_;
};

// Why a peer was refused, for the log (never a path).
enum class PeerVerdict {
    trusted,
    noCredentials,
    otherUser,
    processGone,
    unreadable,
    otherExecutable,
    noReference,
    tooSlow,  // the executable was not read by the deadline
    // A file of the check could not be opened for want of descriptors: no
    // verdict on the peer at all; the check may be tried again.
    outOfDescriptors,
};

const char* describe(PeerVerdict verdict);

// The whole check of a connected socket's peer: our own user, a process
// whose start time is unchanged across the hashing, running the same bytes
// as `expectedExecutable`. No such file means every peer is refused; so
// does a check that has not ended by `deadline`.
PeerVerdict verifyPeer(int socket, const std::string& expectedExecutable, ExecutableDigests& digests,
                       PeerDeadline deadline = PeerDeadline::max());
// The same check for credentials already taken (the agent takes them at accept).
PeerVerdict verifyPeer(const PeerCredentials& peer, const std::string& expectedExecutable,
                       ExecutableDigests& digests, PeerDeadline deadline = PeerDeadline::max());

// /proc/self/exe resolved: the folder our installation lives in.
std::string ownExecutableFolder();

}  // namespace murnvale
