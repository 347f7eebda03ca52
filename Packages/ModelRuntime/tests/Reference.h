// Shared by the runtime's tests: seeded random tensors, comparisons against naive
// double-precision references, and the tolerance of each element type.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "KernelSupport.h"
#include "murnvale/modelruntime/Tensor.h"

namespace murnvale::rt::testing {

// The f32 tiles of products as the shape chooses, all through sgemm, all
// through oneDNN: a test runs its cases under each, so that both libraries
// meet every shape (without AVX-512 BF16 all three are sgemm).
inline constexpr detail::F32Tiles kF32TileChoices[] = {detail::F32Tiles::byShape, detail::F32Tiles::blas, detail::F32Tiles::library};
inline const char* f32TilesName(detail::F32Tiles t) {
    return t == detail::F32Tiles::byShape ? "f32 tiles by shape" : t == detail::F32Tiles::blas ? "f32 tiles through sgemm" : "f32 tiles through oneDNN";
}
struct F32TilesScope {
    explicit F32TilesScope(detail::F32Tiles t) { detail::setF32Tiles(t); }
    ~F32TilesScope() { detail::setF32Tiles(detail::F32Tiles::byShape); }
    F32TilesScope(const F32TilesScope&) = delete;
    F32TilesScope& operator=(const F32TilesScope&) = delete;
};

inline Tensor randomTensor(const Shape& shape, DType type, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(static_cast<std::size_t>(elementCount(shape)));
    for (auto& x : v) x = dist(gen);
    return Tensor::fromFloats(shape, v, type);
}

// The values as doubles, exactly as stored (bf16 already rounded).
inline std::vector<double> values(const Tensor& t) {
    auto f = t.toFloats();
    return std::vector<double>(f.begin(), f.end());
}

// f32 paths: within 1e-5 of the reference's largest magnitude; bf16 paths: within
// the rounding of one bf16 output (2^-8 relative) plus the f32 accumulation slack.
inline double toleranceFor(DType t) { return t == DType::BF16 ? 1.0 / 128 : 1e-5; }

inline void expectClose(const Tensor& got, const std::vector<double>& ref, DType tolType, const std::string& what) {
    ASSERT_EQ(static_cast<std::size_t>(got.numel()), ref.size()) << what;
    auto g = got.toFloats();
    double scale = 0;
    for (double r : ref) scale = std::max(scale, std::fabs(r));
    const double tol = toleranceFor(tolType);
    double worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const double err = std::fabs(g[i] - ref[i]) / (tolType == DType::BF16 ? std::max(std::fabs(ref[i]), scale * 1e-2) : std::max(scale, 1e-30));
        if (err > worst) worst = err, at = i;
    }
    EXPECT_LE(worst, tol) << what << ": element " << at << " is " << g[at] << ", reference " << ref[at];
}

}  // namespace murnvale::rt::testing
