// The source filter's rules.
#include "Views/SourceFilterFace.h"

#include <algorithm>

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::app {

// Works out the filter's rows and summary from the stored choice, and the next choice after a tick
// or a change of sources. Providers are found by walking the provider table rather than the
// sources, so several sources of one provider give one row and an unknown provider id gives none.
// Choices that grow to cover every id are stored as nullopt, which also takes in providers
// connected later.
std::vector<WorkProvider> filterProviders(const std::vector<CloudWorkSource>& sources) {
    std::vector<WorkProvider> providers;
    for (const auto& provider : WorkProvider::all()) {
        if (std::any_of(sources.begin(), sources.end(),
                        [&](const CloudWorkSource& source) { return source.providerID == provider.id; }))
            providers.push_back(provider);
    }
    return providers;
}

std::vector<std::string> providerIDs(const std::vector<WorkProvider>& providers) {
    std::vector<std::string> ids;
    for (const auto& provider : providers) ids.push_back(provider.id);
    return ids;
}

std::set<std::string> allSourceIDs(const std::vector<WorkProvider>& providers) {
    std::set<std::string> ids{kLocalSourceID};
    for (const auto& provider : providers) ids.insert(provider.id);
    return ids;
}

std::string sourceFilterSummary(const SourceChoice& choice) {
    if (!choice) return L10n::string("所有来源");
    if (choice->empty()) return L10n::string("未选择来源");
    if (choice->size() == 1) {
        const auto& id = *choice->begin();
        return id == kLocalSourceID ? L10n::string("本地内容") : WorkProvider::name(id);
    }
    return L10n::string("已选 %@ 个来源",
                        {text::formatInteger(static_cast<std::int64_t>(choice->size()), L10n::localeID())});
}

bool sourceTicked(const SourceChoice& choice, const std::string& id) { return !choice || choice->contains(id); }

SourceChoice choosingAllSources(bool ticked) {
    if (ticked) return std::nullopt;
    return std::set<std::string>{};
}

// A missing choice is first expanded to all ids, so one box can be cleared. With local and a,
// clearing a gives {local}; ticking it again matches the full set and returns nullopt.
SourceChoice choosingSource(const SourceChoice& choice, const std::set<std::string>& allIDs, const std::string& id,
                            bool ticked) {
    auto next = choice.value_or(allIDs);
    if (ticked) next.insert(id);
    else next.erase(id);
    if (next == allIDs) return std::nullopt;
    return next;
}

// The outer optional says whether to store anything, the inner one is the new choice. If all ids
// are {local, a}, then {local, a, b} prunes to the full set and yields an engaged "every source",
// while {b} yields an engaged empty set.
std::optional<SourceChoice> prunedSourceChoice(const SourceChoice& choice, const std::set<std::string>& allIDs) {
    if (!choice) return std::nullopt;
    std::set<std::string> kept;
    for (const auto& id : *choice)
        if (allIDs.contains(id)) kept.insert(id);
    if (kept == *choice) return std::nullopt;
    if (kept == allIDs) return SourceChoice{};
    return SourceChoice{std::move(kept)};
}

// The extra row is the local one: 2 providers give 96, and 7 or more give 256.
int sourceListHeight(std::size_t providerCount) {
    return static_cast<int>(std::min<std::size_t>(providerCount, 7) + 1) * 32;
}

SourceFilterFace sourceFilterFace(const SourceChoice& choice, const std::vector<CloudWorkSource>& sources) {
    const auto providers = filterProviders(sources);
    SourceFilterFace face;
    face.summary = sourceFilterSummary(choice);
    face.allTicked = !choice;
    face.rows.push_back({kLocalSourceID, L10n::string("本地内容"), sourceTicked(choice, kLocalSourceID)});
    for (const auto& provider : providers)
        face.rows.push_back({provider.id, L10n::display(provider.sourceName), sourceTicked(choice, provider.id)});
    face.listHeight = sourceListHeight(providers.size());
    // Warns only for an explicit empty set; a missing choice means every source.
    face.warning = choice && choice->empty();
    return face;
}

}  // namespace murnvale::app
