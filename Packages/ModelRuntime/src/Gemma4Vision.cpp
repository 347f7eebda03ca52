// The vision tower as kernel sequences.
#include "murnvale/modelruntime/Gemma4Vision.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include "ChildLayers.h"
#include "KernelSupport.h"
#include "murnvale/modelruntime/EmbeddingGemma2Quantization.h"
#include "murnvale/modelruntime/PausePoint.h"

namespace murnvale {

using rt::DType;
using rt::Tensor;
using rt::applyChild;

namespace {
// Turns images into rows of vectors: patches are projected, given column and row embeddings,
// passed through attention and feed-forward layers, then averaged down to fewer rows and scaled.
// The model runs a few frames at a time, and one grid of patch positions serves the embedding, the
// rotation in attention and the pooling. Each block also computes the input norm of the block
// after it, so the sum and the norm travel through the layer loop as a pair. Where a child has
// exactly the expected plain type, a fused kernel reads its weight directly; a child that was
// replaced is applied as a module instead.
Tensor scaleInF32(const Tensor& x, float s) { return rt::mul(x.astype(DType::F32), static_cast<double>(s)).astype(x.dtype()); }

// The weight of the child under `key` when it is a plain linear layer, without
// clipping or bias.
std::optional<Tensor> plainWeight(const rt::Module& owner, const std::string& key) {
    const auto outer = std::dynamic_pointer_cast<Gemma4ClippableLinear>(owner.child(key));
    // Testing the two minimum bounds is enough, because the constructor adds all four bounds
    // together or none.
    if (!outer || outer->hasParameter("input_min") || outer->hasParameter("output_min")) return std::nullopt;
    const auto layer = outer->child("linear");
    // The exact type is compared because a class derived from Linear may compute something other
    // than a product with its weight. Callers skip the layer's forward once they have the weight.
    if (!layer || typeid(*layer) != typeid(rt::Linear) || static_cast<const rt::Linear&>(*layer).hasBias()) return std::nullopt;
    return layer->parameter("weight");
}

std::vector<Tensor> applyChildren(const rt::Module& owner, const std::vector<std::string>& keys, const rt::ProductInput& x) {
    // plainWeight goes along as the test for which children are no more than a matrix product.
    return rt::applyChildren(owner, keys, x, plainWeight);
}

// The plain norm child under `key`, or none where a load put another in.
const Gemma4RMSNormZeroShift* plainNorm(const rt::Module& owner, const std::string& key) {
    const auto norm = owner.child(key);
    // An exact match is required since callers read the weight and eps and bypass forward, which a
    // derived norm may have changed. The raw pointer does not own the norm; it relies on the owner
    // keeping its child.
    return norm && typeid(*norm) == typeid(Gemma4RMSNormZeroShift) ? static_cast<const Gemma4RMSNormZeroShift*>(norm.get()) : nullptr;
}

// residual + the norm child under `key` of x, in one pass where it is the plain
// norm; with `nextKey`, that norm child of `next` of the sum too, as the
// products read it. Each step rounds as its own kernel does.
rt::NormedSum addNormed(const rt::Module& owner, const std::string& key, const Tensor& residual, const Tensor& x, const rt::Module* next,
                        const std::string& nextKey) {
    const Gemma4RMSNormZeroShift* norm = plainNorm(owner, key);
    const Gemma4RMSNormZeroShift* nextNorm = next ? plainNorm(*next, nextKey) : nullptr;
    // The single pass needs every norm it covers to be plain: the first one, and the next one
    // where a next module is given. If either was replaced, the steps below run instead.
    if (norm && (!next || nextNorm))
        return rt::addRmsNormForProducts(residual, x, norm->parameter("weight"), norm->eps(), std::nullopt,
                                         nextNorm ? std::optional<Tensor>(nextNorm->parameter("weight")) : std::nullopt,
                                         nextNorm ? nextNorm->eps() : 0.0f, false);
    // A plain first norm still shares a pass with its sum here; a replaced one is applied as a
    // module and then added.
    rt::NormedSum r{norm ? rt::addRmsNorm(residual, x, norm->parameter("weight"), norm->eps()) : rt::add(residual, applyChild(owner, key, x)), {}};
    // Without a next module the sum itself fills the slot. The widened rows stay empty on this
    // path.
    r.next = next ? rt::ProductInput{applyChild(*next, nextKey, r.sum), {}} : rt::ProductInput{r.sum, {}};
    return r;
}

// The norm child under `key` of x, as the products read it.
rt::ProductInput normedForProducts(const rt::Module& owner, const std::string& key, const Tensor& x) {
    if (const Gemma4RMSNormZeroShift* norm = plainNorm(owner, key)) return rt::rmsNormForProducts(x, norm->parameter("weight"), norm->eps());
    // A replaced norm yields just its values; the empty second part tells the products that no
    // widened rows exist.
    return {applyChild(owner, key, x), {}};
}
}  // namespace

// Splits the last axis into halves [a, b] and returns [-b, a]: [1, 2, 3, 4] becomes [-3, -4, 1,
// 2].
Tensor gemma4RotateHalf(const Tensor& x) {
    const std::int64_t half = x.dim(-1) / 2;
    return rt::concat({rt::neg(x.slice(x.rank() - 1, half, x.dim(-1))), x.slice(x.rank() - 1, 0, half)}, x.rank() - 1);
}

// Pads the head size with zeros to one of a few fixed sizes, then cuts the result back. Zero
// columns add nothing to the query-key products, and zero value columns give zero output columns,
// so the first d columns keep their meaning. The scale comes from the caller and does not depend
// on the padded size. Tensors must have rank 4 with the head size last, since axis 3 is padded and
// cut.
Tensor gemma4EnsureFusedSDPA(const Tensor& q, const Tensor& k, const Tensor& v, float scale, const std::optional<Tensor>& mask) {
    rt::AttentionOptions options;
    options.scale = scale;
    options.mask = mask;
    const std::int64_t d = q.dim(-1);
    // The sizes are tried in rising order and the first that fits wins: 72 becomes 80, and 64
    // stays 64. Above 128 none fits, so the target stays d and no padding is done.
    std::int64_t target = d;
    for (std::int64_t size : {64, 80, 128})
        if (size >= d) {
            target = size;
            break;
        }
    if (target == d) return rt::attention(q, k, v, options);
    const Tensor o = rt::attention(rt::pad(q, 3, 0, target - d), rt::pad(k, 3, 0, target - d), rt::pad(v, 3, 0, target - d), options);
    return o.slice(3, 0, d).contiguous();
}

Gemma4ClippableLinear::Gemma4ClippableLinear(std::int64_t in, std::int64_t out, bool bias, bool useClipping) {
    addChild("linear", std::make_shared<rt::Linear>(in, out, bias));
    // The bounds are scalars that start infinite, so clipping changes nothing until finite ones
    // are loaded. Their presence, not a stored flag, is what forward and plainWeight test.
    if (useClipping) {
        addParameter("input_min", rt::Shape{}, rt::ParameterInit::NegativeInfinity);
        addParameter("input_max", rt::Shape{}, rt::ParameterInit::PositiveInfinity);
        addParameter("output_min", rt::Shape{}, rt::ParameterInit::NegativeInfinity);
        addParameter("output_max", rt::Shape{}, rt::ParameterInit::PositiveInfinity);
    }
}

Tensor Gemma4ClippableLinear::forward(const Tensor& x) const {
    Tensor in = x;
    // The input is limited before the product and the result after it, each with its own pair of
    // bounds. The two steps cannot be merged, since the product lies between them.
    if (hasParameter("input_min") && hasParameter("input_max"))
        in = rt::clip(in, parameter("input_min").item(), parameter("input_max").item());
    Tensor y = applyChild(*this, "linear", in);
    if (hasParameter("output_min") && hasParameter("output_max"))
        y = rt::clip(y, parameter("output_min").item(), parameter("output_max").item());
    return y;
}

// Computes the same as Gemma4RMSNormZeroShift but is a type of its own. Attention looks for
// exactly this type and plainNorm for the other, so exchanging them would turn off the fused
// passes.
Gemma4VisionRMSNorm::Gemma4VisionRMSNorm(std::int64_t dimensions, float eps) : eps_(eps) {
    addParameter("weight", rt::Shape{dimensions}, rt::ParameterInit::Ones);
}
Tensor Gemma4VisionRMSNorm::forward(const Tensor& x) const { return rt::rmsNorm(x, parameter("weight"), eps_); }

Gemma4VisionAttention::Gemma4VisionAttention(const Gemma4VisionConfiguration& c)
    : heads_(c.attentionHeads), kvHeads_(c.keyValueHeads), headDim_(c.headDim), eps_(c.rmsNormEps), ropeBase_(100.0f) {
    // The rotation base stays 100 unless rope_theta holds a single number; text or a longer list
    // leaves it unchanged.
    if (auto it = c.ropeParameters.find("rope_theta"); it != c.ropeParameters.end())
        if (auto v = it->second.asFloat()) ropeBase_ = *v;
    const bool clip = c.useClippedLinears;
    // Heads times head size may differ from hiddenSize; o_proj brings the result back to it. With
    // 12 heads of 64 the queries are 768 wide, and with 4 key/value heads the keys and values are
    // 256 wide.
    addChild("q_proj", std::make_shared<Gemma4ClippableLinear>(c.hiddenSize, heads_ * headDim_, false, clip));
    addChild("k_proj", std::make_shared<Gemma4ClippableLinear>(c.hiddenSize, kvHeads_ * headDim_, false, clip));
    addChild("v_proj", std::make_shared<Gemma4ClippableLinear>(c.hiddenSize, kvHeads_ * headDim_, false, clip));
    addChild("o_proj", std::make_shared<Gemma4ClippableLinear>(heads_ * headDim_, c.hiddenSize, false, clip));
    // The norms work on the headDim values of one head, after the reshape in forward. Values have
    // no norm child because they are normed without a weight.
    addChild("q_norm", std::make_shared<Gemma4VisionRMSNorm>(headDim_, eps_));
    addChild("k_norm", std::make_shared<Gemma4VisionRMSNorm>(headDim_, eps_));
}

Tensor Gemma4VisionAttention::forward(const Tensor& x, const Tensor& positions, const std::optional<Tensor>& mask) const {
    return forward(rt::ProductInput{x, {}}, positions, mask);
}

Tensor Gemma4VisionAttention::forward(const rt::ProductInput& x, const Tensor& positions, const std::optional<Tensor>& mask) const {
    const std::int64_t B = x.values.dim(0), L = x.values.dim(1);
    const auto qkv = applyChildren(*this, {"q_proj", "k_proj", "v_proj"}, x);
    // The plain norms: each head normed, turned and laid out as attention reads
    // it, all three in one pass, stored widened where attention would widen
    // them; the result also in the rows o_proj reads, widened (the same values).
    const auto qNorm = std::dynamic_pointer_cast<Gemma4VisionRMSNorm>(child("q_norm"));
    const auto kNorm = std::dynamic_pointer_cast<Gemma4VisionRMSNorm>(child("k_norm"));
    // The fused pass takes the weights from these norms but the eps from this layer. The
    // constructor gave both the same eps, and a derived norm with its own forward is kept out by
    // the exact type test.
    const bool plainNorms = qNorm && kNorm && typeid(*qNorm) == typeid(Gemma4VisionRMSNorm) && typeid(*kNorm) == typeid(Gemma4VisionRMSNorm);
    // The sizes here have to change together with the list in gemma4EnsureFusedSDPA. A head size
    // of 72 would be padded to 80 there, so it takes the slower path.
    const bool unpadded = headDim_ == 64 || headDim_ == 80 || headDim_ >= 128;  // gemma4EnsureFusedSDPA would not pad it
    if (plainNorms && unpadded && positions.rank() == 3) {
        // Queries and keys get a weight, a rotation base and positions. Values get none of these,
        // which matches the weightless norm and the missing rotation on the slower path.
        const auto heads = rt::rmsNormHeadsGroup(
            {{qkv[0].reshape({B, L, heads_, headDim_}), qNorm->parameter("weight"), eps_, ropeBase_, positions},
             {qkv[1].reshape({B, L, kvHeads_, headDim_}), kNorm->parameter("weight"), eps_, ropeBase_, positions},
             {qkv[2].reshape({B, L, kvHeads_, headDim_}), std::nullopt, eps_, std::nullopt}},
            !rt::detail::bf16MatrixUnits());
        rt::AttentionOptions options;
        // Queries and keys are already normed, so the usual factor of one over the root of the
        // head size is left out; the slower path passes 1 as well.
        options.scale = 1.0f;
        options.mask = mask;
        // The heads stay in the order batch, token, head, so this path makes no transpose and can
        // join them with a reshape.
        options.tokenMajor = true;
        options.outType = qkv[0].dtype();
        Tensor widened = rt::detail::pairRowsBuffer(qkv[0].dtype(), {B, L, heads_ * headDim_});
        // An empty buffer means no widened copy is made, and the null pointer says so. Attention
        // writes through this borrowed pointer, so the buffer may be moved on to o_proj just after
        // that call.
        options.widened = widened.numel() > 0 ? widened.data<float>() : nullptr;
        const Tensor o = rt::attention(heads[0], heads[1], heads[2], options).reshape({B, L, heads_ * headDim_});
        return applyChildren(*this, {"o_proj"}, rt::ProductInput{o, std::move(widened)}).front();
    }
    // Replaced norms, head sizes that need padding and positions of another rank are handled here,
    // one step at a time: norm, rotation, attention.
    Tensor q = applyChild(*this, "q_norm", qkv[0].reshape({B, L, heads_, headDim_}));
    Tensor k = applyChild(*this, "k_norm", qkv[1].reshape({B, L, kvHeads_, headDim_}));
    Tensor v = rt::rmsNorm(qkv[2].reshape({B, L, kvHeads_, headDim_}), eps_);
    // Rotation comes after the norm and before the axes are swapped, while the tensors are still
    // ordered batch, token, head. Values are not rotated.
    q = rt::ropeMultiAxis(q, positions, ropeBase_);
    k = rt::ropeMultiAxis(k, positions, ropeBase_);
    // This attention call reads batch, head, token, so axes 1 and 2 are swapped before it and
    // swapped back after it. Joining the heads without the second swap would mix values of
    // different tokens.
    const Tensor o = gemma4EnsureFusedSDPA(q.transpose({0, 2, 1, 3}).contiguous(), k.transpose({0, 2, 1, 3}).contiguous(),
                                           v.transpose({0, 2, 1, 3}).contiguous(), 1.0f, mask);
    return applyChild(*this, "o_proj", o.transpose({0, 2, 1, 3}).reshape({B, L, heads_ * headDim_}));
}

// The gate and up projections must have the same width, as they are multiplied element by element;
// down_proj returns to the hidden size.
Gemma4VisionMLP::Gemma4VisionMLP(const Gemma4VisionConfiguration& c) {
    const bool clip = c.useClippedLinears;
    addChild("gate_proj", std::make_shared<Gemma4ClippableLinear>(c.hiddenSize, c.intermediateSize, false, clip));
    addChild("up_proj", std::make_shared<Gemma4ClippableLinear>(c.hiddenSize, c.intermediateSize, false, clip));
    addChild("down_proj", std::make_shared<Gemma4ClippableLinear>(c.intermediateSize, c.hiddenSize, false, clip));
}

Tensor Gemma4VisionMLP::forward(const Tensor& x) const { return forward(rt::ProductInput{x, {}}); }

Tensor Gemma4VisionMLP::forward(const rt::ProductInput& x) const {
    const auto gate = plainWeight(*this, "gate_proj"), up = plainWeight(*this, "up_proj");
    // Computes gelu(gate(x)) * up(x). The fully fused kernel needs the bare weights of both
    // projections; if either clips or was replaced, both go through applyChildren and just the
    // activation and the product are fused.
    const rt::ProductInput g = gate && up ? rt::linearGeluTanhMul(x, *gate, *up) : [&] {
        const auto gateUp = applyChildren(*this, {"gate_proj", "up_proj"}, x);
        return rt::geluTanhMulForProducts(gateUp[0], gateUp[1]);
    }();
    return applyChildren(*this, {"down_proj"}, g).front();
}

Gemma4VisionTransformerBlock::Gemma4VisionTransformerBlock(const Gemma4VisionConfiguration& c) {
    addChild("self_attn", std::make_shared<Gemma4VisionAttention>(c));
    addChild("mlp", std::make_shared<Gemma4VisionMLP>(c));
    // Each of the two sublayers has one norm on its input and one on its result before the
    // residual is added. plainNorm looks for exactly this type.
    for (const char* key : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"})
        addChild(key, std::make_shared<Gemma4RMSNormZeroShift>(c.hiddenSize, c.rmsNormEps));
}

Tensor Gemma4VisionTransformerBlock::forward(const Tensor& x, const Tensor& positions, const std::optional<Tensor>& mask) const {
    // For a block run on its own: it makes its own input norm and names no next block, so the norm
    // half of the result is dropped.
    return forward(x, inputNorm(x), positions, mask, nullptr).sum;
}

// Gives the first block its normed input. In the layer loop the later blocks get theirs from the
// block before them.
rt::ProductInput Gemma4VisionTransformerBlock::inputNorm(const Tensor& x) const { return normedForProducts(*this, "input_layernorm", x); }

// Each sum runs together with the norm that follows it, and hands the products
// their input rows already widened: fewer passes over the pool, the same
// roundings as the kernels one by one.
rt::NormedSum Gemma4VisionTransformerBlock::forward(const Tensor& x, const rt::ProductInput& normed, const Tensor& positions,
                                                    const std::optional<Tensor>& mask, const Gemma4VisionTransformerBlock* next) const {
    // Attention has no generic fallback, unlike the MLP below: it needs positions and a mask,
    // which applyChild does not carry.
    auto attention = std::dynamic_pointer_cast<Gemma4VisionAttention>(child("self_attn"));
    if (!attention) throw std::logic_error("vision layer without its attention");
    // The residual is x itself, not its normed form. h.sum becomes x plus the normed attention
    // result, and h.next is the pre-feedforward norm of that sum.
    const rt::NormedSum h = addNormed(*this, "post_attention_layernorm", x, attention->forward(normed, positions, mask), this, "pre_feedforward_layernorm");
    const auto mlp = std::dynamic_pointer_cast<Gemma4VisionMLP>(child("mlp"));
    // A replaced MLP receives just the plain values, without the widened rows.
    const Tensor m = mlp && typeid(*mlp) == typeid(Gemma4VisionMLP) ? mlp->forward(h.next) : applyChild(*this, "mlp", h.next.values);
    // The input norm is looked up in the next block and uses that block's weight, so the second
    // half of the result fits that block alone.
    return addNormed(*this, "post_feedforward_layernorm", h.sum, m, next, "input_layernorm");
}

namespace {
// Adds the "layers" level to the module tree and defines no forward, since Gemma4VisionModel walks
// the list itself. A layer count of zero gives an empty list, which that loop accepts.
class Gemma4VisionTransformerModel : public rt::Module {
public:
    explicit Gemma4VisionTransformerModel(const Gemma4VisionConfiguration& c) {
        std::vector<std::shared_ptr<rt::Module>> layers;
        for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<Gemma4VisionTransformerBlock>(c));
        addChild("layers", std::make_shared<rt::ModuleList>(std::move(layers)));
    }
    std::string typeName() const override { return "Gemma4VisionTransformerModel"; }
};
}  // namespace

Gemma4VisionPatchEmbedder::Gemma4VisionPatchEmbedder(const Gemma4VisionConfiguration& c)
    : patchSize_(c.patchSize), positions_(c.positionEmbeddingSize), hidden_(c.hiddenSize) {
    // Each patch is one input row of three colours times the patch area: a patch size of 16 gives
    // 768 values.
    addChild("input_proj", std::make_shared<rt::Linear>(3 * patchSize_ * patchSize_, hidden_, false));
    // Two planes of equal size: plane 0 is indexed by column and plane 1 by row.
    addParameter("position_embedding_table", rt::Shape{2, positions_, hidden_}, rt::ParameterInit::Ones);
}

Tensor Gemma4VisionPatchEmbedder::patchify(const Tensor& pixels) const {
    // Height and width must be multiples of the patch size, or the reshape below would not account
    // for all pixels. 48 by 64 pixels with patch size 16 give 3 rows of 4 patches, so 12 rows of
    // input.
    const std::int64_t B = pixels.dim(0), C = pixels.dim(1), p = patchSize_, pH = pixels.dim(2) / p, pW = pixels.dim(3) / p;
    // The transpose orders the values by patch row, patch column, then pixel row, pixel column and
    // colour, so colour changes fastest within a patch. The projection weights depend on this
    // order.
    Tensor x = pixels.reshape({B, C, pH, p, pW, p}).transpose({0, 2, 4, 3, 5, 1}).reshape({B, pH * pW, p * p * C});
    // Maps 0..1 to -1..1: 0 becomes -1 and 0.5 becomes 0.
    x = rt::mul(rt::add(x, -0.5), 2.0);
    auto proj = child("input_proj");
    DType type;
    // The patches are cast to the type the projection works in. A quantized layer is asked for the
    // type of its scales, because its weight holds quantized codes rather than real values.
    if (dynamic_cast<EmbeddingGemma2PackedLinear*>(proj.get())) type = DType::BF16;
    else if (dynamic_cast<rt::QuantizedLinear*>(proj.get())) type = proj->parameter("scales").dtype();
    else type = proj->parameter("weight").dtype();
    return applyChild(*this, "input_proj", x.astype(type));
}

// Positions hold a column and a row per patch, in the order patchify lays the patches out; N must
// equal its patch count, or the sums would not line up.
Tensor Gemma4VisionPatchEmbedder::forward(const Tensor& pixels, const Tensor& positions) const {
    const Tensor e = patchify(pixels);
    const std::int64_t B = positions.dim(0), N = positions.dim(1);
    // Entry 0 is the column and entry 1 the row. The batch is flattened so that one gather per
    // axis serves all images.
    const Tensor cols = positions.slice(2, 0, 1).reshape({B * N}), rows = positions.slice(2, 1, 2).reshape({B * N});
    const Tensor& table = parameter("position_embedding_table");
    // Columns and rows must lie below positions_, the length of each table plane.
    const Tensor ex = rt::gatherRows(table.slice(0, 0, 1).reshape({positions_, hidden_}), cols).reshape({B, N, hidden_});
    const Tensor ey = rt::gatherRows(table.slice(0, 1, 2).reshape({positions_, hidden_}), rows).reshape({B, N, hidden_});
    return rt::add(rt::add(e, ex), ey);
}

// The factor put on the output rows: a hidden size of 768 gives about 27.7.
Gemma4VisionPooler::Gemma4VisionPooler(std::int64_t hiddenSize) : rootHidden_(std::sqrt(static_cast<float>(hiddenSize))) {}

Tensor Gemma4VisionPooler::forward(const Tensor& x, const Tensor& positions, std::int64_t patchesW, std::int64_t outputLength) const {
    // At least one output row, so the division by L below is defined.
    const std::int64_t L = std::max<std::int64_t>(1, outputLength), N = x.dim(1);
    // With no fewer outputs than patches there is nothing to average, and the rows are just
    // scaled. The result then has N rows, which may be fewer than L.
    if (L >= N) return scaleInF32(x, rootHidden_);
    // The grid of the first image is used for the whole batch, so all images must share one
    // layout. patchPositions ensures that by repeating a single grid.
    const auto grid = positions.slice(0, 0, 1).reshape({N, 2}).toInts();
    // The side of a square cell, from the number of patches per output. 48 by 48 patches and 256
    // outputs give 2304 / 256 = 9, so k is 3 and the stride below is 48 / 3 = 16 cells per row.
    const std::int64_t k = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(std::sqrt(static_cast<double>(N / L)))));
    const std::int64_t stride = std::max<std::int64_t>(1, patchesW / k);
    // The averaging matrix, transposed: [L, N], 1 / k^2 where a patch falls in a cell.
    Tensor weights = Tensor::zeros(DType::F32, {L, N});
    float* w = weights.data<float>();
    for (std::int64_t n = 0; n < N; ++n) {
        // Cells are numbered row by row. With k 3 and stride 16, the patch at column 7, row 4
        // falls in cell 7 / 3 + 16 * (4 / 3) = 2 + 16 = 18.
        const std::int64_t cell = grid[2 * n] / k + stride * (grid[2 * n + 1] / k);
        // A patch whose cell number falls outside the L outputs gets no weight. The divisor is k
        // squared however many patches land in a cell, so a cell must be full for its sum to be a
        // mean.
        if (cell >= 0 && cell < L) w[cell * N + n] = 1.0f / static_cast<float>(k * k);
    }
    const Tensor y = rt::matmul(weights.reshape({1, L, N}), x.astype(DType::F32)).astype(x.dtype());
    return scaleInF32(y, rootHidden_);
}

Gemma4VisionModel::Gemma4VisionModel(const Gemma4VisionConfiguration& config) : config_(config) {
    addChild("patch_embedder", std::make_shared<Gemma4VisionPatchEmbedder>(config));
    addChild("encoder", std::make_shared<Gemma4VisionTransformerModel>(config));
    addChild("pooler", std::make_shared<Gemma4VisionPooler>(config.hiddenSize));
    if (config.standardize) {
        // A bias of zero and a scale of one leave the output unchanged until values are loaded.
        addParameter("std_bias", rt::Shape{config.hiddenSize}, rt::ParameterInit::Zeros);
        addParameter("std_scale", rt::Shape{config.hiddenSize}, rt::ParameterInit::Ones);
    }
}

// Lists column before row, with columns running fastest: 2 rows of 3 patches give (0,0), (1,0),
// (2,0), (0,1), (1,1), (2,1). This has to match the patch order of patchify and the entry order
// the embedder and pooler read.
Tensor Gemma4VisionModel::patchPositions(std::int64_t batch, std::int64_t patchesH, std::int64_t patchesW) {
    std::vector<std::int32_t> v;
    v.reserve(static_cast<std::size_t>(patchesH * patchesW * 2));
    for (std::int64_t r = 0; r < patchesH; ++r)
        for (std::int64_t c = 0; c < patchesW; ++c) v.push_back(static_cast<std::int32_t>(c)), v.push_back(static_cast<std::int32_t>(r));
    Tensor one = Tensor::fromInts({1, patchesH * patchesW, 2}, v);
    return batch == 1 ? one : one.broadcastTo({batch, patchesH * patchesW, 2}).contiguous();
}

Tensor Gemma4VisionModel::forward(const Tensor& input) const {
    // A single image without a batch axis gets one, and the result keeps it.
    const Tensor pixels = input.rank() == 3 ? input.expandDims(0) : input;
    // Frames never meet inside the tower, so a few at a time give the same
    // rows as all at once: the products get rows enough to fill the pool
    // while only those frames' activations are held, with a pause between passes.
    constexpr std::int64_t kFramesAPass = 4;
    if (pixels.dim(0) <= kFramesAPass) return forwardBatch(pixels);
    // Ten frames run as passes of 4, 4 and 2, and the results are joined in input order.
    std::vector<Tensor> frames;
    for (std::int64_t b = 0; b < pixels.dim(0); b += kFramesAPass)
        frames.push_back(forwardBatch(pixels.slice(0, b, std::min(pixels.dim(0), b + kFramesAPass))));
    return rt::concat(frames, 0);
}

Tensor Gemma4VisionModel::forwardBatch(const Tensor& pixels) const {
    const std::int64_t B = pixels.dim(0), p = config_.patchSize, pH = pixels.dim(2) / p, pW = pixels.dim(3) / p, N = pH * pW;
    const std::int64_t k = config_.poolingKernelSize;
    // Each output stands for k by k patches: 2304 patches with k 3 give 256 rows. An image smaller
    // than one cell still gives one.
    const std::int64_t L = std::max<std::int64_t>(1, N / (k * k));
    const Tensor positions = patchPositions(B, pH, pW);
    Tensor x = std::dynamic_pointer_cast<Gemma4VisionPatchEmbedder>(child("patch_embedder"))->forward(pixels, positions);
    // Each layer also makes the next one's input norm.
    auto layers = std::dynamic_pointer_cast<rt::ModuleList>(child("encoder")->child("layers"));
    const auto layer = [&](std::size_t i) { return layers->at<Gemma4VisionTransformerBlock>(i); };
    // The first block has no predecessor to prepare its norm, so it is made here. With no layers
    // the pair stays empty and goes unread.
    rt::ProductInput normed = layers->size() > 0 ? layer(0)->inputNorm(x) : rt::ProductInput{};
    for (std::size_t i = 0; i < layers->size(); ++i) {
        rt::pausePoint();
        // The last layer gets no next block, so the norm half of its result is not used.
        auto out = layer(i)->forward(x, normed, positions, std::nullopt, i + 1 < layers->size() ? layer(i + 1).get() : nullptr);
        // Both halves must be replaced together: normed is the coming layer's norm of exactly this
        // x.
        x = std::move(out.sum);
        normed = std::move(out.next);
    }
    x = std::dynamic_pointer_cast<Gemma4VisionPooler>(child("pooler"))->forward(x, positions, pW, L);
    // Presence of the parameters decides, not the configuration flag. The bias is subtracted
    // first, so the scale acts on the centred value.
    if (hasParameter("std_bias") && hasParameter("std_scale"))
        x = rt::mul(rt::sub(x, parameter("std_bias")), parameter("std_scale"));
    return x;
}

}  // namespace murnvale
