// A naive double-precision audio tower, written with its own loops from the weight
// file's tensors (file layout: convolutions [out, in, kh, kw] and [out, in, k];
// packed matrices unpacked bit by bit here), for checking the tower and the model.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "murnvale/modelruntime/Gemma4Audio.h"
#include "murnvale/modelruntime/Tensor.h"

namespace murnvale::rt::testing {

using Rows = std::vector<std::vector<double>>;

// The dense [out][in] matrix of module path `path`: the weight as stored, or the
// packed one unpacked (value j of a row is bits j*b ... j*b+b-1 of its words).
inline Rows denseMatrix(const std::map<std::string, Tensor>& w, const std::string& path) {
    const Tensor& weight = w.at(path + ".weight");
    auto scalesIt = w.find(path + ".scales");
    // Without scales, or with a weight that isn't U32, the values are taken as stored, and
    // dimensions after the first are flattened into one row.
    if (scalesIt == w.end() || weight.dtype() != DType::U32) {
        const auto f = weight.toFloats();
        const std::size_t out = static_cast<std::size_t>(weight.dim(0)), in = static_cast<std::size_t>(weight.numel() / weight.dim(0));
        Rows m(out, std::vector<double>(in));
        for (std::size_t o = 0; o < out; ++o)
            for (std::size_t i = 0; i < in; ++i) m[o][i] = f[o * in + i];
        return m;
    }
    const auto scales = scalesIt->second.toFloats(), biases = w.at(path + ".biases").toFloats();
    const std::size_t out = static_cast<std::size_t>(weight.dim(0)), words = static_cast<std::size_t>(weight.dim(1));
    // Each scale and bias pair serves 64 inputs, so the input width follows from the number of
    // groups, and the bits per value from the row's length: 16 groups and 128 words give 1024
    // inputs of 128 * 32 / 1024 = 4 bits.
    const std::size_t groups = static_cast<std::size_t>(scalesIt->second.dim(1)), in = groups * 64;
    const std::size_t bits = words * 32 / in;
    // Kept in a named tensor because p points into its data.
    const Tensor c = weight.contiguous();
    const auto* p = c.data<std::uint32_t>();
    Rows m(out, std::vector<double>(in));
    for (std::size_t o = 0; o < out; ++o)
        for (std::size_t j = 0; j < in; ++j) {
            std::uint32_t q = 0;
            for (std::size_t t = 0; t < bits; ++t) {
                // Going bit by bit handles values that straddle two words: with 3 bits, value 10
                // takes bits 30 and 31 of word 0 and bit 0 of word 1.
                const std::size_t bit = j * bits + t;
                q |= ((p[o * words + bit / 32] >> (bit % 32)) & 1u) << t;
            }
            const std::size_t g = o * groups + j / 64;
            m[o][j] = static_cast<double>(scales[g]) * q + biases[g];
        }
    return m;
}

// Multiplies by rows of W, one per output, so each row of x needs at least as many values as a row
// of W, and bias needs one value per output.
inline Rows naiveLinear(const Rows& x, const Rows& W, const std::vector<double>* bias = nullptr) {
    Rows y(x.size(), std::vector<double>(W.size()));
    for (std::size_t r = 0; r < x.size(); ++r)
        for (std::size_t o = 0; o < W.size(); ++o) {
            double s = bias ? (*bias)[o] : 0;
            for (std::size_t i = 0; i < W[o].size(); ++i) s += x[r][i] * W[o][i];
            y[r][o] = s;
        }
    return y;
}

// Recomputes the encoder in double from the tensors in w, which it holds by reference, so the map
// must outlive it. encode() is the entry point: it subsamples the mel rows, then runs each layer
// through ffw, attention, lconv and a second ffw. Those build on clipped(), norm() and linear(),
// which look up their weights by module path; a missing name makes map::at throw.
struct AudioReference {
    const std::map<std::string, Tensor>& w;
    Gemma4AudioDimensions d;
    // Rounds the position timescales in attention() to bf16; turn it off to compare with a tower
    // that keeps them in float.
    bool positionBf16 = true;

    std::vector<double> vec(const std::string& name) const {
        const auto f = w.at(name).toFloats();
        return {f.begin(), f.end()};
    }
    double scalar(const std::string& name) const { return vec(name)[0]; }
    // Unpacks the matrix anew on each call, trading speed for having no cached state. The bias is
    // added when the file has one.
    Rows linear(const Rows& x, const std::string& path) const {
        const Rows W = denseMatrix(w, path);
        if (w.count(path + ".bias")) {
            const auto b = vec(path + ".bias");
            return naiveLinear(x, W, &b);
        }
        return naiveLinear(x, W);
    }
    static double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
    // The bounds are stored beside the matrix, under name, while the weight itself sits under name
    // + ".linear". Inputs are clamped before the product and outputs after it.
    Rows clipped(Rows x, const std::string& name) const {
        const double a = scalar(name + ".input_min"), b = scalar(name + ".input_max");
        for (auto& r : x)
            for (auto& v : r) v = clamp(v, a, b);
        Rows y = linear(x, name + ".linear");
        const double c = scalar(name + ".output_min"), e = scalar(name + ".output_max");
        for (auto& r : y)
            for (auto& v : r) v = clamp(v, c, e);
        return y;
    }
    static Rows clip(Rows x) {
        for (auto& r : x)
            for (auto& v : r) v = clamp(v, -1e10, 1e10);
        return x;
    }
    // Divides each row by its root mean square without subtracting a mean, then applies the weight
    // unless name is null. The 1e-6 inside the root keeps an all-zero row at zero instead of
    // dividing by zero.
    Rows norm(const Rows& x, const std::string* name) const {
        const std::vector<double> weight = name ? vec(*name + ".weight") : std::vector<double>();
        Rows y = x;
        for (auto& r : y) {
            double ss = 0;
            for (double v : r) ss += v * v;
            const double k = 1 / std::sqrt(ss / static_cast<double>(r.size()) + 1e-6);
            for (std::size_t i = 0; i < r.size(); ++i) r[i] *= k * (name ? weight[i] : 1.0);
        }
        return y;
    }
    // Lets callers pass a temporary such as name + ".conv_norm"; a plain nullptr still picks the
    // pointer overload.
    Rows norm(const Rows& x, const std::string& name) const { return norm(x, &name); }
    static double silu(double v) { return v / (1 + std::exp(-v)); }

    // Adds half of the block's result to x as it came in, before the clip and norm.
    Rows ffw(const Rows& x, const std::string& name) const {
        Rows h = clipped(norm(clip(x), name + ".pre_layer_norm"), name + ".ffw_layer_1");
        for (auto& r : h)
            for (auto& v : r) v = silu(v);
        h = norm(clip(clipped(h, name + ".ffw_layer_2")), name + ".post_layer_norm");
        Rows y = x;
        for (std::size_t t = 0; t < y.size(); ++t)
            for (std::size_t c = 0; c < y[t].size(); ++c) y[t][c] += 0.5 * h[t][c];
        return y;
    }

    // Each frame attends to itself and at most 11 earlier ones, so no block or padding mask is
    // needed; the windows are indexed directly.
    Rows attention(const Rows& x, const std::string& name) const {
        const std::size_t T = x.size(), H = static_cast<std::size_t>(d.heads), hd = static_cast<std::size_t>(d.headDim()),
                          W = static_cast<std::size_t>(d.width), half = W / 2;
        const auto pds = vec(name + ".per_dim_scale");
        // The query scale divides by log 2 because softplus(0) = log 2, so a per_dim_scale of 0
        // leaves just 1 / sqrt(hd). The key scale is softplus(1) / log 2, about 1.8946.
        const double qs = 1 / std::sqrt(static_cast<double>(hd)) / std::log(2.0), ks = std::log(1 + std::exp(1.0)) / std::log(2.0);
        Rows q = clipped(x, name + ".q_proj"), k = clipped(x, name + ".k_proj"), v = clipped(x, name + ".v_proj");
        for (auto& r : q)
            for (std::size_t c = 0; c < W; ++c) r[c] *= qs * std::log(1 + std::exp(pds[c % hd]));
        for (auto& r : k)
            for (auto& e : r) e *= ks;
        // Relative features for distances 0 ... 12 (row d is distance d).
        const float step = static_cast<float>(-std::log(10000.0) / static_cast<double>(half - 1));
        Rows features(13, std::vector<double>(W));
        for (std::size_t dist = 0; dist < 13; ++dist)
            for (std::size_t j = 0; j < half; ++j) {
                // Computed in float before the optional bf16 rounding; the timescales fall from 1
                // at j = 0 to about 1e-4 at j = half - 1.
                float ts = std::exp(static_cast<float>(j) * step);
                if (positionBf16) ts = bf16ToFloat(floatToBf16(ts));
                const double a = static_cast<double>(dist) * ts;
                features[dist][j] = std::sin(a);
                features[dist][j + half] = std::cos(a);
            }
        const Rows rel = linear(features, name + ".relative_k_proj");
        Rows out(T, std::vector<double>(W, 0));
        for (std::size_t h = 0; h < H; ++h)
            for (std::size_t t = 0; t < T; ++t) {
                // Keys: the frame itself and the 11 before it.
                const std::size_t first = t >= 11 ? t - 11 : 0;
                std::vector<double> logits;
                double mx = -INFINITY;
                for (std::size_t s = first; s <= t; ++s) {
                    double dot = 0;
                    // Adding the relative feature to the key gives the content and position logits
                    // in one dot product.
                    for (std::size_t c = 0; c < hd; ++c) dot += q[t][h * hd + c] * (k[s][h * hd + c] + rel[t - s][h * hd + c]);
                    // Squashes the logit smoothly into -50 to 50.
                    const double l = std::tanh(dot / 50) * 50;
                    logits.push_back(l);
                    mx = std::max(mx, l);
                }
                double z = 0;
                // Replaces each logit by its exponential while summing; with the maximum
                // subtracted the largest term is 1, so nothing overflows.
                for (auto& l : logits) z += (l = std::exp(l - mx));
                for (std::size_t s = first; s <= t; ++s)
                    for (std::size_t c = 0; c < hd; ++c) out[t][h * hd + c] += logits[s - first] / z * v[s][h * hd + c];
            }
        return clipped(out, name + ".post");
    }

    Rows lconv(const Rows& x, const std::string& name) const {
        const std::size_t T = x.size(), W = static_cast<std::size_t>(d.width), K = static_cast<std::size_t>(d.convKernel);
        // linear_start gives 2W columns: the first W are values, the last W their gates, applied
        // through a sigmoid below.
        Rows g = clipped(norm(x, name + ".pre_layer_norm"), name + ".linear_start");
        Rows h(T, std::vector<double>(W));
        for (std::size_t t = 0; t < T; ++t)
            for (std::size_t c = 0; c < W; ++c) h[t][c] = g[t][c] / (1 + std::exp(-g[t][c + W]));
        const auto kernel = vec(name + ".depthwise_conv1d.weight");  // [W, 1, K]
        Rows y(T, std::vector<double>(W, 0));
        // A causal convolution per channel: the last tap meets frame t itself and taps that would
        // reach before frame 0 are skipped. With K = 5, frame 2 uses taps 2 to 4 on frames 0 to 2.
        for (std::size_t t = 0; t < T; ++t)
            for (std::size_t c = 0; c < W; ++c)
                for (std::size_t j = 0; j < K; ++j)
                    if (t + j >= K - 1) y[t][c] += kernel[c * K + j] * h[t + j - (K - 1)][c];
        y = norm(clip(y), name + ".conv_norm");
        for (auto& r : y)
            for (auto& e : r) e = silu(e);
        y = clipped(y, name + ".linear_end");
        for (std::size_t t = 0; t < T; ++t)
            for (std::size_t c = 0; c < W; ++c) y[t][c] += x[t][c];
        return y;
    }

    // mel [T][128], V valid frames -> [ceil(V / 4)][D].
    Rows encode(const Rows& mel, std::size_t V) const {
        // x[t][f][c]
        std::vector<std::vector<std::vector<double>>> x(mel.size(), std::vector<std::vector<double>>(128, std::vector<double>(1)));
        // Rows from V on are padding and are zeroed whatever they hold. V must not exceed the
        // number of rows.
        for (std::size_t t = 0; t < mel.size(); ++t)
            for (std::size_t f = 0; f < 128; ++f) x[t][f][0] = t < V ? mel[t][f] : 0.0;
        std::size_t v = V;
        for (int n = 0; n < 2; ++n) {
            const std::string layer = "audio_tower.subsample_conv_projection.layer" + std::to_string(n);
            const Tensor& kt = w.at(layer + ".conv.weight");  // [O, I, 3, 3]
            const auto kernel = kt.toFloats();
            const std::size_t O = static_cast<std::size_t>(kt.dim(0)), I = static_cast<std::size_t>(kt.dim(1));
            // The first convolution can leak sound into padding: with V = 6, output frame 3 reads
            // input frames 5 to 7 and frame 5 is valid. Unless cleared, it would reach frame 1 of
            // the second step, which is valid.
            for (std::size_t t = v; t < x.size(); ++t)
                for (auto& f : x[t])
                    for (auto& e : f) e = 0;
            const std::size_t L = x.size(), F = x[0].size(), Lo = (L + 1) / 2, Fo = (F + 1) / 2;
            const auto gamma = vec(layer + ".norm.weight");
            std::vector<std::vector<std::vector<double>>> y(Lo, std::vector<std::vector<double>>(Fo, std::vector<double>(O)));
            for (std::size_t t = 0; t < Lo; ++t)
                for (std::size_t f = 0; f < Fo; ++f) {
                    for (std::size_t o = 0; o < O; ++o) {
                        double s = 0;
                        for (std::size_t i = 0; i < I; ++i)
                            for (int kh = 0; kh < 3; ++kh)
                                for (int kw = 0; kw < 3; ++kw) {
                                    // Stride 2 with one zero of padding on each side: output t
                                    // reads inputs 2t - 1 to 2t + 1, and those outside are
                                    // skipped.
                                    const long tt = static_cast<long>(2 * t) + kh - 1, ff = static_cast<long>(2 * f) + kw - 1;
                                    if (tt < 0 || ff < 0 || tt >= static_cast<long>(L) || ff >= static_cast<long>(F)) continue;
                                    s += kernel[((o * I + i) * 3 + kh) * 3 + kw] * x[tt][ff][i];
                                }
                        y[t][f][o] = s;
                    }
                    auto& c = y[t][f];
                    // Layer norm over the channels of one time and bin, using the variance divided
                    // by O, followed by a relu.
                    double mean = 0, var = 0;
                    for (double e : c) mean += e / static_cast<double>(O);
                    for (double e : c) var += (e - mean) * (e - mean) / static_cast<double>(O);
                    for (std::size_t o = 0; o < O; ++o) c[o] = std::max(0.0, (c[o] - mean) / std::sqrt(var + 1e-6) * gamma[o]);
                }
            x = std::move(y);
            // Rounding up twice gives ceil(V / 4): 99 becomes 50, then 25.
            v = (v + 1) / 2;
        }
        Rows u(v);
        // Drops the padded frames and lays each remaining one out bin by bin, with the channels of
        // a bin side by side, the order input_proj_linear's columns expect.
        for (std::size_t t = 0; t < v; ++t)
            for (const auto& f : x[t]) u[t].insert(u[t].end(), f.begin(), f.end());
        u = linear(u, "audio_tower.subsample_conv_projection.input_proj_linear");
        for (std::int64_t i = 0; i < d.layers; ++i) {
            const std::string P = "audio_tower.layers." + std::to_string(i) + ".";
            const Rows a = ffw(u, P + "feed_forward1");
            // The attention's residual is a, the unclipped output of the first feed-forward; lconv
            // and ffw add their own residuals inside.
            Rows h = norm(clip(attention(norm(clip(a), P + "norm_pre_attn"), P + "self_attn")), P + "norm_post_attn");
            for (std::size_t t = 0; t < h.size(); ++t)
                for (std::size_t c = 0; c < h[t].size(); ++c) h[t][c] += a[t][c];
            u = norm(clip(ffw(lconv(h, P + "lconv1d"), P + "feed_forward2")), P + "norm_out");
        }
        // This norm has no weight, hence the null name; it comes between the tower's projection
        // and the embedding's.
        Rows o = norm(linear(u, "audio_tower.output_proj"), nullptr);
        return linear(o, "embed_audio.embedding_projection");
    }
};

}  // namespace murnvale::rt::testing
