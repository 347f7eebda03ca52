// An audio file through the in-process audio reader as the audio embedding
// uses it: its windows, then the samples of the first and the last one.
#include "FuzzSupport.h"
#include "murnvale/fileparsers/AudioReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto path = fuzz::inputFile("input.wav", fuzz::bytes(data, size));
    fuzz::expectingReaderErrors([&] {
        const auto windows = AudioReader::segments(path);
        if (windows.empty()) return;
        for (const auto* window : {&windows.front(), &windows.back()}) {
            const auto samples = AudioReader::segmentSamples(path, *window);
            if (samples.size() > AudioReader::kMostVideoSamples) std::abort();
        }
    });
    return 0;
}
