// The TransNetV2 network against a plain reference written the way the
// published network is described (channels-first 3-D convolutions, batch
// norm, pooling, similarity lookups), on random weights of reduced widths,
// and the verification of a weight file's tensors.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "ErrorMessage.h"
#include "ShotModelSupport.h"
#include "murnvale/modelruntime/Safetensors.h"
#include "murnvale/modelruntime/ShotModels.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using shots::TransNetV2Widths;
using Weights = std::map<std::string, rt::Tensor>;

// Computes one window of frames twice from the same random weights, once through a weight file,
// loadModel and predict, and once through reference(), a slow version in double built from conv3d,
// dense and lookupFeatures. The two must agree within a small tolerance. A second test spoils one
// tensor at a time and expects makeTransNetV2 to name it and loadModel to give a fixed message.
// The widths returned here shape the weights and also steer the reference, so both must be given
// the same ones; they are small because the reference loops over every kernel element.
TransNetV2Widths reduced() {
    TransNetV2Widths w;
    w.filters = 1;
    w.stacks = 3;
    w.blocks = 2;
    w.dense = 6;
    w.similarity = 5;
    w.similarityOut = 4;
    w.histogramOut = 3;
    w.lookup = 101;
    return w;
}

// Takes names and shapes from the layout function, so the set of tensors follows the widths
// without a second list here.
Weights randomWeights(const TransNetV2Widths& w, unsigned seed) {
    std::mt19937 rng(seed);
    Weights out;
    for (const auto& [name, shape] : shots::transNetV2Layout(w)) {
        const std::int64_t n = rt::elementCount(shape);
        // The number of inputs to one output: a [1][6] matrix gives 6. Vectors such as biases
        // count as 1.
        const double fanIn = shape.size() > 1 ? static_cast<double>(n / shape[0]) : 1.0;
        const bool variance = name.find("running_var") != std::string::npos;
        // A running variance ends up under a square root, so it is drawn from 0.5 to 1.5 and not
        // from around zero.
        std::uniform_real_distribution<float> dist(variance ? 0.5f : -1.0f, variance ? 1.5f : 1.0f);
        std::vector<float> v(static_cast<std::size_t>(n));
        // A uniform value in -1 to 1 has variance 1/3, so this factor makes it 1/fanIn and keeps
        // sums at a similar size from layer to layer. For a fan-in of 6 the weights stay within
        // about 0.71.
        for (auto& x : v) x = variance ? dist(rng) : static_cast<float>(dist(rng) * std::sqrt(3.0 / fanIn));
        out[name] = rt::Tensor::fromFloats(shape, v);
    }
    return out;
}

// ---- the reference: channels-first [C][T][H][W] in double ----
struct Volume {
    int C = 0, T = 0, H = 0, W = 0;
    std::vector<double> v;
    // Starts at zero. The cast comes first so that the whole product is computed in size_t and not
    // in int.
    Volume(int c, int t, int h, int w) : C(c), T(t), H(h), W(w), v(static_cast<std::size_t>(c) * t * h * w) {}
    // W runs fastest and C slowest. In a 3 by 100 by 27 by 48 volume one channel takes 129600
    // values, so at(1, 0, 0, 0) is v[129600]. Indices are not checked, and callers must keep them
    // in range.
    double& at(int c, int t, int h, int w) { return v[((static_cast<std::size_t>(c) * T + t) * H + h) * W + w]; }
    double at(int c, int t, int h, int w) const { return v[((static_cast<std::size_t>(c) * T + t) * H + h) * W + w]; }
};

std::vector<float> floats(const Weights& w, const std::string& name) { return w.at(name).toFloats(); }

// Cross-correlation with zero padding, kernel [O][I][KT][KH][KW].
Volume conv3d(const Volume& x, const rt::Tensor& kernel, int dilationT, int padT, int padH, int padW) {
    const auto k = kernel.toFloats();
    const int O = static_cast<int>(kernel.dim(0)), KT = static_cast<int>(kernel.dim(2)), KH = static_cast<int>(kernel.dim(3)),
              KW = static_cast<int>(kernel.dim(4));
    // The output has the size of the input, so the caller must choose padding to suit: for an odd
    // kernel, dilation * (K - 1) / 2 on each axis.
    Volume y(O, x.T, x.H, x.W);
    for (int o = 0; o < O; ++o)
        for (int t = 0; t < x.T; ++t)
            for (int h = 0; h < x.H; ++h)
                for (int w = 0; w < x.W; ++w) {
                    double sum = 0;
                    for (int i = 0; i < x.C; ++i)
                        for (int kt = 0; kt < KT; ++kt)
                            for (int kh = 0; kh < KH; ++kh)
                                for (int kw = 0; kw < KW; ++kw) {
                                    // With three taps in time, dilation 4 and padding 4, frame 0
                                    // reads frames -4, 0 and 4. The first is skipped below, which
                                    // is the same as adding a zero.
                                    const int tt = t + kt * dilationT - padT, hh = h + kh - padH, ww = w + kw - padW;
                                    if (tt < 0 || tt >= x.T || hh < 0 || hh >= x.H || ww < 0 || ww >= x.W) continue;
                                    sum += k[((((static_cast<std::size_t>(o) * x.C + i) * KT + kt) * KH + kh) * KW) + kw] *
                                           x.at(i, tt, hh, ww);
                                }
                    y.at(o, t, h, w) = sum;
                }
    return y;
}

std::vector<double> dense(const Weights& weights, const std::string& name, const std::vector<double>& x) {
    const auto& W = weights.at(name + ".weight");
    const auto w = W.toFloats();
    const auto b = floats(weights, name + ".bias");
    const std::int64_t O = W.dim(0), I = W.dim(1);
    std::vector<double> y(static_cast<std::size_t>(O));
    for (std::int64_t o = 0; o < O; ++o) {
        double s = b[static_cast<std::size_t>(o)];
        for (std::int64_t i = 0; i < I; ++i) s += w[static_cast<std::size_t>(o * I + i)] * x[static_cast<std::size_t>(i)];
        y[static_cast<std::size_t>(o)] = s;
    }
    return y;
}

// Scales to unit length, (3, 4) to (0.6, 0.8). The lower bound on the norm leaves an all-zero row
// at zero instead of dividing by zero.
void normalise(std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x * x;
    const double n = std::max(std::sqrt(s), 1e-12);
    for (double& x : v) x /= n;
}

// Per frame: relu(fc(similarities to frames t-50 ... t+50, zero outside)).
std::vector<std::vector<double>> lookupFeatures(const Weights& weights, const std::string& fc, std::vector<std::vector<double>> rows,
                                                int lookup) {
    // The rows came by value, so the caller's stay as they were. At unit length the dot product
    // below is the cosine similarity.
    for (auto& r : rows) normalise(r);
    const int T = static_cast<int>(rows.size()), half = (lookup - 1) / 2;
    std::vector<std::vector<double>> out;
    for (int t = 0; t < T; ++t) {
        std::vector<double> sims(static_cast<std::size_t>(lookup), 0.0);
        for (int j = 0; j < lookup; ++j) {
            // For a lookup of 101 the half is 50, so slot 50 compares the frame with itself. At t
            // = 0 slots 0 to 49 fall before the window and keep their zero.
            const int u = t + j - half;
            if (u < 0 || u >= T) continue;
            double d = 0;
            for (std::size_t c = 0; c < rows[0].size(); ++c) d += rows[static_cast<std::size_t>(t)][c] * rows[static_cast<std::size_t>(u)][c];
            sims[static_cast<std::size_t>(j)] = d;
        }
        auto y = dense(weights, fc, sims);
        for (double& v : y) v = std::max(v, 0.0);
        out.push_back(y);
    }
    return out;
}

// Takes frames as [T][H][W][C] in 0 to 255 and returns one logit per frame. The pixels are divided
// by 255 for the convolutions only.
std::vector<double> reference(const Weights& weights, const TransNetV2Widths& widths, const std::vector<float>& frames) {
    const int T = 100;
    Volume x(3, T, 27, 48);
    for (int t = 0; t < T; ++t)
        for (int h = 0; h < 27; ++h)
            for (int w = 0; w < 48; ++w)
                for (int c = 0; c < 3; ++c)
                    x.at(c, t, h, w) = frames[((static_cast<std::size_t>(t) * 27 + h) * 48 + w) * 3 + c] / 255.0;
    std::vector<Volume> features;
    for (int i = 0; i < widths.stacks; ++i) {
        // Empty again for each stack, so that the first block's output is what gets added at the
        // end of the stack.
        std::optional<Volume> shortcut;
        for (int j = 0; j < widths.blocks; ++j) {
            const std::string p = "SDDCNN." + std::to_string(i) + ".DDCNN." + std::to_string(j) + ".";
            std::vector<Volume> branches;
            for (int d : {1, 2, 4, 8}) {
                const std::string conv = p + "Conv3D_" + std::to_string(d) + ".layers.";
                // The first kernel works only within a frame, the second only across frames.
                // Padding the second by its own dilation keeps the frame count at 100.
                Volume s = conv3d(x, weights.at(conv + "0.weight"), 1, 0, 1, 1);
                branches.push_back(conv3d(s, weights.at(conv + "1.weight"), d, d, 0, 0));
            }
            const int f = branches[0].C;
            Volume y(4 * f, T, x.H, x.W);
            const auto g = floats(weights, p + "bn.weight"), b = floats(weights, p + "bn.bias"),
                       m = floats(weights, p + "bn.running_mean"), v = floats(weights, p + "bn.running_var");
            for (int c = 0; c < 4 * f; ++c)
                for (int t = 0; t < T; ++t)
                    for (int h = 0; h < x.H; ++h)
                        for (int w = 0; w < x.W; ++w) {
                            // The four branches are laid one after another along the channels.
                            // With f = 2, channel 5 is channel 1 of branch 2, the one with
                            // dilation 4.
                            double val = branches[static_cast<std::size_t>(c / f)].at(c % f, t, h, w);
                            // Batch norm as at inference: the stored mean and variance are used,
                            // not those of this window.
                            val = (val - m[static_cast<std::size_t>(c)]) / std::sqrt(v[static_cast<std::size_t>(c)] + 1e-3) * g[static_cast<std::size_t>(c)] + b[static_cast<std::size_t>(c)];
                            // The last block leaves out its relu because the stack applies it
                            // below, just before adding the shortcut.
                            if (j + 1 != widths.blocks) val = std::max(val, 0.0);
                            y.at(c, t, h, w) = val;
                        }
            if (!shortcut) shortcut = y;
            x = y;
        }
        for (std::size_t k = 0; k < x.v.size(); ++k) x.v[k] = std::max(x.v[k], 0.0) + shortcut->v[k];
        // Integer division drops an odd last row. Over three stacks the height goes 27, 13, 6, 3
        // and the width 48, 24, 12, 6.
        Volume pooled(x.C, T, x.H / 2, x.W / 2);
        for (int c = 0; c < x.C; ++c)
            for (int t = 0; t < T; ++t)
                for (int h = 0; h < pooled.H; ++h)
                    for (int w = 0; w < pooled.W; ++w)
                        pooled.at(c, t, h, w) = (x.at(c, t, 2 * h, 2 * w) + x.at(c, t, 2 * h, 2 * w + 1) +
                                                 x.at(c, t, 2 * h + 1, 2 * w) + x.at(c, t, 2 * h + 1, 2 * w + 1)) / 4;
        x = pooled;
        features.push_back(x);
    }
    // Frame similarity over the spatial means of every stack's output.
    std::vector<std::vector<double>> projected;
    for (int t = 0; t < T; ++t) {
        std::vector<double> means;
        for (const auto& f : features)
            for (int c = 0; c < f.C; ++c) {
                double s = 0;
                for (int h = 0; h < f.H; ++h)
                    for (int w = 0; w < f.W; ++w) s += f.at(c, t, h, w);
                // Means are appended stack by stack and, within a stack, channel by channel; the
                // columns of the projection weight depend on this order.
                means.push_back(s / (f.H * f.W));
            }
        projected.push_back(dense(weights, "frame_sim_layer.projection", means));
    }
    auto similarity = lookupFeatures(weights, "frame_sim_layer.fc", projected, widths.lookup);
    // Colour histograms of the 0-255 input.
    std::vector<std::vector<double>> histograms;
    for (int t = 0; t < T; ++t) {
        std::vector<double> h(512, 0.0);
        for (int i = 0; i < 27 * 48; ++i) {
            const float* px = frames.data() + (static_cast<std::size_t>(t) * 1296 + i) * 3;
            // The top three bits of each channel make one of 512 bins. The pixel (200, 100, 50)
            // gives 6, 3 and 1, so bin 6 * 64 + 3 * 8 + 1 = 409.
            const int bin = ((static_cast<int>(px[0]) >> 5) << 6) + ((static_cast<int>(px[1]) >> 5) << 3) + (static_cast<int>(px[2]) >> 5);
            h[static_cast<std::size_t>(bin)] += 1;
        }
        histograms.push_back(h);
    }
    auto colour = lookupFeatures(weights, "color_hist_layer.fc", histograms, widths.lookup);
    std::vector<double> logits;
    for (int t = 0; t < T; ++t) {
        // Colour comes first, then similarity, then the last stack's output with channels running
        // fastest, although Volume stores them slowest. Any other order would pair the fc1 weights
        // with the wrong inputs.
        std::vector<double> joined = colour[static_cast<std::size_t>(t)];
        joined.insert(joined.end(), similarity[static_cast<std::size_t>(t)].begin(), similarity[static_cast<std::size_t>(t)].end());
        for (int h = 0; h < x.H; ++h)
            for (int w = 0; w < x.W; ++w)
                for (int c = 0; c < x.C; ++c) joined.push_back(x.at(c, t, h, w));
        auto hidden = dense(weights, "fc1", joined);
        for (double& v : hidden) v = std::max(v, 0.0);
        logits.push_back(dense(weights, "cls_layer1", hidden)[0]);
    }
    return logits;
}

ShotModelArray randomWindow(unsigned seed) {
    std::mt19937 rng(seed);
    ShotModelArray in{{1, 100, 27, 48, 3}, std::vector<float>(100 * 3888)};
    // Blocks of similar frames, so the similarity features are not all alike.
    for (int t = 0; t < 100; ++t)
        for (int i = 0; i < 3888; ++i)
            in.values[static_cast<std::size_t>(t) * 3888 + i] = static_cast<float>((rng() % 64) + 64 * ((t / 20 + i) % 4));
    return in;
}

TEST(TransNetV2, MatchesTheReferenceOnReducedWidths) {
    const auto widths = reduced();
    const auto weights = randomWeights(widths, 11);
    const testing::ScratchFolder scratch;
    const fs::path file = scratch.path / "transnetv2-small.safetensors";
    rt::writeSafetensors(file, weights, {{"network", "transnetv2"}});
    // The version ends in the first 12 hex digits of the file's SHA-256, so different weights give
    // a different version.
    EXPECT_EQ(shots::pipelineVersion(file),
              "transnetv2-cpu-shots-embeddinggemma2-v1-" + Sha256::hexDigestOf(testing::readBytes(file)).substr(0, 12));

    auto model = shots::loadModel(file);
    const auto input = randomWindow(3);
    const auto out = model->predict(input);
    ASSERT_EQ(out.shape, (std::vector<std::int64_t>{1, 100, 1}));
    const auto expected = reference(weights, widths, input.values);
    double scale = 0;
    for (double v : expected) scale = std::max(scale, std::fabs(v));
    // Outputs that are all zero would agree without proving anything, so the reference must yield
    // something.
    ASSERT_GT(scale, 0);
    // The tolerance grows with the largest logit because the reference works in double on float
    // weights. For a scale of 2 it is 0.00021.
    for (int t = 0; t < 100; ++t) EXPECT_NEAR(out.values[static_cast<std::size_t>(t)], expected[static_cast<std::size_t>(t)], 1e-4 * scale + 1e-5) << t;
    // Deterministic: the same window gives the same bits.
    EXPECT_EQ(model->predict(input).values, out.values);
}

TEST(TransNetV2, RefusesTensorsThatDoNotFit) {
    const auto widths = reduced();
    const auto good = randomWeights(widths, 5);
    // Each change spoils one thing only. The I32 bias keeps its proper length of 6, so just its
    // type is wrong, and the 7 columns of cls_layer2.weight miss the dense width of 6 by one.
    struct Case {
        const char* what;
        std::function<void(Weights&)> change;
        std::string named;
    } cases[] = {
        {"missing", [](Weights& w) { w.erase("fc1.bias"); }, "fc1.bias"},
        {"left over", [](Weights& w) { w["SDDCNN.0.DDCNN.0.bn.num_batches_tracked"] = rt::Tensor::zeros(rt::DType::F32, {1}); },
         "SDDCNN.0.DDCNN.0.bn.num_batches_tracked"},
        {"shape", [](Weights& w) { w["cls_layer2.weight"] = rt::Tensor::zeros(rt::DType::F32, {1, 7}); }, "cls_layer2.weight"},
        {"type", [](Weights& w) { w["fc1.bias"] = rt::Tensor::zeros(rt::DType::I32, {6}); }, "fc1.bias"},
    };
    const std::string missing = "视频分镜组件缺失，请重新安装应用。文件名搜索仍可用。";
    const testing::ScratchFolder scratch;
    for (const auto& c : cases) {
        Weights w = good;
        c.change(w);
        try {
            shots::makeTransNetV2(w);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const shots::ShotModelError& e) {
            // The direct call must name the tensor, while loading the same tensors from a file
            // below must give the general message without that detail.
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
        }
        const fs::path file = scratch.path / "transnetv2-bad.safetensors";
        rt::writeSafetensors(file, w, {{"network", "transnetv2"}});
        EXPECT_EQ(rt::testing::message([&] { shots::loadModel(file); }), missing) << c.what;
    }
}

}  // namespace
}  // namespace murnvale
