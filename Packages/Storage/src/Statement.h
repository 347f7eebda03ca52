// The bound values and prepared statements that every query of the index
// runs through. SQL text is written only inside this package, so only its
// sources and its own tests see this header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "murnvale/sharedprotocol/Base64.h"

struct sqlite3;
struct sqlite3_stmt;

namespace murnvale::storage {

// One bound statement parameter: NULL, text (all its bytes), blob or integer.
class SqlValue {
public:
    SqlValue() = default;
    SqlValue(std::nullptr_t) {}
    SqlValue(std::nullopt_t) {}
    SqlValue(const char* text) : value_(std::string(text)) {}
    SqlValue(std::string text) : value_(std::move(text)) {}
    SqlValue(std::string_view text) : value_(std::string(text)) {}
    SqlValue(Bytes blob) : value_(std::move(blob)) {}
    SqlValue(std::int64_t n) : value_(n) {}
    SqlValue(int n) : value_(static_cast<std::int64_t>(n)) {}
    template <class T>
    SqlValue(const std::optional<T>& v) {
        if (v) *this = SqlValue(*v);
    }

    using Variant = std::variant<std::monostate, std::string, Bytes, std::int64_t>;
    const Variant& value() const { return value_; }

private:
    Variant value_;
};

using SqlValues = std::vector<SqlValue>;

// The prepared statements of one connection that wait for their next use.
struct StatementPool;

// A prepared statement; when it goes out of scope it is reset and handed back
// to its pool, or finalised when it has none.
class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementPool> pool = {}, std::string sql = {})
        : db_(db), stmt_(stmt), pool_(std::move(pool)), sql_(std::move(sql)) {}
    Statement(Statement&& other) noexcept
        : db_(other.db_),
          stmt_(std::exchange(other.stmt_, nullptr)),
          pool_(std::move(other.pool_)),
          sql_(std::move(other.sql_)) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // True on a row, false when done; any other result throws the SQLite failure.
    bool step();

    bool isNull(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    Bytes blob(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    std::shared_ptr<StatementPool> pool_;
    std::string sql_;
};

}  // namespace murnvale::storage
