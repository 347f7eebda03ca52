// A connected area of a cloud or work service (chosen folders of a drive,
// labels of a mail account, channels of a team chat) as both programs see it.
//
// Plain values with strict JSON coding; they check nothing beyond their JSON
// types (the agent's commit applies the acceptance rules). Safe to copy
// between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Url.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

namespace murnvale {

// The state of a source as the user sees it.
enum class WorkSourceState { ready, syncing, paused, needsAuthorization, failed };

template <>
struct json::EnumTraits<WorkSourceState> {
    static constexpr std::array<std::pair<WorkSourceState, std::string_view>, 5> values{{
        {WorkSourceState::ready, "ready"},
        {WorkSourceState::syncing, "syncing"},
        {WorkSourceState::paused, "paused"},
        {WorkSourceState::needsAuthorization, "needsAuthorization"},
        {WorkSourceState::failed, "failed"},
    }};
};

// The untranslated lookup key of a state's display name.
std::string_view titleKey(WorkSourceState state);
// The display name in the current language.
std::string title(WorkSourceState state);

// One selectable container inside a source: a folder, label, channel, repository, team.
struct WorkCollection {
    std::string id;
    std::string name;
    std::optional<std::string> parentID;  // absent for a top-level collection

    WorkCollection() = default;
    WorkCollection(std::string id, std::string name, std::optional<std::string> parentID = std::nullopt)
        : id(std::move(id)), name(std::move(name)), parentID(std::move(parentID)) {}

    // All three fields; an absent parent equals only an absent one.
    friend bool operator==(const WorkCollection&, const WorkCollection&) = default;

    static WorkCollection fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

std::size_t hashValue(const WorkCollection& collection);

struct CloudWorkSource {
    std::string id;
    std::string providerID;
    std::string name;
    Url serviceURL;
    std::string connectionID;
    std::vector<WorkCollection> collections;
    WorkSourceState state = WorkSourceState::ready;
    std::optional<std::string> cursor;     // the checkpoint after the last committed page
    std::optional<Date> lastSync;          // end of the last complete sync
    std::optional<std::string> lastError;  // message of the last failed attempt
    std::string syncEpoch;                 // generation of the source's sync
    std::optional<bool> downloadAssets;    // absent counts as off
    std::optional<ConnectorExecution> execution;

    // An empty value, for decoding; it has no sync epoch.
    CloudWorkSource() = default;

    // A new source: state ready, a fresh random sync epoch, nothing else set.
    CloudWorkSource(std::string id, std::string providerID, std::string name, Url serviceURL,
                    std::string connectionID, std::vector<WorkCollection> collections);

    static CloudWorkSource fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

}  // namespace murnvale

template <>
struct std::hash<murnvale::WorkCollection> {
    std::size_t operator()(const murnvale::WorkCollection& c) const { return murnvale::hashValue(c); }
};
