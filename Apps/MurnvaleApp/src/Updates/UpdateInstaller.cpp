// Unpacking with libarchive, the exchange and the relaunch.
#include "Updates/UpdateInstaller.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Updates/UpdateFiles.h"
#include "murnvale/sharedprotocol/Uuid.h"

extern char** environ;

namespace murnvale::updates {

namespace fs = std::filesystem;

namespace {

using Kind = UpdateError::Kind;

[[noreturn]] void refuse(const std::string& reason) { throw UpdateError(Kind::install, reason); }

// Reads the archive with pread, so the held descriptor's offset never matters.
struct Source {
    explicit Source(int descriptor) : fd(descriptor) {}
    int fd;
    std::int64_t offset = 0;
    char buffer[64 * 1024];

    // The callback libarchive calls for more input: a positive count is data, 0 the end of the
    // file and -1 an error. The block handed out lives in this object, so it stays valid until the
    // next call overwrites it.
    static la_ssize_t read(struct archive*, void* self, const void** out) {
        auto* s = static_cast<Source*>(self);
        ssize_t n;
        do n = ::pread(s->fd, s->buffer, sizeof s->buffer, s->offset);
        while (n < 0 && errno == EINTR);
        if (n < 0) return -1;
        s->offset += n;
        *out = s->buffer;
        return n;
    }
};

struct Reader {
    // Freed by the destructor, since refuse() leaves the unpacking by exception at many points.
    struct archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
};

// The entry's path relative to the archive's root; empty for the root itself.
std::string relativePath(struct archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw || !*raw) refuse("an entry has no name");
    // Leading "./" goes first, so "./lib/x" becomes "lib/x" and "./" becomes the root, while
    // ".//etc" turns into "/etc" and is caught by the absolute-path check that follows.
    std::string_view path(raw);
    while (path.starts_with("./")) path.remove_prefix(2);
    if (path == ".") return {};
    if (path.starts_with('/')) refuse("the archive holds an absolute path");
    // Folder entries usually end in one slash. Just one is taken off, so "lib//" still has an
    // empty last part and is refused below.
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.empty()) return {};
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Whole parts are compared, so a name such as "..data" is accepted while "a/../b" is not.
        if (part.empty() || part == "." || part == "..") refuse("the archive holds a path with \"..\" or \".\"");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(path);
}

// Creates every missing folder from `root` down to `relative`.
void makeFolders(const fs::path& root, const fs::path& relative) {
    fs::path built = root;
    for (const auto& part : relative) {
        built /= part;
        if (::mkdir(built.c_str(), 0755) != 0) {
            // lstat does not follow links, so an existing symbolic link to a folder does not count
            // as a folder here.
            struct stat info {};
            if (errno != EEXIST || ::lstat(built.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                refuse("cannot create the folder " + relative.string());
        }
    }
}

// Streams the archive entry by entry into `staged`, checking each name and type before anything is
// created for it. It throws at the first problem and leaves what it has written; unpackBeside
// removes that.
void unpackInto(const VerifiedArchive& archive, const fs::path& staged, const std::function<void(double)>& progress,
                std::stop_token stop, std::int64_t maxBytes) {
    Reader reader;
    archive_read_support_filter_gzip(reader.a);
    archive_read_support_format_tar(reader.a);
    Source source(archive.descriptor());
    if (archive_read_open(reader.a, &source, nullptr, &Source::read, nullptr) != ARCHIVE_OK)
        refuse(std::string("the archive is not a tar.gz: ") + archive_error_string(reader.a));
    std::int64_t written = 0;
    for (;;) {
        // Checked once per entry, so a stop request during a large file takes effect after that
        // file is finished.
        if (stop.stop_requested()) throw UpdateError(Kind::cancelled, "cancelled");
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader.a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) refuse(std::string("the archive is damaged: ") + archive_error_string(reader.a));
        auto relative = relativePath(entry);
        // A hard link can pass for a regular file by its type, so links are refused before the
        // type is looked at.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) refuse("the archive holds a link");
        auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            if (!relative.empty()) makeFolders(staged, relative);
            continue;
        }
        if (type != AE_IFREG || relative.empty()) refuse("the archive holds a device, pipe or other special file");
        // Refuses by the declared size before creating the file. With a limit of 2048 MiB and 1500
        // written, 548 remain, so an entry declaring 600 is refused. Subtracting from the limit
        // cannot overflow, because `written` never exceeds it here.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > maxBytes - written)
            refuse("the archive unpacks to more than the allowed size");
        fs::path target = staged / relative;
        // A tar need not list a folder before the files in it, so missing parents are made here.
        makeFolders(staged, fs::path(relative).parent_path());
        // Only the owner's execute bit is taken from the archive: 0700 becomes 0755 and 0640
        // becomes 0644, and set-user-ID bits are dropped. The process umask may narrow the result.
        mode_t mode = (archive_entry_perm(entry) & 0100) ? 0755 : 0644;
        // O_EXCL makes a second entry with the same name fail instead of overwriting the first.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) refuse("cannot create " + relative + ": " + std::strerror(errno));
        try {
            for (;;) {
                const void* block = nullptr;
                size_t size = 0;
                la_int64_t offset = 0;
                int data = archive_read_data_block(reader.a, &block, &size, &offset);
                if (data == ARCHIVE_EOF) break;
                if (data != ARCHIVE_OK) refuse(std::string("the archive is damaged: ") + archive_error_string(reader.a));
                // Sparse entries would leave holes at offsets we never wrote; there are none in our archives.
                if (::lseek(fd, 0, SEEK_CUR) != offset) refuse("the archive holds a sparse file");
                // Counted again from the real data, as the declared size may be absent, and before
                // the write, so the files together never hold more than `maxBytes`.
                written += static_cast<std::int64_t>(size);
                if (written > maxBytes) refuse("the archive unpacks to more than the allowed size");
                writeAll(fd, std::string_view(static_cast<const char*>(block), size), target, Kind::install);
            }
            // Puts the file's contents on disk before the folder can be swapped in.
            if (::fsync(fd) != 0) refuse("cannot write " + relative);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        // Filter -1 counts the compressed bytes taken in, which compares with the archive's own
        // size: 3 MiB of 12 gives 0.25. It is reported after each regular file, not during one.
        if (progress && archive.size() > 0)
            progress(std::min(1.0, static_cast<double>(archive_filter_bytes(reader.a, -1)) /
                                       static_cast<double>(archive.size())));
    }
    struct stat info {};
    auto executable = staged / kExecutableName;
    // The program must be a regular file its owner can execute, otherwise the swap would install a
    // copy that relaunch cannot start.
    if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR))
        refuse("the archive holds no MurnvaleApp");
    if (progress) progress(1.0);
}

// "/opt/app/" becomes "/opt/app". With the slash kept, filename() would be empty and parent_path()
// would be the folder itself, so the siblings built from them would land inside the installed
// copy.
fs::path withoutTrailingSlash(fs::path path) {
    path = path.lexically_normal();
    if (path.filename().empty()) path = path.parent_path();
    return path;
}

}  // namespace

fs::path unpackBeside(const VerifiedArchive& archive, const fs::path& installedPath,
                      const std::function<void(double)>& progress, std::stop_token stop, std::int64_t maxBytes) {
    auto installed = withoutTrailingSlash(installedPath);
    // Kept until after the unpacking, when its mode is given to the new folder.
    struct stat info {};
    if (::stat(installed.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        refuse("the installed folder " + installed.string() + " is missing");
    // A sibling normally shares the installed folder's file system, which rename needs. "/opt/app"
    // gives "/opt/.app.update-" and a random identifier, so a leftover from an earlier attempt
    // does not collide.
    auto staged = installed.parent_path() / ("." + installed.filename().string() + ".update-" + uuid::random());
    // Closed to other users until the unpacking is complete.
    if (::mkdir(staged.c_str(), 0700) != 0) refuse("cannot create " + staged.string() + ": " + std::strerror(errno));
    try {
        unpackInto(archive, staged, progress, stop, maxBytes);
        // The new copy takes the installed folder's permissions.
        if (::chmod(staged.c_str(), info.st_mode & 0777) != 0) refuse("cannot set the new folder's permissions");
    } catch (...) {
        // A failed clean-up must not replace the error that caused it, which is thrown on below.
        std::error_code ignored;
        fs::remove_all(staged, ignored);
        throw;
    }
    return staged;
}

void swapInstalled(const fs::path& installedPath, const fs::path& staged) {
    auto installed = withoutTrailingSlash(installedPath);
    // The exchange trades the two names in one step, so the installed path is never absent in
    // between.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
        // EINVAL is the answer of a file system that does not know the flag, ENOSYS that of a
        // kernel without the call; other errors are final.
        if (errno != EINVAL && errno != ENOSYS) refuse("cannot swap in the new copy: " + std::string(std::strerror(errno)));
        // A file system without the exchange: two renames, the old copy put back on failure.
        auto aside = installed.parent_path() / ("." + installed.filename().string() + ".old-" + uuid::random());
        if (::rename(installed.c_str(), aside.c_str()) != 0)
            refuse("cannot move the old copy aside: " + std::string(std::strerror(errno)));
        if (::rename(staged.c_str(), installed.c_str()) != 0) {
            // Saved because the rename back may overwrite errno before the message is built.
            int error = errno;
            ::rename(aside.c_str(), installed.c_str());
            refuse("cannot move the new copy in: " + std::string(std::strerror(error)));
        }
        std::error_code ignored;
        // The new copy is already in place, so an old one that cannot be removed is left behind
        // without an error.
        fs::remove_all(aside, ignored);
        fsyncFolder(installed.parent_path());
        return;
    }
    // The staged path now holds the old copy.
    std::error_code ignored;
    fs::remove_all(staged, ignored);
    fsyncFolder(installed.parent_path());
}

// Only starts the new process and does not wait for it; the caller decides what happens to the
// running one.
std::optional<pid_t> relaunch(const fs::path& installed, const std::vector<std::string>& arguments) {
    auto executable = (withoutTrailingSlash(installed) / kExecutableName).string();
    // `argv` points into these strings, so the vector must not change once the pointers are taken.
    std::vector<std::string> args{executable};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    // A spawned process inherits blocked and ignored signals. The empty mask and the full default
    // set give the new copy a fresh start whatever this process had changed.
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and the default set have no effect unless their flags are named here; SETSID
    // detaches the child from this session and its terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Closes descriptors from 3 upwards in the child, so files and sockets open here are not
    // carried into it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number directly instead of setting errno.
    if (rc != 0) return std::nullopt;
    return pid;
}

}  // namespace murnvale::updates
