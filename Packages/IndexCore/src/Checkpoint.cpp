// The chunk checkpoint: the one way a semantic chunk of a local file gets its
// vector and is stored. A chunk already stored for the file's generation and
// space is skipped before any wait or model call, which is what lets an
// interrupted pass resume at its first missing chunk. Everything after a
// suspension is checked again, because a pause, a model change, a purge, a
// root removal or a change of the file may have happened meanwhile.
#include <chrono>

#include "LocalIndexing.h"

#include "UtilityWork.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexedFiles.h"

namespace murnvale::indexcore {

namespace {

// The step of the waits for resume, power or a cooler machine.
constexpr auto kWaitStep = std::chrono::milliseconds(500);

Task<std::vector<float>> encodeImage(std::shared_ptr<EmbeddingRuntime> runtime, DecodedImage image) {
    auto encoding = runtime->encodeImage(std::move(image));
    co_return co_await encoding;
}

// Renders on the pool, then checks that the work is still wanted before the model sees the picture.
Task<std::vector<float>> renderAndEncode(IndexContext& context, std::int64_t epoch, std::stop_token stop,
                                         std::function<DecodedImage(const CancellationCheck&)> render) {
    auto rendering = onUtilityPool(stop, std::move(render));
    DecodedImage image = co_await rendering;
    context.checkIndexAccess(epoch, stop);
    auto encoding = context.runtime->encodeImage(std::move(image));
    co_return co_await encoding;
}

std::string lastPathComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void LocalIndexing::requireCurrentFile(const LocalFileWork& file) const {
    // A file that can no longer be read fails here with its own error.
    if (files_.indexVersion(file.path) != file.version || !files_.permittedIndexedFile(file.path, false))
        throw MurnvaleError("文件或索引配置已变化，将在下一轮继续");
}

Task<void> LocalIndexing::checkpoint(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                                        ChunkEncoder encode) {
    if (file.stop.stop_requested()) throw OperationCancelled();
    context_.checkIndexAccess(file.epoch, file.stop);
    requireCurrentFile(file);
    if (!file.space) throw MurnvaleError("语义模型未加载");
    const std::string space = *file.space;
    if (context_.indexedFiles().hasSemanticChunk(file.id, key, space)) co_return;

    auto mustWait = [this] {
        auto thermal = context_.thermalState();
        return context_.status.paused || context_.onBattery() || thermal == ThermalState::serious || thermal == ThermalState::critical;
    };
    while (mustWait()) {
        context_.status.current = context_.status.paused ? "已暂停" : "等待接电或温度恢复";
        auto step = sleepFor(kWaitStep, file.stop);
        co_await step;
        if (file.stop.stop_requested() || context_.purged || context_.epoch != file.epoch) throw OperationCancelled();
    }
    context_.checkIndexAccess(file.epoch, file.stop);

    context_.status.current = lastPathComponent(file.path) + " · " + chunk.locator.label;
    ParsedChunk stored = chunk;
    auto encoding = encode();
    stored.embedding = co_await std::move(encoding);

    if (file.stop.stop_requested()) throw OperationCancelled();
    context_.checkIndexAccess(file.epoch, file.stop);
    requireCurrentFile(file);
    context_.indexedFiles().appendSemanticChunk(file.id, file.version, key, space, stored);
    context_.searchChanged();
    co_await reschedule();
}

Task<void> LocalIndexing::checkpointPage(const LocalFileWork& file, const std::string& key,
                                            const ParsedChunk& chunk,
                                            std::function<DecodedImage(const CancellationCheck&)> render) {
    ChunkEncoder encode = [this, epoch = file.epoch, stop = file.stop, render = std::move(render)] {
        return renderAndEncode(context_, epoch, stop, render);
    };
    auto task = checkpoint(file, key, chunk, std::move(encode));
    co_await std::move(task);
}

Task<void> LocalIndexing::checkpointImage(const LocalFileWork& file, const std::string& key,
                                             const ParsedChunk& chunk, DecodedImage image) {
    // The encoder may run once at most, so the image moves into the model call.
    ChunkEncoder encode = [runtime = context_.runtime, image = std::move(image)]() mutable {
        return encodeImage(runtime, std::move(image));
    };
    auto task = checkpoint(file, key, chunk, std::move(encode));
    co_await std::move(task);
}

}  // namespace murnvale::indexcore
