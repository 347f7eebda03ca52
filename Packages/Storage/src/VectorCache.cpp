// The in-memory vector scan behind LocalSearch::semantic.
#include "VectorCache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>

#include <openssl/crypto.h>

#include "CacheRows.h"
#include "CandidateReaders.h"
#include "FirstMatches.h"
#include "Internal.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::storage {

// A thread count of 0 asks for one per hardware thread and sets automatic_; max() covers
// hardware_concurrency() returning 0 when it cannot tell.
VectorCache::VectorCache(unsigned threads, CandidateReaders* readers, bool readersAlways)
    : threads_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())),
      automatic_(threads == 0),
      readers_(readers),
      readersAlways_(readersAlways),
      rows_(std::make_shared<Rows>()),
      names_(std::make_shared<Names>()) {}

VectorCache::~VectorCache() { clear(); }

// After this both validity flags are off, so the next search or name lookup rebuilds from the
// database. Rows and names already handed out live on with their holders.
void VectorCache::clear() {
    stamps_.reset();
    wipeEntries();
    valid_ = false;
    space_.clear();
    clearNames();
}

void VectorCache::wipeEntries() {
    // A search that holds the old rows keeps them until it is done.
    rows_ = std::make_shared<Rows>();
    std::unordered_map<std::string, std::uint32_t>().swap(fileIndex_);
    rootIndex_.clear();
    dead_ = 0;
}

void VectorCache::clearNames() {
    names_ = std::make_shared<Names>();
    nameRootIndex_.clear();
    namesValid_ = false;
}

// Runs when the last holder of a version lets go, be it the cache or a search, so no search loses
// text it is still reading.
VectorCache::Names::~Names() {
    for (FileName& f : files) wipeText(f.lowered);
    for (Title& t : titles) wipeText(t.lowered);
}

// In-place updates reach the names through here or, for the vectors, through ownRows, so that a
// version a search still holds is copied instead of changed under it.
VectorCache::Names& VectorCache::ownNames() {
    return ownVersion(names_, [](const Names& names) { return std::make_shared<Names>(names); });
}

VectorCache::Rows& VectorCache::ownRows() {
    return ownVersion(rows_, [](const Rows& rows) {
        // The small arrays are copied; the matrix's rows are shared and new ones appended apart.
        auto copy = std::make_shared<Rows>();
        copy->entries = rows.entries;
        copy->filters = rows.filters;
        copy->roots = rows.roots;
        copy->matrix.shareRowsOf(rows.matrix);
        return copy;
    });
}

std::size_t VectorCache::bytes() const {
    // Counts a string of capacity 15 or less as stored inside its object, which sizeof already
    // covers: capacity 15 adds 0, capacity 31 adds 31.
    auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; };
    const Rows& rows = *rows_;
    const Names& names = *names_;
    std::size_t n = rows.matrix.bytes() + rows.entries.capacity() * sizeof(Entry) +
                    rows.filters.capacity() * sizeof(RowFilter) + rows.roots.bytes() + names.roots.bytes();
    if (!fileIndex_.empty())
        n += fileIndex_.size() * (sizeof(std::pair<const std::string, std::uint32_t>) + 2 * sizeof(void*)) +
             fileIndex_.bucket_count() * sizeof(void*);
    for (const auto& [id, file] : fileIndex_) n += heap(id);
    n += names.files.capacity() * sizeof(FileName) + names.titles.capacity() * sizeof(Title);
    for (const FileName& f : names.files) n += heap(f.lowered) + heap(f.name) + heap(f.id) + heap(f.modality) + heap(f.firstChunk);
    for (const Title& t : names.titles)
        n += heap(t.lowered) + heap(t.title) + heap(t.objectID) + heap(t.fileID) + heap(t.modality) + heap(t.chunkID);
    return n;
}

VectorCache::Stamp VectorCache::stampOf(IndexConnection& db) { return stamps_.read(db.db_); }

// A root's number is its position in ids, and index leads from id to number. The left join keeps
// roots without details, whose provider stays empty and so equals no filter.
void VectorCache::Roots::load(IndexConnection& db, std::map<std::string, std::uint32_t, std::less<>>& index) {
    Statement s = db.statement("SELECT r.id,d.provider FROM roots r LEFT JOIN root_details d ON d.root_id=r.id");
    while (s.step()) {
        index.emplace(s.text(0), static_cast<std::uint32_t>(ids.size()));
        ids.push_back(s.text(0));
        providers.push_back(s.optionalText(1));
    }
}

// Gives one flag per root number, worked out once per query so that the scans test a root by index
// instead of comparing strings for each row.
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

namespace {

// Rows of an older generation of a file are left out by the join. The callers read the columns by
// position and one appends a rowid range, so the text has to end inside its WHERE clause.
constexpr const char* kSpaceRows =
    "SELECT c.rowid,f.modality,f.root_id,c.vector,f.id FROM chunks c JOIN files f ON f.id=c.file_id AND "
    "f.generation=c.generation WHERE c.vector IS NOT NULL AND c.space=?";

}  // namespace

// valid_ stays false until the last step, so a failure on the way leaves a cache that the next
// call rebuilds.
void VectorCache::rebuild(IndexConnection& db, const std::string& space) {
    wipeEntries();
    valid_ = false;
    ++rebuilds_;
    // Taken before the first read: a commit that lands during the reads then leaves an older
    // stamp, and the next check sees the difference.
    const Stamp stamp = stampOf(db);
    Rows& rows = *rows_;
    rows.roots.load(db, rootIndex_);
    // Runs on the reader threads as well, which works because it just looks up rootIndex_, filled
    // before they start. A modality it does not know becomes other; an unknown root becomes
    // UINT32_MAX, which the search skips.
    auto filterOf = [&](Statement& s) {
        RowFilter f;
        f.modality =
            static_cast<std::uint8_t>(json::enumFromRawValue<Modality>(s.text(1)).value_or(Modality::other));
        const auto root = rootIndex_.find(s.text(2));
        f.root = root == rootIndex_.end() ? UINT32_MAX : root->second;
        f.dead = false;
        return f;
    };
    // Stands for an empty table or a cache without several readers: the span last - first + 1 is
    // then 0, too short for the split below.
    std::int64_t first = 0, last = -1;
    if (readers_ && readers_->count() > 1) {
        Statement s = db.statement("SELECT min(rowid),max(rowid) FROM chunks");
        if (s.step() && !s.isNull(0)) first = s.integer(0), last = s.integer(1);
    }
    if (last - first + 1 >= static_cast<std::int64_t>(readersAlways_ ? 2 : kManyRows)) {
        // A large space: each reader decrypts and codes the rows of one range of the table.
        struct Part {
            ScanMatrix matrix{false};
            std::vector<std::int64_t> rowids;
            std::vector<RowFilter> filters;
            std::vector<std::string> files;
        };
        const unsigned parts = readers_->count();
        std::vector<Part> read(parts);
        // Rounded up so that the parts cover the whole span: rowids 1 to 10 over 3 parts give 9 /
        // 3 + 1 = 4, hence 1-4, 5-8 and 9-12.
        const std::int64_t width = (last - first) / parts + 1;
        try {
            readers_->run(parts, [&](unsigned part, CandidateReaders::Reader& reader) {
                const std::int64_t from = first + part * width, to = from + width - 1;
                // Each part writes to its own element, so the readers need no lock; file numbers,
                // which change fileIndex_, wait for the merge.
                Part& p = read[part];
                Statement s =
                    reader.statement(std::string(kSpaceRows) + " AND c.rowid BETWEEN ? AND ?", {space, from, to});
                while (s.step()) {
                    p.matrix.appendBlob(sqlite3_column_blob(s.handle(), 3), sqlite3_column_bytes(s.handle(), 3));
                    p.rowids.push_back(s.integer(0));
                    p.filters.push_back(filterOf(s));
                    p.files.push_back(s.text(4));
                }
            });
        } catch (...) {
            wipeEntries();
            throw;
        }
        // The readers saw the latest commit: another connection's commit since the stamp leaves it to rebuild.
        if (stampOf(db) != stamp) {
            wipeEntries();
            return rebuild(db, space);
        }
        try {
            std::size_t total = 0;
            for (const Part& p : read) total += p.rowids.size();
            rows.entries.reserve(total);
            rows.filters.reserve(total);
            // Matrix, entries and filters share one row index, so each part adds to them in the
            // same row order. A part's own matrix is freed as soon as it is merged, which holds
            // down the peak.
            for (Part& p : read) {
                rows.matrix.appendRows(p.matrix);
                p.matrix.clear();
                for (std::size_t k = 0; k < p.rowids.size(); ++k)
                    rows.entries.push_back({p.rowids[k], fileEntry(p.files[k])});
                rows.filters.insert(rows.filters.end(), p.filters.begin(), p.filters.end());
                std::vector<std::string>().swap(p.files);
            }
        } catch (...) {
            wipeEntries();
            throw;
        }
    } else {
        auto appendRow = [&](Statement& s) {
            const Entry e{s.integer(0), fileEntry(s.text(4))};
            rows.matrix.appendBlob(sqlite3_column_blob(s.handle(), 3), sqlite3_column_bytes(s.handle(), 3));
            rows.entries.push_back(e);
            rows.filters.push_back(filterOf(s));
        };
        loadCacheRows(db.statement(kSpaceRows, {space}), rows.matrix, rows.entries, rows.filters, appendRow,
                      [&] { wipeEntries(); });
    }
    space_ = space;
    stamp_ = stamp;
    valid_ = true;
}

// For key rowid and 3 rows this ends in: FROM (VALUES (?),(?),(?)) v CROSS JOIN chunks c ON
// c.rowid=v.column1. In SQLite CROSS JOIN fixes the left table as the outer loop, so each value is
// looked up in chunks instead of chunks being walked.
std::string chunksByValuesSql(const std::string& columns, const char* key, std::size_t rows, const std::string& joins) {
    std::string s = "SELECT " + columns + " FROM (VALUES (?)";
    for (std::size_t i = 1; i < rows; ++i) s += ",(?)";
    return s + ") v CROSS JOIN chunks c ON c." + key + "=v.column1" + joins;
}

// Steps `sql` (a chunksByValuesSql by rowid) over the rows of `rowids`, at most kRowsPerRead.
template <class Source, class Row>
void VectorCache::readRows(Source& db, const std::string& sql,
                           const std::unordered_map<std::int64_t, std::uint32_t>& rowids, Row&& row) {
    if (rowids.empty()) return;
    // The statement has kRowsPerRead parameters whatever the number of rowids, so one text serves
    // every size; spare ones are bound to NULL, which equals no rowid. Rows may come in another
    // order than the candidates', so callbacks look them up by rowid.
    SqlValues values;
    for (const auto& [rowid, index] : rowids) values.emplace_back(rowid);
    while (values.size() < kRowsPerRead) values.emplace_back(std::nullopt);
    Statement s = db.statement(sql, values);
    std::size_t seen = 0;
    while (s.step()) {
        row(s);
        ++seen;
    }
    // A rowid that found no row makes the counts differ: 60 asked and 59 read throws rather than
    // returning a short list.
    if (seen != rowids.size()) throwCode(SQLITE_CORRUPT);
}

// One space is held at a time, so a call for another space rebuilds even when nothing was
// committed. The returned pointer keeps its version through later updates.
std::shared_ptr<const VectorCache::Rows> VectorCache::currentRows(IndexConnection& db, const std::string& space) {
    if (!valid_ || space_ != space || stampOf(db) != stamp_) rebuild(db, space);
    return rows_;
}

std::vector<SearchResult> VectorCache::search(IndexConnection& db, const std::vector<float>& query,
                                              const std::string& space, std::optional<Modality> modality,
                                              const LocalFilter& filter, int limit) {
    if (filter.none || limit <= 0) return {};
    const std::shared_ptr<const Rows> rows = currentRows(db, space);
    // Set by searchRows when the reader connections took part, the one case in which the stamp is
    // checked again below.
    bool usedSide = false;
    const unsigned sideParts = readers_ ? readers_->count() : 0;
    auto side = [&](unsigned parts, const std::function<void(unsigned, CandidateReaders::Reader&)>& body) {
        readers_->run(parts, body);
    };
    auto out = searchRows(settings(), *rows, query, modality, filter, limit, db, sideParts, side, usedSide);
    // The readers saw the latest commit; when another connection committed since the check above, read again.
    if (usedSide && stampOf(db) != stamp_) return search(db, query, space, modality, filter, limit);
    return out;
}

// Uses its arguments and none of the cache's fields, so it can run on another thread while the
// cache moves on. The rows and the readers have to stand on the same committed state, as nothing
// here compares stamps.
std::vector<SearchResult> VectorCache::search(const Settings& settings, const Rows& rows,
                                              const std::vector<float>& query, std::optional<Modality> modality,
                                              const LocalFilter& filter, int limit, PinnedReaders& readers,
                                              unsigned first, unsigned count) {
    if (filter.none || limit <= 0) return {};
    bool usedSide = false;
    auto side = [&](unsigned parts, const std::function<void(unsigned, CandidateReaders::Reader&)>& body) {
        readers.run(first, parts, body);
    };
    // One reader alone is the single connection, as when the database has no readers.
    return searchRows(settings, rows, query, modality, filter, limit, readers.reader(first), count > 1 ? count : 0,
                      side, usedSide);
}

// Works in stages: the matrix scan yields candidates with a lower bound on their distance, rounds
// of reads turn these into exact distances until no later bound can matter, and the rows that make
// the list are read whole. Single and Side are the one connection and the reader group; usedSide
// tells the caller which was taken.
template <class Single, class Side>
std::vector<SearchResult> VectorCache::searchRows(const Settings& settings, const Rows& rows,
                                                  const std::vector<float>& query, std::optional<Modality> modality,
                                                  const LocalFilter& filter, int limit, Single& single,
                                                  unsigned sideParts, Side&& side, bool& usedSide) {
    const std::vector<char> allowedRoot = rows.roots.allowed(filter);
    const auto& entries = rows.entries;
    const auto& filters = rows.filters;
    const ScanMatrix& matrix = rows.matrix;

    const float* q = query.data();
    const std::size_t n = entries.size();
    // The scan sorts the rows a query takes into their modalities as it goes, a block at a time.
    std::atomic<std::size_t> wanted = 0;
    // Called for blocks of rows, possibly on several threads at once, hence the atomic total. Rows
    // left at skip take no part: dead ones, other modalities, and roots unknown or refused by the
    // filter.
    auto groupsOf = [&](std::size_t from, std::size_t to, std::uint8_t* into) {
        std::size_t taken = 0;
        for (std::size_t i = from; i < to; ++i) {
            const RowFilter& f = filters[i];
            into[i - from] = ScanMatrix::skip;
            if (f.dead || (modality && static_cast<std::uint8_t>(*modality) != f.modality) ||
                f.root == UINT32_MAX || !allowedRoot[f.root])
                continue;
            // The extension refuses a stored vector of another length, and so does the query.
            if (matrix.kind(i) == ScanMatrix::wrongLength) throwCode(SQLITE_ERROR);
            into[i - from] = f.modality;
            ++taken;
        }
        wanted.fetch_add(taken, std::memory_order_relaxed);
    };
    const std::size_t wantedLimit = static_cast<std::size_t>(limit);
    const std::vector<ScanMatrix::Candidate> candidates = matrix.candidates(
        q, groupsOf, modality::allCases.size(), wantedLimit, scanThreads(settings.threads, settings.automatic, n));

    // The candidates' stored vectors, nearest bound first, a batch per
    // statement (a statement per row costs more: each reset frees what its row
    // took), on the reader connections side by side when the space is large.
    // Once the limit-th exact distance so far is below the next bound, no row
    // left can be among the results: every one of them has a distance at most
    // the limit-th smallest of all (its score rounds to at most that much more).
    // Only the rows that make the list are then read whole, each by the reader
    // that read its vector and keeps its page: the texts and the file of every
    // other candidate would cost a join and an allocation per column.
    static const std::string boundSql = chunksByValuesSql("c.rowid,c.id,c.vector", "rowid", kRowsPerRead, "");
    // The rowid comes after kResultColumns and is read back as column 9, so that list has to keep
    // nine columns.
    static const std::string resultSql =
        chunksByValuesSql(std::string(kResultColumns) + ",c.rowid", "rowid", kRowsPerRead,
                          std::string(" JOIN files f ON f.id=c.file_id") + kResultSourceJoin);
    struct Hit {
        std::string id;
        double distance;
        std::uint32_t row;
        std::uint32_t part;
    };
    struct Batch {
        std::vector<std::uint32_t> rows;  // the rows read
        std::vector<std::string> ids;
        std::vector<float> distances;
    };
    // Reads the candidates [from, to) and appends what it read to `batch`.
    auto read = [&](auto& source, const std::uint32_t* from, const std::uint32_t* to, Batch& batch) {
        constexpr std::size_t kDims = EmbeddingProfile::dimension;
        std::unordered_map<std::int64_t, std::uint32_t> byRowid;
        for (const std::uint32_t* row = from; row != to; ++row) byRowid.emplace(entries[*row].rowid, *row);
        // Sized once for all the rows and not resized after, because the pointers into it have to
        // hold until the distances are computed.
        std::vector<float> values(byRowid.size() * kDims);
        std::vector<const float*> pointers;
        std::vector<std::uint32_t> rowsRead;
        try {
            readRows(source, boundSql, byRowid, [&](Statement& s) {
                // Both checks guard the memcpy: a blob of another size or more rows than were
                // asked for would write past the row's place in the buffer.
                const int bytes = sqlite3_column_bytes(s.handle(), 2);
                if (bytes != static_cast<int>(kDims * sizeof(float)) || pointers.size() == byRowid.size())
                    throwCode(SQLITE_CORRUPT);
                float* into = values.data() + pointers.size() * kDims;
                std::memcpy(into, sqlite3_column_blob(s.handle(), 2), bytes);
                pointers.push_back(into);
                rowsRead.push_back(byRowid.at(s.integer(0)));
                batch.ids.push_back(s.text(1));
            });
            const std::vector<float> distances = matrix.exactDistances(q, rowsRead, pointers.data());
            batch.distances.insert(batch.distances.end(), distances.begin(), distances.end());
            batch.rows.insert(batch.rows.end(), rowsRead.begin(), rowsRead.end());
        } catch (...) {
            // The decrypted vectors are wiped on both ways out, here before the exception goes on.
            OPENSSL_cleanse(values.data(), values.size() * sizeof(float));
            throw;
        }
        OPENSSL_cleanse(values.data(), values.size() * sizeof(float));
    };
    // The readers are used for more candidates than one statement holds, and then only from
    // kManyRows wanted rows, unless readersAlways is set.
    const bool sideBySide =
        sideParts > 0 && candidates.size() > kRowsPerRead && (settings.readersAlways || wanted >= kManyRows);
    usedSide = sideBySide;
    const std::size_t parts = sideBySide ? sideParts : 1;
    const std::size_t roundRows = sideBySide ? std::min(kRowsPerRound, parts * kRowsPerReader) : kRowsPerRead;
    std::vector<Hit> hits;
    // A max-heap, so top() is the limit-th smallest distance once it is full.
    std::priority_queue<double> nearest;  // the limit smallest exact distances so far
    for (std::size_t next = 0; next < candidates.size();) {
        // Candidates come with rising lower bounds, so the first that is too far ends the loop.
        // With limit 2 and exact distances 0.10 and 0.20, a next bound of 0.25 stops and one of
        // 0.15 goes on. The 1e-12 leaves room for rounding.
        if (nearest.size() == wantedLimit && candidates[next].lower > nearest.top() + 1e-12) break;
        // A round: the next candidates. Side by side each reader takes a few at a
        // time until none is left, so that one held up reads less instead of
        // holding the round up.
        std::vector<Batch> batches(parts);
        std::vector<std::uint32_t> round;
        for (; next < candidates.size() && round.size() < roundRows; ++next) round.push_back(candidates[next].row);
        if (sideBySide) {
            // fetch_add hands each range to one reader. If kRowsPerClaim were 4, a round of 10
            // would go out as 0-3, 4-7 and 8-9, and the next claim, 12, ends that reader's loop.
            std::atomic<std::size_t> claimed = 0;
            side(static_cast<unsigned>(parts), [&](unsigned part, CandidateReaders::Reader& reader) {
                for (std::size_t from; (from = claimed.fetch_add(kRowsPerClaim)) < round.size();)
                    read(reader, round.data() + from, round.data() + std::min(round.size(), from + kRowsPerClaim),
                         batches[part]);
            });
        } else {
            read(single, round.data(), round.data() + round.size(), batches[0]);
        }
        for (std::uint32_t part = 0; part < parts; ++part) {
            Batch& batch = batches[part];
            for (std::size_t k = 0; k < batch.rows.size(); ++k) {
                // A NaN compares false with everything, which would upset the heap and the sort
                // below, so such rows are dropped.
                if (std::isnan(batch.distances[k])) continue;
                const double d = batch.distances[k];
                hits.push_back({std::move(batch.ids[k]), d, batch.rows[k], part});
                if (nearest.size() < wantedLimit) nearest.push(d);
                else if (d < nearest.top()) {
                    nearest.pop();
                    nearest.push(d);
                }
            }
        }
    }
    // What the SQL does with them: per modality its best `limit` by (distance, id), then all by score.
    std::sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
        const std::uint8_t ga = filters[a.row].modality, gb = filters[b.row].modality;
        if (ga != gb) return ga < gb;
        if (a.distance != b.distance) return a.distance < b.distance;
        return a.id < b.id;
    });
    struct Listed {
        double score;
        const Hit* hit;
    };
    std::vector<Listed> listed;
    // The hits are sorted by modality, so a change of modality restarts the count. With limit 2,
    // distances 0.1, 0.2 and 0.3 in one modality and 0.4 in the next list 0.1, 0.2 and 0.4; the
    // overall cut to 2 then leaves scores 0.9 and 0.8.
    for (std::size_t i = 0, taken = 0; i < hits.size(); ++i) {
        if (i > 0 && filters[hits[i].row].modality != filters[hits[i - 1].row].modality) taken = 0;
        if (taken++ >= wantedLimit) continue;
        listed.push_back({1.0 - hits[i].distance, &hits[i]});
    }
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.hit->id < b.hit->id;
    });
    if (listed.size() > wantedLimit) listed.resize(wantedLimit);

    // The listed rows whole, by the part that read each, in statements of at most kRowsPerRead.
    std::vector<SearchResult> out(listed.size());
    std::vector<std::vector<std::uint32_t>> places(parts);  // indices into `listed`
    for (std::uint32_t i = 0; i < listed.size(); ++i) places[listed[i].hit->part].push_back(i);
    auto readListed = [&](auto& source, const std::vector<std::uint32_t>& mine) {
        for (std::size_t first = 0; first < mine.size(); first += kRowsPerRead) {
            // Maps each rowid to its place in listed, so out comes in score order whatever order
            // the rows arrive in.
            std::unordered_map<std::int64_t, std::uint32_t> byRowid;
            for (std::size_t k = first; k < mine.size() && k < first + kRowsPerRead; ++k)
                byRowid.emplace(entries[listed[mine[k]].hit->row].rowid, mine[k]);
            readRows(source, resultSql, byRowid, [&](Statement& s) {
                const std::uint32_t i = byRowid.at(s.integer(9));
                SearchResult r = localResult(s, MatchKind::content, 0);
                // The same rowid has to carry the id that was read along with its vector; another
                // id means the two reads saw different rows.
                if (r.id != listed[i].hit->id) throwCode(SQLITE_CORRUPT);
                r.score = listed[i].score;
                r.semanticScore = r.score;
                out[i] = std::move(r);
            });
        }
    };
    // The parts write to out without a lock: it has its full size already and each place belongs
    // to one part.
    if (sideBySide)
        side(static_cast<unsigned>(parts),
             [&](unsigned part, CandidateReaders::Reader& reader) { readListed(reader, places[part]); });
    else
        readListed(single, places[0]);
    return out;
}

}  // namespace murnvale::storage

namespace murnvale::storage {

namespace {

// SQLite's lower(): only A to Z fold.
std::string asciiLower(std::string s) {
    // Bytes of a UTF-8 character outside ASCII are all above 0x7F and pass unchanged, so ÄB
    // becomes Äb.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The id breaks ties between equal names, so that a file has one definite place, which fileTouched
// relies on for its binary search.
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

// Same order as the vectors' rebuild: the stamp first, the flag last, so that a commit in between
// or a failure leads to another rebuild.
void VectorCache::rebuildNames(IndexConnection& db) {
    clearNames();
    ++rebuilds_;
    const Stamp stamp = stampOf(db);
    Names& names = *names_;
    names.roots.load(db, nameRootIndex_);
    auto rootOf = [&](const std::string& id) {
        auto found = nameRootIndex_.find(id);
        return found == nameRootIndex_.end() ? UINT32_MAX : found->second;
    };
    try {
        {
            // Takes for each file the chunk of its current generation with the lowest id;
            // filePublished and chunkAppended keep to the same choice.
            Statement s = db.statement(
                "SELECT f.name,f.id,f.modality,f.root_id,c.id,c.rowid FROM files f JOIN chunks c ON c.rowid=(SELECT "
                "rowid FROM chunks WHERE file_id=f.id AND generation=f.generation ORDER BY id LIMIT 1)");
            // A file without a current chunk is never found by name.
            while (s.step()) {
                FileName f{asciiLower(s.text(0)), s.text(0), s.text(1), s.text(2), s.text(4), rootOf(s.text(3)),
                           s.integer(5)};
                names.files.push_back(std::move(f));
            }
        }
        {
            Statement s = db.statement(
                "SELECT o.title,o.object_id,o.file_id,f.modality,c.id,f.root_id FROM file_objects o JOIN files f ON "
                "f.id=o.file_id JOIN chunks c ON c.id=o.chunk_id");
            while (s.step()) {
                Title t{asciiLower(s.text(0)), s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), rootOf(s.text(5))};
                names.titles.push_back(std::move(t));
            }
        }
    } catch (...) {
        clearNames();
        throw;
    }
    // names() takes the first matches in this order, and the in-place updates insert by binary
    // search, so the lists have to stay sorted.
    std::sort(names.files.begin(), names.files.end(), nameOrder<FileName>);
    std::sort(names.titles.begin(), names.titles.end(), titleOrder<Title>);
    namesStamp_ = stamp;
    namesValid_ = true;
}

std::shared_ptr<const VectorCache::Names> VectorCache::currentNames(IndexConnection& db) {
    if (!namesValid_ || stampOf(db) != namesStamp_) rebuildNames(db);
    return names_;
}

NameMatches VectorCache::names(IndexConnection& db, const std::string& query, std::optional<Modality> modality,
                               const LocalFilter& filter, int limit) {
    if (filter.none) return {};
    const std::shared_ptr<const Names> current = currentNames(db);
    return names(*current, query, modality, filter, limit, settings());
}

namespace {

// Names a scan thread checks at a time.
constexpr std::size_t kNamesPerBlock = 8192;

}  // namespace

// Works from a version of the names alone, so a pinned search can call it beside the cache's
// updates. The limit applies to names and titles separately: limit 5 can return 5 of each.
NameMatches VectorCache::names(const Names& names, const std::string& query, std::optional<Modality> modality,
                               const LocalFilter& filter, int limit, const Settings& settings) {
    NameMatches out;
    if (filter.none || limit <= 0) return out;
    const std::vector<char> allowed = names.roots.allowed(filter);
    // An empty query is found in every name, so the other conditions alone decide.
    const std::string needle = asciiLower(query);
    const std::string wantedModality = modality ? std::string(json::rawValue(*modality)) : std::string();
    // The root is checked against UINT32_MAX before it serves as an index, and the substring
    // search, the dearest test, comes last.
    auto keep = [&](std::uint32_t root, const std::string& m, const std::string& lowered) {
        return root != UINT32_MAX && allowed[root] && (!modality || m == wantedModality) &&
               lowered.find(needle) != std::string::npos;
    };
    const auto wanted = static_cast<std::size_t>(limit);
    const std::vector<std::uint32_t> named =
        firstMatches(names.files, wanted, settings.threads, kNamesPerBlock,
                     [&](const FileName& f) { return keep(f.root, f.modality, f.lowered); });
    for (std::uint32_t i : named) {
        out.byName.push_back(names.files[i].firstChunk);
        out.byNameRows.push_back(names.files[i].firstRow);
    }
    for (std::uint32_t i : firstMatches(names.titles, wanted, settings.threads, kNamesPerBlock, [&](const Title& t) {
             return keep(t.root, t.modality, t.lowered);
         }))
        out.byTitle.push_back(names.titles[i].chunkID);
    return out;
}

// --- in-place updates ----------------------------------------------------------

bool VectorCache::vectorsCurrent(const MirroredWrite& write) const {
    // A write can be mirrored just when the cache stood at the state right before it. A cache at
    // stamp A and a write from B to C do not fit: the cache keeps A and the next search rebuilds.
    return valid_ && write.before && write.after && stamp_ == *write.before;
}

bool VectorCache::namesCurrent(const MirroredWrite& write) const {
    return namesValid_ && write.before && write.after && namesStamp_ == *write.before;
}

// The size is read before the insertion: the first file gets 0, the next 1, and a known file keeps
// its number, because emplace then changes nothing. Numbers stay unique as entries leave the index
// with wipeEntries alone.
std::uint32_t VectorCache::fileEntry(const std::string& fileID) {
    return fileIndex_.emplace(fileID, static_cast<std::uint32_t>(fileIndex_.size())).first->second;
}

// Rows are marked rather than removed, since a removal would shift the index that matrix, entries
// and filters share. Without a rowid every row of the file dies.
void VectorCache::killRows(std::uint32_t file, const std::int64_t* rowid) {
    const Rows& current = *rows_;
    for (std::size_t i = 0; i < current.entries.size(); ++i) {
        const Entry& e = current.entries[i];
        if (current.filters[i].dead || e.file != file || (rowid && e.rowid != *rowid)) continue;
        ownRows().filters[i].dead = true;  // copied at the first row a search still reads
        ++dead_;
    }
}

// The chunk has to have a vector. Both arrays make room before the matrix grows, so that the
// pushes after it need no allocation that could fail and leave the three of different length.
void VectorCache::addRow(std::uint32_t file, std::uint32_t root, std::uint8_t modality, const NewChunk& chunk) {
    Rows& rows = ownRows();
    reserveOneMore(rows.entries);
    reserveOneMore(rows.filters);
    rows.matrix.append(*chunk.vector);
    rows.entries.push_back({chunk.rowid, file});
    rows.filters.push_back({root, modality, false});
}

void VectorCache::insertName(FileName name) {
    auto& files = ownNames().files;
    files.insert(std::upper_bound(files.begin(), files.end(), name, nameOrder<FileName>), std::move(name));
}

void VectorCache::eraseName(const std::string& fileID) {
    std::erase_if(ownNames().files, [&](const FileName& f) { return f.id == fileID; });
}

// Vectors and names are brought up separately, each under its own stamp, so one can be updated
// while the other waits for a rebuild. The stamps move on after the changes they stand for.
void VectorCache::filePublished(const MirroredWrite& write, const FileRow& file, const std::vector<NewChunk>& chunks,
                                const std::vector<NewTitle>& titles) {
    const std::uint8_t modality =
        static_cast<std::uint8_t>(json::enumFromRawValue<Modality>(file.modality).value_or(Modality::other));
    if (vectorsCurrent(write)) {
        const auto root = rootIndex_.find(file.root);
        if (root == rootIndex_.end()) {
            valid_ = false;  // a root this cache has not seen: rebuild
        } else {
            // The file's old rows die before the new ones go in, since killRows marks by file
            // number and would take the new ones too.
            if (auto found = fileIndex_.find(file.id); found != fileIndex_.end()) killRows(found->second, nullptr);
            bool any = false;
            for (const NewChunk& c : chunks) any = any || (c.vector && c.space == space_);
            if (any || fileIndex_.count(file.id)) {
                const std::uint32_t f = fileEntry(file.id);
                for (const NewChunk& c : chunks)
                    if (c.vector && c.space == space_) addRow(f, root->second, modality, c);
            }
            stamp_ = *write.after;
            // Both conditions must hold, more than 4096 dead rows and more than a quarter of all:
            // 5000 dead of 16000 rows lead to a rebuild, 5000 of 30000 do not.
            if (dead_ > kDeadRowsBeforeRebuild && dead_ * 4 > rows_->entries.size()) valid_ = false;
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
            // The lowest id wins, as in the query of rebuildNames; the chunks may come in any
            // order.
            const NewChunk* first = &chunks.front();
            for (const NewChunk& c : chunks)
                if (c.id < first->id) first = &c;
            insertName({asciiLower(file.name), file.name, file.id, file.modality, first->id, root->second, first->rowid});
        }
        auto& listed = ownNames().titles;
        std::erase_if(listed, [&](const Title& t) { return t.fileID == file.id; });
        std::vector<std::string> seen;  // the first title of an object wins, as the insert does
        for (const NewTitle& t : titles) {
            if (std::find(seen.begin(), seen.end(), t.objectID) != seen.end()) continue;
            seen.push_back(t.objectID);
            Title title{asciiLower(t.title), t.title, t.objectID, file.id, file.modality, t.chunkID, root->second};
            listed.insert(std::upper_bound(listed.begin(), listed.end(), title, titleOrder<Title>),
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
            // Just the replaced row dies; the file's other rows stay in place, unlike in
            // filePublished.
            if (auto found = fileIndex_.find(file.id); found != fileIndex_.end() && chunk.replaced)
                killRows(found->second, &*chunk.replaced);
            if (chunk.vector && chunk.space == space_) addRow(fileEntry(file.id), root->second, modality, chunk);
            stamp_ = *write.after;
            if (dead_ > kDeadRowsBeforeRebuild && dead_ * 4 > rows_->entries.size()) valid_ = false;
        }
    }
    if (namesCurrent(write)) {
        auto& files = ownNames().files;
        const auto found = std::find_if(files.begin(), files.end(), [&](const FileName& f) { return f.id == file.id; });
        if (found != files.end()) {
            // A chunk that takes the place of one of the same id is a new row.
            if (chunk.id <= found->firstChunk) {
                found->firstChunk = chunk.id;
                found->firstRow = chunk.rowid;
            }
        } else {
            const auto root = nameRootIndex_.find(file.root);
            if (root == nameRootIndex_.end()) {
                namesValid_ = false;
                return;
            }
            // Without a chunk of its generation the file was not listed; this one is now its first.
            insertName({asciiLower(file.name), file.name, file.id, file.modality, chunk.id, root->second, chunk.rowid});
        }
        namesStamp_ = *write.after;
    }
}

void VectorCache::fileTouched(const MirroredWrite& write, const std::string& fileID, const std::string& path,
                              const std::string& name) {
    // Results read the file's columns from the file: the vectors need nothing.
    if (vectorsCurrent(write)) stamp_ = *write.after;
    if (namesCurrent(write)) {
        // A rescan touches every file under its unchanged name: found by the sort order, not by a walk of the list.
        FileName probe;
        // Name and id are all that nameOrder reads, so the rest of the probe can stay empty.
        probe.name = name;
        probe.id = fileID;
        const auto& current = names_->files;
        const auto same = std::lower_bound(current.begin(), current.end(), probe, nameOrder<FileName>);
        const bool unchanged = same != current.end() && same->id == fileID && same->name == name;
        // With an unchanged name ownNames() is not called, so a list that a search shares is not
        // copied for nothing; found is then end() and just the stamp moves.
        auto& files = unchanged ? names_->files : ownNames().files;
        const auto found = unchanged ? files.end() : std::find_if(files.begin(), files.end(), [&](const FileName& f) {
            return f.id == fileID;
        });
        if (found != files.end() && found->name != name) {
            // Taken out and inserted again, because the sort order depends on the name.
            FileName moved = std::move(*found);
            files.erase(found);
            moved.name = name;
            moved.lowered = asciiLower(name);
            insertName(std::move(moved));
        }
        namesStamp_ = *write.after;
    }
}

// For commits that change nothing held here: the stamp moves on and no rebuild follows.
void VectorCache::unaffected(const MirroredWrite& write) {
    if (vectorsCurrent(write)) stamp_ = *write.after;
    if (namesCurrent(write)) namesStamp_ = *write.after;
}

void VectorCache::passCompleted(const MirroredWrite& write, const std::string& fileID, const std::string& keeping) {
    // Completing a pass drops the file's rows of other spaces and may give a
    // file left without chunks a metadata chunk; rows of `keeping` stay.
    if (vectorsCurrent(write) && space_ == keeping) stamp_ = *write.after;
    if (namesCurrent(write)) {
        const auto& files = names_->files;
        const auto found = std::find_if(files.begin(), files.end(), [&](const FileName& f) { return f.id == fileID; });
        // Only a first chunk that is a semantic one of another space can be gone now.
        const bool kept = found != files.end() && (found->firstChunk.find(":s:") == std::string::npos ||
                                                    found->firstChunk.find(":s:" + keeping + ":") != std::string::npos);
        // With A kept, a first chunk g1:s:A:0 or g1:metadata is still there, while g1:s:B:0 may be
        // gone and leaves the old stamp for a rebuild. So does a file not listed, which may just
        // have gained a metadata chunk.
        if (kept) namesStamp_ = *write.after;
    }
}

}  // namespace murnvale::storage
