// The background run that gives cloud work items their vectors: pending
// attachments first, one at a time, then the items' text in batches of 8,
// until nothing is left. The run never waits: when a condition fails it ends,
// and the next start attempt (every "status" request) begins a new one. A
// reported failure holds new runs off for 60 seconds; an attachment that
// keeps failing is passed over after three reported failures, so it cannot
// hold back everything behind it.
#include <exception>
#include <set>

#include "CloudWorkIndexing.h"
#include "CloudWorkPipeline.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/storage/WorkMedia.h"

namespace murnvale::indexcore {

CloudWorkIndexing::~CloudWorkIndexing() = default;

void CloudWorkIndexing::begin() {
    if (run_ || roots_.scanRunning() || !context_.status.semanticReady || context_.status.paused || context_.purged ||
        context_.loadingModel || context_.now() < retryAt_)
        return;
    auto run = std::make_shared<Run>();
    std::string id = uuid::random();
    runID_ = id;
    run_ = run;
    spawn(context_.executor, runWorkEmbeddings(std::move(id), std::move(run)));
}

Task<void> CloudWorkIndexing::runWorkEmbeddings(std::string id, std::shared_ptr<Run> run) {
    auto alive = context_.retainOwner();  // a running run keeps the coordinator alive
    std::stop_token stop = run->stop.get_token();
    std::exception_ptr failure;
    try {
        co_await workEmbeddingCycles(stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) reportWorkEmbeddingFailure(failure, stop);
    // Only the run the fields still describe clears them.
    if (runID_ == id) {
        run_.reset();
        runID_.reset();
    }
}

void CloudWorkIndexing::reportWorkEmbeddingFailure(std::exception_ptr error, const std::stop_token& stop) {
    if (stop.stop_requested()) return;  // purge or teardown: nothing to report
    context_.setLastError(renderPlaceholders("云端内容索引未完成：%@", {errorText(error, ErrorTextForm::source)}));
    retryAt_ = context_.now().addingSeconds(cloudpipe::kRetryDelaySeconds);
}

Task<void> CloudWorkIndexing::workEmbeddingCycles(std::stop_token stop) {
    context_.checkIndexAccess(std::nullopt, stop);
    for (;;) {
        // Cycle head: end quietly when the run may not go on.
        ThermalState heat = context_.thermalState();
        if (stop.stop_requested() || !context_.status.semanticReady || context_.status.paused || context_.purged ||
            roots_.scanRunning() || context_.onBattery() ||
            heat == ThermalState::serious || heat == ThermalState::critical)
            co_return;
        std::optional<std::string> space = co_await context_.runtime->spaceID();
        if (!space) co_return;
        if (stop.stop_requested() || context_.purged) throw OperationCancelled();

        // Attachments first.
        if (auto itemID = nextWorkMedia(*space)) {
            std::string version;
            std::exception_ptr failure;
            try {
                auto media = indexWorkMedia(*itemID, *space, stop, version);
                co_await std::move(media);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                if (!stop.stop_requested() && !isCancellation(failure) && !version.empty())
                    noteWorkMediaFailure(*itemID, version, *space);
                std::rethrow_exception(failure);
            }
            continue;
        }

        auto batch = context_.workMedia().pendingWorkEmbeddings(*space, cloudpipe::kTextBatch);
        if (batch.empty()) co_return;
        for (const auto& entry : batch) {
            if (stop.stop_requested() || context_.purged) throw OperationCancelled();
            std::optional<std::string> title = context_.workMedia().workEmbeddingTitle(entry.itemID);
            if (!title) continue;  // item gone, source paused or hidden, collection deselected
            auto encoded = context_.runtime->encodeText(entry.text, *title);
            std::vector<float> vector = co_await encoded;
            if (stop.stop_requested() || context_.purged) throw OperationCancelled();
            if (!context_.status.semanticReady) co_return;
            std::optional<std::string> current = co_await context_.runtime->spaceID();
            if (!current || *current != *space) co_return;
            if (stop.stop_requested() || context_.purged) throw OperationCancelled();
            context_.workMedia().saveWorkEmbedding(entry.chunkID, entry.itemID, entry.version, *space, vector);
            context_.searchChanged();
        }
        if (stop.stop_requested()) co_return;
    }
}

void CloudWorkIndexing::stop() {
    if (run_) run_->stop.request_stop();
}

void CloudWorkIndexing::abandon() {
    stop();
    run_.reset();
    runID_.reset();
}

std::optional<std::string> CloudWorkIndexing::nextWorkMedia(const std::string& space) {
    // Passed-over items are left out of the next query, so any number of them
    // cannot fill the batch and hide the items behind them.
    std::set<std::string> passedOver;
    for (;;) {
        std::vector<std::string> pending = context_.workMedia().pendingWorkMedia(space, passedOver);
        if (pending.empty()) return std::nullopt;
        for (const auto& id : pending) {
            auto failed = mediaFailures_.find(id);
            if (failed == mediaFailures_.end() || failed->second.count < cloudpipe::kFailuresBeforePassingOver ||
                failed->second.space != space)
                return id;
            // Passed over only while the item keeps the version that failed.
            if (context_.workMedia().workItemVersion(id) != failed->second.version) {
                mediaFailures_.erase(failed);
                return id;
            }
            passedOver.insert(id);
        }
    }
}

void CloudWorkIndexing::noteWorkMediaFailure(const std::string& itemID, const std::string& version,
                                            const std::string& space) {
    MediaFailures& failures = mediaFailures_[itemID];
    if (failures.version != version || failures.space != space) failures = MediaFailures{version, space, 0};
    ++failures.count;
}

}  // namespace murnvale::indexcore
