// The counting allocator behind every tensor's storage.
//
// One process-wide instance (Allocator::shared()) carries the runtime's memory
// limit, its buffer-cache limit and the three counters that the runtime reports:
// active bytes (held by live tensors), peak active bytes, and cache bytes (freed
// blocks kept for reuse). Freed blocks go to a cache keyed by size, bounded by the
// cache limit; when it would pass the limit the oldest blocks are released first.
// An allocation that would pass the memory limit first empties the cache and then
// fails with a MurnvaleError of kind memoryLimit, so a too-large model fails cleanly instead of
// meeting the kernel's OOM killer.
//
// Thread-safe: all members may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::rt {

inline MurnvaleError memoryLimitError(std::string what) { return MurnvaleError(ErrorKind::memoryLimit, std::move(what)); }

class Allocator {
public:
    Allocator() = default;
    ~Allocator();
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    static Allocator& shared();

    // 64-byte aligned, uninitialised; throws memoryLimitError().
    void* allocate(std::size_t bytes);
    void release(void* block, std::size_t bytes);

    // A memory limit of 0 means none; a cache limit of 0 keeps no freed blocks.
    // Both start at 0; the runtime sets them when it loads a model.
    void setMemoryLimit(std::size_t bytes);
    void setCacheLimit(std::size_t bytes);
    std::size_t memoryLimit() const;
    std::size_t cacheLimit() const;
    void clearCache();

    std::size_t activeBytes() const;
    std::size_t peakBytes() const;
    std::size_t cacheBytes() const;
    void resetPeak();

private:
    struct Cached {
        void* block;
        std::size_t bytes;
    };
    void trimCacheLocked(std::size_t limit);

    mutable std::mutex mutex_;
    std::size_t memoryLimit_ = 0;
    std::size_t cacheLimit_ = 0;
    std::size_t active_ = 0;
    std::size_t peak_ = 0;
    std::size_t cached_ = 0;
    std::list<Cached> age_;  // oldest first
    std::multimap<std::size_t, std::list<Cached>::iterator> bySize_;
};

}  // namespace murnvale::rt
