// The counting allocator: limits, counters and the size-keyed block cache.
#include "murnvale/modelruntime/Memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <string>

namespace murnvale::rt {

namespace {
// Hands out 64-byte aligned blocks for tensors and keeps released ones for a later request of the
// same rounded size. A block is either counted in active_, held in the cache and counted in
// cached_, or back with the system. The cache is a pair of linked structures, age_ in release
// order and bySize_ pointing into it, so an entry must enter and leave both together.
// trimCacheLocked takes no lock itself and is called with mutex_ held.
constexpr std::size_t kAlignment = 64;
// Blocks from this size on are mapped from the system and unmapped when freed:
// malloc would keep them in its arenas, so that the process stays at its highest
// size long after a large encoding.
constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
// 0 and 1 give 64, 65 gives 128. aligned_alloc needs a multiple of the alignment, and the rounded
// size is also the cache key.
std::size_t rounded(std::size_t bytes) { return bytes == 0 ? kAlignment : (bytes + kAlignment - 1) / kAlignment * kAlignment; }

void* systemBlock(std::size_t size) {
    if (size < kMappedBytes) return std::aligned_alloc(kAlignment, size);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void freeSystemBlock(void* block, std::size_t size) {
    if (size < kMappedBytes) std::free(block);
    else ::munmap(block, size);
}
}  // namespace

Allocator::~Allocator() { clearCache(); }

Allocator& Allocator::shared() {
    static Allocator* instance = new Allocator();  // never destroyed: tensors may outlive statics
    return *instance;
}

void* Allocator::allocate(std::size_t bytes) {
    const std::size_t size = rounded(bytes);
    std::lock_guard lock(mutex_);
    // A hit skips the limit check, because the bytes move from cached_ to active_ and their sum
    // stays the same.
    if (auto it = bySize_.find(size); it != bySize_.end()) {
        void* block = it->second->block;
        age_.erase(it->second);
        bySize_.erase(it);
        cached_ -= size;
        active_ += size;
        if (active_ > peak_) peak_ = active_;
        return block;
    }
    // A limit of 0 means none. With a limit of 1000, 640 active, 256 cached and 192 wanted, the
    // sum of 1088 is too high, but 832 passes once the cache is emptied.
    if (memoryLimit_ != 0 && active_ + cached_ + size > memoryLimit_) {
        trimCacheLocked(0);
        if (active_ + size > memoryLimit_)
            throw memoryLimitError("tensor allocation of " + std::to_string(size) + " bytes would pass the memory limit of " +
                                   std::to_string(memoryLimit_) + " bytes (" + std::to_string(active_) + " in use)");
    }
    void* block = systemBlock(size);
    if (!block) {
        trimCacheLocked(0);
        block = systemBlock(size);
        if (!block) throw memoryLimitError("the system refused a tensor allocation of " + std::to_string(size) + " bytes");
    }
    active_ += size;
    if (active_ > peak_) peak_ = active_;
    return block;
}

// The byte count must round to the same size as at allocation: it adjusts the counters, becomes
// the cache key and decides between free and munmap.
void Allocator::release(void* block, std::size_t bytes) {
    if (!block) return;
    const std::size_t size = rounded(bytes);
    std::lock_guard lock(mutex_);
    active_ -= size;
    if (size > cacheLimit_) {
        freeSystemBlock(block, size);
        return;
    }
    // The size is at most cacheLimit_ here, so the subtraction cannot wrap.
    trimCacheLocked(cacheLimit_ - size);
    age_.push_back({block, size});
    bySize_.emplace(size, std::prev(age_.end()));
    cached_ += size;
}

void Allocator::trimCacheLocked(std::size_t limit) {
    while (cached_ > limit && !age_.empty()) {
        Cached oldest = age_.front();
        // Blocks can share a size, so the entry is matched by its iterator, and erased before
        // pop_front invalidates that iterator.
        auto range = bySize_.equal_range(oldest.bytes);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == age_.begin()) {
                bySize_.erase(it);
                break;
            }
        age_.pop_front();
        cached_ -= oldest.bytes;
        freeSystemBlock(oldest.block, oldest.bytes);
    }
}

void Allocator::setMemoryLimit(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // Frees nothing; the new limit is first applied at the next cache miss.
    memoryLimit_ = bytes;
}
void Allocator::setCacheLimit(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    cacheLimit_ = bytes;
    trimCacheLocked(bytes);
}
std::size_t Allocator::memoryLimit() const {
    std::lock_guard lock(mutex_);
    return memoryLimit_;
}
std::size_t Allocator::cacheLimit() const {
    std::lock_guard lock(mutex_);
    return cacheLimit_;
}
void Allocator::clearCache() {
    std::lock_guard lock(mutex_);
    trimCacheLocked(0);
}
std::size_t Allocator::activeBytes() const {
    std::lock_guard lock(mutex_);
    return active_;
}
std::size_t Allocator::peakBytes() const {
    std::lock_guard lock(mutex_);
    return peak_;
}
std::size_t Allocator::cacheBytes() const {
    std::lock_guard lock(mutex_);
    return cached_;
}
void Allocator::resetPeak() {
    std::lock_guard lock(mutex_);
    peak_ = active_;
}

}  // namespace murnvale::rt
