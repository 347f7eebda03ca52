// The one object through which the agent uses the embedding model.
//
// It owns one worker thread and a job queue: every operation posts a job and
// returns a std::future, so calls from any thread are serialised and no two jobs
// run at the same time. The operations the agent uses also take a completion
// instead (a Deferred, completed on the worker): a coroutine awaiting it is
// resumed on its own executor (murnvale/sharedprotocol/Executor.h), so the
// agent needs no thread of its own to wait for the model. A load runs on the worker except for building the
// tokenizer, which runs on a thread of its own; meanwhile other jobs (encodings
// with the old model, unload, another load) run. Only the most recently started
// load can commit, and an unload issued after a load started wins over it; a
// cancelled or overtaken load fails with OperationCancelled, not MurnvaleError.
//
// Text encodings queued one right behind another run as one forward (padded
// and masked, MLXModelRuntime.cpp), each answered as if alone within the
// kernels' tolerance; their answers still come in call order. So do images
// (those of one preprocessed size share the vision tower's forward too) and
// audio windows (each through the audio tower, which takes one window a
// forward). An encoding handed in with a hold (EncodingHold.h) asks it when
// its turn comes and, held, never starts.
//
// Jobs run in call order, with one exception: a short read (a search's query
// vector, the space id) goes ahead of waiting encodings and runs at the next
// pause of a running one (between layers, PausePoint.h), so a search never waits
// for a whole video. It never passes a load's commit or an unload: what it reads
// is the model as its caller last changed it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "murnvale/modelruntime/EmbeddingGemma2Model.h"
#include "murnvale/modelruntime/EmbeddingGemma2ModelFolder.h"
#include "murnvale/modelruntime/EncodingHold.h"
#include "murnvale/modelruntime/Tokenizer.h"
#include "murnvale/sharedprotocol/DecodedImage.h"
#include "murnvale/sharedprotocol/Deferred.h"

namespace murnvale {

class MLXModelRuntime {
public:
    // Replaceable so that tests can gate the tokenizer step or use a small shape.
    using TokenizerBuilder = std::function<std::shared_ptr<const rt::Tokenizer>(const std::string& tokenizerJson,
                                                                                const std::string& tokenizerConfig)>;
    using BackboneBuilder = std::function<std::shared_ptr<EmbeddingGemma2Backbone>(const std::string& configData)>;

    struct Options {
        TokenizerBuilder tokenizer;  // default: rt::Tokenizer::build
        BackboneBuilder backbone;    // default: EmbeddingGemma2Backbone::fromConfigData
        // Tests: called on the worker at each pause of an encoding, before the short reads waiting there run.
        std::function<void()> onPause;
        // How long after an encoding the worker keeps its freed blocks for the next one
        // before handing them back; tests make it long, so that their next call comes within it.
        std::chrono::milliseconds keepBlocksFor{100};
        // When an encoding wakes the idle worker, it waits while more come in at most this far
        // apart (five times this at the most), or until a short read waits, so that they share forwards.
        std::chrono::microseconds burstGap{2000};
        // Benches: called on the worker after each job it ran, with what ran ("text", "image",
        // "audio", "video", "read" for a short read, "other"), how many requests, and its span.
        std::function<void(const char* kind, std::size_t requests, std::chrono::steady_clock::time_point began,
                           std::chrono::steady_clock::time_point ended)>
            onJob;
    };
    struct QueryVector {
        std::string space;
        std::vector<float> vector;
    };

    MLXModelRuntime();
    explicit MLXModelRuntime(Options options);
    ~MLXModelRuntime();  // waits for running jobs; queued jobs still run
    MLXModelRuntime(const MLXModelRuntime&) = delete;
    MLXModelRuntime& operator=(const MLXModelRuntime&) = delete;

    // While set, the jobs that encode (not short reads, loads or unloads) run
    // their kernels on the idle-class pool (ThreadPool::background()), so a
    // first index gives way to the desktop; a short read still runs at the
    // normal class. Takes effect from the next job.
    void setBackground(bool background);

    std::future<std::optional<std::string>> spaceID();
    std::future<std::optional<std::filesystem::path>> directory();

    std::future<void> load(std::filesystem::path folder, std::stop_token stop = {});
    // The same; `done` completes with the space id of the model it committed.
    void load(std::filesystem::path folder, Deferred<std::string> done, std::stop_token stop = {});
    std::future<void> loadForMemoryValidation(std::filesystem::path folder, ModelWeightsProvider weights, std::stop_token stop = {});
    std::future<void> unload();
    void unload(Deferred<void> done);
    // "active", "peak" and "cache" in bytes.
    std::future<std::map<std::string, std::int64_t>> memory();

    std::future<std::vector<float>> encodeText(std::string text, std::optional<std::string> title);
    // With a hold, the text is one handed in ahead of its turn (EncodingHold.h).
    void encodeText(std::string text, std::optional<std::string> title, Deferred<std::vector<float>> done,
                    EncodingHold hold = {});
    std::future<std::vector<std::int32_t>> textTokens(std::string text, std::optional<std::string> title);
    std::future<QueryVector> encodeQuery(std::string query);
    void encodeQuery(std::string query, Deferred<QueryVector> done);
    // Mono 16 kHz samples; at most the first 30 s are used.
    std::future<std::vector<float>> encodeAudio(std::vector<float> samples);
    void encodeAudio(std::vector<float> samples, Deferred<std::vector<float>> done, EncodingHold hold = {});
    std::future<std::vector<float>> encodeImage(DecodedImage image);
    void encodeImage(DecodedImage image, Deferred<std::vector<float>> done, EncodingHold hold = {});
    // Frames are brought to the first frame's target size; audio samples, when
    // given, follow the frames as one audio section.
    std::future<std::vector<float>> encodeVideo(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                                std::optional<std::vector<float>> audioSamples = std::nullopt);
    void encodeVideo(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                     std::optional<std::vector<float>> audioSamples, Deferred<std::vector<float>> done, EncodingHold hold = {});
    // Token ids with the media as the backbone takes them (pixels, frames, log-mel audio).
    std::future<std::vector<float>> encodePrepared(std::vector<std::int32_t> tokens, EmbeddingGemma2MediaRows media = {});
    // "embedding" [1, 768], "text_pool" [1, hidden], "head_output" [1, 768].
    std::future<std::map<std::string, rt::Tensor>> diagnosticPrepared(std::vector<std::int32_t> tokens,
                                                                      EmbeddingGemma2MediaRows media = {});
    // The backbone's projected media features: "vision" and/or "audio" [rows, D].
    std::future<std::map<std::string, rt::Tensor>> diagnosticMediaFeatures(std::optional<rt::Tensor> visual,
                                                                           std::optional<rt::Tensor> audio,
                                                                           std::optional<std::int64_t> audioValidFrames = std::nullopt);
    // Writes the hidden states of the tokens with `video` as frames to `file`, one
    // tensor "projected_hidden". Ids outside the table are refused.
    std::future<void> diagnosticVideo(std::vector<std::int32_t> tokens, rt::Tensor video, std::filesystem::path file);

private:
    struct Loaded {
        std::shared_ptr<EmbeddingGemma2Backbone> model;
        std::shared_ptr<const rt::Tokenizer> tokenizer;
        EmbeddingGemma2Processor processor;
        std::optional<EmbeddingGemma2RetrievalHead> head;
        std::string spaceID;
        std::filesystem::path directory;
    };

    // A change (a load's commit, an unload) is never overtaken; a short read
    // overtakes everything else.
    enum class Lane { ordinary, shortRead, change };
    // A text encoding, which the worker may run in one forward with the text
    // encodings queued right behind it.
    struct TextRequest {
        std::string text;
        std::optional<std::string> title;
        // Runs the body and hands what it returns or throws to the caller.
        std::function<void(const std::function<std::vector<float>()>&)> deliver;
        EncodingHold hold = {};
    };
    // An image or an audio window, which the worker may run with those of its
    // kind queued right behind it.
    struct MediaRequest {
        std::optional<DecodedImage> image;  // none for audio
        std::vector<float> samples;
        std::function<void(const std::function<std::vector<float>()>&)> deliver;
        EncodingHold hold = {};
    };
    struct Job {
        std::function<void()> body;  // none for a text or a medium, which run through their batches
        Lane lane;
        std::shared_ptr<TextRequest> text = {};
        std::shared_ptr<MediaRequest> media = {};
        const char* kind = "other";  // for Options::onJob
    };
    class Pauses;

    template <class T> void post(std::function<T()> job, Deferred<T> done, Lane lane = Lane::ordinary, const char* kind = "other");
    template <class T> std::future<T> post(std::function<T()> job, Lane lane = Lane::ordinary, const char* kind = "other");
    void enqueue(std::function<void()> job, Lane lane = Lane::ordinary, const char* kind = "other");
    void enqueueText(std::shared_ptr<TextRequest> request);
    // With the lock held: the text encodings queued behind `first` that may join it in one forward.
    std::vector<std::shared_ptr<TextRequest>> takeTextBatch(std::shared_ptr<TextRequest> first);
    void runTextBatch(const std::vector<std::shared_ptr<TextRequest>>& batch);
    void enqueueMedia(std::shared_ptr<MediaRequest> request);
    // With the lock held: the encodings of `first`'s kind queued behind it that may join its forwards.
    std::vector<std::shared_ptr<MediaRequest>> takeMediaBatch(std::shared_ptr<MediaRequest> first);
    void runMediaBatch(const std::vector<std::shared_ptr<MediaRequest>>& batch);
    // With the lock held: the next job to run, or none; `shortOnly` inside a running job.
    std::optional<Job> takeNext(bool shortOnly);
    void runShortReads();
    // With the lock held: whether an encoding waits in the queue before any change.
    bool encodingQueued() const;
    // With the lock held, woken from an empty queue: waits out a burst of encodings (Options::burstGap).
    void gatherBurst(std::unique_lock<std::mutex>& lock);
    // With the lock held: the idle-class pool is hurried while a short read waits (ThreadPool::setHurried).
    void hurry();
    void run(std::stop_token stop);
    // `finished` runs once on the worker: with an error, or with none and the committed space id.
    using LoadFinished = std::function<void(std::exception_ptr failure, const std::string& space)>;
    void startLoad(std::filesystem::path folder, ModelWeightsProvider weights, std::stop_token stop, LoadFinished finished);
    // The bodies of the operations that answer both ways.
    std::function<QueryVector()> queryJob(std::string query);
    std::function<std::vector<float>()> videoJob(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                                 std::optional<std::vector<float>> audioSamples, EncodingHold hold = {});
    std::function<void()> unloadJob();

    // Worker-only state.
    std::optional<Loaded> loaded_;
    std::uint64_t loadGeneration_ = 0;
    std::map<std::string, rt::Tensor> prepared(const std::vector<std::int32_t>& tokens, const EmbeddingGemma2MediaRows& media) const;
    // Throws what prepared() throws for inputs the backbone must not see.
    void requireValidInputs(const std::vector<std::int32_t>& tokens, const EmbeddingGemma2MediaRows& media) const;
    // The ids and media of an image or an audio window, as its encoding hands them to the backbone.
    std::pair<std::vector<std::int32_t>, EmbeddingGemma2MediaRows> mediaInputs(const MediaRequest& request) const;
    std::vector<float> checked(const std::map<std::string, rt::Tensor>& outputs) const;
    // The ids of a text job, refused as the backbone's input would be.
    std::vector<std::int32_t> textIds(const TextRequest& request) const;
    // "embedding", "text_pool" and "head_output" of one sequence's hidden states [1, L, E].
    std::map<std::string, rt::Tensor> pooled(const rt::Tensor& hidden) const;
    const Loaded& require() const;
    std::vector<std::int32_t> mediaSequence(const std::string& joined) const;
    static std::string audioSection(std::int64_t validFrames);

    Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool inShortRead_ = false;  // worker-only: pauses inside a short read run nothing
    bool stopping_ = false;
    std::atomic<bool> background_{false};
    struct Helper {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::vector<Helper> helpers_;  // tokenizer builders, joined before the worker stops
    std::jthread worker_;
};

}  // namespace murnvale
