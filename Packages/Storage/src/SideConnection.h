// How connections beside the database's own open the same file: its path,
// its VFS and a copy of the key, kept in memory out of core dumps and wiped
// on destruction, so that each can be keyed whenever it is first wanted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "IndexConnection.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"

struct sqlite3;

namespace murnvale::storage {

class SideConnection {
public:
    SideConnection(std::filesystem::path file, std::string vfs, const Bytes& key);
    ~SideConnection();
    SideConnection(const SideConnection&) = delete;
    SideConnection& operator=(const SideConnection&) = delete;

    // A keyed connection, read and write as a reader of a file in WAL mode
    // must be, configured by `pragmas` after the busy timeout and the
    // lookaside slots (none when 0) are set; on a failure nothing stays open
    // and the SQLite code is thrown.
    sqlite3* open(const char* pragmas, int busyMilliseconds = 0, int lookasideSlots = 0) const;

private:
    std::filesystem::path file_;
    std::string vfs_;
    unsigned char* key_ = nullptr;
    std::size_t keySize_ = 0;
};

}  // namespace murnvale::storage
