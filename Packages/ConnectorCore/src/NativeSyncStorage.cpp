// Per-sync folders in the hand-over folder, their owner file, the sweep of
// folders whose owner process is gone, and the disk-full test.
#include "murnvale/connectorcore/NativeSyncStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace fs = std::filesystem;

namespace murnvale {

namespace {

// Gives a sync a private folder and removes those left behind by dead processes. makeDirectory
// checks or creates the parent, sweeps it, then makes a fresh folder and records its own process
// id there; a later sweep reads that record through ownerOf and deletes the folder once the
// process is gone. Failures travel as std::system_error carrying errno, which isOutOfSpace digs
// back out of a possibly nested exception so that failureMessage can choose its text.
[[noreturn]] void fail(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

// Closes the descriptor on scope exit, exceptions included. Code that closes fd itself must set it
// to -1, or the destructor would close a number the system may have handed out again.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A short write advances `done` and the loop carries on from there. On false, errno still holds
// the cause, which the caller reports.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// The parent made 0700 when missing; otherwise it must be a folder of ours,
// 0700 and not a link, since the agent takes files only through such folders.
void checkParent(const fs::path& parent) {
    // lstat describes a link itself rather than its target, so the link test below can see one.
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0) {
        if (errno != ENOENT) fail(errno, "hand-over folder");
        std::error_code ec;
        // Missing ancestors get default permissions; only the last folder is held to 0700.
        if (parent.has_parent_path()) fs::create_directories(parent.parent_path(), ec);
        if (ec) throw std::system_error(ec, "hand-over folder");
        // EEXIST means someone else created it since the lstat, so it is accepted here and judged
        // by the checks below like any existing folder.
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "hand-over folder");
        if (::lstat(parent.c_str(), &st) != 0) fail(errno, "hand-over folder");
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700)
            ::chmod(parent.c_str(), 0700);
        if (::lstat(parent.c_str(), &st) != 0) fail(errno, "hand-over folder");
    }
    if (S_ISLNK(st.st_mode)) fail(ELOOP, "hand-over folder");
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "hand-over folder");
    // The mask 07777 takes in setuid, setgid and sticky as well, so 02700 is refused just as 0755
    // is.
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) fail(EACCES, "hand-over folder");
}

bool isUUID(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// The owner's process id when the entry is one of our folders with a sound owner file.
std::optional<pid_t> ownerOf(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    fs::path owner = folder / NativeSyncStorage::kOwnerFile;
    if (::lstat(owner.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > NativeSyncStorage::kOwnerFileLimit)
        return std::nullopt;
    // The path may have changed since the lstat: O_NOFOLLOW refuses a link put there, and
    // O_NONBLOCK keeps the open from hanging on a FIFO.
    Descriptor file{::open(owner.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return std::nullopt;
    // One byte over the limit, so a file that grew after the size check shows up as too long
    // instead of being cut silently.
    std::string bytes(NativeSyncStorage::kOwnerFileLimit + 1, '\0');
    ssize_t n = ::read(file.fd, bytes.data(), bytes.size());
    if (n < 0 || static_cast<std::size_t>(n) > NativeSyncStorage::kOwnerFileLimit) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(n));
    try {
        json::Value v = json::parse(bytes);
        if (!v.is_object()) return std::nullopt;
        auto format = v.find("format");
        auto pid = v.find("pid");
        if (format == v.end() || !format->is_string() || pid == v.end()) return std::nullopt;
        if (format->get_ref<const std::string&>() != NativeSyncStorage::kFormat) return std::nullopt;
        std::int64_t id = 0;
        if (pid->is_number_integer()) {
            id = pid->get<std::int64_t>();
        } else if (pid->is_number_float()) {
            double d = pid->get<double>();
            if (d != static_cast<double>(static_cast<std::int64_t>(d))) return std::nullopt;
            id = static_cast<std::int64_t>(d);
        } else {
            return std::nullopt;
        }
        // Zero and negative ids must not reach kill, where they address process groups instead of
        // one process.
        if (id > std::numeric_limits<std::int32_t>::max() || id < 1) return std::nullopt;
        return static_cast<pid_t>(id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Relative values are ignored: with XDG_CACHE_HOME=cache and HOME=/home/u the result is
// /home/u/.cache/murnvale, and without an absolute HOME it is /.cache/murnvale.
fs::path NativeSyncStorage::handOverFolder() {
    fs::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = xdg;
    } else {
        const char* home = std::getenv("HOME");
        cache = fs::path(home && home[0] == '/' ? home : "/") / ".cache";
    }
    return cache / "murnvale";
}

// The caller owns the returned descriptor. Whatever file or link stood at the path is unlinked
// first, and O_EXCL then fails if another appears in between, so the descriptor always belongs to
// a newly made file.
int NativeSyncStorage::createPrivateFile(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "create file");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno, "create file");
    // The umask can strip bits from the mode given to open; fchmod sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        fail(err, "create file");
    }
    return fd;
}

// Signal 0 only tests for existence. Any error but ESRCH counts as alive, such as EPERM for a
// process of another user.
bool NativeSyncStorage::processIsAlive(pid_t pid) { return !(::kill(pid, 0) != 0 && errno == ESRCH); }

void NativeSyncStorage::cleanAbandoned(const fs::path& parent, const std::function<bool(pid_t)>& alive) {
    // Paths are collected before anything is removed, because changing a directory during
    // iteration leaves it unspecified which entries are seen.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(parent)) entries.push_back(entry.path());
    for (const auto& path : entries) {
        std::string name = path.filename().string();
        if (!name.starts_with(kPrefix) || !isUUID(std::string_view(name).substr(12))) continue;
        auto owner = ownerOf(path);
        // A folder without a readable owner file stays: another process may be between its mkdir
        // and the rename that puts the file in place.
        if (!owner || alive(*owner)) continue;
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

fs::path NativeSyncStorage::makeDirectory(const fs::path& parent) {
    checkParent(parent);
    // The sweep is only housekeeping, so its failure does not stop the new sync.
    try {
        cleanAbandoned(parent, processIsAlive);
    } catch (const std::exception&) {
    }
    fs::path folder = parent / (std::string(kPrefix) + uuid::random());
    if (::mkdir(folder.c_str(), 0700) != 0) fail(errno, "per-sync folder");
    try {
        Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (dir.fd < 0 || ::fchmod(dir.fd, 0700) != 0) fail(errno, "per-sync folder");
        json::Value owner = {{"format", kFormat}, {"pid", static_cast<std::int64_t>(::getpid())}};
        // Written aside and renamed in, so a sweep never reads half a file.
        fs::path aside = folder / (std::string(kOwnerFile) + ".partial");
        {
            Descriptor file{createPrivateFile(aside)};
            if (!writeAll(file.fd, json::dump(owner))) fail(errno, "owner file");
            // Some file systems report a failed write only at close, so the result is checked
            // before the rename publishes the file.
            if (::close(file.fd) != 0) {
                file.fd = -1;
                fail(errno, "owner file");
            }
            file.fd = -1;
        }
        if (::rename(aside.c_str(), (folder / kOwnerFile).c_str()) != 0) fail(errno, "owner file");
    } catch (...) {
        // A half-made folder has no owner file and no sweep would remove it, so it goes now;
        // cleanup errors are dropped to let the original one through.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    return folder;
}

bool NativeSyncStorage::isOutOfSpace(const std::exception_ptr& error) {
    std::exception_ptr current = error;
    // Follows nested causes from the outside in, at most eight deep. A runtime_error wrapped
    // around a system_error with ENOSPC gives true on the second round.
    for (int examined = 0; current && examined < 8; ++examined) {
        std::exception_ptr below;
        try {
            std::rethrow_exception(current);
        } catch (const std::system_error& e) {
            int v = e.code().value();
            bool errnoCategory = e.code().category() == std::generic_category() ||
                                 e.code().category() == std::system_category();
            if (errnoCategory && (v == ENOSPC || v == EDQUOT)) return true;
            // An exception from throw_with_nested can be both a system_error and a
            // nested_exception; this handler catches it first, so it must look for the cause
            // itself.
            if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) below = nested->nested_ptr();
        } catch (const std::nested_exception& e) {
            below = e.nested_ptr();
        } catch (...) {
        }
        current = below;
    }
    return false;
}

std::string NativeSyncStorage::failureMessage(const std::exception_ptr& error) {
    if (isOutOfSpace(error)) return L10n::string("本机磁盘空间不足，同步未完成。请腾出空间后重试。");
    return errorText(error, ErrorTextForm::display);
}

}  // namespace murnvale
