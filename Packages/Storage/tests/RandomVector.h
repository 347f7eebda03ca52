// A random unit vector of the index's 768 dimensions, for the tests and the
// benches alike; it needs nothing but the standard library.
#pragma once

#include <cmath>
#include <random>
#include <vector>

namespace murnvale::storage::testing {

inline std::vector<float> randomUnitVector(std::mt19937& rng) {
    std::normal_distribution<float> d;
    std::vector<float> v(768);
    double n = 0;
    for (float& x : v) {
        x = d(rng);
        n += double(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
    return v;
}

}  // namespace murnvale::storage::testing
