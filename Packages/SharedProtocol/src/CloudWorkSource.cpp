// Coding of cloud work sources and their collections, and the state titles.
#include "murnvale/sharedprotocol/CloudWorkSource.h"

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale {

// Turns work source states into titles and moves CloudWorkSource and WorkCollection to and from
// JSON objects. A state maps to a Chinese text that serves as the lookup key, and title() passes
// that key to L10n::string. Each fromJson reads the same member names that the matching toJson
// writes, so a renamed or added field has to change in both. Collections travel inside their
// source as a vector.
std::string_view titleKey(WorkSourceState state) {
    switch (state) {
    case WorkSourceState::ready: return "已连接";
    case WorkSourceState::syncing: return "同步中";
    case WorkSourceState::paused: return "已暂停";
    case WorkSourceState::needsAuthorization: return "需要重新授权";
    case WorkSourceState::failed: return "同步未完成";
    }
    // Reached only by a state value that has no case above; it gets the same title as ready.
    return "已连接";
}

std::string title(WorkSourceState state) { return L10n::string(titleKey(state)); }

WorkCollection WorkCollection::fromJson(const json::ObjectReader& in) {
    WorkCollection c;
    c.id = in.required<std::string>("id");
    c.name = in.required<std::string>("name");
    c.parentID = in.optional<std::string>("parentID");
    return c;
}

void WorkCollection::toJson(json::ObjectWriter& out) const {
    out.required("id", id);
    out.required("name", name);
    out.optional("parentID", parentID);
}

// Folds id, name and parentID into one seed. The result rests on std::hash, whose values may
// differ between library builds, so it belongs in in-memory tables and not in stored data.
std::size_t hashValue(const WorkCollection& c) {
    std::size_t seed = std::hash<std::string>{}(c.id);
    // The shifts of the running seed make the order of calls count, so swapping the texts of name
    // and parentID generally gives another hash.
    auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(c.name));
    // An absent parent must not hash like an empty one.
    mix(c.parentID ? std::hash<std::string>{}(*c.parentID) ^ 0x5bd1e995ULL : 0);
    return seed;
}

// A newly made source starts as ready with a fresh random syncEpoch. The parameters share the
// members' names: inside the parentheses of the initializer list they mean the parameters.
CloudWorkSource::CloudWorkSource(std::string id, std::string providerID, std::string name, Url serviceURL,
                                 std::string connectionID, std::vector<WorkCollection> collections)
    : id(std::move(id)), providerID(std::move(providerID)), name(std::move(name)),
      serviceURL(std::move(serviceURL)), connectionID(std::move(connectionID)),
      collections(std::move(collections)), state(WorkSourceState::ready), syncEpoch(uuid::random()) {}

CloudWorkSource CloudWorkSource::fromJson(const json::ObjectReader& in) {
    CloudWorkSource s;
    s.id = in.required<std::string>("id");
    s.providerID = in.required<std::string>("providerID");
    s.name = in.required<std::string>("name");
    s.serviceURL = in.required<Url>("serviceURL");
    s.connectionID = in.required<std::string>("connectionID");
    s.collections = in.required<std::vector<WorkCollection>>("collections");
    s.state = in.required<WorkSourceState>("state");
    s.cursor = in.optional<std::string>("cursor");
    s.lastSync = in.optional<Date>("lastSync");
    s.lastError = in.optional<std::string>("lastError");
    // The stored epoch is restored, so decoding a source keeps its identity where the constructor
    // above would draw a new one.
    s.syncEpoch = in.required<std::string>("syncEpoch");
    s.downloadAssets = in.optional<bool>("downloadAssets");
    s.execution = in.optional<ConnectorExecution>("execution");
    return s;
}

void CloudWorkSource::toJson(json::ObjectWriter& out) const {
    out.required("id", id);
    out.required("providerID", providerID);
    out.required("name", name);
    out.required("serviceURL", serviceURL);
    out.required("connectionID", connectionID);
    out.required("collections", collections);
    out.required("state", state);
    out.optional("cursor", cursor);
    out.optional("lastSync", lastSync);
    out.optional("lastError", lastError);
    out.required("syncEpoch", syncEpoch);
    out.optional("downloadAssets", downloadAssets);
    out.optional("execution", execution);
}

}  // namespace murnvale
