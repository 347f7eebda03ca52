// The local half of a search, over the tables of IndexedFiles and RootFolders:
// file-name and title matches and vector matches of one embedding space, as
// SearchResult records. Outside a transaction they are answered from the
// in-memory caches; the ...BySql forms are the plain SQL evaluations.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale::storage {

class IndexConnection;

class LocalSearch {
public:
    explicit LocalSearch(IndexConnection& connection) : c_(connection) {}

    std::vector<SearchResult> filename(const std::string& query, std::optional<Modality> modality,
                                       const std::optional<std::string>& sourceFilter,
                                       const std::optional<std::vector<std::string>>& sourceFilters);
    // Always exactly one inner list.
    std::vector<std::vector<SearchResult>> semantic(const std::vector<float>& query, const std::string& space,
                                                    std::optional<Modality> modality,
                                                    const std::optional<std::string>& sourceFilter,
                                                    const std::optional<std::vector<std::string>>& sourceFilters);
    std::vector<std::pair<SearchResult, std::vector<float>>> vectors(const std::string& space,
                                                                     std::optional<Modality> modality);

    // The plain SQL evaluations of filename() and semantic(), without the in-memory cache.
    std::vector<SearchResult> filenameBySql(const std::string& query, std::optional<Modality> modality,
                                            const std::optional<std::string>& sourceFilter,
                                            const std::optional<std::vector<std::string>>& sourceFilters);
    std::vector<std::vector<SearchResult>> semanticBySql(const std::vector<float>& query, const std::string& space,
                                                         std::optional<Modality> modality,
                                                         const std::optional<std::string>& sourceFilter,
                                                         const std::optional<std::vector<std::string>>& sourceFilters);

private:
    IndexConnection& c_;
};

}  // namespace murnvale::storage
