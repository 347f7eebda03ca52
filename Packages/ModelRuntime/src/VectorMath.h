// Loops of exp over float rows, sixteen lanes at a time on CPUs with AVX-512
// (glibc's vector expf, within a few ulp of the scalar one), else one by one.
#pragma once

#include <cstdint>

namespace murnvale::rt::detail {

// The largest of v[0 .. n) and `start`.
float maxOf(const float* v, std::int64_t n, float start);
// v[i] = exp(v[i] - shift) for i < n; returns their sum. -inf gives 0.
float expShiftSum(float* v, std::int64_t n, float shift);
// The sum of (v[i] - centre)^2 for i < n, in double (eight partial sums at a time).
double sumSquares(const float* v, std::int64_t n, float centre);
// out[i] = x / (1 + exp(-2 sqrt(2 / pi) (x + 0.044715 x^3))) for x = in[i]: the
// tanh form of GELU with one exp.
void geluTanhF32(const float* in, float* out, std::int64_t n);

}  // namespace murnvale::rt::detail
