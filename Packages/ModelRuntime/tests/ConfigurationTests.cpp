// "config.json" acceptance, the vision configuration record and the zero-shift norm.
#include <gtest/gtest.h>

#include <functional>

#include "murnvale/modelruntime/EmbeddingGemma2Backbone.h"
#include "murnvale/modelruntime/Gemma4Backbone.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {

using json::Value;

// The released configuration, generated rather than stored.
Value acceptedConfig() {
    // The two tables are filled in one pass so that they agree: a layer marked "full_attention"
    // also gets an entry in the override map, and a sliding layer gets none. Keys are plain
    // decimal text such as "5" or "11", which matters to the rows below that try zero-padded keys.
    Value layerTypes = Value::array(), overrides = Value::object();
    for (int i = 0; i < 24; ++i) {
        // Picks the last layer of each group of six. For i from 0 to 23 the remainder is 5 at 5,
        // 11, 17 and 23, so there are four global layers and twenty sliding ones. The global ones
        // state head_dim 512 and one key/value head, against 256 and 2 in text_config.
        const bool global = i % 6 == 5;
        layerTypes.push_back(global ? "full_attention" : "sliding_attention");
        if (global) overrides[std::to_string(i)] = {{"head_dim", 512}, {"num_key_value_heads", 1}};
    }
    return {
        {"model_type", "embedding_gemma2"},
        {"dtype", "bfloat16"},
        {"image_token_id", 262145},
        {"video_token_id", 262146},
        {"audio_token_id", 262147},
        {"text_config",
         {{"model_type", "embedding_gemma2_text"}, {"hidden_size", 512}, {"intermediate_size", 2048},
          {"num_hidden_layers", 24}, {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 256},
          {"vocab_size", 262144}, {"hidden_size_per_layer_input", 512}, {"embedding_dim", 768}, {"sliding_window", 512},
          {"rms_norm_eps", 1e-6}, {"attention_bias", false}, {"hidden_activation", "gelu_pytorch_tanh"},
          {"layer_types", layerTypes}, {"per_layer_config", overrides},
          {"rope_parameters",
           {{"full_attention", {{"rope_theta", 1000000.0}, {"rope_type", "default"}}},
            {"sliding_attention", {{"rope_theta", 10000.0}, {"rope_type", "default"}}}}}}},
        {"vision_config",
         {{"hidden_size", 768}, {"num_hidden_layers", 16}, {"num_attention_heads", 12}, {"num_key_value_heads", 12},
          {"head_dim", 64}, {"patch_size", 16}, {"pooling_kernel_size", 3}, {"use_clipped_linears", false},
          {"standardize", false}, {"rms_norm_eps", 1e-5}, {"rope_parameters", {{"rope_type", "axial"}, {"rope_theta", 100}}}}},
        {"audio_config",
         {{"hidden_size", 1024}, {"num_hidden_layers", 12}, {"num_attention_heads", 8}, {"attention_chunk_size", 12},
          {"attention_context_left", 13}, {"attention_context_right", 0}, {"conv_kernel_size", 5}, {"output_proj_dims", 1536}}},
    };
}

// Reduces an acceptance attempt to text that a table can compare: no text when the configuration
// is accepted, the error's message when it is refused with a MurnvaleError. An exception of an
// unrelated type is not caught here, so it fails the calling test instead of passing for a
// refusal.
std::string outcome(const Value& config) {
    try {
        acceptEmbeddingGemma2Configuration(json::dump(config));
        return "";
    } catch (const MurnvaleError& e) {
        return e.message();
    }
}

TEST(ModelConfiguration, AcceptanceTable) {
    // Expected for mismatches in the top-level fields, the text shape, the layer types, the rope
    // settings, and the vision and audio sections.
    const std::string general = "需要官方 EmbeddingGemma 2 BF16 多模态模型配置";
    // Expected when one of layers 5, 11, 17 or 23 has no override, or has one that differs from
    // head_dim 512 with one key/value head.
    const std::string global = "EmbeddingGemma 2 全局注意力配置不兼容";
    // Expected when a sliding layer has an override at all. The "override 00" row repeats
    // text_config's own 256 and 2 and is still refused.
    const std::string local = "EmbeddingGemma 2 局部注意力配置不兼容";
    // The explicit Value& return type is needed: a deduced return type would drop the reference,
    // and the edits would land on a temporary copy instead of the configuration under test.
    auto text = [](Value& c) -> Value& { return c["text_config"]; };
    struct Case {
        const char* what;
        std::function<void(Value&)> edit;
        std::string message;
    };
    // A row holds one edit to the accepted configuration and the message it must lead to, where no
    // text means accepted. Rows that expect acceptance matter as much as the refusals, because
    // they pin down what is not compared, such as the text epsilon or an extra rope entry.
    const std::vector<Case> cases = {
        {"released", [](Value&) {}, ""},
        {"model type", [](Value& c) { c["model_type"] = "gemma3"; }, general},
        {"dtype", [](Value& c) { c["dtype"] = "float32"; }, general},
        {"audio position null", [](Value& c) { c["audio_position_dtype"] = nullptr; }, ""},
        {"audio position float32", [](Value& c) { c["audio_position_dtype"] = "float32"; }, ""},
        {"audio position float16", [](Value& c) { c["audio_position_dtype"] = "float16"; }, general},
        {"quantised release", [](Value& c) {
             // The bit width stands in the module's own record, not at the top level, and the
             // configuration is still accepted. The check receives nothing but the JSON text, so
             // no weight file has to match the named module.
             c["quantization"] = {{"format", "embeddinggemma2-mlx-affine-v1"}, {"scheme", "q"}, {"group_size", 64}, {"mode", "affine"},
                                  {"modules", {{"language_model.embed_tokens", {{"bits", 4}, {"group_size", 64}, {"mode", "affine"}}}}}};
         }, ""},
        {"text model type", [&](Value& c) { text(c)["model_type"] = "gemma2_text"; }, general},
        {"hidden size", [&](Value& c) { text(c)["hidden_size"] = 768; }, general},
        {"kv heads", [&](Value& c) { text(c)["num_key_value_heads"] = 1; }, general},
        {"window", [&](Value& c) { text(c)["sliding_window"] = 256; }, general},
        {"attention bias", [&](Value& c) { text(c)["attention_bias"] = true; }, general},
        {"activation", [&](Value& c) { text(c)["hidden_activation"] = "gelu"; }, general},
        {"epsilon is not compared", [&](Value& c) { text(c)["rms_norm_eps"] = 0.5; }, ""},
        {"25 layer types", [&](Value& c) { text(c)["layer_types"].push_back("sliding_attention"); }, general},
        {"full attention at 4", [&](Value& c) { text(c)["layer_types"][4] = "full_attention"; }, general},
        {"rope theta 1000000.5", [&](Value& c) { text(c)["rope_parameters"]["full_attention"]["rope_theta"] = 1000000.5; }, general},
        {"sliding rope type", [&](Value& c) { text(c)["rope_parameters"]["sliding_attention"]["rope_type"] = "linear"; }, general},
        {"extra rope entry", [&](Value& c) { text(c)["rope_parameters"]["other"] = {{"rope_theta", 1.0}, {"rope_type", "x"}}; }, ""},
        {"vision width", [](Value& c) { c["vision_config"]["hidden_size"] = 1024; }, general},
        {"vision rope type", [](Value& c) { c["vision_config"]["rope_parameters"]["rope_type"] = "default"; }, general},
        {"vision clipping", [](Value& c) { c["vision_config"]["use_clipped_linears"] = true; }, general},
        {"vision position tables stated", [](Value& c) { c["vision_config"]["position_embedding_size"] = 10240; }, ""},
        {"vision position tables of 64", [](Value& c) { c["vision_config"]["position_embedding_size"] = 64; }, general},
        {"audio config missing", [](Value& c) { c.erase("audio_config"); }, general},
        {"audio config not an object", [](Value& c) { c["audio_config"] = 3; }, general},
        {"audio context right missing", [](Value& c) { c["audio_config"].erase("attention_context_right"); }, general},
        {"audio value fractional", [](Value& c) { c["audio_config"]["conv_kernel_size"] = 5.5; }, general},
        {"audio value boolean", [](Value& c) { c["audio_config"]["attention_context_right"] = false; }, general},
        {"two-digit keys", [&](Value& c) {
             // The old map is copied first because the next statement replaces it while still
             // needing its entries. Layer 5 is then found under "05". The two rows after this one
             // give both spellings: a good "05" beside a wrong "5" is accepted, and a wrong "05"
             // beside a good "5" is refused, so the padded key takes precedence.
             Value o = text(c)["per_layer_config"];
             text(c)["per_layer_config"] = {{"05", o["5"]}, {"11", o["11"]}, {"17", o["17"]}, {"23", o["23"]}};
         }, ""},
        {"05 wins over 5", [&](Value& c) { text(c)["per_layer_config"]["05"] = text(c)["per_layer_config"]["5"]; text(c)["per_layer_config"]["5"] = {{"head_dim", 256}, {"num_key_value_heads", 2}}; }, ""},
        {"bad 05 hides good 5", [&](Value& c) { text(c)["per_layer_config"]["05"] = {{"head_dim", 256}, {"num_key_value_heads", 1}}; }, global},
        {"override 00", [&](Value& c) { text(c)["per_layer_config"]["00"] = {{"head_dim", 256}, {"num_key_value_heads", 2}}; }, local},
        {"global head dim 256", [&](Value& c) { text(c)["per_layer_config"]["11"]["head_dim"] = 256; }, global},
        {"global missing", [&](Value& c) { text(c)["per_layer_config"].erase("17"); }, global},
        {"layer 0 before layer 5", [&](Value& c) {
             // Two mismatches at once: layer 5 loses its override, which alone gives the global
             // message, and layer 0 gains one, which gives the local message. Expecting the local
             // message fixes the order of the checks, with the lower layer reported first.
             text(c)["per_layer_config"].erase("5");
             text(c)["per_layer_config"]["0"] = {{"head_dim", 512}, {"num_key_value_heads", 1}};
         }, local},
    };
    // The configuration is built anew for each row, so an edit cannot carry over into the next one
    // and rows may be added or reordered freely.
    for (const auto& c : cases) {
        Value config = acceptedConfig();
        c.edit(config);
        EXPECT_EQ(outcome(config), c.message) << c.what;
    }
}

// Separates documents that cannot be decoded, which surface as json::Error, from well-formed ones
// that are refused with a message. It then checks that the returned record carries the document's
// values.
TEST(ModelConfiguration, DecodingErrorsAndRecordValues) {
    Value noTokens = acceptedConfig();
    noTokens.erase("audio_token_id");
    EXPECT_THROW(acceptEmbeddingGemma2Configuration(json::dump(noTokens)), json::Error);
    Value wrongType = acceptedConfig();
    // The number 768 in this field is refused with the general message in the table above, but
    // text in place of a number fails earlier, during decoding. The audio section behaves
    // differently: there a wrong type such as 5.5 or false also gives the general message.
    wrongType["text_config"]["hidden_size"] = "512";
    EXPECT_THROW(acceptEmbeddingGemma2Configuration(json::dump(wrongType)), json::Error);
    EXPECT_THROW(acceptEmbeddingGemma2Configuration("{not json"), std::exception);

    Value config = acceptedConfig();
    // The epsilon is not compared, so this is still accepted, and 2e-6 differs from the fixture's
    // 1e-6, so the assertion below shows that the value was read from the document.
    config["text_config"]["rms_norm_eps"] = 2e-6;
    const auto c = acceptEmbeddingGemma2Configuration(json::dump(config));
    EXPECT_FLOAT_EQ(c.text.epsilon, 2e-6f);
    EXPECT_FLOAT_EQ(c.vision.rmsNormEps, 1e-5f);
    EXPECT_EQ(c.audioToken, 262147);
    EXPECT_FALSE(c.quantization.has_value());
    // Layer 23 is global (23 % 6 is 5) and has an override; layer 22 (remainder 4) has none, which
    // shows as an empty optional.
    EXPECT_EQ(c.text.layerOverride(23)->headDim, 512);
    EXPECT_FALSE(c.text.layerOverride(22).has_value());
    // The record round-trips through its own encoding, which the fixtures use.
    Value again = json::parse(json::encode(c));
    // The audio section is put back from the fixture before the second acceptance, so this
    // assertion covers the encoding of the other sections and says nothing about the audio one.
    again["audio_config"] = acceptedConfig()["audio_config"];
    EXPECT_EQ(outcome(again), "");
}

TEST(VisionConfiguration, DefaultsTypesAndEncoding) {
    // An empty object must decode to a complete record, so the expectations below are the defaults
    // for missing keys. The epsilon default is 1e-6, while the fixture above states 1e-5.
    const auto empty = json::decode<Gemma4VisionConfiguration>("{}");
    EXPECT_EQ(empty.modelType, "gemma4_vision");
    EXPECT_EQ(empty.hiddenLayers, 16);
    EXPECT_EQ(empty.hiddenSize, 768);
    EXPECT_EQ(empty.intermediateSize, 3072);
    EXPECT_EQ(empty.attentionHeads, 12);
    EXPECT_EQ(empty.keyValueHeads, 12);
    EXPECT_EQ(empty.headDim, 64);
    EXPECT_EQ(empty.patchSize, 16);
    EXPECT_FLOAT_EQ(empty.rmsNormEps, 1e-6f);
    EXPECT_EQ(empty.defaultOutputLength, 280);
    EXPECT_EQ(empty.positionEmbeddingSize, 10240);
    EXPECT_EQ(empty.poolingKernelSize, 3);
    EXPECT_FALSE(empty.useClippedLinears);
    EXPECT_FALSE(empty.standardize);
    EXPECT_EQ(empty.ropeParameters.at("rope_theta").asFloat(), 100.0f);
    EXPECT_EQ(empty.ropeParameters.at("rope_type"), JsonScalarValue{std::string("default")});

    // The key/value head count follows the attention head count when its key is missing or null:
    // 16 here, not the 12 seen for an empty object.
    EXPECT_EQ(json::decode<Gemma4VisionConfiguration>(R"({"num_attention_heads": 16})").keyValueHeads, 16);
    EXPECT_EQ(json::decode<Gemma4VisionConfiguration>(R"({"num_attention_heads": 16, "num_key_value_heads": null})").keyValueHeads, 16);
    // Mismatched types are refused, not coerced: text for a boolean, a fraction for an integer,
    // and an object where a rope value must be a scalar.
    EXPECT_THROW(json::decode<Gemma4VisionConfiguration>(R"({"use_clipped_linears": "yes"})"), json::Error);
    EXPECT_THROW(json::decode<Gemma4VisionConfiguration>(R"({"hidden_size": 7.5})"), json::Error);
    EXPECT_THROW(json::decode<Gemma4VisionConfiguration>(R"({"rope_parameters": {"rope_theta": {"x": 1}}})"), json::Error);

    const Value encoded = json::parse(json::encode(json::decode<Gemma4VisionConfiguration>(R"({"patch_size": 14})")));
    // Encoding writes the defaults too: one key was given, yet 15 come out, fourteen plain fields
    // and the rope table.
    EXPECT_EQ(encoded.size(), 15u);
    EXPECT_EQ(encoded["patch_size"], 14);
    EXPECT_EQ(encoded["rope_parameters"]["rope_theta"], 100.0);

    // The string-or-number kinds and what they read as.
    struct Case {
        const char* json;
        std::optional<float> asFloat;
    };
    // A number, or an array holding a single number, reads as a float, and true reads as 1. Quoted
    // digits and a two-element array have no float reading.
    for (const Case c : {Case{"50", 50.0f}, Case{"[50]", 50.0f}, Case{"[2.5]", 2.5f}, Case{"\"50\"", std::nullopt},
                         Case{"true", 1.0f}, Case{"[1, 2]", std::nullopt}, Case{"7.25", 7.25f}}) {
        auto v = json::fromValue<JsonScalarValue>(json::parse(c.json));
        EXPECT_EQ(v.asFloat(), c.asFloat) << c.json;
        // The original shape must survive encoding, so "[50]" comes back as an array and not as
        // 50. The expected side is parsed and dumped as well, which removes spacing differences
        // such as the one in "[1, 2]".
        EXPECT_EQ(json::dump(json::toValue(v)), json::dump(json::parse(c.json))) << c.json;
    }
}

// Checks that the stored weight is the factor itself, not an offset from one. For 3, 4, 0, 0 the
// mean square is 25 / 4 = 6.25 and its root 2.5, giving 1.2 and 1.6; the epsilon moves these by
// less than the tolerance. A new norm multiplies by one.
TEST(VisionNorm, WeightScalesAsStored) {
    Gemma4RMSNormZeroShift norm(4, 1e-6f);
    const rt::Tensor x = rt::Tensor::fromFloats({1, 4}, std::vector<float>{3, 4, 0, 0});
    auto y = norm.forward(x).toFloats();
    const std::vector<float> expected{1.2f, 1.6f, 0, 0};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], expected[i], 1e-6) << i;
    // A weight of 2 must double the result to 2.4 and 3.2. Were one added to the stored weight,
    // the factor would be 3 and the first value 3.6.
    norm.update({{"weight", rt::Tensor::full(rt::DType::F32, {4}, 2)}});
    y = norm.forward(x).toFloats();
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], 2 * expected[i], 2e-6) << i;
    // A zero weight gives exact zeros, where an offset from one would leave 1.2 and 1.6. The
    // weight is now BF16, so this step also mixes it with an F32 input.
    norm.update({{"weight", rt::Tensor::zeros(rt::DType::BF16, {4})}});
    for (float v : norm.forward(x).toFloats()) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(norm.forward(x.astype(rt::DType::BF16)).dtype(), rt::DType::BF16);
}

}  // namespace
}  // namespace murnvale
