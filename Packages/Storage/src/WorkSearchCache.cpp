// The in-memory title and vector scans behind the work searches.
#include "WorkSearchCache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include <openssl/crypto.h>
#include <unicode/unistr.h>

#include "Internal.h"
#include "VectorCache.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::storage {

namespace {

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// The modality a work result gets: the attachment's name, else the title of a file item.
Modality resultModality(const CloudWorkItem& item) {
    const std::string name = item.asset                              ? item.asset->filename
                             : item.kind == WorkContentKind::file ? item.title
                                                                  : std::string();
    return name.empty() ? Modality::other : modality::classify(pathExtension(name));
}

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
    : threads_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())), automatic_(threads == 0) {}

WorkSearchCache::~WorkSearchCache() { clear(); }

void WorkSearchCache::clearVectors() {
    releaseMatrix(matrix_, matrixBytes_);
    matrix_ = nullptr;
    matrixBytes_ = 0;
    for (Entry& e : entries_) {
        wipe(e.chunkID);
        wipe(e.text);
        wipe(e.locator);
    }
    std::vector<Entry>().swap(entries_);
    vectorsValid_ = false;
    malformed_ = false;
    space_.clear();
}

void WorkSearchCache::clear() {
    stamps_.reset();
    clearItems();
}

void WorkSearchCache::clearItems() {
    clearVectors();
    for (Item& i : items_) {
        wipe(i.id);
        wipe(i.folded);
        wipe(i.firstChunk);
        wipe(i.payload);
        wipe(i.firstText);
        wipe(i.firstLocator);
    }
    std::vector<CloudWorkSource>().swap(storedSources_);
    sourcesValid_ = false;
    std::unordered_set<std::string>().swap(cachedAssets_);
    std::vector<Item>().swap(items_);
    std::unordered_map<std::string, std::uint32_t>().swap(itemIndex_);
    std::vector<std::string>().swap(sources_);
    itemsValid_ = false;
}

std::size_t WorkSearchCache::bytes() const {
    auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; };
    std::size_t n = matrixBytes_ + entries_.capacity() * sizeof(Entry) + items_.capacity() * sizeof(Item);
    for (const Entry& e : entries_) n += heap(e.chunkID) + heap(e.text) + heap(e.locator);
    for (const Item& i : items_)
        n += heap(i.id) + heap(i.folded) + heap(i.firstChunk) + heap(i.payload) + heap(i.firstText) +
             heap(i.firstLocator);
    for (const std::string& id : cachedAssets_) n += sizeof(std::string) + sizeof(void*) * 2 + heap(id);
    // The id index: one node per item with a copy of the id.
    for (const auto& [id, index] : itemIndex_) n += sizeof(void*) * 2 + sizeof(std::string) + 8 + heap(id);
    if (!itemIndex_.empty()) n += itemIndex_.bucket_count() * sizeof(void*);
    for (const std::string& s : sources_) n += sizeof(std::string) + heap(s);
    return n;
}

WorkSearchCache::Stamp WorkSearchCache::stampOf(IndexDatabase& db) { return stamps_.read(db.db_); }

std::vector<CloudWorkSource> WorkSearchCache::sources(IndexDatabase& db) {
    // Kept apart from the items, so that the background passes, which ask for the
    // sources after every write, never pay for rebuilding the item list.
    const Stamp stamp = stampOf(db);
    if (!sourcesValid_ || sourcesStamp_ != stamp) {
        sourcesValid_ = false;
        storedSources_ = db.workSources();
        sourcesStamp_ = stamp;
        sourcesValid_ = true;
    }
    return storedSources_;
}

void WorkSearchCache::ensureItems(IndexDatabase& db) {
    const Stamp stamp = stampOf(db);
    if (itemsValid_ && itemsStamp_ == stamp) return;
    clearItems();
    try {
        {
            Statement s = db.statement("SELECT item_id FROM work_asset_data");
            while (s.step()) cachedAssets_.insert(s.text(0));
        }
        std::unordered_map<std::string, std::uint32_t> sourceIndex;
        // The row that stands for each item in a title search, as the title SQL picks it.
        Statement s = db.statement(
            "SELECT i.id,i.source_id,i.payload,c.id,c.locator,c.text FROM work_items i JOIN work_chunks c ON c.id=(SELECT "
            "id FROM work_chunks WHERE item_id=i.id ORDER BY id LIMIT 1) ORDER BY i.id");
        while (s.step()) {
            Item item;
            item.id = s.text(0);
            const std::string source = s.text(1);
            const auto [found, added] = sourceIndex.emplace(source, static_cast<std::uint32_t>(sources_.size()));
            if (added) sources_.push_back(source);
            item.source = found->second;
            item.firstChunk = s.text(3);
            item.payload = s.text(2);
            item.firstLocator = s.text(4);
            item.firstText = s.text(5);
            item.bad = false;
            item.modality = static_cast<std::uint8_t>(Modality::other);
            try {
                const auto decoded = json::decode<CloudWorkItem>(s.blob(2).view());
                item.folded = caseFolded(decoded.title);
                item.modality = static_cast<std::uint8_t>(resultModality(decoded));
            } catch (...) {
                item.bad = true;
            }
            if (!locatorDecodes(sqlite3_column_blob(s.handle(), 4), sqlite3_column_bytes(s.handle(), 4)))
                item.bad = true;
            itemIndex_.emplace(item.id, static_cast<std::uint32_t>(items_.size()));
            items_.push_back(std::move(item));
        }
    } catch (...) {
        clearItems();
        throw;
    }
    itemsStamp_ = stamp;
    itemsValid_ = true;
}

void WorkSearchCache::ensureVectors(IndexDatabase& db, const std::string& space) {
    ensureItems(db);
    if (vectorsValid_ && space_ == space && vectorsStamp_ == itemsStamp_) return;
    clearVectors();
    std::size_t capacity = 0;
    try {
        Statement s = db.statement(
            "SELECT c.id,c.item_id,c.vector,c.locator,c.text FROM work_chunks c JOIN work_items i ON i.id=c.item_id "
            "WHERE c.space=? AND c.vector IS NOT NULL",
            {space});
        while (s.step()) {
            reserveRow(matrix_, matrixBytes_, capacity, entries_.size());
            Entry e;
            e.chunkID = s.text(0);
            const auto item = itemIndex_.find(s.text(1));
            e.item = item == itemIndex_.end() ? UINT32_MAX : item->second;
            e.bad = !locatorDecodes(sqlite3_column_blob(s.handle(), 3), sqlite3_column_bytes(s.handle(), 3));
            e.locator = s.text(3);
            e.text = s.text(4);
            float* row = matrix_ + entries_.size() * kDimensions;
            e.kind = loadRow(row, s.handle(), 2, e.squaredNorm);
            if (e.kind == 1) malformed_ = true;
            entries_.push_back(std::move(e));
        }
    } catch (...) {
        clearVectors();
        throw;
    }
    // The statements above changed nothing, so the items' stamp still holds.
    space_ = space;
    vectorsStamp_ = itemsStamp_;
    vectorsValid_ = true;
}

std::vector<char> WorkSearchCache::searchedSources(const Sources& searched) const {
    std::vector<char> out(sources_.size());
    for (std::size_t i = 0; i < sources_.size(); ++i) out[i] = searched.count(sources_[i]) ? 1 : 0;
    return out;
}

std::optional<std::vector<SearchResult>> WorkSearchCache::titles(IndexDatabase& db, const std::string& foldedNeedle,
                                                                 const Sources& searched,
                                                                 std::optional<Modality> modality, std::size_t limit) {
    ensureItems(db);
    const std::vector<char> take = searchedSources(searched);
    std::vector<SearchResult> out;
    for (const Item& item : items_) {
        if (out.size() == limit) break;
        if (!take[item.source]) continue;
        // The SQL decodes every row of a searched source before it tests anything else.
        if (item.bad) return std::nullopt;
        if (modality && static_cast<std::uint8_t>(*modality) != item.modality) continue;
        if (item.folded.find(foldedNeedle) == std::string::npos) continue;
        out.push_back(workResultOf(searched.at(sources_[item.source]), item.payload, item.id, item.firstChunk,
                                   item.firstText, item.firstLocator, "标题匹配", 0, cachedAssets_.count(item.id) > 0));
    }
    return out;
}

std::optional<std::vector<SearchResult>> WorkSearchCache::nearest(
    IndexDatabase& db, const std::vector<float>& query, const std::string& space, const Sources& searched,
    std::optional<Modality> modality, std::size_t limit) {
    ensureVectors(db, space);
    // The SQL computes the distance of every vector of the space, and the extension refuses one of another length.
    if (malformed_) throwCode(SQLITE_ERROR);
    const std::vector<char> take = searchedSources(searched);
    const float* q = query.data();
    const double queryNorm = std::sqrt(static_cast<double>(sequentialSquaredNorm(q, kDimensions)));
    const std::size_t n = entries_.size();
    auto kept = [&](const Entry& e) {
        if (e.item == UINT32_MAX || !take[items_[e.item].source]) return false;
        return !modality || static_cast<std::uint8_t>(*modality) == items_[e.item].modality;
    };
    // NaN marks a row that takes no part: not kept, or without a distance.
    std::vector<double> approx(n);
    parallelRanges(n, scanThreads(threads_, automatic_, n), [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const Entry& e = entries_[i];
            if (e.kind != 0 || e.bad || !kept(e)) {
                approx[i] = std::nan("");
                continue;
            }
            approx[i] = 1.0 - fastDot(q, matrix_ + i * kDimensions) /
                                  (queryNorm * std::sqrt(static_cast<double>(e.squaredNorm)));
        }
    });

    std::vector<std::uint32_t> rows;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(approx[i])) rows.push_back(static_cast<std::uint32_t>(i));
    if (rows.size() > limit && limit > 0) {
        std::vector<double> values;
        values.reserve(rows.size());
        for (auto i : rows) values.push_back(approx[i]);
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(limit - 1), values.end());
        const double cutoff = values[limit - 1] + kCandidateMargin;
        std::erase_if(rows, [&](std::uint32_t i) { return approx[i] > cutoff; });
    }
    struct Hit {
        std::string chunkID;
        double distance;
        std::uint32_t row;
    };
    std::vector<Hit> hits;
    hits.reserve(rows.size());
    for (auto i : rows)
        hits.push_back({entries_[i].chunkID,
                        static_cast<double>(extensionCosineDistance(q, matrix_ + std::size_t(i) * kDimensions,
                                                                    kDimensions)),
                        i});
    auto before = [](const Hit& a, const Hit& b) {
        if (a.distance != b.distance) return a.distance < b.distance;
        return a.chunkID < b.chunkID;
    };
    std::sort(hits.begin(), hits.end(), before);
    if (hits.size() > limit) hits.resize(limit);

    // Rows the SQL would decode before it stops: every row of a searched source up to
    // the last kept one (all of them when fewer than `limit` are kept).
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& e = entries_[i];
        if (e.item == UINT32_MAX || !take[items_[e.item].source]) continue;
        if (!e.bad && !items_[e.item].bad) continue;
        if (e.kind == 2) continue;  // no distance: never read
        const Hit h{e.chunkID, static_cast<double>(extensionCosineDistance(q, matrix_ + i * kDimensions, kDimensions)),
                    static_cast<std::uint32_t>(i)};
        if (hits.size() < limit || !before(hits.back(), h)) return std::nullopt;
    }

    std::vector<SearchResult> out;
    out.reserve(hits.size());
    for (const Hit& h : hits) {
        const Entry& e = entries_[h.row];
        const Item& item = items_[e.item];
        SearchResult r = workResultOf(searched.at(sources_[item.source]), item.payload, item.id, e.chunkID, e.text,
                                      e.locator, "内容语义匹配", 1 - h.distance, cachedAssets_.count(item.id) > 0);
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

}  // namespace murnvale::storage
