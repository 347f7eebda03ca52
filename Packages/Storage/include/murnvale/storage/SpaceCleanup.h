// Dropping the data of other embedding spaces (vectors, semantic chunks,
// passes, shot stills and video indexes) once a file or a work item is
// complete in the kept one, without losing what keeps it findable by name.
#pragma once

#include <cstdint>
#include <string>

namespace murnvale::storage {

class IndexConnection;

class SpaceCleanup {
public:
    explicit SpaceCleanup(IndexConnection& connection) : c_(connection) {}

    void discardObsoleteLocalSpaces(const std::string& fileID, const std::string& keeping);
    void discardObsoleteWorkMediaSpaces(const std::string& itemID, const std::string& keeping);
    std::int64_t cleanupCompletedEmbeddingSpaces(const std::string& keeping);

private:
    IndexConnection& c_;
};

}  // namespace murnvale::storage
