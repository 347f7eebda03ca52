// The search: what the person asks (query, kind, threshold, sources), the
// ranked answer with its order and selection, the session cache of answers,
// whether a search runs and why the last one failed, and the recent queries.
// Inputs become "search" requests after a kSearchDebounce pause; an answer is
// applied only while it still matches what is asked.
//
// Threading: GUI thread only. Signals: each field has a <field>Changed
// signal, emitted only when an assignment changes the value; rankedResults
// and the search cache notify on every assignment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "Services/TaskHandle.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/SearchResult.h"
#include "murnvale/sharedprotocol/SearchSession.h"

namespace murnvale {
class Defaults;
}

namespace murnvale::app {

class AgentSession;
class AppClock;
class CloudSourceList;
class ModelStore;
class WorkspaceStore;
struct AppServices;

class SearchStore final : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kSearchDebounce{220};
    static constexpr double kCachedResultsSeconds = 60;
    static constexpr double kCloudResultsAfterSyncSeconds = 86'400;
    static constexpr std::size_t kRecentQueryLimit = 6;

    SearchStore(const AppServices& services, AgentSession& agent, const ModelStore& model,
                const CloudSourceList& cloudSources, WorkspaceStore& workspace);
    ~SearchStore() override;

    void search(bool preservingResults, bool allowCachedResults);
    void selectModality(std::optional<Modality> modality);
    double semanticThreshold() const { return storedSemanticThreshold_; }
    void setSemanticThreshold(double value);
    void invalidateSearchCache();
    void rememberQuery();
    // The search page with `text` in the field and the focus on it.
    void useQuery(const std::string& text);
    // Stops the running search and empties the cache.
    void cancel();
    // Forgets the results and the selection (the cache too).
    void dropResults();
    // Forgets everything asked and answered (after the data was cleared).
    void reset();
    // A new connection: the old one's failure no longer holds.
    void clearSearchError() { setSearchError(std::nullopt); }

    const std::string& query() const { return query_; }
    // A different query empties the search cache; it does not search.
    void setQuery(std::string query);
    const std::optional<Modality>& modality() const { return modality_; }
    void setModality(std::optional<Modality> modality);
    const std::optional<std::set<std::string>>& sourceFilters() const { return sourceFilters_; }
    // A different filter empties the search cache; it does not search.
    void setSourceFilters(std::optional<std::set<std::string>> filters);
    const std::vector<SearchResult>& rankedResults() const { return rankedResults_; }
    SearchResultOrder resultOrder() const { return resultOrder_; }
    void setResultOrder(SearchResultOrder order);
    const std::optional<std::string>& selection() const { return selection_; }
    void setSelection(std::optional<std::string> id);
    const std::vector<std::string>& recentQueries() const { return recentQueries_; }
    void setRecentQueries(std::vector<std::string> queries);
    const std::optional<std::string>& searchError() const { return searchError_; }
    bool searching() const { return searching_; }

    // For tests and benchmarks: the cache.
    const SearchSessionCache& searchSessionCache() const { return searchSessionCache_; }
    std::int64_t searchCacheGeneration() const { return searchCacheGeneration_; }

Q_SIGNALS:
    void queryChanged();
    void modalityChanged();
    void sourceFiltersChanged();
    void semanticThresholdChanged();
    void rankedResultsChanged();
    void resultOrderChanged();
    void selectionChanged();
    void recentQueriesChanged();
    void searchErrorChanged();
    void searchingChanged();
    void searchSessionCacheChanged();

private:
    friend class AppStoreProbe;

    // What a search asked for: the results on screen are those of displayedSearch_.
    struct SearchIdentity {
        std::string query;
        std::optional<Modality> modality;
        double threshold = 0;
        std::optional<std::set<std::string>> origins;
        friend bool operator==(const SearchIdentity&, const SearchIdentity&) = default;
    };
    struct SearchInputs {
        std::string query;
        std::optional<Modality> modality;
        double threshold = 0;
        std::optional<std::set<std::string>> sourceFilters;
        SearchIdentity identity() const { return {query, modality, threshold, sourceFilters}; }
    };

    // `pause` is the debounce, started by search() itself so that it counts from the change.
    Task<void> runSearch(SearchInputs inputs, bool preservingResults, std::optional<std::string> previousSelection,
                         TaskHandle handle, Deferred<void> pause);
    void applySelection(const std::optional<std::string>& previous);
    Date cacheValidUntil(const std::vector<SearchResult>& results) const;
    void clearResults();
    SearchInputs currentInputs() const;
    void connectionDropped();
    bool modelBusy() const;

    void setSearchError(std::optional<std::string> text);
    void setSearching(bool value);
    void setRankedResults(std::vector<SearchResult> results);

    std::shared_ptr<SerialExecutor> executor_;
    std::shared_ptr<AppClock> clock_;
    Defaults* defaults_;
    AgentSession& agent_;
    const ModelStore& model_;
    const CloudSourceList& cloudSources_;
    WorkspaceStore& workspace_;

    std::string query_;
    std::optional<Modality> modality_;
    std::optional<std::set<std::string>> sourceFilters_;
    double storedSemanticThreshold_;
    std::vector<SearchResult> rankedResults_;
    SearchResultOrder resultOrder_ = SearchResultOrder::relevance;
    std::optional<std::string> selection_;
    std::vector<std::string> recentQueries_;
    std::optional<std::string> searchError_;
    bool searching_ = false;
    std::optional<TaskHandle> searchTask_;
    SearchSessionCache searchSessionCache_;
    std::int64_t searchCacheGeneration_ = 0;
    std::optional<SearchIdentity> displayedSearch_;
};

}  // namespace murnvale::app
