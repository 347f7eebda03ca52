// Opening files that other applications (or a racing process) may have
// swapped for links, pipes or devices: every path component is opened
// relative to the one before, no link is followed, and only a regular file
// is ever opened. Web items (history visits, bookmarks) become chunks here.
//
// Stateless; any number of calls may run at once. Failures are MurnvaleError
// with one fixed message; a stop surfaces as OperationCancelled.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

// Owns one open descriptor and closes it when released.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int fd() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close();

private:
    int fd_ = -1;
};

// What change detection compares of a file: device, inode, size and the
// modification and status-change times to the nanosecond.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0, changedNanoseconds = 0;

    static FileIdentity of(const struct stat& st);
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Status of an open descriptor; none when it cannot be read.
std::optional<FileIdentity> identityOf(int fd);

namespace NativeSourceReadTools {

// Opens a regular file read-only through a walk that follows no link on any
// component. Nothing when `missingAllowed` and the last component is missing.
// The final component is checked before it is opened, so a FIFO or device
// is refused without being opened.
std::optional<FileHandle> handle(const std::filesystem::path& path, bool missingAllowed,
                                 const CancellationCheck& cancelled = {});

}  // namespace NativeSourceReadTools

namespace NativeLocalContentParser {

inline constexpr std::size_t kReadPiece = 65'536;
inline constexpr std::size_t kMaximumWebAddressBytes = 8'192;
inline constexpr std::size_t kWebTitleCharacters = 500;

// Throws unless the path names a regular file that is not a link.
void requireRegularFile(const std::filesystem::path& path);
// The safe open of NativeSourceReadTools::handle, a missing file not allowed.
FileHandle readHandle(const std::filesystem::path& path, const CancellationCheck& cancelled = {});
// The whole file, at most `maximum` bytes; one more fails.
std::string boundedRead(const std::filesystem::path& path, std::size_t maximum,
                        const CancellationCheck& cancelled = {});
// An http(s) address with a host and no user or password; throws only for over-long text.
std::optional<Url> webURL(std::string_view text);
// The chunks of one visit or bookmark.
std::vector<ParsedChunk> webChunks(std::string_view id, std::string_view title, const Url& url,
                                   WorkContentKind kind, const std::optional<std::string>& date);

}  // namespace NativeLocalContentParser

}  // namespace murnvale
