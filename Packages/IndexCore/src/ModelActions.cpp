// Loading and unloading the embedding model: the status texts shown for the
// model, stopping and restarting local scans around the change, and the
// clean-up of older embedding spaces after a load. Both suspend while the
// runtime works; whatever advanced the epoch or the model generation, or
// purged the index, in the meantime wins over the load.
#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::indexcore {

namespace {

// EmbeddingProfile's model name followed by the status text (which starts with a space).
constexpr const char* kLoadedState = "EmbeddingGemma 2 已加载 · 检索质量待验收";
static_assert(std::string_view(kLoadedState).starts_with(EmbeddingProfile::modelName));

std::string storedDescription(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MurnvaleError& e) {
        return e.message();  // status texts keep their source text
    } catch (const OperationCancelled&) {
        return cancellationDescription();
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

bool IndexCoordinator::loadOvertaken(std::uint64_t generation, std::int64_t epoch) const {
    return generation != modelGeneration_ || epoch != epoch_ || purged_;
}

Task<void> IndexCoordinator::loadModel(std::optional<std::string> path) {
    if (!path) co_return;
    if (loadingModel_) throw MurnvaleError("模型正在加载，请稍候");

    loadingModel_ = true;
    state_.semanticReady = false;
    invalidateQueryEmbeddings();
    std::uint64_t generation = modelGeneration_;
    cancelScan();
    std::int64_t epoch = epoch_;
    requestedRoots_ = state_.roots;
    state_.modelState = "正在加载本地模型…";

    std::exception_ptr failure;
    try {
        co_await runtime_->unload();
        co_await runtime_->load(std::filesystem::path(*path));
        if (loadOvertaken(generation, epoch)) throw OperationCancelled();
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        co_await runtime_->unload();  // a half-loaded model goes too
        state_.modelState = "语义模型不可用 · 文件名搜索可用";
        state_.semanticReady = false;
        searchChanged();
        beginNext();
        loadingModel_ = false;
        std::rethrow_exception(failure);
    }

    state_.modelState = kLoadedState;
    state_.semanticReady = true;

    std::optional<std::string> space;
    std::exception_ptr cleanupFailure;
    try {
        space = co_await runtime_->spaceID();
    } catch (...) {
        cleanupFailure = std::current_exception();
    }
    if (!cleanupFailure && space) {
        try {
            if (loadOvertaken(generation, epoch)) throw OperationCancelled();
            if (database_->cleanupCompletedEmbeddingSpaces(*space) > 0)
                database_->execute("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE);");  // not-localized
        } catch (...) {
            cleanupFailure = std::current_exception();
        }
    }
    if (cleanupFailure)
        state_.lastError = renderPlaceholders("旧索引清理未完成：%@", {storedDescription(cleanupFailure)});

    searchChanged();
    beginNext();
    loadingModel_ = false;
}

Task<void> IndexCoordinator::unloadModel() {
    if (loadingModel_) throw MurnvaleError("模型正在加载，请稍候");
    cancelScan();
    state_.semanticReady = false;
    invalidateQueryEmbeddings();
    co_await runtime_->unload();
    state_.modelState = "语义模型未加载 · 仅可搜索文件名";
    requestedRoots_ = state_.roots;
    beginNext();
}

}  // namespace murnvale::indexcore
