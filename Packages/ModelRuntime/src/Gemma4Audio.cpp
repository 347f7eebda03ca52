// The audio tower: creation checks over the tensor map, and the conformer itself
// (subsampling convolutions, twelve blocks of feed-forward, chunked local attention
// with relative positions, light convolution, feed-forward, and the projections).
#include "murnvale/modelruntime/Gemma4Audio.h"

#include "AudioTowerKernels.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <numbers>

#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/PausePoint.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

using rt::DType;
using rt::Shape;
using rt::Tensor;

namespace {
// Fixed here rather than read from the dimensions: encodeBatch hands it to localAttention, and
// positionKeys builds one key row for each of its kDistances values, so the two constants belong
// together (13 is 12 + 1).
constexpr std::int64_t kBlock = 12;      // query frames per block
constexpr std::int64_t kDistances = 13;  // 12 down to 0
constexpr double kClip = 1e10;
constexpr float kEps = 1e-6f;
constexpr float kLogitCap = 50.0f;
// The same number is softplus(1) / softplus(0), since softplus(0) is ln 2.
constexpr float kKeyScale = 1.8946362f;  // ln(1 + e) / ln 2

// Each name stands for a weight vector of length width in every layer. encodeBatch spells the same
// names out again, so a rename has to be made in both places or the lookup throws.
const char* const kNorms[] = {"norm_pre_attn",
                              "norm_post_attn",
                              "norm_out",
                              "lconv1d.pre_layer_norm",
                              "lconv1d.conv_norm",
                              "feed_forward1.pre_layer_norm",
                              "feed_forward1.post_layer_norm",
                              "feed_forward2.pre_layer_norm",
                              "feed_forward2.post_layer_norm"};

std::string layerPrefix(std::int64_t i) { return "audio_tower.layers." + std::to_string(i) + "."; }

// The ten clipped linear modules of a layer with their [out, in].
std::vector<std::pair<std::string, Shape>> clippedModules(const Gemma4AudioDimensions& d) {
    // Both shape maps are built from this list, so the constructor's checks follow any change made
    // here. linear_start yields 2 * W while linear_end takes W, so the light convolution between
    // them has to halve the width.
    const std::int64_t W = d.width, F = d.ffwWidth();
    return {{"feed_forward1.ffw_layer_1", {F, W}}, {"feed_forward1.ffw_layer_2", {W, F}}, {"feed_forward2.ffw_layer_1", {F, W}},
            {"feed_forward2.ffw_layer_2", {W, F}}, {"lconv1d.linear_start", {2 * W, W}},  {"lconv1d.linear_end", {W, W}},
            {"self_attn.q_proj", {W, W}},          {"self_attn.k_proj", {W, W}},          {"self_attn.v_proj", {W, W}},
            {"self_attn.post", {W, W}}};
}

// The attention's scale on queries: head^(-1/2) / ln 2, 0.12751743 at head 128.
float queryScale(std::int64_t headDim) {
    // The usual head width takes the constant as written, and other widths are worked out in
    // double and narrowed once at the end. Head 64, for example, gives 0.125 / 0.693147, about
    // 0.18034.
    if (headDim == 128) return 0.12751743f;
    return static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDim)) / std::numbers::ln2);
}

}  // namespace

Gemma4AudioDimensions Gemma4AudioDimensions::fromJson(const json::ObjectReader& in) {
    // A key absent from the JSON leaves the member's default in place, because each value_or falls
    // back to the value d already holds.
    Gemma4AudioDimensions d;
    d.width = in.optional<std::int64_t>("hidden_size").value_or(d.width);
    d.layers = in.optional<std::int64_t>("num_hidden_layers").value_or(d.layers);
    d.heads = in.optional<std::int64_t>("num_attention_heads").value_or(d.heads);
    d.outputWidth = in.optional<std::int64_t>("output_proj_dims").value_or(d.outputWidth);
    d.chunkSize = in.optional<std::int64_t>("attention_chunk_size").value_or(d.chunkSize);
    d.contextLeft = in.optional<std::int64_t>("attention_context_left").value_or(d.contextLeft);
    d.contextRight = in.optional<std::int64_t>("attention_context_right").value_or(d.contextRight);
    d.convKernel = in.optional<std::int64_t>("conv_kernel_size").value_or(d.convKernel);
    return d;
}

// Writes the same eight keys that fromJson reads, so saved dimensions come back unchanged even if
// the defaults move later.
void Gemma4AudioDimensions::toJson(json::ObjectWriter& out) const {
    out.required("hidden_size", width);
    out.required("num_hidden_layers", layers);
    out.required("num_attention_heads", heads);
    out.required("attention_chunk_size", chunkSize);
    out.required("attention_context_left", contextLeft);
    out.required("attention_context_right", contextRight);
    out.required("conv_kernel_size", convKernel);
    out.required("output_proj_dims", outputWidth);
}

// Keys are module paths without ".weight", as in the quantization map, and the shapes are the
// unpacked [out, in]. There are 3 entries plus 11 per layer, so 135 for twelve layers.
std::map<std::string, Shape> Gemma4Audio::quantizableMatrixShapes(std::int64_t D, const Gemma4AudioDimensions& d) {
    const std::int64_t W = d.width, O = d.outputWidth;
    std::map<std::string, Shape> out{{"audio_tower.subsample_conv_projection.input_proj_linear", {W, W}},
                                     {"audio_tower.output_proj", {O, W}},
                                     {"embed_audio.embedding_projection", {D, O}}};
    for (std::int64_t i = 0; i < d.layers; ++i) {
        const std::string P = layerPrefix(i);
        // The matrix sits under ".linear", while the four clamp bounds hang on the module itself.
        // relative_k_proj has neither the extra level nor bounds.
        for (const auto& [m, shape] : clippedModules(d)) out[P + m + ".linear"] = shape;
        out[P + "self_attn.relative_k_proj"] = {W, W};
    }
    return out;
}

// Names every tensor the tower needs when nothing is quantized: 8 plus 62 per layer, so 752 for
// twelve layers. The constructor starts from this map and rewrites the entries of quantized
// modules.
std::map<std::string, Shape> Gemma4Audio::denseShapes(std::int64_t D, const Gemma4AudioDimensions& d) {
    const std::int64_t W = d.width, O = d.outputWidth, C0 = d.firstChannels(), C1 = d.secondChannels();
    const std::string S = "audio_tower.subsample_conv_projection.";
    // Convolution weights are [out channels, height, width, in channels], matching the
    // channels-last input that subsampled builds.
    std::map<std::string, Shape> e{{S + "layer0.conv.weight", {C0, 3, 3, 1}},
                                   {S + "layer0.norm.weight", {C0}},
                                   {S + "layer1.conv.weight", {C1, 3, 3, C0}},
                                   {S + "layer1.norm.weight", {C1}},
                                   {S + "input_proj_linear.weight", {W, W}},
                                   {"audio_tower.output_proj.weight", {O, W}},
                                   {"audio_tower.output_proj.bias", {O}},
                                   {"embed_audio.embedding_projection.weight", {D, O}}};
    for (std::int64_t i = 0; i < d.layers; ++i) {
        const std::string P = layerPrefix(i);
        for (const char* n : kNorms) e[P + n + ".weight"] = {W};
        e[P + "lconv1d.depthwise_conv1d.weight"] = {W, d.convKernel, 1};
        e[P + "self_attn.relative_k_proj.weight"] = {W, W};
        e[P + "self_attn.per_dim_scale"] = {d.headDim()};
        for (const auto& [m, shape] : clippedModules(d)) {
            e[P + m + ".linear.weight"] = shape;
            // An empty Shape is a rank-zero tensor, which lets bounds read each limit with item().
            for (const char* s : {".input_min", ".input_max", ".output_min", ".output_max"}) e[P + m + s] = Shape{};
        }
    }
    return e;
}

// All checks run before any weight is converted, and a failed one throws MurnvaleError. Afterwards
// the dense bf16 matrices live in packed_ and everything else in weights_, so matrix products
// should go through linear, which looks in both.
Gemma4Audio::Gemma4Audio(std::map<std::string, Tensor> weights, std::int64_t D,
                         std::map<std::string, EmbeddingGemma2AffineModule> quantization, DType positionDtype,
                         Gemma4AudioDimensions dims)
    : positionDtype_(positionDtype), dims_(dims), textHidden_(D) {
    std::map<std::string, Shape> expected = denseShapes(D, dims_);
    const auto quantizable = quantizableMatrixShapes(D, dims_);
    for (const auto& [path, r] : quantization) {
        auto shape = quantizable.find(path);
        const std::string scale = r.effectiveScaleDtype();
        // The lookup test has to come first: the last condition reads shape->second, which is
        // valid only when the path was found. Input widths must be multiples of 64 so that each
        // row splits into whole groups.
        if (shape == quantizable.end() || r.groupSize != 64 || (r.bits != 4 && r.bits != 6 && r.bits != 8) || r.mode != "affine" ||
            (scale != "bfloat16" && scale != "float32") || shape->second[1] % 64 != 0)
            throw MurnvaleError("音频量化模块不兼容：" + path);
        const std::int64_t out = shape->second[0], in = shape->second[1];
        // Packed rows are counted in 32-bit words. An input width of 1024 takes 128 words at 4
        // bits, 192 at 6 and 256 at 8; with widths in multiples of 64 the division is always
        // exact.
        expected[path + ".weight"] = {out, in * r.bits / 32};
        // One scale and one bias per group of 64 inputs, so 16 of each per row at width 1024.
        // These entries also raise the expected count that is compared further down.
        expected[path + ".scales"] = {out, in / 64};
        expected[path + ".biases"] = {out, in / 64};
    }
    for (const auto& [name, shape] : expected) {
        auto it = weights.find(name);
        if (it == weights.end() || it->second.shape() != shape) throw MurnvaleError("音频权重缺失或尺寸不兼容：" + name);
        const DType t = it->second.dtype();
        // Dropping the 7 characters of ".weight" gives the module path. Only the matrix of a
        // quantized module must be U32; its scales and biases fall to the float check below.
        if (name.ends_with(".weight") && quantization.count(name.substr(0, name.size() - 7))) {
            if (t != DType::U32) throw MurnvaleError("音频量化矩阵必须使用 packed UInt32：" + name);
        } else if (t != DType::F32 && t != DType::BF16) {
            throw MurnvaleError("音频非量化参数 dtype 错误：" + name);
        }
    }
    // Every expected name has been found by now and map keys are unique, so a difference in size
    // can only mean extra tensors.
    if (weights.size() != expected.size()) throw MurnvaleError("音频权重包含未使用或未声明参数");
    // The tower computes in f32 throughout (its seams read f32 rows). The
    // weights of its products over the frames stay as stored: a bf16 matrix
    // is widened in registers, exactly, so it gives the bits of its f32 copy
    // at half the memory. The relative-position keys take 13 rows, a product
    // of another kernel, and stay f32 as before.
    for (auto it = weights.begin(); it != weights.end();) {
        // The iterator moves on in each branch separately, because erase already returns the next
        // element; a shared increment would skip one entry after every packed matrix.
        auto& [name, t] = *it;
        if (t.dtype() == DType::U32) {
            ++it;
            continue;
        }
        // The min keeps the subtraction from wrapping on names shorter than 7 characters. For
        // names without ".weight" the result is not a module path, but it is used only after that
        // suffix has been tested.
        const std::string module = name.substr(0, name.size() - std::min<std::size_t>(name.size(), 7));
        const bool matrix = name.ends_with(".weight") && !name.ends_with("relative_k_proj.weight") && quantizable.count(module) > 0;
        if (matrix && t.dtype() == DType::BF16 && quantization.count(module) == 0) {
            // linear searches packed_ before weights_. Once the entry is erased, calling w() for
            // this weight would throw.
            packed_[module] = std::make_shared<const rt::audio::Matrix>(rt::audio::Matrix::pack(t));
            it = weights.erase(it);
            continue;
        }
        // A matrix that gets here is already f32 and needs no conversion. Norms, clamp bounds,
        // convolution kernels, relative_k_proj and the scales and biases of quantized modules are
        // widened here when they are bf16.
        t = matrix ? t.contiguous() : t.astype(DType::F32).contiguous();
        ++it;
    }
    weights_ = std::move(weights);
    quantization_ = std::move(quantization);
    // Has to follow the two moves above, since positionKeys and w read weights_ and quantization_.
    // These tables depend on the weights alone, so they are computed once and reused by every
    // encode.
    for (std::int64_t i = 0; i < dims_.layers; ++i) {
        const std::string A = layerPrefix(i) + "self_attn";
        attention_.push_back({rt::softplus(w(A + ".per_dim_scale")).contiguous(), positionKeys(A)});
    }
}

// Throws std::out_of_range for an unknown name. The constructor has verified the full set, so this
// happens only for a misspelt name or a matrix moved to packed_.
const Tensor& Gemma4Audio::w(const std::string& name) const { return weights_.at(name); }

Tensor Gemma4Audio::storedLinear(const Tensor& x, const std::string& name) const {
    Tensor y;
    if (auto q = quantization_.find(name); q != quantization_.end()) {
        y = rt::quantizedMatmul(x.astype(DType::F32), w(name + ".weight"), w(name + ".scales").astype(DType::F32),
                                w(name + ".biases").astype(DType::F32), static_cast<int>(q->second.bits),
                                static_cast<int>(q->second.groupSize));
    } else {
        y = rt::linear(x, w(name + ".weight"));
    }
    // Applies to both branches. Of the expected tensors only output_proj has a ".bias"; the
    // ".biases" of quantized modules are a different name and do not match here.
    if (auto b = weights_.find(name + ".bias"); b != weights_.end()) y = rt::add(y, b->second);
    return y;
}

Tensor Gemma4Audio::linear(const Tensor& x, const std::string& name, const rt::audio::ProductEnd& end) const {
    if (auto m = packed_.find(name); m != packed_.end()) {
        // The caller's end is const, so the bias goes into a copy and the packed product applies
        // it along with the other end steps.
        rt::audio::ProductEnd withBias = end;
        if (auto b = weights_.find(name + ".bias"); b != weights_.end()) withBias.bias = b->second;
        return rt::audio::product(x.astype(DType::F32).contiguous(), *m->second, withBias);
    }
    // storedLinear has already added the bias, so end is passed on as it came; adding the bias to
    // it here would count it twice.
    return rt::audio::ended(storedLinear(x, name).astype(DType::F32).contiguous(), end, false);
}

// module is the path without ".linear", and side is "input" or "output": "input" on a q_proj reads
// q_proj.input_min and q_proj.input_max.
rt::audio::Clamp Gemma4Audio::bounds(const std::string& module, const char* side) const {
    return {static_cast<float>(w(module + "." + side + "_min").item()), static_cast<float>(w(module + "." + side + "_max").item())};
}

// [distances, heads, head width]: the relative-position keys of one layer.
Tensor Gemma4Audio::positionKeys(const std::string& name) const {
    const std::int64_t H = dims_.heads, hd = dims_.headDim(), W = dims_.width;
    std::vector<float> distances;
    // Row 0 holds distance 12 and row 12 holds distance 0; localAttention receives the keys in
    // this order.
    for (std::int64_t d = kDistances - 1; d >= 0; --d) distances.push_back(static_cast<float>(d));
    const Tensor positions = Tensor::fromFloats({1, kDistances, 1}, distances, DType::F32);
    const std::int64_t half = W / 2;
    // The timescales fall geometrically from 1 to 1/10000 over half entries. Dividing by half - 1
    // makes the last one land exactly on the end point; at width 1024 the step is -9.21034 / 511,
    // about -0.01802.
    const float step = static_cast<float>(-std::log(10000.0) / static_cast<double>(half - 1));
    // The trip through positionDtype_ and back looks redundant but rounds the timescales to that
    // type's precision. Without it, a bf16 setting would give slightly different position keys.
    const Tensor timescales =
        rt::exp(rt::mul(Tensor::arange(half, DType::F32), Tensor::scalar(step))).astype(positionDtype_).astype(DType::F32).reshape({1, 1, half});
    const Tensor angles = rt::mul(positions, timescales);
    // All sines come first and then all cosines, not interleaved, giving width features per
    // distance as relative_k_proj expects.
    const Tensor features = rt::concat({rt::sin(angles), rt::cos(angles)}, -1);
    return linear(features, name + ".relative_k_proj", {}).reshape({kDistances, H, hd}).contiguous();
}

Tensor Gemma4Audio::encode(const Tensor& mel, std::optional<std::int64_t> validFrames) const {
    return encodeBatch({mel}, {validFrames}).front();
}

// One window through the subsampling convolutions: [1, ceil(ceil(V / 2) / 2), width].
Tensor Gemma4Audio::subsampled(const Tensor& mel, std::optional<std::int64_t> validFrames) const {
    // The rank is tested first so that the dim calls after it are valid.
    if (mel.rank() != 3 || mel.dim(0) != 1 || mel.dim(2) != kMelBins || mel.dim(1) < 1 || mel.dim(1) > kMaxFrames)
        throw MurnvaleError("音频窗口应为 1–32768 个 Mel 帧，batch=1");
    const std::int64_t T = mel.dim(1);
    const std::int64_t V = validFrames.value_or(T);
    if (V < 1 || V > T) throw MurnvaleError("音频有效帧数错误");

    Tensor x = mel.astype(DType::F32).reshape({1, T, kMelBins, 1});
    std::int64_t v = V;
    for (int n = 0; n < 2; ++n) {
        const std::string layer = "audio_tower.subsample_conv_projection.layer" + std::to_string(n);
        // Runs before each convolution, not just once. In the second, output row i reads input
        // rows 2i - 1 to 2i + 1, so with v = 5 the last kept row, 2, still reads row 5, which lies
        // past the valid count.
        if (v < x.dim(1)) {
            // Frames past the valid count must not reach the result.
            Tensor masked = x.contiguous().clone();
            // Elements per frame. With a batch of 1 the frames lie one after another, so
            // everything past the valid count is a single run of bytes at the end.
            const std::int64_t row = masked.numel() / masked.dim(1);
            std::memset(masked.raw() + static_cast<std::size_t>(v * row) * itemSize(masked.dtype()), 0,
                        static_cast<std::size_t>((masked.dim(1) - v) * row) * itemSize(masked.dtype()));
            x = masked;
        }
        if (n == 0) {
            x = rt::audio::firstSubsampling(x.contiguous(), w(layer + ".conv.weight"), w(layer + ".norm.weight"), kEps);
        } else {
            x = rt::conv2d(x, w(layer + ".conv.weight"), 2, 2, 1, 1);
            x = rt::audio::layerNormRelu(x, w(layer + ".norm.weight"), kEps);
        }
        // Rounds up, as a stride of 2 with padding 1 does: 101 valid frames become 51 and then 26.
        v = (v + 1) / 2;
    }
    // Cuts the padded rows away and folds frequency and channels into one axis. The reshape holds
    // only if the remaining frequency bins times the second channel count equal width.
    return x.slice(1, 0, v).reshape({1, v, dims_.width});
}

// Results come back in the order of the inputs, one [1, rows, text width] tensor per window.
std::vector<Tensor> Gemma4Audio::encodeBatch(const std::vector<Tensor>& mels, const std::vector<std::optional<std::int64_t>>& validFrames) const {
    if (mels.empty() || validFrames.size() != mels.size()) throw std::invalid_argument("audio windows and their valid counts");  // not-localized
    // The windows' rows one after another: every step but the attention and the
    // light convolution works row by row, and those two keep to each window.
    std::vector<Tensor> windows;
    std::vector<std::int64_t> lengths;
    for (std::size_t i = 0; i < mels.size(); ++i) {
        windows.push_back(subsampled(mels[i], validFrames[i]));
        lengths.push_back(windows.back().dim(1));
    }
    const Tensor x = windows.size() == 1 ? windows.front() : rt::concat(windows, 1);
    // Empty lengths mean that one window covers all rows. The attention, the light convolution and
    // the final split all rely on this convention.
    if (windows.size() == 1) lengths.clear();
    Tensor u = linear(x, "audio_tower.subsample_conv_projection.input_proj_linear", {});

    // Each seam joins a product to the running value and writes the next products' inputs.
    using rt::audio::Seam;
    auto in = [&](const std::string& module) { return bounds(module, "input"); };
    auto out = [&](const std::string& module) { return bounds(module, "output"); };
    auto product = [&](const Tensor& input, const std::string& module) { return linear(input, module + ".linear", {}); };
    auto feedForward = [&](const Tensor& input, const std::string& name) {
        // The output clamp of the first layer, the SiLU and the input clamp of the second are
        // applied together at the end of the first product. The second layer's output clamp is
        // left out here; the caller passes it to its seam as productClamp.
        rt::audio::ProductEnd between;
        between.clamp = out(name + ".ffw_layer_1");
        between.silu = true;
        between.next = in(name + ".ffw_layer_2");
        return product(linear(input, name + ".ffw_layer_1.linear", between), name + ".ffw_layer_2");
    };
    Seam start;
    start.nextNorm = w(layerPrefix(0) + "feed_forward1.pre_layer_norm.weight");
    start.nextInputs = {in(layerPrefix(0) + "feed_forward1.ffw_layer_1")};
    // Only the prepared input is taken. u itself stays as it was, because the first seam of layer
    // 0 still has to join the feed-forward result to it.
    Tensor input = rt::audio::seam(u, start).inputs[0];
    const std::int64_t H = dims_.heads, hd = dims_.headDim();
    for (std::int64_t i = 0; i < dims_.layers; ++i) {
        rt::pausePoint();
        const std::string P = layerPrefix(i), A = P + "self_attn", L = P + "lconv1d";

        Seam first;
        first.product = feedForward(input, P + "feed_forward1");
        first.productClamp = out(P + "feed_forward1.ffw_layer_2");
        first.productNorm = w(P + "feed_forward1.post_layer_norm.weight");
        first.scale = 0.5f;
        first.nextNorm = w(P + "norm_pre_attn.weight");
        // Query, key and value start from the same normalised rows but have their own input
        // bounds. The order here fixes the meaning of a.inputs[0], [1] and [2] below.
        first.nextInputs = {in(A + ".q_proj"), in(A + ".k_proj"), in(A + ".v_proj")};
        const auto a = rt::audio::seam(u, first);

        const AttentionTables& tables = attention_[static_cast<std::size_t>(i)];
        // Filled by position, so the order must match the fields of LocalAttention. The output
        // bounds of q, k and v and the input bounds of post travel with it, which is why the
        // products below are passed in without clamping.
        rt::audio::LocalAttention shape{H,          kBlock,    out(A + ".q_proj"), out(A + ".k_proj"), out(A + ".v_proj"), in(A + ".post"),
                                        queryScale(hd), kKeyScale, kLogitCap,          lengths};
        const Tensor attended = rt::audio::localAttention(product(a.inputs[0], A + ".q_proj"), product(a.inputs[1], A + ".k_proj"),
                                                          product(a.inputs[2], A + ".v_proj"), tables.perDim, tables.positionKeys, shape);
        Seam second;
        second.product = product(attended, A + ".post");
        second.productClamp = out(A + ".post");
        second.productNorm = w(P + "norm_post_attn.weight");
        second.clipNext = false;
        second.nextNorm = w(L + ".pre_layer_norm.weight");
        second.nextInputs = {in(L + ".linear_start")};
        const auto b = rt::audio::seam(a.out, second);

        const Tensor& kernel = w(L + ".depthwise_conv1d.weight");
        // The products on either side leave their clamps to this call: it receives the output
        // bounds of linear_start and the input bounds of linear_end. The kernel loses its trailing
        // axis of 1 to become [width, kernel size].
        const Tensor gated = rt::audio::lightConvBetween(product(b.inputs[0], L + ".linear_start"), out(L + ".linear_start"),
                                                         kernel.reshape({kernel.dim(0), kernel.dim(1)}), w(L + ".conv_norm.weight"), kEps,
                                                         in(L + ".linear_end"), lengths);
        // No productNorm is set, unlike the other three seams of the layer, because this module's
        // second norm, conv_norm, was already handed to lightConvBetween.
        Seam third;
        third.product = product(gated, L + ".linear_end");
        third.productClamp = out(L + ".linear_end");
        third.nextNorm = w(P + "feed_forward2.pre_layer_norm.weight");
        third.nextInputs = {in(P + "feed_forward2.ffw_layer_1")};
        const auto c = rt::audio::seam(b.out, third);

        Seam last;
        last.product = feedForward(c.inputs[0], P + "feed_forward2");
        last.productClamp = out(P + "feed_forward2.ffw_layer_2");
        last.productNorm = w(P + "feed_forward2.post_layer_norm.weight");
        last.scale = 0.5f;
        last.finalNorm = w(P + "norm_out.weight");
        // The closing seam also prepares the next layer's first input, so the loop body can start
        // straight with a feed-forward. The last layer has no successor and must not look up
        // weights for one.
        if (i + 1 < dims_.layers) {
            last.nextNorm = w(layerPrefix(i + 1) + "feed_forward1.pre_layer_norm.weight");
            last.nextInputs = {in(layerPrefix(i + 1) + "feed_forward1.ffw_layer_1")};
        }
        auto joined = rt::audio::seam(c.out, last);
        // u carries the running value into the next layer's first seam, while input carries its
        // normalised and clamped form into the feed-forward.
        u = std::move(joined.out);
        if (!joined.inputs.empty()) input = std::move(joined.inputs[0]);
    }
    Tensor o = linear(u, "audio_tower.output_proj", {});
    // Takes no learned weight, which is why the shape maps list no tensor for it.
    o = rt::rmsNorm(o, kEps);
    const Tensor all = linear(o, "embed_audio.embedding_projection", {});
    if (lengths.empty()) return {all};
    std::vector<Tensor> each;
    std::int64_t at = 0;
    // Undoes the concatenation using the row counts after subsampling. Windows of 26 and 10 rows
    // are cut at 0 to 26 and 26 to 36.
    for (const std::int64_t n : lengths) {
        each.push_back(all.slice(1, at, at + n).contiguous());
        at += n;
    }
    return each;
}

}  // namespace murnvale
