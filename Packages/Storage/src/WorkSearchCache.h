// The committed cloud items held decrypted in memory for the work searches:
// each item's source, modality and case-folded title in local-id order, and
// one embedding space's vectors as a contiguous matrix.
//
// It answers exactly what the SQL of the work searches answers: it only picks
// the chunk ids of the results, whose rows are then read and built as the SQL
// path builds them. Items whose payload or locator does not decode are
// remembered; when the SQL would reach one, the caller falls back to the SQL,
// which then fails with the decoder's own error. Rebuilt when the connection's
// change counter or the file's data version moves, used only outside a
// transaction, never written to disk, wiped on clear().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CacheStamp.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::storage {

class WorkSearchCache {
public:
    explicit WorkSearchCache(unsigned threads);
    ~WorkSearchCache();

    // The searched sources by id.
    using Sources = std::map<std::string, CloudWorkSource>;

    // The stored sources, as workSources() reads them.
    std::vector<CloudWorkSource> sources(IndexDatabase& db);

    // The title matches in the SQL's order; none when the SQL would meet an undecodable row.
    std::optional<std::vector<SearchResult>> titles(IndexDatabase& db, const std::string& foldedNeedle,
                                                    const Sources& searched, std::optional<Modality> modality,
                                                    std::size_t limit);

    // The nearest `limit` kept chunks in the SQL's order; none when the SQL would meet an undecodable row.
    std::optional<std::vector<SearchResult>> nearest(IndexDatabase& db, const std::vector<float>& query,
                                                     const std::string& space, const Sources& searched,
                                                     std::optional<Modality> modality, std::size_t limit);

    void clear();
    std::size_t bytes() const;

    // After a write of this connection that touched no cloud table and that
    // nothing else interleaved with: what was current stays current.
    void unaffected(const MirroredWrite& write);

private:
    using Stamp = CacheStamp;
    Stamp stampOf(IndexDatabase& db);

    struct Item {
        std::string id;
        std::string payload;
        std::string firstText, firstLocator;
        std::string folded;      // the title, case-folded, as UTF-8
        std::string firstChunk;  // the chunk that stands for the item in a title search
        std::uint32_t source;
        std::uint8_t modality;
        bool bad;  // the payload or the first chunk's locator does not decode
    };
    struct Entry {
        std::string chunkID;
        std::string text, locator;
        std::uint32_t item;  // UINT32_MAX: a chunk of an item the item list lacks
        // 0: a well-formed vector; 1: a blob of the wrong length; 2: zero or non-finite values.
        std::uint8_t kind;
        bool bad;  // its locator does not decode
        float squaredNorm;
    };

    void ensureItems(IndexDatabase& db);
    void ensureVectors(IndexDatabase& db, const std::string& space);
    std::vector<char> searchedSources(const Sources& searched) const;
    void clearVectors();
    void clearItems();

    unsigned threads_;
    bool automatic_;

    CacheStampReader stamps_;

    bool itemsValid_ = false;
    bool sourcesValid_ = false;
    Stamp sourcesStamp_;
    std::vector<CloudWorkSource> storedSources_;
    std::unordered_set<std::string> cachedAssets_;
    Stamp itemsStamp_;
    std::vector<std::string> sources_;
    std::vector<Item> items_;  // in local-id order
    std::unordered_map<std::string, std::uint32_t> itemIndex_;

    bool vectorsValid_ = false;
    Stamp vectorsStamp_;
    std::string space_;
    std::vector<Entry> entries_;
    bool malformed_ = false;
    float* matrix_ = nullptr;
    std::size_t matrixBytes_ = 0;
};

// Full case folding, as the title test applies it, as UTF-8.
std::string caseFolded(std::string_view text);

}  // namespace murnvale::storage
