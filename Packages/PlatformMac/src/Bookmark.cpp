// Folder bookmarks as (path, device, inode) bytes; see Bookmark.h.
#include "murnvale/platformmac/Bookmark.h"

#include <sys/stat.h>

#include <cstring>

#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::Bookmark {
namespace {

// Packs an absolute path together with the device and inode numbers found there, and later unpacks
// and verifies those bytes. Malformed bytes throw, whereas a path that has vanished or now leads
// to another file is still returned, marked stale. No access rights are involved, so the start and
// stop calls do nothing.
constexpr char kMagic[4] = {'M', 'V', 'B', '1'};
// Magic at 0, device at 4, inode at 12 and path length at 20, so the path begins at byte 24;
// resolve uses the same offsets.
constexpr std::size_t kHeader = 4 + 8 + 8 + 4;

void putU64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void putU32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
std::uint64_t getU(const Bytes& in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    // Does no bounds check; resolve makes sure the full header is there first.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | in[at + i];
    return v;
}

[[noreturn]] void unreadable() { throw MurnvaleError("目录授权无法读取，请重新选择"); }

}  // namespace

Bytes create(const std::string& path) {
    std::string standard = paths::standardized(path);
    struct stat st {};
    // lstat records a symbolic link itself, not its target, and resolve must compare in the same
    // way.
    if (!paths::isAbsolute(standard) || standard.size() > kMaximumPathBytes || ::lstat(standard.c_str(), &st) != 0)
        throw MurnvaleError("文件不可访问");
    Bytes out;
    out.insert(out.end(), kMagic, kMagic + 4);
    putU64(out, static_cast<std::uint64_t>(st.st_dev));
    putU64(out, static_cast<std::uint64_t>(st.st_ino));
    putU32(out, static_cast<std::uint32_t>(standard.size()));
    out.insert(out.end(), standard.begin(), standard.end());
    return out;
}

Resolved resolve(const Bytes& bookmark) {
    if (bookmark.size() < kHeader || std::memcmp(bookmark.data(), kMagic, 4) != 0) unreadable();
    std::uint64_t device = getU(bookmark, 4, 8);
    std::uint64_t inode = getU(bookmark, 12, 8);
    std::uint64_t length = getU(bookmark, 20, 4);
    // The size must match exactly: a 5-byte path needs 29 bytes, and trailing data is rejected.
    if (length == 0 || length > kMaximumPathBytes || bookmark.size() != kHeader + length) unreadable();
    std::string path(reinterpret_cast<const char*>(bookmark.data()) + kHeader, length);
    // create stores only standardized paths, so any other spelling cannot have come from it.
    if (path.find('\0') != std::string::npos || !paths::isAbsolute(path) || paths::standardized(path) != path)
        unreadable();
    // Starts as stale, so a failed lstat leaves it that way.
    Resolved result{path, true};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        result.stale = static_cast<std::uint64_t>(st.st_dev) != device || static_cast<std::uint64_t>(st.st_ino) != inode;
    return result;
}

bool startAccessing(const std::string&) { return true; }
void stopAccessing(const std::string&) {}

}  // namespace murnvale::Bookmark
