#include "LogCheckpointer.h"

#include "Internal.h"

namespace murnvale::storage {

LogCheckpointer::LogCheckpointer(std::filesystem::path file, std::string vfs, const Bytes& key)
    : connection_(std::move(file), std::move(vfs), key), thread_([this] { loop(); }) {}

LogCheckpointer::~LogCheckpointer() { stop(); }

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
    try {
        // The first read opens the log, which a checkpoint of a connection that never read leaves alone.
        db_ = connection_.open(
            "PRAGMA cipher_memory_security=ON; PRAGMA query_only=ON; PRAGMA cache_size=-1024; "
            "SELECT count(*) FROM sqlite_schema;");
        return true;
    } catch (const MurnvaleError&) {
        return false;
    }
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
