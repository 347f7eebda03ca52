// Coding of the agent request and reply, and the action table as data.
#include "murnvale/sharedprotocol/AgentProtocol.h"

#include <array>

#include <fmt/format.h>

namespace murnvale {

AgentRequest AgentRequest::fromJson(const json::ObjectReader& in) {
    AgentRequest r;
    r.language = in.optional<std::string>("language");
    r.bootstrapKey = in.optional<Bytes>("bootstrapKey");
    r.action = in.required<std::string>("action");
    r.query = in.optional<std::string>("query");
    r.root = in.optional<RootRecord>("root");
    r.enhancedSourceIDs = in.optional<std::vector<std::string>>("enhancedSourceIDs");
    r.enhancedSourcePaths = in.optional<std::map<std::string, std::string>>("enhancedSourcePaths");
    r.id = in.optional<std::string>("id");
    r.modality = in.optional<Modality>("modality");
    r.path = in.optional<std::string>("path");
    r.minimumSemanticScore = in.optional<double>("minimumSemanticScore");
    r.workSource = in.optional<CloudWorkSource>("workSource");
    r.workPage = in.optional<CloudWorkPage>("workPage");
    r.workSnapshot = in.optional<CloudWorkSnapshot>("workSnapshot");
    r.sourceFilter = in.optional<std::string>("sourceFilter");
    r.sourceFilters = in.optional<std::vector<std::string>>("sourceFilters");
    r.remoteItemID = in.optional<std::string>("remoteItemID");
    r.videoVersion = in.optional<std::string>("videoVersion");
    r.offlineVideo = in.optional<OfflineVideoReference>("offlineVideo");
    return r;
}

void AgentRequest::toJson(json::ObjectWriter& out) const {
    out.optional("language", language);
    out.optional("bootstrapKey", bootstrapKey);
    out.required("action", action);
    out.optional("query", query);
    out.optional("root", root);
    out.optional("enhancedSourceIDs", enhancedSourceIDs);
    out.optional("enhancedSourcePaths", enhancedSourcePaths);
    out.optional("id", id);
    out.optional("modality", modality);
    out.optional("path", path);
    out.optional("minimumSemanticScore", minimumSemanticScore);
    out.optional("workSource", workSource);
    out.optional("workPage", workPage);
    out.optional("workSnapshot", workSnapshot);
    out.optional("sourceFilter", sourceFilter);
    out.optional("sourceFilters", sourceFilters);
    out.optional("remoteItemID", remoteItemID);
    out.optional("videoVersion", videoVersion);
    out.optional("offlineVideo", offlineVideo);
}

AgentRequest AgentRequest::decode(std::string_view bytes) {
    try {
        return json::decode<AgentRequest>(bytes);
    } catch (const json::Error& e) {
        // The parser's message ends with the text it last read, which may be
        // part of the key. Keep only what comes before it.
        std::string problem = e.problem();
        if (auto cut = problem.find("; last read"); cut != std::string::npos) problem.resize(cut);
        throw json::Error(e.path(), problem);
    }
}

std::string AgentRequest::debugDescription() const {
    std::string s = fmt::format("AgentRequest(action: \"{}\"", action);
    auto text = [&s](const char* name, const std::optional<std::string>& v) {
        if (v) s += fmt::format(", {}: \"{}\"", name, *v);
    };
    text("language", language);
    if (bootstrapKey) s += fmt::format(", bootstrapKey: <{} bytes hidden>", bootstrapKey->size());
    if (query) s += fmt::format(", query: <{} bytes>", query->size());  // what the user typed stays private
    if (root) s += fmt::format(", root: {} \"{}\"", root->id, root->path);
    if (enhancedSourceIDs) s += fmt::format(", enhancedSourceIDs: {}", enhancedSourceIDs->size());
    if (enhancedSourcePaths) s += fmt::format(", enhancedSourcePaths: {}", enhancedSourcePaths->size());
    text("id", id);
    if (modality) s += fmt::format(", modality: {}", json::rawValue(*modality));
    text("path", path);
    if (minimumSemanticScore) s += fmt::format(", minimumSemanticScore: {}", *minimumSemanticScore);
    if (workSource) s += fmt::format(", workSource: {}", workSource->id);
    if (workPage) s += fmt::format(", workPage: {} items, {} deleted", workPage->items.size(), workPage->deletedIDs.size());
    if (workSnapshot) s += fmt::format(", workSnapshot: {} items", workSnapshot->items.size());
    text("sourceFilter", sourceFilter);
    if (sourceFilters) s += fmt::format(", sourceFilters: {}", sourceFilters->size());
    text("remoteItemID", remoteItemID);
    text("videoVersion", videoVersion);
    if (offlineVideo) s += fmt::format(", offlineVideo: \"{}\"", offlineVideo->path);
    s += ")";
    return s;
}

std::ostream& operator<<(std::ostream& os, const AgentRequest& request) { return os << request.debugDescription(); }

AgentResponse AgentResponse::fromJson(const json::ObjectReader& in) {
    AgentResponse r;
    r.status = in.optional<IndexStatus>("status");
    r.results = in.optional<std::vector<SearchResult>>("results");
    r.searchCacheable = in.optional<bool>("searchCacheable");
    r.error = in.optional<std::string>("error");
    r.message = in.optional<std::string>("message");
    r.workSources = in.optional<std::vector<CloudWorkSource>>("workSources");
    r.workItems = in.optional<std::vector<CloudWorkItem>>("workItems");
    r.cachedWorkItemIDs = in.optional<std::vector<std::string>>("cachedWorkItemIDs");
    r.indexedWorkItemIDs = in.optional<std::vector<std::string>>("indexedWorkItemIDs");
    r.videoPreview = in.optional<CloudVideoPreview>("videoPreview");
    r.videoCache = in.optional<VideoCacheUsage>("videoCache");
    r.workCache = in.optional<WorkCacheUsage>("workCache");
    return r;
}

void AgentResponse::toJson(json::ObjectWriter& out) const {
    out.optional("status", status);
    out.optional("results", results);
    out.optional("searchCacheable", searchCacheable);
    out.optional("error", error);
    out.optional("message", message);
    out.optional("workSources", workSources);
    out.optional("workItems", workItems);
    out.optional("cachedWorkItemIDs", cachedWorkItemIDs);
    out.optional("indexedWorkItemIDs", indexedWorkItemIDs);
    out.optional("videoPreview", videoPreview);
    out.optional("videoCache", videoCache);
    out.optional("workCache", workCache);
}

namespace agent {

std::chrono::seconds replyTimeout(std::string_view action) {
    return action == "applyWorkSnapshotFile" ? kSnapshotFileReplyTimeout : kReplyTimeout;
}

std::optional<AgentRequest> decodeRequest(std::string_view bytes) {
    if (!withinRequestLimit(bytes.size())) return std::nullopt;
    try {
        return json::decode<AgentRequest>(bytes);
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

namespace {

using Fields = std::array<std::string_view, 0>;
constexpr Fields kNone{};

constexpr std::array<std::string_view, 1> kBootstrapKey{"bootstrapKey"};
constexpr std::array<std::string_view, 1> kId{"id"};
constexpr std::array<std::string_view, 1> kPath{"path"};
constexpr std::array<std::string_view, 1> kRoot{"root"};
constexpr std::array<std::string_view, 1> kWorkSource{"workSource"};
constexpr std::array<std::string_view, 1> kWorkPage{"workPage"};
constexpr std::array<std::string_view, 1> kWorkSnapshot{"workSnapshot"};
constexpr std::array<std::string_view, 5> kSearch{"query", "modality", "minimumSemanticScore", "sourceFilter",
                                                  "sourceFilters"};
constexpr std::array<std::string_view, 2> kEnhancedSources{"enhancedSourceIDs", "enhancedSourcePaths"};
constexpr std::array<std::string_view, 3> kCacheAsset{"workSource", "remoteItemID", "path"};
constexpr std::array<std::string_view, 4> kCacheVideo{"id", "workSource", "path", "videoVersion"};
constexpr std::array<std::string_view, 2> kWorkPreview{"id", "videoVersion"};
constexpr std::array<std::string_view, 2> kVideoPreview{"id", "query"};
constexpr std::array<std::string_view, 3> kOfflineVideo{"id", "offlineVideo", "videoVersion"};

constexpr std::array<std::string_view, 1> kMessage{"message"};
constexpr std::array<std::string_view, 2> kResults{"results", "searchCacheable"};
constexpr std::array<std::string_view, 1> kWorkSources{"workSources"};
constexpr std::array<std::string_view, 3> kInventory{"workItems", "cachedWorkItemIDs", "indexedWorkItemIDs"};
constexpr std::array<std::string_view, 1> kWorkItems{"workItems"};
constexpr std::array<std::string_view, 1> kWorkCache{"workCache"};
constexpr std::array<std::string_view, 1> kVideoCache{"videoCache"};
constexpr std::array<std::string_view, 1> kVideoPreviewReply{"videoPreview"};

constexpr std::array<Action, 37> kActions{{
    {"initialize", kBootstrapKey, kMessage},
    {"status", kNone, kNone},
    {"activate", kNone, kNone},
    {"search", kSearch, kResults},
    {"addRoot", kRoot, kNone},
    {"removeRoot", kId, kNone},
    {"prioritize", kId, kNone},
    {"pause", kNone, kNone},
    {"resume", kNone, kNone},
    {"rescan", kNone, kNone},
    {"setEnhancedSources", kEnhancedSources, kNone},
    {"loadModel", kPath, kNone},
    {"unloadModel", kNone, kNone},
    {"purge", kNone, kMessage},
    {"reopenEmpty", kBootstrapKey, kMessage},
    {"localPreview", kPath, kMessage},
    {"releaseWorkPreview", kPath, kNone},
    {"workSources", kNone, kWorkSources},
    {"addWorkSource", kWorkSource, kNone},
    {"removeWorkSource", kId, kNone},
    {"setWorkSourceState", kWorkSource, kNone},
    {"enableWorkAssetSearch", kId, kNone},
    {"applyWorkPage", kWorkPage, kNone},
    {"applyWorkSnapshot", kWorkSnapshot, kNone},
    {"applyWorkSnapshotFile", kPath, kNone},
    {"applyWorkPageFile", kPath, kNone},
    {"workInventory", kId, kInventory},
    {"workAssets", kId, kWorkItems},
    {"cacheWorkAsset", kCacheAsset, kNone},
    {"cacheWorkVideo", kCacheVideo, kNone},
    {"workCacheUsage", kId, kWorkCache},
    {"workVideoCacheUsage", kId, kVideoCache, false},
    {"clearWorkVideoCache", kId, kNone},
    {"workPreview", kWorkPreview, kMessage},
    {"workVideoPreview", kVideoPreview, kVideoPreviewReply},
    {"setWorkOfflineVideo", kOfflineVideo, kNone},
    {"forgetWorkOfflineVideo", kId, kNone},
}};

}  // namespace

std::span<const Action> actions() { return kActions; }

const Action* findAction(std::string_view name) {
    for (const auto& a : kActions)
        if (a.name == name) return &a;
    return nullptr;
}

}  // namespace agent

}  // namespace murnvale
