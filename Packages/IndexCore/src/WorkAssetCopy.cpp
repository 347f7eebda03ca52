// Private copies of cached cloud attachments (see WorkAssetCopy.h).
#include "WorkAssetCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/storage/WorkMedia.h"

namespace murnvale::indexcore {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLongestCopyExtension = 16;
constexpr std::size_t kWriteBlock = 1 << 20;
// Bytes copied between two turns of the coordinator's other requests: a few milliseconds of work.
constexpr std::uint64_t kReadPiece = 1 << 20;

[[noreturn]] void throwErrno() { throw std::system_error(errno, std::generic_category()); }

// "CloudPreviews" in the data folder: made 0700 when missing, used unchanged
// when it is there, refused when it is anything but a real folder.
fs::path previewFolder(const fs::path& dataDirectory) {
    fs::path folder = dataDirectory / kCloudPreviewFolder;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwErrno();
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) throwErrno();
    if (!S_ISDIR(st.st_mode)) throw std::system_error(std::make_error_code(std::errc::not_a_directory));
    return folder;
}

// A new 0600 file under a temporary name beside `path`, renamed into place
// only when whole and flushed: no moment exists in which the copy is wider
// open or half written under its final name.
class PrivateCopy {
public:
    explicit PrivateCopy(fs::path path)
        : path_(std::move(path)), temporary_(path_.parent_path() / ("." + uuid::random() + ".partial")) {  // not-localized
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) throwErrno();
    }
    ~PrivateCopy() {
        if (fd_ >= 0) ::close(fd_);
        if (!published_) ::unlink(temporary_.c_str());
    }
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;

    int fd() const { return fd_; }
    // Flushes the file in the pool: a large copy keeps the disk busy for a while.
    Deferred<void> flush(std::stop_token stop, UtilityLane lane) const {
        auto own = std::make_shared<Descriptor>(::dup(fd_));
        return onUtilityPool(
            std::move(stop),
            [own](const CancellationCheck&) {
                if (own->fd < 0 || ::fsync(own->fd) != 0) throwErrno();
            },
            lane);
    }
    void publish() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throwErrno();
        if (::rename(temporary_.c_str(), path_.c_str()) != 0) throwErrno();
        published_ = true;
    }

private:
    // The flush's own descriptor, so that it outlives a copy that is abandoned meanwhile.
    struct Descriptor {
        int fd;
        explicit Descriptor(int f) : fd(f) {}
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    };
    fs::path path_, temporary_;
    int fd_ = -1;
    bool published_ = false;
};

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno();
        }
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string copyExtension(const std::string& filename) {
    std::string name = fs::path(filename).filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > kLongestCopyExtension) return {};
    for (char c : extension)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
    return extension;
}

Task<fs::path> copyWorkAsset(IndexContext& context, std::string itemID, std::stop_token stop, UtilityLane lane) {
    constexpr const char* kNotCached = "附件尚未下载或来源权限已失效";
    auto read = context.workMedia().beginWorkAssetRead(itemID);
    if (!read || !read->item.asset) throw MurnvaleError(kNotCached);
    const std::uint64_t generation = context.databaseGeneration;
    fs::path folder = previewFolder(context.dataDirectory);
    std::string extension = copyExtension(read->item.asset->filename);
    fs::path path = folder / (extension.empty() ? uuid::random() : uuid::random() + "." + extension);
    // Straight from the database to the file in bounded blocks, the bytes never
    // held whole, and in pieces with the coordinator's other requests between them.
    PrivateCopy copy(path);
    auto write = [fd = copy.fd()](const std::uint8_t* data, std::size_t size) { writeAll(fd, data, size); };
    // After each suspension: requests ran meanwhile, a purge or a new index among them.
    auto stillCurrent = [&] {
        context.checkIndexAccess(std::nullopt, stop);
        if (context.databaseGeneration != generation) throw OperationCancelled();
    };
    for (;;) {
        if (!context.workMedia().continueWorkAssetRead(*read, write, kReadPiece, kWriteBlock)) throw MurnvaleError(kNotCached);
        if (read->done()) break;
        co_await reschedule();
        stillCurrent();
    }
    co_await copy.flush(stop, lane);
    stillCurrent();
    copy.publish();
    co_return path;
}

}  // namespace murnvale::indexcore
