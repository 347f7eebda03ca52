// Storage's own tests check the schema, migrations and triggers themselves,
// so they need the raw statements of the database's connection. Only
// Storage's test and bench targets see this header (it sits under src/).
#pragma once

#include <string>

#include "IndexConnection.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::storage::testing {

class SqlAccess {
public:
    explicit SqlAccess(IndexDatabase& db) : db_(db.connection()) {}

    void execute(const std::string& sql) { db_.execute(sql); }
    Statement statement(const std::string& sql, const SqlValues& values = {}) { return db_.statement(sql, values); }
    void run(const std::string& sql, const SqlValues& values = {}) { db_.run(sql, values); }

private:
    IndexConnection& db_;
};

inline SqlAccess rawSql(IndexDatabase& db) { return SqlAccess(db); }

}  // namespace murnvale::storage::testing
