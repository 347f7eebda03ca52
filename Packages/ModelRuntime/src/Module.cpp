// The module tree: parameters by key, children, listing by path and verified update.
#include "murnvale/modelruntime/Module.h"

#include <cmath>
#include <limits>
#include <set>

#include "murnvale/modelruntime/Kernels.h"

namespace murnvale::rt {

namespace {
// Keeps a model's weights in a tree of modules, each holding keyed parameters and keyed children,
// and gives every parameter a dotted path through the tree. Layer constructors declare shapes with
// an initialiser or hand over finished tensors; a declared tensor is only built when parameter()
// first reads it. Loading goes through update(), which compares a flat path-to-tensor map with the
// whole tree before assign() stores anything. The forward methods fetch their tensors by key and
// pass them to the kernels.
std::string join(const std::string& prefix, const std::string& key) { return prefix.empty() ? key : prefix + "." + key; }

// Deterministic uniform values in [-bound, bound]: weights are replaced at load, and
// a fixed sequence keeps unloaded models reproducible in tests.
Tensor uniform(const Shape& shape, float bound) {
    Tensor t = Tensor::empty(DType::F32, shape);
    float* p = t.data<float>();
    // The seed is the same on each call, so two tensors of equal shape and bound get identical
    // values.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::int64_t i = 0; i < t.numel(); ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 24 bits of the state fit a float exactly. Dividing by 2^24 gives [0, 1), then
        // doubling and subtracting 1 gives [-1, 1): a draw of 2^23 becomes 0.5 and ends as 0.
        p[i] = bound * (static_cast<float>(state >> 40) / static_cast<float>(1ull << 24) * 2.0f - 1.0f);
    }
    return t;
}
}  // namespace

Module::Parameter* Module::find(const std::string& key) {
    for (auto& p : parameters_)
        if (p.key == key) return &p;
    return nullptr;
}
const Module::Parameter* Module::find(const std::string& key) const {
    for (auto& p : parameters_)
        if (p.key == key) return &p;
    return nullptr;
}

// Builds an unset value from its initialiser on the first read and stores it, so this const method
// can allocate and change the parameter. Later reads return the same tensor until it is replaced.
const Tensor& Module::parameter(const std::string& key) const {
    const Parameter* p = find(key);
    if (!p) throw moduleError(typeName() + " has no parameter \"" + key + "\"");
    if (!p->value) {
        switch (p->init) {
            case ParameterInit::Ones: p->value = Tensor::full(DType::F32, p->shape, 1); break;
            case ParameterInit::Zeros: p->value = Tensor::zeros(DType::F32, p->shape); break;
            case ParameterInit::Uniform: p->value = uniform(p->shape, p->bound); break;
            case ParameterInit::NegativeInfinity: p->value = Tensor::full(DType::F32, p->shape, -INFINITY); break;
            case ParameterInit::PositiveInfinity: p->value = Tensor::full(DType::F32, p->shape, INFINITY); break;
        }
    }
    return *p->value;
}

bool Module::hasParameter(const std::string& key) const { return find(key) != nullptr; }

std::shared_ptr<Module> Module::child(const std::string& key) const {
    for (auto& [k, m] : children_)
        if (k == key) return m;
    return nullptr;
}

// The new module takes over the old one's key and position, so paths and listing order stay as
// they were. Raw pointers listed earlier by namedModules() do not keep the old module alive.
void Module::replaceChild(const std::string& key, std::shared_ptr<Module> module) {
    for (auto& [k, m] : children_)
        if (k == key) {
            m = std::move(module);
            return;
        }
    throw moduleError(typeName() + " has no child module \"" + key + "\"");
}

void Module::addParameter(const std::string& key, Shape shape, ParameterInit init, float bound) {
    // Parameters and children share one set of keys, because both become the next part of a path.
    if (find(key) || child(key)) throw moduleError("key \"" + key + "\" declared twice");
    parameters_.push_back({key, std::move(shape), init, bound, std::nullopt});
}

void Module::addParameter(const std::string& key, Tensor value) {
    // The shape has to be read before the value is moved from. The initialiser recorded here is
    // never run, since the value is set at once.
    addParameter(key, value.shape());
    find(key)->value = std::move(value);
}

// The shape follows the new value, so a later update() checks against this shape and not the one
// first declared.
void Module::setParameter(const std::string& key, Tensor value) {
    Parameter* p = find(key);
    if (!p) throw moduleError(typeName() + " has no parameter \"" + key + "\"");
    p->shape = value.shape();
    p->value = std::move(value);
}

// The module must not be null: the walks over the tree dereference each child without a test.
void Module::addChild(const std::string& key, std::shared_ptr<Module> module) {
    if (find(key) || child(key)) throw moduleError("key \"" + key + "\" declared twice");
    children_.emplace_back(key, std::move(module));
}

// Reads only the recorded shapes, so listing a model does not build its unset tensors.
void Module::collectShapes(const std::string& prefix, std::vector<std::pair<std::string, Shape>>& out) const {
    for (auto& p : parameters_) out.emplace_back(join(prefix, p.key), p.shape);
    for (auto& [k, m] : children_) m->collectShapes(join(prefix, k), out);
}

std::vector<std::pair<std::string, Shape>> Module::parameterShapes() const {
    std::vector<std::pair<std::string, Shape>> out;
    collectShapes("", out);
    return out;
}

// Lists a module before its children, in the order they were added; the root has the empty path.
void Module::collectModules(const std::string& prefix, std::vector<std::pair<std::string, Module*>>& out) {
    out.emplace_back(prefix, this);
    for (auto& [k, m] : children_) m->collectModules(join(prefix, k), out);
}

std::vector<std::pair<std::string, Module*>> Module::namedModules() {
    std::vector<std::pair<std::string, Module*>> out;
    collectModules("", out);
    return out;
}

std::vector<std::pair<std::string, Module*>> Module::leafModules() {
    std::vector<std::pair<std::string, Module*>> out;
    for (auto& entry : namedModules())
        if (entry.second->children_.empty() && !entry.first.empty()) out.push_back(entry);
    return out;
}

void Module::freeze() {
    frozen_ = true;
    for (auto& [k, m] : children_) m->freeze();
}

void Module::assign(const std::string& prefix, const std::map<std::string, Tensor>& flat) {
    for (auto& p : parameters_) {
        p.value = flat.at(join(prefix, p.key));
        p.shape = p.value->shape();
    }
    for (auto& [k, m] : children_) m->assign(join(prefix, k), flat);
}

// All checks come before the first assignment, so a missing, misshapen or unknown weight throws
// with the tree unchanged.
void Module::update(const std::map<std::string, Tensor>& flat) {
    const auto shapes = parameterShapes();
    std::set<std::string> expected;
    for (const auto& [path, shape] : shapes) {
        expected.insert(path);
        auto it = flat.find(path);
        if (it == flat.end()) throw moduleError("parameter \"" + path + "\" is missing from the weights");
        if (it->second.shape() != shape)
            throw moduleError("parameter \"" + path + "\" has shape " + shapeString(shape) + " but the weights give " +
                              shapeString(it->second.shape()));
    }
    // The first loop proved that each parameter has a weight; this one catches weights left over.
    for (const auto& [name, tensor] : flat)
        if (!expected.count(name)) throw moduleError("weight \"" + name + "\" matches no parameter of the model");
    // Every path is now known to be in the map, so the at() calls in assign() cannot fail halfway.
    assign("", flat);
}

ModuleList::ModuleList(std::vector<std::shared_ptr<Module>> items) : size_(items.size()) {
    // Keys are decimal positions, giving paths such as "layers.0.weight" for a list stored under
    // "layers". Children keep insertion order, so "10" follows "9".
    for (std::size_t i = 0; i < items.size(); ++i) addChild(std::to_string(i), std::move(items[i]));
}

Linear::Linear(std::int64_t inFeatures, std::int64_t outFeatures, bool bias) {
    // The max avoids dividing by zero when there are no inputs; 1024 inputs give a bound of 1/32.
    const float bound = 1.0f / std::sqrt(static_cast<float>(std::max<std::int64_t>(inFeatures, 1)));
    addParameter("weight", {outFeatures, inFeatures}, ParameterInit::Uniform, bound);
    if (bias) addParameter("bias", {outFeatures}, ParameterInit::Uniform, bound);
}

Tensor Linear::forward(const Tensor& x) const {
    return linear(x, parameter("weight"), hasBias() ? std::optional<Tensor>(parameter("bias")) : std::nullopt);
}

std::pair<std::int64_t, std::int64_t> Linear::logicalShape() const {
    // Uses the declared shape, as parameter("weight") would build an unset tensor just to measure
    // it.
    for (const auto& [path, shape] : parameterShapes())
        if (path == "weight") return {shape[0], shape[1]};
    return {0, 0};
}

QuantizedLinear::QuantizedLinear(Tensor weight, std::optional<Tensor> bias, Tensor scales, Tensor biases, int groupSize, int bits)
    : groupSize_(groupSize), bits_(bits) {
    addParameter("weight", std::move(weight));
    if (bias) addParameter("bias", std::move(*bias));
    addParameter("scales", std::move(scales));
    // "biases" goes into the quantized product together with "scales", while the optional "bias"
    // is added to the finished result.
    addParameter("biases", std::move(biases));
}

Tensor QuantizedLinear::forward(const Tensor& x) const {
    Tensor y = quantizedMatmul(x, parameter("weight"), parameter("scales"), parameter("biases"), bits_, groupSize_);
    if (hasBias()) y = add(y, parameter("bias").astype(y.dtype()));
    return y;
}

std::pair<std::int64_t, std::int64_t> QuantizedLinear::logicalShape() const {
    const Tensor& w = parameter("weight");
    // Each row is packed into 32-bit words, so 128 words at 4 bits are 1024 columns. Multiplying
    // first matters for widths that do not divide 32: 192 words at 6 bits give 1024, whereas 32 /
    // 6 would truncate to 5 and give 960.
    return {w.dim(0), w.dim(1) * 32 / bits_};
}

Embedding::Embedding(std::int64_t count, std::int64_t dims) {
    addParameter("weight", {count, dims}, ParameterInit::Uniform, 1.0f / std::sqrt(static_cast<float>(std::max<std::int64_t>(dims, 1))));
}

Tensor Embedding::forward(const Tensor& indices) const { return gatherRows(parameter("weight"), indices); }
// Reuses the [count, dims] table as a linear weight, turning vectors of dims values into one score
// per table row.
Tensor Embedding::asLinear(const Tensor& x) const { return linear(x, parameter("weight")); }
std::pair<std::int64_t, std::int64_t> Embedding::logicalShape() const {
    for (const auto& [path, shape] : parameterShapes())
        if (path == "weight") return {shape[0], shape[1]};
    return {0, 0};
}

Tensor GELU::forward(const Tensor& x) const { return geluTanh(x); }
Tensor SiLU::forward(const Tensor& x) const { return silu(x); }
Tensor ReLU::forward(const Tensor& x) const { return relu(x); }

}  // namespace murnvale::rt
