// The agent's index roots and its status snapshot, as both programs see them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

// One indexed root: a folder the user added, a work application's folder or an enhanced source.
struct RootRecord {
    std::string id;  // a random UUID, upper case
    std::string path;
    std::optional<Bytes> bookmark;
    std::optional<std::string> providerID;
    std::optional<std::string> enhancedSourceID;

    RootRecord() = default;
    RootRecord(std::string id, std::string path, std::optional<Bytes> bookmark = std::nullopt,
               std::optional<std::string> providerID = std::nullopt,
               std::optional<std::string> enhancedSourceID = std::nullopt)
        : id(std::move(id)), path(std::move(path)), bookmark(std::move(bookmark)),
          providerID(std::move(providerID)), enhancedSourceID(std::move(enhancedSourceID)) {}

    static RootRecord fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

// The agent's snapshot of its index and indexing work.
struct IndexStatus {
    std::vector<RootRecord> roots;
    std::optional<std::uint64_t> searchRevision;
    std::int64_t indexed = 0;
    std::int64_t pending = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;
    bool running = false;
    bool paused = false;
    std::string current;
    std::string modelState;
    bool semanticReady = false;
    std::optional<std::string> lastError;
    std::optional<std::map<std::string, std::string>> enhancedSourceIssues;

    // The empty status; modelState is looked up in the current language.
    IndexStatus();

    static IndexStatus fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

}  // namespace murnvale
