// Files the application hands over to the agent by path (sync snapshot
// files, downloaded attachments and videos, offline copies).
//
// The path is checked, then opened exactly once without following a link and
// without blocking, and everything after that (type, size, the bytes, the
// digest) comes from that one descriptor: a FIFO would otherwise block the
// coordinator for ever, and a file swapped or grown after a check by path
// would be read whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "murnvale/sharedprotocol/Base64.h"

namespace murnvale::indexcore {

class HandedOverFile {
public:
    // The file at `path` when FilePolicy permits it (no root, no placeholder,
    // no enhanced source, `home`), or when it lies below `handOverFolder`
    // reached only through folders that are ours, 0700 and not links. None
    // when the path is refused or is not a regular file.
    static std::optional<HandedOverFile> open(const std::string& path, const std::string& home,
                                              const std::filesystem::path& handOverFolder);

    HandedOverFile(HandedOverFile&& other) noexcept;
    HandedOverFile& operator=(HandedOverFile&& other) noexcept;
    HandedOverFile(const HandedOverFile&) = delete;
    HandedOverFile& operator=(const HandedOverFile&) = delete;
    ~HandedOverFile();

    // The size fstat reported when the file was opened.
    std::uint64_t size() const { return size_; }
    int descriptor() const { return fd_; }

    // The bytes from the start, at most `limit`; none when the file holds more
    // (the file may have grown since open) or a read fails.
    std::optional<Bytes> read(std::uint64_t limit);
    // SHA-256 (lower-case hex) of the bytes from the start and their count,
    // reading at most `limit` + 1 bytes; none when a read fails.
    struct Digest {
        std::string sha256;
        std::uint64_t byteCount = 0;
    };
    std::optional<Digest> digest(std::uint64_t limit);

private:
    HandedOverFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace murnvale::indexcore
