// The whole contract between the application and the agent: one request
// record, one reply record, the table of actions with their reply timeouts
// (AgentActions.h) and the request size limit. Both programs build from these
// definitions, so that the two sides cannot drift apart; the socket transport
// and the peer checks live with the agent service and the application's client.
//
// The records are plain values (safe to copy between threads) with strict
// JSON coding: an absent optional is never written, a missing or null
// optional reads as absent, unknown keys are ignored, anything of the wrong
// type at any depth makes the whole record unreadable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/AgentActions.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale {

// One request from the application: the action plus the fields it uses. The
// application makes them with the builders of AgentRequests.h.
//
// bootstrapKey is the index database's key. It never appears in a debug
// form, and decoding errors made from request bytes never quote it.
struct AgentRequest {
    std::optional<std::string> language;  // raw value of the sender's language
    std::optional<Bytes> bootstrapKey;    // 32 bytes, "initialize" and "reopenEmpty"
    std::string action;
    std::optional<std::string> query;
    std::optional<RootRecord> root;
    std::optional<std::vector<std::string>> enhancedSourceIDs;
    std::optional<std::map<std::string, std::string>> enhancedSourcePaths;
    std::optional<std::string> id;
    std::optional<Modality> modality;
    std::optional<std::string> path;
    std::optional<double> minimumSemanticScore;
    std::optional<CloudWorkSource> workSource;
    std::optional<CloudWorkPage> workPage;
    std::optional<CloudWorkSnapshot> workSnapshot;
    std::optional<std::string> sourceFilter;
    std::optional<std::vector<std::string>> sourceFilters;
    std::optional<std::string> remoteItemID;
    std::optional<std::string> videoVersion;
    std::optional<OfflineVideoReference> offlineVideo;

    AgentRequest() = default;
    explicit AgentRequest(AgentAction id) : action(agent::wireName(id)) {}
    explicit AgentRequest(std::string action, std::optional<std::string> query = std::nullopt,
                          std::optional<RootRecord> root = std::nullopt, std::optional<std::string> id = std::nullopt,
                          std::optional<Modality> modality = std::nullopt,
                          std::optional<std::string> path = std::nullopt,
                          std::optional<double> minimumSemanticScore = std::nullopt)
        : action(std::move(action)), query(std::move(query)), root(std::move(root)), id(std::move(id)),
          modality(modality), path(std::move(path)), minimumSemanticScore(minimumSemanticScore) {}

    // Decodes request bytes; on failure a json::Error whose text quotes none
    // of the input.
    static AgentRequest decode(std::string_view bytes);

    // For logs and test output: the action and the fields present, with the
    // key shown only by its length.
    std::string debugDescription() const;

    static AgentRequest fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

std::ostream& operator<<(std::ostream& os, const AgentRequest& request);

// The one answer to a request. `error` alone marks a failure.
struct AgentResponse {
    std::optional<IndexStatus> status;
    std::optional<std::vector<SearchResult>> results;
    std::optional<bool> searchCacheable;
    std::optional<std::string> error;
    std::optional<std::string> message;
    std::optional<std::vector<CloudWorkSource>> workSources;
    std::optional<std::vector<CloudWorkItem>> workItems;
    std::optional<std::vector<std::string>> cachedWorkItemIDs;
    std::optional<std::vector<std::string>> indexedWorkItemIDs;
    std::optional<CloudVideoPreview> videoPreview;
    std::optional<VideoCacheUsage> videoCache;
    std::optional<WorkCacheUsage> workCache;

    AgentResponse() = default;
    explicit AgentResponse(std::optional<IndexStatus> status, std::optional<std::vector<SearchResult>> results = std::nullopt,
                           std::optional<std::string> error = std::nullopt,
                           std::optional<std::string> message = std::nullopt)
        : status(std::move(status)), results(std::move(results)), error(std::move(error)),
          message(std::move(message)) {}

    static AgentResponse fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

// The agent's side of the connection. `reply` runs exactly once per request,
// on any thread, with the bytes of one encoded AgentResponse or with an empty
// buffer (a request over the limit, one that does not decode, or a reply that
// cannot be encoded).
class IndexAgentProtocol {
public:
    using Reply = std::function<void(Bytes)>;
    virtual ~IndexAgentProtocol() = default;
    virtual void request(Bytes request, Reply reply) = 0;
};

namespace agent {

// A request of this many bytes or more is not parsed: it is answered with an
// empty reply. Bulky content crosses by path instead.
inline constexpr std::size_t kRequestLimitBytes = 4'194'304;  // 4 MiB
constexpr bool withinRequestLimit(std::size_t size) { return size < kRequestLimitBytes; }

// The agent's front reading a request: none when it is at or over the limit
// (then not parsed at all) or does not decode; either is answered empty.
std::optional<AgentRequest> decodeRequest(std::string_view bytes);

}  // namespace agent

}  // namespace murnvale
