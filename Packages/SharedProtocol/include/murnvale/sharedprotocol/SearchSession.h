// The application's helpers around one search: the display order the user
// picks for a result list, and a cache of the lists of one search (one per
// modality filter) so that switching filters or repeating the search needs no
// new agent request while the lists are valid.
//
// Plain values without locks; the application keeps its cache in its
// main-thread store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale {

enum class SearchResultOrder { relevance, modified, created, name };

template <>
struct json::EnumTraits<SearchResultOrder> {
    static constexpr std::array<std::pair<SearchResultOrder, std::string_view>, 4> values{{
        {SearchResultOrder::relevance, "relevance"},
        {SearchResultOrder::modified, "modified"},
        {SearchResultOrder::created, "created"},
        {SearchResultOrder::name, "name"},
    }};
};

// The untranslated lookup key of an order's title, and the title in the current language.
std::string_view titleKey(SearchResultOrder order);
std::string title(SearchResultOrder order);

// The results re-ordered for display. relevance keeps the agent's order;
// modified and created put the newest first and undated results last; name
// compares as file names are sorted in the current language, digit runs by
// their value. Every sort is stable: equal results keep their input order.
std::vector<SearchResult> ordered(SearchResultOrder order, std::vector<SearchResult> results);

// The identity of one search.
struct SearchSessionContext {
    std::string query;
    double threshold = 0;
    std::optional<std::set<std::string>> sources;  // absent when no source filter applies
    std::uint64_t revision = 0;                    // IndexStatus::searchRevision when it ran

    friend bool operator==(const SearchSessionContext&, const SearchSessionContext&) = default;
};

std::size_t hashValue(const SearchSessionContext& context);

class SearchSessionCache {
public:
    // The list for a modality filter (none: all modalities), or none when there
    // is no valid one. A different context empties the cache first; an entry
    // at or past its expiry is removed.
    std::optional<std::vector<SearchResult>> results(const SearchSessionContext& context,
                                                     std::optional<Modality> modality, Date now);
    // Keeps a list for a modality filter, replacing any there. Without
    // `validUntil` the list never expires by time.
    void store(std::vector<SearchResult> results, const SearchSessionContext& context,
               std::optional<Modality> modality, std::optional<Date> validUntil);
    void removeAll();

    const std::optional<SearchSessionContext>& context() const { return context_; }
    std::size_t entryCount() const { return entries_.size(); }

private:
    struct Entry {
        std::vector<SearchResult> results;
        std::optional<Date> validUntil;
    };
    void use(const SearchSessionContext& context);

    std::optional<SearchSessionContext> context_;
    std::map<std::optional<Modality>, Entry> entries_;
};

}  // namespace murnvale

template <>
struct std::hash<murnvale::SearchSessionContext> {
    std::size_t operator()(const murnvale::SearchSessionContext& c) const { return murnvale::hashValue(c); }
};
