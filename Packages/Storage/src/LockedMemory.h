// SQLite's memory, for every connection of the process: each block is wiped
// when it is freed, and lives in slabs that are locked into memory and kept
// out of core dumps once, when they are mapped.
//
// SQLCipher's memory security gives the same guarantees per allocation: an
// mlock on every malloc, a wipe and an munlock on every free. Each of those
// calls splits or merges the process's memory map under its write lock, so
// the connections that read a search's rows side by side queued on it: the
// calls took about half of a search's row reads and a quarter of a commit.
// This takes the library's place below it (installed before main, while no
// connection exists); the pragma that turns the library's on stays, and does
// nothing more.
//
// Blocks up to 64 KiB come from size classes and go back to them, never to
// the system: the pool keeps its peak, which the connections' page caches
// bound. Larger blocks are mapped alone and unmapped when freed.
#pragma once

namespace murnvale::storage {

// Whether SQLite allocates here; false when it could not be installed, and the library's own stays.
bool lockedMemoryInUse();

// Locks every slab again. The library unlocks the pages of the few blocks it
// frees through its own calls (a connection's keys and buffers, at close),
// and with them whatever else lies on those pages. Called when a connection opens.
void relockSqliteMemory();

namespace detail {

// The allocator's functions, in SQLite's form, for its tests.
void* lockedMalloc(int bytes);
void lockedFree(void* p);
void* lockedRealloc(void* p, int bytes);
int lockedSize(void* p);
int lockedRoundup(int bytes);

}  // namespace detail

}  // namespace murnvale::storage
