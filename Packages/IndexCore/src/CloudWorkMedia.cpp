// What is inside a cloud attachment: the cached bytes are written to a
// private copy, prepared for reading, and indexed by kind (pages, an image,
// 30-second audio segments here; videos and every other file in
// CloudWorkVideo.cpp). Each chunk is stored on its own, so an interrupted
// attachment resumes at its first missing key; the media pass is recorded
// when every chunk is stored. The copy never outlives the call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "CloudWorkIndexing.h"
#include "CloudWorkPipeline.h"
#include "WorkAssetCopy.h"
#include "murnvale/fileparsers/AudioReader.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/ImageDecoding.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/WorkItems.h"
#include "murnvale/storage/WorkMedia.h"
#include "murnvale/storage/WorkVideo.h"

namespace murnvale::indexcore {

namespace fs = std::filesystem;

// ---- checks and publishing (used by every branch) ----

void CloudWorkIndexing::checkWorkMediaAccess(const WorkMediaCall& call) const {
    context_.checkIndexAccess(std::nullopt, call.stop);
    // A changed generation, or a model that is loading or not ready, ends the call as a
    // cancellation, which workEmbeddingCycles does not count against the attachment. A vector made
    // under the old generation is dropped instead of stored.
    if (context_.modelGeneration != call.generation || !context_.status.semanticReady || context_.loadingModel) throw OperationCancelled();
}

// Runs before a chunk's work starts. The checks after encoding call checkWorkMediaAccess directly,
// so this pause test does not throw away a vector that is already computed.
void CloudWorkIndexing::checkWorkMediaEntry(const WorkMediaCall& call) const {
    checkWorkMediaAccess(call);
    if (context_.status.paused) throw OperationCancelled();
}

// Reading the space id suspends, so other requests can run meanwhile and callers must repeat
// checkWorkMediaAccess afterwards. Having no space id counts as a mismatch.
Task<void> CloudWorkIndexing::checkWorkSpace(const WorkMediaCall& call) {
    std::optional<std::string> space = co_await context_.runtime->spaceID();
    if (!space || *space != call.space) throw OperationCancelled();
}

// `encode` is called only once the key is known to be missing: with page-0 to page-2 stored, a
// resumed run renders nothing until page-3. An exception from encoding or a check leaves the chunk
// unstored and ends the whole pass.
Task<void> CloudWorkIndexing::publishWorkMedia(WorkMediaCall& call, std::string key, ParsedChunk chunk,
                                              ChunkEncoder encode) {
    checkWorkMediaEntry(call);
    co_await checkWorkSpace(call);
    checkWorkMediaAccess(call);
    if (context_.workVideo().hasWorkMediaChunk(call.itemID, call.version, key, call.space)) co_return;
    Task<std::vector<float>> encoding = encode();
    std::vector<float> vector = co_await std::move(encoding);
    chunk.embedding = std::move(vector);
    // A purge, a model change or a new space can arrive during encoding. The vector belongs to the
    // space it was made in, so access and space are both tested again.
    checkWorkMediaAccess(call);
    co_await checkWorkSpace(call);
    // Must stay directly before the write: nothing suspends between this check and
    // publishWorkMediaChunk, so no request on the coordinator's executor can invalidate it in
    // between.
    checkWorkMediaAccess(call);
    context_.workMedia().publishWorkMediaChunk(call.itemID, call.version, key, call.space, chunk);
    context_.searchChanged();
}

void CloudWorkIndexing::compactAfterWorkMedia() { context_.db().reclaimFreeSpace(); }

void CloudWorkIndexing::finishWorkMediaPass(WorkMediaCall& call) {
    // With zero pages or segments publishWorkMedia never ran, which makes this the first check
    // since the file was opened. Callers get here only after their last chunk; an exception on the
    // way leaves the pass unrecorded.
    checkWorkMediaAccess(call);
    context_.workMedia().finishWorkMedia(call.itemID, call.version, call.space);
    context_.searchChanged();
    compactAfterWorkMedia();
}

// ---- the call ----

Task<void> CloudWorkIndexing::indexWorkMedia(std::string itemID, std::string space, std::stop_token stop,
                                            std::string& version) {
    // Lives in this coroutine's frame. The branches hold it by reference, which works because each
    // one is awaited here before the frame ends.
    WorkMediaCall call;
    call.itemID = itemID;
    call.space = space;
    // Read once, before the first suspension; later access checks compare the current generation
    // with this value.
    call.generation = context_.modelGeneration;
    call.stop = stop;
    checkWorkMediaAccess(call);

    {
        // Only the item: the copy streams the bytes.
        auto asset = context_.workMedia().workAssetItem(itemID);
        if (!asset) co_return;
        call.version = asset->version;
        call.title = asset->title;
    }
    // Set before the copy and the decoding, the steps likely to fail. The caller counts a failure
    // only when `version` is not empty, so a bad file is charged to this version, while an error
    // before this line is charged to none.
    version = call.version;

    std::optional<std::string> sourceID = context_.workMedia().workSourceID(itemID);
    if (sourceID)
        for (const auto& source : context_.workItems().workSources())
            if (source.id == *sourceID) {
                // Both conditions must hold. The flag decides whether a finished video is recorded
                // as a media pass or as a video index.
                call.screenshotSource =
                    source.providerID == "google-drive" && source.execution == ConnectorExecution::device;
                break;
            }

    // Declared after `call`, so it is destroyed first and its pointer is still valid. It runs on
    // return and on exceptions alike; the error_code overload keeps a failed removal from throwing
    // out of the destructor. `copy` stays empty until copyWorkAsset has returned.
    struct Cleanup {
        fs::path copy;
        WorkMediaCall* call;
        ~Cleanup() {
            std::error_code ignored;
            if (!copy.empty()) fs::remove(copy, ignored);
            // Extractors first: they hold the prepared file open.
            call->frames.reset();
            call->screenshots.reset();
            call->prepared.reset();
        }
    } cleanup{{}, &call};
    cleanup.copy = co_await copyWorkAsset(context_, itemID, stop, UtilityLane::cloud);

    fs::path copy = cleanup.copy;
    // The lambda runs off the executor, so it captures the path by value and touches neither
    // `call` nor the context.
    auto preparing = cloudpipe::offload(stop, [copy](std::stop_token token) {
        MediaPreparationOptions options;
        options.cancelled = cancellationCheck(token);
        return PreparedMediaFile::open(copy, options);
    });
    call.prepared = co_await preparing;
    checkWorkMediaAccess(call);  // requests ran meanwhile: a purge closes the database

    // Asked before the extension is classified, so a type DocumentPages supports is indexed page
    // by page whatever its modality.
    if (DocumentPages::supports(call.url())) {
        co_await indexWorkPages(call);
        co_return;
    }
    switch (modality::classify(DocumentParser::extensionOf(call.url()))) {
    case Modality::audio: co_await indexWorkAudio(call); break;
    case Modality::video: co_await indexWorkVideo(call); break;
    case Modality::image: co_await indexWorkImage(call); break;
    case Modality::document:
    case Modality::other: co_await indexWorkDocument(call); break;
    }
}

// ---- pages, image, audio ----

namespace {

// Renders in the pool, then encodes from the executor. Parameters other than `runtime` are taken
// by value, so the frame keeps the pages alive across both suspensions; the runtime must outlive
// the task.
Task<std::vector<float>> encodePage(EmbeddingRuntime& runtime, std::shared_ptr<const DocumentPages> pages, int index,
                                    std::stop_token stop) {
    auto rendering = cloudpipe::offload(stop, [pages, index](std::stop_token token) {
        return pages->image(index, cloudpipe::kPageRenderPixels, cancellationCheck(token));
    });
    DecodedImage image = co_await rendering;
    if (stop.stop_requested()) throw OperationCancelled();
    auto encoded = runtime.encodeImage(std::move(image));
    co_return co_await encoded;
}

Task<std::vector<float>> encodeImageFile(EmbeddingRuntime& runtime, fs::path file, std::stop_token stop) {
    auto decoding = cloudpipe::offload(stop, [file](std::stop_token) { return DocumentParser::embeddingImage(file); });
    std::optional<DecodedImage> image = co_await decoding;
    // Tested before the missing image, so a stopped run ends as a cancellation and not as a
    // decoding failure. The decoding itself does not poll the token and runs to its end.
    if (stop.stop_requested()) throw OperationCancelled();
    if (!image) throw MurnvaleError("图片无法解码");
    auto encoded = runtime.encodeImage(std::move(*image));
    co_return co_await encoded;
}

// Reads the samples of one segment only, so a long recording is not held in memory as a whole. The
// file must exist until the task ends, which indexWorkMedia ensures by awaiting the branch before
// its cleanup.
Task<std::vector<float>> encodeAudioSegment(EmbeddingRuntime& runtime, fs::path file, AudioReader::Segment segment,
                                            std::stop_token stop) {
    auto reading = cloudpipe::offload(stop, [file, segment](std::stop_token token) {
        return AudioReader::segmentSamples(file, segment, cancellationCheck(token));
    });
    std::vector<float> samples = co_await reading;
    if (stop.stop_requested()) throw OperationCancelled();
    auto encoded = runtime.encodeAudio(std::move(samples));
    co_return co_await encoded;
}

}  // namespace

Task<void> CloudWorkIndexing::indexWorkPages(WorkMediaCall& call) {
    fs::path url = call.url();
    auto opening = cloudpipe::offload(call.stop, [url](std::stop_token token) {
        DocumentPagesOptions options;
        options.cancelled = cancellationCheck(token);
        return std::shared_ptr<const DocumentPages>(DocumentPages::open(
            url, DocumentPages::officeExecutable(), cloudpipe::kPageOpenTimeout, options));
    });
    std::shared_ptr<const DocumentPages> pages = co_await opening;
    int count = pages->count();
    for (int i = 0; i < count; ++i) {
        // Keys count from 0 and locators from 1: i = 0 is stored as "page-0" and shown as page 1.
        Locator locator(renderPlaceholders("页面 %@", {std::to_string(i + 1)}), i + 1);
        ParsedChunk chunk;
        chunk.locator = std::move(locator);
        EmbeddingRuntime& runtime = *context_.runtime;
        std::stop_token stop = call.stop;
        // The lambda is no coroutine itself; it passes its captures on to encodePage, which copies
        // them into its own frame. A coroutine lambda would instead depend on the closure staying
        // alive.
        auto published = publishWorkMedia(call, "page-" + std::to_string(i), std::move(chunk),
                                          [&runtime, pages, i, stop] { return encodePage(runtime, pages, i, stop); });
        co_await std::move(published);
    }
    finishWorkMediaPass(call);
}

// The single key "image" makes this all or nothing: an undecodable file throws before the pass is
// recorded.
Task<void> CloudWorkIndexing::indexWorkImage(WorkMediaCall& call) {
    ParsedChunk chunk;
    chunk.locator = Locator("图片画面");
    EmbeddingRuntime& runtime = *context_.runtime;
    fs::path file = call.url();
    std::stop_token stop = call.stop;
    auto published = publishWorkMedia(call, "image", std::move(chunk),
                                      [&runtime, file, stop] { return encodeImageFile(runtime, file, stop); });
    co_await std::move(published);
    finishWorkMediaPass(call);
}

Task<void> CloudWorkIndexing::indexWorkAudio(WorkMediaCall& call) {
    fs::path file = call.url();
    // Every run cuts the file again, and a key is just the position in this list. Resuming
    // therefore relies on the same file giving the same segments in the same order.
    auto cutting = cloudpipe::offload(call.stop, [file](std::stop_token) { return AudioReader::segments(file); });
    std::vector<AudioReader::Segment> segments = co_await cutting;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        ParsedChunk chunk;
        chunk.locator = Locator("音频片段", std::nullopt, segments[i].start, segments[i].end);
        EmbeddingRuntime& runtime = *context_.runtime;
        AudioReader::Segment segment = segments[i];
        std::stop_token stop = call.stop;
        auto published = publishWorkMedia(call, "audio-" + std::to_string(i), std::move(chunk),
                                          [&runtime, file, segment, stop] {
                                              return encodeAudioSegment(runtime, file, segment, stop);
                                          });
        co_await std::move(published);
    }
    finishWorkMediaPass(call);
}

}  // namespace murnvale::indexcore
