/*
 * Opens a file by its path and reads it through a single descriptor. open() admits a path by the
 * file policy or else by the folder check, and keeps only regular files; the object then owns the
 * descriptor until it is destroyed or moved from. read() and digest() each rewind first, so they
 * can be repeated in any order, but they share one file offset and must not run at the same time.
 * Both may take one byte past the limit, which tells a file of exactly that size from a larger
 * one.
 */
#include "HandOver.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale::indexcore {

namespace {

constexpr std::size_t kBlock = 1 << 20;

// Every folder from the hand-over folder down to the file's parent is a real
// folder of ours with mode 0700, so nobody else can swap a component.
bool belowHandOverFolder(const std::string& path, const std::filesystem::path& handOverFolder) {
    if (handOverFolder.empty() || !paths::isAbsolute(path)) return false;
    std::string folder = paths::standardized(handOverFolder.string());
    std::string file = paths::standardized(path);
    // The path must already be in its standard form. Otherwise the folders checked here could
    // differ from those the system walks when the original path is opened.
    if (file != path || !paths::isStrictlyInside(file, folder)) return false;
    auto fileParts = paths::components(file);
    auto folderParts = paths::components(folder);
    // Checks the hand-over folder and each folder below it, but not the file: for /a/b and
    // /a/b/c/f it looks at /a/b and /a/b/c.
    for (std::size_t count = folderParts.size(); count < fileParts.size(); ++count) {
        struct stat status {};
        // lstat reports a link as a link, so a linked folder fails the directory test below.
        if (::lstat(paths::join(fileParts, count).c_str(), &status) != 0) return false;
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0700)
            return false;
    }
    return true;
}

// Success with `got` below `wanted` means the end of the file was reached; the callers rely on
// that to stop.
bool readFully(int fd, std::uint8_t* data, std::size_t wanted, std::size_t& got) {
    got = 0;
    while (got < wanted) {
        ssize_t n = ::read(fd, data + got, wanted - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<HandedOverFile> HandedOverFile::open(const std::string& path, const std::string& home,
                                                   const std::filesystem::path& handOverFolder) {
    if (path.empty()) return std::nullopt;
    if (!FilePolicy::permitted(path, std::nullopt, false, std::nullopt, home) &&
        !belowHandOverFolder(path, handOverFolder))
        return std::nullopt;
    // O_NOFOLLOW covers only the last component of the path. O_NONBLOCK lets the open of a FIFO
    // return at once, and fstat then refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return HandedOverFile(fd, static_cast<std::uint64_t>(status.st_size));
}

HandedOverFile::HandedOverFile(HandedOverFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
    // -1 marks the object as empty, so the descriptor is closed once, by its new owner.
    other.fd_ = -1;
}

HandedOverFile& HandedOverFile::operator=(HandedOverFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

HandedOverFile::~HandedOverFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<Bytes> HandedOverFile::read(std::uint64_t limit) {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return std::nullopt;
    Bytes bytes;
    // Sized from fstat, but never trusted: one byte past the limit means too large.
    std::uint64_t expected = std::min<std::uint64_t>(size_, limit);
    bytes.resize(static_cast<std::size_t>(expected) + 1);
    std::size_t got = 0;
    if (!readFully(fd_, bytes.data(), bytes.size(), got)) return std::nullopt;
    // Entered only when the file has grown since it was opened. With size 10, limit 100 and 30
    // bytes now present, the first read fills 11, this one asks for 90 and gets 19, and the short
    // count ends the loop at 30.
    while (got == bytes.size() && got <= limit) {
        std::size_t more = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, limit + 1 - got));
        bytes.resize(got + more);
        std::size_t extra = 0;
        if (!readFully(fd_, bytes.data() + got, more, extra)) return std::nullopt;
        got += extra;
        if (extra < more) break;
    }
    if (got > limit) return std::nullopt;
    bytes.resize(got);
    return bytes;
}

std::optional<HandedOverFile::Digest> HandedOverFile::digest(std::uint64_t limit) {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return std::nullopt;
    Sha256 sha;
    std::vector<std::uint8_t> block(kBlock);
    std::uint64_t total = 0;
    // A file over the limit is not refused here. With limit 100 and 150 bytes, 101 are hashed and
    // byteCount is 101, so the caller must compare the count with the limit before it uses the
    // digest.
    while (total <= limit) {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, limit + 1 - total));
        std::size_t got = 0;
        if (!readFully(fd_, block.data(), wanted, got)) return std::nullopt;
        sha.update(block.data(), got);
        total += got;
        if (got < wanted) break;
    }
    return Digest{sha.hexDigest(), total};
}

}  // namespace murnvale::indexcore
