// The shot-boundary model: its file, the two networks it can hold and the
// pipeline version that names it.
//
// The model is a data file of the program's resources,
// "Murnvale_FileParsers.bundle/transnetv2.safetensors", whose metadata
// "network" names what it holds: "transnetv2" (the published TransNetV2
// network, run on this runtime's kernels) or "colour-cut-v1" (a colour and
// pixel-difference scorer that ships with the program). Both take the same
// window and give one boundary logit per frame, and both are deterministic:
// a file gives the same shots on every run.
//
// The networks are built from the file's tensors with full verification:
// every expected tensor present with its exact shape, nothing left over.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "murnvale/modelruntime/Tensor.h"
#include "murnvale/sharedprotocol/ShotBoundaryModel.h"

namespace murnvale::shots {

inline constexpr std::string_view kBundleName = "Murnvale_FileParsers.bundle";  // not-localized
inline constexpr std::string_view kModelResource = "transnetv2.safetensors";    // not-localized
inline constexpr std::string_view kNetworkKey = "network";                      // not-localized
inline constexpr std::string_view kTransNetV2 = "transnetv2";                   // not-localized
inline constexpr std::string_view kColourCut = "colour-cut-v1";                 // not-localized

// The model file inside a resource bundle folder, when its safetensors header parses.
std::optional<std::filesystem::path> bundledModelURL(const std::filesystem::path& bundle);
// The model of this program: the installed resources beside the executable;
// outside an install build also the build tree's bundle. Looked up once.
const std::optional<std::filesystem::path>& modelURL();

// "transnetv2-cpu" or "colour-cut-v1", "-shots-embeddinggemma2-v1-" and 12
// hex digits of the model file's SHA-256; "shots-model-missing" without a
// usable model. Stored with every video's version: a model change re-detects.
std::string pipelineVersion(const std::optional<std::filesystem::path>& modelFile);
const std::string& pipelineVersion();  // of modelURL(), computed once

// Loads the model a file names; kShotModelMissing when it is missing, names
// no known network or fails verification.
std::shared_ptr<const ShotBoundaryModel> loadModel(const std::optional<std::filesystem::path>& modelFile);

// A model file whose tensors do not fit its network; the text names the tensor.
class ShotModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// colour-cut-v1: logit_j = scale (D_j - threshold) with
//   D_j = histogramWeight L1(h_j, h_{j-1}) + pixelWeight mean|x_j - x_{j-1}| / 255,
// h the joint RGB histogram of `bins` levels a channel, normalised to sum 1,
// and D_0 = 0. Tensors: "bins" I32 [1], the others F32 [1].
struct ColourCutParameters {
    int bins = 4;
    float scale = 12.0f;
    float threshold = 0.4f;
    float histogramWeight = 0.5f;
    float pixelWeight = 1.0f;
};
std::map<std::string, rt::Tensor> colourCutTensors(const ColourCutParameters& p);
std::shared_ptr<const ShotBoundaryModel> makeColourCut(const std::map<std::string, rt::Tensor>& tensors);

// transnetv2: the published network (stacked dilated (2+1)-D convolutions,
// frame similarities, colour histograms, two dense layers) under the names of
// its reference state dictionary, without batch-norm counters. Widths are
// read from the shapes, so reduced networks load too.
std::shared_ptr<const ShotBoundaryModel> makeTransNetV2(const std::map<std::string, rt::Tensor>& tensors);

// The expected tensors of a TransNetV2 of these widths (name -> shape).
struct TransNetV2Widths {
    int filters = 16;      // F
    int stacks = 3;        // L
    int blocks = 2;        // S per stack
    int dense = 1024;      // D
    int similarity = 128;  // projection width of the frame similarity
    int similarityOut = 128;
    int histogramOut = 128;
    int lookup = 101;      // odd
};
std::map<std::string, rt::Shape> transNetV2Layout(const TransNetV2Widths& w);

}  // namespace murnvale::shots
