// The file inbox and the disk usage of a folder tree; see LocalFileInbox.h.
#include "murnvale/platformmac/LocalFileInbox.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/FileWalker.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale {

namespace {
// Copies a file or package folder into an inbox folder, and adds up the disk space of a folder
// tree. copy() checks the source, writes the copy under a temporary name in the inbox, compares
// the source's version from before and after, and only then moves the copy to its final name
// without replacing anything. Package copies, removal and the size sum all run on FileWalker,
// which does not follow links. Failed system calls are mostly thrown as std::system_error, and
// refused imports as MurnvaleError.
class FileErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "murnvale.file"; }
    std::string message(int code) const override {
        if (code == static_cast<int>(FileError::readUnsupportedScheme)) return "not a folder that can be read";
        if (code == static_cast<int>(FileError::readUnknown)) return "the folder cannot be read";
        return "file error";
    }
};

[[noreturn]] void throwErrno(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens below no link at all, where the kernel can do that (openat2), else with a no-follow final component.
int openNoLinks(const std::string& path, int flags, mode_t mode = 0) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // openat2() rejects a nonzero mode when nothing is to be created, where open() would ignore
    // it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    // Only ENOSYS, a kernel without openat2(), leads to the fallback. ELOOP for a link within the
    // path has to be returned, because plain open() would follow a link in a parent folder.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

void copyFile(const std::string& from, const std::string& to) {
    Descriptor in(openNoLinks(from, O_RDONLY));
    if (in.fd < 0) throwErrno(errno, "open");
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) throwErrno(errno, "fstat");
    // Tested on the open descriptor, so the file checked is the very one that is read.
    if (!S_ISREG(st.st_mode)) throwErrno(EINVAL, "not a regular file");
    // O_EXCL makes an existing target an error. The mode 0600 ignores the source's own, so execute
    // bits are not carried over.
    Descriptor out(openNoLinks(to, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (out.fd < 0) throwErrno(errno, "create");
    char buffer[128 * 1024];
    for (;;) {
        ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "read");
        }
        if (n == 0) break;
        // write() may take less than it is given: if 600 of 1000 bytes go out, the next round
        // writes 400 from offset 600.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throwErrno(errno, "write");
            }
            done += w;
        }
    }
    // Set after the last write, which would otherwise renew the modification time. A failure to
    // set them does not fail the copy.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
    if (::fsync(out.fd) != 0) throwErrno(errno, "fsync");
}

// A package copy: folders and regular files only; a link or a special file fails it.
void copyPackage(const std::string& from, const std::string& to) {
    if (::mkdir(to.c_str(), 0700) != 0) throwErrno(errno, "mkdir");
    int walkError = 0;
    auto walker = FileWalker::open(from, {}, [&](const std::string&, int error) {
        // next() returns null at the end and after an error alike, so the code is kept here and
        // checked after the loop.
        walkError = error;
        return false;
    });
    if (!walker) throwErrno(errno, "open package");
    while (const WalkEntry* e = walker->next()) {
        const std::string target = to + "/" + e->relativePath;
        // A folder is returned before its contents, so the parent of each target already exists.
        if (e->isDirectory()) {
            if (::mkdir(target.c_str(), 0700) != 0) throwErrno(errno, "mkdir");
        } else if (e->isRegularFile()) {
            copyFile(e->path, target);
        } else {
            throwErrno(ELOOP, "a link or special file inside a package");
        }
    }
    if (walkError != 0) throwErrno(walkError, "read package");
}

void removeItem(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    std::vector<std::string> folders{path};
    std::vector<std::string> files;
    // Returning true passes over what cannot be read, so as much as possible is removed; nothing
    // is reported to the caller.
    if (auto walker = FileWalker::open(path, {}, [](const std::string&, int) { return true; })) {
        while (const WalkEntry* e = walker->next()) (e->isDirectory() ? folders : files).push_back(e->path);
    }
    for (const auto& f : files) ::unlink(f.c_str());
    // Parents precede their children in the list, so going backwards removes a/b/c, then a/b, then
    // a, each once it has been emptied.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
}

void createFolders(const std::string& folder) {
    const auto comps = paths::components(paths::standardized(folder));
    // For /a/b this makes /a and then /a/b; n = 1 would be the root.
    for (std::size_t n = 2; n <= comps.size(); ++n) {
        const std::string p = paths::join(comps, n);
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) throwErrno(errno, "mkdir");
    }
    struct stat st {};
    // EEXIST is also the answer when a file has the name, so the result is checked here. stat()
    // follows links, so a link to a folder passes.
    if (::stat(folder.c_str(), &st) != 0) throwErrno(errno, "stat");
    if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR, "inbox");
}

// Moves without ever replacing the destination.
void moveNoReplace(const std::string& from, const std::string& to, bool isFolder) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // EINVAL and ENOSYS mean the flag or the call is not supported. Other errors, such as EEXIST
    // for a taken name, are final.
    if (errno != EINVAL && errno != ENOSYS) throwErrno(errno, "rename");
    if (!isFolder) {
        // link() fails on an existing name, where plain rename() would replace the file. Folders
        // cannot be hard linked, so they take the other way below.
        if (::link(from.c_str(), to.c_str()) != 0) throwErrno(errno, "link");
        ::unlink(from.c_str());
        return;
    }
    // Claim the name with an empty folder of our own, which rename may replace.
    if (::mkdir(to.c_str(), 0700) != 0) throwErrno(errno, "mkdir");
    // rename() replaces a folder only while it is empty, so content placed there in the meantime
    // makes it fail.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        int error = errno;
        ::rmdir(to.c_str());
        throwErrno(error, "rename");
    }
}

// Clears a partial copy when copy() throws. After a successful move the path no longer exists, and
// removeItem() returns at once.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { removeItem(path); }
};
}  // namespace

const std::error_category& fileErrorCategory() {
    // Error categories are compared by address, so one static instance has to serve all callers.
    static FileErrorCategory category;
    return category;
}

namespace LocalFileInbox {

std::string copy(const std::string& sourcePath, const std::string& inboxPath, const Hooks& hooks,
                 const PlatformEnvironment& env) {
    const std::string source = paths::standardized(sourcePath);
    const std::string name = paths::lastComponent(source);
    auto unsupported = [&] {
        return MurnvaleError(L10n::string("不支持或无法读取：%@", {name}));
    };
    const std::string home = currentHome();
    if (!paths::isAbsolute(source)) throw unsupported();
    if (!FilePolicy::permitted(source, paths::parent(source), false, std::nullopt, home, env)) throw unsupported();
    const std::string ext = paths::extension(source);
    const std::string lowerExt = paths::lowercased(ext);
    struct stat st {};
    // lstat() does not follow a link, so a source that is itself one is neither file nor package
    // and is refused.
    const bool statOK = ::lstat(source.c_str(), &st) == 0;
    const bool isFile = statOK && S_ISREG(st.st_mode);
    const bool isPackage = statOK && S_ISDIR(st.st_mode) && FileFormats::packages().count(lowerExt) > 0;
    if (!isFile && !isPackage) throw unsupported();
    if (modality::classify(ext) == Modality::other) throw unsupported();

    const std::string inbox = paths::standardized(inboxPath);
    createFolders(inbox);
    if (!FilePolicy::permitted(inbox, inbox, false, std::nullopt, home, env))
        throw MurnvaleError(L10n::string("导入资料夹不可访问"));

    std::string destination = paths::appending(inbox, name);
    if (destination == source) return source;
    struct stat existing {};
    if (::lstat(destination.c_str(), &existing) == 0) {
        // A taken report.pdf becomes, for example, report-1a2b3c4d.pdf. Should the chosen name be
        // taken later on, moveNoReplace() throws rather than overwrite.
        std::string collision = paths::stem(source) + "-" + uuid::random().substr(0, 8);
        if (!ext.empty()) collision += "." + ext;
        destination = paths::appending(inbox, collision);
    }
    std::string temporaryName = ".import-" + uuid::random();
    if (!ext.empty()) temporaryName += "." + ext;
    // Lies in the inbox itself, so the last step is a rename within one folder. It is declared
    // before copying starts, so that an interrupted copy is removed too.
    RemoveOnExit temporary{paths::appending(inbox, temporaryName)};

    // Taken before the first byte is read, so a write during the copy shows as a difference from
    // the second version.
    const std::string before = FilePolicy::version(source);
    if (isPackage) copyPackage(source, temporary.path);
    else copyFile(source, temporary.path);
    if (hooks.afterCopy) hooks.afterCopy();
    (void)FilePolicy::version(temporary.path);
    const std::string after = FilePolicy::version(source);
    if (after != before)
        throw MurnvaleError(L10n::string("文件仍在写入，请稍后重新导入：%@", {name}));
    if (hooks.beforeMove) hooks.beforeMove();
    moveNoReplace(temporary.path, destination, isPackage);
    return destination;
}

}  // namespace LocalFileInbox

namespace ModelDiskUsage {

std::int64_t allocatedBytes(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) throwErrno(errno, "lstat");
    // lstat() shows a link as a link, so one that points to a folder is rejected as well.
    if (!S_ISDIR(st.st_mode)) throw std::system_error(make_error_code(FileError::readUnsupportedScheme));
    int kept = 0;
    auto walker = FileWalker::open(folder, {}, [&](const std::string&, int error) {
        // One unreadable folder ends the walk, and the error is thrown below instead of returning
        // a sum that is too low.
        kept = error;
        return false;
    });
    if (!walker) throw std::system_error(make_error_code(FileError::readUnknown));
    // Counts blocks in use, not file length: st_blocks is in units of 512 bytes, so a 100-byte
    // file holding 8 of them adds 4096.
    std::int64_t total = 0;
    while (const WalkEntry* e = walker->next())
        if (e->isRegularFile()) total += static_cast<std::int64_t>(e->status.st_blocks) * 512;
    if (kept != 0) throwErrno(kept, "read folder");
    return total;
}

}  // namespace ModelDiskUsage

}  // namespace murnvale
