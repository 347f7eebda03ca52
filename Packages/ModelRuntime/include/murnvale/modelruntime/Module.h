// The layer library: modules with keyed children and parameters.
//
// A model is a tree of modules. Each module holds parameters and child modules
// under string keys; a list of children is a ModuleList keyed "0", "1", ... A
// parameter's path is the keys from the root down joined with "." (for example
// "language_model.layers.3.self_attn.q_proj.weight"), which is also its name in the
// weight file.
//
// Parameters are declared with a shape and an initial value but take no memory
// until first read, so a large model can be built and then loaded without ever
// holding its initial values. update() loads a flat name -> tensor map with full
// verification: every parameter filled, nothing left over, every shape equal; the
// loaded tensor's type becomes the parameter's type.
//
// A tree is built and loaded on one thread; afterwards forwards may run
// concurrently (they only read).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/modelruntime/Tensor.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::rt {

// A refused update or replacement; the message names the path (and both shapes).
inline MurnvaleError moduleError(std::string what) { return MurnvaleError(ErrorKind::modelFile, std::move(what)); }

enum class ParameterInit { Ones, Zeros, Uniform, NegativeInfinity, PositiveInfinity };

class Module {
public:
    virtual ~Module() = default;
    virtual std::string typeName() const { return "Module"; }

    // The parameter under `key` (materialised from its initial value on first read).
    const Tensor& parameter(const std::string& key) const;
    bool hasParameter(const std::string& key) const;
    std::shared_ptr<Module> child(const std::string& key) const;  // nullptr when absent

    // Replaces an existing child; a key that is not a child is refused.
    void replaceChild(const std::string& key, std::shared_ptr<Module> module);

    // Every parameter of the tree by path, in declaration order (values not materialised).
    std::vector<std::pair<std::string, Shape>> parameterShapes() const;
    // Every module by path, the root under "" first.
    std::vector<std::pair<std::string, Module*>> namedModules();
    // The modules that have no child modules, by path.
    std::vector<std::pair<std::string, Module*>> leafModules();

    void freeze();  // marks this module and its children as not trainable
    bool frozen() const { return frozen_; }

    // Verified load from a flat map (see the file note).
    void update(const std::map<std::string, Tensor>& flat);

protected:
    void addParameter(const std::string& key, Shape shape, ParameterInit init = ParameterInit::Ones, float bound = 0);
    void addParameter(const std::string& key, Tensor value);
    void setParameter(const std::string& key, Tensor value);
    void addChild(const std::string& key, std::shared_ptr<Module> module);

private:
    struct Parameter {
        std::string key;
        Shape shape;
        ParameterInit init;
        float bound;
        mutable std::optional<Tensor> value;
    };
    Parameter* find(const std::string& key);
    const Parameter* find(const std::string& key) const;
    void collectShapes(const std::string& prefix, std::vector<std::pair<std::string, Shape>>& out) const;
    void collectModules(const std::string& prefix, std::vector<std::pair<std::string, Module*>>& out);
    void assign(const std::string& prefix, const std::map<std::string, Tensor>& flat);

    std::vector<Parameter> parameters_;
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> children_;
    bool frozen_ = false;
};

// Children keyed by their decimal index.
class ModuleList : public Module {
public:
    explicit ModuleList(std::vector<std::shared_ptr<Module>> items);
    std::string typeName() const override { return "ModuleList"; }
    std::size_t size() const { return size_; }
    template <class T> std::shared_ptr<T> at(std::size_t i) const { return std::dynamic_pointer_cast<T>(child(std::to_string(i))); }

private:
    std::size_t size_;
};

// The single-input layer interface.
class UnaryLayer : public Module {
public:
    virtual Tensor forward(const Tensor& x) const = 0;
    Tensor operator()(const Tensor& x) const { return forward(x); }
};

// Group size, bits and mode of a layer that computes with packed matrices.
class QuantizedLayer {
public:
    virtual ~QuantizedLayer() = default;
    virtual int groupSize() const = 0;
    virtual int bits() const = 0;
    virtual std::string mode() const { return "affine"; }  // the only mode we compute
};

// y = x W^T (+ b); "weight" [out, in], optional "bias" [out].
class Linear : public UnaryLayer {
public:
    Linear(std::int64_t inFeatures, std::int64_t outFeatures, bool bias);
    std::string typeName() const override { return "Linear"; }
    Tensor forward(const Tensor& x) const override;
    // (out, in) of the dense matrix this layer stands for.
    virtual std::pair<std::int64_t, std::int64_t> logicalShape() const;
    bool hasBias() const { return hasParameter("bias"); }

protected:
    Linear() = default;  // for layers that declare their own parameters
};

// The library's own quantised linear layer: packed "weight", "scales", "biases"
// (any float type, usually bf16) and optional "bias"; y in x's type.
class QuantizedLinear : public Linear, public QuantizedLayer {
public:
    QuantizedLinear(Tensor weight, std::optional<Tensor> bias, Tensor scales, Tensor biases, int groupSize, int bits);
    std::string typeName() const override { return "QuantizedLinear"; }
    Tensor forward(const Tensor& x) const override;
    std::pair<std::int64_t, std::int64_t> logicalShape() const override;
    int groupSize() const override { return groupSize_; }
    int bits() const override { return bits_; }

private:
    int groupSize_, bits_;
};

// A table of `count` rows of width `dims`: "weight" [count, dims].
class Embedding : public UnaryLayer {
public:
    Embedding(std::int64_t count, std::int64_t dims);
    std::string typeName() const override { return "Embedding"; }
    // Rows at integer indices of any shape: indices.shape + [dims]. Indices are checked.
    Tensor forward(const Tensor& indices) const override;
    // The tied output projection x [..., dims] -> [..., count].
    virtual Tensor asLinear(const Tensor& x) const;
    virtual std::pair<std::int64_t, std::int64_t> logicalShape() const;

protected:
    Embedding() = default;
};

class GELU : public UnaryLayer {  // tanh approximation
public:
    std::string typeName() const override { return "GELU"; }
    Tensor forward(const Tensor& x) const override;
};
class SiLU : public UnaryLayer {
public:
    std::string typeName() const override { return "SiLU"; }
    Tensor forward(const Tensor& x) const override;
};
class ReLU : public UnaryLayer {
public:
    std::string typeName() const override { return "ReLU"; }
    Tensor forward(const Tensor& x) const override;
};

}  // namespace murnvale::rt
