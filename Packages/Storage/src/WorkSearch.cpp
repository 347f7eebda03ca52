// The cloud half of a search: title and vector matches over the stored work
// items of sources that are searchable now, turned into search results.
#include "murnvale/storage/WorkSearch.h"

#include "CacheRows.h"
#include "Internal.h"
#include "SearchSnapshot.h"
#include "WorkSearchCache.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Text.h"

#include <unordered_map>

namespace murnvale::storage {

namespace {

// Answers title and vector searches over cloud items, with at most 100 results each. A search
// first settles which sources count, then asks the in-memory cache, and falls back to SQL when the
// cache is absent, unusable inside a transaction, or unable to answer. SearchSnapshot follows the
// same path over pinned state in place of the live connection. SQL rows become results through
// workResultOf, and the source map passed along is what keeps items of other sources out.
constexpr double kSearchableSeconds = 86400;
constexpr std::size_t kResultLimit = 100;
constexpr std::size_t kExcerptCharacters = 1600;

// A source that never synced is out, as is one whose last sync is a full 86400 seconds old; at
// 86399 seconds it still counts. Paused and failed sources are accepted while their last sync is
// recent enough.
bool isSearchable(const CloudWorkSource& s, const Date& now) {
    return s.state != WorkSourceState::needsAuthorization && s.lastSync &&
           now.secondsSince(*s.lastSync) < kSearchableSeconds;
}

// A list, when given, overrides the single filter. An empty list matches no source, while an
// absent or empty single filter matches them all. For source "s1" of provider "google-drive", the
// filters "cloud", "s1" and "google-drive" each match.
bool passesFilter(const CloudWorkSource& s, const std::optional<std::string>& single,
                  const std::optional<std::vector<std::string>>& list) {
    if (list) {
        for (const std::string& f : *list)
            if (f == "cloud" || f == s.id || f == s.providerID) return true;
        return false;
    }
    if (!single || single->empty() || *single == "cloud") return true;
    return *single == s.id || *single == s.providerID;
}

}  // namespace

std::map<std::string, CloudWorkSource> searchableWorkSources(IndexConnection& c,
                                                             const std::optional<std::string>& sourceFilter,
                                                             const std::optional<std::vector<std::string>>& sourceFilters) {
    // Read once, so all sources are judged against the same moment.
    const Date at = c.now();
    std::map<std::string, CloudWorkSource> out;
    // Outside a transaction the cache holds the committed sources, decoded once.
    const bool cached = c.workCache_ && c.idle();
    // The map copies the key before it moves the source, as a pair builds its first member first,
    // so the id is still intact when it is read.
    for (CloudWorkSource& s : cached ? c.workCache_->sources(c) : storedWorkSources(c))
        if (isSearchable(s, at) && passesFilter(s, sourceFilter, sourceFilters)) out.emplace(s.id, std::move(s));
    return out;
}

std::map<std::string, CloudWorkSource> WorkSearch::searchableWorkSources(
    const std::optional<std::string>& sourceFilter, const std::optional<std::vector<std::string>>& sourceFilters) {
    return storage::searchableWorkSources(c_, sourceFilter, sourceFilters);
}

// Copies what a result needs from an item and leaves its chunks behind. The modality comes from
// the attachment's filename or, for a file without one, from its title: a file titled "plan.pdf"
// is classified by that extension, while an item of another kind without an attachment is "other".
WorkItemFields::WorkItemFields(const CloudWorkItem& item)
    : title(item.title),
      collectionID(item.collectionID),
      version(item.version),
      kind(item.kind),
      author(item.author),
      threadID(item.threadID),
      modifiedAt(item.modifiedAt),
      availability(item.availability) {
    if (item.originalURL) originalURL = item.originalURL->absoluteString();
    const std::string name = item.asset ? item.asset->filename
                             : item.kind == WorkContentKind::file ? item.title
                                                                  : std::string();
    modality = name.empty() ? Modality::other : modality::classify(pathExtension(name));
}

// Covers each text member the constructor fills, including the optional ones that are set. A new
// text member has to be added here, or its content is left behind.
void WorkItemFields::wipe() {
    for (std::string* s : {&title, &collectionID, &version}) wipeText(*s);
    for (std::optional<std::string>* s : {&author, &threadID, &originalURL})
        if (*s) wipeText(**s);
}

// Builds the result for one chunk of an item. The stored locator supplies the position inside the
// content, while its kind, author and thread are overwritten with the item's own values. A locator
// that does not decode throws.
SearchResult workResultOf(const CloudWorkSource& source, const WorkItemFields& item, const std::string& itemID,
                          const std::string& chunkID, std::string_view text, std::string_view locatorJSON,
                          MatchKind match, double score, bool assetCached) {
    auto locator = json::decode<Locator>(locatorJSON);
    locator.kind = item.kind;
    locator.author = item.author;
    locator.threadID = item.threadID;

    SearchResult result(chunkID, itemID, "", item.title, item.modality, excerptOf(text, kExcerptCharacters),
                        std::move(locator), score, matchReason(match), std::nullopt, item.modifiedAt);
    result.match = match;
    std::optional<std::string> collectionName;
    // If the source no longer lists the item's collection, the name stays unset and the result is
    // still returned.
    for (const WorkCollection& c : source.collections)
        if (c.id == item.collectionID) {
            collectionName = c.name;
            break;
        }
    // Stored from a parsed URL, so it parses again.
    WorkResultSource origin(source.id, source.providerID, true, collectionName,
                            item.originalURL ? Url::parse(*item.originalURL) : std::nullopt, item.availability);
    origin.assetCached = assetCached;
    // Decided by the source's provider and execution, without regard to the item's modality. The
    // version is passed along in that case alone.
    const bool onDemand = source.providerID == "google-drive" && source.execution == ConnectorExecution::device;
    origin.videoOnDemand = onDemand;
    if (onDemand) origin.videoVersion = item.version;
    result.source = std::move(origin);
    return result;
}

namespace {

// One row of the work SQL as a result of a searched source, none for another source;
// `statement(sql, values)` asks whether its attachment is cached.
template <class StatementOf>
std::optional<SearchResult> workRowResult(StatementOf&& statement, Statement& row,
                                          const std::map<std::string, CloudWorkSource>& sources, MatchKind match,
                                          double score) {
    // Tested first, so a row of a source outside the search costs neither a second query nor a
    // payload decode.
    const auto found = sources.find(row.text(0));
    if (found == sources.end()) return std::nullopt;
    const std::string itemID = row.text(1);
    bool cached = false;
    {
        Statement s = statement("SELECT 1 FROM work_asset_data WHERE item_id=?", {itemID});
        cached = s.step();
    }
    // Both queries below must keep their column order: payload in 3, chunk id in 4, text in 5 and
    // locator in 6.
    return workResultOf(found->second, WorkItemFields(json::decode<CloudWorkItem>(row.text(3))), itemID, row.text(4),
                        row.text(5), row.text(6), match, score, cached);
}

// Scans the items in id order and compares titles in code. Each item is joined to its chunk with
// the lowest id, so it yields at most one result, and an item without chunks yields none.
template <class StatementOf>
std::vector<SearchResult> titlesBySql(StatementOf&& statement, const std::string& query,
                                      const std::map<std::string, CloudWorkSource>& sources,
                                      std::optional<Modality> modality) {
    std::vector<SearchResult> out;
    Statement s = statement(
        "SELECT i.source_id,i.id,i.version,i.payload,c.id,c.text,c.locator FROM work_items i JOIN work_chunks c ON "
        "c.id=(SELECT id FROM work_chunks WHERE item_id=i.id ORDER BY id LIMIT 1) ORDER BY i.id",
        {});
    // A step that fails throws rather than ending the list early, so no item silently drops out.
    while (out.size() < kResultLimit && s.step()) {
        // Title matches carry no ranking, so the score is 0 and the id order stands.
        auto r = workRowResult(statement, s, sources, MatchKind::title, 0);
        if (!r || (modality && r->modality != *modality)) continue;
        // Case folding of both NFC texts: case is ignored, accents are kept.
        if (!text::localizedCaseInsensitiveContains(r->name, query)) continue;
        out.push_back(std::move(*r));
    }
    return out;
}

// Ranks the chunks of one space by cosine distance to the query; vectors of different spaces
// cannot be compared. The SQL has no LIMIT because source and modality are filtered afterwards,
// and a limit there could drop valid matches. An item may appear several times, once for each
// matching chunk.
template <class StatementOf>
std::vector<SearchResult> nearestBySql(StatementOf&& statement, const std::vector<float>& query,
                                       const std::string& space,
                                       const std::map<std::string, CloudWorkSource>& sources,
                                       std::optional<Modality> modality) {
    std::vector<SearchResult> out;
    // Equal distances come in chunk id order, so the list is reproducible. A zero or
    // non-finite stored vector has no distance (NULL): sorted last and never a match.
    Statement s = statement(
        "SELECT i.source_id,i.id,i.version,i.payload,c.id,c.text,c.locator,vec_distance_cosine(c.vector,?) AS "
        "distance FROM work_items i JOIN work_chunks c ON c.item_id=i.id WHERE c.space=? AND c.vector IS NOT NULL "
        "ORDER BY distance IS NULL,distance,c.id",
        {detail::vectorBlob(query), space});
    while (out.size() < kResultLimit && s.step()) {
        // Every row after the first NULL distance is NULL too, so the search can stop here.
        if (s.isNull(7)) break;
        const double d = s.real(7);
        // Turns a distance into a score where higher is better: a distance of 0.25 gives 0.75.
        auto r = workRowResult(statement, s, sources, MatchKind::content, 1 - d);
        if (!r || (modality && r->modality != *modality)) continue;
        r->semanticScore = 1 - d;
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace

// Reads the tables directly, so inside an open transaction it also sees that transaction's own
// changes. workTitleSearch relies on it whenever the cache cannot answer.
std::vector<SearchResult> WorkSearch::workTitleSearchBySql(const std::string& query,
                                                         const std::optional<std::string>& sourceFilter,
                                                         std::optional<Modality> modality,
                                                         const std::optional<std::vector<std::string>>& sourceFilters) {
    // A blank query would be contained in practically any title, so it returns nothing.
    if (text::trimmed(query).empty()) return {};
    const auto sources = storage::searchableWorkSources(c_, sourceFilter, sourceFilters);
    return titlesBySql([&](const std::string& sql, const SqlValues& values) { return c_.statement(sql, values); },
                       query, sources, modality);
}

// The counterpart of workTitleSearchBySql for vectors, and the fallback of workSemanticSearch.
std::vector<SearchResult> WorkSearch::workSemanticSearchBySql(
    const std::vector<float>& query, const std::string& space, const std::optional<std::string>& sourceFilter,
    std::optional<Modality> modality, const std::optional<std::vector<std::string>>& sourceFilters) {
    // Also refuses an all-zero query, whose cosine distance is undefined.
    if (!detail::isValidVector(query)) throw MurnvaleError("查询向量无效");
    const auto sources = storage::searchableWorkSources(c_, sourceFilter, sourceFilters);
    return nearestBySql([&](const std::string& sql, const SqlValues& values) { return c_.statement(sql, values); },
                        query, space, sources, modality);
}

// Prefers the cache, which compares titles against a needle folded once, and otherwise runs the
// SQL search with the same arguments, so both routes apply the same filters and limit.
std::vector<SearchResult> WorkSearch::workTitleSearch(const std::string& query,
                                                         const std::optional<std::string>& sourceFilter,
                                                         std::optional<Modality> modality,
                                                         const std::optional<std::vector<std::string>>& sourceFilters) {
    if (text::trimmed(query).empty()) return {};
    // Inside an open transaction the cache, which holds committed rows only, cannot answer.
    if (!c_.workCache_ || !c_.idle())
        return workTitleSearchBySql(query, sourceFilter, modality, sourceFilters);
    const std::string needle = caseFolded(query);
    // Folding can leave nothing of a query that was not blank; the SQL route then compares the
    // query itself.
    if (needle.empty()) return workTitleSearchBySql(query, sourceFilter, modality, sourceFilters);
    const auto sources = storage::searchableWorkSources(c_, sourceFilter, sourceFilters);
    auto results = c_.workCache_->titles(c_, needle, sources, modality, kResultLimit);
    // A row the SQL would fail to decode: let it fail the same way.
    if (!results) return workTitleSearchBySql(query, sourceFilter, modality, sourceFilters);
    return std::move(*results);
}

std::vector<SearchResult> WorkSearch::workSemanticSearch(
    const std::vector<float>& query, const std::string& space, const std::optional<std::string>& sourceFilter,
    std::optional<Modality> modality, const std::optional<std::vector<std::string>>& sourceFilters) {
    // Checked before a route is chosen, so a bad vector is refused whether or not the cache is in
    // use.
    if (!detail::isValidVector(query)) throw MurnvaleError("查询向量无效");
    if (!c_.workCache_ || !c_.idle())
        return workSemanticSearchBySql(query, space, sourceFilter, modality, sourceFilters);
    const auto sources = storage::searchableWorkSources(c_, sourceFilter, sourceFilters);
    auto results = c_.workCache_->nearest(c_, query, space, sources, modality, kResultLimit);
    // An empty optional means the cache could not answer, which differs from an empty list: that
    // is a valid answer and is returned as it stands.
    if (!results) return workSemanticSearchBySql(query, space, sourceFilter, modality, sourceFilters);
    return std::move(*results);
}

// --- a pinned search's work lists -------------------------------------------------

std::vector<SearchResult> SearchSnapshot::workTitleSearch(const std::string& query, std::optional<Modality> modality) {
    if (text::trimmed(query).empty()) return {};
    CandidateReaders::Reader& reader = state_->readers->reader(State::kTitles);
    auto statement = [&](const std::string& sql, const SqlValues& values) { return reader.statement(sql, values); };
    const std::string needle = caseFolded(query);
    // A failure kept in the pinned state is raised by the search that needs the missing part, so a
    // search that does not need it still works.
    if (state_->sourcesFailure) std::rethrow_exception(state_->sourcesFailure);
    // This route reads items through SQL and needs just the pinned sources, which is why it comes
    // before the check for failed items.
    if (needle.empty()) return titlesBySql(statement, query, state_->sources, modality);
    if (state_->itemsFailure) std::rethrow_exception(state_->itemsFailure);
    auto results = WorkSearchCache::titles(*state_->items, needle, state_->sources, modality, kResultLimit);
    // A row the SQL would fail to decode: let it fail the same way.
    if (!results) return titlesBySql(statement, query, state_->sources, modality);
    return std::move(*results);
}

// Needs pinned sources, items and vectors, so a failure in any of them is raised before ranking
// starts. The threads and settings for the ranking also come from the pinned state.
std::vector<SearchResult> SearchSnapshot::workSemanticSearch(const std::vector<float>& query,
                                                             std::optional<Modality> modality) {
    if (!detail::isValidVector(query)) throw MurnvaleError("查询向量无效");
    if (state_->sourcesFailure) std::rethrow_exception(state_->sourcesFailure);
    if (state_->itemsFailure) std::rethrow_exception(state_->itemsFailure);
    if (state_->vectorsFailure) std::rethrow_exception(state_->vectorsFailure);
    if (!state_->vectors) throwCode(SQLITE_MISUSE);  // pinned without a space
    auto results = WorkSearchCache::nearest(*state_->items, *state_->vectors, state_->workThreads,
                                            state_->workAutomatic, query, state_->sources, modality, kResultLimit);
    if (results) return std::move(*results);
    // The reader is requested only once the cache has failed to answer; it is a different one from
    // the title search's.
    CandidateReaders::Reader& reader = state_->readers->reader(State::kCloud);
    // Uses the space fixed at pinning, the one the pinned vectors belong to.
    return nearestBySql([&](const std::string& sql, const SqlValues& values) { return reader.statement(sql, values); },
                        query, state_->space, state_->sources, modality);
}

}  // namespace murnvale::storage
