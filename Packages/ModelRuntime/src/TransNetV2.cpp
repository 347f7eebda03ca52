// TransNetV2 on the model runtime's kernels, for when the authors' weights,
// converted to safetensors, are installed as the shot model.
//
// Activations are channels-last [frames, rows, columns, channels] for the
// one window of 100 frames. Each (2+1)-D convolution is a 3 x 3 spatial
// convolution per frame (im2col + GEMM in rt::conv2d; the four dilation
// branches of a block share one call) followed by a 3-tap temporal
// convolution done as our own im2col and one GEMM. Batch norm runs in its
// inference form, folded into a per-channel scale and shift at load.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <set>

#include "murnvale/modelruntime/ShotModels.h"
#include "murnvale/modelruntime/Kernels.h"

namespace murnvale::shots {

namespace {

// This order is shared: it sets the branch order inside Block::spatial and Block::temporal, the
// channel offsets in block(), and so which branch each batch norm channel belongs to. The values
// also form the Conv3D tensor names.
constexpr std::array<int, 4> kDilations{1, 2, 4, 8};
// Added to the running variance before the square root, so a channel with zero variance still gets
// a finite scale.
constexpr float kBatchNormEpsilon = 1e-3f;
// Lower bound for a row's length in normaliseRows; an all-zero row is divided by this and stays
// zero instead of becoming NaN.
constexpr float kNormaliseEpsilon = 1e-12f;
// Eight levels for each of three colour channels, 8 * 8 * 8, which is what the shifts in
// colourHistograms produce.
constexpr int kHistogramBins = 512;

std::string prefix(int stack, int block) {
    return "SDDCNN." + std::to_string(stack) + ".DDCNN." + std::to_string(block) + ".";  // not-localized
}

// Spatial size after `stacks` 2 x 2 average pools (floor).
std::pair<int, int> pooledSize(int stacks) {
    // Integer halving has to agree with averagePool, because the result sizes the columns of fc1.
    // A side of 27 goes 13, 6, 3 over three pools.
    int h = ShotBoundaryModel::kRows, w = ShotBoundaryModel::kColumns;
    for (int i = 0; i < stacks; ++i) {
        h /= 2;
        w /= 2;
    }
    return {h, w};
}

// Filters double with each stack: 16 gives 16, 32, 64. The range check in makeTransNetV2 caps the
// largest case at 4096 << 7, or 524288, so the shift stays inside an int.
int stackFilters(const TransNetV2Widths& w, int stack) { return w.filters << stack; }

// One block's weights, already rearranged by makeTransNetV2 into the order block() walks them.
// With f filters, each branch takes 2f spatial channels to f temporal ones, and the four branches
// side by side give 4f outputs.
struct Block {
    rt::Tensor spatial;                  // [4 * 2f, 3, 3, in]: the four branches together
    std::array<rt::Tensor, 4> temporal;  // [f, 3 * 2f], taps t - d, t, t + d
    std::vector<float> scale, shift;     // folded batch norm over 4f channels
    int filters = 0;
    // False for the last block of a stack, whose output predict() rectifies itself just before
    // adding the shortcut.
    bool relu = false;
};

// Weight is [outputs, inputs] and bias is [outputs], as transNetV2Layout lists them.
struct Dense {
    rt::Tensor weight, bias;
};

// Runs the stacks over one window, then joins three descriptions of each frame (colour histogram
// similarity, feature similarity, flattened last features) for the dense layers. Weights are set
// at construction and predict() keeps its working data in locals, so a call changes no member. The
// shapes are taken as given here; makeTransNetV2 checks them beforehand.
class TransNetV2 final : public ShotBoundaryModel {
public:
    TransNetV2(TransNetV2Widths widths, std::vector<std::vector<Block>> stacks, Dense projection, Dense similarityFc,
               Dense histogramFc, Dense fc1, Dense cls)
        : w_(widths), stacks_(std::move(stacks)), projection_(std::move(projection)), similarityFc_(std::move(similarityFc)),
          histogramFc_(std::move(histogramFc)), fc1_(std::move(fc1)), cls_(std::move(cls)) {}

    // Takes one window of pixel values on a 0 to 255 scale and returns one raw logit per frame; no
    // sigmoid is applied, so a caller wanting probabilities must do that.
    ShotModelArray predict(const ShotModelArray& input) const override {
        constexpr std::int64_t T = kWindowFrames;
        // Only the number of values is checked, not input.shape. The loops further down index by
        // the constant window and frame sizes, so a shorter input would be read past its end.
        if (input.values.size() != static_cast<std::size_t>(T) * kFrameBytes)
            throw std::invalid_argument("transnetv2: input of the wrong size");
        std::vector<float> scaled(input.values.size());
        // The convolutions see values from 0 to 1, while input.values stays untouched because
        // colourHistograms bins on the 0 to 255 scale.
        for (std::size_t i = 0; i < scaled.size(); ++i) scaled[i] = input.values[i] / 255.0f;
        rt::Tensor x = rt::Tensor::fromFloats({T, kRows, kColumns, kChannels}, scaled);

        std::vector<rt::Tensor> features;
        for (const auto& stack : stacks_) {
            rt::Tensor shortcut;
            for (std::size_t j = 0; j < stack.size(); ++j) {
                x = block(x, stack[j]);
                // The shortcut is the first block's output, not the stack's input: the input has a
                // different channel count, whereas every block of a stack gives 4f channels and
                // can be added element by element.
                if (j == 0) shortcut = x;
            }
            float* px = x.data<float>();
            const float* ps = shortcut.data<float>();
            // Rectify first, then add. With -0.5 from the last block and 0.3 from the shortcut the
            // result is 0.3; adding first would give -0.2.
            for (std::int64_t i = 0; i < x.numel(); ++i) px[i] = std::max(px[i], 0.0f) + ps[i];
            x = averagePool(x);
            // Each pooled result is both the next stack's input and one part of the similarity
            // features, so the order here must match the columns of the projection weight.
            features.push_back(x);
        }

        const rt::Tensor similarity = frameSimilarity(features);
        const rt::Tensor histogram = colourHistograms(input.values);
        const rt::Tensor flat = x.reshape({T, -1});
        // The columns of fc1.weight follow this order: histogram, similarity, flat. Swapping two
        // parts could still give a valid shape but would pair values with the wrong weights.
        rt::Tensor joined = rt::concat({histogram, similarity, flat}, 1);
        rt::Tensor hidden = rt::relu(rt::linear(joined, fc1_.weight, fc1_.bias));
        rt::Tensor logits = rt::linear(hidden, cls_.weight, cls_.bias);
        ShotModelArray out{{1, T, 1}, logits.toFloats()};
        return out;
    }

private:
    // One spatial convolution serves all four branches; then each branch gathers its three time
    // taps into rows and applies its temporal weights as a matrix product. Frames, rows and
    // columns keep their sizes, and channels become 4f.
    static rt::Tensor block(const rt::Tensor& x, const Block& b) {
        const std::int64_t T = x.dim(0), H = x.dim(1), W = x.dim(2);
        const std::int64_t twoF = 2 * b.filters;
        const rt::Tensor s = rt::conv2d(x, b.spatial, 1, 1, 1, 1);  // [T, H, W, 8f]
        const float* ps = s.data<float>();
        const std::int64_t sc = s.dim(3), plane = H * W;
        std::vector<rt::Tensor> branches;
        // One row per output position, three taps of 2f channels each. The buffer is reused by the
        // four branches without clearing, which works because every element is either filled or
        // copied on each pass.
        std::vector<float> cols(static_cast<std::size_t>(T * plane * 3 * twoF));
        for (std::size_t q = 0; q < kDilations.size(); ++q) {
            // Branch q owns a run of 2f channels in the shared output. For f = 16 the third
            // branch, d = 4, reads channels 64 to 95 of 128.
            const std::int64_t d = kDilations[q], offset = static_cast<std::int64_t>(q) * twoF;
            for (std::int64_t t = 0; t < T; ++t)
                for (std::int64_t k = 0; k < 3; ++k) {
                    // Taps outside the window count as zeros, so the frame count is kept. For t =
                    // 3 and d = 8 the taps are frames -5, 3 and 11, and the first is filled with
                    // zeros.
                    const std::int64_t tt = t + (k - 1) * d;
                    for (std::int64_t p = 0; p < plane; ++p) {
                        // Tap k fills columns k * 2f to k * 2f + 2f - 1 of its row, the same order
                        // in which makeTransNetV2 flattens the temporal weights. Change both
                        // together.
                        float* dst = cols.data() + ((t * plane + p) * 3 + k) * twoF;
                        if (tt < 0 || tt >= T) std::fill(dst, dst + twoF, 0.0f);
                        else std::copy_n(ps + (tt * plane + p) * sc + offset, twoF, dst);
                    }
                }
            rt::Tensor c = rt::Tensor::fromFloats({T * plane, 3 * twoF}, cols);
            // No bias is passed; the batch norm shift applied below adds the only per-channel
            // constant.
            branches.push_back(rt::linear(c, b.temporal[q]));
        }
        rt::Tensor y = rt::concat(branches, 1);  // [T*H*W, 4f]
        float* py = y.data<float>();
        const std::int64_t channels = 4 * b.filters;
        for (std::int64_t i = 0; i < T * plane; ++i)
            for (std::int64_t c = 0; c < channels; ++c) {
                float& v = py[i * channels + c];
                v = v * b.scale[static_cast<std::size_t>(c)] + b.shift[static_cast<std::size_t>(c)];
                if (b.relu) v = std::max(v, 0.0f);
            }
        return y.reshape({T, H, W, channels});
    }

    // Averages 2 x 2 cells without overlap. An odd last row or column is dropped: with H = 27, h
    // is 13 and row 26 is never read.
    static rt::Tensor averagePool(const rt::Tensor& x) {
        const std::int64_t T = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3);
        const std::int64_t h = H / 2, w = W / 2;
        rt::Tensor out = rt::Tensor::empty(rt::DType::F32, {T, h, w, C});
        const float* px = x.data<float>();
        float* po = out.data<float>();
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t i = 0; i < h; ++i)
                for (std::int64_t j = 0; j < w; ++j)
                    for (std::int64_t c = 0; c < C; ++c) {
                        const auto at = [&](std::int64_t y, std::int64_t xx) { return px[((t * H + y) * W + xx) * C + c]; };
                        po[((t * h + i) * w + j) * C + c] =
                            (at(2 * i, 2 * j) + at(2 * i, 2 * j + 1) + at(2 * i + 1, 2 * j) + at(2 * i + 1, 2 * j + 1)) / 4.0f;
                    }
        return out;
    }

    // Cosine similarities of every frame with the frames up to lookup/2 away, zero outside the window.
    rt::Tensor lookupWindow(const std::vector<float>& rows, std::int64_t width) const {
        // L is odd, so column half is the frame itself. For L = 101, half is 50 and row t compares
        // frame t with frames t - 50 to t + 50. Rows must already have unit length, or the dot
        // products are not cosines.
        const std::int64_t T = kWindowFrames, L = w_.lookup, half = (L - 1) / 2;
        std::vector<float> sims(static_cast<std::size_t>(T * L), 0.0f);
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t j = 0; j < L; ++j) {
                const std::int64_t u = t + j - half;
                // Skipped entries keep the zero they were created with. In row 0 with L = 101,
                // columns 0 to 49 stay zero and column 50 compares frame 0 with itself.
                if (u < 0 || u >= T) continue;
                float dot = 0;
                for (std::int64_t c = 0; c < width; ++c) dot += rows[static_cast<std::size_t>(t * width + c)] * rows[static_cast<std::size_t>(u * width + c)];
                sims[static_cast<std::size_t>(t * L + j)] = dot;
            }
        return rt::Tensor::fromFloats({T, L}, sims);
    }

    // Scales each row to unit length in place; the row count is derived from the buffer size, so
    // width must be positive and divide it.
    static void normaliseRows(std::vector<float>& rows, std::int64_t width) {
        const std::int64_t n = static_cast<std::int64_t>(rows.size()) / width;
        for (std::int64_t r = 0; r < n; ++r) {
            float sum = 0;
            for (std::int64_t c = 0; c < width; ++c) sum += rows[static_cast<std::size_t>(r * width + c)] * rows[static_cast<std::size_t>(r * width + c)];
            const float norm = std::max(std::sqrt(sum), kNormaliseEpsilon);
            for (std::int64_t c = 0; c < width; ++c) rows[static_cast<std::size_t>(r * width + c)] /= norm;
        }
    }

    rt::Tensor frameSimilarity(const std::vector<rt::Tensor>& features) const {
        constexpr std::int64_t T = kWindowFrames;
        std::vector<rt::Tensor> means;
        // The first mean removes the row axis, which moves columns to axis 1, so the second call
        // names axis 1 again. Naming axis 2 would average over channels.
        for (const auto& f : features) means.push_back(rt::mean(rt::mean(f, 1), 1));  // [T, C]
        rt::Tensor joined = rt::concat(means, 1);
        rt::Tensor projected = rt::linear(joined, projection_.weight, projection_.bias);
        std::vector<float> rows = projected.toFloats();
        normaliseRows(rows, w_.similarity);
        (void)T;
        return rt::relu(rt::linear(lookupWindow(rows, w_.similarity), similarityFc_.weight, similarityFc_.bias));
    }

    // Counts each frame's pixels per colour bin, then compares frames through the same windowed
    // cosine as the learned features. Counts are never negative, so these similarities are not
    // either, up to the dense layer.
    rt::Tensor colourHistograms(const std::vector<float>& frames) const {
        constexpr std::int64_t T = kWindowFrames;
        constexpr std::size_t pixels = static_cast<std::size_t>(kRows) * kColumns;
        std::vector<float> rows(static_cast<std::size_t>(T * kHistogramBins), 0.0f);
        for (std::int64_t t = 0; t < T; ++t) {
            const float* f = frames.data() + static_cast<std::size_t>(t) * kFrameBytes;
            for (std::size_t i = 0; i < pixels; ++i) {
                const auto level = [&](float v) { return static_cast<int>(std::clamp(v, 0.0f, 255.0f)) >> 5; };
                // The top three bits of each channel form a 9-bit index. A pixel of 200, 100, 30
                // has levels 6, 3, 0 and lands in bin 384 + 24 + 0 = 408; the clamp keeps the
                // highest bin at 511.
                const int bin = (level(f[3 * i]) << 6) + (level(f[3 * i + 1]) << 3) + level(f[3 * i + 2]);
                rows[static_cast<std::size_t>(t * kHistogramBins + bin)] += 1.0f;
            }
        }
        normaliseRows(rows, kHistogramBins);
        return rt::relu(rt::linear(lookupWindow(rows, kHistogramBins), histogramFc_.weight, histogramFc_.bias));
    }

    TransNetV2Widths w_;
    std::vector<std::vector<Block>> stacks_;
    Dense projection_, similarityFc_, histogramFc_, fc1_, cls_;
};

// Reports a missing name as ShotModelError, so a wrong weights file fails with the tensor's name.
// The reference points into the map and lives only as long as that entry.
const rt::Tensor& tensor(const std::map<std::string, rt::Tensor>& tensors, const std::string& name) {
    auto it = tensors.find(name);
    if (it == tensors.end()) throw ShotModelError("missing tensor " + name);
    return it->second;
}

// The rank is checked first because widths are read from shapes before the full layout comparison
// has run.
std::int64_t dimOf(const std::map<std::string, rt::Tensor>& tensors, const std::string& name, int axis) {
    const rt::Tensor& t = tensor(tensors, name);
    if (t.rank() <= axis) throw ShotModelError("tensor " + name + " has shape " + rt::shapeString(t.shape()));
    return t.dim(axis);
}

// Counts names from 0 up to the first gap. With indices 0, 1 and 3 present it returns 2, and the
// tensors of index 3 are later refused as unexpected.
int countWhile(const std::map<std::string, rt::Tensor>& tensors, const std::function<std::string(int)>& name) {
    int n = 0;
    while (tensors.count(name(n))) ++n;
    return n;
}

rt::Tensor asF32(const rt::Tensor& t) { return t.astype(rt::DType::F32).contiguous(); }

}  // namespace

// Lists each tensor name with its exact shape for the given widths. makeTransNetV2 uses it as both
// the required and the permitted set, so a new weight must be added here before it can load.
std::map<std::string, rt::Shape> transNetV2Layout(const TransNetV2Widths& w) {
    std::map<std::string, rt::Shape> out;
    std::int64_t similarityIn = 0;
    for (int i = 0; i < w.stacks; ++i) {
        const std::int64_t f = stackFilters(w, i);
        // The first stack reads colour channels; later ones read the four joined branches of the
        // stack before.
        const std::int64_t stackIn = i == 0 ? ShotBoundaryModel::kChannels : 4 * stackFilters(w, i - 1);
        for (int j = 0; j < w.blocks; ++j) {
            const std::int64_t in = j == 0 ? stackIn : 4 * f;
            const std::string p = prefix(i, j);
            for (int d : kDilations) {
                const std::string conv = p + "Conv3D_" + std::to_string(d) + ".layers.";  // not-localized
                out[conv + "0.weight"] = {2 * f, in, 1, 3, 3};  // not-localized
                out[conv + "1.weight"] = {f, 2 * f, 3, 1, 1};   // not-localized
            }
            for (const char* part : {"weight", "bias", "running_mean", "running_var"})  // not-localized
                out[p + "bn." + part] = {4 * f};  // not-localized
        }
        similarityIn += 4 * f;
    }
    const auto [h, wd] = pooledSize(w.stacks);
    // Must equal the width that predict() gets by flattening the last pooled features, since it is
    // part of fc1's input count.
    const std::int64_t flat = 4 * stackFilters(w, w.stacks - 1) * h * wd;
    out["frame_sim_layer.projection.weight"] = {w.similarity, similarityIn};  // not-localized
    out["frame_sim_layer.projection.bias"] = {w.similarity};                 // not-localized
    out["frame_sim_layer.fc.weight"] = {w.similarityOut, w.lookup};          // not-localized
    out["frame_sim_layer.fc.bias"] = {w.similarityOut};                      // not-localized
    out["color_hist_layer.fc.weight"] = {w.histogramOut, w.lookup};          // not-localized
    out["color_hist_layer.fc.bias"] = {w.histogramOut};                      // not-localized
    out["fc1.weight"] = {w.dense, w.histogramOut + w.similarityOut + flat};  // not-localized
    out["fc1.bias"] = {w.dense};                                             // not-localized
    // Both heads must be present with these shapes, though the model is built from cls_layer1
    // alone.
    for (const char* head : {"cls_layer1.", "cls_layer2."}) {                // not-localized
        out[std::string(head) + "weight"] = {1, w.dense};                    // not-localized
        out[std::string(head) + "bias"] = {1};                               // not-localized
    }
    return out;
}

// Derives the widths from a few tensor shapes, checks the whole map against the layout they imply,
// and only then rearranges weights. Missing, extra, misshapen or non-float tensors throw
// ShotModelError.
std::shared_ptr<const ShotBoundaryModel> makeTransNetV2(const std::map<std::string, rt::Tensor>& tensors) {
    TransNetV2Widths w;
    w.filters = static_cast<int>(dimOf(tensors, prefix(0, 0) + "Conv3D_1.layers.1.weight", 0));
    w.stacks = countWhile(tensors, [](int i) { return prefix(i, 0) + "Conv3D_1.layers.0.weight"; });
    w.blocks = countWhile(tensors, [](int j) { return prefix(0, j) + "Conv3D_1.layers.0.weight"; });
    w.dense = static_cast<int>(dimOf(tensors, "fc1.weight", 0));
    w.similarity = static_cast<int>(dimOf(tensors, "frame_sim_layer.projection.weight", 0));
    w.similarityOut = static_cast<int>(dimOf(tensors, "frame_sim_layer.fc.weight", 0));
    w.lookup = static_cast<int>(dimOf(tensors, "frame_sim_layer.fc.weight", 1));
    w.histogramOut = static_cast<int>(dimOf(tensors, "color_hist_layer.fc.weight", 0));
    const auto [h, wd] = pooledSize(w.stacks);
    // An even lookup would have no centre frame, and too many stacks would pool the picture down
    // to nothing. The upper limits must be tested before transNetV2Layout shifts the filter count.
    if (w.filters < 1 || w.stacks < 1 || w.blocks < 1 || w.dense < 1 || w.similarity < 1 || w.similarityOut < 1 ||
        w.histogramOut < 1 || w.lookup < 1 || w.lookup % 2 == 0 || h < 1 || wd < 1 || w.filters > 4096 || w.stacks > 8)
        throw ShotModelError("transnetv2 widths out of range");

    const auto layout = transNetV2Layout(w);
    for (const auto& [name, shape] : layout) {
        const rt::Tensor& t = tensor(tensors, name);
        if (t.shape() != shape)
            throw ShotModelError("tensor " + name + " has shape " + rt::shapeString(t.shape()) + ", expected " +
                                 rt::shapeString(shape));
        if (!rt::isFloating(t.dtype())) throw ShotModelError("tensor " + name + " is not a float tensor");
    }
    // The loop above proves that every expected name exists; this one refuses surplus names.
    // Together they make the at() calls below certain to find their tensor.
    for (const auto& [name, t] : tensors)
        if (!layout.count(name)) throw ShotModelError("unexpected tensor " + name);

    std::vector<std::vector<Block>> stacks;
    for (int i = 0; i < w.stacks; ++i) {
        const int f = stackFilters(w, i);
        std::vector<Block> blocks;
        for (int j = 0; j < w.blocks; ++j) {
            const std::string p = prefix(i, j);
            Block b;
            b.filters = f;
            b.relu = j + 1 != w.blocks;
            std::vector<rt::Tensor> spatial;
            for (std::size_t q = 0; q < kDilations.size(); ++q) {
                const std::string conv = p + "Conv3D_" + std::to_string(kDilations[q]) + ".layers.";
                const rt::Tensor s = asF32(tensors.at(conv + "0.weight"));  // [2f, in, 1, 3, 3]
                // Drops the single time tap and moves input channels last, giving [2f, 3, 3, in]
                // to match the channels-last activations.
                spatial.push_back(s.reshape({2 * f, s.dim(1), 3, 3}).transpose({0, 2, 3, 1}).contiguous());
                const rt::Tensor t = asF32(tensors.at(conv + "1.weight"));  // [f, 2f, 3, 1, 1]
                // Taps must vary slower than channels, so the axes are swapped before flattening:
                // column k * 2f + c holds tap k of channel c. Flattening without the swap would
                // give the same shape with scrambled weights.
                b.temporal[q] = t.reshape({f, 2 * f, 3}).transpose({0, 2, 1}).contiguous().reshape({f, 6 * f});
            }
            b.spatial = rt::concat(spatial, 0).contiguous();
            const auto gamma = tensors.at(p + "bn.weight").toFloats();
            const auto beta = tensors.at(p + "bn.bias").toFloats();
            const auto mean = tensors.at(p + "bn.running_mean").toFloats();
            const auto var = tensors.at(p + "bn.running_var").toFloats();
            for (std::size_t c = 0; c < gamma.size(); ++c) {
                // Batch norm computes gamma * (v - mean) / sqrt(var + epsilon) + beta, which is v
                // * scale + shift. With gamma 2, var 3.999, mean 1 and beta 0.5, scale is 1 and
                // shift is -0.5, so v = 3 gives 2.5 either way.
                const float scale = gamma[c] / std::sqrt(var[c] + kBatchNormEpsilon);
                b.scale.push_back(scale);
                b.shift.push_back(beta[c] - mean[c] * scale);
            }
            blocks.push_back(std::move(b));
        }
        stacks.push_back(std::move(blocks));
    }
    const auto dense = [&](const std::string& name) {
        return Dense{asF32(tensors.at(name + ".weight")), asF32(tensors.at(name + ".bias"))};
    };
    return std::make_shared<TransNetV2>(w, std::move(stacks), dense("frame_sim_layer.projection"),
                                        dense("frame_sim_layer.fc"), dense("color_hist_layer.fc"), dense("fc1"),
                                        dense("cls_layer1"));
}

}  // namespace murnvale::shots
