// The mixed-bit probe: what affine quantisation does to the student's retrieval
// vectors. It holds the all-bf16 reference student and switches the backbone under
// test between the reference, the reference with one matrix packed, a whole
// quantised candidate folder, or a per-matrix bit allocation assembled from banks
// of packed matrices; vector() gives the normalised retrieval vector of a recorded
// input under the current variant. Comparing vectors is the caller's business.
//
// Media features of a fixture are computed once by the reference and reused; only
// the tower a single-matrix probe changes (its matrix under "vision_tower." or
// "embed_vision.", "audio_tower." or "embed_audio.") is run again. Errors are
// MurnvaleErrors with English messages, or those of the steps they come from.
//
// Not thread-safe: one caller at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "murnvale/modelruntime/EmbeddingGemma2Model.h"
#include "murnvale/modelruntime/EmbeddingGemma2Student.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

class StudentDureDProbe {
public:
    using BackboneBuilder = std::function<std::shared_ptr<EmbeddingGemma2Backbone>(const std::string& configData)>;

    // `builder` defaults to EmbeddingGemma2Backbone::fromConfigData.
    explicit StudentDureDProbe(const std::filesystem::path& baseline, BackboneBuilder builder = {});

    // Without a path: back to the reference. Otherwise the reference with matrix
    // `layer` replaced by the packed one in `patch` (its three tensors only).
    void configure(const std::optional<std::string>& layer, int bits, const std::optional<std::filesystem::path>& patch);
    // A complete quantised candidate folder that keeps the reference's head.
    void configurePackage(const std::filesystem::path& candidate);
    // The bank folders of packed matrices, once per probe.
    void loadBanks(const std::vector<std::filesystem::path>& directories);
    // A bit width for every matrix the banks cover.
    void configureAllocation(const std::map<std::string, int>& allocation);

    // 768 finite values, the normalised retrieval vector of the fixture file.
    std::vector<float> vector(const std::filesystem::path& fixture);

    const std::string& activeLayer() const { return activeLayer_; }

private:
    struct Input {
        rt::Tensor tokens;
        std::optional<rt::Tensor> visualPixels, audioMel;
        std::optional<std::int64_t> validFrames;
        std::optional<rt::Tensor> visualFeatures, audioFeatures;
    };
    std::shared_ptr<EmbeddingGemma2Backbone> build(const json::Value& configuration, const std::map<std::string, rt::Tensor>& weights) const;

    BackboneBuilder builder_;
    std::map<std::string, rt::Tensor> raw_;
    json::Value configuration_;
    std::shared_ptr<EmbeddingGemma2Backbone> reference_;
    EmbeddingGemma2RetrievalHead head_;
    rt::Tensor headWeight_;  // as stored, for comparing candidates
    std::shared_ptr<EmbeddingGemma2Backbone> current_;
    std::string activeLayer_;
    std::map<std::string, Input> inputs_;
    std::map<int, std::map<std::string, rt::Tensor>> matrixBanks_;
    std::set<std::string> matrixNames_;
};

}  // namespace murnvale
