// More read connections of the same index file, for the one read of a search
// that costs more than its scan: the stored rows of its few hundred
// candidates. Each row is a page to decrypt and check, and one connection
// does one page at a time; these read their shares of the rows side by side
// on the scan threads. They are opened at the first search that wants them,
// since each costs a file descriptor, its page cache and a read of the schema.
//
// They read the file's latest committed state, which is the cache's as long
// as no other connection committed meanwhile: the caller checks its stamp
// again after the read and reads once more when it moved.
//
// A search whose lists run off the owner's thread pins connections instead
// (pin()): each holds a read transaction begun on the owner's thread, so all
// of them read the committed state of that moment whatever is committed
// while the lists run. Both kinds of use take connections off one idle list
// and give them back, so the pages a connection keeps serve either.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SideConnection.h"
#include "IndexConnection.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"

struct sqlite3;

namespace murnvale::storage {

struct StatementPool;

class PinnedReaders;

class CandidateReaders {
public:
    // `key` is kept, wiped on destruction, in memory kept out of core dumps.
    CandidateReaders(std::filesystem::path file, std::string vfs, const Bytes& key, unsigned count);
    ~CandidateReaders();
    CandidateReaders(const CandidateReaders&) = delete;
    CandidateReaders& operator=(const CandidateReaders&) = delete;

    unsigned count() const { return count_; }

    class Reader {
    public:
        Statement statement(const std::string& sql, const SqlValues& values);

    private:
        friend class CandidateReaders;
        friend class PinnedReaders;
        sqlite3* db_ = nullptr;
        std::shared_ptr<StatementPool> pool_;
    };

    // Calls body(part, reader) for each part below `parts` (at most count()),
    // side by side on the scan threads, each with a connection of its own.
    // Opens the connections first when this is their first use.
    void run(unsigned parts, const std::function<void(unsigned part, Reader& reader)>& body);

    // Closes the idle connections, and those in use once they are let go.
    void close();

    // `count` connections, each in a read transaction on the latest committed state.
    std::shared_ptr<PinnedReaders> pin(unsigned count);

private:
    friend class PinnedReaders;
    struct Idle;
    void open(Reader& reader) const;
    // `count` connections off the idle list, opened as needed; with `begin` each in a read transaction.
    std::shared_ptr<PinnedReaders> take(unsigned count, bool begin);
    std::shared_ptr<Idle> idle_;
    SideConnection connection_;
    unsigned count_;
};

// Connections taken off the idle list (by pin(): all reading one committed state); used and let go on any thread.
class PinnedReaders {
public:
    ~PinnedReaders();
    PinnedReaders(const PinnedReaders&) = delete;
    PinnedReaders& operator=(const PinnedReaders&) = delete;

    unsigned count() const { return static_cast<unsigned>(readers_.size()); }
    CandidateReaders::Reader& reader(unsigned i) { return readers_.at(i); }
    // Calls body(part, reader(first + part)) for each part below `parts`, side by side on the scan threads.
    void run(unsigned first, unsigned parts, const std::function<void(unsigned part, CandidateReaders::Reader&)>& body);

private:
    friend class CandidateReaders;
    PinnedReaders() = default;
    std::shared_ptr<CandidateReaders::Idle> idle_;
    std::vector<CandidateReaders::Reader> readers_;
};

}  // namespace murnvale::storage
