// Reading an installed model folder once: the files the runtime uses, the
// pipeline version they imply and the embedding-space id over their bytes.
//
// Every listed file is read exactly once. The digest is fed from the same bytes
// that are later parsed into weights, head and tokenizer, so a folder rewritten
// while a load runs can never pair one model's vectors with another's space id.
// Large files stream in reads of at most 8 MiB, with cancellation checked before
// each chunk.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "murnvale/modelruntime/EmbeddingGemma2Processor.h"
#include "murnvale/modelruntime/EmbeddingGemma2Student.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {

inline constexpr std::size_t kModelFolderReadChunk = 8u * 1024 * 1024;

// The file's bytes, asked of a provider by name ("model.safetensors" and, for a
// student, "retrieval_head.safetensors"); it may throw.
using ModelWeightsProvider = std::function<std::string(const std::string& name)>;

struct EmbeddingGemma2ModelFolder {
    std::filesystem::path directory;
    std::string configData;
    std::optional<EmbeddingGemma2Student> student;  // validated
    EmbeddingGemma2Processor processor;              // validated
    std::string tokenizerJson;
    std::string tokenizerConfig;
    std::string modelWeights;                // the bytes of model.safetensors
    std::optional<std::string> headWeights;  // the bytes of the head file, for a student
    std::string pipelineVersion;
    std::string spaceID;  // pipelineVersion + "-" + 64 lower-case hex digits
};

// True when the top level of config.json is an object whose "quantization" member
// is itself an object; anything else (null, a string, a number, no object) is not.
bool configDeclaresQuantization(std::string_view configData);

// The pipeline version for these facts of a folder.
std::string_view embeddingPipelineVersion(bool student, bool quantised, const std::optional<std::string>& referencePrecision);

// Reads the folder in the load order: config.json, the student configuration and
// the pairing check with the head file, the version, then `acceptConfig` (the
// backbone's construction, so its errors come before the processor's), the
// processor configuration, and the digest with the remaining files. Failures are
// the records' MurnvaleErrors, std::system_error for unreadable files, the
// provider's own, and OperationCancelled.
EmbeddingGemma2ModelFolder readEmbeddingGemma2ModelFolder(const std::filesystem::path& directory,
                                                           const ModelWeightsProvider& provider,
                                                           const std::function<void(const std::string&)>& acceptConfig,
                                                           const CancellationCheck& cancelled);

}  // namespace murnvale
