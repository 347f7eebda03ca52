// The test that keeps the file opener from starting programs.
#include "murnvale/platformmac/LaunchableFile.h"

#include <array>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace murnvale::LaunchableFile {

namespace {

// Decides whether opening a path could start a program, from its name, then its execute bits, then
// its first bytes. A path that cannot be opened or is not a regular file gives false, unless its
// name has already matched.
constexpr std::array<char, 4> kElfMagic = {0x7f, 'E', 'L', 'F'};
constexpr std::array<char, 2> kScriptMagic = {'#', '!'};

bool hasDesktopEntryName(const std::string& path) {
    constexpr std::string_view suffix = ".desktop";
    if (path.size() < suffix.size()) return false;
    auto tail = path.substr(path.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
    return true;
}

}  // namespace

bool wouldLaunch(const std::string& path) {
    if (hasDesktopEntryName(path)) return true;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, before fstat() can rule
    // it out.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool launch = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // One execute bit of any class is enough; the contents are read only when none is set.
        if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) {
            launch = true;
        } else {
            std::array<char, 4> head{};
            auto n = ::pread(fd, head.data(), head.size(), 0);
            // n bounds the comparison to bytes really read: a 2-byte file can match the script
            // mark but not the ELF one.
            launch = (n >= 4 && std::memcmp(head.data(), kElfMagic.data(), kElfMagic.size()) == 0) ||
                     (n >= 2 && std::memcmp(head.data(), kScriptMagic.data(), kScriptMagic.size()) == 0);
        }
    }
    ::close(fd);
    return launch;
}

}  // namespace murnvale::LaunchableFile
