#include "CandidateReaders.h"

#include <mutex>

#include "Internal.h"
#include "ScanPool.h"

namespace murnvale::storage {

namespace {

void closeReader(const std::shared_ptr<StatementPool>& pool, sqlite3* db) {
    if (pool) pool->clear();
    sqlite3_close_v2(db);
}

}  // namespace

// The connections no run or search holds; the last holder of a set closes them.
struct CandidateReaders::Idle {
    std::mutex mutex;
    std::vector<Reader> readers;
    bool closed = false;
    ~Idle() {
        for (Reader& r : readers) closeReader(r.pool_, r.db_);
    }
};

CandidateReaders::CandidateReaders(std::filesystem::path file, std::string vfs, const Bytes& key, unsigned count)
    : idle_(std::make_shared<Idle>()), connection_(std::move(file), std::move(vfs), key), count_(count) {}

CandidateReaders::~CandidateReaders() { close(); }

Statement CandidateReaders::Reader::statement(const std::string& sql, const SqlValues& values) {
    return pooledStatement(db_, pool_, sql, values);
}

void CandidateReaders::open(Reader& reader) const {
    // query_only keeps a connection that opens read and write from writing.
    reader.db_ = connection_.open(
        "PRAGMA cipher_memory_security=ON; PRAGMA query_only=ON; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-8192;",
        3000, 100);
    reader.pool_ = std::make_shared<StatementPool>();
}

void CandidateReaders::run(unsigned parts, const std::function<void(unsigned part, Reader& reader)>& body) {
    parts = std::min(parts, count_);
    if (parts == 0) return;
    const std::shared_ptr<PinnedReaders> set = take(parts, false);
    set->run(0, parts, body);
}

void CandidateReaders::close() {
    std::vector<Reader> idle;
    {
        std::lock_guard lock(idle_->mutex);
        idle.swap(idle_->readers);
        idle_->closed = true;
    }
    for (Reader& r : idle) closeReader(r.pool_, r.db_);
}

std::shared_ptr<PinnedReaders> CandidateReaders::pin(unsigned count) { return take(count, true); }

std::shared_ptr<PinnedReaders> CandidateReaders::take(unsigned count, bool begin) {
    std::shared_ptr<PinnedReaders> pinned(new PinnedReaders());
    pinned->idle_ = idle_;
    {
        std::lock_guard lock(idle_->mutex);
        while (count > pinned->readers_.size() && !idle_->readers.empty()) {
            pinned->readers_.push_back(std::move(idle_->readers.back()));
            idle_->readers.pop_back();
        }
    }
    const std::size_t reused = pinned->readers_.size();
    pinned->readers_.resize(count);
    // Every read transaction begins before the owner runs anything else.
    auto prepare = [&](unsigned part) {
        Reader& r = pinned->readers_[part];
        if (part >= reused) open(r);
        if (begin) {
            // Kept prepared, as every search begins them all: parsing them each time cost more than the steps.
            r.statement("BEGIN", {}).step();
            r.statement("SELECT 1 FROM sqlite_schema LIMIT 1", {}).step();
        }
    };
    if (reused == count) {
        // Beginning costs less than waking the scan threads and waiting for the last of them.
        for (unsigned part = 0; part < count; ++part) prepare(part);
        return pinned;
    }
    // Side by side: each opening reads the schema and its first pages.
    ScanPool::shared().run(count, count, [&](unsigned part, std::size_t from, std::size_t to) {
        if (from < to) prepare(part);
    });
    return pinned;
}

PinnedReaders::~PinnedReaders() {
    std::vector<CandidateReaders::Reader> back;
    for (CandidateReaders::Reader& r : readers_) {
        if (!r.db_) continue;
        // Kept prepared, as the statements that begin them.
        bool ended = sqlite3_get_autocommit(r.db_);
        if (!ended) {
            try {
                r.statement("ROLLBACK", {}).step();
                ended = sqlite3_get_autocommit(r.db_);
            } catch (...) {
                // Not ended: the connection closes below.
            }
        }
        if (ended) back.push_back(std::move(r));
        else closeReader(r.pool_, r.db_);
    }
    std::unique_lock lock(idle_->mutex);
    if (!idle_->closed) {
        // Last in first: the next pin hands each connection the same part, whose pages it keeps.
        for (auto r = back.rbegin(); r != back.rend(); ++r) idle_->readers.push_back(std::move(*r));
        return;
    }
    lock.unlock();
    for (auto& r : back) closeReader(r.pool_, r.db_);
}

void PinnedReaders::run(unsigned first, unsigned parts,
                        const std::function<void(unsigned part, CandidateReaders::Reader&)>& body) {
    if (first >= readers_.size()) return;
    parts = std::min<unsigned>(parts, static_cast<unsigned>(readers_.size()) - first);
    if (parts == 0) return;
    ScanPool::shared().run(parts, parts, [&](unsigned part, std::size_t from, std::size_t to) {
        if (from < to) body(part, readers_[first + part]);
    });
}

}  // namespace murnvale::storage
