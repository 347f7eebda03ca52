// Reading other applications' SQLite databases without ever writing them or
// letting them run away: the database (and its log) is copied into a private
// folder under change checks, the copy is opened read-only under engine
// limits and a work and time budget, and every statement may read only the
// columns its caller allows.
//
// Stateless; calls on different threads share nothing. A connection handed to
// a body is used on the calling thread only and is closed when the body ends.
// Failures are MurnvaleError with one fixed message; a stop surfaces as
// OperationCancelled. The connections are SQLCipher connections that are
// never keyed: they read plain SQLite files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "murnvale/fileparsers/SafeFileAccess.h"
#include "murnvale/sharedprotocol/Cancellation.h"

struct sqlite3;

namespace murnvale {

// One result cell, by storage class. Text is valid UTF-8 without NUL of at
// most 131,072 bytes; data at most 4,194,304 bytes (possibly empty); a real is finite.
struct NativeSQLiteValue {
    struct Null {
        friend bool operator==(Null, Null) = default;
    };
    struct Data {
        std::string bytes;
        friend bool operator==(const Data&, const Data&) = default;
    };
    std::variant<Null, std::int64_t, double, std::string, Data> value;

    bool isNull() const { return std::holds_alternative<Null>(value); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
    const double* real() const { return std::get_if<double>(&value); }
    const std::string* text() const { return std::get_if<std::string>(&value); }
    const std::string* data() const {
        auto* d = std::get_if<Data>(&value);
        return d ? &d->bytes : nullptr;
    }
    friend bool operator==(const NativeSQLiteValue&, const NativeSQLiteValue&) = default;
};

using NativeSQLiteRow = std::vector<NativeSQLiteValue>;
// Table name to the column names a statement may read; compared without letter case.
using NativeSQLiteAllowList = std::map<std::string, std::set<std::string>>;

namespace NativeSourceReadTools {

inline constexpr std::int64_t kMaximumResultBytes = 8'388'608;
inline constexpr std::size_t kMaximumTextBytes = 131'072;
inline constexpr std::size_t kMaximumDataBytes = 4'194'304;
inline constexpr int kMaximumRows = 10'000;
inline constexpr int kMaximumResultColumns = 32;
inline constexpr std::size_t kMaximumTableColumns = 512;
// 10,000 progress calls of 1,000 instructions each, or 10 seconds, per connection.
inline constexpr int kMaximumProgressCalls = 10'000;
inline constexpr int kProgressInstructions = 1'000;

// Copies the database at `path` (and its "-wal", and a non-empty "-journal")
// into a private folder, checks that none changed, opens the copy read-only
// and runs `body` with the connection. `maximumBytes` bounds each file and
// their sum. Everything is gone again when this returns or throws.
void withSQLiteSnapshotVoid(const std::filesystem::path& path, std::int64_t maximumBytes,
                            const std::function<void(sqlite3*)>& body, const CancellationCheck& cancelled = {});

template <class Body>
auto withSQLiteSnapshot(const std::filesystem::path& path, std::int64_t maximumBytes, Body&& body,
                        const CancellationCheck& cancelled = {}) {
    using Result = std::invoke_result_t<Body&, sqlite3*>;
    if constexpr (std::is_void_v<Result>) {
        withSQLiteSnapshotVoid(path, maximumBytes, [&](sqlite3* db) { body(db); }, cancelled);
    } else {
        std::optional<Result> result;
        withSQLiteSnapshotVoid(path, maximumBytes, [&](sqlite3* db) { result.emplace(body(db)); }, cancelled);
        return std::move(*result);
    }
}

// Runs the first statement of `sql`, which may read only allowed columns, and
// returns at most `maximumRows` rows (1 to 10,000) of at most 8 MiB in all.
// More rows always fail; more bytes return the rows before the one that
// crossed the limit when `truncateAtResultLimit`, and fail otherwise.
std::vector<NativeSQLiteRow> query(std::string_view sql, sqlite3* database, const NativeSQLiteAllowList& allowedColumns,
                                   int maximumRows, bool truncateAtResultLimit,
                                   const CancellationCheck& cancelled = {});

// The column names of a real table (no view, index or virtual table), as the schema spells them.
std::set<std::string> tableColumns(std::string_view table, sqlite3* database, const CancellationCheck& cancelled = {});

// A whole ordinary file of at most `maximumBytes`, read through the no-follow walk,
// failing when the file changed while it was read.
std::string readData(const std::filesystem::path& path, std::int64_t maximumBytes,
                     const CancellationCheck& cancelled = {});

}  // namespace NativeSourceReadTools

}  // namespace murnvale
