// Model folders with random weights in the real formats, for the developer tool,
// the tests and the benchmark. Never used by the agent.
//
// A folder holds the eight files the runtime reads: the configurations, a BPE
// tokenizer with the marker tokens at their real ids, and model.safetensors with
// every tensor under its real name, shape and element type (bf16; packed uint32 with
// scales and biases for the matrices a --bits manifest lists). Values are scaled so
// that activations stay of order one. The same options give the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "murnvale/modelruntime/EmbeddingGemma2Model.h"
#include "murnvale/modelruntime/Tensor.h"

namespace murnvale {

struct ModelFolderOptions {
    bool tiny = false;          // the small shape and a small tokenizer
    bool student = true;        // false: no student configuration and no head
    std::optional<int> bits;    // 4, 6 or 8: a quantised manifest with packed matrices
    std::uint64_t seed = 0;
    // A student whose reference precision is "all-bfloat16" (bf16 head computing in bf16).
    bool allBf16 = false;
    // A configuration to write instead of the small or released one (tests of other widths).
    std::optional<EmbeddingGemma2Configuration> shape;
};

// The small shape: text width 32, 6 layers with layer 5 global, window 4, vocabulary
// 262144, output 768; vision width 32, 2 blocks, head 16, position tables of 64;
// audio width 64, 2 layers, 2 heads, output 64.
EmbeddingGemma2Configuration tinyEmbeddingGemma2Configuration();
// The released shape, as config.json states it.
EmbeddingGemma2Configuration releasedEmbeddingGemma2Configuration();

// The backbone builder that matches a folder: the acceptance test for the released
// shape, a plain decode for the small one.
std::shared_ptr<EmbeddingGemma2Backbone> generatedBackbone(const std::string& configData, bool tiny);

// Random audio tensors in the weight file's layout (convolutions [out, in, kh, kw]
// and [out, in, k]), bf16.
std::map<std::string, rt::Tensor> randomAudioWeights(std::int64_t textHidden, const Gemma4AudioDimensions& dims,
                                                     std::uint64_t seed);

// Writes the folder (created when missing; files 0600). Throws on I/O errors and
// on bits other than 4, 6 or 8.
void generateModelFolder(const std::filesystem::path& directory, const ModelFolderOptions& options);

}  // namespace murnvale
