// Search: the "search" action over file names, object and cloud titles and,
// with a ready model, the semantic hits of local and cloud chunks, fused by
// reciprocal rank and filtered to what the user may still see; and the query
// vectors behind it, cached per query, space and model generation. The
// semantic half degrades to a names-only answer instead of failing.
//
// Thread-safety: on the coordinator's executor only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "IndexContext.h"
#include "LocalFiles.h"
#include "murnvale/indexcore/QueryEmbeddingCache.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"

namespace murnvale::indexcore {

class IndexSearch {
public:
    IndexSearch(IndexContext& context, const LocalFiles& files) : context_(context), files_(files) {}

    // "search": a stale answer is never sent.
    Task<void> handle(AgentRequest& request, AgentResponse& response);

    struct Answer {
        std::vector<SearchResult> results;
        bool cacheable = true;
    };
    // Names and titles, and with a ready model the semantic hits, fused and
    // filtered; suspends while the query is embedded and while the lists
    // run off the coordinator on the state pinned when they began.
    Task<Answer> search(std::string query, std::optional<Modality> modality = std::nullopt,
                        std::optional<double> minimumSemanticScore = std::nullopt,
                        std::optional<std::string> sourceFilter = std::nullopt,
                        std::optional<std::vector<std::string>> sourceFilters = std::nullopt);
    // The query's (space, vector) through the cache; OperationCancelled when
    // the epoch, the model generation, readiness or the index moved meanwhile.
    Task<EmbeddingRuntime::QueryVector> queryEmbedding(std::string query, std::int64_t epoch);

    const QueryEmbeddingCache& queryEmbeddingCache() const { return queryEmbeddings_; }
    // New model generation, empty query cache, new search revision.
    void invalidateQueryEmbeddings();

private:
    IndexContext& context_;
    const LocalFiles& files_;
    QueryEmbeddingCache queryEmbeddings_{QueryEmbeddingCache::kDefaultCapacity};
};

}  // namespace murnvale::indexcore
