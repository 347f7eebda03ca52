// The module tree: listing by path, child replacement and the verified update.
#include <gtest/gtest.h>

#include "murnvale/sharedprotocol/testing/ThrownKind.h"
#include "Reference.h"
#include "murnvale/modelruntime/EmbeddingGemma2Quantization.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/Module.h"

namespace murnvale::rt {
namespace {

// Builds a small two-block model and checks that a module tree lists paths, replaces children and
// applies weights under strict name and shape rules. The constructors of Block and Model register
// children and parameters by name, and the dotted paths come from joining those names, with list
// positions as "0" and "1". fullWeights spells out the same tree as a weight map, so a change to
// either class has to be mirrored there. The update tests edit one entry of that map or put a
// packed layer in place of a Linear before calling update.
class Block : public Module {
public:
    Block() {
        addChild("proj", std::make_shared<Linear>(4, 3, false));
        addParameter("scale", Shape{1});
    }
};

class Model : public Module {
public:
    Model() {
        addChild("embed", std::make_shared<Embedding>(10, 4));
        addChild("layers", std::make_shared<ModuleList>(std::vector<std::shared_ptr<Module>>{std::make_shared<Block>(), std::make_shared<Block>()}));
        addChild("head", std::make_shared<Linear>(3, 2, true));
    }
};

// Linear(inputs, outputs) stores its weight as {outputs, inputs}: Linear(4, 3) gives {3, 4} and
// the head, Linear(3, 2), gives {2, 3}. The map has exactly one entry per parameter of Model,
// which is what lets update accept it unedited.
std::map<std::string, Tensor> fullWeights() {
    return {
        {"embed.weight", Tensor::zeros(DType::BF16, {10, 4})},
        {"layers.0.proj.weight", Tensor::zeros(DType::BF16, {3, 4})},
        {"layers.0.scale", Tensor::zeros(DType::BF16, {1})},
        {"layers.1.proj.weight", Tensor::zeros(DType::BF16, {3, 4})},
        {"layers.1.scale", Tensor::zeros(DType::BF16, {1})},
        {"head.weight", Tensor::zeros(DType::BF16, {2, 3})},
        {"head.bias", Tensor::zeros(DType::BF16, {2})},
    };
}

TEST(Module, ListsModulesAndParametersByPath) {
    Model m;
    std::vector<std::string> leaves;
    for (auto& [path, module] : m.leafModules()) leaves.push_back(path);
    // A leaf is a module without children. Block owns "scale" itself but also has the child
    // "proj", so only the projection is listed. The order is that of registration.
    EXPECT_EQ(leaves, (std::vector<std::string>{"embed", "layers.0.proj", "layers.1.proj", "head"}));
    auto named = m.namedModules();
    // The root comes first and has the empty path, so paths below it carry no leading dot.
    EXPECT_EQ(named.front().first, "");
    EXPECT_EQ(named.size(), 8u);  // root, embed, layers, two blocks, two projections, head
    std::vector<std::string> params;
    for (auto& [path, shape] : m.parameterShapes()) params.push_back(path);
    std::vector<std::string> expected;
    for (auto& [k, v] : fullWeights()) expected.push_back(k);
    // fullWeights is a std::map and yields its keys sorted, while parameterShapes follows the
    // tree, so the paths are sorted before the comparison.
    std::sort(params.begin(), params.end());
    EXPECT_EQ(params, expected);
}

TEST(Module, VerifiedUpdateRefusesMissingExtraAndWrongShape) {
    struct Case {
        const char* what;
        void (*edit)(std::map<std::string, Tensor>&);
        const char* says;
    };
    // Each edit breaks the full map in one way only. The shape row swaps {3, 4} to {4, 3}: both
    // hold 12 values, so an element count alone would not notice it. The lambdas capture nothing,
    // which is what allows them to convert to the plain function pointer in Case.
    const Case cases[] = {
        {"missing", [](auto& w) { w.erase("layers.1.scale"); }, "\"layers.1.scale\" is missing"},
        {"extra", [](auto& w) { w.emplace("head.extra", Tensor::zeros(DType::BF16, {1})); }, "\"head.extra\" matches no parameter"},
        {"shape", [](auto& w) { w["layers.0.proj.weight"] = Tensor::zeros(DType::BF16, {4, 3}); }, "\"layers.0.proj.weight\" has shape [3, 4] but the weights give [4, 3]"},
    };
    for (const auto& c : cases) {
        // A new model for each row keeps one refused update from influencing the next.
        Model m;
        auto w = fullWeights();
        c.edit(w);
        try {
            m.update(w);
            ADD_FAILURE() << c.what << " accepted";
        } catch (const MurnvaleError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::modelFile) << c.what;
            EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
        }
    }
    Model m;
    auto w = fullWeights();
    // With zero weights and a zero input the head returns just its bias, so the forward pass below
    // must give {1, 2}. Both numbers are exact in BF16, which makes the exact comparison valid.
    w["head.bias"] = Tensor::fromFloats({2}, std::vector<float>{1, 2}, DType::BF16);
    m.update(w);
    auto head = std::dynamic_pointer_cast<Linear>(m.child("head"));
    EXPECT_EQ(head->parameter("bias").dtype(), DType::BF16);  // the loaded type wins
    EXPECT_EQ(head->forward(Tensor::zeros(DType::BF16, {1, 3})).toFloats(), (std::vector<float>{1, 2}));
}

TEST(Module, ReplacedLinearChildReceivesPackedParameters) {
    const EmbeddingGemma2AffineModule record{4, 64, "affine", "float32"};
    // With 64 columns and a group size of 64, each of the three rows is a single quantisation
    // group.
    const Tensor dense = testing::randomTensor({3, 64}, DType::F32, 5);
    for (bool withBias : {false, true}) {
        auto q = quantizeAffine(dense, 4, 64, DType::F32);
        auto q16 = quantizeAffine(dense, 4, 64, DType::BF16);
        // Kind 0 is the packed linear with F32 scales, kind 1 the QuantizedLinear with BF16
        // scales; both run with and without a bias.
        for (int kind = 0; kind < 2; ++kind) {
            Module root;
            struct Holder : Module {
                Holder() { addChild("lin", std::make_shared<Linear>(64, 3, false)); }
            } holder;
            std::optional<Tensor> bias;
            if (withBias) bias = Tensor::zeros(DType::BF16, {3});
            std::shared_ptr<Module> replacement;
            if (kind == 0) replacement = std::make_shared<EmbeddingGemma2PackedLinear>(q.weight, bias, q.scales, q.biases, record);
            else replacement = std::make_shared<QuantizedLinear>(q16.weight, bias, q16.scales, q16.biases, 64, 4);
            holder.replaceChild("lin", replacement);
            replacement->freeze();
            EXPECT_TRUE(replacement->frozen());
            std::vector<std::string> params;
            for (auto& [path, shape] : holder.parameterShapes()) params.push_back(path);
            // This list is compared unsorted, so the order is part of the check: weight, the
            // optional bias, then scales and biases. "bias" is the layer's additive term, "biases"
            // the offsets of the quantisation groups.
            std::vector<std::string> expected{"lin.weight"};
            if (withBias) expected.push_back("lin.bias");
            expected.push_back("lin.scales");
            expected.push_back("lin.biases");
            EXPECT_EQ(params, expected);
            std::map<std::string, Tensor> w{{"lin.weight", kind ? q16.weight : q.weight},
                                            {"lin.scales", kind ? q16.scales : q.scales},
                                            {"lin.biases", kind ? q16.biases : q.biases}};
            if (withBias) w.emplace("lin.bias", Tensor::zeros(DType::BF16, {3}));
            // update must check against the replacement's parameters: the dense Linear registered
            // first has no scales or biases, so these entries would count as extra.
            holder.update(w);
            // The logical shape stays outputs by inputs, 3 by 64, although the packed weight
            // stores several 4-bit values per word. The cast also needs both replacements to
            // derive from Linear.
            EXPECT_EQ(std::dynamic_pointer_cast<Linear>(holder.child("lin"))->logicalShape(), (std::pair<std::int64_t, std::int64_t>{3, 64}));
        }
    }
    // A bare Module has no children, so the name cannot be found; replaceChild must throw instead
    // of adding it.
    Module m;
    EXPECT_EQ(murnvale::testing::thrownKind([&] { m.replaceChild("nothing", std::make_shared<Linear>(1, 1, false)); }), ErrorKind::modelFile);
}

}  // namespace
}  // namespace murnvale::rt
