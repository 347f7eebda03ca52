// What tells the in-memory caches that the committed state they were built
// from has moved: the connection's own change counter and the file's data
// version (which moves on another connection's commit). Shared by the local
// and the work search caches.
#pragma once

#include <cstdint>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

namespace murnvale::storage {

struct CacheStamp {
    std::int64_t changes = -1;
    std::int64_t version = -1;
    bool operator==(const CacheStamp&) const = default;
};

// The stamps read just before and just after one write of this connection.
struct MirroredWrite {
    std::optional<CacheStamp> before, after;
};

// Reads the stamp of a connection. The data version is asked on every search,
// so its statement is kept prepared until reset().
class CacheStampReader {
public:
    CacheStampReader() = default;
    CacheStampReader(const CacheStampReader&) = delete;
    CacheStampReader& operator=(const CacheStampReader&) = delete;
    ~CacheStampReader() { reset(); }

    // Throws the SQLite error as a MurnvaleError; a closed connection is a misuse.
    CacheStamp read(sqlite3* db);
    void reset();

private:
    sqlite3_stmt* dataVersion_ = nullptr;
};

}  // namespace murnvale::storage
