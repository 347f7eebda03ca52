// The text encoder's blocks and stack, written as plain kernel sequences.
#include "murnvale/modelruntime/EmbeddingGemma2TextEncoder.h"

#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include "ChildLayers.h"
#include "KernelSupport.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/PausePoint.h"

namespace murnvale {

using rt::Tensor;
using rt::applyChild;

namespace {

// The weight of the child under `key` when it is a plain linear layer without bias.
std::optional<Tensor> plainWeight(const rt::Module& owner, const std::string& key) {
    const auto layer = owner.child(key);
    if (!layer || typeid(*layer) != typeid(rt::Linear)) return std::nullopt;
    const auto& linear = static_cast<const rt::Linear&>(*layer);
    if (linear.hasBias()) return std::nullopt;
    return linear.parameter("weight");
}

std::vector<Tensor> applyChildren(const rt::Module& owner, const std::vector<std::string>& keys, const rt::ProductInput& x) {
    return rt::applyChildren(owner, keys, x, plainWeight);
}

// One child on an input made for products: read widened where a plain layer
// can, else the child as itself.
Tensor applyChild(const rt::Module& owner, const std::string& key, const rt::ProductInput& x) {
    if (x.widened.numel() == 0) return applyChild(owner, key, x.values);
    return applyChildren(owner, {key}, x).front();
}

// The norm child under `key`, for the kernels that fuse a norm with its neighbours.
const EmbeddingGemma2Norm& normChild(const rt::Module& owner, const std::string& key) {
    auto norm = std::dynamic_pointer_cast<EmbeddingGemma2Norm>(owner.child(key));
    if (!norm) throw std::logic_error(owner.typeName() + " has no norm \"" + key + "\"");
    return *norm;
}

// residual + norm(x) of the norm child under `key`, times `scale` when given,
// in one pass; with `next`, next's norm of that too, for the products that read
// it, else the sum for them (unless no product reads it).
rt::NormedSum addNormed(const rt::Module& owner, const std::string& key, const Tensor& residual, const Tensor& x,
                        const EmbeddingGemma2Norm* next = nullptr, const std::optional<Tensor>& scale = std::nullopt,
                        bool sumForProducts = true) {
    const EmbeddingGemma2Norm& norm = normChild(owner, key);
    return rt::addRmsNormForProducts(residual, x, norm.parameter("weight"), norm.epsilon(), scale,
                                     next ? std::optional<Tensor>(next->parameter("weight")) : std::nullopt, next ? next->epsilon() : 0.0f,
                                     sumForProducts);
}

rt::ProductInput normedForProducts(const EmbeddingGemma2Norm& norm, const Tensor& x) {
    return rt::rmsNormForProducts(x, norm.parameter("weight"), norm.epsilon());
}

// A scalar multiplies in the tensor's own type, rounded to it first, as the
// reference computation does.
Tensor scaleBy(const Tensor& x, float s) { return rt::mul(x, Tensor::scalar(s, x.dtype())); }

}  // namespace

EmbeddingGemma2Norm::EmbeddingGemma2Norm(std::int64_t dimensions, float epsilon) : epsilon_(epsilon) {
    addParameter("weight", rt::Shape{dimensions}, rt::ParameterInit::Ones);
}

Tensor EmbeddingGemma2Norm::forward(const Tensor& x) const { return rt::rmsNorm(x, parameter("weight"), epsilon_); }

Tensor embeddingGemma2UnscaledNorm(const Tensor& x, float epsilon) { return rt::rmsNorm(x, epsilon); }

EmbeddingGemma2Attention::EmbeddingGemma2Attention(const EmbeddingGemma2Configuration::Text& text, std::int64_t index) {
    heads_ = text.attentionHeads;
    const auto override = text.layerOverride(index);
    keyValueHeads_ = override ? override->keyValueHeads : text.keyValueHeads;
    headDim_ = override ? override->headDim : text.headDim;
    epsilon_ = text.epsilon;
    if (index < 0 || static_cast<std::size_t>(index) >= text.layerTypes.size())
        throw std::logic_error("text layer " + std::to_string(index) + " has no layer type");
    const auto rope = text.rope.find(text.layerTypes[static_cast<std::size_t>(index)]);
    if (rope == text.rope.end()) throw std::logic_error("no rotary parameters for " + text.layerTypes[static_cast<std::size_t>(index)]);
    ropeTheta_ = rope->second.theta;

    const std::int64_t D = text.hiddenSize;
    addChild("q_proj", std::make_shared<rt::Linear>(D, heads_ * headDim_, false));
    addChild("k_proj", std::make_shared<rt::Linear>(D, keyValueHeads_ * headDim_, false));
    addChild("v_proj", std::make_shared<rt::Linear>(D, keyValueHeads_ * headDim_, false));
    addChild("o_proj", std::make_shared<rt::Linear>(heads_ * headDim_, D, false));
    addChild("q_norm", std::make_shared<EmbeddingGemma2Norm>(headDim_, epsilon_));
    addChild("k_norm", std::make_shared<EmbeddingGemma2Norm>(headDim_, epsilon_));
}

Tensor EmbeddingGemma2Attention::rotary(const Tensor& x) const { return rt::rope(x, ropeTheta_); }

Tensor EmbeddingGemma2Attention::forward(const Tensor& x, const std::optional<Tensor>& mask,
                                         std::optional<std::int64_t> window) const {
    return forward(rt::ProductInput{x, {}}, mask, window);
}

Tensor EmbeddingGemma2Attention::forward(const rt::ProductInput& x, const std::optional<Tensor>& mask,
                                         std::optional<std::int64_t> window) const {
    const std::int64_t B = x.values.dim(0), L = x.values.dim(1);
    const auto qkv = applyChildren(*this, {"q_proj", "k_proj", "v_proj"}, x);
    // Norm, rotation and the [B, heads, L, d] layout of all three in one pass:
    // the values of rotary(norm(.).transpose(0, 2, 1, 3)), stored widened as
    // attention reads them, unless attention multiplies bf16 itself.
    const EmbeddingGemma2Norm& qNorm = normChild(*this, "q_norm");
    const EmbeddingGemma2Norm& kNorm = normChild(*this, "k_norm");
    const auto heads = rt::rmsNormHeadsGroup(
        {{qkv[0].reshape({B, L, heads_, headDim_}), qNorm.parameter("weight"), qNorm.epsilon(), ropeTheta_},
         {qkv[1].reshape({B, L, keyValueHeads_, headDim_}), kNorm.parameter("weight"), kNorm.epsilon(), ropeTheta_},
         {qkv[2].reshape({B, L, keyValueHeads_, headDim_}), std::nullopt, epsilon_, std::nullopt}},
        !rt::detail::bf16MatrixUnits());
    const Tensor &q = heads[0], &k = heads[1], &v = heads[2];

    // Scale 1: the query and key norms set the scale. The result comes as
    // [B, L, heads, d], the rows the output projection reads.
    rt::AttentionOptions options;
    options.scale = 1.0f;
    options.mask = mask;
    options.window = window;
    options.tokenMajor = true;
    options.outType = qkv[0].dtype();
    // Its rows also widened for the output projection, where it would widen them.
    Tensor widened = rt::detail::pairRowsBuffer(qkv[0].dtype(), {B, L, heads_ * headDim_});
    options.widened = widened.numel() > 0 ? widened.data<float>() : nullptr;
    const Tensor o = rt::attention(q, k, v, options).reshape({B, L, heads_ * headDim_});
    return applyChild(*this, "o_proj", rt::ProductInput{o, std::move(widened)});
}

EmbeddingGemma2MLP::EmbeddingGemma2MLP(const EmbeddingGemma2Configuration::Text& text) {
    const std::int64_t D = text.hiddenSize, I = text.intermediateSize;
    addChild("gate_proj", std::make_shared<rt::Linear>(D, I, false));
    addChild("up_proj", std::make_shared<rt::Linear>(D, I, false));
    addChild("down_proj", std::make_shared<rt::Linear>(I, D, false));
}

Tensor EmbeddingGemma2MLP::forward(const Tensor& x) const { return forward(rt::ProductInput{x, {}}); }

Tensor EmbeddingGemma2MLP::forward(const rt::ProductInput& x) const {
    const auto gate = plainWeight(*this, "gate_proj"), up = plainWeight(*this, "up_proj");
    if (gate && up) return applyChild(*this, "down_proj", rt::linearGeluTanhMul(x, *gate, *up));
    const auto gateUp = applyChildren(*this, {"gate_proj", "up_proj"}, x);
    return applyChild(*this, "down_proj", rt::geluTanhMulForProducts(gateUp[0], gateUp[1]));
}

EmbeddingGemma2PLE::EmbeddingGemma2PLE(const EmbeddingGemma2Configuration::Text& text)
    : layers_(text.hiddenLayers),
      width_(text.perLayerInputSize),
      projectionScale_(std::pow(static_cast<float>(text.hiddenSize), -0.5f)) {
    addChild("per_layer_model_projection", std::make_shared<rt::Linear>(text.hiddenSize, layers_ * width_, false));
    addChild("per_layer_projection_norm", std::make_shared<EmbeddingGemma2Norm>(width_, text.epsilon));
}

Tensor EmbeddingGemma2PLE::forward(const Tensor& x) const {
    Tensor p = scaleBy(applyChild(*this, "per_layer_model_projection", x), projectionScale_);
    p = p.reshape({x.dim(0), x.dim(1), layers_, width_});
    return applyChild(*this, "per_layer_projection_norm", p);
}

EmbeddingGemma2PLEBlock::EmbeddingGemma2PLEBlock(const EmbeddingGemma2Configuration::Text& text) {
    const std::int64_t D = text.hiddenSize, P = text.perLayerInputSize;
    addChild("per_layer_input_gate", std::make_shared<rt::Linear>(D, P, false));
    addChild("per_layer_projection", std::make_shared<rt::Linear>(P, D, false));
    addChild("post_per_layer_input_norm", std::make_shared<EmbeddingGemma2Norm>(D, text.epsilon));
}

Tensor EmbeddingGemma2PLEBlock::forward(const Tensor& x, const Tensor& perLayer) const {
    return forward(rt::ProductInput{x, {}}, perLayer, std::nullopt, nullptr).sum;
}

rt::NormedSum EmbeddingGemma2PLEBlock::forward(const rt::ProductInput& x, const Tensor& perLayer, const std::optional<Tensor>& scale,
                                               const EmbeddingGemma2Norm* next) const {
    const Tensor& h = x.values;
    const auto gate = plainWeight(*this, "per_layer_input_gate");
    // perLayer may be the model's [B, L, 1, P] slice, read in place where the product's tiles can.
    const rt::ProductInput g = gate ? rt::linearGeluTanhMulBy(x, *gate, perLayer)
                                    : rt::geluTanhMulForProducts(applyChild(*this, "per_layer_input_gate", x),
                                                                 perLayer.reshape({h.dim(0), h.dim(1), perLayer.dim(-1)}));
    return addNormed(*this, "post_per_layer_input_norm", h, applyChild(*this, "per_layer_projection", g), next, scale, false);
}

EmbeddingGemma2EncoderLayer::EmbeddingGemma2EncoderLayer(const EmbeddingGemma2Configuration::Text& text, std::int64_t index) {
    const std::int64_t D = text.hiddenSize;
    addChild("self_attn", std::make_shared<EmbeddingGemma2Attention>(text, index));
    addChild("mlp", std::make_shared<EmbeddingGemma2MLP>(text));
    addChild("input_layernorm", std::make_shared<EmbeddingGemma2Norm>(D, text.epsilon));
    addChild("post_attention_layernorm", std::make_shared<EmbeddingGemma2Norm>(D, text.epsilon));
    addChild("pre_feedforward_layernorm", std::make_shared<EmbeddingGemma2Norm>(D, text.epsilon));
    addChild("post_feedforward_layernorm", std::make_shared<EmbeddingGemma2Norm>(D, text.epsilon));
    addChild("ple_block", std::make_shared<EmbeddingGemma2PLEBlock>(text));
    addParameter("layer_scalar", rt::Shape{1}, rt::ParameterInit::Ones);
}

Tensor EmbeddingGemma2EncoderLayer::forward(const Tensor& x, const Tensor& perLayer, const std::optional<Tensor>& mask,
                                            std::optional<std::int64_t> window) const {
    return forward(x, normedForProducts(normChild(*this, "input_layernorm"), x), perLayer, mask, window, nullptr).sum;
}

// Each row-wise step runs together with the norm that follows it, and hands
// the products their input rows already widened: fewer passes over the pool,
// the same roundings as the kernels one by one.
rt::NormedSum EmbeddingGemma2EncoderLayer::forward(const Tensor& x, const rt::ProductInput& normed, const Tensor& perLayer,
                                                   const std::optional<Tensor>& mask, std::optional<std::int64_t> window,
                                                   const EmbeddingGemma2Norm* next) const {
    auto attention = std::dynamic_pointer_cast<EmbeddingGemma2Attention>(child("self_attn"));
    auto mlp = std::dynamic_pointer_cast<EmbeddingGemma2MLP>(child("mlp"));
    auto ple = std::dynamic_pointer_cast<EmbeddingGemma2PLEBlock>(child("ple_block"));
    if (!attention || !mlp || !ple) throw std::logic_error("text layer without its blocks");
    const Tensor a = attention->forward(normed, mask, window);
    const rt::NormedSum h = addNormed(*this, "post_attention_layernorm", x, a, &normChild(*this, "pre_feedforward_layernorm"));
    rt::pausePoint();  // a batched layer is long: a search may go between its halves
    const rt::NormedSum f = addNormed(*this, "post_feedforward_layernorm", h.sum, mlp->forward(h.next));
    return ple->forward(f.next, perLayer, parameter("layer_scalar"), next);
}

EmbeddingGemma2TextModel::EmbeddingGemma2TextModel(const EmbeddingGemma2Configuration::Text& text) : config_(text) {
    addChild("embed_tokens", std::make_shared<rt::Embedding>(text.vocabularySize, text.hiddenSize));
    std::vector<std::shared_ptr<rt::Module>> layers;
    for (std::int64_t i = 0; i < text.hiddenLayers; ++i) layers.push_back(std::make_shared<EmbeddingGemma2EncoderLayer>(text, i));
    addChild("layers", std::make_shared<rt::ModuleList>(std::move(layers)));
    addChild("ple", std::make_shared<EmbeddingGemma2PLE>(text));
    addChild("norm", std::make_shared<EmbeddingGemma2Norm>(text.hiddenSize, text.epsilon));
    addChild("embedding_projection", std::make_shared<rt::Linear>(text.hiddenSize, text.embeddingDimension, false));
}

const rt::Embedding& EmbeddingGemma2TextModel::embedding() const {
    auto e = std::dynamic_pointer_cast<rt::Embedding>(child("embed_tokens"));
    if (!e) throw std::logic_error("text model has no token table");
    return *e;
}

Tensor EmbeddingGemma2TextModel::forward(const Tensor& inputs, const std::optional<Tensor>& attentionMask) const {
    const std::int64_t B = inputs.dim(0), L = inputs.dim(1);
    const Tensor perLayer = applyChild(*this, "ple", inputs);  // [B, L, N, P], once from the inputs

    // The window is handed to the kernel rather than built as an [L, L] mask: the
    // kernel admits |i - j| <= W, the same as AND-ing the window mask.
    std::optional<Tensor> keys;
    if (attentionMask) keys = attentionMask->astype(rt::DType::Bool).reshape({B, 1, 1, L});

    // Each layer also makes the next one's input norm (the last, the model's norm).
    auto layers = std::dynamic_pointer_cast<rt::ModuleList>(child("layers"));
    const auto layer = [&](std::int64_t i) { return layers->at<EmbeddingGemma2EncoderLayer>(static_cast<std::size_t>(i)); };
    const EmbeddingGemma2Norm& finalNorm = normChild(*this, "norm");
    Tensor x = inputs;
    rt::ProductInput normed =
        config_.hiddenLayers > 0 ? normedForProducts(normChild(*layer(0), "input_layernorm"), x) : normedForProducts(finalNorm, x);
    for (std::int64_t i = 0; i < config_.hiddenLayers; ++i) {
        rt::pausePoint();
        const bool local = config_.layerTypes[static_cast<std::size_t>(i)] == "sliding_attention";
        const Tensor slice = perLayer.slice(2, i, i + 1);
        const EmbeddingGemma2Norm& next = i + 1 < config_.hiddenLayers ? normChild(*layer(i + 1), "input_layernorm") : finalNorm;
        auto out = layer(i)->forward(x, normed, slice, keys, local ? std::optional<std::int64_t>(config_.slidingWindow) : std::nullopt, &next);
        x = std::move(out.sum);
        normed = std::move(out.next);
    }
    return applyChild(*this, "embedding_projection", normed);
}

}  // namespace murnvale
