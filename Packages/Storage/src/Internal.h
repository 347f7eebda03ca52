// Private pieces that the database's source files share: SQLCipher's header,
// the connection, the error messages and the helpers of several table families.
#pragma once

#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <unordered_map>

#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "IndexConnection.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/SearchResult.h"
#include "murnvale/storage/StoredValues.h"

namespace murnvale::storage {

inline constexpr int kSchemaVersion = 7;

// The migration script for a file at schema version `version`.
std::string migrationScript(int version);

[[noreturn]] inline void throwCode(int code) {
    throw MurnvaleError(ErrorKind::database, renderPlaceholders("索引操作失败（SQLite %@）", {std::to_string(code)}), code);
}

// Preparing costs many allocations, and with memory security on every
// allocation of the connection is locked into memory and wiped on release:
// a statement is prepared once and reused. The pool holds a bounded number.
struct StatementPool {
    static constexpr std::size_t kCapacity = 256;
    std::unordered_multimap<std::string, sqlite3_stmt*> idle;
    bool open = true;

    sqlite3_stmt* take(const std::string& sql) {
        auto it = idle.find(sql);
        if (it == idle.end()) return nullptr;
        sqlite3_stmt* stmt = it->second;
        idle.erase(it);
        return stmt;
    }
    void give(std::string sql, sqlite3_stmt* stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (open && idle.size() < kCapacity) idle.emplace(std::move(sql), stmt);
        else sqlite3_finalize(stmt);
    }
    void clear() {
        open = false;
        for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
        idle.clear();
    }
};

// A statement of `db` from `pool` (prepared when the pool has none), with `values`
// bound: copied, or, when the statement is done before they are, read in place.
Statement pooledStatement(sqlite3* db, const std::shared_ptr<StatementPool>& pool, const std::string& sql,
                          const SqlValues& values, bool copied = true);

// The first `limit` characters of a chunk's text for a result. A valid text of no more
// code points than that is already its own prefix, without the round trip through ICU.
std::string excerptOf(std::string_view text, std::size_t limit);

// What a work result takes from its item's stored payload, which holds every chunk's text too.
struct WorkItemFields {
    std::string title, collectionID, version;
    WorkContentKind kind = WorkContentKind::file;
    std::optional<std::string> author, threadID;
    std::optional<std::string> originalURL;  // its absolute string
    std::optional<Date> modifiedAt;
    WorkContentAvailability availability = WorkContentAvailability::content;
    Modality modality = Modality::other;  // of the attachment's name, else of a file item's title

    explicit WorkItemFields(const CloudWorkItem& item);
    void wipe();
};

// One work search result, from the stored item, chunk and source, as both search paths build it.
SearchResult workResultOf(const CloudWorkSource& source, const WorkItemFields& item, const std::string& itemID,
                          const std::string& chunkID, std::string_view text, std::string_view locatorJSON,
                          MatchKind match, double score, bool assetCached);

// The extension of the last component of a file path, as the platform reads it.
inline std::string pathExtension(const std::string& name) {
    const std::string last = detail::lastPathComponent(name);
    const auto dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
    return last.substr(dot + 1);
}

// The stored sources, ordered by id; one payload that does not decode fails the call.
std::vector<CloudWorkSource> storedWorkSources(IndexConnection& c);
// The sources whose items a search may show now, by id.
std::map<std::string, CloudWorkSource> searchableWorkSources(IndexConnection& c,
                                                             const std::optional<std::string>& sourceFilter,
                                                             const std::optional<std::vector<std::string>>& sourceFilters);
// One local result from a row of the result columns.
SearchResult localResult(Statement& row, MatchKind match, double score);

}  // namespace murnvale::storage
