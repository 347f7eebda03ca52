// The committed vectors of one embedding space, decrypted in memory as one
// contiguous matrix, so that a vector search scans memory instead of asking
// SQLite to decrypt and compare every row.
//
// It answers exactly what the SQL of the vector search answers: a fast
// approximate scan picks the candidates with a safe margin, and the finalists
// are rescored with the extension's own arithmetic, so scores and tie order
// match. It is rebuilt when the connection's change counter or the file's data
// version moves, is used only outside a transaction (committed state), never
// touches the disk, and is wiped on clear().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::storage {

// A search's local source filter: no local result, one root or provider, or all.
struct LocalFilter {
    bool none = false;
    std::optional<std::string> match;

    std::string condition() const;
    void appendValues(SqlValues& values) const;
};

LocalFilter localSourceFilter(const std::optional<std::string>& filter,
                              const std::optional<std::vector<std::string>>& filters);

// The cosine distance exactly as vec_distance_cosine computes it for float vectors.
float extensionCosineDistance(const float* a, const float* b, std::size_t n);

class VectorCache {
public:
    explicit VectorCache(unsigned threads);
    ~VectorCache();

    struct Hit {
        std::string chunkID;
        double distance;
    };

    // Per modality (in modality order) its best `limit` rows by (distance, chunk id).
    std::vector<Hit> search(IndexDatabase& db, const std::vector<float>& query, const std::string& space,
                            std::optional<Modality> modality, const LocalFilter& filter, int limit);

    void clear();
    std::size_t bytes() const;

private:
    struct Entry {
        std::string chunkID;
        std::uint32_t root;
        std::uint8_t modality;
        // 0: a well-formed vector; 1: a blob of the wrong length; 2: zero or non-finite values.
        std::uint8_t kind;
        float squaredNorm;  // summed in the extension's order
    };

    void rebuild(IndexDatabase& db, const std::string& space);
    bool current(IndexDatabase& db, const std::string& space);

    unsigned threads_;
    bool automatic_;
    bool valid_ = false;
    std::string space_;
    std::int64_t totalChanges_ = -1;
    std::int64_t dataVersion_ = -1;
    std::vector<Entry> entries_;
    std::vector<std::string> roots_;
    std::vector<std::optional<std::string>> providers_;
    float* matrix_ = nullptr;
    std::size_t matrixBytes_ = 0;
};

}  // namespace murnvale::storage
