// The EmbeddingGemma 2 model configuration ("config.json") and its acceptance test.
//
// The system supports exactly one model shape, kept in the one constant record
// kEmbeddingGemma2SupportedShape. acceptEmbeddingGemma2Configuration() decodes the
// file and compares every structural value with that record before a single layer
// is built; the layer code still takes every size from the decoded record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/modelruntime/EmbeddingGemma2Quantization.h"
#include "murnvale/modelruntime/Gemma4Audio.h"
#include "murnvale/modelruntime/Gemma4Backbone.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

struct EmbeddingGemma2Configuration {
    struct Rope {
        float theta = 0;
        std::string type;
        static Rope fromJson(const json::ObjectReader& in);
        void toJson(json::ObjectWriter& out) const;
    };
    // Per-layer head shape override.
    struct Layer {
        std::int64_t headDim = 0;
        std::int64_t keyValueHeads = 0;
        static Layer fromJson(const json::ObjectReader& in);
        void toJson(json::ObjectWriter& out) const;
    };
    struct Text {
        std::string modelType;
        std::int64_t hiddenSize = 0;
        std::int64_t intermediateSize = 0;
        std::int64_t hiddenLayers = 0;
        std::int64_t attentionHeads = 0;
        std::int64_t keyValueHeads = 0;
        std::int64_t headDim = 0;
        std::int64_t vocabularySize = 0;
        std::int64_t perLayerInputSize = 0;
        std::int64_t embeddingDimension = 0;
        std::int64_t slidingWindow = 0;
        float epsilon = 0;
        bool attentionBias = false;
        std::string activation;
        std::vector<std::string> layerTypes;
        std::map<std::string, Layer> layerOverrides;
        std::map<std::string, Rope> rope;

        // The override of layer `index`: the key "%02d" first, then the plain index.
        std::optional<Layer> layerOverride(std::int64_t index) const;
        static Text fromJson(const json::ObjectReader& in);
        void toJson(json::ObjectWriter& out) const;
    };

    std::string modelType;
    std::string dtype;
    Text text;
    Gemma4VisionConfiguration vision;
    // "audio_config"; its sizes default to the released tower's.
    Gemma4AudioDimensions audio;
    std::int64_t imageToken = 0;
    std::int64_t videoToken = 0;
    std::int64_t audioToken = 0;
    std::optional<EmbeddingGemma2Quantization> quantization;
    std::optional<std::string> audioPositionDtype;

    static EmbeddingGemma2Configuration fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;  // for tests and fixtures
};

// The one model shape the system is built for.
struct EmbeddingGemma2SupportedShape {
    std::string_view modelType, dtype, textModelType;
    std::int64_t hiddenSize, hiddenLayers, attentionHeads, keyValueHeads, headDim, intermediateSize, vocabularySize,
        perLayerInputSize, embeddingDimension, slidingWindow;
    bool attentionBias;
    std::string_view activation;
    std::int64_t globalEvery;  // layer i is global when i mod globalEvery = globalEvery - 1
    std::int64_t globalHeadDim, globalKeyValueHeads;
    float fullRopeTheta, slidingRopeTheta;
    struct Vision {
        std::int64_t hiddenSize, hiddenLayers, attentionHeads, keyValueHeads, headDim, patchSize, poolingKernelSize, positionEmbeddingSize;
        bool useClippedLinears, standardize;
        std::string_view ropeType;
    } vision;
    // The audio tower's fixed dimensions, as "audio_config" must state them.
    struct Audio {
        std::int64_t hiddenSize, hiddenLayers, attentionHeads, attentionChunkSize, attentionContextLeft,
            attentionContextRight, convKernelSize, outputProjDims;
    } audio;
};

inline constexpr EmbeddingGemma2SupportedShape kEmbeddingGemma2SupportedShape{
    "embedding_gemma2", "bfloat16", "embedding_gemma2_text",
    512, 24, 4, 2, 256, 2048, 262144, 512, 768, 512,
    false, "gelu_pytorch_tanh",
    6, 512, 1,
    1000000.0f, 10000.0f,
    {768, 16, 12, 12, 64, 16, 3, 10240, false, false, "axial"},
    {1024, 12, 8, 12, 13, 0, 5, 1536},
};

// Decodes "config.json" and runs the acceptance test. Throws the decoder's json::Error
// for malformed bytes and MurnvaleError for a configuration other than the supported one.
EmbeddingGemma2Configuration acceptEmbeddingGemma2Configuration(std::string_view configData);

}  // namespace murnvale
