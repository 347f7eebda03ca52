// A naive double-precision text encoder, written with its own loops, for checking
// the kernel-based one. Weights come as a flat name -> tensor map (the weight file's
// names below "language_model."), inputs as embedded rows.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/modelruntime/EmbeddingGemma2Backbone.h"
#include "Reference.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/Module.h"
#include "murnvale/modelruntime/Tensor.h"

namespace murnvale::rt::testing {

using Matrix = std::vector<std::vector<double>>;  // rows

// Recomputes the text encoder's output step by step so that a test can compare the kernels against
// it, and builds the small configurations and random weights such a test needs. forward is the
// entry point: it derives the per-layer inputs from the raw rows, then takes the rows through each
// layer's attention, feed-forward and per-layer steps, and ends with a norm and a projection. The
// configuration and the weight map are held by reference, so both must outlive the struct. A
// comparison is meaningful only if the model was loaded with the same map.
struct TextReference {
    const EmbeddingGemma2Configuration::Text& text;
    const std::map<std::string, Tensor>& weights;
    std::string prefix;  // "" or "language_model."

    std::vector<double> vec(const std::string& name) const {
        auto f = weights.at(prefix + name).toFloats();
        return {f.begin(), f.end()};
    }
    // No bias. The weight is [out, in] in row order, so output o is the dot product of a row of x
    // with f[o * in] onwards: for a [48, 32] weight, output 40 starts at f[1280]. Rows of x must
    // hold at least in values.
    Matrix linear(const Matrix& x, const std::string& name) const {
        const Tensor& w = weights.at(prefix + name + ".weight");
        const auto f = w.toFloats();
        const std::size_t out = static_cast<std::size_t>(w.dim(0)), in = static_cast<std::size_t>(w.dim(1));
        Matrix y(x.size(), std::vector<double>(out));
        for (std::size_t r = 0; r < x.size(); ++r)
            for (std::size_t o = 0; o < out; ++o) {
                double s = 0;
                for (std::size_t i = 0; i < in; ++i) s += x[r][i] * f[o * in + i];
                y[r][o] = s;
            }
        return y;
    }
    // Divides by the root mean square, then applies the weight if there is one. eps sits inside
    // the root, so a row of zeros gives zeros instead of a division by zero. With eps 0, {3, 4}
    // has mean square 12.5 and becomes about {0.849, 1.131}.
    static std::vector<double> rms(const std::vector<double>& x, const std::vector<double>* w, double eps) {
        double ss = 0;
        for (double v : x) ss += v * v;
        const double r = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
        std::vector<double> y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * (w ? (*w)[i] : 1.0);
        return y;
    }
    Matrix norm(const Matrix& x, const std::string& name) const {
        const auto w = vec(name + ".weight");
        Matrix y;
        for (const auto& row : x) y.push_back(rms(row, &w, text.epsilon));
        return y;
    }
    // The tanh approximation, fixed here whatever text.activation says; gelu(1) is about 0.8412.
    static double gelu(double z) { return 0.5 * z * (1 + std::tanh(std::sqrt(2 / M_PI) * (z + 0.044715 * z * z * z))); }
    static Matrix add(Matrix a, const Matrix& b) {
        for (std::size_t r = 0; r < a.size(); ++r)
            for (std::size_t c = 0; c < a[r].size(); ++c) a[r][c] += b[r][c];
        return a;
    }

    // One head's rows [L][d] rotated (rotate-half, positions 0 .. L-1).
    static void rotate(Matrix& x, double theta) {
        const std::size_t d = x.empty() ? 0 : x[0].size(), half = d / 2;
        for (std::size_t p = 0; p < x.size(); ++p) {
            // A separate row, because column i + half still needs the old value of column i.
            std::vector<double> out(d);
            for (std::size_t i = 0; i < d; ++i) {
                // Columns i and i + half form a pair and share one angle, so d must be even. With
                // d = 8 and theta 10000, columns 1 and 5 both turn by p / 10.
                const std::size_t k = i % half;
                const double a = static_cast<double>(p) / std::pow(theta, static_cast<double>(k) * 2.0 / static_cast<double>(d));
                const double rot = i < half ? -x[p][i + half] : x[p][i - half];
                out[i] = x[p][i] * std::cos(a) + rot * std::sin(a);
            }
            x[p] = out;
        }
    }

    // One sequence [L][D]; allowed(i, j) says whether query i may see key j.
    Matrix attention(const Matrix& x, std::int64_t layer, const std::function<bool(std::size_t, std::size_t)>& allowed) const {
        const std::string p = "layers." + std::to_string(layer) + ".self_attn.";
        const auto ov = text.layerOverride(layer);
        const std::size_t h = static_cast<std::size_t>(text.attentionHeads);
        // An override replaces the key/value head count and the head width; the number of query
        // heads stays the same.
        const std::size_t g = static_cast<std::size_t>(ov ? ov->keyValueHeads : text.keyValueHeads);
        const std::size_t d = static_cast<std::size_t>(ov ? ov->headDim : text.headDim);
        const double theta = text.rope.at(text.layerTypes[static_cast<std::size_t>(layer)]).theta;
        const std::size_t L = x.size();
        const Matrix q = linear(x, p + "q_proj"), k = linear(x, p + "k_proj"), v = linear(x, p + "v_proj");
        const auto qn = vec(p + "q_norm.weight"), kn = vec(p + "k_norm.weight");
        // Cuts columns hd * d to (hd + 1) * d - 1 out of each row and normalizes them alone. The
        // weight has d entries, shared by all heads.
        auto head = [&](const Matrix& m, std::size_t hd, const std::vector<double>* w) {
            Matrix r(L);
            for (std::size_t t = 0; t < L; ++t)
                r[t] = rms(std::vector<double>(m[t].begin() + hd * d, m[t].begin() + (hd + 1) * d), w, text.epsilon);
            return r;
        };
        Matrix out(L, std::vector<double>(h * d, 0));
        for (std::size_t hd = 0; hd < h; ++hd) {
            // Neighbouring query heads share a key/value head, so h must be a multiple of g. With
            // h = 4 and g = 2, heads 0 and 1 use 0, heads 2 and 3 use 1; with g = 1 all use 0.
            const std::size_t kv = hd / (h / g);
            Matrix qh = head(q, hd, &qn), kh = head(k, kv, &kn), vh = head(v, kv, nullptr);
            // Rotation comes after the norm: it mixes columns that carry different norm weights,
            // so swapping the two would change the scores. Values are not rotated.
            rotate(qh, theta);
            rotate(kh, theta);
            for (std::size_t i = 0; i < L; ++i) {
                std::vector<double> s(L, -INFINITY);
                double mx = -INFINITY;
                for (std::size_t j = 0; j < L; ++j) {
                    if (!allowed(i, j)) continue;
                    double dot = 0;
                    for (std::size_t c = 0; c < d; ++c) dot += qh[i][c] * kh[j][c];
                    // The score is the plain dot product, with no division by the root of d.
                    s[j] = dot;
                    mx = std::max(mx, dot);
                }
                // A query that may see no key keeps its row of zeros; going on would divide 0 by
                // 0.
                if (mx == -INFINITY) continue;
                double z = 0;
                // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows
                // and z is at least 1. Scores {2, 0} give 1 and 0.135, hence shares of about 0.88
                // and 0.12. Hidden keys count as 0.
                for (auto& e : s) z += (e = e == -INFINITY ? 0 : std::exp(e - mx));
                for (std::size_t j = 0; j < L; ++j)
                    for (std::size_t c = 0; c < d; ++c) out[i][hd * d + c] += s[j] / z * vh[j][c];
            }
        }
        return linear(out, p + "o_proj");
    }

    // inputs [L][D], optional key mask -> [L][E].
    Matrix forward(const Matrix& inputs, const std::optional<std::vector<bool>>& keys = std::nullopt) const {
        const std::size_t L = inputs.size(), N = static_cast<std::size_t>(text.hiddenLayers),
                          P = static_cast<std::size_t>(text.perLayerInputSize);
        Matrix ple = linear(inputs, "ple.per_layer_model_projection");
        const auto pn = vec("ple.per_layer_projection_norm.weight");
        // The norm that follows cancels this factor except against epsilon: with hiddenSize 32 it
        // acts like 32 times the epsilon on unscaled values.
        const double scale = 1.0 / std::sqrt(static_cast<double>(text.hiddenSize));
        std::vector<Matrix> perLayer(N, Matrix(L));
        for (std::size_t t = 0; t < L; ++t)
            for (std::size_t n = 0; n < N; ++n) {
                // Layer n owns columns n * P to (n + 1) * P - 1, so with P = 8 layer 5 reads 40 to
                // 47.
                std::vector<double> s(ple[t].begin() + n * P, ple[t].begin() + (n + 1) * P);
                for (auto& e : s) e *= scale;
                perLayer[n][t] = rms(s, &pn, text.epsilon);
            }
        Matrix x = inputs;
        for (std::size_t n = 0; n < N; ++n) {
            const bool local = text.layerTypes[n] == "sliding_attention";
            const auto W = static_cast<std::size_t>(text.slidingWindow);
            // The mask hides keys only; a masked position still gets an output row. The window is
            // inclusive on both sides: with W = 4, query 6 sees keys 2 to 10. The larger index
            // comes first because an unsigned difference would wrap.
            auto allowed = [&](std::size_t i, std::size_t j) {
                if (keys && !(*keys)[j]) return false;
                return !local || (i > j ? i - j : j - i) <= W;
            };
            const std::string p = "layers." + std::to_string(n) + ".";
            // Each sublayer is normalized before and after, and the residual is added last,
            // unnormalized.
            Matrix h = add(x, norm(attention(norm(x, p + "input_layernorm"), static_cast<std::int64_t>(n), allowed),
                                   p + "post_attention_layernorm"));
            Matrix f = norm(h, p + "pre_feedforward_layernorm");
            Matrix gate = linear(f, p + "mlp.gate_proj"), up = linear(f, p + "mlp.up_proj");
            for (std::size_t t = 0; t < L; ++t)
                for (std::size_t c = 0; c < gate[t].size(); ++c) gate[t][c] = gelu(gate[t][c]) * up[t][c];
            h = add(h, norm(linear(gate, p + "mlp.down_proj"), p + "post_feedforward_layernorm"));
            // The gate is read from h after the feed-forward step, and the layer's own slice of
            // the per-layer input takes the place of the up projection.
            Matrix pg = linear(h, p + "ple_block.per_layer_input_gate");
            for (std::size_t t = 0; t < L; ++t)
                for (std::size_t c = 0; c < P; ++c) pg[t][c] = gelu(pg[t][c]) * perLayer[n][t][c];
            h = add(h, norm(linear(pg, p + "ple_block.per_layer_projection"), p + "ple_block.post_per_layer_input_norm"));
            // Scales the residual too, so a scalar of 0 wipes out the layer's input along with its
            // changes.
            const double s = vec(p + "layer_scalar")[0];
            for (auto& row : h)
                for (auto& e : row) e *= s;
            x = h;
        }
        return linear(norm(x, "norm"), "embedding_projection");
    }
};

// Width 32, six layers with layer 5 global, window 4.
inline EmbeddingGemma2Configuration::Text tinyText(std::int64_t layers = 6, std::int64_t globalEvery = 6) {
    EmbeddingGemma2Configuration::Text t;
    t.modelType = "embedding_gemma2_text";
    t.hiddenSize = 32;
    t.intermediateSize = 64;
    t.hiddenLayers = layers;
    t.attentionHeads = 4;
    t.keyValueHeads = 2;
    t.headDim = 8;
    t.vocabularySize = 64;
    t.perLayerInputSize = 8;
    t.embeddingDimension = 24;
    t.slidingWindow = 4;
    t.epsilon = 1e-6f;
    t.activation = "gelu_pytorch_tanh";
    for (std::int64_t i = 0; i < layers; ++i) {
        // With the defaults only layer 5 is global. A globalEvery above the layer count makes
        // every layer local.
        const bool global = i % globalEvery == globalEvery - 1;
        t.layerTypes.push_back(global ? "full_attention" : "sliding_attention");
        // Keys are two digits, "05" for layer 5. Head width 16 with one key/value head gives
        // queries 4 * 16 = 64 wide and keys 16, against 32 and 16 in a local layer.
        if (global) t.layerOverrides[fmt::format("{:02d}", i)] = {16, 1};
    }
    // Both entries are set even when no layer is global, so a caller can change layerTypes
    // afterwards and theta is still found.
    t.rope["sliding_attention"] = {10000.0f, "default"};
    t.rope["full_attention"] = {1000000.0f, "default"};
    return t;
}

// Vision width 32, 2 blocks, head 16, position tables of 64, patch 16.
inline Gemma4VisionConfiguration tinyVision() {
    Gemma4VisionConfiguration c;
    c.hiddenLayers = 2;
    c.hiddenSize = 32;
    c.intermediateSize = 64;
    c.attentionHeads = 2;
    c.keyValueHeads = 2;
    c.headDim = 16;
    c.patchSize = 16;
    c.positionEmbeddingSize = 64;
    c.poolingKernelSize = 3;
    return c;
}

// Matches anywhere in the path, so "input_layernorm.weight" and "q_norm.weight" both count.
inline bool isNorm(const std::string& path) { return path.find("norm.weight") != std::string::npos; }

// Random weights for every parameter: norms and scalars near one, matrices scaled
// by their input width so activations stay of order one.
inline std::map<std::string, Tensor> randomWeights(Module& m, DType type, unsigned seed) {
    std::map<std::string, Tensor> out;
    for (const auto& [path, shape] : m.parameterShapes()) {
        if (shape.size() == 2 && shape[0] > 4096) {
            // A full-size token table: the first 64 rows random, the rest a cheap
            // pattern in [-0.5, 0.5] so every id still has a distinct, non-zero row.
            Tensor t = Tensor::empty(DType::BF16, shape);
            auto* p = t.data<std::uint16_t>();
            // The 64-bit cast keeps the product from overflowing. Index 0 gives -0.5, index 1
            // gives 0.978 - 0.5 = 0.478 before rounding.
            for (std::int64_t i = 0; i < t.numel(); ++i)
                p[i] = floatToBf16(static_cast<float>((static_cast<std::uint64_t>(i) * 2654435761u) % 1001) / 1000.0f - 0.5f);
            // Must precede the byte copy below, which needs both tensors to have the same element
            // type. Rows are contiguous, so the copy lands on the first 64.
            t = t.astype(type);
            const Tensor head = randomTensor({64, shape[1]}, type, seed++);
            std::memcpy(t.raw(), head.raw(), head.nbytes());
            out[path] = t;
            continue;
        }
        const bool ones = isNorm(path) || path.ends_with("layer_scalar");
        // For a matrix with 32 inputs b is about 0.265. Norms and scalars use 0.5 and are then
        // shifted by 1, which keeps them between 0.5 and 1.5 and away from zero.
        const float b = ones ? 0.5f : 1.5f / std::sqrt(static_cast<float>(shape.back()));
        Tensor t = randomTensor(shape, DType::F32, seed++, -b, b);
        if (ones) t = add(t, 1.0);
        // Converted last, so the shift is done in F32 and the map holds the rounded values that
        // model and reference both read.
        out[path] = t.astype(type);
    }
    return out;
}

}  // namespace murnvale::rt::testing
