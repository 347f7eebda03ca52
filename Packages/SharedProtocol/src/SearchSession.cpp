// Display orders of a result list and the per-search result cache.
#include "murnvale/sharedprotocol/SearchSession.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Collation.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

// Sorts result lists for display and caches them for one search at a time. ordered sorts positions
// by collation key or date, then moves the results out in that order. SearchSessionCache holds
// entries for a single context, one per modality, with an absent modality as a key of its own.
// Both results and store go through use first, so even a lookup with a different context empties
// the cache.
std::string_view titleKey(SearchResultOrder order) {
    switch (order) {
    case SearchResultOrder::relevance: return "相关性最高";
    case SearchResultOrder::modified: return "最近修改";
    case SearchResultOrder::created: return "最近创建";
    case SearchResultOrder::name: return "文件名 A–Z";
    }
    return "相关性最高";
}

std::string title(SearchResultOrder order) { return L10n::string(titleKey(order)); }

namespace {

const icu::Collator* nameCollator(const std::string& localeID) { return collation::numeric(localeID, false); }

// Sort keys of the names: each name is collated once, then keys compare as bytes.
std::vector<std::string> nameSortKeys(const std::vector<SearchResult>& results) {
    std::vector<std::string> keys(results.size());
    const icu::Collator* collator = nameCollator(L10n::localeID());
    if (!collator) {
        // No collator at all: the bytes of the names still give one fixed order.
        for (std::size_t i = 0; i < results.size(); ++i) keys[i] = results[i].name;
        return keys;
    }
    // Shared by all names and only ever grown, so a long name costs one resize and later names
    // reuse the space.
    std::vector<std::uint8_t> buffer(256);
    for (std::size_t i = 0; i < results.size(); ++i) {
        icu::UnicodeString name = icu::UnicodeString::fromUTF8(results[i].name);
        int32_t length = collator->getSortKey(name, buffer.data(), static_cast<int32_t>(buffer.size()));
        // getSortKey returns the full length needed even when the key did not fit. A key of 300
        // bytes overruns the initial 256, so the buffer grows to 300 and the key is fetched again.
        if (length > static_cast<int32_t>(buffer.size())) {
            buffer.resize(static_cast<std::size_t>(length));
            length = collator->getSortKey(name, buffer.data(), length);
        }
        keys[i].assign(reinterpret_cast<const char*>(buffer.data()), length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    return keys;
}

// Newest first, undated last; false when both are undated or equal.
bool newer(const std::optional<Date>& a, const std::optional<Date>& b) {
    // Stays false for equal dates and for two undated results, as std::stable_sort needs a strict
    // ordering.
    if (a && b) return *a > *b;
    return a.has_value() && !b.has_value();
}

}  // namespace

std::vector<SearchResult> ordered(SearchResultOrder order, std::vector<SearchResult> results) {
    // Relevance keeps the order the caller passed in; nothing is sorted by score here.
    if (order == SearchResultOrder::relevance || results.size() < 2) return results;
    std::vector<std::size_t> positions(results.size());
    std::iota(positions.begin(), positions.end(), 0);
    switch (order) {
    case SearchResultOrder::name: {
        auto keys = nameSortKeys(results);
        // The sort is stable, so equal names keep their incoming order. Sorting indices leaves
        // results in place, which keeps keys[a] matched to results[a].
        std::stable_sort(positions.begin(), positions.end(),
                         [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        break;
    }
    case SearchResultOrder::modified:
        std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
            return newer(results[a].modificationDate, results[b].modificationDate);
        });
        break;
    case SearchResultOrder::created:
        std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
            return newer(results[a].creationDate, results[b].creationDate);
        });
        break;
    case SearchResultOrder::relevance: break;
    }
    std::vector<SearchResult> out;
    out.reserve(results.size());
    // Each position occurs exactly once, so no result is moved from twice.
    for (std::size_t p : positions) out.push_back(std::move(results[p]));
    return out;
}

std::size_t hashValue(const SearchSessionContext& c) {
    std::size_t seed = std::hash<std::string>{}(c.query);
    auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<double>{}(c.threshold));
    // The count plus 1 tells no source filter (0) from an empty one (1).
    mix(c.sources ? c.sources->size() + 1 : 0);
    if (c.sources)
        for (const auto& s : *c.sources) mix(std::hash<std::string>{}(s));
    mix(std::hash<std::uint64_t>{}(c.revision));
    return seed;
}

// Every entry belongs to context_, so the entries are dropped before a new context is adopted.
void SearchSessionCache::use(const SearchSessionContext& context) {
    if (context_ == context) return;
    entries_.clear();
    context_ = context;
}

std::optional<std::vector<SearchResult>> SearchSessionCache::results(const SearchSessionContext& context,
                                                                     std::optional<Modality> modality, Date now) {
    use(context);
    auto it = entries_.find(modality);
    if (it == entries_.end()) return std::nullopt;
    // The limit is exclusive: with validUntil at 100, a lookup at 99 hits and one at 100 erases
    // the entry and misses. An entry without a limit lasts until the context changes, it is
    // replaced or removeAll runs.
    if (it->second.validUntil && now >= *it->second.validUntil) {
        entries_.erase(it);
        return std::nullopt;
    }
    return it->second.results;
}

void SearchSessionCache::store(std::vector<SearchResult> results, const SearchSessionContext& context,
                               std::optional<Modality> modality, std::optional<Date> validUntil) {
    use(context);
    // Replaces an earlier entry for the same modality. An empty list is stored too and later
    // returned as a hit, unlike the nullopt of a miss.
    entries_[modality] = Entry{std::move(results), validUntil};
}

void SearchSessionCache::removeAll() {
    context_.reset();
    entries_.clear();
}

}  // namespace murnvale
