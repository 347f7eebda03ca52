// The cloud half of a search, over the tables of WorkItems: title and vector
// matches of the items of sources that are searchable now (authorised and
// synced within a day), as SearchResult records naming their source.
// Outside a transaction they are answered from the in-memory work cache.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale::storage {

class IndexConnection;

class WorkSearch {
public:
    explicit WorkSearch(IndexConnection& connection) : c_(connection) {}

    std::map<std::string, CloudWorkSource> searchableWorkSources(
        const std::optional<std::string>& sourceFilter, const std::optional<std::vector<std::string>>& sourceFilters);
    std::vector<SearchResult> workTitleSearch(const std::string& query, const std::optional<std::string>& sourceFilter,
                                              std::optional<Modality> modality,
                                              const std::optional<std::vector<std::string>>& sourceFilters);
    std::vector<SearchResult> workSemanticSearch(const std::vector<float>& query, const std::string& space,
                                                 const std::optional<std::string>& sourceFilter,
                                                 std::optional<Modality> modality,
                                                 const std::optional<std::vector<std::string>>& sourceFilters);
    // The plain SQL evaluations of the two work searches, without the in-memory cache.
    std::vector<SearchResult> workTitleSearchBySql(const std::string& query,
                                                   const std::optional<std::string>& sourceFilter,
                                                   std::optional<Modality> modality,
                                                   const std::optional<std::vector<std::string>>& sourceFilters);
    std::vector<SearchResult> workSemanticSearchBySql(const std::vector<float>& query, const std::string& space,
                                                      const std::optional<std::string>& sourceFilter,
                                                      std::optional<Modality> modality,
                                                      const std::optional<std::vector<std::string>>& sourceFilters);

private:
    IndexConnection& c_;
};

}  // namespace murnvale::storage
