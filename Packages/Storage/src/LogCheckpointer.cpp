#include "LogCheckpointer.h"

#include <cstring>

#include "Internal.h"
#include "VectorScan.h"

namespace murnvale::storage {

LogCheckpointer::LogCheckpointer(std::filesystem::path file, std::string vfs, const Bytes& key)
    : file_(std::move(file)), vfs_(std::move(vfs)), keySize_(key.size()) {
    if (keySize_) {
        key_ = static_cast<unsigned char*>(allocateSecret(keySize_));
        std::memcpy(key_, key.data(), keySize_);
    }
    thread_ = std::thread([this] { loop(); });
}

LogCheckpointer::~LogCheckpointer() {
    stop();
    releaseSecret(key_, keySize_);
}

void LogCheckpointer::watch(sqlite3* writer) { sqlite3_wal_hook(writer, &LogCheckpointer::committed, this); }

int LogCheckpointer::committed(void* self, sqlite3* writer, const char* schema, int pages) {
    auto* checkpointer = static_cast<LogCheckpointer*>(self);
    if (pages >= kWriterPages) {
        // Busy when the thread is copying: then the next commit tries again.
        sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kThreadPages) {
        std::lock_guard<std::mutex> lock(checkpointer->mutex_);
        checkpointer->requested_ = true;
        checkpointer->wake_.notify_one();
    }
    return SQLITE_OK;
}

bool LogCheckpointer::open() {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                             vfs_.empty() ? nullptr : vfs_.c_str());
    if (rc == SQLITE_OK) rc = sqlite3_key(db, key_, static_cast<int>(keySize_));
    // The first read opens the log, which a checkpoint of a connection that never read leaves alone.
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db,
                          "PRAGMA cipher_memory_security=ON; PRAGMA query_only=ON; PRAGMA cache_size=-1024; "
                          "SELECT count(*) FROM sqlite_schema;",
                          nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    db_ = db;
    return true;
}

void LogCheckpointer::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return requested_ || stopping_; });
        if (stopping_) break;
        requested_ = false;
        lock.unlock();
        // A failed open or copy leaves the log to the writer's own copy.
        if (db_ || open()) sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
}

void LogCheckpointer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

}  // namespace murnvale::storage
