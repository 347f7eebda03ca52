// The cloud half of a search: title and vector matches over the stored work
// items of sources that are searchable now, turned into search results.
#include "Internal.h"
#include "WorkSearchCache.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Text.h"

#include <unordered_map>

namespace murnvale::storage {

namespace {

constexpr double kSearchableSeconds = 86400;
constexpr std::size_t kResultLimit = 100;
constexpr std::size_t kExcerptCharacters = 1600;

bool isSearchable(const CloudWorkSource& s, const Date& now) {
    return s.state != WorkSourceState::needsAuthorization && s.lastSync &&
           now.secondsSince(*s.lastSync) < kSearchableSeconds;
}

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

std::map<std::string, CloudWorkSource> IndexDatabase::searchableWorkSources(
    const std::optional<std::string>& sourceFilter, const std::optional<std::vector<std::string>>& sourceFilters) {
    const Date at = now();
    std::map<std::string, CloudWorkSource> out;
    for (CloudWorkSource& s : workSources())
        if (isSearchable(s, at) && passesFilter(s, sourceFilter, sourceFilters)) out.emplace(s.id, std::move(s));
    return out;
}

std::optional<SearchResult> IndexDatabase::workResult(Statement& row,
                                                      const std::map<std::string, CloudWorkSource>& sources,
                                                      const std::string& reason, double score) {
    const auto found = sources.find(row.text(0));
    if (found == sources.end()) return std::nullopt;
    const CloudWorkSource& source = found->second;
    const auto item = json::decode<CloudWorkItem>(row.blob(3).view());
    auto locator = json::decode<Locator>(row.blob(6).view());
    locator.kind = item.kind;
    locator.author = item.author;
    locator.threadID = item.threadID;

    const std::string name = item.asset ? item.asset->filename
                             : item.kind == WorkContentKind::file ? item.title
                                                                  : std::string();
    const Modality modality = name.empty() ? Modality::other : modality::classify(pathExtension(name));

    const std::string itemID = row.text(1);
    SearchResult result(row.text(4), itemID, "", item.title, modality,
                        excerptOf(row.text(5), kExcerptCharacters), std::move(locator), score, reason,
                        std::nullopt, item.modifiedAt);
    std::optional<std::string> collectionName;
    for (const WorkCollection& c : source.collections)
        if (c.id == item.collectionID) {
            collectionName = c.name;
            break;
        }
    WorkResultSource origin(source.id, source.providerID, true, collectionName, item.originalURL, item.availability);
    {
        Statement cached = statement("SELECT 1 FROM work_asset_data WHERE item_id=?", {itemID});
        origin.assetCached = cached.step();
    }
    const bool onDemand = source.providerID == "google-drive" && source.execution == ConnectorExecution::device;
    origin.videoOnDemand = onDemand;
    if (onDemand) origin.videoVersion = item.version;
    result.source = std::move(origin);
    return result;
}

std::vector<SearchResult> IndexDatabase::workTitleSearchBySql(const std::string& query,
                                                         const std::optional<std::string>& sourceFilter,
                                                         std::optional<Modality> modality,
                                                         const std::optional<std::vector<std::string>>& sourceFilters) {
    if (text::trimmed(query).empty()) return {};
    const auto sources = searchableWorkSources(sourceFilter, sourceFilters);
    std::vector<SearchResult> out;
    Statement s = statement(
        "SELECT i.source_id,i.id,i.version,i.payload,c.id,c.text,c.locator FROM work_items i JOIN work_chunks c ON "
        "c.id=(SELECT id FROM work_chunks WHERE item_id=i.id ORDER BY id LIMIT 1) ORDER BY i.id");
    // A step that fails throws rather than ending the list early, so no item silently drops out.
    while (out.size() < kResultLimit && s.step()) {
        auto r = workResult(s, sources, "标题匹配", 0);
        if (!r || (modality && r->modality != *modality)) continue;
        // Case folding of both NFC texts: case is ignored, accents are kept.
        if (!text::localizedCaseInsensitiveContains(r->name, query)) continue;
        out.push_back(std::move(*r));
    }
    return out;
}

std::vector<SearchResult> IndexDatabase::workSemanticSearchBySql(
    const std::vector<float>& query, const std::string& space, const std::optional<std::string>& sourceFilter,
    std::optional<Modality> modality, const std::optional<std::vector<std::string>>& sourceFilters) {
    // Also refuses an all-zero query, whose cosine distance is undefined.
    if (!detail::isValidVector(query)) throw MurnvaleError("查询向量无效");
    const auto sources = searchableWorkSources(sourceFilter, sourceFilters);
    std::vector<SearchResult> out;
    // Equal distances come in chunk id order, so the list is reproducible. A zero or
    // non-finite stored vector has no distance (NULL): sorted last and never a match.
    Statement s = statement(
        "SELECT i.source_id,i.id,i.version,i.payload,c.id,c.text,c.locator,vec_distance_cosine(c.vector,?) AS "
        "distance FROM work_items i JOIN work_chunks c ON c.item_id=i.id WHERE c.space=? AND c.vector IS NOT NULL "
        "ORDER BY distance IS NULL,distance,c.id",
        {detail::vectorBlob(query), space});
    while (out.size() < kResultLimit && s.step()) {
        if (s.isNull(7)) break;
        const double d = s.real(7);
        auto r = workResult(s, sources, "内容语义匹配", 1 - d);
        if (!r || (modality && r->modality != *modality)) continue;
        r->semanticScore = 1 - d;
        out.push_back(std::move(*r));
    }
    return out;
}

std::vector<SearchResult> IndexDatabase::workResultsByChunkID(const std::vector<std::string>& chunkIDs,
                                                              const std::map<std::string, CloudWorkSource>& sources,
                                                              const std::string& reason,
                                                              const std::vector<double>& scores) {
    std::vector<SearchResult> out;
    if (chunkIDs.empty()) return out;
    std::string sql =
        "SELECT i.source_id,i.id,i.version,i.payload,c.id,c.text,c.locator FROM work_chunks c JOIN work_items i ON "
        "i.id=c.item_id WHERE c.id IN (";
    SqlValues values;
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < chunkIDs.size(); ++i) {
        sql += i ? ",?" : "?";
        values.emplace_back(chunkIDs[i]);
        position.emplace(chunkIDs[i], i);
    }
    sql += ")";
    std::vector<std::optional<SearchResult>> placed(chunkIDs.size());
    {
        Statement s = statement(sql, values);
        while (s.step()) {
            const std::size_t at = position.at(s.text(4));
            placed[at] = workResult(s, sources, reason, scores.empty() ? 0 : scores[at]);
        }
    }
    for (auto& r : placed) {
        // The cache holds committed rows of searched sources only, so every id has its result.
        if (!r) throwCode(SQLITE_CORRUPT);
        out.push_back(std::move(*r));
    }
    return out;
}

std::vector<SearchResult> IndexDatabase::workTitleSearch(const std::string& query,
                                                         const std::optional<std::string>& sourceFilter,
                                                         std::optional<Modality> modality,
                                                         const std::optional<std::vector<std::string>>& sourceFilters) {
    if (text::trimmed(query).empty()) return {};
    // Inside an open transaction the cache, which holds committed rows only, cannot answer.
    if (!workCache_ || !db_ || !sqlite3_get_autocommit(db_))
        return workTitleSearchBySql(query, sourceFilter, modality, sourceFilters);
    const std::string needle = caseFolded(query);
    if (needle.empty()) return workTitleSearchBySql(query, sourceFilter, modality, sourceFilters);
    const auto sources = searchableWorkSources(sourceFilter, sourceFilters);
    const auto ids = workCache_->titles(
        *this, needle, [&](const std::string& id) { return sources.count(id) > 0; }, modality, kResultLimit);
    // A row the SQL would fail to decode: let it fail the same way.
    if (!ids) return workTitleSearchBySql(query, sourceFilter, modality, sourceFilters);
    return workResultsByChunkID(*ids, sources, "标题匹配", {});
}

std::vector<SearchResult> IndexDatabase::workSemanticSearch(
    const std::vector<float>& query, const std::string& space, const std::optional<std::string>& sourceFilter,
    std::optional<Modality> modality, const std::optional<std::vector<std::string>>& sourceFilters) {
    if (!detail::isValidVector(query)) throw MurnvaleError("查询向量无效");
    if (!workCache_ || !db_ || !sqlite3_get_autocommit(db_))
        return workSemanticSearchBySql(query, space, sourceFilter, modality, sourceFilters);
    const auto sources = searchableWorkSources(sourceFilter, sourceFilters);
    const auto hits = workCache_->nearest(
        *this, query, space, [&](const std::string& id) { return sources.count(id) > 0; }, modality, kResultLimit);
    if (!hits) return workSemanticSearchBySql(query, space, sourceFilter, modality, sourceFilters);
    std::vector<std::string> ids;
    std::vector<double> scores;
    for (const auto& h : *hits) {
        ids.push_back(h.chunkID);
        scores.push_back(1 - h.distance);
    }
    std::vector<SearchResult> out = workResultsByChunkID(ids, sources, "内容语义匹配", scores);
    for (SearchResult& r : out) r.semanticScore = r.score;
    return out;
}

}  // namespace murnvale::storage
