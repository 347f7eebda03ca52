// The agent's actions declared once: an enum the agent switches over and one
// constant table of what each action is on the wire (its name, the request
// fields it reads, the reply fields it fills besides `status`), how long the
// application waits for its reply, and the part of the agent that owns it.
//
// The enum's order is the table's order (checked below at compile time), so
// an action is added in three places that the compiler ties together: the
// enum, the table, and the agent's dispatch switch, which has no default.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace murnvale {

enum class AgentAction : std::uint8_t {
    initialize,
    status,
    activate,
    search,
    addRoot,
    removeRoot,
    prioritize,
    pause,
    resume,
    rescan,
    setEnhancedSources,
    loadModel,
    unloadModel,
    purge,
    reopenEmpty,
    localPreview,
    releaseWorkPreview,
    workSources,
    addWorkSource,
    removeWorkSource,
    setWorkSourceState,
    enableWorkAssetSearch,
    applyWorkPage,
    applyWorkSnapshot,
    applyWorkSnapshotFile,
    applyWorkPageFile,
    workInventory,
    workAssets,
    cacheWorkAsset,
    cacheWorkVideo,
    workCacheUsage,
    workVideoCacheUsage,
    clearWorkVideoCache,
    workPreview,
    workVideoPreview,
    setWorkOfflineVideo,
    forgetWorkOfflineVideo,
};

namespace agent {

// The whole snapshot file is verified and committed within its one request.
inline constexpr std::chrono::seconds kSnapshotFileReplyTimeout{3600};
inline constexpr std::chrono::seconds kReplyTimeout{120};

// The part of the agent that answers an action.
enum class Concern : std::uint8_t {
    session,       // the key, the status poll, activation, purge
    search,        // the one search
    localSources,  // folders, enhanced sources and the local run
    model,         // loading and unloading the embedding model
    previews,      // copies lent for preview and the video preview record
    workSources,   // cloud sources and their state
    workSync,      // pages, snapshots, inventories and attachments
    videoCache,    // playback copies, offline videos and cache usage
};
inline constexpr std::size_t kConcernCount = 8;

// One action: the request fields the agent reads (every request also carries
// `language`) and the reply fields it fills besides `status`.
struct Action {
    AgentAction id;
    std::string_view name;
    Concern owner;
    std::span<const std::string_view> requestFields;
    std::span<const std::string_view> replyFields;
    std::chrono::seconds replyTimeout = kReplyTimeout;
    bool sentByApplication = true;  // "workVideoCacheUsage" is served but never sent
};

namespace fields {
// Field lists of the table (wire names).
inline constexpr std::array<std::string_view, 0> kNone{};
inline constexpr std::array<std::string_view, 1> kBootstrapKey{"bootstrapKey"};
inline constexpr std::array<std::string_view, 1> kId{"id"};
inline constexpr std::array<std::string_view, 1> kPath{"path"};
inline constexpr std::array<std::string_view, 1> kRoot{"root"};
inline constexpr std::array<std::string_view, 1> kWorkSource{"workSource"};
inline constexpr std::array<std::string_view, 1> kWorkPage{"workPage"};
inline constexpr std::array<std::string_view, 1> kWorkSnapshot{"workSnapshot"};
inline constexpr std::array<std::string_view, 5> kSearch{"query", "modality", "minimumSemanticScore", "sourceFilter",
                                                         "sourceFilters"};
inline constexpr std::array<std::string_view, 2> kEnhancedSources{"enhancedSourceIDs", "enhancedSourcePaths"};
inline constexpr std::array<std::string_view, 3> kCacheAsset{"workSource", "remoteItemID", "path"};
inline constexpr std::array<std::string_view, 4> kCacheVideo{"id", "workSource", "path", "videoVersion"};
inline constexpr std::array<std::string_view, 2> kWorkPreview{"id", "videoVersion"};
inline constexpr std::array<std::string_view, 2> kVideoPreview{"id", "query"};
inline constexpr std::array<std::string_view, 3> kOfflineVideo{"id", "offlineVideo", "videoVersion"};

inline constexpr std::array<std::string_view, 1> kMessage{"message"};
inline constexpr std::array<std::string_view, 2> kResults{"results", "searchCacheable"};
inline constexpr std::array<std::string_view, 1> kWorkSources{"workSources"};
inline constexpr std::array<std::string_view, 3> kInventory{"workItems", "cachedWorkItemIDs", "indexedWorkItemIDs"};
inline constexpr std::array<std::string_view, 1> kWorkItems{"workItems"};
inline constexpr std::array<std::string_view, 1> kWorkCache{"workCache"};
inline constexpr std::array<std::string_view, 1> kVideoCache{"videoCache"};
inline constexpr std::array<std::string_view, 1> kVideoPreviewReply{"videoPreview"};
}  // namespace fields

inline constexpr std::array<Action, 37> kActions{{
    // clang-format off
    {AgentAction::initialize, "initialize", Concern::session, fields::kBootstrapKey, fields::kMessage},
    {AgentAction::status, "status", Concern::session, fields::kNone, fields::kNone},
    {AgentAction::activate, "activate", Concern::session, fields::kNone, fields::kNone},
    {AgentAction::search, "search", Concern::search, fields::kSearch, fields::kResults},
    {AgentAction::addRoot, "addRoot", Concern::localSources, fields::kRoot, fields::kNone},
    {AgentAction::removeRoot, "removeRoot", Concern::localSources, fields::kId, fields::kNone},
    {AgentAction::prioritize, "prioritize", Concern::localSources, fields::kId, fields::kNone},
    {AgentAction::pause, "pause", Concern::localSources, fields::kNone, fields::kNone},
    {AgentAction::resume, "resume", Concern::localSources, fields::kNone, fields::kNone},
    {AgentAction::rescan, "rescan", Concern::localSources, fields::kNone, fields::kNone},
    {AgentAction::setEnhancedSources, "setEnhancedSources", Concern::localSources, fields::kEnhancedSources, fields::kNone},
    {AgentAction::loadModel, "loadModel", Concern::model, fields::kPath, fields::kNone},
    {AgentAction::unloadModel, "unloadModel", Concern::model, fields::kNone, fields::kNone},
    {AgentAction::purge, "purge", Concern::session, fields::kNone, fields::kMessage},
    {AgentAction::reopenEmpty, "reopenEmpty", Concern::session, fields::kBootstrapKey, fields::kMessage},
    {AgentAction::localPreview, "localPreview", Concern::previews, fields::kPath, fields::kMessage},
    {AgentAction::releaseWorkPreview, "releaseWorkPreview", Concern::previews, fields::kPath, fields::kNone},
    {AgentAction::workSources, "workSources", Concern::workSources, fields::kNone, fields::kWorkSources},
    {AgentAction::addWorkSource, "addWorkSource", Concern::workSources, fields::kWorkSource, fields::kNone},
    {AgentAction::removeWorkSource, "removeWorkSource", Concern::workSources, fields::kId, fields::kNone},
    {AgentAction::setWorkSourceState, "setWorkSourceState", Concern::workSources, fields::kWorkSource, fields::kNone},
    {AgentAction::enableWorkAssetSearch, "enableWorkAssetSearch", Concern::workSources, fields::kId, fields::kNone},
    {AgentAction::applyWorkPage, "applyWorkPage", Concern::workSync, fields::kWorkPage, fields::kNone},
    {AgentAction::applyWorkSnapshot, "applyWorkSnapshot", Concern::workSync, fields::kWorkSnapshot, fields::kNone},
    {AgentAction::applyWorkSnapshotFile, "applyWorkSnapshotFile", Concern::workSync, fields::kPath, fields::kNone,
     kSnapshotFileReplyTimeout},
    {AgentAction::applyWorkPageFile, "applyWorkPageFile", Concern::workSync, fields::kPath, fields::kNone},
    {AgentAction::workInventory, "workInventory", Concern::workSync, fields::kId, fields::kInventory},
    {AgentAction::workAssets, "workAssets", Concern::workSync, fields::kId, fields::kWorkItems},
    {AgentAction::cacheWorkAsset, "cacheWorkAsset", Concern::workSync, fields::kCacheAsset, fields::kNone},
    {AgentAction::cacheWorkVideo, "cacheWorkVideo", Concern::videoCache, fields::kCacheVideo, fields::kNone},
    {AgentAction::workCacheUsage, "workCacheUsage", Concern::videoCache, fields::kId, fields::kWorkCache},
    {AgentAction::workVideoCacheUsage, "workVideoCacheUsage", Concern::videoCache, fields::kId, fields::kVideoCache,
     kReplyTimeout, false},
    {AgentAction::clearWorkVideoCache, "clearWorkVideoCache", Concern::videoCache, fields::kId, fields::kNone},
    {AgentAction::workPreview, "workPreview", Concern::previews, fields::kWorkPreview, fields::kMessage},
    {AgentAction::workVideoPreview, "workVideoPreview", Concern::previews, fields::kVideoPreview,
     fields::kVideoPreviewReply},
    {AgentAction::setWorkOfflineVideo, "setWorkOfflineVideo", Concern::videoCache, fields::kOfflineVideo, fields::kNone},
    {AgentAction::forgetWorkOfflineVideo, "forgetWorkOfflineVideo", Concern::videoCache, fields::kId, fields::kNone},
    // clang-format on
}};

constexpr bool tableFollowsEnum() {
    for (std::size_t i = 0; i < kActions.size(); ++i)
        if (static_cast<std::size_t>(kActions[i].id) != i) return false;
    return static_cast<std::size_t>(AgentAction::forgetWorkOfflineVideo) + 1 == kActions.size();
}
static_assert(tableFollowsEnum(), "the table lists the actions in the enum's order, each once");

constexpr const Action& action(AgentAction id) { return kActions[static_cast<std::size_t>(id)]; }
constexpr std::string_view wireName(AgentAction id) { return action(id).name; }

// The action a wire name stands for; none for a name the agent does not know.
constexpr std::optional<AgentAction> actionNamed(std::string_view name) {
    for (const auto& a : kActions)
        if (a.name == name) return a.id;
    return std::nullopt;
}

// The 37 actions, in table order.
std::span<const Action> actions();
const Action* findAction(std::string_view name);

std::chrono::seconds replyTimeout(AgentAction id);
// An unknown name waits as long as most actions.
std::chrono::seconds replyTimeout(std::string_view action);

}  // namespace agent

}  // namespace murnvale
