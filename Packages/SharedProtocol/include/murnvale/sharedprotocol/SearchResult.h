// One hit of a search, and where it comes from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale {

// The local root or cloud work source of a hit.
struct WorkResultSource {
    std::string sourceID;
    std::string providerID;
    bool isCloud = false;
    std::optional<std::string> collectionName;
    std::optional<Url> originalURL;
    std::optional<WorkContentAvailability> availability;
    std::optional<bool> assetCached;
    std::optional<bool> videoOnDemand;
    std::optional<std::string> videoVersion;

    WorkResultSource() = default;
    WorkResultSource(std::string sourceID, std::string providerID, bool isCloud,
                     std::optional<std::string> collectionName = std::nullopt,
                     std::optional<Url> originalURL = std::nullopt,
                     std::optional<WorkContentAvailability> availability = std::nullopt)
        : sourceID(std::move(sourceID)), providerID(std::move(providerID)), isCloud(isCloud),
          collectionName(std::move(collectionName)), originalURL(std::move(originalURL)), availability(availability) {}

    static WorkResultSource fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

// What a hit matched. The agent decides by it; a reply carries only the reason
// text that goes with it.
enum class MatchKind : std::uint8_t { fileName, title, content };

// The reason text of a match, as the application shows it.
const char* matchReason(MatchKind kind);

struct SearchResult {
    std::string id;
    std::string fileID;
    std::string path;
    std::string name;
    Modality modality = Modality::other;
    std::string excerpt;
    Locator locator;
    double score = 0;
    std::optional<double> semanticScore;
    std::optional<Date> modificationDate;
    std::optional<Date> creationDate;
    std::string reason;
    std::optional<WorkResultSource> source;
    // Set with `reason` by the index database; not coded, so a decoded result has none.
    std::optional<MatchKind> match;

    SearchResult() = default;
    SearchResult(std::string id, std::string fileID, std::string path, std::string name, Modality modality,
                 std::string excerpt, Locator locator, double score, std::string reason,
                 std::optional<double> semanticScore = std::nullopt,
                 std::optional<Date> modificationDate = std::nullopt, std::optional<Date> creationDate = std::nullopt)
        : id(std::move(id)), fileID(std::move(fileID)), path(std::move(path)), name(std::move(name)),
          modality(modality), excerpt(std::move(excerpt)), locator(std::move(locator)), score(score),
          semanticScore(semanticScore), modificationDate(modificationDate), creationDate(creationDate),
          reason(std::move(reason)) {}

    // fileID, or fileID + ":object:" + itemID: one group per object inside a file.
    std::string groupingID() const;
    bool isCloud() const { return source && source->isCloud; }
    // Sets the match and its reason text together.
    void matched(MatchKind kind);

    static SearchResult fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

}  // namespace murnvale
