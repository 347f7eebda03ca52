// The two shot-boundary networks a model file can hold, built from the
// file's tensors with full verification: every expected tensor present with
// its exact shape, nothing left over. Private to the package; the tests and
// the generator of the shipped file use these directly.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "murnvale/fileparsers/VideoShots.h"
#include "murnvale/modelruntime/Tensor.h"

namespace murnvale::shots {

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

// The detector's duration rule: finite, above 0 and at most 7,200 s, else
// "视频时长无效或超过当前两小时处理上限".
double checkedVideoDuration(std::optional<double> seconds);

}  // namespace murnvale::shots
