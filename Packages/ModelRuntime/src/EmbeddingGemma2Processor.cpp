// The processor configuration: decoding, the acceptance table and the geometry rules.
#include "murnvale/modelruntime/EmbeddingGemma2Processor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

using Processor = EmbeddingGemma2Processor;

// Decodes the image, video and audio preprocessing settings from JSON, writes them back, checks
// them against one accepted setup, and computes image geometry from them. Decoding stores the
// fields without judging their values, so validate() has to run before the numbers are relied on.
// Vision::size() then fits a source picture into the soft-token budget, and Vision::tokens()
// counts the soft tokens that a sized picture takes up. Both use the same patch and pooling sizes
// and multiply through checkedMul(), which throws instead of wrapping.
Processor::Vision Processor::Vision::fromJson(const json::ObjectReader& in) {
    Vision v;
    v.maxSoftTokens = in.required<std::int64_t>("max_soft_tokens");
    v.patchSize = in.required<std::int64_t>("patch_size");
    v.poolingKernelSize = in.required<std::int64_t>("pooling_kernel_size");
    v.doNormalize = in.required<bool>("do_normalize");
    v.rescaleFactor = in.required<double>("rescale_factor");
    v.addTimestamps = in.optional<bool>("add_timestamps");
    v.maxFrames = in.optional<std::int64_t>("max_frames");
    return v;
}

// Uses the same keys and the same required/optional split as fromJson(), so a key renamed here
// must be renamed there too.
void Processor::Vision::toJson(json::ObjectWriter& out) const {
    out.required("max_soft_tokens", maxSoftTokens);
    out.required("patch_size", patchSize);
    out.required("pooling_kernel_size", poolingKernelSize);
    out.required("do_normalize", doNormalize);
    out.required("rescale_factor", rescaleFactor);
    out.optional("add_timestamps", addTimestamps);
    out.optional("max_frames", maxFrames);
}

Processor::Audio Processor::Audio::fromJson(const json::ObjectReader& in) {
    Audio a;
    a.samplingRate = in.required<std::int64_t>("sampling_rate");
    a.featureSize = in.required<std::int64_t>("feature_size");
    a.fftLength = in.required<std::int64_t>("fft_length");
    a.frameLength = in.required<std::int64_t>("frame_length");
    a.hopLength = in.required<std::int64_t>("hop_length");
    a.melFloor = in.required<double>("mel_floor");
    a.dither = in.required<double>("dither");
    a.preemphasis = in.required<double>("preemphasis");
    a.inputScaleFactor = in.required<double>("input_scale_factor");
    a.perBinMean = in.optional<std::vector<double>>("per_bin_mean");
    a.perBinStddev = in.optional<std::vector<double>>("per_bin_stddev");
    return a;
}

void Processor::Audio::toJson(json::ObjectWriter& out) const {
    out.required("sampling_rate", samplingRate);
    out.required("feature_size", featureSize);
    out.required("fft_length", fftLength);
    out.required("frame_length", frameLength);
    out.required("hop_length", hopLength);
    out.required("mel_floor", melFloor);
    out.required("dither", dither);
    out.required("preemphasis", preemphasis);
    out.required("input_scale_factor", inputScaleFactor);
    out.optional("per_bin_mean", perBinMean);
    out.optional("per_bin_stddev", perBinStddev);
}

Processor Processor::fromJson(const json::ObjectReader& in) {
    Processor p;
    p.processorClass = in.required<std::string>("processor_class");
    p.image = in.required<Vision>("image_processor");
    p.video = in.required<Vision>("video_processor");
    p.audio = in.required<Audio>("feature_extractor");
    return p;
}

void Processor::toJson(json::ObjectWriter& out) const {
    out.required("processor_class", processorClass);
    out.required("image_processor", image);
    out.required("video_processor", video);
    out.required("feature_extractor", audio);
}

namespace {
// The tolerance is absolute: 1/255 written out to 15 digits passes, while 0.0039 is about 2e-5
// away and fails. NaN fails too, because the comparison is false.
bool near(double value, double target) { return std::fabs(value - target) < 1e-12; }

// The token budget is the one value that differs between image and video, so it is passed in. The
// optional timestamp and frame fields are left to the caller.
bool visionMatches(const Processor::Vision& v, std::int64_t tokens) {
    return v.maxSoftTokens == tokens && v.patchSize == 16 && v.poolingKernelSize == 3 && !v.doNormalize &&
           near(v.rescaleFactor, 1.0 / 255.0);
}

// Signed overflow is undefined in C++, so the builtin detects it and the wrapped result is never
// returned.
std::int64_t checkedMul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw std::logic_error("processor geometry overflows");
    return r;
}
}  // namespace

void Processor::validate() const {
    // For video the two optional fields must be present: an absent add_timestamps does not equal
    // false, and an absent max_frames does not equal 32. The per-bin audio statistics must be
    // absent.
    const bool ok = processorClass == "EmbeddingGemma2Processor" && visionMatches(image, 280) && visionMatches(video, 140) &&
                    video.addTimestamps == false && video.maxFrames == 32 && audio.samplingRate == 16000 &&
                    audio.featureSize == 128 && audio.fftLength == 512 && audio.frameLength == 320 && audio.hopLength == 160 &&
                    near(audio.melFloor, 0.001) && audio.dither == 0 && audio.preemphasis == 0 && audio.inputScaleFactor == 1 &&
                    !audio.perBinMean && !audio.perBinStddev;
    if (!ok) throw MurnvaleError("EmbeddingGemma 2 预处理配置不兼容");
}

// One scale s serves both sides, which keeps the aspect ratio, and rounding down to whole P-pixel
// units keeps the result within T. With P = 16 * 3 = 48 and T = 280, a 1000x500 source gives s of
// about 1.136, so 23 by 11 units and a size of 1104x528.
Processor::Size Processor::Vision::size(Size source) const {
    const std::int64_t P = checkedMul(patchSize, poolingKernelSize);
    const std::int64_t T = maxSoftTokens;
    const std::int64_t budget = checkedMul(checkedMul(T, P), P);
    const double w = source.width, h = source.height;
    // The floor of 1.0 on the area avoids dividing by zero for an empty source.
    const double s = std::sqrt(static_cast<double>(budget) / std::max(w * h, 1.0));
    auto units = [&](double v) {
        const double u = std::floor(v * s / static_cast<double>(P));
        // Written as a negated comparison so that NaN is refused as well; casting NaN or a value
        // beyond the int64 range would be undefined.
        if (!(u < 9.2e18)) throw std::logic_error("processor geometry overflows");
        return static_cast<std::int64_t>(u);
    };
    std::int64_t hu = units(h), wu = units(w);
    // A very thin source rounds to zero units on its short side. That side gets one unit and the
    // long side gets the aspect ratio, capped at T: 100000x10 becomes 280 by 1 units, or 13440x48.
    // A 0x0 source ends up as one unit each way.
    if (hu == 0) {
        hu = 1;
        wu = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(static_cast<double>(T), std::floor(w / std::max(h, 1.0)))));
    } else if (wu == 0) {
        wu = 1;
        hu = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(static_cast<double>(T), std::floor(h / std::max(w, 1.0)))));
    }
    return {static_cast<double>(checkedMul(P, wu)), static_cast<double>(checkedMul(P, hu))};
}

// One soft token covers patchSize² * poolingKernelSize² pixels, 2304 for 16 and 3. A size from
// size() divides exactly: 1104 * 528 / 2304 = 253, which is 23 * 11. Other inputs lose their
// fractions and any partial token.
std::int64_t Processor::Vision::tokens(Size input) const {
    const std::int64_t unit = checkedMul(checkedMul(patchSize, patchSize), checkedMul(poolingKernelSize, poolingKernelSize));
    return checkedMul(static_cast<std::int64_t>(input.width), static_cast<std::int64_t>(input.height)) / unit;
}

}  // namespace murnvale
