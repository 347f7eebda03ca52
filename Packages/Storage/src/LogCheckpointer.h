// Copies the index's write-ahead log into the file on a thread and connection
// of its own. The copy waits for the disk twice; done by the writer after its
// commit, it held up every bulk load by about a quarter. The writer still
// copies what is left itself once the log has grown past a bound, so that the
// log, which only starts over once it has been copied whole, stays bounded
// while writes never pause.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "SideConnection.h"
#include "IndexConnection.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"

struct sqlite3;

namespace murnvale::storage {

class LogCheckpointer {
public:
    // Pages in the log at which the thread copies it, and at which the writer does.
    static constexpr int kThreadPages = 8192;
    static constexpr int kWriterPages = 32768;

    // `key` is kept, wiped on destruction, in memory kept out of core dumps.
    LogCheckpointer(std::filesystem::path file, std::string vfs, const Bytes& key);
    ~LogCheckpointer();
    LogCheckpointer(const LogCheckpointer&) = delete;
    LogCheckpointer& operator=(const LogCheckpointer&) = delete;

    // Makes `writer` hand its commits' log sizes to this; `writer` must close after stop().
    void watch(sqlite3* writer);
    // Ends the thread and closes its connection; a copy under way finishes first.
    void stop();

private:
    static int committed(void* self, sqlite3* writer, const char* schema, int pages);
    void loop();
    bool open();

    SideConnection connection_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false, stopping_ = false;
    std::thread thread_;
};

}  // namespace murnvale::storage
