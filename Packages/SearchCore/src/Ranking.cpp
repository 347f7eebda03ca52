// Threshold, fusion and cosine over search hits (see Ranking.h).
#include "murnvale/searchcore/Ranking.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace murnvale::Ranking {

namespace {

// Mirrors the join of reasons the application shows: a fullwidth semicolon, no spaces.
constexpr const char* kReasonSeparator = "\xEF\xBC\x9B";  // U+FF1B

std::optional<double> finite(std::optional<double> value) {
    if (value && std::isfinite(*value)) return value;
    return std::nullopt;
}

void merge(SearchResult& stored, const SearchResult& entry) {
    if (stored.reason.find(entry.reason) == std::string::npos)
        stored.reason += kReasonSeparator + entry.reason;
    std::optional<double> a = finite(stored.semanticScore), b = finite(entry.semanticScore);
    if (a && b) stored.semanticScore = std::max(*a, *b);
    else stored.semanticScore = a ? a : b;
}

}  // namespace

std::vector<SearchResult> semanticAbove(std::vector<SearchResult> results, std::optional<double> threshold) {
    if (!threshold) return results;
    std::erase_if(results, [&](const SearchResult& r) {
        return !r.semanticScore || !std::isfinite(*r.semanticScore) || !(*r.semanticScore > *threshold);
    });
    return results;
}

std::vector<SearchResult> fuse(std::vector<std::vector<SearchResult>> lists, std::size_t limit) {
    // Each distinct id is its first record, left where it is in its list (the
    // lists do not change size, so the views of the ids stay valid); only the
    // records that make the answer are moved out.
    struct Entry {
        SearchResult* record;
        double score;
        std::size_t list;  // the last list that met it
    };
    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    std::unordered_map<std::string_view, std::size_t> byID;
    byID.reserve(total);
    std::vector<Entry> entries;  // distinct ids, as first met
    entries.reserve(total);

    for (std::size_t l = 0; l < lists.size(); ++l) {
        auto& list = lists[l];
        for (std::size_t i = 0; i < list.size(); ++i) {
            SearchResult& r = list[i];
            auto [it, inserted] = byID.try_emplace(r.id, entries.size());
            if (inserted) {
                entries.push_back({&r, 0, l});
            } else {
                Entry& e = entries[it->second];
                if (e.list == l) continue;  // again in the same list: keeps its place, adds nothing
                e.list = l;
                merge(*e.record, r);
            }
            entries[it->second].score += 1.0 / static_cast<double>(kFusionConstant + 1 + i);
        }
    }

    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Entry &x = entries[a], &y = entries[b];
        if (x.score != y.score) return x.score > y.score;
        return x.record->id < y.record->id;  // byte order of UTF-8 is code-point order
    });

    std::vector<SearchResult> out;
    out.reserve(std::min(limit, order.size()));
    std::unordered_set<std::string> groups;
    for (std::size_t i : order) {
        if (out.size() >= limit) break;
        Entry& e = entries[i];
        if (!groups.insert(e.record->groupingID()).second) continue;
        e.record->score = e.score;
        out.push_back(std::move(*e.record));
    }
    return out;
}

std::optional<double> cosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) return std::nullopt;
    for (float x : a)
        if (!std::isfinite(x)) return std::nullopt;
    for (float x : b)
        if (!std::isfinite(x)) return std::nullopt;
    double aa = 0, ab = 0, bb = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double x = a[k], y = b[k];
        aa += x * x;
        ab += x * y;
        bb += y * y;
    }
    if (aa > 0 && bb > 0) return ab / std::sqrt(bb * aa);
    return std::nullopt;
}

}  // namespace murnvale::Ranking
