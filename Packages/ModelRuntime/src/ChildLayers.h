// A module's children called by key. They are fetched on each call: a load may
// have replaced a linear layer by a packed one, and the replacement must be
// what runs.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/Module.h"

namespace murnvale::rt {

inline Tensor applyChild(const Module& owner, const std::string& key, const Tensor& x) {
    auto layer = std::dynamic_pointer_cast<UnaryLayer>(owner.child(key));
    if (!layer) throw std::logic_error(owner.typeName() + " has no layer \"" + key + "\"");
    return layer->forward(x);
}

// The children's outputs for one input: where `plainWeight` gives every child's
// weight (a plain layer without bias), one grouped product (the same values,
// one pass over the thread pool, reading the input widened where it is given);
// else each child as itself, such as a packed layer a load put in.
template <class PlainWeight>
std::vector<Tensor> applyChildren(const Module& owner, const std::vector<std::string>& keys, const ProductInput& x,
                                  PlainWeight plainWeight) {
    std::vector<Tensor> weights;
    for (const auto& key : keys) {
        auto weight = plainWeight(owner, key);
        if (!weight) break;
        weights.push_back(std::move(*weight));
    }
    if (weights.size() == keys.size()) return linearGroup(x, weights);
    std::vector<Tensor> out;
    for (const auto& key : keys) out.push_back(applyChild(owner, key, x.values));
    return out;
}

}  // namespace murnvale::rt
