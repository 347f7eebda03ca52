// Holds on live workspaces and the removal of abandoned ones; see Workspaces.h.
#include "murnvale/fileparsers/Workspaces.h"

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace murnvale::Workspaces {

namespace {

namespace fs = std::filesystem;

// Every workspace the readers make in the per-user temporary folder.
constexpr std::array<std::string_view, 6> kPrefixes{"Orlivo-native-snapshot-", "Orlivo-native-file-",
                                                    "Orlivo-package-",         "Orlivo-native-",
                                                    "Orlivo-media-",           "murnvale-pages-"};

// Checks the 8-4-4-4-12 layout with hex digits of either case; version and variant digits are not
// examined.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Prefixes overlap, so a failed match must not end the search: a name with "Orlivo-native-file-"
// also starts with "Orlivo-native-", but what follows that is longer than 36 characters.
bool isWorkspaceName(std::string_view name) {
    for (auto prefix : kPrefixes)
        if (name.starts_with(prefix) && isUUID(name.substr(prefix.size()))) return true;
    return false;
}

// O_NOFOLLOW refuses a symbolic link as the last path component. O_CLOEXEC keeps the descriptor
// out of programs started later, where a copy would keep the lock alive.
int openFolder(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

// The lock is shared, so several holds on one workspace can coexist, while removeAbandoned() needs
// an exclusive one. Failure does not throw: fd_ stays -1 and nothing is held.
Hold::Hold(const fs::path& workspace) : fd_(openFolder(workspace)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_SH) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Hold::Hold(Hold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Hold::~Hold() {
    // Closing the descriptor also releases its flock.
    if (fd_ >= 0) ::close(fd_);
}

std::size_t removeAbandoned(const fs::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (!isWorkspaceName(path.filename().string())) continue;
        // is_directory follows links, hence the separate symlink test.
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        int fd = openFolder(path);
        if (fd < 0) continue;
        // Held by a live owner: leave it.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The exclusive lock is kept until the tree has been removed, so no new Hold can lock
            // the folder meanwhile.
            std::error_code ignored;
            if (fs::remove_all(path, ignored) > 0) ++removed;
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace murnvale::Workspaces
