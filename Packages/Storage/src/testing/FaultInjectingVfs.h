// A SQLite VFS for tests that wraps the default one and stands between the
// index and its files: it fails a chosen write or fsync, and it simulates a
// power cut by putting every file back as it was at its last fsync. It works
// on the raw bytes of the files, so it serves encrypted SQLCipher files as
// well as plain ones.
//
// A file's durable bytes are what it held when this VFS first opened it, and
// after that what it held at each successful sync; a file it created and
// never synced has none and disappears on a cut. A deletion counts as
// durable at once (SQLite syncs the folder after one). A cut may also keep
// the first of the writes made since those syncs, in the order they were
// made, as a disk that had already taken some of them would.
//
// Thread-safety: every call takes one lock, so connections on any thread may
// use it. The object must outlive every connection opened through it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace murnvale::storage::testing {

class FaultInjectingVfs {
public:
    // What SQLite opened a file as.
    enum class FileKind { database, wal, other };
    enum class Operation { write, sync };

    // Registers the VFS under `name` (never as the default); the destructor unregisters it.
    explicit FaultInjectingVfs(std::string name);
    ~FaultInjectingVfs();
    FaultInjectingVfs(const FaultInjectingVfs&) = delete;
    FaultInjectingVfs& operator=(const FaultInjectingVfs&) = delete;

    const std::string& name() const { return name_; }

    // The `nth` such operation from now on a file of `kind` fails once with
    // an I/O error and changes nothing; the ones around it succeed.
    void failNext(Operation operation, FileKind kind, int nth = 1);
    // Faults armed by failNext that have not happened yet.
    int pendingFaults() const;

    // Writes, truncations and syncs of named files so far.
    std::int64_t mutations() const;
    // Successful syncs of files of `kind` so far.
    std::int64_t syncs(FileKind kind) const;

    // The power goes off at the `mutation`-th mutation (as counted by
    // mutations(), from 1): it fails, and so does every later write, sync,
    // truncation, deletion or open, as if the machine had stopped.
    void cutPowerAt(std::int64_t mutation);
    bool powerIsCut() const;

    // Writes and truncations made since the last sync of their file.
    std::size_t unsyncedWrites() const;

    // After a cut, once every connection is closed: every file goes back to
    // its durable bytes (files without any are removed, shared-memory files
    // too), then the first `keptWrites` unsynced writes are applied again,
    // and the power comes back. Throws when a file is still open.
    void restoreDurableState(std::size_t keptWrites = 0);

private:
    struct File;
    static FaultInjectingVfs& of(sqlite3_vfs* vfs);
    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags);
    static int remove(sqlite3_vfs* vfs, const char* name, int syncFolder);
    static int close(sqlite3_file* file);
    static int write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset);
    static int truncate(sqlite3_file* file, sqlite3_int64 size);
    static int sync(sqlite3_file* file, int flags);

    static sqlite3_file* realOf(sqlite3_file* file);
    // Counts one mutation of `file` and says whether it must fail: the power is or goes off
    // now, or a fault armed for `operation` is due (truncations are never a chosen fault).
    bool mutationFails(const File& file, std::optional<Operation> operation);
    // The whole file as it is now; none when it cannot be read.
    static std::optional<std::string> contentsOf(sqlite3_file* real);

    std::string name_;
    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};

    struct Fault {
        Operation operation;
        FileKind kind;
        int remaining;  // fails when this reaches 1
    };
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::int64_t mutations_ = 0;
    std::map<FileKind, std::int64_t> syncs_;
    std::optional<std::int64_t> cutAt_;
    bool cut_ = false;
    int openFiles_ = 0;
    // Path -> durable bytes; none for a file this VFS created and never synced.
    std::map<std::string, std::optional<std::string>> durable_;
    struct UnsyncedWrite {
        std::string path;
        std::int64_t offset;  // the new size for a truncation
        std::optional<std::string> bytes;  // none for a truncation
    };
    std::vector<UnsyncedWrite> unsynced_;  // in the order they were made
    void forgetUnsynced(const std::string& path);
};

}  // namespace murnvale::storage::testing
