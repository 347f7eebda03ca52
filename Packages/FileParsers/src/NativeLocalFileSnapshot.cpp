// Copying a file (or a package, member by member) under checks that prove it
// did not change: the size is fixed before the copy, the open descriptor's
// identity is compared after it, and the path is opened again to see that it
// still names the same file.
#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "ExportInternal.h"
#include "murnvale/fileparsers/SafeFileAccess.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* message) { throw MurnvaleError(message); }

// Reads errno, so it must directly follow the failed call; another system call in between could
// replace the reason.
[[noreturn]] void failErrno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

void makeFolder(const fs::path& path) {
    // mkdir also fails when the path already exists, so a successful call means the folder is new
    // and not somebody else's.
    if (::mkdir(path.c_str(), 0700) != 0) failErrno("mkdir", path);
    ::chmod(path.c_str(), 0700);  // the umask may have taken bits away
}

void removeTree(const fs::path& path) {
    // The error_code overload drops file system errors. This runs from destructors, where an
    // escaping exception would end the program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Deletes a folder unless dismissed: the cleanup of every failure path.
struct FolderGuard {
    fs::path path;
    bool armed = true;
    ~FolderGuard() {
        if (armed && !path.empty()) removeTree(path);
    }
};

// Gives the extension without its dot in lower case, so Report.PAGES yields pages; a name without
// an extension yields an empty string.
std::string lowerExtension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    return exports::lowercased(ext);
}

fs::path temporaryFolder(const SnapshotOptions& options) {
    return options.temporaryFolder.empty() ? NativeLocalFileSnapshot::userTemporaryFolder() : options.temporaryFolder;
}

// One directory entry seen without following it.
struct Entry {
    // Path from the package root, built from prefix and name, such as Data/image.png. It is used
    // both to find the member and to place its copy.
    std::string relative;
    struct stat status;
};

// Pre-order walk by descriptors; a folder that cannot be opened is remembered, not entered.
void enumerate(int dirFd, const std::string& prefix, std::vector<Entry>& out, bool& error, std::size_t cap,
               const CancellationCheck& cancelled) {
    // Opens the folder a second time because closedir closes the descriptor given to fdopendir;
    // dirFd stays open and remains the caller's to close.
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = true;
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        error = true;
        return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it has
    // to be cleared first.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) error = true;
    for (const auto& name : names) {
        throwIfCancelled(cancelled);
        // One entry above the cap is let in on purpose, so the caller can see the excess. With a
        // cap of 2, a third entry is stored, and packageCopy fails on it because two are already
        // handled.
        if (out.size() > cap) break;  // the caller refuses this many anyway
        Entry entry{prefix + name, {}};
        // A symbolic link is reported as a link and not as its target, which is what lets
        // packageCopy refuse it.
        if (::fstatat(::dirfd(dir), name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
            error = true;
            continue;
        }
        bool isDir = S_ISDIR(entry.status.st_mode);
        out.push_back(entry);
        if (isDir) {
            // If the folder was swapped for a link since the fstatat above, O_NOFOLLOW makes the
            // open fail and the error flag is set.
            int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                error = true;
                continue;
            }
            try {
                enumerate(child, prefix + name + "/", out, error, cap, cancelled);
            } catch (...) {
                ::close(child);
                ::closedir(dir);
                throw;
            }
            ::close(child);
        }
    }
    ::closedir(dir);
}

// Rebuilds the package in a new private folder, passing each regular member through the
// single-file snapshot. On success it returns the copied package and hands its enclosing folder to
// the caller through folderOut; on failure the guard deletes everything.
fs::path packageCopy(const fs::path& source, std::int64_t limit, const SnapshotOptions& options,
                     fs::path& folderOut) {
    fs::path standardized = fs::absolute(source).lexically_normal();
    // A trailing slash leaves an empty file name: /a/Doc.pages/ becomes /a/Doc.pages here.
    // Otherwise packageRoot would have no name of its own.
    if (standardized.has_filename() == false) standardized = standardized.parent_path();
    char resolved[PATH_MAX];
    // realpath resolves every link, so any difference from the normalised path means that some
    // component, parents included, is a symbolic link.
    if (!::realpath(standardized.c_str(), resolved) || fs::path(resolved) != standardized)
        fail("文档包不可访问或包含符号链接");
    int rootFd = ::open(resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0) fail("文档包不可访问或包含符号链接");
    FileHandle root(rootFd);

    fs::path folder = temporaryFolder(options) / ("Orlivo-package-" + uuid::random());
    makeFolder(folder);
    FolderGuard guard{folder};
    fs::path packageRoot = folder / standardized.filename();
    makeFolder(packageRoot);

    std::vector<Entry> entries;
    bool error = false;
    enumerate(root.fd(), "", entries, error, NativeLocalFileSnapshot::kPackageMaximumEntries, options.cancelled);
    std::size_t handled = 0;
    std::int64_t total = 0;
    // Parents come before their contents in this list, so a folder's copy exists before its
    // members arrive.
    for (const auto& entry : entries) {
        throwIfCancelled(options.cancelled);
        if (handled >= NativeLocalFileSnapshot::kPackageMaximumEntries || S_ISLNK(entry.status.st_mode))
            fail("文档包含符号链接或条目超过上限");
        fs::path target = packageRoot / entry.relative;
        if (S_ISDIR(entry.status.st_mode)) {
            fs::create_directories(target);
            ::chmod(target.c_str(), 0700);
            ++handled;
        } else if (S_ISREG(entry.status.st_mode)) {
            std::int64_t size = entry.status.st_size;
            // Compares with what is left instead of adding first, so the sum cannot overflow. With
            // a limit of 100 and 90 used, a size of 20 exceeds the remaining 10 and fails.
            if (size < 0 || size > limit - total) fail("文档包超过快照上限");
            NativeLocalFileSnapshot member(fs::path(resolved) / entry.relative, limit, options);
            total += size;
            fs::create_directories(target.parent_path());
            // Both folders lie under the same temporary folder, so the file is moved and not
            // copied again. The move must come before member goes out of scope, because its
            // destructor deletes the snapshot folder.
            fs::rename(member.url(), target);
            ++handled;
        } else {
            fail("文档包含非普通成员");
        }
    }
    // Unreadable folders only set a flag during the walk. Here that flag rejects the whole
    // package, so a partial copy is not passed off as complete.
    if (error || handled == 0) fail("文档包为空或部分成员不可访问");
    guard.armed = false;
    folderOut = folder;
    return packageRoot;
}

}  // namespace

// Uses XDG_CACHE_HOME only when it is an absolute path, then HOME/.cache: /home/u gives
// /home/u/.cache/murnvale. Errors are ignored here and surface when a snapshot folder is created
// inside it.
fs::path NativeLocalFileSnapshot::userTemporaryFolder() {
    fs::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = xdg;
    } else {
        const char* home = std::getenv("HOME");
        cache = fs::path(home && home[0] == '/' ? home : "/") / ".cache";
    }
    fs::path folder = cache / "murnvale";
    std::error_code ignored;
    if (!fs::exists(folder, ignored)) {
        fs::create_directories(cache, ignored);
        // The mode is set only on a folder made by this call; an existing one keeps its own.
        if (::mkdir(folder.c_str(), 0700) == 0) ::chmod(folder.c_str(), 0700);
    }
    return folder;
}

// Either finishes with url_ and directory_ set or throws with the new folder removed. The guards
// are needed because a throwing constructor never runs the destructor.
NativeLocalFileSnapshot::NativeLocalFileSnapshot(const fs::path& source, std::int64_t maximumBytes,
                                                 const SnapshotOptions& options) {
    const auto& cancelled = options.cancelled;
    throwIfCancelled(cancelled);
    if (FileFormats::packages().count(lowerExtension(source))) {
        // Not followed: a link named like a package is a file, and the file path refuses links.
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) failErrno("lstat", source);
        if (S_ISDIR(st.st_mode)) {
            fs::path folder;
            fs::path copy = packageCopy(source, std::min(maximumBytes, kPackageMaximumBytes), options, folder);
            FolderGuard guard{folder};
            throwIfCancelled(cancelled);
            guard.armed = false;
            url_ = copy;
            directory_ = folder;
            return;
        }
    }
    if (maximumBytes < 1) fail("本地来源快照大小上限无效");
    FileHandle input = *NativeSourceReadTools::handle(source, false, cancelled);
    struct stat recorded {};
    if (::fstat(input.fd(), &recorded) != 0 || recorded.st_size < 0 || recorded.st_size > maximumBytes)
        fail("本地来源超过当前快照文件大小上限");
    // Taken before the first read; both comparisons after the copy refer to this value.
    const FileIdentity identity = FileIdentity::of(recorded);

    fs::path folder = temporaryFolder(options) / ("Orlivo-native-file-" + uuid::random());
    makeFolder(folder);
    FolderGuard guard{folder};
    char resolvedText[PATH_MAX];
    if (!::realpath(folder.c_str(), resolvedText)) fail("无法定位本地来源快照目录");
    fs::path resolved = resolvedText;
    // The guard follows the resolved path, which is also the one stored in directory_ later.
    guard.path = resolved;

    struct statvfs space {};
    int statResult = options.fileSystemStatistics ? options.fileSystemStatistics(resolved.c_str(), &space)
                                                  : ::statvfs(resolved.c_str(), &space);
    if (statResult != 0 || space.f_frsize == 0) fail("无法检查本地来源快照的可用空间");
    std::uint64_t free = 0;
    // Free bytes are block size times available blocks: 4096 × 100,000 is 409,600,000. The reserve
    // is compared first, as the unsigned subtraction would otherwise wrap round to a huge number.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(space.f_frsize), static_cast<std::uint64_t>(space.f_bavail),
                               &free) ||
        free < kReservedFreeBytes || free - kReservedFreeBytes < static_cast<std::uint64_t>(recorded.st_size))
        fail("临时磁盘空间不足，快照需要保留 128 MB 可用空间");

    fs::path copyPath = resolved / source.filename();
    // O_EXCL demands a new file, and O_NOFOLLOW refuses a link in its place.
    FileHandle output(::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (output.fd() < 0) fail("无法创建本地来源快照文件");
    ::fchmod(output.fd(), 0600);
    // Hints only: a sequential source and the copy's blocks reserved in one go.
    ::posix_fadvise(input.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // A length of 0 is an error for posix_fallocate. The call also sets the file to its full size,
    // so a short copy would end in zero bytes; the comparison of copied with the recorded size
    // catches that.
    if (recorded.st_size > 0) ::posix_fallocate(output.fd(), 0, recorded.st_size);

    throwIfCancelled(cancelled);
    std::vector<char> piece(NativeLocalContentParser::kReadPiece);
    std::int64_t copied = 0;
    while (true) {
        ssize_t n;
        do n = ::read(input.fd(), piece.data(), piece.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) failErrno("read", source);
        if (n == 0) break;
        // Stops a growing source before the extra bytes are written: with 10 recorded and 8
        // copied, a read of 5 is more than the 2 left.
        if (n > recorded.st_size - copied) fail("本地来源在读取期间变化，请重新扫描");
        // write may take only part of the piece, so it continues from done until all n bytes are
        // out.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(output.fd(), piece.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                failErrno("write", copyPath);
            }
            done += w;
        }
        copied += n;
        throwIfCancelled(cancelled);
    }
    // release() gives up the descriptor so that it is not closed twice. The result matters because
    // close can report a write error that earlier calls did not.
    if (::close(output.release()) != 0) failErrno("close", copyPath);
    throwIfCancelled(cancelled);
    if (copied != recorded.st_size || identityOf(input.fd()) != identity)
        fail("本地来源在读取期间变化，请重新扫描");
    // The old descriptor still looks unchanged when the path has been replaced by another file.
    // Only opening the path again shows that.
    FileHandle again = *NativeSourceReadTools::handle(source, false, cancelled);
    if (identityOf(again.fd()) != identity) fail("本地来源位置在读取期间变化，请重新扫描");
    throwIfCancelled(cancelled);
    // Ownership of the folder passes from the guard to directory_, which remove() deletes.
    guard.armed = false;
    url_ = copyPath;
    directory_ = resolved;
}

NativeLocalFileSnapshot::~NativeLocalFileSnapshot() { remove(); }

void NativeLocalFileSnapshot::remove() {
    // Safe to call repeatedly: the first call deletes the folder, and a concurrent one waits on
    // the lock and then returns. The path from url() is gone afterwards.
    std::lock_guard lock(cleanupLock_);
    if (removed_) return;
    removed_ = true;
    if (!directory_.empty()) removeTree(directory_);
}

}  // namespace murnvale
