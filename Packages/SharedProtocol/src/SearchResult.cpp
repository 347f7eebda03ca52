// Coding of search results.
#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale {

// Reads and writes search results and their sources as JSON, and derives the match reason and the
// grouping key of a result. The match kind itself is not coded: only the reason text that matched
// sets beside it travels, so a decoded result has its reason but not the kind behind it. Keys read
// as required are also written as required, and the two sides have to change together.
WorkResultSource WorkResultSource::fromJson(const json::ObjectReader& in) {
    WorkResultSource s;
    s.sourceID = in.required<std::string>("sourceID");
    s.providerID = in.required<std::string>("providerID");
    s.isCloud = in.required<bool>("isCloud");
    s.collectionName = in.optional<std::string>("collectionName");
    s.originalURL = in.optional<Url>("originalURL");
    s.availability = in.optional<WorkContentAvailability>("availability");
    // Kept optional so that an absent key stays distinct from an explicit false.
    s.assetCached = in.optional<bool>("assetCached");
    s.videoOnDemand = in.optional<bool>("videoOnDemand");
    s.videoVersion = in.optional<std::string>("videoVersion");
    return s;
}

void WorkResultSource::toJson(json::ObjectWriter& out) const {
    out.required("sourceID", sourceID);
    out.required("providerID", providerID);
    out.required("isCloud", isCloud);
    out.optional("collectionName", collectionName);
    out.optional("originalURL", originalURL);
    out.optional("availability", availability);
    out.optional("assetCached", assetCached);
    out.optional("videoOnDemand", videoOnDemand);
    out.optional("videoVersion", videoVersion);
}

const char* matchReason(MatchKind kind) {
    switch (kind) {
    case MatchKind::fileName: return "文件名匹配";
    case MatchKind::title: return "标题匹配";
    case MatchKind::content: return "内容语义匹配";
    }
    return "文件名匹配";
}

// Sets the kind and its text together so that they cannot disagree; assigning match alone would
// leave the old reason in place, and the reason is what gets encoded.
void SearchResult::matched(MatchKind kind) {
    match = kind;
    reason = matchReason(kind);
}

// Hits on the same item of a file share a key, while hits without an item fall together under the
// file. For fileID "f1", itemID "7" gives "f1:object:7" and no itemID gives "f1".
std::string SearchResult::groupingID() const {
    if (locator.itemID) return fileID + ":object:" + *locator.itemID;
    return fileID;
}

SearchResult SearchResult::fromJson(const json::ObjectReader& in) {
    SearchResult r;
    r.id = in.required<std::string>("id");
    r.fileID = in.required<std::string>("fileID");
    r.path = in.required<std::string>("path");
    r.name = in.required<std::string>("name");
    r.modality = in.required<Modality>("modality");
    r.excerpt = in.required<std::string>("excerpt");
    r.locator = in.required<Locator>("locator");
    r.score = in.required<double>("score");
    r.semanticScore = in.optional<double>("semanticScore");
    r.modificationDate = in.optional<Date>("modificationDate");
    r.creationDate = in.optional<Date>("creationDate");
    r.reason = in.required<std::string>("reason");
    r.source = in.optional<WorkResultSource>("source");
    return r;
}

void SearchResult::toJson(json::ObjectWriter& out) const {
    out.required("id", id);
    out.required("fileID", fileID);
    out.required("path", path);
    out.required("name", name);
    out.required("modality", modality);
    out.required("excerpt", excerpt);
    out.required("locator", locator);
    out.required("score", score);
    out.optional("semanticScore", semanticScore);
    out.optional("modificationDate", modificationDate);
    out.optional("creationDate", creationDate);
    out.required("reason", reason);
    out.optional("source", source);
}

}  // namespace murnvale
