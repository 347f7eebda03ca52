// What the search source filter shows and what a tick does, as pure
// functions of the stored choice and the cloud sources: the providers that
// have a source, the button's summary, the check boxes, the choice after a
// tick or after providers disappear, and the height of the list. Texts are
// already in the current language.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

namespace murnvale::app {

// The content of this computer: added folders and local sources.
inline constexpr const char* kLocalSourceID = "local";

// nil = every source, empty = none, else the chosen ids.
using SourceChoice = std::optional<std::set<std::string>>;

// The providers, in table order, with at least one of `sources`.
std::vector<WorkProvider> filterProviders(const std::vector<CloudWorkSource>& sources);
std::vector<std::string> providerIDs(const std::vector<WorkProvider>& providers);
// The providers' ids and "local".
std::set<std::string> allSourceIDs(const std::vector<WorkProvider>& providers);

std::string sourceFilterSummary(const SourceChoice& choice);
bool sourceTicked(const SourceChoice& choice, const std::string& id);
// The choice after the all-sources box is set to `ticked`.
SourceChoice choosingAllSources(bool ticked);
// The choice after the box of `id` is set to `ticked`; every source chosen is nil.
SourceChoice choosingSource(const SourceChoice& choice, const std::set<std::string>& allIDs, const std::string& id,
                            bool ticked);
// The choice without ids that are no longer sources, or none when nothing changes.
std::optional<SourceChoice> prunedSourceChoice(const SourceChoice& choice, const std::set<std::string>& allIDs);
// Up to eight rows of 32 show, more scroll.
int sourceListHeight(std::size_t providerCount);

struct SourceFilterRow {
    std::string id;
    std::string title;
    bool ticked = false;
    friend bool operator==(const SourceFilterRow&, const SourceFilterRow&) = default;
};

struct SourceFilterFace {
    std::string summary;
    bool allTicked = false;
    // "本地内容" first, then one per provider.
    std::vector<SourceFilterRow> rows;
    int listHeight = 0;
    bool warning = false;
};

SourceFilterFace sourceFilterFace(const SourceChoice& choice, const std::vector<CloudWorkSource>& sources);

}  // namespace murnvale::app
