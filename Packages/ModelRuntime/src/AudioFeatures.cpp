// Log-mel features: windowing and the tables on the CPU in one pass, the
// 512-point transform through kissfft frame by frame (rows on the pool), the
// filter bank as one matrix product.
#include "murnvale/modelruntime/AudioFeatures.h"

#include <cmath>

#include <kiss_fftr.h>

#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/ThreadPool.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::rt {

namespace {

// Turns PCM samples into a log-mel matrix with a leading axis of 1, plus the number of frames that
// hold real audio. prepare() checks the samples, then windows, transforms and takes magnitudes
// frame by frame into one row each, multiplies all rows by the filter bank and takes the
// logarithm. The window and the bank are built on first use and kept for the life of the process,
// so later calls only read them.
constexpr double kPi = 3.14159265358979323846;
constexpr double kMelTop = 2840.023046708319;  // 2595 log10(1 + 8000 / 700)
constexpr float kMelFloor = 0.001f;

// Dividing by the frame length, not the length minus one, gives the periodic form: the first value
// is 0 but the last is not.
std::vector<float> makeWindow() {
    std::vector<float> w(AudioFeatures::kFrameLength);
    for (int l = 0; l < AudioFeatures::kFrameLength; ++l)
        w[static_cast<std::size_t>(l)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * l / AudioFeatures::kFrameLength));
    return w;
}

std::vector<float> makeFilterBank() {
    constexpr int edges = AudioFeatures::kMelBands + 2;
    double f[edges];
    for (int k = 0; k < edges; ++k) {
        double mel = k * kMelTop / (edges - 1);
        f[k] = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
    }
    std::vector<float> bank(static_cast<std::size_t>(AudioFeatures::kBins) * AudioFeatures::kMelBands);
    for (int j = 0; j < AudioFeatures::kBins; ++j) {
        double nu = j * 16000.0 / AudioFeatures::kFftLength;
        for (int g = 0; g < AudioFeatures::kMelBands; ++g) {
            // Rises from 0 at f[g] to 1 at f[g + 1]; `down` falls back to 0 at f[g + 2]. Their
            // minimum, cut at 0, is the triangle.
            double up = (nu - f[g]) / (f[g + 1] - f[g]);
            double down = (f[g + 2] - nu) / (f[g + 2] - f[g + 1]);
            bank[static_cast<std::size_t>(j) * AudioFeatures::kMelBands + static_cast<std::size_t>(g)] =
                static_cast<float>(std::max(0.0, std::min(up, down)));
        }
    }
    return bank;
}

// Owns the transform's state, scratch buffer included, so concurrent ranges must not share one.
struct FftPlan {
    kiss_fftr_cfg cfg = kiss_fftr_alloc(AudioFeatures::kFftLength, 0, nullptr, nullptr);
    ~FftPlan() { kiss_fftr_free(cfg); }
};

}  // namespace

const std::vector<float>& AudioFeatures::window() {
    static const std::vector<float> w = makeWindow();
    return w;
}

const std::vector<float>& AudioFeatures::filterBank() {
    static const std::vector<float> bank = makeFilterBank();
    return bank;
}

AudioFeatures::Prepared AudioFeatures::prepare(std::span<const float> samples) {
    const std::size_t n = std::min(samples.size(), kMostSamples);
    bool valid = n >= kFewestSamples;
    for (std::size_t i = 0; valid && i < n; ++i) valid = std::isfinite(samples[i]);
    if (!valid) throw MurnvaleError("音频需要至少 161 个有效 16 kHz PCM 样本");

    const auto ni = static_cast<std::int64_t>(n);
    // Rounds up to a multiple of 128, so 1000 samples count as 1024. The extra samples are never
    // stored; they only raise `frames` above `validFrames`.
    const std::int64_t padded = (ni + 127) / 128 * 128;
    const std::int64_t frames = (padded - 161) / kHop + 1;
    const std::int64_t validFrames = (ni - 161) / kHop + 1;

    const auto& w = window();
    Tensor magnitude = Tensor::empty(DType::F32, {frames, kBins});
    float* mag = magnitude.data<float>();
    parallelFor(frames, [&](std::int64_t begin, std::int64_t end) {
        FftPlan plan;
        float in[kFftLength];
        kiss_fft_cpx out[kBins];
        for (std::int64_t k = begin; k < end; ++k) {
            std::fill(std::begin(in), std::end(in), 0.0f);
            for (int l = 0; l < kFrameLength; ++l) {
                // Frame k starts one hop before sample kHop * k, so frame 0 opens with kHop zeros.
                // Positions outside the samples keep the zero fill.
                std::int64_t s = kHop * k + l - kHop;
                if (s >= 0 && s < ni) in[l] = samples[static_cast<std::size_t>(s)] * w[static_cast<std::size_t>(l)];
            }
            kiss_fftr(plan.cfg, in, out);
            float* row = mag + k * kBins;
            for (int j = 0; j < kBins; ++j) row[j] = std::sqrt(out[j].r * out[j].r + out[j].i * out[j].i);
        }
    });

    static const Tensor bank = Tensor::fromFloats({kBins, kMelBands}, filterBank());
    Tensor mel = matmul(magnitude, bank).contiguous();
    float* m = mel.data<float>();
    for (std::int64_t k = 0; k < frames; ++k) {
        float* row = m + k * kMelBands;
        // The floor keeps a silent band finite, at log(0.001) = -6.91; padding frames get plain 0
        // instead.
        for (int g = 0; g < kMelBands; ++g) row[g] = k < validFrames ? std::log(row[g] + kMelFloor) : 0.0f;
    }
    return Prepared{mel.reshape({1, frames, kMelBands}), validFrames};
}

}  // namespace murnvale::rt
