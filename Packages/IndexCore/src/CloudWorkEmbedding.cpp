// The background run that gives cloud work items their vectors: pending
// attachments first, one at a time, then the items' text in batches of 8,
// until nothing is left. The run never waits: when a condition fails it ends,
// and the next start attempt (every "status" request) begins a new one. A
// reported failure holds new runs off for 60 seconds; an attachment that
// keeps failing is passed over after three reported failures, so it cannot
// hold back everything behind it.
#include <exception>
#include <set>
#include <system_error>

#include "CancellationError.h"
#include "CloudWorkPipeline.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::indexcore {

namespace {

// Status texts keep their source text; the reply path translates them.
std::string storedDescription(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MurnvaleError& e) {
        return e.message();
    } catch (const OperationCancelled&) {
        return cancellationDescription();
    } catch (const std::system_error& e) {
        return e.code().message();  // the code alone: a file error's text would quote the path
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return cancellationDescription();
    }
}

}  // namespace

void IndexCoordinator::beginWorkEmbeddings() {
    if (workEmbeddingTask_ || indexing_ || !state_.semanticReady || state_.paused || purged_ || loadingModel_ ||
        clock_() < workRetryAt_)
        return;
    auto run = std::make_shared<WorkEmbeddingRun>();
    std::string id = uuid::random();
    workEmbeddingID_ = id;
    workEmbeddingTask_ = run;
    spawn(executor_, runWorkEmbeddings(std::move(id), std::move(run)));
}

Task<void> IndexCoordinator::runWorkEmbeddings(std::string id, std::shared_ptr<WorkEmbeddingRun> run) {
    auto self = shared_from_this();  // a running run keeps the coordinator alive
    std::stop_token stop = run->stop.get_token();
    std::exception_ptr failure;
    try {
        co_await workEmbeddingCycles(stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) reportWorkEmbeddingFailure(failure, stop);
    // Only the run the fields still describe clears them.
    if (workEmbeddingID_ == id) {
        workEmbeddingTask_.reset();
        workEmbeddingID_.reset();
    }
}

void IndexCoordinator::reportWorkEmbeddingFailure(std::exception_ptr error, const std::stop_token& stop) {
    if (stop.stop_requested()) return;  // purge or teardown: nothing to report
    state_.lastError = renderPlaceholders("云端内容索引未完成：%@", {storedDescription(error)});
    workRetryAt_ = clock_().addingSeconds(cloudpipe::kRetryDelaySeconds);
}

Task<void> IndexCoordinator::workEmbeddingCycles(std::stop_token stop) {
    checkIndexAccess(std::nullopt, stop);
    for (;;) {
        // Cycle head: end quietly when the run may not go on.
        ThermalState heat = thermalState_();
        if (stop.stop_requested() || !state_.semanticReady || state_.paused || purged_ || indexing_ || onBattery_() ||
            heat == ThermalState::serious || heat == ThermalState::critical)
            co_return;
        std::optional<std::string> space = co_await runtime_->spaceID();
        if (!space) co_return;
        if (stop.stop_requested() || purged_) throw OperationCancelled();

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

        auto batch = database_->pendingWorkEmbeddings(*space, cloudpipe::kTextBatch);
        if (batch.empty()) co_return;
        for (const auto& entry : batch) {
            if (stop.stop_requested() || purged_) throw OperationCancelled();
            std::optional<std::string> title = database_->workEmbeddingTitle(entry.itemID);
            if (!title) continue;  // item gone, source paused or hidden, collection deselected
            auto encoded = runtime_->encodeText(entry.text, *title);
            std::vector<float> vector = co_await encoded;
            if (stop.stop_requested() || purged_) throw OperationCancelled();
            if (!state_.semanticReady) co_return;
            std::optional<std::string> current = co_await runtime_->spaceID();
            if (!current || *current != *space) co_return;
            if (stop.stop_requested() || purged_) throw OperationCancelled();
            database_->saveWorkEmbedding(entry.chunkID, entry.itemID, entry.version, *space, vector);
            searchChanged();
        }
        if (stop.stop_requested()) co_return;
    }
}

std::optional<std::string> IndexCoordinator::nextWorkMedia(const std::string& space) {
    // Passed-over items are left out of the next query, so any number of them
    // cannot fill the batch and hide the items behind them.
    std::set<std::string> passedOver;
    for (;;) {
        std::vector<std::string> pending = database_->pendingWorkMedia(space, passedOver);
        if (pending.empty()) return std::nullopt;
        for (const auto& id : pending) {
            auto failed = workMediaFailures_.find(id);
            if (failed == workMediaFailures_.end() || failed->second.count < cloudpipe::kFailuresBeforePassingOver ||
                failed->second.space != space)
                return id;
            // Passed over only while the item keeps the version that failed.
            auto row = database_->statement("SELECT version FROM work_items WHERE id=?", {id});  // not-localized
            if (!row.step() || row.text(0) != failed->second.version) {
                workMediaFailures_.erase(failed);
                return id;
            }
            passedOver.insert(id);
        }
    }
}

void IndexCoordinator::noteWorkMediaFailure(const std::string& itemID, const std::string& version,
                                            const std::string& space) {
    WorkMediaFailures& failures = workMediaFailures_[itemID];
    if (failures.version != version || failures.space != space) failures = WorkMediaFailures{version, space, 0};
    ++failures.count;
}

}  // namespace murnvale::indexcore
