// The in-memory vector scan behind IndexDatabase::semantic.
#include "VectorCache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include <openssl/crypto.h>

#include "CacheRows.h"
#include "Internal.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::storage {

VectorCache::VectorCache(unsigned threads)
    : threads_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())), automatic_(threads == 0) {}

VectorCache::~VectorCache() { clear(); }

void VectorCache::clear() {
    stamps_.reset();
    wipeEntries();
    valid_ = false;
    space_.clear();
    clearNames();
}

void VectorCache::wipeEntries() {
    wipeCacheRows(entries_, filters_);
    for (File& f : entryFiles_) {
        wipeText(f.id);
        wipeText(f.path);
        wipeText(f.name);
    }
    matrix_.clear();
    std::vector<File>().swap(entryFiles_);
    std::unordered_map<std::string, std::uint32_t>().swap(fileIndex_);
    Roots().swap(roots_);
    rootIndex_.clear();
    dead_ = 0;
}

void VectorCache::clearNames() {
    for (FileName& f : files_) wipeText(f.lowered);
    for (Title& t : titles_) wipeText(t.lowered);
    std::vector<FileName>().swap(files_);
    std::vector<Title>().swap(titles_);
    Roots().swap(nameRoots_);
    nameRootIndex_.clear();
    namesValid_ = false;
}

std::size_t VectorCache::bytes() const {
    auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; };
    std::size_t n = matrix_.bytes() + entries_.capacity() * sizeof(Entry) + filters_.capacity() * sizeof(RowFilter) +
                    roots_.bytes() + nameRoots_.bytes();
    for (const Entry& e : entries_) n += heap(e.chunkID) + heap(e.text) + heap(e.locator);
    n += entryFiles_.capacity() * sizeof(File);
    for (const File& f : entryFiles_) n += heap(f.id) + heap(f.path) + heap(f.name) + heap(f.modality);
    n += files_.capacity() * sizeof(FileName) + titles_.capacity() * sizeof(Title);
    for (const FileName& f : files_) n += heap(f.lowered) + heap(f.name) + heap(f.id) + heap(f.modality) + heap(f.firstChunk);
    for (const Title& t : titles_)
        n += heap(t.lowered) + heap(t.title) + heap(t.objectID) + heap(t.fileID) + heap(t.modality) + heap(t.chunkID);
    return n;
}

VectorCache::Stamp VectorCache::stampOf(IndexDatabase& db) { return stamps_.read(db.db_); }

void VectorCache::Roots::load(IndexDatabase& db, std::map<std::string, std::uint32_t, std::less<>>& index) {
    Statement s = db.statement("SELECT r.id,d.provider FROM roots r LEFT JOIN root_details d ON d.root_id=r.id");
    while (s.step()) {
        index.emplace(s.text(0), static_cast<std::uint32_t>(ids.size()));
        ids.push_back(s.text(0));
        providers.push_back(s.optionalText(1));
    }
}

std::vector<char> VectorCache::Roots::allowed(const LocalFilter& filter) const {
    std::vector<char> out(ids.size(), 1);
    if (filter.match)
        for (std::size_t r = 0; r < ids.size(); ++r) out[r] = ids[r] == *filter.match || providers[r] == *filter.match;
    return out;
}

std::size_t VectorCache::Roots::bytes() const {
    std::size_t n = 0;
    for (const auto& id : ids) n += sizeof(std::string) + id.capacity();
    for (const auto& p : providers) n += sizeof(p) + (p ? p->capacity() : 0);
    return n;
}

void VectorCache::rebuild(IndexDatabase& db, const std::string& space) {
    wipeEntries();
    valid_ = false;
    ++rebuilds_;
    const Stamp stamp = stampOf(db);
    roots_.load(db, rootIndex_);
    auto appendRow = [&](Statement& s) {
        Entry e;
        e.chunkID = s.text(0);
        RowFilter f;
        f.modality =
            static_cast<std::uint8_t>(json::enumFromRawValue<Modality>(s.text(1)).value_or(Modality::other));
        const auto root = rootIndex_.find(s.text(2));
        f.root = root == rootIndex_.end() ? UINT32_MAX : root->second;
        f.dead = false;
        const auto [file, added] = fileIndex_.emplace(s.text(4), static_cast<std::uint32_t>(entryFiles_.size()));
        if (added) entryFiles_.push_back({s.text(4), s.text(5), s.text(6), s.text(1)});
        e.file = file->second;
        e.text = s.text(7);
        e.locator = s.text(8);
        matrix_.appendBlob(sqlite3_column_blob(s.handle(), 3), sqlite3_column_bytes(s.handle(), 3));
        entries_.push_back(std::move(e));
        filters_.push_back(f);
    };
    loadCacheRows(db.statement("SELECT c.id,f.modality,f.root_id,c.vector,f.id,f.path,f.name,c.text,c.locator FROM "
                               "chunks c JOIN files f ON f.id=c.file_id AND f.generation=c.generation WHERE c.vector "
                               "IS NOT NULL AND c.space=?",
                               {space}),
                  matrix_, entries_, filters_, appendRow, [&] { wipeEntries(); });
    space_ = space;
    stamp_ = stamp;
    valid_ = true;
}

std::vector<VectorCache::Hit> VectorCache::search(IndexDatabase& db, const std::vector<float>& query,
                                                  const std::string& space, std::optional<Modality> modality,
                                                  const LocalFilter& filter, int limit) {
    if (filter.none) return {};
    if (!valid_ || space_ != space || stampOf(db) != stamp_) rebuild(db, space);
    const std::vector<char> allowedRoot = roots_.allowed(filter);

    const float* q = query.data();
    const std::size_t n = entries_.size();
    // One pass sorts the rows a query takes into their modalities.
    std::vector<std::uint8_t> group(n, ScanMatrix::skip);
    std::size_t wanted = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const RowFilter& f = filters_[i];
        if (f.dead || (modality && static_cast<std::uint8_t>(*modality) != f.modality) || f.root == UINT32_MAX ||
            !allowedRoot[f.root])
            continue;
        // The extension refuses a stored vector of another length, and so does the query.
        if (matrix_.kind(i) == ScanMatrix::wrongLength) throwCode(SQLITE_ERROR);
        group[i] = f.modality;
        ++wanted;
    }
    const auto candidates = matrix_.candidates(q, group.data(), modality::allCases.size(),
                                               static_cast<std::size_t>(std::max(limit, 0)),
                                               scanThreads(threads_, automatic_, wanted));

    std::vector<Hit> out;
    for (Modality m : modality::allCases) {
        if (modality && *modality != m) continue;
        std::vector<Hit> hits;
        const auto& rows = candidates[static_cast<std::size_t>(m)];
        hits.reserve(rows.size());
        const std::vector<float> distances = matrix_.exactDistances(q, rows);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            if (std::isnan(distances[k])) continue;
            hits.push_back({entries_[rows[k]].chunkID, static_cast<double>(distances[k]), rows[k]});
        }
        std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
            if (a.distance != b.distance) return a.distance < b.distance;
            return a.chunkID < b.chunkID;
        });
        if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(limit);
        for (Hit& h : hits) out.push_back(std::move(h));
    }
    return out;
}

SearchResult VectorCache::result(const Hit& hit, MatchKind match) const {
    const Entry& e = entries_.at(hit.row);
    const File& f = entryFiles_.at(e.file);
    SearchResult r;
    r.id = e.chunkID;
    r.fileID = f.id;
    r.path = f.path;
    r.locator = json::decode<Locator>(e.locator);
    r.name = r.locator.title ? *r.locator.title : f.name;
    r.modality = json::enumFromRawValue<Modality>(f.modality).value_or(Modality::other);
    r.excerpt = excerptOf(e.text, 1600);
    r.score = 1.0 - hit.distance;
    r.matched(match);
    // Every file's root exists (the rows cascade), so the SQL's source is always there.
    if (const std::uint32_t root = filters_.at(hit.row).root; root != UINT32_MAX) {
        WorkResultSource source(roots_.ids[root], roots_.providers[root].value_or(""), false);
        source.originalURL = r.locator.originalURL;
        r.source = std::move(source);
    }
    return r;
}

}  // namespace murnvale::storage

namespace murnvale::storage {

namespace {

// SQLite's lower(): only A to Z fold.
std::string asciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

template <class Name>
bool nameOrder(const Name& a, const Name& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
}

template <class Title>
bool titleOrder(const Title& a, const Title& b) {
    if (a.title != b.title) return a.title < b.title;
    if (a.objectID != b.objectID) return a.objectID < b.objectID;
    return a.fileID < b.fileID;
}

// Beyond this share of dead rows the next search rebuilds, which compacts the matrix.
constexpr std::size_t kDeadRowsBeforeRebuild = 4096;

}  // namespace

void VectorCache::rebuildNames(IndexDatabase& db) {
    clearNames();
    ++rebuilds_;
    const Stamp stamp = stampOf(db);
    nameRoots_.load(db, nameRootIndex_);
    auto rootOf = [&](const std::string& id) {
        auto found = nameRootIndex_.find(id);
        return found == nameRootIndex_.end() ? UINT32_MAX : found->second;
    };
    try {
        {
            Statement s = db.statement(
                "SELECT f.name,f.id,f.modality,f.root_id,(SELECT min(id) FROM chunks WHERE file_id=f.id AND "
                "generation=f.generation) FROM files f");
            while (s.step()) {
                if (s.isNull(4)) continue;  // a file without a current chunk is never found by name
                FileName f{asciiLower(s.text(0)), s.text(0), s.text(1), s.text(2), s.text(4), rootOf(s.text(3))};
                files_.push_back(std::move(f));
            }
        }
        {
            Statement s = db.statement(
                "SELECT o.title,o.object_id,o.file_id,f.modality,c.id,f.root_id FROM file_objects o JOIN files f ON "
                "f.id=o.file_id JOIN chunks c ON c.id=o.chunk_id");
            while (s.step()) {
                Title t{asciiLower(s.text(0)), s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), rootOf(s.text(5))};
                titles_.push_back(std::move(t));
            }
        }
    } catch (...) {
        clearNames();
        throw;
    }
    std::sort(files_.begin(), files_.end(), nameOrder<FileName>);
    std::sort(titles_.begin(), titles_.end(), titleOrder<Title>);
    namesStamp_ = stamp;
    namesValid_ = true;
}

NameMatches VectorCache::names(IndexDatabase& db, const std::string& query, std::optional<Modality> modality,
                               const LocalFilter& filter, int limit) {
    NameMatches out;
    if (filter.none) return out;
    if (!namesValid_ || stampOf(db) != namesStamp_) rebuildNames(db);
    const std::vector<char> allowed = nameRoots_.allowed(filter);
    const std::string needle = asciiLower(query);
    const std::string wantedModality = modality ? std::string(json::rawValue(*modality)) : std::string();
    auto keep = [&](std::uint32_t root, const std::string& m, const std::string& lowered) {
        return root != UINT32_MAX && allowed[root] && (!modality || m == wantedModality) &&
               lowered.find(needle) != std::string::npos;
    };
    for (const FileName& f : files_) {
        if (out.byName.size() == static_cast<std::size_t>(limit)) break;
        if (keep(f.root, f.modality, f.lowered)) out.byName.push_back(f.firstChunk);
    }
    for (const Title& t : titles_) {
        if (out.byTitle.size() == static_cast<std::size_t>(limit)) break;
        if (keep(t.root, t.modality, t.lowered)) out.byTitle.push_back(t.chunkID);
    }
    return out;
}

// --- in-place updates ----------------------------------------------------------

bool VectorCache::vectorsCurrent(const MirroredWrite& write) const {
    return valid_ && write.before && write.after && stamp_ == *write.before;
}

bool VectorCache::namesCurrent(const MirroredWrite& write) const {
    return namesValid_ && write.before && write.after && namesStamp_ == *write.before;
}

std::uint32_t VectorCache::fileEntry(const FileRow& file) {
    const auto [found, added] = fileIndex_.emplace(file.id, static_cast<std::uint32_t>(entryFiles_.size()));
    if (added) entryFiles_.push_back({file.id, file.path, file.name, file.modality});
    else entryFiles_[found->second] = {file.id, file.path, file.name, file.modality};
    return found->second;
}

void VectorCache::killRows(std::uint32_t file, const std::string* chunkID) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (filters_[i].dead || e.file != file || (chunkID && e.chunkID != *chunkID)) continue;
        filters_[i].dead = true;
        wipeText(e.text);
        std::string().swap(e.text);
        ++dead_;
    }
}

void VectorCache::addRow(std::uint32_t file, std::uint32_t root, std::uint8_t modality, const NewChunk& chunk) {
    Entry e;
    e.chunkID = chunk.id;
    e.text = chunk.text;
    e.locator = chunk.locator;
    e.file = file;
    reserveOneMore(entries_);
    reserveOneMore(filters_);
    matrix_.append(*chunk.vector);
    entries_.push_back(std::move(e));
    filters_.push_back({root, modality, false});
}

void VectorCache::insertName(FileName name) {
    files_.insert(std::upper_bound(files_.begin(), files_.end(), name, nameOrder<FileName>), std::move(name));
}

void VectorCache::eraseName(const std::string& fileID) {
    std::erase_if(files_, [&](const FileName& f) { return f.id == fileID; });
}

void VectorCache::filePublished(const MirroredWrite& write, const FileRow& file, const std::vector<NewChunk>& chunks,
                                const std::vector<NewTitle>& titles) {
    const std::uint8_t modality =
        static_cast<std::uint8_t>(json::enumFromRawValue<Modality>(file.modality).value_or(Modality::other));
    if (vectorsCurrent(write)) {
        const auto root = rootIndex_.find(file.root);
        if (root == rootIndex_.end()) {
            valid_ = false;  // a root this cache has not seen: rebuild
        } else {
            if (auto found = fileIndex_.find(file.id); found != fileIndex_.end()) killRows(found->second, nullptr);
            bool any = false;
            for (const NewChunk& c : chunks) any = any || (c.vector && c.space == space_);
            if (any || fileIndex_.count(file.id)) {
                const std::uint32_t f = fileEntry(file);
                for (const NewChunk& c : chunks)
                    if (c.vector && c.space == space_) addRow(f, root->second, modality, c);
            }
            stamp_ = *write.after;
            if (dead_ > kDeadRowsBeforeRebuild && dead_ * 4 > entries_.size()) valid_ = false;
        }
    }
    if (namesCurrent(write)) {
        const auto root = nameRootIndex_.find(file.root);
        if (root == nameRootIndex_.end()) {
            namesValid_ = false;
            return;
        }
        eraseName(file.id);
        if (!chunks.empty()) {
            std::string first = chunks.front().id;
            for (const NewChunk& c : chunks) first = std::min(first, c.id);
            insertName({asciiLower(file.name), file.name, file.id, file.modality, first, root->second});
        }
        std::erase_if(titles_, [&](const Title& t) { return t.fileID == file.id; });
        std::vector<std::string> seen;  // the first title of an object wins, as the insert does
        for (const NewTitle& t : titles) {
            if (std::find(seen.begin(), seen.end(), t.objectID) != seen.end()) continue;
            seen.push_back(t.objectID);
            Title title{asciiLower(t.title), t.title, t.objectID, file.id, file.modality, t.chunkID, root->second};
            titles_.insert(std::upper_bound(titles_.begin(), titles_.end(), title, titleOrder<Title>),
                           std::move(title));
        }
        namesStamp_ = *write.after;
    }
}

void VectorCache::chunkAppended(const MirroredWrite& write, const FileRow& file, const NewChunk& chunk) {
    const std::uint8_t modality =
        static_cast<std::uint8_t>(json::enumFromRawValue<Modality>(file.modality).value_or(Modality::other));
    if (vectorsCurrent(write)) {
        const auto root = rootIndex_.find(file.root);
        if (root == rootIndex_.end()) {
            valid_ = false;
        } else {
            if (auto found = fileIndex_.find(file.id); found != fileIndex_.end()) killRows(found->second, &chunk.id);
            if (chunk.vector && chunk.space == space_) addRow(fileEntry(file), root->second, modality, chunk);
            stamp_ = *write.after;
            if (dead_ > kDeadRowsBeforeRebuild && dead_ * 4 > entries_.size()) valid_ = false;
        }
    }
    if (namesCurrent(write)) {
        const auto found = std::find_if(files_.begin(), files_.end(), [&](const FileName& f) { return f.id == file.id; });
        if (found != files_.end()) {
            found->firstChunk = std::min(found->firstChunk, chunk.id);
        } else {
            const auto root = nameRootIndex_.find(file.root);
            if (root == nameRootIndex_.end()) {
                namesValid_ = false;
                return;
            }
            // Without a chunk of its generation the file was not listed; this one is now its first.
            insertName({asciiLower(file.name), file.name, file.id, file.modality, chunk.id, root->second});
        }
        namesStamp_ = *write.after;
    }
}

void VectorCache::fileTouched(const MirroredWrite& write, const std::string& fileID, const std::string& path,
                              const std::string& name) {
    if (vectorsCurrent(write)) {
        if (auto found = fileIndex_.find(fileID); found != fileIndex_.end()) {
            entryFiles_[found->second].path = path;
            entryFiles_[found->second].name = name;
        }
        stamp_ = *write.after;
    }
    if (namesCurrent(write)) {
        // A rescan touches every file under its unchanged name: found by the sort order, not by a walk of the list.
        FileName probe;
        probe.name = name;
        probe.id = fileID;
        const auto same = std::lower_bound(files_.begin(), files_.end(), probe, nameOrder<FileName>);
        const bool unchanged = same != files_.end() && same->id == fileID && same->name == name;
        const auto found = unchanged ? files_.end() : std::find_if(files_.begin(), files_.end(), [&](const FileName& f) {
            return f.id == fileID;
        });
        if (found != files_.end() && found->name != name) {
            FileName moved = std::move(*found);
            files_.erase(found);
            moved.name = name;
            moved.lowered = asciiLower(name);
            insertName(std::move(moved));
        }
        namesStamp_ = *write.after;
    }
}

void VectorCache::unaffected(const MirroredWrite& write) {
    if (vectorsCurrent(write)) stamp_ = *write.after;
    if (namesCurrent(write)) namesStamp_ = *write.after;
}

void VectorCache::passCompleted(const MirroredWrite& write, const std::string& fileID, const std::string& keeping) {
    // Completing a pass drops the file's rows of other spaces and may give a
    // file left without chunks a metadata chunk; rows of `keeping` stay.
    if (vectorsCurrent(write) && space_ == keeping) stamp_ = *write.after;
    if (namesCurrent(write)) {
        const auto found = std::find_if(files_.begin(), files_.end(), [&](const FileName& f) { return f.id == fileID; });
        // Only a first chunk that is a semantic one of another space can be gone now.
        const bool kept = found != files_.end() && (found->firstChunk.find(":s:") == std::string::npos ||
                                                    found->firstChunk.find(":s:" + keeping + ":") != std::string::npos);
        if (kept) namesStamp_ = *write.after;
    }
}

}  // namespace murnvale::storage
