// The fault-injecting VFS: the default VFS does the work, this layer counts,
// fails and remembers what each file held at its last sync.
#include "FaultInjectingVfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace murnvale::storage::testing {

// The wrapped file of the default VFS is laid out right behind this header.
struct FaultInjectingVfs::File {
    // Must stay the first member: SQLite holds a pointer to this base, and the methods cast it
    // back to File.
    sqlite3_file base;
    FaultInjectingVfs* owner;
    FileKind kind;
    // Owned by the file, created in open and deleted in close. SQLite supplies the memory as raw
    // bytes and runs no constructor, so a string held by value would not be usable here.
    std::string* path;  // none for SQLite's unnamed temporary files

    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

namespace {

// Keeps apart a file that cannot be opened (nothing) and an empty one (an empty string);
// restoreDurableState deletes the first kind and rewrites the second.
std::optional<std::string> existingContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `bytes` written at `offset`, or without bytes a truncation to `offset`.
void applyWrite(const std::string& path, std::int64_t offset, const std::optional<std::string>& bytes) {
    // Creates a missing file but never truncates an existing one, so bytes outside the written
    // range survive.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    // A short write counts as a failure, because the restored file would otherwise lack its tail.
    const bool done = bytes ? ::pwrite(fd, bytes->data(), bytes->size(), offset) == static_cast<ssize_t>(bytes->size())
                            : ::ftruncate(fd, offset) == 0;
    // Saved at once, as close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!done) throw std::system_error(error, std::generic_category(), "write again " + path);
}

// Truncates first, since an older and longer file would otherwise keep its tail behind the new
// bytes.
void replaceContents(const std::string& path, const std::string& bytes) {
    applyWrite(path, 0, std::nullopt);
    applyWrite(path, 0, bytes);
}

}  // namespace

// Works for the registered VFS only, whose pAppData the constructor points at the object itself.
FaultInjectingVfs& FaultInjectingVfs::of(sqlite3_vfs* vfs) { return *static_cast<FaultInjectingVfs*>(vfs->pAppData); }

sqlite3_file* FaultInjectingVfs::realOf(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real(); }

FaultInjectingVfs::FaultInjectingVfs(std::string name) : name_(std::move(name)) {
    static_assert(sizeof(File) % 8 == 0, "the wrapped file must stay aligned");
    base_ = sqlite3_vfs_find(nullptr);
    if (!base_) throw std::runtime_error("no default SQLite VFS");
    // Starting from a copy takes over the default VFS's limits and version; below, the callbacks
    // are replaced so that each one receives the default VFS and not this copy.
    vfs_ = *base_;
    vfs_.pNext = nullptr;
    // SQLite keeps this pointer, so the name has to live as long as the registration; the member
    // string sees to that.
    vfs_.zName = name_.c_str();
    vfs_.pAppData = this;
    // SQLite allocates this many bytes for each file, enough for the header and the default VFS's
    // own file behind it.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.xOpen = &FaultInjectingVfs::open;
    vfs_.xDelete = &FaultInjectingVfs::remove;
    // Everything else is the default VFS's own, called with itself.
    vfs_.xAccess = [](sqlite3_vfs* v, const char* n, int flags, int* out) {
        sqlite3_vfs* b = of(v).base_;
        return b->xAccess(b, n, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* n, int size, char* out) {
        sqlite3_vfs* b = of(v).base_;
        return b->xFullPathname(b, n, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* n) {
        sqlite3_vfs* b = of(v).base_;
        return b->xDlOpen(b, n);
    };
    vfs_.xDlError = [](sqlite3_vfs* v, int size, char* out) {
        sqlite3_vfs* b = of(v).base_;
        b->xDlError(b, size, out);
    };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
        sqlite3_vfs* b = of(v).base_;
        return b->xDlSym(b, handle, symbol);
    };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* handle) {
        sqlite3_vfs* b = of(v).base_;
        b->xDlClose(b, handle);
    };
    vfs_.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
        sqlite3_vfs* b = of(v).base_;
        return b->xRandomness(b, size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* v, int microseconds) {
        sqlite3_vfs* b = of(v).base_;
        return b->xSleep(b, microseconds);
    };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) {
        sqlite3_vfs* b = of(v).base_;
        return b->xCurrentTime(b, out);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
        sqlite3_vfs* b = of(v).base_;
        return b->xGetLastError(b, size, out);
    };
    // The field exists only from version 2 on and may be null even then, so both are checked
    // before it is wrapped.
    if (base_->iVersion >= 2 && base_->xCurrentTimeInt64) {
        vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
            sqlite3_vfs* b = of(v).base_;
            return b->xCurrentTimeInt64(b, out);
        };
    }
    // The system call hooks came with version 3; reading them from an older structure would go
    // past its end.
    if (base_->iVersion >= 3) {
        vfs_.xSetSystemCall = [](sqlite3_vfs* v, const char* n, sqlite3_syscall_ptr call) {
            sqlite3_vfs* b = of(v).base_;
            return b->xSetSystemCall(b, n, call);
        };
        vfs_.xGetSystemCall = [](sqlite3_vfs* v, const char* n) {
            sqlite3_vfs* b = of(v).base_;
            return b->xGetSystemCall(b, n);
        };
        vfs_.xNextSystemCall = [](sqlite3_vfs* v, const char* n) {
            sqlite3_vfs* b = of(v).base_;
            return b->xNextSystemCall(b, n);
        };
    }

    // Version 3 tells SQLite that the shared memory methods and the fetch methods are present, so
    // all of them have to be filled in below.
    methods_.iVersion = 3;
    methods_.xClose = &FaultInjectingVfs::close;
    methods_.xWrite = &FaultInjectingVfs::write;
    methods_.xTruncate = &FaultInjectingVfs::truncate;
    methods_.xSync = &FaultInjectingVfs::sync;
    // Reads, locks, controls and shared memory change no file bytes: passed through. Reads pass
    // even after a cut, since a failed one would have SQLCipher decrypt a stale buffer and log a
    // spurious authentication failure.
    methods_.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
        return realOf(f)->pMethods->xRead(realOf(f), buffer, amount, offset);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
        return realOf(f)->pMethods->xFileSize(realOf(f), size);
    };
    methods_.xLock = [](sqlite3_file* f, int level) { return realOf(f)->pMethods->xLock(realOf(f), level); };
    methods_.xUnlock = [](sqlite3_file* f, int level) { return realOf(f)->pMethods->xUnlock(realOf(f), level); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
        return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return realOf(f)->pMethods->xShmMap(realOf(f), page, size, extend, out);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int deleteFlag) {
        return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
    };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return realOf(f)->pMethods->xFetch(realOf(f), offset, amount, out);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* p) {
        return realOf(f)->pMethods->xUnfetch(realOf(f), offset, p);
    };

    // The 0 leaves the default VFS in place, so a connection uses this layer only when it asks for
    // it by name.
    if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) throw std::runtime_error("cannot register VFS " + name_);
}

// Connections opened through this VFS must be closed first, since their files point back to this
// object.
FaultInjectingVfs::~FaultInjectingVfs() { sqlite3_vfs_unregister(&vfs_); }

// Lets the nth matching call fail, counted from now: 1 means the next one, 2 lets one through
// first. Each fault fires once and is then removed.
void FaultInjectingVfs::failNext(Operation operation, FileKind kind, int nth) {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{operation, kind, nth});
}

// A count above zero at the end of a run shows that some planned fault was never reached.
int FaultInjectingVfs::pendingFaults() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(faults_.size());
}

std::int64_t FaultInjectingVfs::mutations() const {
    std::lock_guard lock(mutex_);
    return mutations_;
}

std::int64_t FaultInjectingVfs::syncs(FileKind kind) const {
    std::lock_guard lock(mutex_);
    auto it = syncs_.find(kind);
    return it == syncs_.end() ? 0 : it->second;
}

// The number is absolute and counts from the creation of this object, as restoreDurableState does
// not reset the counter. To cut at the third change from now, pass mutations() + 3.
void FaultInjectingVfs::cutPowerAt(std::int64_t mutation) {
    std::lock_guard lock(mutex_);
    cutAt_ = mutation;
}

bool FaultInjectingVfs::powerIsCut() const {
    std::lock_guard lock(mutex_);
    return cut_;
}

std::size_t FaultInjectingVfs::unsyncedWrites() const {
    std::lock_guard lock(mutex_);
    return unsynced_.size();
}

// Takes no lock itself; the caller must already hold the mutex.
void FaultInjectingVfs::forgetUnsynced(const std::string& path) {
    std::erase_if(unsynced_, [&](const UnsyncedWrite& w) { return w.path == path; });
}

// Puts the disk into the state a power loss would leave: each file goes back to its last synced
// contents, then the first `keptWrites` unsynced changes are applied again. All files must be
// closed, or SQLite would go on with cached pages that no longer match.
void FaultInjectingVfs::restoreDurableState(std::size_t keptWrites) {
    std::lock_guard lock(mutex_);
    if (openFiles_ != 0) throw std::logic_error("files are still open through " + name_);
    for (auto it = durable_.begin(); it != durable_.end();) {
        // The wal-index is rebuilt from the log on the next open; a stale one must not survive.
        ::unlink((it->first + "-shm").c_str());
        // No contents means the file did not exist when first opened and was never synced, so it
        // disappears. A kept write may create it anew below.
        if (it->second) {
            replaceContents(it->first, *it->second);
            ++it;
        } else {
            ::unlink(it->first.c_str());
            it = durable_.erase(it);
        }
    }
    // A larger number simply keeps everything. With five unsynced changes and a value of 2, the
    // two oldest return and three are lost.
    keptWrites = std::min(keptWrites, unsynced_.size());
    // Replayed in the order they were made across all files, so later changes land on top of
    // earlier ones just as before.
    for (std::size_t i = 0; i < keptWrites; ++i) applyWrite(unsynced_[i].path, unsynced_[i].offset, unsynced_[i].bytes);
    // The cut and all planned faults end here, so the next open works normally; the mutation and
    // sync counts run on.
    unsynced_.clear();
    cut_ = false;
    cutAt_.reset();
    faults_.clear();
}

// Decides, before the real call, whether a write, truncation or sync is to fail, and counts it.
// After a cut each of them fails until restoreDurableState.
bool FaultInjectingVfs::mutationFails(const File& file, std::optional<Operation> operation) {
    std::lock_guard lock(mutex_);
    if (cut_) return true;
    // Unnamed temporary files are neither counted nor hit by planned faults, so they do not shift
    // the mutation numbers a test relies on.
    if (!file.path) return false;
    ++mutations_;
    // The change with the given number fails itself: with 3, two succeed and the third is the
    // first to be lost.
    if (cutAt_ && mutations_ >= *cutAt_) {
        cut_ = true;
        return true;
    }
    bool fails = false;
    for (auto it = faults_.begin(); it != faults_.end();) {
        // The countdown comes last, so only matching calls lower it. A truncation passes no
        // operation and therefore matches no fault, though a power cut still stops it. The loop
        // goes on after a hit, so one call counts for every matching fault.
        if (it->operation == operation && it->kind == file.kind && --it->remaining <= 0) {
            fails = true;
            it = faults_.erase(it);
        } else {
            ++it;
        }
    }
    return fails;
}

// Reads through the default VFS's file directly. A short read is not SQLITE_OK and gives nothing,
// and an empty file skips the read and gives an empty string.
std::optional<std::string> FaultInjectingVfs::contentsOf(sqlite3_file* real) {
    sqlite3_int64 size = 0;
    if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (size > 0 && real->pMethods->xRead(real, bytes.data(), static_cast<int>(size), 0) != SQLITE_OK)
        return std::nullopt;
    return bytes;
}

int FaultInjectingVfs::open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    FaultInjectingVfs& self = of(vfs);
    auto* f = reinterpret_cast<File*>(file);
    // SQLite calls xClose after a failed open only if pMethods is set, so it stays null until
    // everything has succeeded.
    f->base.pMethods = nullptr;
    f->owner = &self;
    // Everything but the main database and its log, such as journals and temporary files, falls
    // under `other`.
    f->kind = (flags & SQLITE_OPEN_MAIN_DB) ? FileKind::database
              : (flags & SQLITE_OPEN_WAL)   ? FileKind::wal
                                            : FileKind::other;
    f->path = nullptr;
    {
        std::lock_guard lock(self.mutex_);
        if (self.cut_) return SQLITE_CANTOPEN;
        // Has to run before the real open, which may create the file. What is there at the first
        // open counts as durable; later opens keep the state already recorded.
        if (name && !self.durable_.count(name)) self.durable_.emplace(name, existingContents(name));
    }
    const int rc = self.base_->xOpen(self.base_, name, f->real(), flags, outFlags);
    if (rc != SQLITE_OK) {
        // The default VFS may have set its methods despite the error, and its file then still
        // needs closing, which SQLite cannot do as it sees only the outer file.
        if (f->real()->pMethods) f->real()->pMethods->xClose(f->real());
        return rc;
    }
    if (name) f->path = new std::string(name);
    f->base.pMethods = &self.methods_;
    std::lock_guard lock(self.mutex_);
    ++self.openFiles_;
    return SQLITE_OK;
}

// A deletion counts as durable at once: the file's record and its unsynced changes are dropped, so
// a restore does not bring it back. It fails after a cut but does not count as a mutation.
int FaultInjectingVfs::remove(sqlite3_vfs* vfs, const char* name, int syncFolder) {
    FaultInjectingVfs& self = of(vfs);
    {
        std::lock_guard lock(self.mutex_);
        if (self.cut_) return SQLITE_IOERR_DELETE;
    }
    const int rc = self.base_->xDelete(self.base_, name, syncFolder);
    // A file that was already missing is treated like a deleted one, as either way nothing is left
    // to restore.
    if (rc == SQLITE_OK || rc == SQLITE_IOERR_DELETE_NOENT) {
        std::lock_guard lock(self.mutex_);
        self.durable_.erase(name);
        self.forgetUnsynced(name);
    }
    return rc;
}

// Closing is not syncing: the file's unsynced changes stay on the list and can still be lost in a
// restore.
int FaultInjectingVfs::close(sqlite3_file* file) {
    auto* f = reinterpret_cast<File*>(file);
    const int rc = f->real()->pMethods->xClose(f->real());
    delete f->path;
    f->path = nullptr;
    std::lock_guard lock(f->owner->mutex_);
    --f->owner->openFiles_;
    return rc;
}

int FaultInjectingVfs::write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    auto* f = reinterpret_cast<File*>(file);
    // Asked before the real write, so a failed one leaves the file unchanged and is not remembered
    // as unsynced.
    if (f->owner->mutationFails(*f, Operation::write)) return SQLITE_IOERR_WRITE;
    const int rc = f->real()->pMethods->xWrite(f->real(), buffer, amount, offset);
    if (rc == SQLITE_OK && f->path) {
        std::lock_guard lock(f->owner->mutex_);
        // The bytes are copied, because the buffer belongs to SQLite and may be reused after the
        // call.
        f->owner->unsynced_.push_back({*f->path, offset, std::string(static_cast<const char*>(buffer), amount)});
    }
    return rc;
}

int FaultInjectingVfs::truncate(sqlite3_file* file, sqlite3_int64 size) {
    auto* f = reinterpret_cast<File*>(file);
    if (f->owner->mutationFails(*f, std::nullopt)) return SQLITE_IOERR_TRUNCATE;
    const int rc = f->real()->pMethods->xTruncate(f->real(), size);
    if (rc == SQLITE_OK && f->path) {
        std::lock_guard lock(f->owner->mutex_);
        // An entry without bytes stands for a truncation, with the new size in place of the
        // offset, as applyWrite expects.
        f->owner->unsynced_.push_back({*f->path, size, std::nullopt});
    }
    return rc;
}

// After a real sync the whole file is read back and becomes its durable state. The sync itself
// counts as a mutation, so a power cut can fall exactly on it.
int FaultInjectingVfs::sync(sqlite3_file* file, int flags) {
    auto* f = reinterpret_cast<File*>(file);
    if (f->owner->mutationFails(*f, Operation::sync)) return SQLITE_IOERR_FSYNC;
    const int rc = f->real()->pMethods->xSync(f->real(), flags);
    if (rc != SQLITE_OK || !f->path) return rc;
    // Nothing may be thrown back into SQLite: a file that cannot be read back fails the sync.
    std::optional<std::string> bytes = f->owner->contentsOf(f->real());
    if (!bytes) return SQLITE_IOERR_FSYNC;
    std::lock_guard lock(f->owner->mutex_);
    f->owner->durable_[*f->path] = std::move(*bytes);
    // Only this file's changes become durable; those of other files, such as the log beside the
    // database, remain unsynced.
    f->owner->forgetUnsynced(*f->path);
    ++f->owner->syncs_[f->kind];
    return SQLITE_OK;
}

}  // namespace murnvale::storage::testing
