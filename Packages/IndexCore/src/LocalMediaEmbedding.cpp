// Audio windows and video shots of a local file. An audio file becomes one
// semantic chunk per 30 s window, embedded from its sound; a video one chunk
// per detected shot, embedded from up to 32 of its frames and up to 30 s of
// its sound. Every chunk goes through the checkpoint, whose encoder reads the
// sound or the frames only when the chunk is really computed, one window or
// shot at a time. Reading and detection run on the utility threads, so the
// coordinator answers requests meanwhile; the checkpoint re-checks the file,
// the epoch and the model after every such wait.
#include <cmath>
#include <filesystem>
#include <utility>

#include "ChunkFeed.h"
#include "LocalIndexing.h"
#include "ShippedShotModel.h"
#include "TestingSeam.h"
#include "UtilityWork.h"
#include "murnvale/fileparsers/AudioReader.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/VideoFrameExtractor.h"
#include "murnvale/fileparsers/VideoShots.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexedFiles.h"

namespace murnvale::indexcore {

namespace {

namespace fs = std::filesystem;

// Shots of one video; the message names the limit.
constexpr std::size_t kMostShots = 10'000;
// A checkpoint that finds its chunk stored returns without suspending, and
// GCC resumes the awaiting coroutine by a nested call (no guaranteed tail
// call), so a long run of them would grow the stack by every chunk. Going
// through the executor's queue now and then starts it afresh.
constexpr std::size_t kChunksBetweenYields = 64;

// Status texts and labels are stored as their Simplified-Chinese source text.
std::string sourceText(const LocalizedText& text) {
    return L10n::string(text.key, text.arguments, AppLanguage::simplifiedChinese);
}

// Plain decimal, whatever the locale's grouping.
std::string count(std::size_t n) { return std::to_string(n); }

std::string fileName(const std::string& path) { return fs::path(path).filename().string(); }

ParsedChunk mediaChunk(std::string label, double start, double end) {
    ParsedChunk chunk;
    chunk.locator = Locator(std::move(label), std::nullopt, start, end);
    return chunk;
}

struct ShotInput {
    std::vector<DecodedImage> frames;
    std::vector<double> timestamps;
    std::optional<std::vector<float>> sound;
};

// One chunk's input read on the pool once the one before has been handed in
// (`after`), then handed to the runtime by `hand`; `handed` completes when it
// has been, or when the read failed, so that the next one may start.
template <class Input>
Deferred<std::vector<float>> readThenHand(std::stop_token stop, Deferred<void> after, Deferred<void> handed,
                                          std::function<Input(const CancellationCheck&)> read,
                                          std::function<Deferred<std::vector<float>>(Input)> hand) {
    Deferred<std::vector<float>> out;
    after.onComplete([=]() mutable {
        auto reading = onUtilityPool(stop, read);
        reading.onComplete([reading, out, stop, hand = std::move(hand), handed]() mutable {
            try {
                auto input = reading.take();
                if (stop.stop_requested()) throw OperationCancelled();
                auto encoding = hand(std::move(input));
                handed.resolve();
                encoding.onComplete([encoding, out] { completeWith(out, [&] { return encoding.take(); }); });
            } catch (...) {
                handed.resolve();
                out.fail(std::current_exception());
            }
        });
    });
    return out;
}

}  // namespace

Deferred<std::vector<float>> encodeWindow(std::shared_ptr<EmbeddingRuntime> runtime, std::string path, AudioReader::Segment window,
                                          std::stop_token stop, EncodingHold hold, Deferred<void> after, Deferred<void> handed) {
    return readThenHand<std::vector<float>>(
        stop, std::move(after), std::move(handed),
        [path, window](const CancellationCheck& cancelled) { return AudioReader::segmentSamples(path, window, cancelled); },
        [runtime = std::move(runtime), hold = std::move(hold)](std::vector<float> samples) {
            return hold ? runtime->encodeAudioAhead(std::move(samples), hold) : runtime->encodeAudio(std::move(samples));
        });
}

namespace {

// One shot's frames and sound, handed in as encodeWindow hands a window: its
// read follows the shot before's, since one extractor serves them all.
Deferred<std::vector<float>> encodeShot(std::shared_ptr<EmbeddingRuntime> runtime, std::shared_ptr<const VideoShotAnalysis> analysis,
                                        std::shared_ptr<VideoFrameExtractor> extractor, std::string path, VideoShot shot,
                                        std::stop_token stop, EncodingHold hold, Deferred<void> after, Deferred<void> handed) {
    return readThenHand<ShotInput>(
        stop, std::move(after), std::move(handed),
        [analysis, extractor, path, shot, stop](const CancellationCheck& cancelled) {
            GemmaVideoSamples samples = analysis->samples(shot);
            ShotInput in;
            VideoFrameExtractor::Options exact;
            exact.tolerance = VideoFrameExtractor::Tolerance::exact;
            // One after another from one decoder, which mostly only decodes forward.
            for (double t : samples.sourceTimes) {
                throwIfCancelled(cancelled);
                in.frames.push_back(extractor->image(t, exact, cancelled));
            }
            in.timestamps = std::move(samples.modelTimestamps);
            in.sound = AudioReader::videoSamples(path, shot.start, shot.end - shot.start, stop);
            return in;
        },
        [runtime = std::move(runtime), hold = std::move(hold)](ShotInput in) {
            return hold ? runtime->encodeVideoAhead(std::move(in.frames), std::move(in.timestamps), std::move(in.sound), hold)
                        : runtime->encodeVideo(std::move(in.frames), std::move(in.timestamps), std::move(in.sound));
        });
}

}  // namespace

std::shared_ptr<const VideoShotAnalysis> LocalIndexing::rememberedAnalysis(const std::string& id,
                                                                          const std::string& version) const {
    for (const auto& r : recentAnalyses_)
        if (r.id == id && r.version == version) return r.analysis;
    return nullptr;
}

void LocalIndexing::rememberAnalysis(const std::string& id, const std::string& version,
                                     std::shared_ptr<const VideoShotAnalysis> analysis) {
    std::erase_if(recentAnalyses_, [&](const RecentAnalysis& r) { return r.id == id; });
    recentAnalyses_.push_front(RecentAnalysis{id, version, std::move(analysis)});
    while (recentAnalyses_.size() > kRecentAnalyses) recentAnalyses_.pop_back();
}

Task<void> LocalIndexing::mediaCheckpoint(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                                             ChunkEncoder encode) {
    const bool replaced = context_.seam && context_.seam->mediaCheckpoint;
    Task<void> step = replaced ? context_.seam->mediaCheckpoint(file, key, chunk, std::move(encode))
                               : checkpoint(file, key, chunk, std::move(encode));
    co_await std::move(step);
}

Task<void> LocalIndexing::embedAudio(const LocalFileWork& file, const std::string& preparedPath, std::shared_ptr<EarlyChunks> early) {
    const std::string name = fileName(file.path);
    const std::string path = preparedPath;
    std::vector<AudioReader::Segment> windows;
    if (early && early->windows) {
        windows = *early->windows;  // read while the file before was embedded
    } else {
        auto reading = onUtilityPool(file.stop, [path](const CancellationCheck&) { return AudioReader::segments(path); });
        windows = co_await reading;
        context_.checkIndexAccess(file.epoch, file.stop);
    }

    // The windows fed ahead were handed in in order; this file's own follow the last of them.
    Deferred<void> last = early ? early->windowHanded : Deferred<void>::ready();
    ChunkFeed feed(
        context_, file, windows.size(), kMediaAhead,
        [this, &file](std::size_t i) { return file.space && !context_.indexedFiles().hasSemanticChunk(file.id, audioKey(i), *file.space); },
        [this, &windows, path, stop = file.stop, last](std::size_t i, EncodingHold hold) mutable {
            Deferred<void> before = std::exchange(last, Deferred<void>());
            return encodeWindow(context_.runtime, path, windows[i], stop, std::move(hold), before, last);
        },
        early ? std::shared_ptr<EarlyFeed>(early, &early->windowFeed) : nullptr,
        [this, &file](std::size_t room) { feedNextFile(file, room); });
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto window = windows[i];
        context_.status.current = sourceText(LocalizedText::make("正在理解音频 ", count(i + 1), "/", count(windows.size()), " · ", name));
        const ParsedChunk chunk = mediaChunk(
            sourceText(LocalizedText::make("音频 · ", DocumentParser::timeLabel(window.start), "–",
                                           DocumentParser::timeLabel(window.end))),
            window.start, window.end);
        ChunkEncoder encode = [&feed, i] { return feed.encode(i); };
        if (i > 0 && i % kChunksBetweenYields == 0) co_await reschedule();
        const std::string chunkKey = audioKey(i);  // the checkpoint holds it by reference
        Task<void> step = mediaCheckpoint(file, chunkKey, chunk, std::move(encode));
        co_await std::move(step);
    }
}

Task<void> LocalIndexing::embedVideoShots(const LocalFileWork& file, const std::string& preparedPath) {
    const std::string name = fileName(file.path);
    const std::string path = preparedPath;
    const std::stop_token stop = file.stop;
    context_.status.current = sourceText(LocalizedText::make("正在识别镜头 · ", name));

    // One frame extractor serves every shot of the video.
    auto opening = onUtilityPool(stop, [path](const CancellationCheck&) { return std::make_shared<VideoFrameExtractor>(path); });
    auto extractor = co_await opening;
    context_.checkIndexAccess(file.epoch, stop);

    std::shared_ptr<const VideoShotAnalysis> analysis = rememberedAnalysis(file.id, file.version);
    if (!analysis) {
        std::function<VideoShotAnalysis(const std::string&, std::stop_token)> analyzer;
        if (context_.seam) analyzer = context_.seam->analyzeLocalShots;
        auto detection = onUtilityPool(stop, [analyzer, path, stop](const CancellationCheck&) {
            return std::make_shared<const VideoShotAnalysis>(analyzer ? analyzer(path, stop)
                                                                      : VideoShots::analyze(path, stop, shippedShotDetection()));
        });
        analysis = co_await detection;
    }
    // The detection is long: the file, its permission and the epoch must still be those of the start.
    files_.validGeneration(file.path, file.version, file.epoch, true);
    context_.checkIndexAccess(file.epoch, stop);
    const auto& shots = analysis->shots();
    if (shots.size() > kMostShots) throw MurnvaleError("视频镜头超过当前 1 万段上限");
    rememberAnalysis(file.id, file.version, analysis);

    auto key = [](std::size_t i) { return "shot-" + count(i); };
    ChunkFeed feed(
        context_, file, shots.size(), kShotsAhead,
        [this, &file, &key](std::size_t i) { return file.space && !context_.indexedFiles().hasSemanticChunk(file.id, key(i), *file.space); },
        [this, analysis, extractor, path, stop, last = Deferred<void>::ready()](std::size_t i, EncodingHold hold) mutable {
            Deferred<void> before = std::exchange(last, Deferred<void>());
            return encodeShot(context_.runtime, analysis, extractor, path, analysis->shots()[i], stop, std::move(hold), before, last);
        },
        nullptr, [this, &file](std::size_t) { feedNextFile(file, kTextsAhead); });
    for (std::size_t i = 0; i < shots.size(); ++i) {
        const VideoShot shot = shots[i];
        context_.status.current = sourceText(LocalizedText::make("正在理解镜头 ", count(i + 1), "/", count(shots.size()), " · ", name));
        const ParsedChunk chunk = mediaChunk(
            sourceText(LocalizedText::make("镜头 ", count(i + 1), " · ", DocumentParser::timeLabel(shot.start), "–",
                                           DocumentParser::timeLabel(shot.end))),
            shot.start, shot.end);
        ChunkEncoder encode = [&feed, i] { return feed.encode(i); };
        if (i > 0 && i % kChunksBetweenYields == 0) co_await reschedule();
        const std::string chunkKey = key(i);
        Task<void> step = mediaCheckpoint(file, chunkKey, chunk, std::move(encode));
        co_await std::move(step);
    }
}

}  // namespace murnvale::indexcore
