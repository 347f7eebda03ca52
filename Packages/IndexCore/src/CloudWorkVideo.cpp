// Cloud videos shot by shot, every other attachment by its text and embedded
// images, and the screenshots that previews of cloud videos show. A video of a screenshot source (google-drive
// read on this device) counts as indexed only when every shot has its chunk
// and its screenshot; the database then drops its cached bytes.
#include <system_error>

#include "CloudWorkIndexing.h"
#include "CloudWorkPipeline.h"
#include "ShippedShotModel.h"
#include "TestingSeam.h"
#include "ShotScreenshot.h"
#include "murnvale/fileparsers/AudioReader.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/VideoShots.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/WorkVideo.h"

namespace murnvale::indexcore {

namespace fs = std::filesystem;

namespace {

// Carries both results of one worker job, so a shot's pictures and sound come back to the
// coordinator in a single await. The frames stand in the order of the sampled times, which is the
// order encodeShot relies on when it passes modelTimestamps beside them.
struct ShotInput {
    std::vector<DecodedImage> frames;
    std::optional<std::vector<float>> audio;
};

// Frames of the shot's samples, one after another, then the shot's sound.
Task<std::vector<float>> encodeShot(EmbeddingRuntime& runtime, std::shared_ptr<VideoFrameExtractor> extractor,
                                    std::shared_ptr<const VideoShotAnalysis> analysis, VideoShot shot, fs::path url,
                                    std::stop_token stop) {
    // The samples hold two sets of times: sourceTimes say where to seek in the file,
    // modelTimestamps go to the encoder with the frames. The first is copied for the worker, while
    // the second stays in this coroutine until the frames are back.
    GemmaVideoSamples samples = analysis->samples(shot);
    std::vector<double> times = samples.sourceTimes;
    // Everything is captured by value. The shared pointer keeps the extractor alive for as long as
    // the worker runs, even if this coroutine is gone by then.
    auto reading = cloudpipe::offload(stop, [extractor, times, shot, url](std::stop_token token) {
        ShotInput read;
        for (double t : times) {
            // Asked before each frame, so a long shot is given up between two pictures and not
            // only at its end.
            if (token.stop_requested()) throw OperationCancelled();
            read.frames.push_back(extractor->image(t, VideoFrameExtractor::Options(), cancellationCheck(token)));
        }
        // Takes a start and a length, not an end: a shot from 12.0 to 15.5 reads 3.5 seconds
        // beginning at 12.0.
        read.audio = AudioReader::videoSamples(url, shot.start, shot.end - shot.start, token);
        return read;
    });
    ShotInput input = co_await reading;
    // The stop may arrive after the worker has finished but before this coroutine resumes. Without
    // this check the runtime would still be given a shot whose run has ended.
    if (stop.stop_requested()) throw OperationCancelled();
    auto encoded = runtime.encodeVideo(std::move(input.frames), std::move(samples.modelTimestamps),
                                       std::move(input.audio));
    co_return co_await encoded;
}

// Takes its strings by value, so the coroutine's frame owns them across the suspension. The
// runtime is only referenced and must outlive the task.
Task<std::vector<float>> encodeText(EmbeddingRuntime& runtime, std::string text, std::string title) {
    auto encoded = runtime.encodeText(std::move(text), std::move(title));
    co_return co_await encoded;
}

// encodeImage is given the picture itself, not the shared pointer; the parameter held in this
// coroutine's frame keeps it alive until the await ends.
Task<std::vector<float>> encodeEmbeddedImage(EmbeddingRuntime& runtime, std::shared_ptr<const DecodedImage> image) {
    auto encoded = runtime.encodeImage(*image);
    co_return co_await encoded;
}

}  // namespace

// ---- videos ----

void CloudWorkIndexing::finishWorkVideoIndex(WorkMediaCall& call, const std::vector<std::string>& keys) {
    // Access is asked again because the caller has awaited since its own checks. If this throws,
    // nothing is marked as finished and the search revision stays as it was.
    checkWorkMediaAccess(call);
    context_.workVideo().finishWorkVideo(call.itemID, call.version, call.space, keys, cloudpipe::kScreenshotLimit);
    context_.searchChanged();
    compactAfterWorkMedia();
}

// Either renews the screenshots of shots already stored, or analyses the video and publishes its
// shots strictly one after another. With a screenshot source, each shot's screenshot is stored
// before the next shot begins. An exception from any step leaves the finishing call unreached, so
// a partly indexed video is not recorded as complete.
Task<void> CloudWorkIndexing::indexWorkVideo(WorkMediaCall& call) {
    auto stored = context_.workVideo().workVideoShots(call.itemID, call.space);

    // The media pass is recorded but the video index is not: renew the screenshots only.
    if (call.screenshotSource && context_.workVideo().workMediaComplete(call.itemID, call.space) && !stored.empty()) {
        std::vector<std::string> keys;
        for (const auto& [key, locator] : stored) {
            if (call.stop.stop_requested()) throw OperationCancelled();
            // A locator without a start counts from 0, and one without an end becomes a shot of no
            // length: start 12 with no end asks for a screenshot between 12 and 12.
            double start = locator.start.value_or(0);
            double end = locator.end.value_or(start);
            auto saving = saveVideoScreenshot(call, key, start, end);
            co_await std::move(saving);
            keys.push_back(key);
        }
        finishWorkVideoIndex(call, keys);
        co_return;
    }

    fs::path url = call.url();
    std::function<VideoShotAnalysis(const fs::path&, std::stop_token)> analyze =
        [](const fs::path& video, std::stop_token token) {
            return VideoShots::analyze(video, token, shippedShotDetection());
        };
    // The testing seam, when it provides an analysis, replaces the real one before the work is
    // handed to the pool.
    if (context_.seam && context_.seam->analyzeWorkShots) analyze = context_.seam->analyzeWorkShots;
    auto analyzing = cloudpipe::offload(call.stop, [analyze, url](std::stop_token token) { return analyze(url, token); });
    VideoShotAnalysis analyzed = co_await analyzing;
    // Shared and constant because the encode step of each shot holds on to the analysis and asks
    // it for samples later.
    auto analysis = std::make_shared<const VideoShotAnalysis>(std::move(analyzed));
    // The run may have been stopped or the index purged during the analysis. Passing no epoch
    // leaves only those two conditions to be tested.
    context_.checkIndexAccess(std::nullopt, call.stop);
    const auto& shots = analysis->shots();
    // Exactly 10,000 shots pass and 10,001 are refused, before a single chunk has been published.
    if (shots.size() > cloudpipe::kMostShots) throw MurnvaleError("视频镜头超过当前 1 万段上限");
    if (!shots.empty() && !call.frames) call.frames = std::make_shared<VideoFrameExtractor>(url);

    std::vector<std::string> keys;
    for (std::size_t i = 0; i < shots.size(); ++i) {
        const VideoShot shot = shots[i];
        // Keys count from 0 and the visible label from 1, so the first shot is "shot-0" and "镜头
        // 1". The key depends on position alone, so the same analysis gives the same keys on the
        // next run.
        std::string key = "shot-" + std::to_string(i);
        ParsedChunk chunk;
        chunk.locator = Locator(renderPlaceholders("镜头 %@", {std::to_string(i + 1)}), std::nullopt, shot.start,
                                shot.end);
        EmbeddingRuntime& runtime = *context_.runtime;
        auto extractor = call.frames;
        std::stop_token stop = call.stop;
        // The encoding is passed as a callable and not as a started task, so publishWorkMedia
        // decides when it runs. The lambda owns copies of all it needs except the runtime, which
        // it only references.
        auto published = publishWorkMedia(call, key, std::move(chunk), [&runtime, extractor, analysis, shot, url, stop] {
            return encodeShot(runtime, extractor, analysis, shot, url, stop);
        });
        co_await std::move(published);
        if (call.screenshotSource) {
            auto saving = saveVideoScreenshot(call, key, shot.start, shot.end);
            co_await std::move(saving);
        }
        // Reached only when the steps above succeeded, so the list names just the shots that are
        // really done. The key is moved last because those steps still need it.
        keys.push_back(std::move(key));
    }

    // A screenshot source's video without shots fails here ("视频镜头索引未完成") and stays pending.
    if (call.screenshotSource) finishWorkVideoIndex(call, keys);
    else finishWorkMediaPass(call);
}

Task<void> CloudWorkIndexing::saveVideoScreenshot(WorkMediaCall& call, std::string key, double start, double end) {
    // The picture is taken on a worker, then compressed and stored on the coordinator. Access is
    // tested again after each await, since a stop or a purge can slip in while this coroutine is
    // suspended.
    context_.checkIndexAccess(std::nullopt, call.stop);
    if (!call.screenshots) call.screenshots = std::make_shared<VideoFrameExtractor>(call.url());
    auto extractor = call.screenshots;
    double time = screenshotTime(start, end);
    auto taking = cloudpipe::offload(call.stop, [extractor, time](std::stop_token token) {
        VideoFrameExtractor::Options options;
        options.maximumSize = VideoFrameExtractor::Box{cloudpipe::kScreenshotWidth, cloudpipe::kScreenshotHeight};
        return extractor->image(time, options, cancellationCheck(token));
    });
    DecodedImage image = co_await taking;
    context_.checkIndexAccess(std::nullopt, call.stop);
    // checkIndexAccess does not look at a pause or at the model's readiness, so both are tested
    // here and end the work like a cancellation. The caller then never adds this shot's key.
    if (context_.purged || context_.status.paused || !context_.status.semanticReady) throw OperationCancelled();
    co_await checkWorkSpace(call);
    context_.checkIndexAccess(std::nullopt, call.stop);
    Bytes jpeg = encodeScreenshot(image, cloudpipe::kScreenshotQuality);
    // The stop token can be requested from another thread while the picture is being compressed,
    // so it is asked once more just before the write.
    context_.checkIndexAccess(std::nullopt, call.stop);
    context_.workVideo().saveWorkVideoFrame(call.itemID, call.version, call.space, key, jpeg);
    context_.searchChanged();
}

// ---- every other file: text chunks, then embedded images ----

Task<void> CloudWorkIndexing::indexWorkDocument(WorkMediaCall& call) {
    fs::path url = call.url();
    std::function<std::vector<ParsedChunk>(const fs::path&, std::stop_token)> parse =
        [](const fs::path& file, std::stop_token token) { return DocumentParser::parse(file, cancellationCheck(token)); };
    if (context_.seam && context_.seam->parseWorkDocument) parse = context_.seam->parseWorkDocument;
    // The limit is tested on the worker, and its error reaches the coordinator through the await
    // below. No chunk has been published by then.
    auto parsing = cloudpipe::offload(call.stop, [parse, url](std::stop_token token) {
        auto parsed = parse(url, token);
        if (parsed.size() > cloudpipe::kMostChunks) throw MurnvaleError("文件超过当前切块上限");
        return parsed;
    });
    std::vector<ParsedChunk> chunks = co_await parsing;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].text.empty()) continue;  // no "text-<i>" for it; later chunks keep their positions
        // Title and text are copied out first, because the chunk itself is moved into
        // publishWorkMedia below and the encode step still needs both.
        std::string title = chunks[i].locator.title.value_or(call.title);
        std::string text = chunks[i].text;
        EmbeddingRuntime& runtime = *context_.runtime;
        auto published = publishWorkMedia(call, "text-" + std::to_string(i), std::move(chunks[i]),
                                          [&runtime, text, title] { return encodeText(runtime, text, title); });
        co_await std::move(published);
    }
    // Frees the text chunks before the embedded pictures are decoded, so the two are not held in
    // memory together.
    chunks.clear();

    auto reading = cloudpipe::offload(call.stop, [url](std::stop_token) { return DocumentParser::embeddedImages(url); });
    auto images = co_await reading;
    for (std::size_t i = 0; i < images.size(); ++i) {
        ParsedChunk chunk;
        chunk.locator = Locator(images[i].first);
        // Each picture moves from the list into shared ownership, so the encode step can hold it
        // without copying its pixels.
        auto image = std::make_shared<const DecodedImage>(std::move(images[i].second));
        EmbeddingRuntime& runtime = *context_.runtime;
        auto published = publishWorkMedia(call, "embedded-image-" + std::to_string(i), std::move(chunk),
                                          [&runtime, image] { return encodeEmbeddedImage(runtime, image); });
        co_await std::move(published);
    }
    // Also reached by a file with neither text nor pictures: both loops are skipped and the pass
    // is still recorded as finished.
    finishWorkMediaPass(call);
}

}  // namespace murnvale::indexcore
