// POSIX file helpers of model delivery.
#include "PosixFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::detail {

namespace fs = std::filesystem;

// Wraps the POSIX calls of model delivery so that failures become exceptions carrying the path and
// errno. throwErrno takes the error as an argument, so callers can save errno before closing a
// descriptor. writeFileAtomically ties several helpers together: writeAll fills a temporary file,
// which is synced and renamed over the target, and fsyncPath then syncs the folder.
void throwErrno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void makeDirectories(const fs::path& folder) {
    if (folder.empty()) return;
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throwErrno("not a folder", folder, ENOTDIR);
        return;
    }
    // Parents first: for a/b/c with only a present, b is made, then c. The comparison ends the
    // recursion at the root, whose parent is itself.
    if (folder.has_parent_path() && folder.parent_path() != folder) makeDirectories(folder.parent_path());
    // EEXIST is accepted because another process may create the folder between stat and mkdir.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("cannot create folder", folder, errno);
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        // write may take fewer bytes than asked: with 4 of 10 taken, the loop goes on at offset 4
        // with 6 left.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot write", path, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void fsyncPath(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwErrno("cannot open for sync", path, errno);
    int rc = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (rc != 0) throwErrno("cannot sync", path, error);
}

void writeFileAtomically(const fs::path& file, std::string_view bytes) {
    fs::path folder = file.parent_path();
    fs::path temp = folder / ("." + file.filename().string() + "." + uuid::random() + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno("cannot create", temp, errno);
    try {
        writeAll(fd, bytes.data(), bytes.size(), temp);
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file.
        if (::fsync(fd) != 0) throwErrno("cannot sync", temp, errno);
        if (::close(fd) != 0) {
            // Keeps the handler below from closing the descriptor a second time.
            fd = -1;
            throwErrno("cannot close", temp, errno);
        }
        fd = -1;
        if (::rename(temp.c_str(), file.c_str()) != 0) throwErrno("cannot rename", file, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    // A failure here throws although the new file is already in place.
    fsyncPath(folder.empty() ? fs::path(".") : folder);
}

std::string readSmallFile(const fs::path& file, std::size_t limit) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throwErrno("cannot open", file, errno);
    std::string out;
    char buffer[16384];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            throwErrno("cannot read", file, error);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // A file of exactly limit bytes passes; a larger one is given up at the first read that
        // crosses the limit.
        if (out.size() > limit) {
            ::close(fd);
            throwErrno("file too large", file, EFBIG);
        }
    }
    ::close(fd);
    return out;
}

bool isUUID(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace murnvale::detail
