// A naive double-precision vision tower over one image [3, H, W], written from the
// description of each step with its own loops. Weights by name below the tower.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "murnvale/modelruntime/Gemma4Backbone.h"
#include "murnvale/modelruntime/Tensor.h"

namespace murnvale::rt::testing {

// A naive double-precision tower over one image, written from the description of
// each step with its own loops.
inline std::vector<double> naiveTower(const Gemma4VisionConfiguration& c, const std::map<std::string, Tensor>& w, const Tensor& image) {
    using V = std::vector<double>;
    auto vec = [&](const std::string& n) { auto f = w.at(n).toFloats(); return V(f.begin(), f.end()); };
    std::map<std::string, std::vector<float>> cache;  // each matrix read once
    // Matrices are row-major [out, in], so output o reads the row starting at o * in. x must hold
    // at least in values; nothing here checks it.
    auto linear = [&](const V& x, const std::string& n) {
        const Tensor& t = w.at(n);
        auto it = cache.find(n);
        if (it == cache.end()) it = cache.emplace(n, t.toFloats()).first;
        const auto& f = it->second;
        const std::size_t out = t.dim(0), in = t.dim(1);
        V y(out, 0);
        for (std::size_t o = 0; o < out; ++o)
            for (std::size_t i = 0; i < in; ++i) y[o] += f[o * in + i] * x[i];
        return y;
    };
    // Takes x by value, so the caller's vector stays as it was. A null weight means a scale of 1.
    // With a negligible eps, {3, 4} has a mean square of 12.5, so r is about 0.283 and the result
    // about {0.85, 1.13}.
    auto rms = [&](V x, const V* weight) {
        double ss = 0;
        for (double e : x) ss += e * e;
        const double r = 1 / std::sqrt(ss / x.size() + c.rmsNormEps);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] *= r * (weight ? (*weight)[i] : 1);
        return x;
    };
    auto gelu = [](double z) { return 0.5 * z * (1 + std::tanh(std::sqrt(2 / M_PI) * (z + 0.044715 * z * z * z))); };
    // Integer division drops pixels that do not fill a patch. A 12 x 18 image with p = 2 gives pH
    // = 6, pW = 9 and N = 54.
    const std::size_t p = c.patchSize, H = image.dim(1), W = image.dim(2), pH = H / p, pW = W / p, N = pH * pW, D = c.hiddenSize;
    // Half of each head turns by column and half by row, and rotate splits each chunk in two
    // again, so headDim must be a multiple of 4.
    const std::size_t h = c.attentionHeads, d = c.headDim, chunk = d / 2;
    const auto px = image.toFloats();
    const auto table = w.at("patch_embedder.position_embedding_table").toFloats();
    std::vector<V> x(N);
    std::vector<std::pair<std::size_t, std::size_t>> pos(N);  // (column, row)
    for (std::size_t r = 0; r < pH; ++r)
        for (std::size_t col = 0; col < pW; ++col) {
            // The image is planar but a patch's features run row, column, then channel, the order
            // the projection's columns expect. With p = 2, H = 12 and W = 18, patch row 1, column
            // 2, i = 0, j = 1, ch = 1 reads (12 + 2) * 18 + 5 = 257. Values in 0...1 become
            // -1...1.
            V feat;
            for (std::size_t i = 0; i < p; ++i)
                for (std::size_t j = 0; j < p; ++j)
                    for (std::size_t ch = 0; ch < 3; ++ch) feat.push_back(2 * (px[(ch * H + r * p + i) * W + col * p + j] - 0.5));
            V e = linear(feat, "patch_embedder.input_proj.weight");
            // The table holds positionEmbeddingSize rows for columns, then as many for rows. A
            // column index past that size would read from the second block.
            for (std::size_t k = 0; k < D; ++k) e[k] += table[col * D + k] + table[(c.positionEmbeddingSize + r) * D + k];
            x[r * pW + col] = e;
            pos[r * pW + col] = {col, r};
        }
    auto rotate = [&](V v, std::size_t n) {  // one head, chunk 0 by column, chunk 1 by row
        V out(d);
        for (std::size_t part = 0; part < 2; ++part) {
            const double position = part == 0 ? pos[n].first : pos[n].second;
            for (std::size_t i = 0; i < chunk; ++i) {
                // Elements i and i + chunk / 2 form a pair and must share one angle. With chunk =
                // 8, i = 1 and i = 5 both get j = 1, so the angle is position / 100^(2/8), about
                // position / 3.16.
                const std::size_t j = i % (chunk / 2);
                const double a = position / std::pow(100.0, 2.0 * j / chunk);
                // The partner in the pair, negated for the lower half: lower becomes lower * cos -
                // upper * sin, upper becomes upper * cos + lower * sin. Position 0 leaves the
                // chunk unchanged.
                const double rot = i < chunk / 2 ? -v[part * chunk + i + chunk / 2] : v[part * chunk + i - chunk / 2];
                out[part * chunk + i] = v[part * chunk + i] * std::cos(a) + rot * std::sin(a);
            }
        }
        return out;
    };
    for (std::int64_t layer = 0; layer < c.hiddenLayers; ++layer) {
        const std::string b = "encoder.layers." + std::to_string(layer) + ".";
        const V in = vec(b + "input_layernorm.weight"), qn = vec(b + "self_attn.q_norm.weight"), kn = vec(b + "self_attn.k_norm.weight");
        std::vector<std::vector<V>> q(N), k(N), v(N);
        for (std::size_t n = 0; n < N; ++n) {
            const V y = rms(x[n], &in);
            const V qa = linear(y, b + "self_attn.q_proj.linear.weight"), ka = linear(y, b + "self_attn.k_proj.linear.weight"),
                    va = linear(y, b + "self_attn.v_proj.linear.weight");
            // Keys and values are cut into h heads as well, so this reference holds only where
            // keyValueHeads equals attentionHeads.
            for (std::size_t hd = 0; hd < h; ++hd) {
                // The norm comes before the turn because its weights belong to fixed elements,
                // which the turn mixes. Values get neither weights nor a turn.
                q[n].push_back(rotate(rms(V(qa.begin() + hd * d, qa.begin() + (hd + 1) * d), &qn), n));
                k[n].push_back(rotate(rms(V(ka.begin() + hd * d, ka.begin() + (hd + 1) * d), &kn), n));
                v[n].push_back(rms(V(va.begin() + hd * d, va.begin() + (hd + 1) * d), nullptr));
            }
        }
        const V post = vec(b + "post_attention_layernorm.weight"), pre = vec(b + "pre_feedforward_layernorm.weight"),
                postF = vec(b + "post_feedforward_layernorm.weight");
        std::vector<V> next(N);
        for (std::size_t n = 0; n < N; ++n) {
            V o(h * d, 0);
            for (std::size_t hd = 0; hd < h; ++hd) {
                // Scores are not divided by sqrt(d). Subtracting the largest before exp keeps
                // every term at most 1 and z at least 1: scores 1000 and 998 become 1 and 0.135,
                // giving weights of about 0.88 and 0.12 without overflow.
                V s(N);
                double mx = -1e300, z = 0;
                for (std::size_t m = 0; m < N; ++m) {
                    s[m] = 0;
                    for (std::size_t i = 0; i < d; ++i) s[m] += q[n][hd][i] * k[m][hd][i];
                    mx = std::max(mx, s[m]);
                }
                for (auto& e : s) z += (e = std::exp(e - mx));
                for (std::size_t m = 0; m < N; ++m)
                    for (std::size_t i = 0; i < d; ++i) o[hd * d + i] += s[m] / z * v[m][hd][i];
            }
            // Both branches are normed again before they are added, and the feed-forward reads the
            // sum that already holds the attention.
            V hs = x[n];
            const V a = rms(linear(o, b + "self_attn.o_proj.linear.weight"), &post);
            for (std::size_t i = 0; i < D; ++i) hs[i] += a[i];
            const V f = rms(hs, &pre);
            V g = linear(f, b + "mlp.gate_proj.linear.weight");
            const V u = linear(f, b + "mlp.up_proj.linear.weight");
            for (std::size_t i = 0; i < g.size(); ++i) g[i] = gelu(g[i]) * u[i];
            const V m = rms(linear(g, b + "mlp.down_proj.linear.weight"), &postF);
            for (std::size_t i = 0; i < D; ++i) hs[i] += m[i];
            next[n] = hs;
        }
        x = next;
    }
    const std::size_t kk = c.poolingKernelSize, L = std::max<std::size_t>(1, N / (kk * kk));
    // The kernel is worked out again from N / L, so a grid smaller than the kernel still fills one
    // cell: 2 x 2 patches with kernel 3 give L = 1 and k2 = 2.
    const std::size_t k2 = std::max<std::size_t>(1, std::size_t(std::sqrt(double(N / L)))), stride = std::max<std::size_t>(1, pW / k2);
    V out(L * D, 0);
    for (std::size_t n = 0; n < N; ++n) {
        // Cells are numbered row by row. For 6 x 9 patches, k2 = 3 and stride = 3, so column 8,
        // row 5 falls in cell 2 + 3 * 1 = 5, the last of 6. Patches whose cell reaches L are left
        // out.
        const std::size_t cell = pos[n].first / k2 + stride * (pos[n].second / k2);
        if (cell < L)
            for (std::size_t i = 0; i < D; ++i) out[cell * D + i] += x[n][i] / double(k2 * k2) * std::sqrt(double(D));
    }
    return out;
}


}  // namespace murnvale::rt::testing
