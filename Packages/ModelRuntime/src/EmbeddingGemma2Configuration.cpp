// Decoding of "config.json" and the acceptance test against the supported shape.
#include <fmt/format.h>

#include "murnvale/modelruntime/EmbeddingGemma2Backbone.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

using Config = EmbeddingGemma2Configuration;

// A missing rope_theta or rope_type is an error here, because both are read as required. The theta
// is kept as a float, and generalChecks later compares that float for exact equality.
Config::Rope Config::Rope::fromJson(const json::ObjectReader& in) {
    return {in.required<float>("rope_theta"), in.required<std::string>("rope_type")};
}
void Config::Rope::toJson(json::ObjectWriter& out) const {
    out.required("rope_theta", theta);
    out.required("rope_type", type);
}

// The braces fill the struct by position, and both values are read as the same integer type.
// Swapping the two reads would therefore still compile, and each number would end up in the other
// field.
Config::Layer Config::Layer::fromJson(const json::ObjectReader& in) {
    return {in.required<std::int64_t>("head_dim"), in.required<std::int64_t>("num_key_value_heads")};
}
void Config::Layer::toJson(json::ObjectWriter& out) const {
    out.required("head_dim", headDim);
    out.required("num_key_value_heads", keyValueHeads);
}

// These keys have no defaults, so a config that leaves one out fails in decoding, before the
// acceptance test can look at it. The two maps at the end decode their values through
// Layer::fromJson and Rope::fromJson and keep the JSON keys as strings.
Config::Text Config::Text::fromJson(const json::ObjectReader& in) {
    Text t;
    t.modelType = in.required<std::string>("model_type");
    t.hiddenSize = in.required<std::int64_t>("hidden_size");
    t.intermediateSize = in.required<std::int64_t>("intermediate_size");
    t.hiddenLayers = in.required<std::int64_t>("num_hidden_layers");
    t.attentionHeads = in.required<std::int64_t>("num_attention_heads");
    t.keyValueHeads = in.required<std::int64_t>("num_key_value_heads");
    t.headDim = in.required<std::int64_t>("head_dim");
    t.vocabularySize = in.required<std::int64_t>("vocab_size");
    t.perLayerInputSize = in.required<std::int64_t>("hidden_size_per_layer_input");
    t.embeddingDimension = in.required<std::int64_t>("embedding_dim");
    t.slidingWindow = in.required<std::int64_t>("sliding_window");
    t.epsilon = in.required<float>("rms_norm_eps");
    t.attentionBias = in.required<bool>("attention_bias");
    t.activation = in.required<std::string>("hidden_activation");
    t.layerTypes = in.required<std::vector<std::string>>("layer_types");
    // The keys stay exactly as spelled in the file, zero-padded or not; layerOverride deals with
    // both spellings.
    t.layerOverrides = in.required<std::map<std::string, Layer>>("per_layer_config");
    t.rope = in.required<std::map<std::string, Rope>>("rope_parameters");
    return t;
}

// Uses the same key strings as Text::fromJson. A key renamed on one side alone would produce
// output that the reader then rejects as incomplete.
void Config::Text::toJson(json::ObjectWriter& out) const {
    out.required("model_type", modelType);
    out.required("hidden_size", hiddenSize);
    out.required("intermediate_size", intermediateSize);
    out.required("num_hidden_layers", hiddenLayers);
    out.required("num_attention_heads", attentionHeads);
    out.required("num_key_value_heads", keyValueHeads);
    out.required("head_dim", headDim);
    out.required("vocab_size", vocabularySize);
    out.required("hidden_size_per_layer_input", perLayerInputSize);
    out.required("embedding_dim", embeddingDimension);
    out.required("sliding_window", slidingWindow);
    out.required("rms_norm_eps", epsilon);
    out.required("attention_bias", attentionBias);
    out.required("hidden_activation", activation);
    out.required("layer_types", layerTypes);
    out.required("per_layer_config", layerOverrides);
    out.required("rope_parameters", rope);
}

// Finds the override of one layer, or nullopt when the file has none. The two-digit spelling is
// tried first: index 5 looks for "05" and then "5", so "05" wins if both are present. From index
// 10 on the two spellings are the same, "12" for example.
std::optional<Config::Layer> Config::Text::layerOverride(std::int64_t index) const {
    if (auto it = layerOverrides.find(fmt::format("{:02d}", index)); it != layerOverrides.end()) return it->second;
    if (auto it = layerOverrides.find(std::to_string(index)); it != layerOverrides.end()) return it->second;
    return std::nullopt;
}

// Decodes without judging values: a wrong size passes here and is turned down later by
// acceptEmbeddingGemma2Configuration. Text, vision and token ids are required, while quantization
// and audio_position_dtype may be absent.
Config Config::fromJson(const json::ObjectReader& in) {
    Config c;
    c.modelType = in.required<std::string>("model_type");
    c.dtype = in.required<std::string>("dtype");
    c.text = in.required<Text>("text_config");
    c.vision = in.required<Gemma4VisionConfiguration>("vision_config");
    // Read leniently: the acceptance test judges "audio_config" and names a bad one
    // in its own words; the tower only takes its sizes from here.
    if (auto audio = in.optional<json::Value>("audio_config"); audio && audio->is_object()) {
        // Copies one integer into its field. A missing key or a value of another JSON type, such
        // as "12" in quotes, leaves the field at the default it already has and raises no error.
        auto take = [&](const char* key, std::int64_t& field) {
            if (auto it = audio->find(key); it != audio->end() && it->is_number_integer()) field = it->get<std::int64_t>();
        };
        take("hidden_size", c.audio.width);
        take("num_hidden_layers", c.audio.layers);
        take("num_attention_heads", c.audio.heads);
        take("output_proj_dims", c.audio.outputWidth);
    }
    c.imageToken = in.required<std::int64_t>("image_token_id");
    c.videoToken = in.required<std::int64_t>("video_token_id");
    c.audioToken = in.required<std::int64_t>("audio_token_id");
    // Absence carries meaning: loadWeights takes a config without this manifest as a plain BF16
    // model and refuses tensors of any other type.
    c.quantization = in.optional<EmbeddingGemma2Quantization>("quantization");
    // Left empty when absent instead of being filled in here. Both generalChecks and loadWeights
    // treat empty as bfloat16, so the two have to stay in agreement.
    c.audioPositionDtype = in.optional<std::string>("audio_position_dtype");
    return c;
}

// The last two entries go through optional, matching how fromJson reads them; the others are
// written as required.
void Config::toJson(json::ObjectWriter& out) const {
    out.required("model_type", modelType);
    out.required("dtype", dtype);
    out.required("text_config", text);
    out.required("vision_config", vision);
    out.required("audio_config", audio);
    out.required("image_token_id", imageToken);
    out.required("video_token_id", videoToken);
    out.required("audio_token_id", audioToken);
    out.optional("quantization", quantization);
    out.optional("audio_position_dtype", audioPositionDtype);
}

namespace {

// Shared by all failures of generalChecks, which is why that function can return a plain bool. The
// per-layer checks throw messages of their own.
constexpr const char* kGeneral = "需要官方 EmbeddingGemma 2 BF16 多模态模型配置";

// A JSON number whose value is exactly `expected` (an integer literal, or a float
// without fraction); booleans are not numbers here.
bool holdsInteger(const json::Value& object, const char* key, std::int64_t expected) {
    auto it = object.find(key);
    // A missing key counts as a mismatch, so a field cannot pass by being left out.
    if (it == object.end() || !it->is_number()) return false;
    if (it->is_number_integer()) return it->get<std::int64_t>() == expected;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
    // The float path: with 8 expected, 8.0 passes and 8.5 does not.
    return it->get<double>() == static_cast<double>(expected);
}

// Compares the decoded config with the supported shape and stops at the first difference. Audio is
// judged on the raw JSON object, since Config keeps just part of it. Layer overrides are left to
// the caller, which reports them separately.
bool generalChecks(const Config& c, const json::Value* audio) {
    const auto& s = kEmbeddingGemma2SupportedShape;
    if (c.modelType != s.modelType || c.dtype != s.dtype) return false;
    // An absent value is judged as bfloat16 and so passes; any other spelling than the two names
    // below is refused.
    const std::string position = c.audioPositionDtype.value_or("bfloat16");
    if (position != "bfloat16" && position != "float32") return false;
    const auto& t = c.text;
    if (t.modelType != s.textModelType) return false;
    if (t.hiddenSize != s.hiddenSize || t.hiddenLayers != s.hiddenLayers || t.attentionHeads != s.attentionHeads ||
        t.keyValueHeads != s.keyValueHeads || t.headDim != s.headDim || t.intermediateSize != s.intermediateSize ||
        t.vocabularySize != s.vocabularySize || t.perLayerInputSize != s.perLayerInputSize ||
        t.embeddingDimension != s.embeddingDimension || t.slidingWindow != s.slidingWindow || t.attentionBias != s.attentionBias ||
        t.activation != s.activation)
        return false;
    // Must come before the loop, which indexes layerTypes up to hiddenLayers without a bounds
    // check.
    if (static_cast<std::int64_t>(t.layerTypes.size()) != s.hiddenLayers) return false;
    // The last layer of each group of globalEvery is the global one. If globalEvery were 6, layers
    // 5, 11 and 17 would have to say "full_attention" and layers 0 to 4 "sliding_attention".
    for (std::int64_t i = 0; i < s.hiddenLayers; ++i)
        if (t.layerTypes[i] != (i % s.globalEvery == s.globalEvery - 1 ? "full_attention" : "sliding_attention")) return false;
    auto full = t.rope.find("full_attention");
    auto sliding = t.rope.find("sliding_attention");
    // The find result is tested against end() first, so a missing rope entry gives a refusal and
    // is not dereferenced. Theta must match exactly, with no tolerance.
    if (full == t.rope.end() || full->second.type != "default" || full->second.theta != s.fullRopeTheta) return false;
    if (sliding == t.rope.end() || sliding->second.type != "default" || sliding->second.theta != s.slidingRopeTheta) return false;
    const auto& v = c.vision;
    if (v.hiddenSize != s.vision.hiddenSize || v.hiddenLayers != s.vision.hiddenLayers ||
        v.attentionHeads != s.vision.attentionHeads || v.keyValueHeads != s.vision.keyValueHeads || v.headDim != s.vision.headDim ||
        v.patchSize != s.vision.patchSize || v.positionEmbeddingSize != s.vision.positionEmbeddingSize ||
        v.poolingKernelSize != s.vision.poolingKernelSize ||
        v.useClippedLinears != s.vision.useClippedLinears || v.standardize != s.vision.standardize)
        return false;
    // ropeParameters holds generic scalars, so the expected name is wrapped as a string scalar
    // before comparing. An entry of another JSON type does not match.
    auto ropeType = v.ropeParameters.find("rope_type");
    if (ropeType == v.ropeParameters.end() || ropeType->second != JsonScalarValue{std::string(s.vision.ropeType)}) return false;
    // Null means the config had no "audio_config" object. This has to stand before the
    // dereferences below.
    if (!audio) return false;
    const auto& a = s.audio;
    // The chunk size, both context lengths and the convolution kernel size are not copied by
    // Config::fromJson, so this is where they get checked. Reading the raw object also catches a
    // missing size, which the lenient decoding would have covered with a default.
    return holdsInteger(*audio, "hidden_size", a.hiddenSize) && holdsInteger(*audio, "num_hidden_layers", a.hiddenLayers) &&
           holdsInteger(*audio, "num_attention_heads", a.attentionHeads) &&
           holdsInteger(*audio, "attention_chunk_size", a.attentionChunkSize) &&
           holdsInteger(*audio, "attention_context_left", a.attentionContextLeft) &&
           holdsInteger(*audio, "attention_context_right", a.attentionContextRight) &&
           holdsInteger(*audio, "conv_kernel_size", a.convKernelSize) && holdsInteger(*audio, "output_proj_dims", a.outputProjDims);
}

}  // namespace

// Parses the text twice: once into the typed Config, and once into a generic value that still
// shows what "audio_config" really contained. General checks run first, then the layer overrides,
// and the decoded config is returned only if both pass.
EmbeddingGemma2Configuration acceptEmbeddingGemma2Configuration(std::string_view configData) {
    Config c = json::decode<Config>(configData);
    const json::Value generic = json::parse(configData);
    const json::Value* audio = nullptr;
    // The pointer refers into generic, which therefore has to outlive the call to generalChecks.
    // It stays null for a missing entry and for one that is not an object.
    if (generic.is_object())
        if (auto it = generic.find("audio_config"); it != generic.end() && it->is_object()) audio = &*it;
    if (!generalChecks(c, audio)) throw MurnvaleError(kGeneral);
    const auto& s = kEmbeddingGemma2SupportedShape;
    for (std::int64_t j = 0; j < s.hiddenLayers; ++j) {
        const auto layer = c.text.layerOverride(j);
        // The same position rule as for layerTypes in generalChecks, so a layer named
        // "full_attention" there is the one that needs an override here.
        if (j % s.globalEvery == s.globalEvery - 1) {
            // A global layer must carry an override, since its head size and key/value head count
            // are tested against global values and not against the base ones in Text.
            if (!layer || layer->headDim != s.globalHeadDim || layer->keyValueHeads != s.globalKeyValueHeads)
                throw MurnvaleError("EmbeddingGemma 2 全局注意力配置不兼容");
        } else if (layer) {
            // A local layer may not have an override at all, even one that merely repeats the base
            // values.
            throw MurnvaleError("EmbeddingGemma 2 局部注意力配置不兼容");
        }
    }
    return c;
}

}  // namespace murnvale
