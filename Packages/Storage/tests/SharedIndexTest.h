// The base of the fixtures that open one index per suite (opening derives the
// key, which is slow under the sanitizers) and empty it in their SetUp. Its
// clock reads clock_, which the tests set; Suite keeps each fixture's index apart.
// rowsText() dumps tables, to show that a refused change left them as they were.
#pragma once

#include "TestSupport.h"

namespace murnvale::storage::testing {

template <class Suite>
class SharedIndexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        IndexDatabase::Options options;
        options.clock = [] { return clock_; };
        db_ = new IndexDatabase(folder_->path() / "index.sqlite", testKey(), options);
    }
    static void TearDownTestSuite() {
        delete db_;
        delete folder_;
    }
    IndexDatabase& db() { return *db_; }

    // What `query` reads from `table`, as text: the table's name, then a line a row.
    std::string rowsText(const std::string& table, const std::string& query) {
        Statement s = rawSql(db()).statement(query);
        std::string out = table;
        while (s.step()) {
            out += "\n";
            for (int c = 0; c < sqlite3_column_count(s.handle()); ++c) out += s.text(c) + "|";
        }
        return out + "\n";
    }

    static inline TempFolder* folder_ = nullptr;
    static inline IndexDatabase* db_ = nullptr;
    static inline Date clock_;
};

}  // namespace murnvale::storage::testing
