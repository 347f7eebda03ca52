// Linux's stand-in for a security-scoped folder bookmark: opaque bytes that
// remember a folder's path with its device and inode. Resolving gives the path
// back and tells whether it still names the same folder (same device and
// inode); a folder that was replaced or removed reads as stale. Linux has no
// scoped access to start or stop, so those calls are no-ops that succeed.
//
// Layout (big-endian): "MVB1", device u64, inode u64, path length u32, path bytes.
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "murnvale/sharedprotocol/Base64.h"

namespace murnvale::Bookmark {

inline constexpr std::size_t kMaximumPathBytes = 4096;

struct Resolved {
    std::string path;  // standardised
    bool stale = false;
};

// The bookmark of an existing item (read without following a link); MurnvaleError "文件不可访问" otherwise.
Bytes create(const std::string& path);
// MurnvaleError "目录授权无法读取，请重新选择" when the bytes are not a bookmark.
Resolved resolve(const Bytes& bookmark);
// No scoped access on Linux: always true.
bool startAccessing(const std::string& path);
void stopAccessing(const std::string& path);

}  // namespace murnvale::Bookmark
