// The shot scorer that ships with the program: a cut changes the colours and
// most pixels of a frame at once, so the distance of consecutive frames'
// colour histograms plus their mean pixel change, pushed through a logistic
// scale, marks cuts well on ordinary footage. Its five numbers live in the
// model file so a better-tuned file changes the pipeline version.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "murnvale/modelruntime/ShotModels.h"

namespace murnvale::shots {

namespace {

// The histogram has bins cubed cells, so this cap keeps it at 16 * 16 * 16 = 4096 doubles.
constexpr int kMostBins = 16;

class ColourCut final : public ShotBoundaryModel {
public:
    explicit ColourCut(const ColourCutParameters& p) : p_(p) {}

    // Scores each frame of the window against the one before it. The result is a raw score, zero
    // at the threshold and with no logistic applied here. All working storage is local, so calls
    // share only the constant parameters.
    ShotModelArray predict(const ShotModelArray& input) const override {
        constexpr int frames = kWindowFrames;
        constexpr std::size_t pixels = static_cast<std::size_t>(kRows) * kColumns;
        if (input.values.size() != frames * kFrameBytes) throw std::invalid_argument("colour-cut: input of the wrong size");
        const int bins = p_.bins;
        const std::size_t cells = static_cast<std::size_t>(bins) * bins * bins;
        // The two histograms must stay the same size, because they trade places after each frame.
        std::vector<double> previous(cells), current(cells);
        ShotModelArray out{{1, frames, 1}, std::vector<float>(frames)};
        for (int j = 0; j < frames; ++j) {
            const float* frame = input.values.data() + static_cast<std::size_t>(j) * kFrameBytes;
            std::fill(current.begin(), current.end(), 0.0);
            for (std::size_t i = 0; i < pixels; ++i) {
                // Maps a channel value to 0..bins-1. With 8 bins, 31.9 truncates to 31 and gives
                // 248 / 256 = 0, 32 gives 1, and 255 gives 2040 / 256 = 7, so the top value stays
                // inside the histogram.
                const auto level = [&](float v) {
                    const int q = static_cast<int>(std::clamp(v, 0.0f, 255.0f)) * bins / 256;
                    return static_cast<std::size_t>(q);
                };
                // The three levels are the digits of a number in base bins: with 8 bins, levels 7,
                // 0, 3 give (7 * 8 + 0) * 8 + 3 = 451 of 512 cells.
                const std::size_t cell = (level(frame[3 * i]) * bins + level(frame[3 * i + 1])) * bins + level(frame[3 * i + 2]);
                // Each pixel adds an equal share, so a histogram sums to 1 and the l1 distance of
                // two lies between 0 and 2.
                current[cell] += 1.0 / static_cast<double>(pixels);
            }
            double distance = 0;
            // The first frame has no predecessor in the window; its distance stays 0 and its score
            // is -scale * threshold.
            if (j > 0) {
                double l1 = 0;
                for (std::size_t c = 0; c < cells; ++c) l1 += std::fabs(current[c] - previous[c]);
                const float* before = frame - kFrameBytes;
                double change = 0;
                for (std::size_t b = 0; b < kFrameBytes; ++b) change += std::fabs(static_cast<double>(frame[b]) - before[b]);
                // Brings the change to 0..1 for values in 0..255: a difference of 51 everywhere
                // gives 0.2.
                change /= static_cast<double>(kFrameBytes) * 255.0;
                distance = p_.histogramWeight * l1 + p_.pixelWeight * change;
            }
            out.values[static_cast<std::size_t>(j)] = static_cast<float>(p_.scale * (distance - p_.threshold));
            // Keeps this histogram for the next frame without a copy; the stale one is cleared at
            // the top of the loop.
            std::swap(previous, current);
        }
        return out;
    }

private:
    ColourCutParameters p_;
};

// Type and shape must match exactly, with no conversion. The reference points into the map, which
// must outlive it.
const rt::Tensor& single(const std::map<std::string, rt::Tensor>& tensors, const std::string& name, rt::DType type) {
    auto it = tensors.find(name);
    if (it == tensors.end()) throw ShotModelError("missing tensor " + name);
    if (it->second.shape() != rt::Shape{1} || it->second.dtype() != type)
        throw ShotModelError("tensor " + name + " is not one " + std::string(rt::dtypeName(type)) + " value");
    return it->second;
}

}  // namespace

std::map<std::string, rt::Tensor> colourCutTensors(const ColourCutParameters& p) {
    const std::int32_t bins = p.bins;
    return {
        {"bins", rt::Tensor::fromInts({1}, std::span<const std::int32_t>(&bins, 1))},  // not-localized
        {"scale", rt::Tensor::fromFloats({1}, std::span<const float>(&p.scale, 1))},  // not-localized
        {"threshold", rt::Tensor::fromFloats({1}, std::span<const float>(&p.threshold, 1))},  // not-localized
        {"histogramWeight", rt::Tensor::fromFloats({1}, std::span<const float>(&p.histogramWeight, 1))},  // not-localized
        {"pixelWeight", rt::Tensor::fromFloats({1}, std::span<const float>(&p.pixelWeight, 1))},  // not-localized
    };
}

std::shared_ptr<const ShotBoundaryModel> makeColourCut(const std::map<std::string, rt::Tensor>& tensors) {
    ColourCutParameters p;
    p.bins = static_cast<int>(single(tensors, "bins", rt::DType::I32).item());
    p.scale = static_cast<float>(single(tensors, "scale", rt::DType::F32).item());
    p.threshold = static_cast<float>(single(tensors, "threshold", rt::DType::F32).item());
    p.histogramWeight = static_cast<float>(single(tensors, "histogramWeight", rt::DType::F32).item());
    p.pixelWeight = static_cast<float>(single(tensors, "pixelWeight", rt::DType::F32).item());
    // All five names were found above, so a size of 5 rules out extras and only another size needs
    // the search.
    if (tensors.size() != 5) {
        for (const auto& [name, t] : tensors)
            if (name != "bins" && name != "scale" && name != "threshold" && name != "histogramWeight" && name != "pixelWeight")
                throw ShotModelError("unexpected tensor " + name);
    }
    // Checked before the model exists, since predict() sizes and indexes its histograms by bins.
    if (p.bins < 1 || p.bins > kMostBins) throw ShotModelError("bins out of range");
    for (float v : {p.scale, p.threshold, p.histogramWeight, p.pixelWeight})
        if (!std::isfinite(v)) throw ShotModelError("a colour-cut parameter is not finite");
    return std::make_shared<ColourCut>(p);
}

}  // namespace murnvale::shots
