// The committed cloud items held decrypted in memory for the work searches:
// each item's source, modality, case-folded title and the fields its results
// show in local-id order, and one embedding space's vectors as a contiguous
// matrix (see VectorScan.h).
//
// It answers exactly what the SQL of the work searches answers, and builds
// each result from the same fields as the SQL path does. Items whose payload
// or locator does not decode are remembered; when the SQL would reach one,
// the caller falls back to the SQL, which then fails with the decoder's own
// error. Rebuilt when the connection's change counter or the file's data
// version moves, except after the writes it applies in place (a chunk's
// vector saved, a source saved, pages and snapshots committed: their items
// are read again by id); used only outside a transaction, never written to
// disk, wiped on clear().
//
// The items and the vectors are held by the searches that run on other
// threads as they were when pinned; a write while one is held changes a
// copy (the matrix's rows shared), never what such a search reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CacheStamp.h"
#include "VectorScan.h"
#include "murnvale/sharedprotocol/Records.h"
#include "IndexConnection.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale::storage {

struct WorkItemFields;

class WorkSearchCache {
public:
    explicit WorkSearchCache(unsigned threads);
    ~WorkSearchCache();

    // The searched sources by id.
    using Sources = std::map<std::string, CloudWorkSource>;

    // The stored sources, as workSources() reads them.
    std::vector<CloudWorkSource> sources(IndexConnection& db);

    // The title matches in the SQL's order; none when the SQL would meet an undecodable row.
    std::optional<std::vector<SearchResult>> titles(IndexConnection& db, const std::string& foldedNeedle,
                                                    const Sources& searched, std::optional<Modality> modality,
                                                    std::size_t limit);

    // The nearest `limit` kept chunks in the SQL's order; none when the SQL would meet an undecodable row.
    std::optional<std::vector<SearchResult>> nearest(IndexConnection& db, const std::vector<float>& query,
                                                     const std::string& space, const Sources& searched,
                                                     std::optional<Modality> modality, std::size_t limit);

    struct Items;
    struct Vectors;
    // The items, and the vectors of a space, brought up to the committed state
    // first. What they point to never changes: a later write changes a copy,
    // so a search may read them on any thread while this cache goes on.
    std::shared_ptr<const Items> currentItems(IndexConnection& db);
    std::shared_ptr<const Vectors> currentVectors(IndexConnection& db, const std::string& space);
    // The two searches over such a view; `vectors` belong to `items`.
    static std::optional<std::vector<SearchResult>> titles(const Items& items, const std::string& foldedNeedle,
                                                           const Sources& searched, std::optional<Modality> modality,
                                                           std::size_t limit);
    static std::optional<std::vector<SearchResult>> nearest(const Items& items, const Vectors& vectors,
                                                            unsigned threads, bool automatic,
                                                            const std::vector<float>& query, const Sources& searched,
                                                            std::optional<Modality> modality, std::size_t limit);
    unsigned threads() const { return threads_; }
    bool automaticThreads() const { return automatic_; }

    void clear();
    std::size_t bytes() const;

    // After a write of this connection that touched no cloud table and that
    // nothing else interleaved with: what was current stays current.
    void unaffected(const MirroredWrite& write);
    // After a committed write of a source: only the stored sources moved.
    void sourceSaved(const MirroredWrite& write);
    // After a committed write of one chunk's vector: that row is read again in place.
    void embeddingSaved(IndexConnection& db, const MirroredWrite& write, const std::string& chunkID);
    // Items a write inside a commit deletes, adds or replaces (by local id);
    // itemsChanged() then reads exactly those again, once the commit is done.
    void itemTouched(const std::string& id);
    void itemsChanged(IndexConnection& db, const MirroredWrite& write);
    // How often the items or the vectors were read from the file.
    std::size_t rebuilds() const { return rebuilds_; }

private:
    using Stamp = CacheStamp;
    Stamp stampOf(IndexConnection& db);

    struct Item {
        std::string id;
        std::shared_ptr<const WorkItemFields> fields;  // none when the payload does not decode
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
        bool bad;            // its locator does not decode
        bool dead = false;   // replaced in place since the last read
    };
    // What a query filters on, apart from the entries so that the scan reads little.
    struct RowFilter {
        std::uint32_t source;  // UINT32_MAX: a chunk of an item the item list lacks
        std::uint8_t modality;
        bool skipped;  // never a result: its locator does not decode, it has no distance, or it was replaced
        bool bad;      // a live row whose locator or item does not decode
    };

    void ensureItems(IndexConnection& db);
    void appendRow(Statement& s);
    Item readItem(Statement& s);
    void ensureVectors(IndexConnection& db, const std::string& space);
    static std::vector<char> searchedSources(const Items& items, const Sources& searched);
    void clearVectors();
    void clearItems();
    // The current items or vectors to change: a copy when a search holds them.
    Items& ownItems();
    Vectors& ownVectors();

    unsigned threads_;
    bool automatic_;

    CacheStampReader stamps_;

    bool itemsValid_ = false;
    bool sourcesValid_ = false;
    Stamp sourcesStamp_;
    std::vector<CloudWorkSource> storedSources_;
    Stamp itemsStamp_;
    std::unordered_map<std::string, std::uint32_t> itemIndex_;
    std::set<std::string> touched_;

    bool vectorsValid_ = false;
    Stamp vectorsStamp_;
    std::string space_;
    std::size_t dead_ = 0;  // rows replaced in place since the last read
    std::size_t rebuilds_ = 0;

public:
    struct Items {
        std::vector<std::string> sources;
        std::vector<Item> items;  // in local-id order
        std::unordered_set<std::string> cachedAssets;
        Items() = default;
        Items(const Items&) = default;
        ~Items();
    };
    struct Vectors {
        std::vector<Entry> entries;
        std::vector<RowFilter> filters;  // one per entry
        ScanMatrix matrix;               // one row per entry
        bool malformed = false;
        Vectors() = default;
        ~Vectors();
    };

private:
    std::shared_ptr<Items> items_;
    std::shared_ptr<Vectors> vectors_;
};

// Full case folding, as the title test applies it, as UTF-8.
std::string caseFolded(std::string_view text);

}  // namespace murnvale::storage
