// Log-mel features of one window of 16 kHz mono audio, as the audio tower
// reads them. Every parameter is fixed and equals what the processor
// configuration must declare: 320-sample Hann frames every 160 samples after
// 160 leading zeros, a 512-point real transform (magnitude), 128 HTK mel bands
// from 0 to 8 kHz without area normalisation, ln(mel + 0.001).
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "murnvale/modelruntime/Tensor.h"

namespace murnvale::rt {

struct AudioFeatures {
    static constexpr std::size_t kMostSamples = 480000;  // 30 s; later samples are ignored
    static constexpr std::size_t kFewestSamples = 161;
    static constexpr int kFrameLength = 320;
    static constexpr int kHop = 160;
    static constexpr int kFftLength = 512;
    static constexpr int kBins = kFftLength / 2 + 1;
    static constexpr int kMelBands = 128;

    struct Prepared {
        Tensor mel;                   // F32 [1, frames, 128]; rows from validFrames on are 0
        std::int64_t validFrames = 0; // frames that lie within the real samples, at least 1
    };

    // Throws MurnvaleError "音频需要至少 161 个有效 16 kHz PCM 样本" for fewer than
    // 161 samples or a non-finite one among the first 480000.
    static Prepared prepare(std::span<const float> samples);
    static Tensor mel(std::span<const float> samples) { return prepare(samples).mel; }

    // The fixed tables, computed in f64 and stored as f32.
    static const std::vector<float>& window();      // 320 values
    static const std::vector<float>& filterBank();  // 257 x 128, row-major
};

}  // namespace murnvale::rt
