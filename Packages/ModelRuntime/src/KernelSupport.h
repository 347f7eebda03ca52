// Helpers shared by the kernel sources: type promotion, f32 staging and the
// panel GEMM driver that the dense, bf16 and quantised products all use.
#pragma once

#include <cstdint>
#include <functional>

#include "murnvale/modelruntime/Tensor.h"

namespace murnvale::rt::detail {

DType promote(DType a, DType b);
// x broadcast to `shape` as a contiguous F32 tensor (x itself when it already is one).
Tensor asF32(const Tensor& x, const Shape& shape);
Tensor storeF32(const Tensor& values, DType t);

// Fills rows [n0, n0 + count) of an [N, K] matrix, widened to f32, into `out`
// (count rows of K floats each). Called concurrently from several workers.
using PanelSource = std::function<void(std::int64_t n0, std::int64_t count, float* out)>;

// y [M, N] = x [M, K] * W^T with W delivered panel by panel. x and y are f32, row-major.
void panelGemm(const float* x, std::int64_t M, std::int64_t K, std::int64_t N, const PanelSource& source, float* y);

}  // namespace murnvale::rt::detail
