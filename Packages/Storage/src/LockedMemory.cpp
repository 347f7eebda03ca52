#include "LockedMemory.h"

#include <sqlite3.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define MV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#define MV_ROOT(p, n) __lsan_register_root_region(p, n)
#else
#define MV_POISON(p, n) ((void)(p), (void)(n))
#define MV_UNPOISON(p, n) ((void)(p), (void)(n))
#define MV_ROOT(p, n) ((void)(p), (void)(n))
#endif

namespace murnvale::storage {

namespace {

// Every block starts with this; the caller's bytes follow, 16-byte aligned.
struct Header {
    std::uint32_t sizeClass;  // kLarge for a block mapped alone
    std::uint32_t check;
    union {
        Header* next;         // in a free list
        std::size_t mapped;   // the mapping of a large block
    };
};
static_assert(sizeof(Header) == 16);

constexpr std::uint32_t kCheck = 0x4d564c4b;
constexpr std::uint32_t kLarge = 0xffffffff;
constexpr std::size_t kSmallest = 16;
constexpr std::size_t kLargest = 64 * 1024;  // whole block, header included
constexpr std::size_t kSlab = 1 << 20;
// 16 to 128 bytes by 16, then eight classes a doubling up to kLargest (a page with
// SQLite's header, 4,096 + about 200 bytes, takes a block of 4,608).
constexpr int kClasses = 8 + (16 - 7) * 8;
// What a thread keeps of one class before it hands half back.
constexpr std::size_t kThreadBytes = 64 * 1024;

constexpr int classOf(std::size_t total) {
    if (total <= 128) return static_cast<int>((total + kSmallest - 1) / kSmallest) - 1;
    const int width = std::bit_width(total - 1);
    const std::size_t step = std::size_t(1) << (width - 4);
    return 8 + (width - 8) * 8 + static_cast<int>((total - 1) / step - 8);
}

constexpr std::size_t classSize(int c) {
    if (c < 8) return kSmallest * (c + 1);
    return (std::size_t((c - 8) % 8 + 8) + 1) << ((c - 8) / 8 + 4);
}

static_assert(classOf(16) == 0 && classOf(128) == 7 && classOf(129) == 8 && classSize(8) == 144);
static_assert(classSize(classOf(kLargest)) == kLargest && classOf(kLargest) == kClasses - 1);
static_assert(classSize(classOf(4300)) == 4608);
static_assert(classOf(classSize(20)) == 20 && classOf(classSize(20) + 1) == 21);

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// The system call itself: the address sanitizer's mlock does nothing, and its builds must lock too.
void lockPages(void* p, std::size_t bytes) { ::syscall(SYS_mlock, p, bytes); }

// Locked and out of core dumps; a lock refused (past the process's limit) leaves it unlocked, as the library did.
void* mapLocked(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    ::madvise(p, bytes, MADV_DONTDUMP);
    lockPages(p, bytes);
    return p;
}

struct FreeList {
    std::mutex mutex;
    Header* head = nullptr;
};

struct Pool {
    FreeList lists[kClasses];
    std::mutex slabMutex;
    std::vector<std::pair<void*, std::size_t>> slabs;
    char* cursor = nullptr;
    std::size_t left = 0;
};

Pool& pool() {
    static Pool* p = new Pool;  // lives as long as any connection's memory may
    return *p;
}

// One thread's free blocks, trivially destructible so that a free during the process's exit finds it.
struct ThreadCache {
    Header* head[kClasses];
    std::uint32_t count[kClasses];
    bool registered;
};
thread_local ThreadCache tcache{};

std::size_t keptPerThread(int c) { return std::max<std::size_t>(8, kThreadBytes / classSize(c)); }

// Moves up to `count` blocks of the cache's class `c` to the shared list.
void giveBack(ThreadCache& cache, int c, std::size_t count) {
    if (!count || !cache.head[c]) return;
    Header* first = cache.head[c];
    Header* last = first;
    std::size_t moved = 1;
    while (moved < count && last->next) last = last->next, ++moved;
    cache.head[c] = last->next;
    cache.count[c] -= static_cast<std::uint32_t>(moved);
    FreeList& list = pool().lists[c];
    std::lock_guard lock(list.mutex);
    last->next = list.head;
    list.head = first;
}

pthread_key_t exitKey;

void threadExit(void*) {
    for (int c = 0; c < kClasses; ++c) giveBack(tcache, c, tcache.count[c]);
}

void registerThread(ThreadCache& cache) {
    static const bool keyed = pthread_key_create(&exitKey, threadExit) == 0;
    if (keyed) pthread_setspecific(exitKey, &cache);
    cache.registered = true;
}

// Fills the cache's class `c`: half its share from the shared list, else new blocks from a slab.
bool refill(ThreadCache& cache, int c) {
    const std::size_t want = std::max<std::size_t>(1, keptPerThread(c) / 2);
    FreeList& list = pool().lists[c];
    {
        std::lock_guard lock(list.mutex);
        for (std::size_t n = 0; n < want && list.head; ++n) {
            Header* h = list.head;
            list.head = h->next;
            h->next = cache.head[c];
            cache.head[c] = h;
            ++cache.count[c];
        }
    }
    if (cache.head[c]) return true;
    const std::size_t size = classSize(c);
    Pool& p = pool();
    std::lock_guard lock(p.slabMutex);
    if (p.left < size) {
        // The rest of the slab is too small for this class: it stays unused.
        char* slab = static_cast<char*>(mapLocked(kSlab));
        if (!slab) return false;
        MV_POISON(slab, kSlab);
        MV_ROOT(slab, kSlab);
        p.slabs.emplace_back(slab, kSlab);
        p.cursor = slab;
        p.left = kSlab;
    }
    const std::size_t blocks = std::min(want, p.left / size);
    for (std::size_t n = 0; n < blocks; ++n) {
        auto* h = reinterpret_cast<Header*>(p.cursor);
        MV_UNPOISON(h, sizeof(Header));
        h->sizeClass = static_cast<std::uint32_t>(c);
        h->check = kCheck;
        h->next = cache.head[c];
        cache.head[c] = h;
        ++cache.count[c];
        p.cursor += size;
        p.left -= size;
    }
    return true;
}

Header* headerOf(void* p) { return static_cast<Header*>(p) - 1; }

}  // namespace

namespace detail {

void* lockedMalloc(int bytes) {
    if (bytes <= 0) return nullptr;
    const std::size_t total = static_cast<std::size_t>(bytes) + sizeof(Header);
    if (total > kLargest) {
        const std::size_t mapped = (total + pageSize() - 1) / pageSize() * pageSize();
        auto* h = static_cast<Header*>(mapLocked(mapped));
        if (!h) return nullptr;
        h->sizeClass = kLarge;
        h->check = kCheck;
        h->mapped = mapped;
        return h + 1;
    }
    const int c = classOf(total);
    ThreadCache& cache = tcache;
    if (!cache.registered) registerThread(cache);
    if (!cache.head[c] && !refill(cache, c)) return nullptr;
    Header* h = cache.head[c];
    cache.head[c] = h->next;
    --cache.count[c];
    h->next = nullptr;
    MV_UNPOISON(h + 1, classSize(c) - sizeof(Header));
    return h + 1;
}

void lockedFree(void* p) {
    if (!p) return;
    Header* h = headerOf(p);
    if (h->check != kCheck) __builtin_trap();  // not a block of this pool: never hand it on
    if (h->sizeClass == kLarge) {
        const std::size_t mapped = h->mapped;
        explicit_bzero(h, mapped);
        ::munmap(h, mapped);
        return;
    }
    const int c = static_cast<int>(h->sizeClass);
    const std::size_t usable = classSize(c) - sizeof(Header);
    explicit_bzero(p, usable);
    MV_POISON(p, usable);
    ThreadCache& cache = tcache;
    if (!cache.registered) registerThread(cache);
    h->next = cache.head[c];
    cache.head[c] = h;
    if (++cache.count[c] > keptPerThread(c)) giveBack(cache, c, cache.count[c] / 2);
}

int lockedSize(void* p) {
    if (!p) return 0;
    const Header* h = headerOf(p);
    const std::size_t total = h->sizeClass == kLarge ? h->mapped : classSize(static_cast<int>(h->sizeClass));
    return static_cast<int>(total - sizeof(Header));
}

int lockedRoundup(int bytes) {
    const std::size_t total = static_cast<std::size_t>(std::max(bytes, 1)) + sizeof(Header);
    if (total > kLargest) return static_cast<int>((total + pageSize() - 1) / pageSize() * pageSize() - sizeof(Header));
    return static_cast<int>(classSize(classOf(total)) - sizeof(Header));
}

void* lockedRealloc(void* p, int bytes) {
    if (!p) return lockedMalloc(bytes);
    const int held = lockedSize(p);
    if (bytes <= held) return p;
    void* moved = lockedMalloc(bytes);
    if (!moved) return nullptr;
    std::memcpy(moved, p, static_cast<std::size_t>(held));
    lockedFree(p);
    return moved;
}

}  // namespace detail

namespace {

int initialise(void*) { return SQLITE_OK; }
void shutDown(void*) {}

// Before main, while no connection exists: the library put its own functions in place at its first
// initialisation, and takes them again only at a first one, so they are set after a shutdown.
const bool installer = [] {
    static const sqlite3_mem_methods methods{detail::lockedMalloc, detail::lockedFree,  detail::lockedRealloc,
                                             detail::lockedSize,   detail::lockedRoundup, initialise,
                                             shutDown,             nullptr};
    if (sqlite3_initialize() != SQLITE_OK || sqlite3_shutdown() != SQLITE_OK) return false;
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) return false;
    // Without statistics no allocation takes SQLite's one global memory mutex.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
}();

}  // namespace

bool lockedMemoryInUse() { return installer; }

void relockSqliteMemory() {
    if (!installer) return;
    Pool& p = pool();
    std::lock_guard lock(p.slabMutex);
    for (const auto& [slab, bytes] : p.slabs) lockPages(slab, bytes);
}

}  // namespace murnvale::storage
