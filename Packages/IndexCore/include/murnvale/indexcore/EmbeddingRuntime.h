// The embedding model as the coordinator sees it: exactly the operations the
// agent calls, each run on the runtime's own worker thread, one at a time in
// the order they were called. Every call returns at once with a Deferred that
// the worker completes; a coroutine on the coordinator awaits it and resumes
// on the coordinator (Executor.h).
//
// Contract of every implementation: vectors hold EmbeddingProfile::dimension finite floats, not all
// zero, else the call fails with "EmbeddingGemma 2 模型输出无效"; encodes fail
// with "语义模型未加载" while no model is loaded; a load overtaken by an unload
// or a newer load is discarded (it fails with OperationCancelled).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/modelruntime/EncodingHold.h"
#include "murnvale/sharedprotocol/Deferred.h"
#include "murnvale/sharedprotocol/DecodedImage.h"
#include "murnvale/sharedprotocol/FileFormats.h"

namespace murnvale {
class EmbeddingGemma2Backbone;
}

namespace murnvale::indexcore {

class EmbeddingRuntime {
public:
    struct QueryVector {
        std::string space;
        std::vector<float> vector;
    };

    virtual ~EmbeddingRuntime() = default;

    // Loads the model folder (configuration, weights, retrieval head, tokenizer).
    virtual Deferred<void> load(std::filesystem::path folder) = 0;
    // Drops the loaded model; never fails, harmless with none loaded.
    virtual Deferred<void> unload() = 0;
    // "<pipeline version>-<sha-256 of the weights>"; none while no model is loaded.
    // Kept from the last load's commit (an unload counts from its call), so it
    // is ready at once and never waits behind the model's work.
    virtual Deferred<std::optional<std::string>> spaceID() = 0;

    virtual Deferred<QueryVector> encodeQuery(std::string query) = 0;
    virtual Deferred<std::vector<float>> encodeText(std::string text, std::optional<std::string> title) = 0;
    // A text handed in ahead of its turn, so that the worker can run it in one
    // forward with those queued before it: `hold` is asked on the worker just
    // before it would start, and while it answers true the call fails with
    // EncodingHeldBack without starting (EncodingHold.h). A runtime that cannot
    // hold an encoding back answers every such call so at once.
    virtual Deferred<std::vector<float>> encodeTextAhead(std::string text, std::optional<std::string> title, EncodingHold hold);
    virtual Deferred<std::vector<float>> encodeImage(DecodedImage image) = 0;
    // An image handed in ahead of its turn, held as encodeTextAhead holds a text.
    virtual Deferred<std::vector<float>> encodeImageAhead(DecodedImage image, EncodingHold hold);
    // 16 kHz mono; the first 480,000 samples count; at least 161 finite ones.
    virtual Deferred<std::vector<float>> encodeAudio(std::vector<float> samples) = 0;
    // Audio handed in ahead of its turn, held as encodeTextAhead holds a text.
    virtual Deferred<std::vector<float>> encodeAudioAhead(std::vector<float> samples, EncodingHold hold);
    // 1 to 32 frames with as many timestamps (seconds from the first frame).
    virtual Deferred<std::vector<float>> encodeVideo(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                                     std::optional<std::vector<float>> audioSamples) = 0;
    // A shot handed in ahead of its turn, held as encodeTextAhead holds a text.
    virtual Deferred<std::vector<float>> encodeVideoAhead(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                                          std::optional<std::vector<float>> audioSamples, EncodingHold hold);
};

// The on-device runtime (MLXModelRuntime of the model runtime package) behind
// this interface. Its encodings, every one of which is indexing work, run at
// the idle scheduling class (MLXModelRuntime::setBackground), so that indexing
// takes only the cores nothing else wants; a search's query stays at the normal
// class. The pause on battery and heat is the indexer's and stays as it is.
std::shared_ptr<EmbeddingRuntime> makeModelRuntime();
// The same with the backbone built from config.json by `backbone`, for the
// generated models of the developer tools and benches; `idleClass` false keeps
// the encodings at the normal class (a bench's comparison); `onJob` sees each
// job the runtime's worker ran (MLXModelRuntime::Options::onJob).
using BackboneBuilder = std::function<std::shared_ptr<EmbeddingGemma2Backbone>(const std::string& configData)>;
using RuntimeJobObserver = std::function<void(const char* kind, std::size_t requests, std::chrono::steady_clock::time_point began,
                                              std::chrono::steady_clock::time_point ended)>;
std::shared_ptr<EmbeddingRuntime> makeModelRuntime(BackboneBuilder backbone, bool idleClass = true, RuntimeJobObserver onJob = {});

}  // namespace murnvale::indexcore
