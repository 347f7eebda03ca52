// The JSON files of a model folder: config.json with its acceptance test and
// quantisation record, the processor and the student configuration.
#include "FuzzSupport.h"
#include "murnvale/modelruntime/EmbeddingGemma2Backbone.h"
#include "murnvale/modelruntime/EmbeddingGemma2ModelFolder.h"
#include "murnvale/modelruntime/EmbeddingGemma2Processor.h"
#include "murnvale/modelruntime/EmbeddingGemma2Quantization.h"
#include "murnvale/modelruntime/EmbeddingGemma2Student.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto input = fuzz::bytes(data, size);
    fuzz::expectingReaderErrors([&] { configDeclaresQuantization(input); });
    fuzz::expectingReaderErrors([&] { acceptEmbeddingGemma2Configuration(input); });
    fuzz::expectingReaderErrors([&] { json::decode<EmbeddingGemma2Quantization>(input); });
    fuzz::expectingReaderErrors([&] { json::decode<EmbeddingGemma2Processor>(input).validate(); });
    fuzz::expectingReaderErrors([&] { json::decode<EmbeddingGemma2Student>(input).validate(); });
    return 0;
}
