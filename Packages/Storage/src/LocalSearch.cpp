// The local half of a search: file-name and title matches, and vector
// matches of one embedding space, as SearchResult records.
#include "murnvale/storage/LocalSearch.h"

#include <algorithm>
#include <unordered_map>

#include "Internal.h"
#include "CandidateReaders.h"
#include "SearchSnapshot.h"
#include "VectorCache.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::storage {

namespace {

// Upper bound on a result's excerpt, so a long chunk does not travel whole with each hit.
constexpr std::size_t kExcerptCharacters = 1600;
// Both the longest list asked of the cache and the number of keys in one statement of
// stepByValues. The SQL searches below write the same 100 literally in their LIMIT clauses, so a
// change here must be made there too.
constexpr int kLimit = 100;

// The value is written into the SQL text, not bound, so callers add no parameter for it. That
// works because it comes from the enum's fixed names and never from a caller's string. The query
// must call the files table f.
std::string modalityCondition(std::optional<Modality> m) {
    if (!m) return {};
    return " AND f.modality='" + std::string(json::rawValue(*m)) + "'";
}

}  // namespace

// A list, when given, decides alone and the single filter is ignored: a list with "local" in it
// lets all local files through, any other list, even an empty one, lets none through. Without a
// list, a missing or empty filter or "local" means no restriction, "cloud" means no local results,
// and any other value must equal a root id or a provider. So filters {"cloud"} with filter "local"
// still finds nothing.
LocalFilter localSourceFilter(const std::optional<std::string>& filter,
                              const std::optional<std::vector<std::string>>& filters) {
    if (filters) {
        if (std::find(filters->begin(), filters->end(), "local") != filters->end()) return {};
        return {.none = true, .match = std::nullopt};
    }
    if (!filter || filter->empty() || *filter == "local") return {};
    if (*filter == "cloud") return {.none = true, .match = std::nullopt};
    return {.none = false, .match = *filter};
}

// The text holds two placeholders when there is a value to match and none otherwise; appendValues
// must add exactly as many. The query has to name the files table f.
std::string LocalFilter::condition() const {
    if (none) return " AND 0";
    if (match) return " AND (f.root_id=? OR EXISTS(SELECT 1 FROM root_details WHERE root_id=f.root_id AND provider=?))";
    return {};
}

// The value goes in twice, for the root id and for the provider. Call it after the values of all
// earlier placeholders are in, as the condition stands at the end of the WHERE clause.
void LocalFilter::appendValues(SqlValues& values) const {
    if (!none && match) {
        values.emplace_back(*match);
        values.emplace_back(*match);
    }
}

// Reads columns 0 to 8 by position, so it depends on the order of kResultColumns. Queries that
// need one more value append it as column 9, which is left to the caller.
SearchResult localResult(Statement& row, MatchKind match, double score) {
    SearchResult r;
    r.id = row.text(0);
    r.fileID = row.text(1);
    r.path = row.text(2);
    r.locator = json::decode<Locator>(row.blob(6).view());
    // A titled object inside a file is shown under its own title; the file's name is used only
    // when the locator has none.
    r.name = r.locator.title ? *r.locator.title : row.text(3);
    // A stored modality this build does not know becomes other instead of failing the search.
    r.modality = json::enumFromRawValue<Modality>(row.text(4)).value_or(Modality::other);
    r.excerpt = excerptOf(row.text(5), kExcerptCharacters);
    r.score = score;
    r.matched(match);
    // Column 7 is NULL when the joined source tables have nothing for this file, and the result
    // then carries no source.
    if (!row.isNull(7)) {
        WorkResultSource source(row.text(7), row.text(8), false);
        source.originalURL = r.locator.originalURL;
        r.source = std::move(source);
    }
    return r;
}

// Runs two queries and puts all file-name hits before all title hits. Each is limited to 100, so
// up to 200 results can come back, and one chunk may appear in both halves. Matching uses instr,
// so % and _ in the query are ordinary characters. A blank query finds nothing rather than
// everything.
std::vector<SearchResult> LocalSearch::filenameBySql(const std::string& query, std::optional<Modality> modality,
                                                  const std::optional<std::string>& sourceFilter,
                                                  const std::optional<std::vector<std::string>>& sourceFilters) {
    const std::string q = text::trimmed(query);
    if (q.empty()) return {};
    const LocalFilter filter = localSourceFilter(sourceFilter, sourceFilters);
    const std::string condition = modalityCondition(modality) + filter.condition();
    // Both statements below take these values in the same order: the query for the instr, then the
    // filter's pair.
    SqlValues values{q};
    filter.appendValues(values);

    std::vector<SearchResult> out;
    {
        // A file is represented by the chunk with the smallest id of its current generation. The
        // join is an inner one, so a file without chunks is not found by name here.
        Statement s = c_.statement(std::string("SELECT ") + kResultColumns +
                                    " FROM files f JOIN chunks c ON c.id=(SELECT id FROM chunks WHERE file_id=f.id "
                                    "AND generation=f.generation ORDER BY id LIMIT 1)" + kResultSourceJoin + " WHERE "
                                    "instr(lower(f.name),lower(?))>0" +
                                    condition + " ORDER BY f.name,f.id LIMIT 100",
                                values);
        while (s.step()) out.push_back(localResult(s, MatchKind::fileName, 0));
    }
    {
        // One row for each matching object, so a file with three matching titles gives three
        // results, each at the chunk its object names.
        Statement s = c_.statement(std::string("SELECT ") + kResultColumns +
                                    " FROM file_objects o JOIN files f ON f.id=o.file_id JOIN chunks c ON "
                                    "c.id=o.chunk_id" + kResultSourceJoin + " WHERE instr(lower(o.title),lower(?))>0" +
                                    condition + " ORDER BY o.title,o.object_id,o.file_id LIMIT 100",
                                values);
        while (s.step()) out.push_back(localResult(s, MatchKind::title, 0));
    }
    return out;
}

namespace {

// Steps `sql`, a chunksByValuesSql of kLimit rows, over `keys` a statement at
// a time, the last one's list filled up with NULLs; `row(s)` for each row.
template <class Key, class StatementOf, class Row>
void stepByValues(StatementOf&& statement, const std::string& sql, const std::vector<Key>& keys, Row&& row) {
    // With 250 keys this runs three statements: two of 100 keys, then one of 50 keys and 50 NULLs,
    // which equal no stored key. No keys means no statement at all.
    for (std::size_t first = 0; first < keys.size(); first += kLimit) {
        SqlValues values;
        for (std::size_t i = first; i < keys.size() && i < first + kLimit; ++i) values.emplace_back(keys[i]);
        while (values.size() < static_cast<std::size_t>(kLimit)) values.emplace_back(std::nullopt);
        Statement s = statement(sql, values);
        while (s.step()) row(s);
    }
}

// The rows of `chunkIDs` by id, read through `statement(sql, values)` and
// built by `result`, a hundred ids a statement of one shape (lists of their
// own length would each be compiled anew).
template <class StatementOf, class ResultOf>
std::unordered_map<std::string, SearchResult> rowsByChunkID(StatementOf&& statement, ResultOf&& result,
                                                            const std::vector<std::string>& chunkIDs,
                                                            MatchKind match) {
    // Built on the first call and kept. The initialisation of a local static is thread-safe, which
    // matters if parts of a pinned search enter here at the same time.
    static const std::string sql = chunksByValuesSql(kResultColumns, "id", kLimit,
                                                     std::string(" JOIN files f ON f.id=c.file_id") + kResultSourceJoin);
    // Rows arrive in whatever order SQLite finds them, hence the map. An id without a row is
    // simply absent; orderedNameResults is where that becomes an error.
    std::unordered_map<std::string, SearchResult> out;
    stepByValues(statement, sql, chunkIDs, [&](Statement& s) {
        SearchResult r = result(s, match, 0);
        std::string id = r.id;
        out.emplace(std::move(id), std::move(r));
    });
    return out;
}

// The rows of the chunks `chunkIDs` by the rowids the cache holds for them
// (`rowids`, one each), which skips the chunk-id index: a page less a row.
// Each row must be the chunk the cache took it for.
template <class StatementOf, class ResultOf>
std::unordered_map<std::string, SearchResult> rowsByRowid(StatementOf&& statement, ResultOf&& result,
                                                         const std::vector<std::string>& chunkIDs,
                                                         const std::vector<std::int64_t>& rowids, MatchKind match) {
    static const std::string sql =
        chunksByValuesSql(std::string(kResultColumns) + ",c.rowid", "rowid", kLimit,
                          std::string(" JOIN files f ON f.id=c.file_id") + kResultSourceJoin);
    // The two lists are paired by index, so a length mismatch is refused before the loop below
    // could read past the end of chunkIDs.
    if (rowids.size() != chunkIDs.size()) throwCode(SQLITE_MISUSE);
    std::unordered_map<std::int64_t, const std::string*> expected;
    // The pointers refer into chunkIDs, which stays unchanged for the whole call.
    for (std::size_t i = 0; i < rowids.size(); ++i) expected.emplace(rowids[i], &chunkIDs[i]);
    std::unordered_map<std::string, SearchResult> out;
    stepByValues(statement, sql, rowids, [&](Statement& s) {
        // Column 9 is the c.rowid appended after the nine result columns.
        const auto wanted = expected.find(s.integer(9));
        SearchResult r = result(s, match, 0);
        // SQLite may give a deleted row's rowid to a new row, so finding a row is no proof that it
        // is the wanted one. Comparing the chunk id keeps a stale rowid from returning another
        // chunk's text under this match.
        if (wanted == expected.end() || r.id != *wanted->second) throwCode(SQLITE_CORRUPT);
        std::string id = r.id;
        out.emplace(std::move(id), std::move(r));
    });
    return out;
}

// A name search's results in the order of its matches, from the rows of its names and of its titles.
std::vector<SearchResult> orderedNameResults(const NameMatches& matches,
                                             std::unordered_map<std::string, SearchResult> (&rows)[2]) {
    // Names and titles have separate maps because the same chunk can be in both lists, and its
    // result differs in the kind of match it was built with.
    std::vector<SearchResult> out;
    const std::vector<std::string>* ids[2] = {&matches.byName, &matches.byTitle};
    for (int kind = 0; kind < 2; ++kind)
        for (const std::string& id : *ids[kind]) {
            auto found = rows[kind].find(id);
            // The match list and the rows should describe the same state of the index, so a match
            // without a row fails the search instead of silently shortening the list.
            if (found == rows[kind].end()) throwCode(SQLITE_CORRUPT);
            // Copied, not moved out, so an id that occurs twice in a list still gives a full
            // result each time.
            out.push_back(found->second);
        }
    return out;
}

// Name matches come with rowids and take the shorter route; title matches are looked up by chunk
// id.
template <class StatementOf, class ResultOf>
std::vector<SearchResult> nameResults(StatementOf&& statement, ResultOf&& result, const NameMatches& matches) {
    std::unordered_map<std::string, SearchResult> rows[2] = {
        rowsByRowid(statement, result, matches.byName, matches.byNameRows, MatchKind::fileName),
        rowsByChunkID(statement, result, matches.byTitle, MatchKind::title)};
    return orderedNameResults(matches, rows);
}

// Matches below which one reader gets through their rows sooner than several can be started.
constexpr std::size_t kNamesSideBySide = 16;

}  // namespace

std::vector<SearchResult> LocalSearch::filename(const std::string& query, std::optional<Modality> modality,
                                                  const std::optional<std::string>& sourceFilter,
                                                  const std::optional<std::vector<std::string>>& sourceFilters) {
    const std::string q = text::trimmed(query);
    if (q.empty()) return {};
    // Within an open transaction the connection's own queries see uncommitted rows that the cache
    // does not hold, so SQL has to answer. The same path serves an index kept without caches.
    if (!c_.cache_ || !c_.idle())
        return filenameBySql(query, modality, sourceFilter, sourceFilters);
    const LocalFilter filter = localSourceFilter(sourceFilter, sourceFilters);
    // The cache only decides which chunks match and in what order; their contents are then read
    // from the database over this same connection.
    const NameMatches matches = c_.cache_->names(c_, q, modality, filter, kLimit);
    return nameResults([&](const std::string& sql, const SqlValues& values) { return c_.statement(sql, values); },
                       &localResult, matches);
}

// Asks for the nearest 100 of each modality in turn, then merges. Nothing is lost by that: a chunk
// among the best 100 overall is also among the best 100 of its own modality. If three modalities
// gave 100, 40 and 0 rows, the 140 are sorted together and cut to 100.
std::vector<std::vector<SearchResult>> LocalSearch::semanticBySql(
    const std::vector<float>& query, const std::string& space, std::optional<Modality> modality,
    const std::optional<std::string>& sourceFilter, const std::optional<std::vector<std::string>>& sourceFilters) {
    if (!detail::isValidVector(query)) throw MurnvaleError("查询向量无效");
    const Bytes blob = detail::vectorBlob(query);
    const LocalFilter filter = localSourceFilter(sourceFilter, sourceFilters);
    std::vector<SearchResult> all;
    for (Modality m : modality::allCases) {
        if (modality && *modality != m) continue;
        // The order follows the placeholders in the text: the query vector stands in the select
        // list, so it precedes the space and the modality, and the filter's pair comes last.
        SqlValues values{blob, space, std::string(json::rawValue(m))};
        filter.appendValues(values);
        // A zero or non-finite stored vector has no distance (NULL): sorted last and never a match.
        Statement s = c_.statement(std::string("SELECT ") + kResultColumns +
                                    ",vec_distance_cosine(c.vector,?) AS distance FROM chunks c JOIN files f ON "
                                    "f.id=c.file_id AND f.generation=c.generation" + kResultSourceJoin +
                                    " WHERE c.vector IS NOT NULL AND c.space=? AND f.modality=?" +
                                    filter.condition() + " ORDER BY distance IS NULL,distance,c.id LIMIT 100",
                                values);
        while (s.step()) {
            if (s.isNull(9)) continue;
            // Turns a distance, where smaller is nearer, into a score where larger is better: a
            // distance of 0.25 scores 0.75, and one above 1, for vectors pointing apart, scores
            // below zero.
            const double score = 1.0 - s.real(9);
            SearchResult r = localResult(s, MatchKind::content, score);
            r.semanticScore = score;
            all.push_back(std::move(r));
        }
    }
    // Each modality's rows are sorted only among themselves, so the joined list must be sorted
    // again before it is cut.
    std::stable_sort(all.begin(), all.end(), byScoreThenID);
    if (all.size() > static_cast<std::size_t>(kLimit)) all.resize(kLimit);
    // The outer list has a single entry, the shape semantic also returns when the cache answers.
    return {std::move(all)};
}

std::vector<std::vector<SearchResult>> LocalSearch::semantic(
    const std::vector<float>& query, const std::string& space, std::optional<Modality> modality,
    const std::optional<std::string>& sourceFilter, const std::optional<std::vector<std::string>>& sourceFilters) {
    if (!detail::isValidVector(query)) throw MurnvaleError("查询向量无效");
    // Inside an open transaction the cache, which holds committed rows only, cannot answer.
    if (!c_.cache_ || !c_.idle())
        return semanticBySql(query, space, modality, sourceFilter, sourceFilters);
    return {c_.cache_->search(c_, query, space, modality, localSourceFilter(sourceFilter, sourceFilters), kLimit)};
}

// Has neither a limit nor an order: every chunk with a vector in this space, from its file's
// current generation, is held in memory at once, and callers must not rely on the sequence. The
// space is the only bound value, as the modality is part of the text.
std::vector<std::pair<SearchResult, std::vector<float>>> LocalSearch::vectors(const std::string& space,
                                                                                std::optional<Modality> modality) {
    Statement s = c_.statement(std::string("SELECT ") + kResultColumns +
                                ",c.vector FROM chunks c JOIN files f ON f.id=c.file_id AND f.generation=c.generation" +
                                kResultSourceJoin + " WHERE c.vector IS NOT NULL AND c.space=?" +
                                modalityCondition(modality),
                            {space});
    std::vector<std::pair<SearchResult, std::vector<float>>> out;
    while (s.step()) {
        SearchResult r = localResult(s, MatchKind::content, 0);
        r.reason = "语义相似";  // a listing of stored vectors is worded apart from a search hit
        // The vector is column 9, right after the nine columns localResult reads.
        out.emplace_back(std::move(r), detail::floatsFromBlob(s.blob(9)));
    }
    return out;
}

// --- a pinned search's local lists ----------------------------------------------

std::vector<SearchResult> SearchSnapshot::filename(const std::string& query, std::optional<Modality> modality) {
    const std::string q = text::trimmed(query);
    // Decided before any stored failure is looked at, so a blank query or a filter without local
    // files gives an empty list even when the names could not be loaded.
    if (q.empty() || state_->filter.none) return {};
    // The failure was kept when it happened and is raised only here, so it reaches the one list
    // that needs the names.
    if (state_->namesFailure) std::rethrow_exception(state_->namesFailure);
    // Matches against the names this snapshot holds, not against the connection's cache.
    const NameMatches matches =
        VectorCache::names(*state_->names, q, modality, state_->filter, kLimit, state_->settings);
    // Each match is a row to read, most of them pages to decrypt: the readers share them out.
    const std::size_t total = matches.byName.size() + matches.byTitle.size();
    // 15 matches are read by one reader, 16 or more by kNameReaders of them.
    const unsigned parts = total < kNamesSideBySide ? 1 : State::kNameReaders;
    // One reader's share of the work. Index 0 stands for names and 1 for titles throughout, and
    // nameRows runs parallel to ids[0].
    struct Part {
        std::vector<std::string> ids[2];
        std::vector<std::int64_t> nameRows;
        std::unordered_map<std::string, SearchResult> rows[2];
    };
    std::vector<Part> got(parts);
    const std::vector<std::string>* ids[2] = {&matches.byName, &matches.byTitle};
    // Dealt out in turn: with three parts, matches 0, 3 and 6 go to part 0. The rowids below are
    // dealt by the same rule, which keeps each next to its chunk id; a different split would pair
    // them wrongly, and rowsByRowid would throw.
    for (int kind = 0; kind < 2; ++kind)
        for (std::size_t i = 0; i < ids[kind]->size(); ++i) got[i % parts].ids[kind].push_back((*ids[kind])[i]);
    for (std::size_t i = 0; i < matches.byNameRows.size(); ++i) got[i % parts].nameRows.push_back(matches.byNameRows[i]);
    // Each part touches only its own element of got, whose size is already fixed, so the parts
    // need no lock between them. The merge below reads got straight away and relies on run
    // returning only when the parts are done.
    state_->readers->run(State::kNames, parts, [&](unsigned part, CandidateReaders::Reader& reader) {
        // Statements come from the part's own reader, not from the index's read-write connection.
        auto statement = [&](const std::string& sql, const SqlValues& values) { return reader.statement(sql, values); };
        got[part].rows[0] = rowsByRowid(statement, &localResult, got[part].ids[0], got[part].nameRows,
                                        MatchKind::fileName);
        got[part].rows[1] = rowsByChunkID(statement, &localResult, got[part].ids[1], MatchKind::title);
    });
    std::unordered_map<std::string, SearchResult> rows[2];
    // Merging moves the map nodes over without copying a result. Which reader fetched a row no
    // longer matters afterwards, because orderedNameResults restores the order of the matches.
    for (Part& part : got)
        for (int kind = 0; kind < 2; ++kind) rows[kind].merge(part.rows[kind]);
    return orderedNameResults(matches, rows);
}

std::vector<std::vector<SearchResult>> SearchSnapshot::semantic(const std::vector<float>& query,
                                                                std::optional<Modality> modality) {
    if (!detail::isValidVector(query)) throw MurnvaleError("查询向量无效");
    // One empty list, not an empty outer list, so the shape is the same as for a search that found
    // nothing.
    if (state_->filter.none) return {{}};
    if (state_->rowsFailure) std::rethrow_exception(state_->rowsFailure);
    if (!state_->rows) throwCode(SQLITE_MISUSE);  // pinned without a space
    // The readers left after the first kCandidates: with 6 readers and kCandidates at 2, the
    // search is given 4. The subtraction is unsigned, so there must be at least kCandidates
    // readers.
    const unsigned count = state_->readers->count() - State::kCandidates;
    return {VectorCache::search(state_->settings, *state_->rows, query, modality, state_->filter, kLimit,
                                *state_->readers, State::kCandidates, count)};
}

}  // namespace murnvale::storage
