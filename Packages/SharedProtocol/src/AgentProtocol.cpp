// Coding of the agent request and reply, and the action table as data.
#include "murnvale/sharedprotocol/AgentProtocol.h"

#include <fmt/format.h>

namespace murnvale {

// Reads fields by key, so their order in the JSON is free. Only action is read as required: one
// record serves all the actions, and a field that an action does not use stays an empty optional.
// No check is made here that the fields fit the action, so code acting on a request must test the
// optionals it needs.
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

// Must use the same keys and the same required or optional choice as fromJson, since the two share
// no field list. A key changed on one side only makes an optional field arrive empty without an
// error. A new field needs a line in both, and one in debugDescription if it is to show there.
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

// For callers that want to know why decoding failed: the json::Error keeps its path but carries a
// shortened problem text. agent::decodeRequest is the variant that reports failure as an empty
// result and checks the size first.
AgentRequest AgentRequest::decode(std::string_view bytes) {
    try {
        return json::decode<AgentRequest>(bytes);
    } catch (const json::Error& e) {
        // The parser's message ends with the text it last read, which may be
        // part of the key. Keep only what comes before it.
        std::string problem = e.problem();
        // Cuts at the first marker, so "P; last read X" becomes "P". A problem without the marker
        // is kept whole. This depends on the parser's exact wording: if that changes, the text it
        // read, key bytes included, would pass into the new error.
        if (auto cut = problem.find("; last read"); cut != std::string::npos) problem.resize(cut);
        throw json::Error(e.path(), problem);
    }
}

// Builds one line from the fields that are set. A request with nothing but an action X gives
// AgentRequest(action: "X"), and a path of /a adds , path: "/a" before the bracket. The key and
// the query appear only as byte counts, and lists, pages and snapshots only as item counts. A new
// field that holds private content should follow the same pattern.
std::string AgentRequest::debugDescription() const {
    std::string s = fmt::format("AgentRequest(action: \"{}\"", action);
    // Appends to s by reference and adds nothing for an unset value. It prints the value itself,
    // which is why bootstrapKey and query do not go through it.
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
    // Only the id is printed; the source's other fields, such as its cursor, stay out of the text.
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

// Streams the same shortened text, so a log line or a failed test that prints a request does not
// show the key or the query.
std::ostream& operator<<(std::ostream& os, const AgentRequest& request) { return os << request.debugDescription(); }

// Every field is optional, so an object with none of these keys decodes to an empty reply. Nothing
// here ties fields together: a caller must test the one it asked for and look at error separately.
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

// Mirrors fromJson key for key. An optional holding an empty list is still set, which differs from
// an unset one: results can say "nothing found" as distinct from "no results in this reply".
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

std::chrono::seconds replyTimeout(AgentAction id) { return action(id).replyTimeout; }

// Takes the action as text, as it stands in a request. A name that the table does not know gets
// kReplyTimeout instead of an error, so a caller always has a bound to wait by.
std::chrono::seconds replyTimeout(std::string_view name) {
    const auto id = actionNamed(name);
    return id ? replyTimeout(*id) : kReplyTimeout;
}

std::optional<AgentRequest> decodeRequest(std::string_view bytes) {
    // The size is checked before parsing, so an oversized request costs no parse.
    if (!withinRequestLimit(bytes.size())) return std::nullopt;
    try {
        return json::decode<AgentRequest>(bytes);
    } catch (const json::Error&) {
        // The error is dropped whole, so its text, which may hold part of the key, goes nowhere
        // and needs no trimming as in AgentRequest::decode. Exceptions of other types still pass
        // through.
        return std::nullopt;
    }
}

// A view of the table, not a copy.
std::span<const Action> actions() { return kActions; }

// Returns null for an unknown name, so test the result before use. Otherwise it points at the
// table's own entry, and the caller has nothing to free.
const Action* findAction(std::string_view name) {
    const auto id = actionNamed(name);
    return id ? &action(*id) : nullptr;
}

}  // namespace agent

}  // namespace murnvale
