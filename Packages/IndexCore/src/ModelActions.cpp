// The model actions (see ModelActions.h).
#include "ModelActions.h"

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/SpaceCleanup.h"

namespace murnvale::indexcore {

namespace {

// EmbeddingProfile's model name followed by the status text (which starts with a space).
constexpr const char* kLoadedState = "EmbeddingGemma 2 已加载 · 检索质量待验收";
// The model name is typed out in the literal, so the build stops if EmbeddingProfile's name
// changes and this text does not.
static_assert(std::string_view(kLoadedState).starts_with(EmbeddingProfile::modelName));

}  // namespace

// One difference is enough: with generation 4 and epoch 7 captured, a current epoch of 8 returns
// true although the generation is still 4.
bool ModelActions::loadOvertaken(std::uint64_t generation, std::int64_t epoch) const {
    return generation != context_.modelGeneration || epoch != context_.epoch || context_.purged;
}

// The path is tested first, so a call without one returns quietly even during a load instead of
// throwing.
Task<void> ModelActions::loadModel(std::optional<std::string> path) {
    if (!path) co_return;
    if (context_.loadingModel) throw MurnvaleError("模型正在加载，请稍候");

    // Set with no suspension since the check above, so a second call cannot slip in between.
    context_.loadingModel = true;
    context_.status.semanticReady = false;
    search_.invalidateQueryEmbeddings();
    std::uint64_t generation = context_.modelGeneration;
    roots_.cancelScan();
    // Read after cancelScan, so an epoch change made by that call does not count as overtaking
    // this load.
    std::int64_t epoch = context_.epoch;
    roots_.queueAllRoots();
    context_.status.modelState = "正在加载本地模型…";

    // The exception is kept because co_await is not allowed inside a catch handler, and the
    // recovery below has to await the unload.
    std::exception_ptr failure;
    try {
        co_await context_.runtime->unload();
        co_await context_.runtime->load(std::filesystem::path(*path));
        // An overtaken load takes the failure path even though the runtime finished it, so its
        // model is unloaded again.
        if (loadOvertaken(generation, epoch)) throw OperationCancelled();
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        co_await context_.runtime->unload();  // a half-loaded model goes too
        context_.status.modelState = "语义模型不可用 · 文件名搜索可用";
        context_.status.semanticReady = false;
        context_.searchChanged();
        roots_.beginNext();
        context_.loadingModel = false;
        std::rethrow_exception(failure);
    }

    context_.status.modelState = kLoadedState;
    context_.status.semanticReady = true;

    std::optional<std::string> space;
    // From here on an error is only recorded as the last error; the model stays loaded and ready.
    std::exception_ptr cleanupFailure;
    try {
        space = co_await context_.runtime->spaceID();
    } catch (...) {
        cleanupFailure = std::current_exception();
    }
    if (!cleanupFailure && space) {
        try {
            // Checked again because awaiting the space may have let other work run before this
            // deletion.
            if (loadOvertaken(generation, epoch)) throw OperationCancelled();
            if (context_.spaceCleanup().cleanupCompletedEmbeddingSpaces(*space) > 0)
                context_.db().reclaimFreeSpace();
        } catch (...) {
            cleanupFailure = std::current_exception();
        }
    }
    if (cleanupFailure)
        context_.setLastError(renderPlaceholders("旧索引清理未完成：%@", {errorText(cleanupFailure, ErrorTextForm::source)}));

    context_.searchChanged();
    roots_.beginNext();
    context_.loadingModel = false;
}

Task<void> ModelActions::unloadModel() {
    if (context_.loadingModel) throw MurnvaleError("模型正在加载，请稍候");
    roots_.cancelScan();
    // Cleared before the await, since processFile tests this flag after its own waits and then
    // skips embedding.
    context_.status.semanticReady = false;
    search_.invalidateQueryEmbeddings();
    co_await context_.runtime->unload();
    context_.status.modelState = "语义模型未加载 · 仅可搜索文件名";
    roots_.queueAllRoots();
    roots_.beginNext();
}

}  // namespace murnvale::indexcore
