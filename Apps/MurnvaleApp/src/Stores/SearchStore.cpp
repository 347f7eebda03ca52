// The search path: inputs to "search" requests after a 220 ms pause, kind
// switches answered from the session cache, answers applied only while they
// still match what the user asks for, the selection rule, recent queries and
// what the store does when the agent's state moves under it.
#include "Stores/SearchStore.h"

#include <algorithm>

#include "Services/AppServices.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudSourceList.h"
#include "Stores/ErrorText.h"
#include "Stores/ModelStore.h"
#include "Stores/StoreFields.h"
#include "Stores/WorkspaceStore.h"
#include "murnvale/platformmac/SearchPreferences.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::app {

namespace {

// Turns the current query, kind, threshold and source filters into one ranked list with a
// selection. search() cancels the previous task, then clears the list, answers from the session
// cache, or starts the pause and hands over to runSearch. That coroutine applies an answer only if
// its handle is not cancelled, the inputs still match and searchCacheGeneration_ has not moved.
// Each invalidation raises that counter, which is how a change of state during a request causes a
// new one. Results are set before the selection, because applySelection reads the stored list.
constexpr const char* kNotConnected = "本地服务尚未连接。请先重新连接。";
constexpr const char* kDisconnected = "本地服务已断开，重新连接后即可继续搜索。";

auto log() { return logging::category("AppActions"); }

std::string kindName(const std::optional<Modality>& modality) {
    return modality ? std::string(json::rawValue(*modality)) : std::string("all");
}

}  // namespace

SearchStore::SearchStore(const AppServices& services, AgentSession& agent, const ModelStore& model,
                         const CloudSourceList& cloudSources, WorkspaceStore& workspace)
    : executor_(services.executor),
      clock_(services.clock),
      defaults_(services.defaults),
      agent_(agent),
      model_(model),
      cloudSources_(cloudSources),
      workspace_(workspace),
      storedSemanticThreshold_(SearchPreferences::semanticThreshold(*services.defaults)) {
    connect(&agent_, &AgentSession::searchRevisionChanged, this, &SearchStore::invalidateSearchCache);
    // A search started because the index moved on never accepts cached results; the agent decides
    // whether the present list stays visible meanwhile.
    connect(&agent_, &AgentSession::searchOutdated, this,
            [this](bool preservingResults) { search(preservingResults, false); });
    connect(&agent_, &AgentSession::pollFailed, this, [this](const std::string& text) { setSearchError(text); });
    connect(&agent_, &AgentSession::connectionDropped, this, &SearchStore::connectionDropped);
}

SearchStore::~SearchStore() {
    // The running coroutine uses members of this object, but tests its handle after each wait
    // before touching them, so cancelling here makes it leave first.
    if (searchTask_) searchTask_->cancel();
}

bool SearchStore::modelBusy() const { return model_.loadingModel() || model_.pausingModel(); }

// The results and selection stay on screen; only the running task, the cache and the busy flag are
// dropped before the message is set.
void SearchStore::connectionDropped() {
    if (searchTask_) searchTask_->cancel();
    setSearching(false);
    invalidateSearchCache();
    setSearchError(L10n::string(kDisconnected));
}

void SearchStore::cancel() {
    invalidateSearchCache();
    if (searchTask_) searchTask_->cancel();
    setSearching(false);
}

// The task is not cancelled. An answer already on its way finds a newer generation and, if the
// inputs are unchanged, is requested again rather than shown.
void SearchStore::dropResults() {
    invalidateSearchCache();
    setRankedResults({});
    setSelection(std::nullopt);
}

void SearchStore::reset() {
    setSourceFilters(std::nullopt);
    setRankedResults({});
    setSelection(std::nullopt);
    setQuery({});
    setRecentQueries({});
    setSearchError(std::nullopt);
}

SearchStore::SearchInputs SearchStore::currentInputs() const {
    return {query_, modality_, storedSemanticThreshold_, sourceFilters_};
}

void SearchStore::clearResults() {
    setRankedResults({});
    setSelection(std::nullopt);
    setSearching(false);
}

void SearchStore::search(bool preservingResults, bool allowCachedResults) {
    if (searchTask_) searchTask_->cancel();
    setSearchError(std::nullopt);
    const SearchInputs inputs = currentInputs();
    const SearchIdentity identity = inputs.identity();
    // Trimming serves only this test: a query of spaces clears the list, while any other query is
    // sent exactly as typed.
    if (text::trimmed(inputs.query).empty()) return clearResults();
    // An empty set means no source is chosen, so nothing can match; nullopt means no filter and
    // goes on.
    if (inputs.sourceFilters && inputs.sourceFilters->empty()) return clearResults();
    if (!agent_.connected()) {
        clearResults();
        return setSearchError(L10n::string(kNotConnected));
    }
    // Copied now because the selection may be cleared below, and applySelection needs the old id
    // to restore it.
    const std::optional<std::string> previousSelection = selection_;

    const IndexStatus& status = agent_.status();
    // The cache is consulted only when the index and the model are both at rest and the revision
    // is known, as the revision is part of what an entry is matched against.
    if (allowCachedResults && !status.running && !modelBusy() && status.searchRevision) {
        SearchSessionContext context{inputs.query, inputs.threshold, inputs.sourceFilters, *status.searchRevision};
        auto cached = searchSessionCache_.results(context, inputs.modality, clock_->now());
        Q_EMIT searchSessionCacheChanged();
        if (cached) {
            log()->debug("Reusing search results for {}", kindName(inputs.modality));
            setRankedResults(std::move(*cached));
            displayedSearch_ = identity;
            applySelection(previousSelection);
            setSearching(false);
            return;
        }
    }

    // The old list may stay, without a busy sign, only if it answers this very search. The
    // emptiness test also covers a displayedSearch_ left over after the results were cleared.
    if (preservingResults && displayedSearch_ == identity && !rankedResults_.empty()) {
        setSearching(false);
    } else {
        setRankedResults({});
        setSelection(std::nullopt);
        setSearching(true);
    }
    TaskHandle handle;
    // The store and the coroutine share this handle, so the next search() can stop this one during
    // the pause or while it awaits the answer.
    searchTask_ = handle;
    Deferred<void> pause = clock_->sleep(kSearchDebounce, handle.token());
    spawn(*executor_, runSearch(inputs, preservingResults, previousSelection, handle, pause));
}

Task<void> SearchStore::runSearch(SearchInputs inputs, bool preservingResults,
                                  std::optional<std::string> previousSelection, TaskHandle handle,
                                  Deferred<void> pause) {
    try {
        co_await pause;
    } catch (const OperationCancelled&) {
        co_return;
    }
    if (handle.isCancelled()) co_return;
    // Read after the pause, so changes during those 220 ms do not count against a request not yet
    // sent. If it is 7 here and 8 when the answer arrives, the answer predates a change.
    const std::int64_t generation = searchCacheGeneration_;
    const std::optional<std::uint64_t> revision = agent_.status().searchRevision;
    log()->debug("Requesting search results for {}", kindName(inputs.modality));

    std::optional<std::vector<std::string>> filters;
    if (inputs.sourceFilters) filters.emplace(inputs.sourceFilters->begin(), inputs.sourceFilters->end());
    AgentRequest request = requests::search(inputs.query, inputs.modality, inputs.threshold, std::move(filters));

    AgentResponse answer;
    std::optional<std::string> failure;
    auto sending = agent_.send(std::move(request));
    try {
        answer = co_await std::move(sending);
    } catch (const std::exception& e) {
        // The text is only noted here so that the cancellation test below comes first and a
        // superseded search cannot show its error.
        failure = localizedDescription(e);
    }
    if (handle.isCancelled()) co_return;
    if (failure) {
        // A failure that spans an invalidation is retried with the current inputs. search()
        // cancels this coroutine's own handle, which is harmless because it returns at once.
        if (searchCacheGeneration_ != generation) {
            search(preservingResults, false);
            co_return;
        }
        setSearchError(*failure);
        setSearching(false);
        co_return;
    }
    const SearchInputs now = currentInputs();
    if (now.identity() != inputs.identity()) co_return;
    // The inputs are the same but the state behind them changed, so the question is asked again,
    // bypassing the cache.
    if (searchCacheGeneration_ != generation) {
        search(preservingResults, false);
        co_return;
    }

    std::vector<SearchResult> results = answer.results.value_or(std::vector<SearchResult>{});
    setRankedResults(results);
    // Must come before the store below: a new revision can empty the cache through
    // searchRevisionChanged, which would wipe an entry added earlier.
    if (answer.status) agent_.setStatus(*answer.status);
    const std::optional<std::uint64_t> answerRevision =
        answer.status ? answer.status->searchRevision : std::optional<std::uint64_t>();
    if (answerRevision == revision) agent_.revisionSearched();
    // Both revisions must be known and equal. Asked at 12 and answered at 13, the results are
    // shown but not cached, since they cannot be tied to one state of the index.
    if (!answer.error && answer.searchCacheable.value_or(false) && !agent_.status().running && !modelBusy() &&
        revision && answerRevision && *answerRevision == *revision) {
        SearchSessionContext context{inputs.query, inputs.threshold, inputs.sourceFilters, *revision};
        searchSessionCache_.store(results, context, inputs.modality, cacheValidUntil(results));
        Q_EMIT searchSessionCacheChanged();
    }
    displayedSearch_ = inputs.identity();
    applySelection(previousSelection);
    setSearching(false);
    // An answer can carry results and an error together, in which case both are shown; without an
    // error this clears the message.
    setSearchError(answer.error);
}

void SearchStore::applySelection(const std::optional<std::string>& previous) {
    // The fallback is the first item in display order, not in rank. With a, b, c shown, a previous
    // b stays selected; if b is gone, a is chosen.
    const auto inOrder = ordered(resultOrder_, rankedResults_);
    if (inOrder.empty()) return setSelection(std::nullopt);
    if (previous) {
        for (const auto& r : inOrder)
            if (r.id == *previous) return setSelection(r.id);
    }
    setSelection(inOrder.front().id);
}

// Starts at 60 seconds from now and is shortened by each cloud result. If a source last synced
// 86,370 seconds ago, its 86,400-second limit leaves 30, so the whole answer expires in 30
// seconds.
Date SearchStore::cacheValidUntil(const std::vector<SearchResult>& results) const {
    const Date now = clock_->now();
    Date validUntil = now.addingSeconds(kCachedResultsSeconds);
    for (const auto& result : results) {
        if (!result.isCloud()) continue;
        const auto& sources = cloudSources_.sources();
        auto source = std::find_if(sources.begin(), sources.end(),
                                   [&](const CloudWorkSource& s) { return s.id == result.source->sourceID; });
        // One result whose source is unknown, unauthorised or never synced gives the entire answer
        // no lifetime beyond the present moment.
        if (source == sources.end() || source->state == WorkSourceState::needsAuthorization || !source->lastSync)
            return now;
        validUntil = std::min(validUntil, source->lastSync->addingSeconds(kCloudResultsAfterSyncSeconds));
    }
    return validUntil;
}

void SearchStore::selectModality(std::optional<Modality> modality) {
    if (modality == modality_) return;
    setModality(modality);
    // Switching kind leaves the cache intact because entries are looked up by kind as well, so
    // returning to an earlier kind can be answered without a request.
    search(false, true);
}

void SearchStore::setSemanticThreshold(double value) {
    const double clamped = SearchPreferences::normalizedThreshold(value);
    // Compared after normalising, so two inputs that normalise to the same number cause no save
    // and no new search.
    if (clamped == storedSemanticThreshold_) return;
    storedSemanticThreshold_ = clamped;
    Q_EMIT semanticThresholdChanged();
    invalidateSearchCache();
    SearchPreferences::saveSemanticThreshold(clamped, *defaults_);
    search(false, false);
}

void SearchStore::invalidateSearchCache() {
    searchSessionCache_.removeAll();
    // Raised even when the cache was already empty, because a request in flight relies on the
    // counter, not on the entries.
    ++searchCacheGeneration_;
    Q_EMIT searchSessionCacheChanged();
}

void SearchStore::setQuery(std::string query) {
    if (query == query_) return;
    query_ = std::move(query);
    invalidateSearchCache();
    Q_EMIT queryChanged();
}

void SearchStore::setSourceFilters(std::optional<std::set<std::string>> filters) {
    if (filters == sourceFilters_) return;
    sourceFilters_ = std::move(filters);
    invalidateSearchCache();
    Q_EMIT sourceFiltersChanged();
}

void SearchStore::rememberQuery() {
    const std::string text = text::trimmed(query_);
    if (text.empty()) return;
    // The current query goes first and its older copy is skipped. With a to f stored, using c
    // gives c, a, b, d, e, f; a new g gives g, a, b, c, d, e and drops f.
    std::vector<std::string> recent{text};
    for (const auto& q : recentQueries_)
        if (q != text && recent.size() < kRecentQueryLimit) recent.push_back(q);
    setRecentQueries(std::move(recent));
}

void SearchStore::useQuery(const std::string& text) {
    workspace_.setPage(WorkspacePage::search);
    setQuery(text);
    // A counter rather than a flag, so asking for focus twice in a row is still a change each
    // time.
    workspace_.setFocusRequest(workspace_.focusRequest() + 1);
}

void SearchStore::setModality(std::optional<Modality> v) {
    assignNotifying(this, modality_, v, &SearchStore::modalityChanged);
}
void SearchStore::setResultOrder(SearchResultOrder v) {
    assignNotifying(this, resultOrder_, v, &SearchStore::resultOrderChanged);
}
void SearchStore::setSelection(std::optional<std::string> v) {
    assignNotifying(this, selection_, std::move(v), &SearchStore::selectionChanged);
}
void SearchStore::setRecentQueries(std::vector<std::string> v) {
    assignNotifying(this, recentQueries_, std::move(v), &SearchStore::recentQueriesChanged);
}
void SearchStore::setSearchError(std::optional<std::string> v) {
    assignNotifying(this, searchError_, std::move(v), &SearchStore::searchErrorChanged);
}
void SearchStore::setSearching(bool v) { assignNotifying(this, searching_, v, &SearchStore::searchingChanged); }

// Results are not compared with the old list, so listeners are told even when an identical or
// empty list is set again.
void SearchStore::setRankedResults(std::vector<SearchResult> results) {
    rankedResults_ = std::move(results);
    Q_EMIT rankedResultsChanged();
}

}  // namespace murnvale::app
