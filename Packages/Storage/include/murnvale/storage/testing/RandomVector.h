// A random unit vector of the index's width, for the tests and the benches
// alike; it needs nothing but the standard library and the profile constant.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "murnvale/sharedprotocol/FileFormats.h"

namespace murnvale::storage::testing {

inline constexpr std::size_t kWidth = EmbeddingProfile::dimension;

inline std::vector<float> randomUnitVector(std::mt19937& rng) {
    std::normal_distribution<float> d;
    std::vector<float> v(kWidth);
    double n = 0;
    for (float& x : v) {
        x = d(rng);
        n += double(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
    return v;
}

}  // namespace murnvale::storage::testing
