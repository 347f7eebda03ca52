// The search path: inputs to "search" requests after a 220 ms pause, kind
// switches answered from the session cache, answers applied only while they
// still match what the user asks for, the selection rule, recent queries and
// notices.
#include "Stores/AppStore.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudWorkStore.h"

#include <algorithm>

#include "Stores/ErrorText.h"
#include "murnvale/platformmac/SearchPreferences.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::app {

namespace {

// Runs each search as a cancellable task and checks on its return whether the answer may still be
// shown. search() cancels the previous task, answers from the session cache if allowed, and
// otherwise spawns runSearch(), which waits, sends the request and applies the reply. Three things
// guard against late answers: the task handle, the identity of the inputs and
// searchCacheGeneration_, which invalidateSearchCache() raises. The setters for query, filters and
// threshold invalidate the cache, while selectModality() leaves it alone so that switching kinds
// can reuse it.
constexpr const char* kNotConnected = "本地服务尚未连接。请先重新连接。";

auto log() { return logging::category("AppActions"); }

std::string kindName(const std::optional<Modality>& modality) {
    return modality ? std::string(json::rawValue(*modality)) : std::string("all");
}

}  // namespace

AppStore::SearchInputs AppStore::currentInputs() const {
    return {query_, modality_, storedSemanticThreshold_, sourceFilters_};
}

void AppStore::clearResults() {
    setRankedResults({});
    setSelection(std::nullopt);
    setSearching(false);
}

void AppStore::search(bool preservingResults, bool allowCachedResults) {
    // Cancelled before any early return, so an older request cannot fill the list again after it
    // has been cleared.
    if (searchTask_) searchTask_->cancel();
    setSearchError(std::nullopt);
    const SearchInputs inputs = currentInputs();
    const SearchIdentity identity = inputs.identity();
    if (text::trimmed(inputs.query).empty()) return clearResults();
    // No filter set at all means no restriction, while an empty set allows no source, so there is
    // nothing to ask for.
    if (inputs.sourceFilters && inputs.sourceFilters->empty()) return clearResults();
    if (!connected_) {
        clearResults();
        return setSearchError(L10n::string(kNotConnected));
    }
    // Taken before the selection is cleared below, so the same result can be selected again when
    // the new answer contains it.
    const std::optional<std::string> previousSelection = selection_;

    // Cached results are used only while the index is idle, no model is loading or pausing and a
    // revision is known, since the revision is part of the cache key.
    if (allowCachedResults && !status_.running && !loadingModel_ && !pausingModel_ && status_.searchRevision) {
        SearchSessionContext context{inputs.query, inputs.threshold, inputs.sourceFilters, *status_.searchRevision};
        auto cached = searchSessionCache_.results(context, inputs.modality, services_.clock->now());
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

    // When the same search is already on display its results stay visible without a busy state.
    // The request is still sent and replaces them when it returns.
    if (preservingResults && displayedSearch_ == identity && !rankedResults_.empty()) {
        setSearching(false);
    } else {
        setRankedResults({});
        setSelection(std::nullopt);
        setSearching(true);
    }
    TaskHandle handle;
    searchTask_ = handle;
    Deferred<void> pause = services_.clock->sleep(kSearchDebounce, handle.token());
    spawn(*services_.executor, runSearch(inputs, preservingResults, previousSelection, handle, pause));
}

// The arguments are taken by value because the coroutine outlives the search() call that spawned
// it. The handle is this run's own, so a newer search does not hide its cancellation.
Task<void> AppStore::runSearch(SearchInputs inputs, bool preservingResults,
                               std::optional<std::string> previousSelection, TaskHandle handle,
                               Deferred<void> pause) {
    try {
        co_await pause;
    } catch (const OperationCancelled&) {
        co_return;
    }
    if (handle.isCancelled()) co_return;
    // Both values are read just before the request so that the reply can be compared with them. If
    // the generation goes from 5 to 6 meanwhile, the answer is discarded and the search runs
    // again.
    const std::int64_t generation = searchCacheGeneration_;
    const std::optional<std::uint64_t> revision = status_.searchRevision;
    log()->debug("Requesting search results for {}", kindName(inputs.modality));

    std::optional<std::vector<std::string>> filters;
    if (inputs.sourceFilters) filters.emplace(inputs.sourceFilters->begin(), inputs.sourceFilters->end());
    AgentRequest request = requests::search(inputs.query, inputs.modality, inputs.threshold, std::move(filters));

    AgentResponse answer;
    std::optional<std::string> failure;
    auto sending = send(std::move(request));
    try {
        answer = co_await std::move(sending);
    } catch (const std::exception& e) {
        failure = localizedDescription(e);
    }
    // Comes before any state is touched, because after a cancellation that state belongs to a
    // newer search.
    if (handle.isCancelled()) co_return;
    if (failure) {
        if (searchCacheGeneration_ != generation) {
            // The failure belongs to an outdated request, so the search is repeated instead of
            // showing it. search() cancels this run's handle, so the coroutine must return right
            // after.
            search(preservingResults, false);
            co_return;
        }
        setSearchError(*failure);
        setSearching(false);
        co_return;
    }
    const SearchInputs now = currentInputs();
    // An answer to other inputs is dropped without a repeat, so whoever changes the inputs has to
    // call search().
    if (now.identity() != inputs.identity()) co_return;
    if (searchCacheGeneration_ != generation) {
        search(preservingResults, false);
        co_return;
    }

    std::vector<SearchResult> results = answer.results.value_or(std::vector<SearchResult>{});
    setRankedResults(results);
    if (answer.status) setStatus(*answer.status);
    const std::optional<std::uint64_t> answerRevision =
        answer.status ? answer.status->searchRevision : std::optional<std::uint64_t>();
    // refresh() reads this flag to decide whether an idle index needs a new search. Equal
    // revisions mean the results on display are current, and two missing ones also compare equal.
    if (answerRevision == revision) searchRevisionNeedsRefresh_ = false;
    // Stored only if the index did not move during the request. Sent at revision 41 and answered
    // at 42, the results are shown but not cached. The status was set above, so running already
    // reflects the answer.
    if (!answer.error && answer.searchCacheable.value_or(false) && !status_.running && !loadingModel_ && revision &&
        !pausingModel_ && answerRevision && *answerRevision == *revision) {
        SearchSessionContext context{inputs.query, inputs.threshold, inputs.sourceFilters, *revision};
        searchSessionCache_.store(results, context, inputs.modality, cacheValidUntil(results));
        Q_EMIT searchSessionCacheChanged();
    }
    displayedSearch_ = inputs.identity();
    applySelection(previousSelection);
    setSearching(false);
    setSearchError(answer.error);
}

// Keeps the previous result if it is still in the list and otherwise takes the first in display
// order, which follows resultOrder_. With a, b, c on display, a previous b stays selected, while a
// vanished d gives a.
void AppStore::applySelection(const std::optional<std::string>& previous) {
    const auto inOrder = ordered(resultOrder_, rankedResults_);
    if (inOrder.empty()) return setSelection(std::nullopt);
    if (previous) {
        for (const auto& r : inOrder)
            if (r.id == *previous) return setSelection(r.id);
    }
    setSelection(inOrder.front().id);
}

// The expiry is the earliest of the general limit and one limit for each cloud result, counted
// from its source's last sync. Were these 600 and 300 seconds, a source synced 100 seconds ago
// would leave 200. A source that is unknown, never synced or in need of authorization ends the
// validity at once.
Date AppStore::cacheValidUntil(const std::vector<SearchResult>& results) const {
    const Date now = services_.clock->now();
    Date validUntil = now.addingSeconds(kCachedResultsSeconds);
    for (const auto& result : results) {
        if (!result.isCloud()) continue;
        const auto& sources = cloudWork_->list().sources();
        auto source = std::find_if(sources.begin(), sources.end(),
                                   [&](const CloudWorkSource& s) { return s.id == result.source->sourceID; });
        if (source == sources.end() || source->state == WorkSourceState::needsAuthorization || !source->lastSync)
            return now;
        validUntil = std::min(validUntil, source->lastSync->addingSeconds(kCloudResultsAfterSyncSeconds));
    }
    return validUntil;
}

void AppStore::selectModality(std::optional<Modality> modality) {
    if (modality == modality_) return;
    setModality(modality);
    search(false, true);
}

void AppStore::setSemanticThreshold(double value) {
    const double clamped = SearchPreferences::normalizedThreshold(value);
    // Compares the normalized value, so an input that normalizes to the current threshold neither
    // clears the cache nor searches again.
    if (clamped == storedSemanticThreshold_) return;
    storedSemanticThreshold_ = clamped;
    Q_EMIT semanticThresholdChanged();
    invalidateSearchCache();
    SearchPreferences::saveSemanticThreshold(clamped, *services_.defaults);
    search(false, false);
}

// Emptying the cache handles stored results, and raising the generation handles requests still
// under way, whose answers would otherwise be shown or stored as current.
void AppStore::invalidateSearchCache() {
    searchSessionCache_.removeAll();
    ++searchCacheGeneration_;
    Q_EMIT searchSessionCacheChanged();
}

// Starts no search itself. It only makes cached and pending results outdated and announces the
// change.
void AppStore::setQuery(std::string query) {
    if (query == query_) return;
    query_ = std::move(query);
    invalidateSearchCache();
    Q_EMIT queryChanged();
}

void AppStore::setSourceFilters(std::optional<std::set<std::string>> filters) {
    if (filters == sourceFilters_) return;
    sourceFilters_ = std::move(filters);
    invalidateSearchCache();
    Q_EMIT sourceFiltersChanged();
}

void AppStore::rememberQuery() {
    const std::string text = text::trimmed(query_);
    if (text.empty()) return;
    // The new query goes first and counts towards the limit, and an older copy of it is skipped.
    // If the limit allows three, using b again turns a, b, c into b, a, c.
    std::vector<std::string> recent{text};
    for (const auto& q : recentQueries_)
        if (q != text && recent.size() < kRecentQueryLimit) recent.push_back(q);
    setRecentQueries(std::move(recent));
}

void AppStore::useQuery(const std::string& text) {
    setPage(WorkspacePage::search);
    setQuery(text);
    // Counting up makes each request a new value, so asking for the focus twice in a row is still
    // seen as a change.
    setFocusRequest(focusRequest_ + 1);
}

void AppStore::showNotice(const std::string& text) {
    if (noticeTask_) noticeTask_->cancel();
    setNotice(text);
    TaskHandle handle;
    noticeTask_ = handle;
    // The lambda captures nothing and gets everything as parameters. Captures would live in the
    // closure, which is gone when showNotice() returns, while parameters are kept in the coroutine
    // frame.
    auto clear = [](AppStore* store, TaskHandle handle, Deferred<void> pause) -> Task<void> {
        try {
            co_await pause;
        } catch (const OperationCancelled&) {
        }
        // A newer notice cancels this handle, so the older timer does not clear the newer text.
        if (!handle.isCancelled()) store->setNotice(std::nullopt);
    };
    spawn(*services_.executor, clear(this, handle, services_.clock->sleep(kNoticeDuration, handle.token())));
}

}  // namespace murnvale::app
