// The Gemma 4 vision pieces: the vision configuration record and the zero-shift
// RMS norm of the vision blocks.
//
// The record decodes from the "vision_config" section with snake-case keys; every
// key is optional (missing or null gives the default), a value of the wrong JSON
// type fails the whole decode. Encoding writes all fifteen keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "murnvale/modelruntime/Module.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

// A JSON value that is a string, an integer, a float, a list of integers, a list
// of floats or a boolean. A list of integer literals reads as integers; a list with
// any fraction reads as floats.
struct JsonScalarValue {
    std::variant<std::string, std::int64_t, float, std::vector<std::int64_t>, std::vector<float>, bool> value;

    // The number it stands for: an integer converted, a one-element list its element,
    // a boolean 1 or 0; none for a string or a longer list.
    std::optional<float> asFloat() const;
    bool operator==(const JsonScalarValue&) const = default;
};

struct Gemma4VisionConfiguration {
    std::string modelType = "gemma4_vision";
    std::int64_t hiddenLayers = 16;
    std::int64_t hiddenSize = 768;
    std::int64_t intermediateSize = 3072;
    std::int64_t attentionHeads = 12;
    std::int64_t keyValueHeads = 12;  // defaults to attentionHeads as decoded
    std::int64_t headDim = 64;
    std::int64_t patchSize = 16;
    float rmsNormEps = 1e-6f;
    std::int64_t defaultOutputLength = 280;
    std::int64_t positionEmbeddingSize = 10240;
    std::int64_t poolingKernelSize = 3;
    bool useClippedLinears = false;
    bool standardize = false;
    std::map<std::string, JsonScalarValue> ropeParameters = {{"rope_theta", {100.0f}}, {"rope_type", {std::string("default")}}};

    static Gemma4VisionConfiguration fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

// RMS norm whose weight is the scale itself (ones = identity):
// y = x / sqrt(mean(x^2) + eps) * weight, f32 inside, x's type out.
class Gemma4RMSNormZeroShift : public rt::UnaryLayer {
public:
    Gemma4RMSNormZeroShift(std::int64_t dimensions, float eps);
    std::string typeName() const override { return "Gemma4RMSNormZeroShift"; }
    rt::Tensor forward(const rt::Tensor& x) const override;
    float eps() const { return eps_; }

private:
    float eps_;
};

}  // namespace murnvale

namespace murnvale::json {
template <>
struct Codec<JsonScalarValue> {
    static JsonScalarValue decode(const Value& v, const Path& p);
    static void encode(const JsonScalarValue& v, Output& out, const Path& p);
};
}  // namespace murnvale::json
