// A safetensors file from a model folder, read from memory as the loader
// reads the bytes it has hashed.
#include "FuzzSupport.h"
#include "murnvale/modelruntime/Safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    fuzz::expectingReaderErrors(
        [&] { rt::readSafetensors(std::span(reinterpret_cast<const std::byte*>(data), size)); });
    return 0;
}
