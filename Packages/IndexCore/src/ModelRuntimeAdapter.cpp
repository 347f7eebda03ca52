// The on-device model runtime behind the coordinator's EmbeddingRuntime
// interface. The runtime completes each call's Deferred on its worker, and a
// coroutine awaiting it resumes on the coordinator's executor, so no thread of
// ours waits for the model and the runtime's own order (short reads ahead of
// encodings, never past a load's commit or an unload) reaches the coordinator
// unchanged.
//
// The space id changes only when a load commits or an unload is called, so it
// is kept here from those two moments instead of asking the worker for it on
// every search, scan or cloud item.
#include <mutex>

#include "murnvale/indexcore/EmbeddingRuntime.h"
#include "murnvale/modelruntime/MLXModelRuntime.h"

namespace murnvale::indexcore {
namespace {

// The space of the model the coordinator last loaded, shared with the load
// completions that run on the runtime's worker.
class LoadedSpace {
public:
    // Taken when a load is called: an unload called after it outranks its commit.
    std::uint64_t ticket() {
        std::lock_guard lock(mutex_);
        return unloads_;
    }
    void committed(std::uint64_t ticket, const std::string& space) {
        std::lock_guard lock(mutex_);
        if (ticket == unloads_) space_ = space;
    }
    // From the call on: whatever runs after an unload finds no model.
    void unloaded() {
        std::lock_guard lock(mutex_);
        ++unloads_;
        space_.reset();
    }
    std::optional<std::string> current() {
        std::lock_guard lock(mutex_);
        return space_;
    }

private:
    std::mutex mutex_;
    std::optional<std::string> space_;
    std::uint64_t unloads_ = 0;
};

class ModelRuntimeAdapter final : public EmbeddingRuntime {
public:
    explicit ModelRuntimeAdapter(MLXModelRuntime::Options options, bool idleClass) : runtime_(std::move(options)) {
        runtime_.setBackground(idleClass);
    }

    Deferred<void> load(std::filesystem::path folder) override {
        Deferred<void> result;
        Deferred<std::string> committed;
        committed.onComplete([space = space_, ticket = space_->ticket(), committed, result] {
            completeWith(result, [&] { space->committed(ticket, committed.take()); });
        });
        runtime_.load(std::move(folder), committed);
        return result;
    }
    Deferred<void> unload() override {
        space_->unloaded();
        Deferred<void> done;
        runtime_.unload(done);
        return done;
    }
    Deferred<std::optional<std::string>> spaceID() override { return Deferred<std::optional<std::string>>::ready(space_->current()); }
    Deferred<QueryVector> encodeQuery(std::string query) override {
        Deferred<QueryVector> result;
        Deferred<MLXModelRuntime::QueryVector> encoded;
        encoded.onComplete([encoded, result] {
            completeWith(result, [&] {
                auto q = encoded.take();
                return QueryVector{std::move(q.space), std::move(q.vector)};
            });
        });
        runtime_.encodeQuery(std::move(query), encoded);
        return result;
    }
    Deferred<std::vector<float>> encodeText(std::string text, std::optional<std::string> title) override {
        Deferred<std::vector<float>> done;
        runtime_.encodeText(std::move(text), std::move(title), done);
        return done;
    }
    Deferred<std::vector<float>> encodeTextAhead(std::string text, std::optional<std::string> title, EncodingHold hold) override {
        Deferred<std::vector<float>> done;
        runtime_.encodeText(std::move(text), std::move(title), done, std::move(hold));
        return done;
    }
    Deferred<std::vector<float>> encodeImage(DecodedImage image) override { return encodeImageAhead(std::move(image), {}); }
    Deferred<std::vector<float>> encodeImageAhead(DecodedImage image, EncodingHold hold) override {
        Deferred<std::vector<float>> done;
        runtime_.encodeImage(std::move(image), done, std::move(hold));
        return done;
    }
    Deferred<std::vector<float>> encodeAudio(std::vector<float> samples) override { return encodeAudioAhead(std::move(samples), {}); }
    Deferred<std::vector<float>> encodeAudioAhead(std::vector<float> samples, EncodingHold hold) override {
        Deferred<std::vector<float>> done;
        runtime_.encodeAudio(std::move(samples), done, std::move(hold));
        return done;
    }
    Deferred<std::vector<float>> encodeVideo(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                             std::optional<std::vector<float>> audioSamples) override {
        return encodeVideoAhead(std::move(frames), std::move(timestamps), std::move(audioSamples), {});
    }
    Deferred<std::vector<float>> encodeVideoAhead(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                                  std::optional<std::vector<float>> audioSamples, EncodingHold hold) override {
        Deferred<std::vector<float>> done;
        runtime_.encodeVideo(std::move(frames), std::move(timestamps), std::move(audioSamples), done, std::move(hold));
        return done;
    }

private:
    // Declared first: the worker's last completions may still reach it while the runtime ends.
    std::shared_ptr<LoadedSpace> space_ = std::make_shared<LoadedSpace>();
    MLXModelRuntime runtime_;
};

}  // namespace

namespace {
Deferred<std::vector<float>> heldBack() { return Deferred<std::vector<float>>::failed(std::make_exception_ptr(EncodingHeldBack())); }
}  // namespace

Deferred<std::vector<float>> EmbeddingRuntime::encodeTextAhead(std::string, std::optional<std::string>, EncodingHold) { return heldBack(); }
Deferred<std::vector<float>> EmbeddingRuntime::encodeImageAhead(DecodedImage, EncodingHold) { return heldBack(); }
Deferred<std::vector<float>> EmbeddingRuntime::encodeAudioAhead(std::vector<float>, EncodingHold) { return heldBack(); }
Deferred<std::vector<float>> EmbeddingRuntime::encodeVideoAhead(std::vector<DecodedImage>, std::vector<double>, std::optional<std::vector<float>>,
                                                                EncodingHold) {
    return heldBack();
}

std::shared_ptr<EmbeddingRuntime> makeModelRuntime() { return std::make_shared<ModelRuntimeAdapter>(MLXModelRuntime::Options{}, true); }

std::shared_ptr<EmbeddingRuntime> makeModelRuntime(BackboneBuilder backbone, bool idleClass, RuntimeJobObserver onJob) {
    MLXModelRuntime::Options options;
    options.backbone = std::move(backbone);
    options.onJob = std::move(onJob);
    return std::make_shared<ModelRuntimeAdapter>(std::move(options), idleClass);
}

}  // namespace murnvale::indexcore
