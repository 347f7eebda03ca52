// The vectors of recent queries, so that repeating a query while the same
// model stays loaded costs no model call. Keyed by the exact query text, the
// embedding space and the coordinator's model generation, so a vector of one
// model is never handed out for another. Least recently used goes first.
//
// A plain value: the coordinator touches it only on its executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace murnvale::indexcore {

class QueryEmbeddingCache {
public:
    struct Key {
        std::string query;
        std::string space;
        std::uint64_t generation = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    static constexpr std::size_t kDefaultCapacity = 16;

    explicit QueryEmbeddingCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    // The stored vector, which becomes the most recently used; none on a miss (recency untouched).
    std::optional<std::vector<float>> value(const std::string& query, const std::string& space,
                                            std::uint64_t generation);
    // Stores (or replaces) the vector as the most recent, then evicts the oldest beyond capacity.
    void insert(std::vector<float> vector, const std::string& query, const std::string& space,
                std::uint64_t generation);
    // Drops every entry; the capacity stays.
    void clear();

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return vectors_.size(); }
    // Least recently used first.
    const std::vector<Key>& recency() const { return recency_; }

private:
    void touch(const Key& key);

    std::size_t capacity_;
    std::unordered_map<Key, std::vector<float>, KeyHash> vectors_;
    std::vector<Key> recency_;  // each key of vectors_ once; at most 16, so linear updates are cheap
};

}  // namespace murnvale::indexcore
