// The runtime's worker, its load sequence and the text encoding operations.
#include "murnvale/modelruntime/MLXModelRuntime.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>

#include "murnvale/modelruntime/AudioFeatures.h"
#include "murnvale/modelruntime/ImagePreprocessing.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/Memory.h"
#include "murnvale/modelruntime/PausePoint.h"
#include "murnvale/modelruntime/Prompts.h"
#include "murnvale/modelruntime/Safetensors.h"
#include "murnvale/modelruntime/ThreadPool.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/FreedMemory.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

using rt::DType;
using rt::Tensor;

namespace {
constexpr std::size_t kCacheLimit = 268435456;     // 256 MiB
constexpr std::size_t kMemoryLimit = 8589934592ull;  // 8 GiB
constexpr std::int64_t kVocabulary = 262144;
// Text encodings queued together run as one forward of up to this many
// sequences and padded ids: the products get rows enough to fill the cores,
// and the activations of one forward stay a few tens of MiB.
constexpr std::size_t kTextBatch = 16;
constexpr std::size_t kBatchTokens = 4096;
// Images and audio windows queued together: their sequences (a few hundred
// soft tokens each) share the text model's forwards like texts do, and up to
// kImageBatch images of one size share a pass of the vision tower, whose
// activations grow with every image it holds; so do kWindowBatch windows a
// pass of the audio tower (about 100 MiB a feed-forward at 30 s each).
constexpr std::size_t kMediaBatch = 8;
constexpr std::size_t kImageBatch = 4;
constexpr std::size_t kWindowBatch = 4;

// The positions of `lengths` cut into forwards: longest first, and a forward
// takes only sequences of at least three quarters of its longest and at most
// kBatchTokens padded ids, so padding costs little.
std::vector<std::vector<std::size_t>> forwardGroups(std::vector<std::size_t> order, const std::vector<std::size_t>& lengths) {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t g = 0; g < order.size();) {
        const std::size_t longest = lengths[order[g]];
        std::size_t end = g + 1, padded = longest;
        while (end < order.size() && lengths[order[end]] * 4 >= longest * 3 && padded + longest <= kBatchTokens) padded += longest, ++end;
        groups.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(g), order.begin() + static_cast<std::ptrdiff_t>(end));
        g = end;
    }
    return groups;
}

// One pass over `group`: a lone item by `single`, else one `batched` call
// whose results go to `row`; a batched call that fails runs each item alone,
// so that each gets its own answer.
template <class Single, class Batched, class Row>
void runTogether(const std::vector<std::size_t>& group, const Single& single, const Batched& batched, const Row& row) {
    if (group.size() == 1) {
        single(group[0]);
        return;
    }
    std::vector<Tensor> out;
    try {
        out = batched(group);
    } catch (...) {
        for (std::size_t i : group) single(i);
        return;
    }
    for (std::size_t k = 0; k < group.size(); ++k) row(group[k], out[k]);
}

// The forwards of a batch, cut by forwardGroups, each run together.
template <class Single, class Batched, class Row>
void runForwards(std::vector<std::size_t> order, const std::vector<std::size_t>& lengths, const Single& single,
                 const Batched& batched, const Row& row) {
    for (const auto& forward : forwardGroups(std::move(order), lengths)) runTogether(forward, single, batched, row);
}

// Runs a request's step, keeping what it throws as that request's error.
auto attemptFor(std::vector<std::exception_ptr>& errors) {
    return [&errors](std::size_t i, const auto& body) {
        try {
            body();
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };
}

// Each request of a batch gets its own vector or error, in call order.
template <class Request>
void answerEach(const std::vector<std::shared_ptr<Request>>& batch, std::vector<std::vector<float>>& results,
                const std::vector<std::exception_ptr>& errors) {
    for (std::size_t i = 0; i < batch.size(); ++i)
        batch[i]->deliver([&]() -> std::vector<float> {
            if (errors[i]) std::rethrow_exception(errors[i]);
            return std::move(results[i]);
        });
}

std::string repeated(std::string_view s, std::int64_t n) {
    std::string out;
    for (std::int64_t i = 0; i < n; ++i) out += s;
    return out;
}

// A caller's future for a request answered through `deliver`.
template <class T> std::future<T> futureOf(std::shared_ptr<std::promise<T>> promise, std::function<void(const std::function<T()>&)>& deliver) {
    deliver = [promise](const std::function<T()>& body) {
        try {
            promise->set_value(body());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    };
    return promise->get_future();
}

std::span<const std::byte> bytesOf(const std::string& s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

// Resident bytes of this process (0 when unknown).
std::size_t residentBytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    if (!(in >> pages >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
// Change in size during a job past which its freed memory is handed back at its
// end. Walking malloc's arenas costs milliseconds, a good part of a short query,
// and a job that grew or shrank the process by less leaves nothing worth returning.
constexpr std::size_t kTrimGrowth = std::size_t{32} << 20;

void requireValidIds(const std::vector<std::int32_t>& tokens) {
    bool valid = !tokens.empty() && tokens.size() <= rt::EmbeddingGemma2Inputs::kSequenceLimit;
    for (auto id : tokens) valid = valid && id >= 0 && id < kVocabulary;
    if (!valid) throw MurnvaleError("EmbeddingGemma 2 输入超过 8192 tokens 或包含无效 token");
}
}  // namespace

MLXModelRuntime::MLXModelRuntime() : MLXModelRuntime(Options{}) {}

MLXModelRuntime::MLXModelRuntime(Options options) : options_(std::move(options)) {
    if (!options_.tokenizer)
        options_.tokenizer = [](const std::string& json, const std::string& config) { return rt::Tokenizer::build(json, config); };
    if (!options_.backbone) options_.backbone = [](const std::string& data) { return EmbeddingGemma2Backbone::fromConfigData(data); };
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

MLXModelRuntime::~MLXModelRuntime() {
    // Tokenizer threads post their last step back to the worker, so they end first.
    std::vector<Helper> helpers;
    {
        std::lock_guard lock(mutex_);
        helpers.swap(helpers_);
    }
    helpers.clear();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void MLXModelRuntime::enqueue(std::function<void()> job, Lane lane, const char* kind) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({std::move(job), lane, {}, {}, lane == Lane::shortRead ? "read" : kind});
        if (lane == Lane::shortRead) hurry();
    }
    wake_.notify_one();
}

void MLXModelRuntime::hurry() {
    // Only the encodings give way, so only they are hurried; the pool made on first use is an encoding's.
    if (!background_.load()) return;
    bool waiting = false;
    for (const auto& job : jobs_) {
        if (job.lane == Lane::change) break;
        waiting = waiting || job.lane == Lane::shortRead;
    }
    rt::ThreadPool::background().setHurried(waiting);
}

void MLXModelRuntime::enqueueText(std::shared_ptr<TextRequest> request) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({{}, Lane::ordinary, std::move(request), {}, "text"});
    }
    wake_.notify_one();
}

std::vector<std::shared_ptr<MLXModelRuntime::TextRequest>> MLXModelRuntime::takeTextBatch(std::shared_ptr<TextRequest> first) {
    std::vector<std::shared_ptr<TextRequest>> batch{std::move(first)};
    // Short reads stay where they are (they overtake anyway); anything else
    // ends the run, so no job is passed.
    for (auto it = jobs_.begin(); it != jobs_.end() && batch.size() < kTextBatch;) {
        if (it->lane == Lane::shortRead) {
            ++it;
            continue;
        }
        if (it->lane != Lane::ordinary || !it->text) break;
        batch.push_back(std::move(it->text));
        it = jobs_.erase(it);
    }
    return batch;
}

void MLXModelRuntime::runTextBatch(const std::vector<std::shared_ptr<TextRequest>>& batch) {
    const std::size_t n = batch.size();
    std::vector<std::vector<std::int32_t>> ids(n);
    std::vector<std::vector<float>> results(n);
    std::vector<std::exception_ptr> errors(n);
    const auto attempt = attemptFor(errors);
    std::vector<std::size_t> order, lengths(n);
    for (std::size_t i = 0; i < n; ++i)
        attempt(i, [&] {
            if (batch[i]->hold && batch[i]->hold()) throw EncodingHeldBack();
            ids[i] = textIds(*batch[i]);
            lengths[i] = ids[i].size();
            order.push_back(i);
        });
    runForwards(
        std::move(order), lengths, [&](std::size_t i) { attempt(i, [&] { results[i] = checked(prepared(ids[i], {})); }); },
        [&](const std::vector<std::size_t>& forward) {
            std::vector<std::vector<std::int32_t>> group;
            for (std::size_t i : forward) group.push_back(ids[i]);
            return require().model->retrievalHiddenBatch(group);
        },
        [&](std::size_t i, const Tensor& hidden) { attempt(i, [&] { results[i] = checked(pooled(hidden)); }); });
    answerEach(batch, results, errors);
}

void MLXModelRuntime::enqueueMedia(std::shared_ptr<MediaRequest> request) {
    {
        std::lock_guard lock(mutex_);
        const char* kind = request->image ? "image" : "audio";
        jobs_.push_back({{}, Lane::ordinary, {}, std::move(request), kind});
    }
    wake_.notify_one();
}

std::vector<std::shared_ptr<MLXModelRuntime::MediaRequest>> MLXModelRuntime::takeMediaBatch(std::shared_ptr<MediaRequest> first) {
    const bool image = first->image.has_value();
    std::vector<std::shared_ptr<MediaRequest>> batch{std::move(first)};
    for (auto it = jobs_.begin(); it != jobs_.end() && batch.size() < kMediaBatch;) {
        if (it->lane == Lane::shortRead) {
            ++it;
            continue;
        }
        if (it->lane != Lane::ordinary || !it->media || it->media->image.has_value() != image) break;
        batch.push_back(std::move(it->media));
        it = jobs_.erase(it);
    }
    return batch;
}

std::pair<std::vector<std::int32_t>, EmbeddingGemma2MediaRows> MLXModelRuntime::mediaInputs(const MediaRequest& request) const {
    const Loaded& l = require();
    std::vector<std::int32_t> ids;
    EmbeddingGemma2MediaRows media;
    if (request.image) {
        const DecodedImage& image = *request.image;
        const auto size = l.processor.image.size({static_cast<double>(image.width), static_cast<double>(image.height)});
        const std::int64_t t = l.processor.image.tokens(size);
        media.image = rt::EmbeddingGemma2ImageProcessor::pixels(image, size);
        ids = mediaSequence(t >= 1 ? "<|image>" + repeated("<|image|>", t) + "<image|>" : std::string());
    } else {
        const auto p = rt::AudioFeatures::prepare(request.samples);
        media.audio = p.mel;
        media.audioValidFrames = p.validFrames;
        ids = mediaSequence(audioSection(p.validFrames));
    }
    requireValidInputs(ids, media);
    return {std::move(ids), std::move(media)};
}

void MLXModelRuntime::runMediaBatch(const std::vector<std::shared_ptr<MediaRequest>>& batch) {
    const std::size_t n = batch.size();
    std::vector<std::vector<std::int32_t>> ids(n);
    std::vector<EmbeddingGemma2MediaRows> media(n);
    std::vector<std::optional<Tensor>> rows(n);
    std::vector<std::vector<float>> results(n);
    std::vector<std::exception_ptr> errors(n);
    const auto attempt = attemptFor(errors);
    std::vector<std::size_t> images, windows;
    for (std::size_t i = 0; i < n; ++i)
        attempt(i, [&] {
            if (batch[i]->hold && batch[i]->hold()) throw EncodingHeldBack();
            std::tie(ids[i], media[i]) = mediaInputs(*batch[i]);
            (media[i].image ? images : windows).push_back(i);
        });
    // Loaded, since an input was prepared; otherwise every request has its error.
    const EmbeddingGemma2Backbone* model = images.empty() && windows.empty() ? nullptr : require().model.get();

    // The towers: images of one size and windows a few at a time in one pass;
    // a pass that fails runs each on its own, so that each gets its own answer.
    auto inPasses = [&](const std::vector<std::size_t>& items, std::size_t size, const auto& together, const auto& alone) {
        for (std::size_t g = 0; g < items.size(); g += size)
            runTogether(
                std::vector<std::size_t>(items.begin() + static_cast<std::ptrdiff_t>(g),
                                         items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), g + size))),
                [&](std::size_t i) { attempt(i, [&] { rows[i] = alone(i); }); }, together,
                [&](std::size_t i, Tensor& features) { rows[i] = std::move(features); });
    };
    inPasses(
        windows, kWindowBatch,
        [&](const std::vector<std::size_t>& pass) {
            std::vector<Tensor> mels;
            std::vector<std::optional<std::int64_t>> valid;
            for (std::size_t i : pass) mels.push_back(*media[i].audio), valid.push_back(media[i].audioValidFrames);
            return model->audioFeaturesBatch(mels, valid);
        },
        [&](std::size_t i) { return model->audioFeatures(*media[i].audio, media[i].audioValidFrames); });
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>> bySize;
    for (std::size_t i : images) bySize[{media[i].image->dim(2), media[i].image->dim(3)}].push_back(i);
    for (const auto& [size, same] : bySize)
        inPasses(
            same, kImageBatch,
            [&](const std::vector<std::size_t>& pass) {
                std::vector<Tensor> pixels;
                for (std::size_t i : pass) pixels.push_back(*media[i].image);
                return model->visualFeaturesBatch(rt::concat(pixels, 0));
            },
            [&](std::size_t i) { return model->visualFeatures(*media[i].image); });

    // The text model over the sequences with their rows in place, as texts share it.
    std::vector<std::size_t> order, lengths(n);
    for (std::size_t i = 0; i < n; ++i)
        if (rows[i]) order.push_back(i), lengths[i] = ids[i].size();
    auto visual = [&](std::size_t i) { return media[i].image ? rows[i] : std::nullopt; };
    auto audio = [&](std::size_t i) { return media[i].image ? std::nullopt : rows[i]; };
    auto single = [&](std::size_t i) {
        attempt(i, [&] {
            const Tensor tokens = Tensor::fromInts({1, static_cast<std::int64_t>(ids[i].size())}, ids[i]);
            results[i] = checked(pooled(model->duredHidden(tokens, visual(i), audio(i))));
        });
    };
    runForwards(
        std::move(order), lengths, single,
        [&](const std::vector<std::size_t>& forward) {
            std::vector<std::vector<std::int32_t>> sequences;
            std::vector<std::optional<Tensor>> visuals, audios;
            for (std::size_t i : forward) sequences.push_back(ids[i]), visuals.push_back(visual(i)), audios.push_back(audio(i));
            return model->duredHiddenBatch(sequences, visuals, audios);
        },
        [&](std::size_t i, const Tensor& hidden) { attempt(i, [&] { results[i] = checked(pooled(hidden)); }); });
    answerEach(batch, results, errors);
}

std::optional<MLXModelRuntime::Job> MLXModelRuntime::takeNext(bool shortOnly) {
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->lane == Lane::change) break;
        if (it->lane == Lane::shortRead) {
            Job job = std::move(*it);
            jobs_.erase(it);
            return job;
        }
    }
    if (shortOnly || jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

// The worker's hook while it runs a job.
class MLXModelRuntime::Pauses final : public rt::PauseHook {
public:
    explicit Pauses(MLXModelRuntime& runtime) : runtime_(runtime) { rt::setPauseHook(this); }
    ~Pauses() { rt::setPauseHook(nullptr); }
    void paused() override {
        if (runtime_.inShortRead_) return;
        if (runtime_.options_.onPause) runtime_.options_.onPause();
        runtime_.runShortReads();
    }

private:
    MLXModelRuntime& runtime_;
};

void MLXModelRuntime::runShortReads() {
    for (;;) {
        std::optional<Job> job;
        {
            std::lock_guard lock(mutex_);
            job = takeNext(true);
            // The idle pool stays hurried until the last read is answered: its
            // workers take no chunk of the paused encoding while a read runs.
            if (!job) hurry();
        }
        if (!job) return;
        // The running encoding's tensors stay as they are; only the read's own go.
        // A search never waits at the idle class.
        rt::ThreadPool::Choice foreground(rt::ThreadPool::shared());
        inShortRead_ = true;
        const auto began = std::chrono::steady_clock::now();
        job->body();
        if (options_.onJob) options_.onJob(job->kind, 1, began, std::chrono::steady_clock::now());
        inShortRead_ = false;
    }
}

bool MLXModelRuntime::encodingQueued() const {
    for (const auto& job : jobs_) {
        if (job.lane == Lane::change) return false;
        if (job.text || job.media || job.kind == std::string_view("video")) return true;
    }
    return false;
}

void MLXModelRuntime::gatherBurst(std::unique_lock<std::mutex>& lock) {
    const auto gap = options_.burstGap;
    const auto until = std::chrono::steady_clock::now() + 5 * gap;
    auto readWaits = [&] { return std::any_of(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.lane == Lane::shortRead; }); };
    for (std::size_t n = jobs_.size(); !stopping_ && !readWaits() && encodingQueued(); n = jobs_.size())
        if (!wake_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + gap), [&] { return stopping_ || jobs_.size() != n; }))
            return;
}

void MLXModelRuntime::run(std::stop_token) {
    Pauses pauses(*this);
    std::size_t before = 0;  // resident size when the current run of queued jobs began
    bool drained = true;     // the queue was empty when the last job ended
    for (;;) {
        std::optional<Job> job;
        std::vector<std::shared_ptr<TextRequest>> batch;
        std::vector<std::shared_ptr<MediaRequest>> mediaBatch;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, and everything queued has run
            // Woken by the first of a burst (the indexer hands in a file's chunks
            // one call after another): the rest share its forward.
            if (std::exchange(drained, false)) gatherBurst(lock);
            job = takeNext(false);
            if (job->text) batch = takeTextBatch(job->text);
            if (job->media) mediaBatch = takeMediaBatch(job->media);
            hurry();
        }
        if (before == 0) before = residentBytes();
        const auto began = std::chrono::steady_clock::now();
        const char* kind = job->kind;  // the job goes before onJob sees it
        const std::size_t requests = job->text ? batch.size() : job->media ? mediaBatch.size() : 1;
        {
            const bool giveWay = job->lane == Lane::ordinary && background_.load();
            rt::ThreadPool::Choice pool(giveWay ? rt::ThreadPool::background() : rt::ThreadPool::shared());
            if (job->text) runTextBatch(batch);
            else if (job->media) runMediaBatch(mediaBatch);
            else job->body();
        }
        job.reset();  // its captures go first
        if (options_.onJob) options_.onJob(kind, requests, began, std::chrono::steady_clock::now());
        // An encoding queued behind this job, or handed in a moment after it (the
        // indexer's next chunk, once it has stored this one's), takes its blocks
        // and pages again: handing them back now would only make it map and
        // fault them in anew.
        {
            std::unique_lock lock(mutex_);
            drained = jobs_.empty();
            if (wake_.wait_for(lock, options_.keepBlocksFor, [&] { return stopping_ || !jobs_.empty(); }) && encodingQueued()) continue;
        }
        // Blocks cached for reuse, and the products' handles on each thread,
        // serve the operations that made them; kept after the queue runs dry (in
        // the cache or in malloc's arenas), they would hold the process above the
        // loaded model's size.
        rt::releaseProductBuffers();
        const std::size_t after = residentBytes();
        rt::Allocator::shared().clearCache();
        if (before == 0 || after == 0 || after > before + kTrimGrowth || before > after + kTrimGrowth) returnFreedMemory();
        before = 0;
    }
}

template <class T> std::future<T> MLXModelRuntime::post(std::function<T()> job, Lane lane, const char* kind) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
    auto future = task->get_future();
    enqueue([task] { (*task)(); }, lane, kind);
    return future;
}

template <class T> void MLXModelRuntime::post(std::function<T()> job, Deferred<T> done, Lane lane, const char* kind) {
    enqueue([job = std::move(job), done = std::move(done)] { completeWith(done, job); }, lane, kind);
}

void MLXModelRuntime::setBackground(bool background) { background_.store(background); }

std::future<std::optional<std::string>> MLXModelRuntime::spaceID() {
    return post<std::optional<std::string>>([this]() -> std::optional<std::string> {
        return loaded_ ? std::optional(loaded_->spaceID) : std::nullopt;
    }, Lane::shortRead);
}

std::future<std::optional<std::filesystem::path>> MLXModelRuntime::directory() {
    return post<std::optional<std::filesystem::path>>([this]() -> std::optional<std::filesystem::path> {
        return loaded_ ? std::optional(loaded_->directory) : std::nullopt;
    }, Lane::shortRead);
}

std::function<void()> MLXModelRuntime::unloadJob() {
    return [this] {
        ++loadGeneration_;  // a load waiting for its tokenizer can no longer commit
        loaded_.reset();
        rt::Allocator::shared().clearCache();
    };
}
std::future<void> MLXModelRuntime::unload() { return post(unloadJob(), Lane::change); }
void MLXModelRuntime::unload(Deferred<void> done) { post(unloadJob(), std::move(done), Lane::change); }

std::future<std::map<std::string, std::int64_t>> MLXModelRuntime::memory() {
    return post<std::map<std::string, std::int64_t>>([] {
        auto& a = rt::Allocator::shared();
        return std::map<std::string, std::int64_t>{{"active", static_cast<std::int64_t>(a.activeBytes())},
                                                    {"peak", static_cast<std::int64_t>(a.peakBytes())},
                                                    {"cache", static_cast<std::int64_t>(a.cacheBytes())}};
    });
}

namespace {
// A finished load as a future, which carries no space id.
std::pair<std::future<void>, std::function<void(std::exception_ptr, const std::string&)>> loadFuture() {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    return {std::move(future), [promise](std::exception_ptr failure, const std::string&) {
                if (failure) promise->set_exception(failure);
                else promise->set_value();
            }};
}
}  // namespace

std::future<void> MLXModelRuntime::load(std::filesystem::path folder, std::stop_token stop) {
    auto [future, finished] = loadFuture();
    startLoad(std::move(folder), {}, std::move(stop), std::move(finished));
    return std::move(future);
}

void MLXModelRuntime::load(std::filesystem::path folder, Deferred<std::string> done, std::stop_token stop) {
    startLoad(std::move(folder), {}, std::move(stop), [done = std::move(done)](std::exception_ptr failure, const std::string& space) {
        if (failure) done.fail(failure);
        else done.resolve(space);
    });
}

std::future<void> MLXModelRuntime::loadForMemoryValidation(std::filesystem::path folder, ModelWeightsProvider weights,
                                                           std::stop_token stop) {
    auto [future, finished] = loadFuture();
    startLoad(std::move(folder), std::move(weights), std::move(stop), std::move(finished));
    return std::move(future);
}

void MLXModelRuntime::startLoad(std::filesystem::path folder, ModelWeightsProvider weights, std::stop_token stop,
                               LoadFinished finished) {
    enqueue([this, folder = std::move(folder), weights = std::move(weights), stop, finished = std::move(finished)]() mutable {
        try {
            const std::uint64_t generation = ++loadGeneration_;
            rt::Allocator::shared().setCacheLimit(kCacheLimit);
            rt::Allocator::shared().setMemoryLimit(kMemoryLimit);

            std::shared_ptr<EmbeddingGemma2Backbone> backbone;
            auto folderData = std::make_shared<EmbeddingGemma2ModelFolder>(readEmbeddingGemma2ModelFolder(
                folder, weights, [&](const std::string& config) { backbone = options_.backbone(config); }, cancellationCheck(stop)));

            {
                auto content = rt::readSafetensors(bytesOf(folderData->modelWeights), "model.safetensors");
                std::string().swap(folderData->modelWeights);  // the tensors hold their own copies
                backbone->loadWeights(content.tensors);
            }
            // The file's bytes and the bf16 copies of the audio tower's small tensors (now f32) are
            // gone; give their pages back so that only the loaded model stays resident.
            rt::Allocator::shared().clearCache();
            returnFreedMemory();
            std::optional<EmbeddingGemma2RetrievalHead> head;
            if (folderData->student) {
                folderData->student->validate();
                auto content = rt::readSafetensors(bytesOf(*folderData->headWeights), "retrieval_head.safetensors");
                head = folderData->student->loadHead(content.tensors);
            }

            // The tokenizer is built off the worker from the bytes already hashed;
            // the rest of the load comes back as a new job.
            auto commit = [this, backbone, head = std::move(head), folderData, stop, generation, finished](
                              std::shared_ptr<const rt::Tokenizer> tokenizer, std::exception_ptr failure) mutable {
                enqueue([this, backbone, head = std::move(head), folderData, stop, generation, finished, tokenizer, failure]() mutable {
                    try {
                        if (failure) std::rethrow_exception(failure);
                        if (stop.stop_requested() || generation != loadGeneration_) throw OperationCancelled();
                        loaded_ = Loaded{backbone, tokenizer, folderData->processor, std::move(head), folderData->spaceID,
                                         folderData->directory};
                    } catch (...) {
                        finished(std::current_exception(), {});
                        return;
                    }
                    finished(nullptr, loaded_->spaceID);
                }, Lane::change);
            };
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::jthread thread([builder = options_.tokenizer, folderData, commit = std::move(commit), done]() mutable {
                try {
                    auto tokenizer = builder(folderData->tokenizerJson, folderData->tokenizerConfig);
                    commit(std::move(tokenizer), nullptr);
                } catch (...) {
                    commit(nullptr, std::current_exception());
                }
                *done = true;
            });
            std::lock_guard lock(mutex_);
            std::erase_if(helpers_, [](const Helper& h) { return h.done->load(); });  // finished: joins at once
            helpers_.push_back({std::move(done), std::move(thread)});
        } catch (...) {
            finished(std::current_exception(), {});
        }
    });
}

const MLXModelRuntime::Loaded& MLXModelRuntime::require() const {
    if (!loaded_) throw MurnvaleError("语义模型未加载");
    return *loaded_;
}

void MLXModelRuntime::requireValidInputs(const std::vector<std::int32_t>& tokens, const EmbeddingGemma2MediaRows& media) const {
    const Loaded& l = require();
    requireValidIds(tokens);
    // A grid wider or taller than the position tables would index past them.
    const auto& vision = l.model->config().vision;
    auto visualFits = [&](const Tensor& t, std::int64_t maxFrames, std::int64_t maxArea) {
        if (t.rank() != 4 || t.dim(0) < 1 || t.dim(0) > maxFrames || t.dim(1) != 3) return false;
        const std::int64_t h = t.dim(2), w = t.dim(3);
        if (h < 1 || w < 1 || h % 48 != 0 || w % 48 != 0 || h * w > maxArea) return false;
        return h / vision.patchSize <= vision.positionEmbeddingSize && w / vision.patchSize <= vision.positionEmbeddingSize;
    };
    if ((media.image && !visualFits(*media.image, 1, 645120)) || (media.video && !visualFits(*media.video, 32, 322560)))
        throw MurnvaleError("视觉输入超过 EmbeddingGemma 2 像素或帧数上限");
}

std::map<std::string, Tensor> MLXModelRuntime::prepared(const std::vector<std::int32_t>& tokens,
                                                        const EmbeddingGemma2MediaRows& media) const {
    const Loaded& l = require();
    requireValidInputs(tokens, media);
    const Tensor ids = Tensor::fromInts({1, static_cast<std::int64_t>(tokens.size())}, tokens);
    return pooled(l.model->retrievalHidden(ids, media));
}

std::map<std::string, Tensor> MLXModelRuntime::pooled(const Tensor& hidden) const {
    const Loaded& l = require();
    const Tensor pool = rt::mean(hidden.astype(DType::F32), 1);
    const Tensor headOutput = l.head ? (*l.head)(pool) : pool;
    const Tensor x = headOutput.astype(DType::F32);
    const Tensor norm = rt::maximum(rt::sqrt(rt::sum(rt::mul(x, x), -1, true)), Tensor::scalar(1e-12));
    return {{"embedding", rt::div(x, norm)}, {"text_pool", pool}, {"head_output", headOutput}};
}

std::vector<float> MLXModelRuntime::checked(const std::map<std::string, Tensor>& outputs) const {
    const auto values = outputs.at("embedding").toFloats();
    bool nonZero = false, finite = true;
    for (float v : values) nonZero = nonZero || v != 0.0f, finite = finite && std::isfinite(v);
    if (values.size() != EmbeddingProfile::dimension || !finite || !nonZero)
        throw MurnvaleError("EmbeddingGemma 2 模型输出无效");
    return values;
}

std::future<std::vector<std::int32_t>> MLXModelRuntime::textTokens(std::string text, std::optional<std::string> title) {
    return post<std::vector<std::int32_t>>([this, text = std::move(text), title = std::move(title)] {
        return rt::EmbeddingGemma2Inputs::text(rt::EmbeddingGemma2Inputs::document(text, title), *require().tokenizer);
    });
}

std::vector<std::int32_t> MLXModelRuntime::textIds(const TextRequest& request) const {
    auto ids = rt::EmbeddingGemma2Inputs::text(rt::EmbeddingGemma2Inputs::document(request.text, request.title), *require().tokenizer);
    requireValidIds(ids);
    return ids;
}

std::future<std::vector<float>> MLXModelRuntime::encodeText(std::string text, std::optional<std::string> title) {
    auto request = std::make_shared<TextRequest>(TextRequest{std::move(text), std::move(title), {}});
    auto future = futureOf(std::make_shared<std::promise<std::vector<float>>>(), request->deliver);
    enqueueText(std::move(request));
    return future;
}
void MLXModelRuntime::encodeText(std::string text, std::optional<std::string> title, Deferred<std::vector<float>> done,
                                 EncodingHold hold) {
    enqueueText(std::make_shared<TextRequest>(TextRequest{std::move(text), std::move(title),
                                                          [done = std::move(done)](const auto& body) { completeWith(done, body); },
                                                          std::move(hold)}));
}

std::function<MLXModelRuntime::QueryVector()> MLXModelRuntime::queryJob(std::string query) {
    return [this, query = std::move(query)] {
        const Loaded& l = require();
        const std::string space = l.spaceID;
        const auto ids = rt::EmbeddingGemma2Inputs::text(rt::EmbeddingGemma2Inputs::query(query), *l.tokenizer);
        return QueryVector{space, checked(prepared(ids, {}))};
    };
}
std::future<MLXModelRuntime::QueryVector> MLXModelRuntime::encodeQuery(std::string query) {
    return post(queryJob(std::move(query)), Lane::shortRead);
}
void MLXModelRuntime::encodeQuery(std::string query, Deferred<QueryVector> done) {
    post(queryJob(std::move(query)), std::move(done), Lane::shortRead);
}

std::vector<std::int32_t> MLXModelRuntime::mediaSequence(const std::string& joined) const {
    // The plain encoding, so that the markers become their special ids.
    std::vector<std::int32_t> ids{rt::EmbeddingGemma2Inputs::kLeadingId};
    const auto body = require().tokenizer->encode(joined);
    ids.insert(ids.end(), body.begin(), body.end());
    ids.push_back(rt::EmbeddingGemma2Inputs::kTrailingId);
    return ids;
}

std::future<std::vector<float>> MLXModelRuntime::encodeImage(DecodedImage image) {
    auto request = std::make_shared<MediaRequest>(MediaRequest{std::move(image), {}, {}});
    auto future = futureOf(std::make_shared<std::promise<std::vector<float>>>(), request->deliver);
    enqueueMedia(std::move(request));
    return future;
}
void MLXModelRuntime::encodeImage(DecodedImage image, Deferred<std::vector<float>> done, EncodingHold hold) {
    enqueueMedia(std::make_shared<MediaRequest>(MediaRequest{std::move(image), {},
                                                             [done = std::move(done)](const auto& body) { completeWith(done, body); },
                                                             std::move(hold)}));
}

std::function<std::vector<float>()> MLXModelRuntime::videoJob(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                                             std::optional<std::vector<float>> audioSamples, EncodingHold hold) {
    return [this, frames = std::move(frames), timestamps = std::move(timestamps), audioSamples, hold = std::move(hold)] {
        if (hold && hold()) throw EncodingHeldBack();
        const Loaded& l = require();
        bool valid = !frames.empty() && frames.size() <= 32 && timestamps.size() == frames.size();
        for (double t : timestamps) valid = valid && std::isfinite(t) && t >= 0;
        if (!valid) throw MurnvaleError("视频输入需要 1–32 帧及有效的对应时间戳");
        const auto size = l.processor.video.size({static_cast<double>(frames[0].width), static_cast<double>(frames[0].height)});
        std::vector<Tensor> pixels;
        for (const auto& frame : frames) pixels.push_back(rt::EmbeddingGemma2ImageProcessor::pixels(frame, size));
        std::optional<rt::AudioFeatures::Prepared> audio;
        if (audioSamples) audio = rt::AudioFeatures::prepare(*audioSamples);
        const std::int64_t t = l.processor.video.tokens(size);
        std::string joined;
        for (std::size_t i = 0; i < frames.size(); ++i) joined += "<|image>" + repeated("<|video|>", t) + "<image|>";
        EmbeddingGemma2MediaRows media;
        media.video = rt::concat(pixels, 0);
        if (audio) {
            // A student model was trained with the sections joined directly.
            joined += (l.head ? "" : " ") + audioSection(audio->validFrames);
            media.audio = audio->mel;
            media.audioValidFrames = audio->validFrames;
        }
        return checked(prepared(mediaSequence(joined), media));
    };
}
std::future<std::vector<float>> MLXModelRuntime::encodeVideo(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                                             std::optional<std::vector<float>> audioSamples) {
    return post(videoJob(std::move(frames), std::move(timestamps), std::move(audioSamples)), Lane::ordinary, "video");
}
void MLXModelRuntime::encodeVideo(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                  std::optional<std::vector<float>> audioSamples, Deferred<std::vector<float>> done, EncodingHold hold) {
    post(videoJob(std::move(frames), std::move(timestamps), std::move(audioSamples), std::move(hold)), std::move(done), Lane::ordinary,
         "video");
}

std::string MLXModelRuntime::audioSection(std::int64_t validFrames) {
    return "<|audio>" + repeated("<|audio|>", (validFrames + 3) / 4) + "<audio|>";
}

std::future<std::vector<float>> MLXModelRuntime::encodeAudio(std::vector<float> samples) {
    auto request = std::make_shared<MediaRequest>(MediaRequest{std::nullopt, std::move(samples), {}});
    auto future = futureOf(std::make_shared<std::promise<std::vector<float>>>(), request->deliver);
    enqueueMedia(std::move(request));
    return future;
}
void MLXModelRuntime::encodeAudio(std::vector<float> samples, Deferred<std::vector<float>> done, EncodingHold hold) {
    enqueueMedia(std::make_shared<MediaRequest>(MediaRequest{std::nullopt, std::move(samples),
                                                             [done = std::move(done)](const auto& body) { completeWith(done, body); },
                                                             std::move(hold)}));
}

std::future<std::map<std::string, Tensor>> MLXModelRuntime::diagnosticMediaFeatures(std::optional<Tensor> visual,
                                                                                    std::optional<Tensor> audio,
                                                                                    std::optional<std::int64_t> audioValidFrames) {
    return post<std::map<std::string, Tensor>>([this, visual = std::move(visual), audio = std::move(audio), audioValidFrames] {
        return require().model->diagnosticMediaFeatures(visual, audio, audioValidFrames);
    });
}

std::future<void> MLXModelRuntime::diagnosticVideo(std::vector<std::int32_t> tokens, Tensor video, std::filesystem::path file) {
    return post<void>([this, tokens = std::move(tokens), video = std::move(video), file = std::move(file)] {
        const Loaded& l = require();
        // Every id must be a row of the table, even on this unchecked path.
        for (auto id : tokens)
            if (id < 0 || id >= kVocabulary) throw MurnvaleError("EmbeddingGemma 2 输入超过 8192 tokens 或包含无效 token");
        const Tensor ids = Tensor::fromInts({1, static_cast<std::int64_t>(tokens.size())}, tokens);
        EmbeddingGemma2MediaRows media;
        media.video = video;
        rt::writeSafetensors(file, {{"projected_hidden", l.model->retrievalHidden(ids, media)}});
    });
}

std::future<std::vector<float>> MLXModelRuntime::encodePrepared(std::vector<std::int32_t> tokens, EmbeddingGemma2MediaRows media) {
    return post<std::vector<float>>([this, tokens = std::move(tokens), media = std::move(media)] { return checked(prepared(tokens, media)); });
}

std::future<std::map<std::string, Tensor>> MLXModelRuntime::diagnosticPrepared(std::vector<std::int32_t> tokens,
                                                                               EmbeddingGemma2MediaRows media) {
    return post<std::map<std::string, Tensor>>([this, tokens = std::move(tokens), media = std::move(media)] { return prepared(tokens, media); });
}

}  // namespace murnvale
