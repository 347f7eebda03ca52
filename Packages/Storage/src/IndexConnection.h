// The one read-write connection of an index and what hangs from it: the
// handle, its pool of prepared statements, the kept page keys, the log
// checkpointer, the read connections of searches and the in-memory search
// caches. Every operations object of the index runs through it; SQL text is
// written only inside this package, so only its sources and its tests see
// this header.
//
// Thread-safety: none; the IndexDatabase's one task makes every call.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Statement.h"
#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::storage {

class VectorCache;
class WorkSearchCache;
class CandidateReaders;
class LogCheckpointer;
class KeptPageKeys;
struct MirroredWrite;
struct StatementPool;

class IndexConnection {
public:
    // Opens, keys, configures and migrates the database at `url`.
    IndexConnection(std::filesystem::path url, const Bytes& key, IndexDatabase::Options options);
    ~IndexConnection();
    IndexConnection(const IndexConnection&) = delete;
    IndexConnection& operator=(const IndexConnection&) = delete;

    void close();
    bool isOpen() const { return db_ != nullptr; }
    // True outside any transaction of this connection: only then is the
    // committed state its caches hold the state its queries would read.
    bool idle() const { return db_ && sqlite3_get_autocommit(db_); }

    void execute(const std::string& sql);
    Statement statement(const std::string& sql, const SqlValues& values = {});
    void run(const std::string& sql, const SqlValues& values = {});
    [[noreturn]] void throwSqlite();
    template <class F>
    void transaction(F&& body);
    template <class F>
    void savepoint(const char* name, F&& body);

    void dropCaches();
    // Around a write whose effect the caches can mirror: true at the end when
    // nothing but this write moved the committed state, so they may apply it.
    void beginMirroredWrite(MirroredWrite& write);
    bool endMirroredWrite(MirroredWrite& write);

    Date now() const;
    std::int64_t nowMilliseconds() const;

    // First, so that it outlasts every connection of the index.
    std::unique_ptr<KeptPageKeys> keptKeys_;
    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementPool> statements_;
    std::filesystem::path url_;
    IndexDatabase::Options options_;
    std::unique_ptr<CandidateReaders> readers_;
    std::unique_ptr<LogCheckpointer> checkpointer_;
    // Both none when the options keep no caches.
    std::unique_ptr<VectorCache> cache_;
    std::unique_ptr<WorkSearchCache> workCache_;
};

template <class F>
void IndexConnection::transaction(F&& body) {
    // Through prepared statements: the commonest statements of all stay prepared.
    run("BEGIN IMMEDIATE");
    try {
        body();
        run("COMMIT");
    } catch (...) {
        if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

template <class F>
void IndexConnection::savepoint(const char* name, F&& body) {
    const std::string n(name);
    run("SAVEPOINT " + n);
    try {
        body();
        run("RELEASE " + n);
    } catch (...) {
        if (db_) {
            sqlite3_exec(db_, ("ROLLBACK TO " + n).c_str(), nullptr, nullptr, nullptr);
            sqlite3_exec(db_, ("RELEASE " + n).c_str(), nullptr, nullptr, nullptr);
        }
        throw;
    }
}

}  // namespace murnvale::storage
