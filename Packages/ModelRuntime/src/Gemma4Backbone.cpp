// The vision configuration record, its string-or-number values, and the zero-shift norm.
#include "murnvale/modelruntime/Gemma4Backbone.h"

#include "murnvale/modelruntime/Kernels.h"

namespace murnvale {

// Reads and writes the vision settings as JSON and supplies a root-mean-square norm with a learned
// weight. A setting that may be text, a number, a boolean or a list of numbers is held in one
// variant: the codec picks the alternative from the JSON type it meets and writes it back by the
// type held. Reading starts from the record's defaults and overrides them with what the input has.
// asFloat reduces such a variant to one number, or to nothing when it holds no single number.
std::optional<float> JsonScalarValue::asFloat() const {
    struct Visitor {
        // Text is not parsed: "100" gives nothing, just as "abc" does.
        std::optional<float> operator()(const std::string&) const { return std::nullopt; }
        // A float has 24 significant bits, so integers beyond 2^24 may round here.
        std::optional<float> operator()(std::int64_t i) const { return static_cast<float>(i); }
        std::optional<float> operator()(float f) const { return f; }
        std::optional<float> operator()(const std::vector<std::int64_t>& l) const {
            // A list of one counts as its element: [100] gives 100.0, while [] and [1, 2] give
            // nothing.
            return l.size() == 1 ? std::optional<float>(static_cast<float>(l[0])) : std::nullopt;
        }
        std::optional<float> operator()(const std::vector<float>& l) const {
            return l.size() == 1 ? std::optional<float>(l[0]) : std::nullopt;
        }
        std::optional<float> operator()(bool b) const { return b ? 1.0f : 0.0f; }
    };
    return std::visit(Visitor{}, value);
}

Gemma4VisionConfiguration Gemma4VisionConfiguration::fromJson(const json::ObjectReader& in) {
    Gemma4VisionConfiguration c;
    c.modelType = in.optional<std::string>("model_type").value_or(c.modelType);
    c.hiddenLayers = in.optional<std::int64_t>("num_hidden_layers").value_or(c.hiddenLayers);
    c.hiddenSize = in.optional<std::int64_t>("hidden_size").value_or(c.hiddenSize);
    c.intermediateSize = in.optional<std::int64_t>("intermediate_size").value_or(c.intermediateSize);
    c.attentionHeads = in.optional<std::int64_t>("num_attention_heads").value_or(c.attentionHeads);
    // Falls back to the head count just read, not to the record's own default: 12 attention heads
    // and no key here give 12 key/value heads. This line has to stay below the one that reads
    // num_attention_heads.
    c.keyValueHeads = in.optional<std::int64_t>("num_key_value_heads").value_or(c.attentionHeads);
    c.headDim = in.optional<std::int64_t>("head_dim").value_or(c.headDim);
    c.patchSize = in.optional<std::int64_t>("patch_size").value_or(c.patchSize);
    c.rmsNormEps = in.optional<float>("rms_norm_eps").value_or(c.rmsNormEps);
    c.defaultOutputLength = in.optional<std::int64_t>("default_output_length").value_or(c.defaultOutputLength);
    c.positionEmbeddingSize = in.optional<std::int64_t>("position_embedding_size").value_or(c.positionEmbeddingSize);
    c.poolingKernelSize = in.optional<std::int64_t>("pooling_kernel_size").value_or(c.poolingKernelSize);
    c.useClippedLinears = in.optional<bool>("use_clipped_linears").value_or(c.useClippedLinears);
    c.standardize = in.optional<bool>("standardize").value_or(c.standardize);
    // The map is replaced as a whole, not merged, so no default entry survives beside the ones
    // read.
    if (auto rope = in.optional<std::map<std::string, JsonScalarValue>>("rope_parameters")) c.ropeParameters = std::move(*rope);
    return c;
}

// Uses the same keys as fromJson, so a key renamed in one must be renamed in the other. A
// key/value head count that was derived from the attention heads is written out as a number of its
// own.
void Gemma4VisionConfiguration::toJson(json::ObjectWriter& out) const {
    out.required("model_type", modelType);
    out.required("num_hidden_layers", hiddenLayers);
    out.required("hidden_size", hiddenSize);
    out.required("intermediate_size", intermediateSize);
    out.required("num_attention_heads", attentionHeads);
    out.required("num_key_value_heads", keyValueHeads);
    out.required("head_dim", headDim);
    out.required("patch_size", patchSize);
    out.required("rms_norm_eps", rmsNormEps);
    out.required("default_output_length", defaultOutputLength);
    out.required("position_embedding_size", positionEmbeddingSize);
    out.required("pooling_kernel_size", poolingKernelSize);
    out.required("use_clipped_linears", useClippedLinears);
    out.required("standardize", standardize);
    out.required("rope_parameters", ropeParameters);
}

// One weight per channel, starting at one, so the norm does no scaling of its own until weights
// are loaded.
Gemma4RMSNormZeroShift::Gemma4RMSNormZeroShift(std::int64_t dimensions, float eps) : eps_(eps) {
    addParameter("weight", {dimensions}, rt::ParameterInit::Ones);
}

// The weight goes to the kernel as stored; nothing is added to it first.
rt::Tensor Gemma4RMSNormZeroShift::forward(const rt::Tensor& x) const { return rt::rmsNorm(x, parameter("weight"), eps_); }

}  // namespace murnvale

namespace murnvale::json {

JsonScalarValue Codec<JsonScalarValue>::decode(const Value& v, const Path& p) {
    if (v.is_string()) return {v.get<std::string>()};
    if (v.is_boolean()) return {v.get<bool>()};
    if (v.is_number_integer()) return {Codec<std::int64_t>::decode(v, p)};
    if (v.is_number_float()) return {Codec<float>::decode(v, p)};
    if (v.is_array()) {
        // One fractional element turns the whole list into floats: [1, 2] is held as integers, [1,
        // 2.5] as floats. An empty list skips the loop and is held as an integer list.
        bool integers = true;
        for (const auto& e : v) {
            if (!e.is_number()) fail(p, "expected a string, a number, a boolean or a list of numbers");
            if (!e.is_number_integer()) integers = false;
        }
        if (integers) return {Codec<std::vector<std::int64_t>>::decode(v, p)};
        return {Codec<std::vector<float>>::decode(v, p)};
    }
    // Null and objects end up here. No value is returned after this call, so fail must not come
    // back.
    fail(p, "expected a string, a number, a boolean or a list of numbers");
}

void Codec<JsonScalarValue>::encode(const JsonScalarValue& v, Output& out, const Path& p) {
    // The codec follows from the type held, so a new alternative in the variant needs a codec
    // here, a branch in decode and an overload in asFloat.
    std::visit([&](const auto& x) { Codec<std::decay_t<decltype(x)>>::encode(x, out, p); }, v.value);
}

}  // namespace murnvale::json
