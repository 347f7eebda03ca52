// Helpers of the application-data reader tests: fixture databases made with
// the real SQLite engine in the formats those applications write, a private
// folder per test for snapshots, and a count of what a test left behind.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ArchiveTestSupport.h"
#include "ExportTestSupport.h"
#include "NativeReadInternal.h"

namespace murnvale::testing {

// A writable SQLite file: a plain connection, as the owning application has.
class FixtureDatabase {
public:
    explicit FixtureDatabase(const std::filesystem::path& path) : path_(path) {
        std::filesystem::remove(path);
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    }
    ~FixtureDatabase() { close(); }
    FixtureDatabase(const FixtureDatabase&) = delete;
    FixtureDatabase& operator=(const FixtureDatabase&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql.substr(0, 200);
        sqlite3_free(error);
    }

    // Runs one statement with bound values: int64, double, text, blob (as Blob) or null.
    struct Blob {
        std::string bytes;
    };
    struct Null {};
    using Bound = std::variant<std::int64_t, double, std::string, Blob, Null>;
    void run(const std::string& sql, const std::vector<Bound>& values) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        for (std::size_t i = 0; i < values.size(); ++i) {
            int at = static_cast<int>(i + 1);
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::int64_t>) sqlite3_bind_int64(stmt, at, v);
                    else if constexpr (std::is_same_v<T, double>) sqlite3_bind_double(stmt, at, v);
                    else if constexpr (std::is_same_v<T, std::string>)
                        sqlite3_bind_text(stmt, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                    else if constexpr (std::is_same_v<T, Blob>)
                        sqlite3_bind_blob(stmt, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
                    else sqlite3_bind_null(stmt, at);
                },
                values[i]);
        }
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
    }

    void close() {
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    sqlite3* handle() { return db_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
};

// A fresh folder for one test, and snapshots made in a folder of its own so
// that what a read leaves behind can be counted.
class NativeReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = scratchFolder() / (std::string(info->test_suite_name()) + "." + info->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_ / "snapshots");
        native::ReadTuning tuning;
        tuning.temporaryFolder = folder_ / "snapshots";
        // The work limits, not the clock, decide here: a loaded machine running
        // sanitized code must not turn a row or byte limit into a deadline.
        // Tests of the deadline set their own.
        tuning.budget = std::chrono::minutes(5);
        tuning_.emplace(std::move(tuning));
    }
    void TearDown() override { tuning_.reset(); }

    std::filesystem::path file(const std::string& name) const { return folder_ / name; }
    // Snapshot folders still present.
    std::size_t leftovers() const {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder_ / "snapshots")) (void)e, ++n;
        return n;
    }
    native::ReadTuning& tuning() { return native::readTuning(); }

    std::filesystem::path folder_;
    std::optional<native::ScopedReadTuning> tuning_;
};

// The names the reader tests share; `using namespace testing::readerNames;`
// in a test file brings them all.
namespace readerNames {
namespace fs = std::filesystem;
using testing::FixtureDatabase;
using testing::messageOf;
using B = FixtureDatabase::Bound;
}  // namespace readerNames

}  // namespace murnvale::testing
