// The shot model's file: the slot in the resources and the pipeline version
// that names the shipped file, the refusals of files that hold no usable
// model, and the shipped colour-cut scorer on a window of solid colours.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ErrorMessage.h"
#include "ShotModelSupport.h"
#include "murnvale/modelruntime/Safetensors.h"
#include "murnvale/modelruntime/ShotModels.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using rt::testing::message;

const std::string kMissing = "视频分镜组件缺失，请重新安装应用。文件名搜索仍可用。";

TEST(ShotModelFile, SlotAndPipelineVersion) {
    const fs::path shipped = fs::path(MURNVALE_SHOT_MODEL_BUNDLE) / "transnetv2.safetensors";
    ASSERT_TRUE(shots::modelURL().has_value());
    const std::string digest = Sha256::hexDigestOf(testing::readBytes(*shots::modelURL()));
    EXPECT_EQ(shots::pipelineVersion(), "colour-cut-v1-shots-embeddinggemma2-v1-" + digest.substr(0, 12));
    EXPECT_EQ(shots::pipelineVersion(shipped), shots::pipelineVersion());

    // An empty resource folder, or a file that is not a model, gives the missing-model message.
    const testing::ScratchFolder empty;
    EXPECT_EQ(message([&] { shots::loadModel(shots::bundledModelURL(empty.path)); }), kMissing);
    EXPECT_EQ(shots::pipelineVersion(shots::bundledModelURL(empty.path)), "shots-model-missing");
    const auto file = empty.path / "transnetv2.safetensors";
    std::ofstream(file, std::ios::binary) << "not safetensors";
    EXPECT_FALSE(shots::bundledModelURL(empty.path).has_value());
    EXPECT_EQ(message([&] { shots::loadModel(shots::bundledModelURL(empty.path)); }), kMissing);
    EXPECT_EQ(message([&] { shots::loadModel(file); }), kMissing);

    // A file naming an unknown network, or colour-cut tensors that do not fit.
    rt::writeSafetensors(file, shots::colourCutTensors({}), {{"network", "other"}});
    EXPECT_EQ(shots::pipelineVersion(file), "shots-model-missing");
    EXPECT_EQ(message([&] { shots::loadModel(file); }), kMissing);
    auto tensors = shots::colourCutTensors({});
    tensors.erase("scale");
    rt::writeSafetensors(file, tensors, {{"network", "colour-cut-v1"}});
    EXPECT_EQ(message([&] { shots::loadModel(file); }), kMissing);
}

TEST(ShotModelFile, ColourCutRefusesParametersThatDoNotFit) {
    using Tensors = std::map<std::string, rt::Tensor>;
    const auto floatOf = [](float v) { return rt::Tensor::fromFloats({1}, std::span<const float>(&v, 1)); };
    struct Case {
        const char* what;
        std::function<void(Tensors&)> change;
    } cases[] = {
        // No bins would leave the histogram without a cell to count in.
        {"no bins", [](Tensors& t) { shots::ColourCutParameters p; p.bins = 0; t = shots::colourCutTensors(p); }},
        {"too many bins", [](Tensors& t) { shots::ColourCutParameters p; p.bins = 17; t = shots::colourCutTensors(p); }},
        {"not finite", [&](Tensors& t) { t["threshold"] = floatOf(NAN); }},
        {"not one value", [](Tensors& t) { t["scale"] = rt::Tensor::zeros(rt::DType::F32, {2}); }},
        {"bins as a float", [&](Tensors& t) { t["bins"] = floatOf(4); }},
        {"left over", [&](Tensors& t) { t["extra"] = floatOf(1); }},
    };
    for (const auto& c : cases) {
        Tensors t = shots::colourCutTensors({});
        c.change(t);
        EXPECT_THROW(shots::makeColourCut(t), shots::ShotModelError) << c.what;
    }
}

// Three solid colours in one window: red up to frame 40, blue up to 70, then green.
TEST(ShotModelFile, TheShippedScorerMarksEveryColourChangeAndNothingElse) {
    const auto model = shots::loadModel(shots::modelURL());
    ShotModelArray in{{1, 100, 27, 48, 3}, std::vector<float>(100 * ShotBoundaryModel::kFrameBytes)};
    const float colours[3][3] = {{255, 0, 0}, {0, 0, 255}, {0, 128, 0}};
    for (std::size_t t = 0; t < 100; ++t) {
        const float* colour = colours[t < 40 ? 0 : t < 70 ? 1 : 2];
        for (std::size_t i = 0; i < ShotBoundaryModel::kFrameBytes; ++i)
            in.values[t * ShotBoundaryModel::kFrameBytes + i] = colour[i % 3];
    }
    const auto out = model->predict(in);
    ASSERT_EQ(out.shape, (std::vector<std::int64_t>{1, 100, 1}));
    ASSERT_EQ(out.values.size(), 100u);
    for (std::size_t t = 0; t < 100; ++t) {
        if (t == 40 || t == 70) EXPECT_GT(out.values[t], 0) << t;
        else EXPECT_LT(out.values[t], 0) << t;
    }
}

}  // namespace
}  // namespace murnvale
