// The in-memory title and vector scans behind the work searches.
#include "WorkSearchCache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <queue>
#include <stdexcept>
#include <thread>
#include <utility>

#include <openssl/crypto.h>
#include <unicode/unistr.h>

#include "CacheRows.h"
#include "Internal.h"
#include "VectorCache.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::storage {

namespace {

bool locatorDecodes(const void* data, int size) {
    try {
        (void)json::decode<Locator>(std::string_view(static_cast<const char*>(data), size > 0 ? size : 0));
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string caseFolded(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.foldCase();
    std::string out;
    u.toUTF8String(out);
    return out;
}

WorkSearchCache::WorkSearchCache(unsigned threads)
    : threads_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())),
      automatic_(threads == 0),
      items_(std::make_shared<Items>()),
      vectors_(std::make_shared<Vectors>()) {}

WorkSearchCache::Items::~Items() {
    for (Item& i : items) {
        wipeText(i.id);
        wipeText(i.folded);
        wipeText(i.firstChunk);
        wipeText(i.firstText);
        wipeText(i.firstLocator);
    }
}

WorkSearchCache::Vectors::~Vectors() { wipeCacheRows(entries, filters); }

WorkSearchCache::Items& WorkSearchCache::ownItems() {
    return ownVersion(items_, [](const Items& items) { return std::make_shared<Items>(items); });
}

WorkSearchCache::Vectors& WorkSearchCache::ownVectors() {
    return ownVersion(vectors_, [](const Vectors& vectors) {
        // The rows' texts are copied; the matrix's rows are shared and new ones appended apart.
        auto copy = std::make_shared<Vectors>();
        copy->entries = vectors.entries;
        copy->filters = vectors.filters;
        copy->malformed = vectors.malformed;
        copy->matrix.shareRowsOf(vectors.matrix);
        return copy;
    });
}

WorkSearchCache::~WorkSearchCache() { clear(); }

void WorkSearchCache::clearVectors() {
    // A search that holds the old rows keeps them until it is done; they are wiped then.
    vectors_ = std::make_shared<Vectors>();
    dead_ = 0;
    vectorsValid_ = false;
    space_.clear();
}

void WorkSearchCache::clear() {
    stamps_.reset();
    clearItems();
}

void WorkSearchCache::clearItems() {
    clearVectors();
    std::vector<CloudWorkSource>().swap(storedSources_);
    sourcesValid_ = false;
    items_ = std::make_shared<Items>();
    std::set<std::string>().swap(touched_);
    std::unordered_map<std::string, std::uint32_t>().swap(itemIndex_);
    itemsValid_ = false;
}

std::size_t WorkSearchCache::bytes() const {
    auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; };
    const Vectors& vectors = *vectors_;
    const Items& items = *items_;
    std::size_t n = vectors.matrix.bytes() + vectors.entries.capacity() * sizeof(Entry) +
                    vectors.filters.capacity() * sizeof(RowFilter) + items.items.capacity() * sizeof(Item);
    for (const Entry& e : vectors.entries) n += heap(e.chunkID) + heap(e.text) + heap(e.locator);
    for (const Item& i : items.items)
        n += heap(i.id) + heap(i.folded) + heap(i.firstChunk) + heap(i.firstText) + heap(i.firstLocator);
    // The fields each item's results are built from.
    for (const Item& i : items.items)
        if (i.fields) {
            const WorkItemFields& f = *i.fields;
            n += sizeof(WorkItemFields) + heap(f.title) + heap(f.collectionID) + heap(f.version);
            for (const auto* s : {&f.author, &f.threadID, &f.originalURL})
                if (*s) n += heap(**s);
        }
    for (const std::string& id : items.cachedAssets) n += sizeof(std::string) + sizeof(void*) * 2 + heap(id);
    // The id index: one node per item with a copy of the id.
    for (const auto& [id, index] : itemIndex_) n += sizeof(void*) * 2 + sizeof(std::string) + 8 + heap(id);
    if (!itemIndex_.empty()) n += itemIndex_.bucket_count() * sizeof(void*);
    for (const std::string& s : items.sources) n += sizeof(std::string) + heap(s);
    return n;
}

WorkSearchCache::Stamp WorkSearchCache::stampOf(IndexConnection& db) { return stamps_.read(db.db_); }

std::vector<CloudWorkSource> WorkSearchCache::sources(IndexConnection& db) {
    // Kept apart from the items, so that the background passes, which ask for the
    // sources after every write, never pay for rebuilding the item list.
    const Stamp stamp = stampOf(db);
    if (!sourcesValid_ || sourcesStamp_ != stamp) {
        sourcesValid_ = false;
        storedSources_ = storedWorkSources(db);
        sourcesStamp_ = stamp;
        sourcesValid_ = true;
    }
    return storedSources_;
}

// The row that stands for each item in a title search, as the title SQL picks it.
constexpr const char* kItemRows =
    "SELECT i.id,i.source_id,i.payload,c.id,c.locator,c.text FROM work_items i JOIN work_chunks c ON c.id=(SELECT id "
    "FROM work_chunks WHERE item_id=i.id ORDER BY id LIMIT 1)";
// The rows of the vector matrix, as appendRow() reads them.
constexpr const char* kVectorRows =
    "SELECT c.id,c.item_id,c.vector,c.locator,c.text FROM work_chunks c JOIN work_items i ON i.id=c.item_id WHERE "
    "c.space=? AND c.vector IS NOT NULL";

WorkSearchCache::Item WorkSearchCache::readItem(Statement& s) {
    Item item;
    item.id = s.text(0);
    const std::string source = s.text(1);
    const auto& known = items_->sources;
    const auto found = std::find(known.begin(), known.end(), source);
    item.source = static_cast<std::uint32_t>(found - known.begin());
    if (found == known.end()) ownItems().sources.push_back(source);
    item.firstChunk = s.text(3);
    item.firstLocator = s.text(4);
    item.firstText = s.text(5);
    item.bad = false;
    item.modality = static_cast<std::uint8_t>(Modality::other);
    try {
        const auto decoded = json::decode<CloudWorkItem>(s.blob(2).view());
        item.folded = caseFolded(decoded.title);
        // Decoded once here, not for every result: the payload holds every chunk's text.
        item.fields = std::shared_ptr<WorkItemFields>(new WorkItemFields(decoded), [](WorkItemFields* f) {
            f->wipe();
            delete f;
        });
        item.modality = static_cast<std::uint8_t>(item.fields->modality);
    } catch (...) {
        item.bad = true;
    }
    if (!locatorDecodes(sqlite3_column_blob(s.handle(), 4), sqlite3_column_bytes(s.handle(), 4))) item.bad = true;
    return item;
}

void WorkSearchCache::ensureItems(IndexConnection& db) {
    const Stamp stamp = stampOf(db);
    if (itemsValid_ && itemsStamp_ == stamp) return;
    clearItems();
    ++rebuilds_;
    try {
        {
            Statement s = db.statement("SELECT item_id FROM work_asset_data");
            while (s.step()) items_->cachedAssets.insert(s.text(0));
        }
        Statement s = db.statement(std::string(kItemRows) + " ORDER BY i.id");
        while (s.step()) {
            Item item = readItem(s);
            itemIndex_.emplace(item.id, static_cast<std::uint32_t>(items_->items.size()));
            items_->items.push_back(std::move(item));
        }
    } catch (...) {
        clearItems();
        throw;
    }
    itemsStamp_ = stamp;
    itemsValid_ = true;
}

void WorkSearchCache::ensureVectors(IndexConnection& db, const std::string& space) {
    ensureItems(db);
    if (vectorsValid_ && space_ == space && vectorsStamp_ == itemsStamp_) return;
    clearVectors();
    ++rebuilds_;
    Vectors& fresh = *vectors_;
    loadCacheRows(
        db.statement(kVectorRows, {space}), fresh.matrix, fresh.entries, fresh.filters,
        [&](Statement& s) { appendRow(s); }, [&] { clearVectors(); });
    // The statements above changed nothing, so the items' stamp still holds.
    space_ = space;
    vectorsStamp_ = itemsStamp_;
    vectorsValid_ = true;
}

void WorkSearchCache::appendRow(Statement& s) {
    // Columns: the chunk id, the item id, the vector, the locator, the text.
    Entry e;
    e.chunkID = s.text(0);
    const auto item = itemIndex_.find(s.text(1));
    e.item = item == itemIndex_.end() ? UINT32_MAX : item->second;
    e.bad = !locatorDecodes(sqlite3_column_blob(s.handle(), 3), sqlite3_column_bytes(s.handle(), 3));
    e.locator = s.text(3);
    e.text = s.text(4);
    Vectors& vectors = ownVectors();
    reserveOneMore(vectors.entries);
    reserveOneMore(vectors.filters);
    const auto kind = vectors.matrix.appendBlob(sqlite3_column_blob(s.handle(), 2), sqlite3_column_bytes(s.handle(), 2));
    if (kind == ScanMatrix::wrongLength) vectors.malformed = true;
    RowFilter f{UINT32_MAX, 0, e.bad || kind != ScanMatrix::wellFormed, e.bad};
    if (e.item != UINT32_MAX) {
        const Item& item = items_->items[e.item];
        f.source = item.source;
        f.modality = item.modality;
        f.bad = f.bad || item.bad;
    }
    vectors.entries.push_back(std::move(e));
    vectors.filters.push_back(f);
}

std::vector<char> WorkSearchCache::searchedSources(const Items& items, const Sources& searched) {
    std::vector<char> out(items.sources.size());
    for (std::size_t i = 0; i < items.sources.size(); ++i) out[i] = searched.count(items.sources[i]) ? 1 : 0;
    return out;
}

std::shared_ptr<const WorkSearchCache::Items> WorkSearchCache::currentItems(IndexConnection& db) {
    ensureItems(db);
    return items_;
}

std::shared_ptr<const WorkSearchCache::Vectors> WorkSearchCache::currentVectors(IndexConnection& db,
                                                                               const std::string& space) {
    ensureVectors(db, space);
    return vectors_;
}

std::optional<std::vector<SearchResult>> WorkSearchCache::titles(IndexConnection& db, const std::string& foldedNeedle,
                                                                 const Sources& searched,
                                                                 std::optional<Modality> modality, std::size_t limit) {
    const std::shared_ptr<const Items> items = currentItems(db);
    return titles(*items, foldedNeedle, searched, modality, limit);
}

std::optional<std::vector<SearchResult>> WorkSearchCache::titles(const Items& items, const std::string& foldedNeedle,
                                                                 const Sources& searched,
                                                                 std::optional<Modality> modality, std::size_t limit) {
    const std::vector<char> take = searchedSources(items, searched);
    std::vector<SearchResult> out;
    for (const Item& item : items.items) {
        if (out.size() == limit) break;
        if (!take[item.source]) continue;
        // The SQL decodes every row of a searched source before it tests anything else.
        if (item.bad) return std::nullopt;
        if (modality && static_cast<std::uint8_t>(*modality) != item.modality) continue;
        if (item.folded.find(foldedNeedle) == std::string::npos) continue;
        out.push_back(workResultOf(searched.at(items.sources[item.source]), *item.fields, item.id, item.firstChunk,
                                   item.firstText, item.firstLocator, MatchKind::title, 0,
                                   items.cachedAssets.count(item.id) > 0));
    }
    return out;
}

std::optional<std::vector<SearchResult>> WorkSearchCache::nearest(
    IndexConnection& db, const std::vector<float>& query, const std::string& space, const Sources& searched,
    std::optional<Modality> modality, std::size_t limit) {
    const std::shared_ptr<const Vectors> vectors = currentVectors(db, space);
    return nearest(*items_, *vectors, threads_, automatic_, query, searched, modality, limit);
}

std::optional<std::vector<SearchResult>> WorkSearchCache::nearest(const Items& items, const Vectors& vectors,
                                                                  unsigned threads, bool automatic,
                                                                  const std::vector<float>& query,
                                                                  const Sources& searched,
                                                                  std::optional<Modality> modality, std::size_t limit) {
    const auto& entries = vectors.entries;
    const auto& filters = vectors.filters;
    const ScanMatrix& matrix = vectors.matrix;
    // The SQL computes the distance of every vector of the space, and the extension refuses one of another length.
    if (vectors.malformed) throwCode(SQLITE_ERROR);
    const std::vector<char> take = searchedSources(items, searched);
    const float* q = query.data();
    const std::size_t n = entries.size();
    std::vector<std::uint8_t> group(n, ScanMatrix::skip);
    std::size_t wanted = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const RowFilter& f = filters[i];
        if (!f.skipped && f.source != UINT32_MAX && take[f.source] &&
            (!modality || static_cast<std::uint8_t>(*modality) == f.modality)) {
            group[i] = 0;
            ++wanted;
        }
    }
    const std::vector<ScanMatrix::Candidate> candidates =
        matrix.candidates(q, group.data(), 1, limit, scanThreads(threads, automatic, wanted));
    struct Hit {
        std::string chunkID;
        double distance;
        std::uint32_t row;
    };
    // Exact distances a batch at a time, nearest bound first, as the local
    // search reads its candidates: once the limit-th exact distance so far is
    // below the next bound, no row left can make the list.
    constexpr std::size_t kBatch = 64;
    std::vector<Hit> hits;
    std::priority_queue<double> nearest;  // the limit smallest exact distances so far
    std::vector<std::uint32_t> rows;
    for (std::size_t next = 0; next < candidates.size();) {
        if (nearest.size() == limit && candidates[next].lower > nearest.top() + 1e-12) break;
        rows.clear();
        for (; next < candidates.size() && rows.size() < kBatch; ++next) rows.push_back(candidates[next].row);
        const std::vector<float> distances = matrix.exactDistances(q, rows);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const double d = distances[k];
            hits.push_back({entries[rows[k]].chunkID, d, rows[k]});
            if (nearest.size() < limit) {
                nearest.push(d);
            } else if (d < nearest.top()) {
                nearest.pop();
                nearest.push(d);
            }
        }
    }
    auto before = [](const Hit& a, const Hit& b) {
        if (a.distance != b.distance) return a.distance < b.distance;
        return a.chunkID < b.chunkID;
    };
    std::sort(hits.begin(), hits.end(), before);
    if (hits.size() > limit) hits.resize(limit);

    // Rows the SQL would decode before it stops: every row of a searched source up to
    // the last kept one (all of them when fewer than `limit` are kept).
    for (std::size_t i = 0; i < n; ++i) {
        const RowFilter& f = filters[i];
        if (!f.bad || f.source == UINT32_MAX || !take[f.source]) continue;
        if (matrix.kind(i) == ScanMatrix::degenerate) continue;  // no distance: never read
        const Entry& e = entries[i];
        const Hit h{e.chunkID, static_cast<double>(extensionCosineDistance(q, matrix.row(i), EmbeddingProfile::dimension)),
                    static_cast<std::uint32_t>(i)};
        if (hits.size() < limit || !before(hits.back(), h)) return std::nullopt;
    }

    std::vector<SearchResult> out;
    out.reserve(hits.size());
    for (const Hit& h : hits) {
        const Entry& e = entries[h.row];
        const Item& item = items.items[e.item];
        SearchResult r = workResultOf(searched.at(items.sources[item.source]), *item.fields, item.id, e.chunkID,
                                      e.text, e.locator, MatchKind::content, 1 - h.distance,
                                      items.cachedAssets.count(item.id) > 0);
        r.semanticScore = r.score;
        out.push_back(std::move(r));
    }
    return out;
}

void WorkSearchCache::unaffected(const MirroredWrite& write) {
    if (!write.before || !write.after) return;
    if (sourcesValid_ && sourcesStamp_ == *write.before) sourcesStamp_ = *write.after;
    if (itemsValid_ && itemsStamp_ == *write.before) itemsStamp_ = *write.after;
    if (vectorsValid_ && vectorsStamp_ == *write.before) vectorsStamp_ = *write.after;
}

void WorkSearchCache::sourceSaved(const MirroredWrite& write) {
    if (!write.before || !write.after) return;
    // Items and vectors read no source row; searchability is judged at query time.
    sourcesValid_ = false;
    if (itemsValid_ && itemsStamp_ == *write.before) itemsStamp_ = *write.after;
    if (vectorsValid_ && vectorsStamp_ == *write.before) vectorsStamp_ = *write.after;
}

void WorkSearchCache::embeddingSaved(IndexConnection& db, const MirroredWrite& write, const std::string& chunkID) {
    if (!write.before || !write.after) return;
    // A vector is nothing the sources or the item list hold.
    if (sourcesValid_ && sourcesStamp_ == *write.before) sourcesStamp_ = *write.after;
    if (!itemsValid_ || itemsStamp_ != *write.before) return;
    itemsStamp_ = *write.after;
    if (!vectorsValid_ || vectorsStamp_ != *write.before) return;
    vectorsValid_ = false;  // until the row is in place
    for (std::size_t i = 0; i < vectors_->entries.size(); ++i) {
        const Entry& current = vectors_->entries[i];
        if (current.dead || current.chunkID != chunkID) continue;
        // The one row that made every search fail may be gone: read them all again.
        if (vectors_->matrix.kind(i) == ScanMatrix::wrongLength) return;
        Vectors& vectors = ownVectors();
        Entry& e = vectors.entries[i];
        e.dead = true;
        vectors.filters[i].skipped = true;
        vectors.filters[i].bad = false;
        wipeText(e.text);
        ++dead_;
    }
    Statement s = db.statement(std::string(kVectorRows) + " AND c.id=?", {space_, chunkID});
    if (s.step()) {
        appendRow(s);
    }
    vectorsStamp_ = *write.after;
    // Past this share of replaced rows the next search reads the matrix again, compacted.
    vectorsValid_ = !(dead_ > 4096 && dead_ * 4 > vectors_->entries.size());
}

void WorkSearchCache::itemTouched(const std::string& id) { touched_.insert(id); }

void WorkSearchCache::itemsChanged(IndexConnection& db, const MirroredWrite& write) {
    std::set<std::string> touched;
    touched.swap(touched_);
    if (!write.before || !write.after) return;
    sourcesValid_ = false;  // a commit also saves its source
    if (!itemsValid_ || itemsStamp_ != *write.before) return;
    // Reading most items one by one costs more than reading them all once.
    if (touched.size() > 1000 + items_->items.size() / 4) return;
    const bool vectors = vectorsValid_ && vectorsStamp_ == *write.before;
    // Until every touched item is read again, a failure leaves both to rebuild.
    itemsValid_ = false;
    vectorsValid_ = false;

    // The touched items as they are now (none when deleted), in id order like the list.
    std::vector<Item> fresh;
    for (const std::string& id : touched) {
        Statement s = db.statement(std::string(kItemRows) + " WHERE i.id=?", {id});
        if (s.step()) fresh.push_back(readItem(s));
        Statement asset = db.statement("SELECT 1 FROM work_asset_data WHERE item_id=?", {id});
        const bool cached = asset.step();
        auto& assets = ownItems().cachedAssets;
        assets.erase(id);
        if (cached) assets.insert(id);
    }
    // One merge keeps the list in id order; `moved` maps the old positions.
    std::vector<Item>& list = ownItems().items;
    std::vector<Item> merged;
    merged.reserve(list.size() + fresh.size());
    std::vector<std::uint32_t> moved(list.size(), UINT32_MAX);
    auto next = fresh.begin();
    for (std::size_t i = 0; i < list.size(); ++i) {
        for (; next != fresh.end() && next->id < list[i].id; ++next) merged.push_back(std::move(*next));
        if (touched.count(list[i].id)) {
            list[i].fields.reset();  // wiped once no pinned search holds it
            wipeText(list[i].firstText);
            continue;
        }
        moved[i] = static_cast<std::uint32_t>(merged.size());
        merged.push_back(std::move(list[i]));
    }
    for (; next != fresh.end(); ++next) merged.push_back(std::move(*next));
    list.swap(merged);
    std::unordered_map<std::string, std::uint32_t>().swap(itemIndex_);
    itemIndex_.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) itemIndex_.emplace(list[i].id, static_cast<std::uint32_t>(i));
    itemsStamp_ = *write.after;
    itemsValid_ = true;
    if (!vectors) return;

    // Rows of touched items go; whatever vectors they hold now come back in.
    Vectors& rows = ownVectors();
    for (std::size_t i = 0; i < rows.entries.size(); ++i) {
        Entry& e = rows.entries[i];
        if (e.item == UINT32_MAX) continue;
        e.item = moved[e.item];
        if (e.item != UINT32_MAX || e.dead) continue;
        if (rows.matrix.kind(i) == ScanMatrix::wrongLength) return;  // its absence may let searches succeed again
        e.dead = true;
        rows.filters[i].skipped = true;
        rows.filters[i].bad = false;
        wipeText(e.text);
        ++dead_;
    }
    for (const Item& item : fresh) {
        Statement s = db.statement(std::string(kVectorRows) + " AND c.item_id=?", {space_, item.id});
        while (s.step()) appendRow(s);
    }
    vectorsStamp_ = *write.after;
    vectorsValid_ = !(dead_ > 4096 && dead_ * 4 > vectors_->entries.size());
}

}  // namespace murnvale::storage
