// Samples as the audio reader hands them to the audio tower's features: the
// input's bytes are the floats, any bit pattern included (NaN, infinities).
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "murnvale/modelruntime/AudioFeatures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    std::vector<float> samples(size / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * sizeof(float));
    fuzz::expectingReaderErrors([&] {
        const auto prepared = rt::AudioFeatures::prepare(samples);
        if (prepared.validFrames < 1) std::abort();
    });
    return 0;
}
