// The audio tower: a conformer that turns log-mel frames [1, T, 128] into one row
// per four frames in the text width, ready to be written over the audio markers.
//
// It is not a module tree. It keeps the audio tensors of the weight file in a map
// and evaluates straight from it; every name, shape and element type is checked
// once, at creation, so evaluation can look tensors up by name. Blocks of 12 query
// frames, a context of 24 frames and 13 relative distances are fixed; the widths
// come from Gemma4AudioDimensions, whose defaults are the released shape (tests use
// a narrowed one).
//
// Immutable after creation; encode() may run from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/modelruntime/EmbeddingGemma2Quantization.h"
#include "murnvale/modelruntime/Tensor.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

namespace rt::audio {
struct Clamp;
struct Matrix;
struct ProductEnd;
}

// The sizes of "audio_config". Derived: head width = width / heads, feed-forward
// 4 x width, subsampling channels width / 8 then width / 32 (the 32 frequency rows
// left of 128 mel bins times those channels make the width).
struct Gemma4AudioDimensions {
    std::int64_t width = 1024;
    std::int64_t layers = 12;
    std::int64_t heads = 8;
    std::int64_t outputWidth = 1536;
    // Fixed by the network; kept so that the configuration can state them.
    std::int64_t chunkSize = 12;
    std::int64_t contextLeft = 13;
    std::int64_t contextRight = 0;
    std::int64_t convKernel = 5;

    std::int64_t headDim() const { return width / heads; }
    std::int64_t ffwWidth() const { return 4 * width; }
    std::int64_t firstChannels() const { return width / 8; }
    std::int64_t secondChannels() const { return width / 32; }

    static Gemma4AudioDimensions fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

class Gemma4Audio {
public:
    static constexpr std::int64_t kMelBins = 128;
    static constexpr std::int64_t kMaxFrames = 32768;

    // Every matrix that may be stored packed: module path -> dense [out, in].
    static std::map<std::string, rt::Shape> quantizableMatrixShapes(std::int64_t textHiddenSize,
                                                                    const Gemma4AudioDimensions& dims = {});
    // Every tensor of the dense form: name -> shape.
    static std::map<std::string, rt::Shape> denseShapes(std::int64_t textHiddenSize, const Gemma4AudioDimensions& dims = {});

    // Throws MurnvaleError naming the first offending path or tensor.
    Gemma4Audio(std::map<std::string, rt::Tensor> weights, std::int64_t textHiddenSize,
                std::map<std::string, EmbeddingGemma2AffineModule> quantization, rt::DType positionDtype,
                Gemma4AudioDimensions dims = {});

    // mel [1, T, 128], 1 <= T <= 32768; V valid frames (T when absent) -> [1, ceil(V / 4), D].
    rt::Tensor encode(const rt::Tensor& mel, std::optional<std::int64_t> validFrames = std::nullopt) const;
    // Several windows in one pass, each answered as encode() answers it: the
    // same bits where the frame products' matrices are bf16 (their packed
    // product sums each row alike at any row count); with f32 or quantised
    // matrices, the same bits where a window's products take many rows either
    // way (from about 200 frames on), within the kernels' tolerance below.
    // Throws as encode() does for the first window it refuses.
    std::vector<rt::Tensor> encodeBatch(const std::vector<rt::Tensor>& mels,
                                        const std::vector<std::optional<std::int64_t>>& validFrames) const;

    const Gemma4AudioDimensions& dimensions() const { return dims_; }

private:
    const rt::Tensor& w(const std::string& name) const;
    // The module's product (its bias added) and then `end`: over the matrix
    // packed at creation where there is one, else over the weights as stored.
    rt::Tensor linear(const rt::Tensor& x, const std::string& name, const rt::audio::ProductEnd& end) const;
    // The product over the weights as stored (quantized or not), its bias added.
    rt::Tensor storedLinear(const rt::Tensor& x, const std::string& name) const;
    // A clipped module's scalars: side "input" or "output".
    rt::audio::Clamp bounds(const std::string& module, const char* side) const;
    rt::Tensor positionKeys(const std::string& attention) const;
    rt::Tensor subsampled(const rt::Tensor& mel, std::optional<std::int64_t> validFrames) const;

    std::map<std::string, rt::Tensor> weights_;
    // The bf16 matrices of the frame products by module path, laid out for
    // the tower's product (their tensors leave weights_).
    std::map<std::string, std::shared_ptr<const rt::audio::Matrix>> packed_;
    // Each layer's attention tables, which depend on the weights alone: the
    // softplus of its per-dimension scale and its relative-position keys.
    struct AttentionTables {
        rt::Tensor perDim, positionKeys;
    };
    std::vector<AttentionTables> attention_;
    std::map<std::string, EmbeddingGemma2AffineModule> quantization_;
    rt::DType positionDtype_;
    Gemma4AudioDimensions dims_;
    std::int64_t textHidden_;
};

}  // namespace murnvale
