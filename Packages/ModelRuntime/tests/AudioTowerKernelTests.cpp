// The audio tower's fused kernels: each seam against the chain of kernels it
// replaces (bit for bit), the activations between products against that chain
// (their exp is the vector one), and the block-local attention against a
// naive double-precision reference written over blocks and a context mask.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "AudioTowerKernels.h"
#include "Reference.h"
#include "murnvale/modelruntime/Kernels.h"

namespace murnvale::rt {
namespace {

using audio::Clamp;
using testing::randomTensor;

Tensor clampBy(const Tensor& x, Clamp c) { return minimum(maximum(x, Tensor::scalar(c.lo)), Tensor::scalar(c.hi)); }

void expectSameBits(const Tensor& got, const Tensor& want, const std::string& what) {
    ASSERT_EQ(got.shape(), want.shape()) << what;
    ASSERT_EQ(got.dtype(), DType::F32) << what;
    const Tensor w = want.astype(DType::F32).contiguous();
    EXPECT_EQ(std::memcmp(got.raw(), w.raw(), got.nbytes()), 0) << what;
}

// Rows with a few values far outside the clamps and the +-1e10 clip, and a NaN
// where the comparison is of bits.
Tensor wideRows(const Shape& shape, unsigned seed, bool nan = true) {
    Tensor t = randomTensor(shape, DType::F32, seed, -3, 3);
    float* p = t.data<float>();
    p[1] = 4e10f;
    p[t.numel() / 2] = -7e10f;
    if (nan) p[t.numel() - 2] = std::numeric_limits<float>::quiet_NaN();
    return t;
}

TEST(AudioTowerKernels, SeamsGiveTheBitsOfTheKernelsTheyJoin) {
    const Shape shape{1, 37, 48};
    const Tensor residual = randomTensor(shape, DType::F32, 1, -2, 2), product = wideRows(shape, 2);
    const Tensor n1 = randomTensor({48}, DType::F32, 3, 0.5f, 1.5f), n2 = randomTensor({48}, DType::F32, 4, 0.5f, 1.5f),
                 n3 = randomTensor({48}, DType::F32, 5, 0.5f, 1.5f);
    const Clamp loose{-1e30f, 1e30f}, biting{-0.7f, 0.4f}, other{-0.2f, 1.1f};
    struct Case {
        const char* what;
        bool product, productNorm;
        float scale;
        bool finalNorm, clipNext;
        std::vector<Clamp> inputs;
    };
    const Case cases[] = {
        {"the start: a norm and one input", false, false, 1, false, true, {biting}},
        {"a feed-forward's end: norm, half, three inputs", true, true, 0.5f, false, true, {biting, other, loose}},
        {"the attention's end: norm, inputs without the clip", true, true, 1, false, false, {other}},
        {"the light convolution's end: the product added as it is", true, false, 1, false, true, {biting}},
        {"the layer's end: half and the output norm, then the next layer's input", true, true, 0.5f, true, true, {other}},
        {"the last layer's end: no inputs", true, true, 0.5f, true, true, {}},
    };
    for (const auto& c : cases) {
        audio::Seam s;
        if (c.product) s.product = product;
        s.productClamp = biting;
        if (c.productNorm) s.productNorm = n1;
        s.scale = c.scale;
        if (c.finalNorm) s.finalNorm = n2;
        s.clipNext = c.clipNext;
        if (!c.inputs.empty()) s.nextNorm = n3;
        s.nextInputs = c.inputs;
        const auto got = audio::seam(residual, s);

        // The same join as the tower wrote it, kernel by kernel.
        Tensor sum = residual;
        if (c.product) {
            Tensor v = clampBy(product, biting);
            if (c.productNorm) v = rmsNorm(clip(v, -1e10, 1e10), n1, 1e-6f);
            if (c.scale != 1) v = mul(v, static_cast<double>(c.scale));
            sum = add(residual, v);
        }
        if (c.finalNorm) sum = rmsNorm(clip(sum, -1e10, 1e10), n2, 1e-6f);
        expectSameBits(got.out, sum, std::string(c.what) + ": the running value");
        ASSERT_EQ(got.inputs.size(), c.inputs.size()) << c.what;
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            const Tensor normed = rmsNorm(c.clipNext ? clip(sum, -1e10, 1e10) : sum, n3, 1e-6f);
            expectSameBits(got.inputs[i], clampBy(normed, c.inputs[i]), std::string(c.what) + ": input " + std::to_string(i));
        }
    }
}

TEST(AudioTowerKernels, NormsAndActivationsMatchTheKernelsTheyJoin) {
    const Clamp out{-0.8f, 0.9f}, in{-0.1f, 0.5f};
    // The subsampling's norm and activation, over 128 and 32 channels.
    for (const Shape& shape : {Shape{1, 5, 7, 128}, Shape{1, 9, 4, 32}}) {
        const Tensor x = wideRows(shape, 6), w = randomTensor({shape.back()}, DType::F32, 11, 0.5f, 1.5f);
        expectSameBits(audio::layerNormRelu(x, w, 1e-6f), relu(layerNorm(x, w, 1e-6f)), "layer norm and relu, " + shapeString(shape));
    }
    // The feed-forward's activation between its products.
    for (const Shape& shape : {Shape{1, 1, 16}, Shape{1, 37, 200}}) {
        const Tensor p = wideRows(shape, 7, false);
        audio::ProductEnd between;
        between.clamp = out;
        between.silu = true;
        between.next = in;
        testing::expectClose(audio::ended(p, between), testing::values(clampBy(silu(clampBy(p, out)), in)), DType::F32,
                             "silu between, " + shapeString(shape));
    }
    // The light convolution: frames shorter and longer than the kernel, kernels of 1 and 5 taps.
    // Several sequences one after another each convolve alone.
    struct Case {
        std::int64_t T, C, K;
        std::vector<std::int64_t> lengths;
    };
    for (const Case& c : {Case{1, 8, 5, {}}, Case{3, 8, 5, {}}, Case{40, 24, 5, {}}, Case{9, 16, 1, {}}, Case{12, 8, 5, {3, 2, 7}}}) {
        const std::string what = "light convolution, T " + std::to_string(c.T) + ", C " + std::to_string(c.C) + ", K " + std::to_string(c.K) +
                                 ", " + std::to_string(c.lengths.size()) + " sequences";
        const Tensor p = wideRows({1, c.T, 2 * c.C}, 8, false);
        const Tensor kernel = randomTensor({c.C, c.K}, DType::F32, 9), norm = randomTensor({c.C}, DType::F32, 10, 0.5f, 1.5f);
        std::vector<Tensor> parts;
        std::int64_t at = 0;
        for (const std::int64_t n : c.lengths.empty() ? std::vector<std::int64_t>{c.T} : c.lengths) {
            const Tensor h = clampBy(p.slice(1, at, at + n), out);
            Tensor g = mul(h.slice(-1, 0, c.C), sigmoid(h.slice(-1, c.C, 2 * c.C)));
            g = depthwiseConv1d(pad(g, 1, c.K - 1, 0), kernel.reshape({c.C, c.K, 1}));
            parts.push_back(clampBy(silu(rmsNorm(clip(g, -1e10, 1e10), norm, 1e-6f)), in));
            at += n;
        }
        testing::expectClose(audio::lightConvBetween(p, out, kernel, norm, 1e-6f, in, c.lengths), testing::values(concat(parts, 1)),
                             DType::F32, what);
    }
}

// The frame product against a naive double product of the bf16 weights over
// a table of shapes: every tile-row remainder, panels short of 32 outputs,
// odd depths and depths past one pass; its bias, clamp and activation at the
// end; and its bits against linear() (many rows), against each row alone,
// against the activation after a clamping product and against ended() on its sums.
TEST(AudioTowerKernels, ProductMatchesANaiveProductOverTileAndDepthTails) {
    struct Case {
        std::int64_t M, K, N;
    };
    const Case cases[] = {
        {1, 64, 32},     {11, 64, 17},  {12, 7, 32},     {13, 130, 64},  {25, 511, 33},  {49, 512, 1},
        {60, 1030, 96},  {73, 513, 48}, {150, 256, 100}, {24, 2, 31},    {37, 1, 5},
    };
    const Clamp biting{-0.6f, 0.5f}, next{-0.2f, 0.3f};
    for (const auto& c : cases) {
        const std::string what = "M " + std::to_string(c.M) + ", K " + std::to_string(c.K) + ", N " + std::to_string(c.N);
        const Tensor x = randomTensor({1, c.M, c.K}, DType::F32, 31, -2, 2), w = randomTensor({c.N, c.K}, DType::BF16, 32);
        const Tensor bias = randomTensor({c.N}, DType::F32, 33);
        const audio::Matrix packed = audio::Matrix::pack(w);
        const auto X = x.toFloats(), Wf = w.toFloats(), B = bias.toFloats();
        std::vector<double> plain(static_cast<std::size_t>(c.M * c.N)), ended(plain.size());
        for (std::int64_t r = 0; r < c.M; ++r)
            for (std::int64_t n = 0; n < c.N; ++n) {
                double sum = 0;
                for (std::int64_t k = 0; k < c.K; ++k) sum += static_cast<double>(X[r * c.K + k]) * Wf[n * c.K + k];
                const auto at = static_cast<std::size_t>(r * c.N + n);
                plain[at] = sum;
            }
        const Tensor got = audio::product(x, packed);
        ASSERT_EQ(got.shape(), (Shape{1, c.M, c.N})) << what;
        testing::expectClose(got, plain, DType::F32, what);
        // The end in double over the kernel's own sums, whose rounding the clamp would magnify.
        const auto sums = got.toFloats();
        for (std::size_t at = 0; at < ended.size(); ++at) {
            const double v = std::min<double>(std::max<double>(static_cast<double>(sums[at]) + B[at % c.N], biting.lo), biting.hi);
            ended[at] = std::min<double>(std::max<double>(v / (1 + std::exp(-v)), next.lo), next.hi);
        }
        audio::ProductEnd end;
        end.bias = bias;
        end.clamp = biting;
        end.silu = true;
        end.next = next;
        const Tensor withEnd = audio::product(x, packed, end);
        testing::expectClose(withEnd, ended, DType::F32, what + ", with its end");

        if (c.M > 48) expectSameBits(got, linear(x, w), what + ": linear()'s bits");
        audio::ProductEnd clampOnly;
        clampOnly.bias = bias;
        clampOnly.clamp = biting;
        audio::ProductEnd activation = end;
        activation.bias.reset();
        expectSameBits(withEnd, audio::ended(audio::product(x, packed, clampOnly), activation),
                       what + ": the activation after the product's clamp");
        // The same end on the sums of another product, as the tower's stored (quantized) matrices take it.
        expectSameBits(withEnd, audio::ended(got, end), what + ": the end on the plain sums");
        // An end without a bias still runs on every tile.
        audio::ProductEnd clampAlone;
        clampAlone.clamp = biting;
        expectSameBits(audio::product(x, packed, clampAlone), audio::ended(got, clampAlone), what + ": a clamp without a bias");
        for (const std::int64_t r : {std::int64_t{0}, c.M / 2, c.M - 1}) {
            const Tensor alone = audio::product(x.slice(1, r, r + 1).contiguous(), packed);
            expectSameBits(alone, got.slice(1, r, r + 1).contiguous(), what + ": row " + std::to_string(r) + " alone");
        }
    }
}

// The first subsampling step against a naive convolution with zero padding
// and a naive layer norm and relu, in double: lengths of one to a few frames
// and bin counts odd and even, channel counts with and without a tail of 16.
TEST(AudioTowerKernels, FirstSubsamplingMatchesANaiveConvolutionAndNorm) {
    struct Case {
        std::int64_t T, F, C;
    };
    for (const Case& c : {Case{1, 1, 16}, Case{2, 5, 8}, Case{3, 128, 128}, Case{40, 9, 20}, Case{7, 64, 33}}) {
        const std::string what = "T " + std::to_string(c.T) + ", F " + std::to_string(c.F) + ", C " + std::to_string(c.C);
        const Tensor x = randomTensor({1, c.T, c.F, 1}, DType::F32, 41, -3, 1), kernel = randomTensor({c.C, 3, 3, 1}, DType::F32, 42);
        const Tensor norm = randomTensor({c.C}, DType::F32, 43, 0.5f, 1.5f);
        const auto X = x.toFloats(), K = kernel.toFloats(), N = norm.toFloats();
        const std::int64_t To = (c.T + 1) / 2, Fo = (c.F + 1) / 2;
        std::vector<double> want;
        for (std::int64_t oy = 0; oy < To; ++oy)
            for (std::int64_t ox = 0; ox < Fo; ++ox) {
                std::vector<double> v(static_cast<std::size_t>(c.C), 0.0);
                for (std::int64_t ch = 0; ch < c.C; ++ch)
                    for (std::int64_t ky = 0; ky < 3; ++ky)
                        for (std::int64_t kx = 0; kx < 3; ++kx) {
                            const std::int64_t iy = 2 * oy - 1 + ky, ix = 2 * ox - 1 + kx;
                            if (iy >= 0 && iy < c.T && ix >= 0 && ix < c.F) v[ch] += K[(ch * 3 + ky) * 3 + kx] * static_cast<double>(X[iy * c.F + ix]);
                        }
                double mean = 0, var = 0;
                for (double e : v) mean += e / static_cast<double>(c.C);
                for (double e : v) var += (e - mean) * (e - mean) / static_cast<double>(c.C);
                for (std::int64_t ch = 0; ch < c.C; ++ch) want.push_back(std::max(0.0, (v[ch] - mean) / std::sqrt(var + 1e-6) * N[ch]));
            }
        const Tensor got = audio::firstSubsampling(x, kernel, norm, 1e-6f);
        ASSERT_EQ(got.shape(), (Shape{1, To, Fo, c.C})) << what;
        testing::expectClose(got, want, DType::F32, what);
    }
}

// The attention as the tower is specified: queries in blocks of B, each block
// against a context of the B frames before it and its own, query i of a block
// admitting context columns i < j <= i + B, the position logit of column j
// taken from row j - i of the keys for distances B down to 0.
std::vector<double> blockAttention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& perDim, const Tensor& rk,
                                   const audio::LocalAttention& a) {
    const std::int64_t W = q.dim(-1), T = q.numel() / W, H = a.heads, d = W / H, B = a.block;
    const auto Q = q.toFloats(), K = k.toFloats(), V = v.toFloats(), S = perDim.toFloats(), R = rk.toFloats();
    auto c = [](double x, Clamp b) { return std::min<double>(std::max<double>(x, b.lo), b.hi); };
    std::vector<double> out(static_cast<std::size_t>(T * W));
    for (std::int64_t t = 0; t < T; ++t) {
        const std::int64_t block = t / B, i = t % B;
        for (std::int64_t h = 0; h < H; ++h) {
            std::vector<double> logits(static_cast<std::size_t>(2 * B), -1e300);
            for (std::int64_t j = 0; j < 2 * B; ++j) {
                const std::int64_t frame = block * B - B + j;
                if (!(i < j && j <= i + B) || frame < 0 || frame >= T) continue;
                double content = 0, position = 0;
                for (std::int64_t e = 0; e < d; ++e) {
                    const double qe = c(Q[t * W + h * d + e], a.q) * a.qScale * S[e];
                    content += qe * c(K[frame * W + h * d + e], a.k) * a.kScale;
                    position += qe * R[((j - i) * H + h) * d + e];
                }
                logits[j] = std::tanh((content + position) / a.cap) * a.cap;
            }
            const double m = *std::max_element(logits.begin(), logits.end());
            double total = 0;
            for (double& l : logits) total += (l = l < -1e299 ? 0 : std::exp(l - m));
            for (std::int64_t e = 0; e < d; ++e) {
                double o = 0;
                for (std::int64_t j = 0; j < 2 * B; ++j)
                    if (logits[j] > 0) o += logits[j] / total * c(V[(block * B - B + j) * W + h * d + e], a.v);
                out[t * W + h * d + e] = c(o, a.postIn);
            }
        }
    }
    return out;
}

TEST(AudioTowerKernels, LocalAttentionMatchesBlocksWithAContextMask) {
    struct Case {
        std::int64_t T, heads, d, block;
        bool bitingClamps;
        std::vector<std::int64_t> lengths;  // several windows one after another
    };
    const Case cases[] = {
        {1, 1, 16, 12, false, {}},         // one frame sees only itself
        {11, 2, 16, 12, false, {}},        // less than a block
        {12, 2, 20, 12, true, {}},         // exactly a block, a width that is no multiple of 16
        {13, 3, 16, 12, false, {}},        // the second block's first query
        {40, 8, 32, 12, true, {}},         // several blocks, the last one short
        {29, 2, 48, 4, false, {}},         // small blocks
        {45, 2, 16, 12, true, {17, 1, 27}},  // windows never see each other's frames
    };
    for (const auto& c : cases) {
        const std::string what = "T " + std::to_string(c.T) + ", " + std::to_string(c.heads) + " heads of " + std::to_string(c.d) +
                                 ", block " + std::to_string(c.block);
        const std::int64_t W = c.heads * c.d;
        const Tensor q = randomTensor({1, c.T, W}, DType::F32, 21, -2, 2), k = randomTensor({1, c.T, W}, DType::F32, 22, -2, 2),
                     v = randomTensor({1, c.T, W}, DType::F32, 23, -2, 2);
        const Tensor perDim = randomTensor({c.d}, DType::F32, 24, 0.5f, 2.0f);
        const Tensor rk = randomTensor({c.block + 1, c.heads, c.d}, DType::F32, 25);
        const Clamp loose{-1e30f, 1e30f};
        audio::LocalAttention a{c.heads, c.block, loose, loose, loose, loose, 0.12751743f, 1.8946362f, 50.0f, c.lengths};
        if (c.bitingClamps) a.q = {-1.5f, 1.0f}, a.k = {-0.5f, 1.7f}, a.v = {-1.0f, 0.8f}, a.postIn = {-0.3f, 0.35f};
        const Tensor got = audio::localAttention(q, k, v, perDim, rk, a);
        std::vector<double> want;
        std::int64_t at = 0;
        for (const std::int64_t n : c.lengths.empty() ? std::vector<std::int64_t>{c.T} : c.lengths) {
            const auto part = blockAttention(q.slice(1, at, at + n), k.slice(1, at, at + n), v.slice(1, at, at + n), perDim, rk, a);
            want.insert(want.end(), part.begin(), part.end());
            at += n;
        }
        testing::expectClose(got, want, DType::F32, what + ", " + std::to_string(c.lengths.size()) + " windows");
    }
}

}  // namespace
}  // namespace murnvale::rt
