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
    struct Entry {
        const std::string* id = nullptr;
        double score = 0;
        SearchResult record;
    };
    std::unordered_map<std::string, Entry> entries;
    std::vector<Entry*> order;  // distinct ids, as first met

    // The records move from their lists: a result's texts are never copied.
    for (auto& list : lists) {
        std::unordered_set<std::string_view> seen;
        seen.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            SearchResult& r = list[i];
            auto [it, inserted] = entries.try_emplace(r.id);
            if (!seen.insert(it->first).second) continue;  // keeps its place, adds nothing
            it->second.score += 1.0 / static_cast<double>(kFusionConstant + 1 + i);
            if (inserted) {
                it->second.id = &it->first;
                it->second.record = std::move(r);
                order.push_back(&it->second);
            } else {
                merge(it->second.record, r);
            }
        }
    }

    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
        if (a->score != b->score) return a->score > b->score;
        return *a->id < *b->id;  // byte order of UTF-8 is code-point order
    });

    std::vector<SearchResult> out;
    std::unordered_set<std::string> groups;
    for (Entry* e : order) {
        if (out.size() >= limit) break;
        if (!groups.insert(e->record.groupingID()).second) continue;
        e->record.score = e->score;
        out.push_back(std::move(e->record));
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
