// Pinning a search's state on the database's own thread, and running its
// lists side by side on the scan threads.
#include "murnvale/storage/SearchSnapshot.h"

#include "SearchSnapshot.h"

#include <atomic>
#include <functional>
#include <vector>

#include "Internal.h"
#include "ScanPool.h"

namespace murnvale::storage {

SearchSnapshot::SearchSnapshot(std::unique_ptr<State> state) : state_(std::move(state)) {}

SearchSnapshot::~SearchSnapshot() = default;

std::shared_ptr<SearchSnapshot> SearchSnapshots::pinSearch(const std::optional<std::string>& space,
                                                         const std::optional<std::string>& sourceFilter,
                                                         const std::optional<std::vector<std::string>>& sourceFilters) {
    // Inside an open transaction the caches, which hold committed rows only, cannot answer.
    if (!c_.cache_ || !c_.workCache_ || !c_.readers_ || !c_.idle()) return nullptr;
    auto state = std::make_unique<SearchSnapshot::State>();
    state->filter = localSourceFilter(sourceFilter, sourceFilters);
    state->settings = c_.cache_->settings();
    state->workThreads = c_.workCache_->threads();
    state->workAutomatic = c_.workCache_->automaticThreads();
    if (space) state->space = *space;
    auto kept = [](auto&& body, std::exception_ptr& failure) {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    if (!state->filter.none) {
        kept([&] { state->names = c_.cache_->currentNames(c_); }, state->namesFailure);
        if (space) kept([&] { state->rows = c_.cache_->currentRows(c_, *space); }, state->rowsFailure);
    }
    kept([&] { state->sources = searchableWorkSources(c_, sourceFilter, sourceFilters); }, state->sourcesFailure);
    kept([&] { state->items = c_.workCache_->currentItems(c_); }, state->itemsFailure);
    if (space && !state->itemsFailure) {
        kept([&] { state->vectors = c_.workCache_->currentVectors(c_, *space); }, state->vectorsFailure);
        // Bringing the vectors up may have read the items again.
        if (state->vectors) state->items = c_.workCache_->currentItems(c_);
    }
    // Pinned once the caches are up to date: this connection is the only
    // writer, so the readers stand on the same committed state as the caches.
    // Readers that cannot open leave the lists to run here, as without them.
    try {
        state->readers = c_.readers_->pin(SearchSnapshot::State::kCandidates + (state->rows ? c_.readers_->count() : 0));
    } catch (const MurnvaleError&) {
        return nullptr;
    }
    return std::shared_ptr<SearchSnapshot>(new SearchSnapshot(std::move(state)));
}

void SearchSnapshot::start(std::shared_ptr<SearchSnapshot> snapshot, std::string query,
                           std::optional<Modality> modality, std::optional<std::vector<float>> vector,
                           std::function<void(Lists)> done, std::function<void()> beforeRead) {
    struct Run {
        std::shared_ptr<SearchSnapshot> snapshot;
        std::string query;
        std::optional<Modality> modality;
        std::optional<std::vector<float>> vector;
        std::function<void(Lists)> done;
        std::function<void()> beforeRead;
        Lists lists;
        std::atomic<int> left{0};

        void list(const std::function<void()>& body, std::exception_ptr& failure) {
            try {
                if (beforeRead) beforeRead();
                body();
            } catch (...) {
                failure = std::current_exception();
            }
            if (left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
            // The last one: the connections and rows go with the snapshot, the lists on.
            auto callback = std::move(done);
            Lists out = std::move(lists);
            snapshot.reset();
            callback(std::move(out));
        }
    };
    auto run = std::make_shared<Run>();
    run->snapshot = std::move(snapshot);
    run->query = std::move(query);
    run->modality = modality;
    run->vector = std::move(vector);
    run->done = std::move(done);
    run->beforeRead = std::move(beforeRead);
    run->left = run->vector ? 4 : 2;
    // The longest first, so that it starts before the others take the threads;
    // all queued at once, so that none waits behind a scan the first one starts.
    std::vector<std::function<void()>> jobs;
    if (run->vector) {
        jobs.push_back([run] {
            run->list([&] { run->lists.semantic = run->snapshot->semantic(*run->vector, run->modality); },
                      run->lists.semanticFailure);
        });
        jobs.push_back([run] {
            run->list([&] { run->lists.cloud = run->snapshot->workSemanticSearch(*run->vector, run->modality); },
                      run->lists.cloudFailure);
        });
    }
    jobs.push_back([run] {
        run->list([&] { run->lists.names = run->snapshot->filename(run->query, run->modality); },
                  run->lists.namesFailure);
    });
    jobs.push_back([run] {
        run->list([&] { run->lists.titles = run->snapshot->workTitleSearch(run->query, run->modality); },
                  run->lists.titlesFailure);
    });
    ScanPool::shared().post(std::move(jobs));
}

}  // namespace murnvale::storage
