// Shared fixtures of the Storage tests: a private temporary folder, a key,
// unit vectors from a seed, and raw SQLCipher access for hand-made files.
#pragma once

#include <sqlite3.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "murnvale/storage/testing/RandomVector.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/LocalSearch.h"
#include "murnvale/storage/PlaybackCache.h"
#include "murnvale/storage/RootFolders.h"
#include "murnvale/storage/SearchSnapshot.h"
#include "murnvale/storage/SpaceCleanup.h"
#include "murnvale/storage/StoredValues.h"
#include "murnvale/storage/WorkItems.h"
#include "murnvale/storage/WorkMedia.h"
#include "murnvale/storage/WorkSearch.h"
#include "murnvale/storage/WorkVideo.h"
#include "testing/SqlAccess.h"

namespace murnvale::storage::testing {

namespace fs = std::filesystem;

inline Bytes testKey(char fill = 'k') { return Bytes(std::string(32, fill)); }

inline std::vector<float> unitVector(std::uint32_t seed) {
    std::mt19937 rng(seed);
    return randomUnitVector(rng);
}

class TempFolder {
public:
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "murnvale-storage-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A raw keyed connection, for fixtures that the index itself would never write.
class RawDatabase {
public:
    RawDatabase(const fs::path& file, const Bytes& key) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_key(db_, key.data(), static_cast<int>(key.size())), SQLITE_OK);
    }
    ~RawDatabase() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
        sqlite3_free(err);
    }
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// The message of the MurnvaleError that `f` throws, or "" when it throws none.
template <class F>
std::string thrownMessage(F&& f) {
    try {
        f();
    } catch (const MurnvaleError& e) {
        return e.message();
    }
    return "";
}

}  // namespace murnvale::storage::testing

namespace murnvale::storage::testing {

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned modeOf(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Descriptors of this process that point at `file` or its -wal or -shm.
inline int openDescriptors(const fs::path& file) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind(file.string(), 0) == 0) ++n;
    }
    return n;
}

inline std::int64_t scalar(IndexDatabase& db, const std::string& sql, const SqlValues& values = {}) {
    Statement s = rawSql(db).statement(sql, values);
    return s.step() ? s.integer(0) : -1;
}

inline ParsedChunk chunk(std::string text, std::optional<std::vector<float>> embedding = std::nullopt,
                         Locator locator = Locator("页 1")) {
    ParsedChunk c;
    c.text = std::move(text);
    c.locator = std::move(locator);
    c.embedding = std::move(embedding);
    return c;
}

// A folder with an index file in it, opened on demand.
class IndexFixture : public ::testing::Test {
protected:
    fs::path file() const { return tmp_.path() / "Murnvale" / "index.sqlite"; }
    std::unique_ptr<IndexDatabase> open(IndexDatabase::Options options = {}) {
        return std::make_unique<IndexDatabase>(file(), testKey(), options);
    }
    TempFolder tmp_;
};

}  // namespace murnvale::storage::testing
