// The JSON settings file that stands in for the platform's user defaults.
#include "murnvale/sharedprotocol/Defaults.h"

#include "murnvale/sharedprotocol/Logging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace murnvale {

// Keeps settings as one JSON object in a file, with typed reads on top of it. The typed getters go
// through value() and give nothing for a missing key or a value of another type. FileDefaults
// answers reads from memory, while each change locks the folder, reloads the file, edits the
// object and writes it back through writeFileAtomically. The process-wide instance takes its file
// name from programName(), so setProgramName() has to run before the first call of
// standardDefaults().
std::optional<std::string> Defaults::string(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> Defaults::number(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    // A boolean reads as a number, true giving 1.0, but not the other way round: boolean() gives
    // nothing for a stored 1.
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_number()) return v->get<double>();
    return std::nullopt;
}

std::optional<bool> Defaults::boolean(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

FileDefaults::FileDefaults(std::filesystem::path file) : file_(std::move(file)), values_(json::Value::object()) {
    std::lock_guard lock(mutex_);
    reload();
}

// Callers hold mutex_. When the file cannot be opened, values_ stays as it was, which during
// construction is the empty object.
void FileDefaults::reload() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream buffer;
    buffer << in.rdbuf();
    in.close();
    try {
        auto v = json::parse(buffer.str());
        // Valid JSON that is no object, such as a bare array, is thrown into the handler below so
        // that it takes the same way out as a syntax error.
        if (!v.is_object()) throw json::Error("", "not an object");
        values_ = std::move(v);
    } catch (const json::Error& e) {
        // Keep the damaged file for inspection; the next write starts afresh.
        auto aside = file_.string() + ".bad";
        std::error_code ec;
        std::filesystem::rename(file_, aside, ec);
        logging::category("Defaults")->warn("settings file {} is malformed ({}); moved to {}", file_.string(),
                                            e.what(), aside);
    }
}

// Looks in memory without touching the file, so a change made by another process shows up only
// after this instance next sets or removes a value.
std::optional<json::Value> FileDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

namespace {
// An exclusive lock on the settings folder, held across read-modify-write so
// that other owners of the file (another process, another instance) wait.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder) {
        std::error_code ec;
        if (!std::filesystem::exists(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            ::chmod(folder.c_str(), 0700);
        }
        // The folder is locked and not the settings file, because saving replaces that file by
        // rename: a lock on it would stay with the old inode while others locked the new one.
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        // Closing the descriptor also releases the flock.
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};
}  // namespace

void FileDefaults::setValue(std::string_view key, json::Value value) {
    std::lock_guard lock(mutex_);
    FolderLock folderLock(file_.parent_path());
    // Reloading under the folder lock picks up keys that other owners have written since; without
    // it, save() would overwrite them with this instance's older copy.
    reload();
    values_[std::string(key)] = std::move(value);
    save();
}

void FileDefaults::removeValue(std::string_view key) {
    std::lock_guard lock(mutex_);
    FolderLock folderLock(file_.parent_path());
    reload();
    // A key that was absent causes no write.
    if (values_.erase(std::string(key))) save();
}

void FileDefaults::save() const { writeFileAtomically(file_, json::dump(values_)); }

std::filesystem::path FileDefaults::standardFile(std::string_view program) {
    std::filesystem::path base;
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask. With it unset
    // and HOME=/home/u, program "app" gives /home/u/.config/murnvale/app.json.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = "/tmp";
    }
    return base / "murnvale" / (std::string(program) + ".json");
}

namespace {
std::mutex programNameMutex;
std::string programNameValue;
}  // namespace

void setProgramName(std::string name) {
    std::lock_guard lock(programNameMutex);
    programNameValue = std::move(name);
}

std::string programName() {
    std::lock_guard lock(programNameMutex);
    // An empty name means not yet set: the executable's file name is taken from /proc/self/exe and
    // kept for later calls.
    if (programNameValue.empty()) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        programNameValue = ec ? "murnvale" : exe.filename().string();
    }
    return programNameValue;
}

Defaults& standardDefaults() {
    // The path is fixed when the first call builds this object; a later setProgramName() does not
    // move it.
    static FileDefaults defaults(FileDefaults::standardFile(programName()));
    return defaults;
}

void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
    auto folder = file.parent_path();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
        ::chmod(folder.c_str(), 0700);
    }
    // The temporary file sits beside the target, since rename() is atomic only within one file
    // system. mkstemp fills in the XXXXXX in place, so from then on tmp holds the real name.
    std::string tmp = file.string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved first, because close and unlink may overwrite it.
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(e));
        }
        // write may take fewer bytes than asked: of 10 bytes with 4 written, the next round sends
        // the remaining 6.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
    }
    // Reached only once fsync and close have succeeded, so the name switches to data already
    // flushed, and readers see either the old or the new contents.
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot replace " + file.string() + ": " + std::strerror(e));
    }
}

}  // namespace murnvale
