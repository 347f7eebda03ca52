// The EmbeddingGemma 2 backbone object: built from config.json, loaded from the
// weight file with the packed layers installed, and run over one token sequence.
//
// Images and video frames run through the vision tower and its projection; log-mel
// audio runs through the audio tower, which the weight load builds from the audio
// tensors (converted to f32). Feature rows are written over the placeholder tokens
// in order of position.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "murnvale/modelruntime/EmbeddingGemma2Backbone.h"
#include "murnvale/modelruntime/EmbeddingGemma2TextEncoder.h"
#include "murnvale/modelruntime/Gemma4Audio.h"
#include "murnvale/modelruntime/Gemma4Vision.h"
#include "murnvale/modelruntime/Module.h"

namespace murnvale {

// The projection of vision features into the text width: projection(unscaledNorm(x)).
class EmbeddingGemma2VisionEmbedder : public rt::UnaryLayer {
public:
    EmbeddingGemma2VisionEmbedder(std::int64_t visionWidth, std::int64_t textWidth, float epsilon);
    std::string typeName() const override { return "EmbeddingGemma2VisionEmbedder"; }
    rt::Tensor forward(const rt::Tensor& x) const override;

private:
    float epsilon_;
};

// The media of one forward: pixels [1, 3, H, W], video frames [F, 3, H, W], log-mel
// audio [1, T, 128] and its count of valid frames (all T when absent).
struct EmbeddingGemma2MediaRows {
    std::optional<rt::Tensor> image;
    std::optional<rt::Tensor> video;
    std::optional<rt::Tensor> audio;
    std::optional<std::int64_t> audioValidFrames;
};

class EmbeddingGemma2Backbone : public rt::Module {
public:
    // Runs the acceptance test on config.json first; nothing is built when it fails.
    static std::shared_ptr<EmbeddingGemma2Backbone> fromConfigData(std::string_view configData);
    // From a decoded record that has already been accepted (or a test's small shape).
    explicit EmbeddingGemma2Backbone(EmbeddingGemma2Configuration config);
    std::string typeName() const override { return "EmbeddingGemma2Backbone"; }

    // The arrays of model.safetensors: precision gate or manifest validation, packed
    // layers installed, then a fully verified update. Call once; a backbone whose
    // load failed must be dropped.
    void loadWeights(const std::map<std::string, rt::Tensor>& weights);

    // tokens I32 [1, L], 1 <= L <= 8192; media rows for present placeholders ->
    // [1, L, E]. Throws MurnvaleError.
    rt::Tensor retrievalHidden(const rt::Tensor& tokens, const EmbeddingGemma2MediaRows& media = {},
                               const std::optional<rt::Tensor>& attentionMask = std::nullopt) const;
    // Sequences of text ids (no media placeholders) in one forward, padded on
    // the right to the longest with the padding masked out of every key set:
    // each sequence's [1, L_b, E], as retrievalHidden gives it within the
    // kernels' tolerance. Throws MurnvaleError as retrievalHidden does.
    std::vector<rt::Tensor> retrievalHiddenBatch(const std::vector<std::vector<std::int32_t>>& sequences) const;
    // Rows already projected: visual rows go to video placeholders when the tokens
    // hold any, else to image placeholders; audio rows to the audio placeholders.
    // Every id must be a row of the table.
    rt::Tensor duredHidden(const rt::Tensor& tokens, const std::optional<rt::Tensor>& visual,
                           const std::optional<rt::Tensor>& audio) const;
    // Sequences of ids with their rows already projected, as duredHidden takes
    // one, in one forward padded and masked as retrievalHiddenBatch: each
    // sequence's [1, L_b, E].
    std::vector<rt::Tensor> duredHiddenBatch(const std::vector<std::vector<std::int32_t>>& sequences,
                                             const std::vector<std::optional<rt::Tensor>>& visual,
                                             const std::vector<std::optional<rt::Tensor>>& audio) const;
    // "vision" and/or "audio": the projected feature rows [rows, D] of the given media.
    std::map<std::string, rt::Tensor> diagnosticMediaFeatures(const std::optional<rt::Tensor>& visual,
                                                              const std::optional<rt::Tensor>& audio,
                                                              std::optional<std::int64_t> audioValidFrames = std::nullopt) const;

    const EmbeddingGemma2Configuration& config() const { return config_; }
    const EmbeddingGemma2TextModel& text() const;
    const EmbeddingGemma2VisionEmbedder& visionEmbedder() const;
    // Projected visual features [rows, D] of pixels or frames.
    rt::Tensor visualFeatures(const rt::Tensor& pixels) const;
    // Images of one size [B, 3, H, W] in one pass of the vision tower (which
    // visualFeatures runs a few frames at a time): each image's rows [rows, D].
    std::vector<rt::Tensor> visualFeaturesBatch(const rt::Tensor& pixels) const;
    // Audio rows [rows, D]; throws "EmbeddingGemma 2 音频权重未加载" before loadWeights.
    rt::Tensor audioFeatures(const rt::Tensor& mel, std::optional<std::int64_t> validFrames) const;
    // Several windows in one pass of the audio tower: each window's rows [rows, D].
    std::vector<rt::Tensor> audioFeaturesBatch(const std::vector<rt::Tensor>& mels,
                                               const std::vector<std::optional<std::int64_t>>& validFrames) const;
    const Gemma4Audio* audioEncoder() const { return audio_.get(); }

private:
    rt::Tensor embed(const rt::Tensor& tokens) const;
    rt::Tensor scatter(const rt::Tensor& rows, std::int64_t token, const rt::Tensor& tokens, const rt::Tensor& h) const;
    // The embedded tokens [1, L] with projected rows over their placeholders.
    rt::Tensor withRows(const rt::Tensor& tokens, const std::optional<rt::Tensor>& visual, const std::optional<rt::Tensor>& audio) const;

    EmbeddingGemma2Configuration config_;
    std::shared_ptr<const Gemma4Audio> audio_;  // set by loadWeights
};

}  // namespace murnvale
