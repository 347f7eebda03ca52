// The small LRU of query vectors (see QueryEmbeddingCache.h).
#include "murnvale/indexcore/QueryEmbeddingCache.h"

#include <algorithm>
#include <functional>

namespace murnvale::indexcore {

// Holds query vectors in a map and their keys in a recency list, least recently used first.
// value() and insert() move the key they use to the back through touch(), and insert() then evicts
// from the front. Both containers must hold the same keys, so each change to one needs its match
// in the other.
std::size_t QueryEmbeddingCache::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.query);
    for (std::size_t next : {std::hash<std::string>{}(key.space), std::hash<std::uint64_t>{}(key.generation)})
        h ^= next + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

void QueryEmbeddingCache::touch(const Key& key) {
    // Removing the old position keeps each key listed once; a duplicate would count against the
    // capacity and evict too early.
    std::erase(recency_, key);
    recency_.push_back(key);
}

std::optional<std::vector<float>> QueryEmbeddingCache::value(const std::string& query, const std::string& space,
                                                             std::uint64_t generation) {
    if (vectors_.empty()) return std::nullopt;
    Key key{query, space, generation};
    auto it = vectors_.find(key);
    if (it == vectors_.end()) return std::nullopt;
    touch(key);
    return it->second;
}

void QueryEmbeddingCache::insert(std::vector<float> vector, const std::string& query, const std::string& space,
                                 std::uint64_t generation) {
    if (capacity_ < 1) return;
    Key key{query, space, generation};
    vectors_.insert_or_assign(key, std::move(vector));
    touch(key);
    // With capacity 2 and the order a, b, reading a gives b, a; inserting c then drops b.
    while (recency_.size() > capacity_) {
        vectors_.erase(recency_.front());
        recency_.erase(recency_.begin());
    }
}

void QueryEmbeddingCache::clear() {
    vectors_.clear();
    recency_.clear();
}

}  // namespace murnvale::indexcore
