// Loops of exp over float rows, sixteen lanes at a time on CPUs with AVX-512
// (glibc's vector expf, within a few ulp of the scalar one), else one by one.
// The rows' widening, rounding and scaling below are exact or rounded once
// per element, so their lanes give the scalar loops' bits.
#pragma once

#include <cstdint>

namespace murnvale::rt::detail {

// The lanes of a 16-lane vector that `left` values fill, all when left >= 16
// (an __mmask16).
inline std::uint16_t tailMask(std::int64_t left) { return static_cast<std::uint16_t>(left >= 16 ? 0xffff : left <= 0 ? 0 : (1u << left) - 1); }

// The largest of v[0 .. n) and `start`.
float maxOf(const float* v, std::int64_t n, float start);
// v[i] = exp(v[i] - shift) for i < n; returns their sum. -inf gives 0.
float expShiftSum(float* v, std::int64_t n, float shift);
// The sum of (v[i] - centre)^2 for i < n, in double (eight partial sums at a time).
double sumSquares(const float* v, std::int64_t n, float centre);
// out[i] = x / (1 + exp(-2 sqrt(2 / pi) (x + 0.044715 x^3))) for x = in[i]: the
// tanh form of GELU with one exp.
void geluTanhF32(const float* in, float* out, std::int64_t n);
// out[i] = bf16ToFloat(in[i]).
void widenBf16(const std::uint16_t* in, std::int64_t n, float* out);
// out[i] = floatToBf16(in[i]).
void narrowToBf16(const float* in, std::int64_t n, std::uint16_t* out);
// v[i] = bf16ToFloat(floatToBf16(v[i])): each value as a bf16 result holds it.
void roundToBf16(float* v, std::int64_t n);
// out[i] = (row[i] - centre) * inv * weight[i], without the weight when it is null.
void scaleRow(const float* row, std::int64_t n, float centre, float inv, const float* weight, float* out);
// a[i] = a[i] + b[i], then a[i] = a[i] * s when `scale`; each rounded to bf16
// after it when `bf16`.
void addRows(float* a, const float* b, std::int64_t n, bool bf16, const float* scale);
// out[i] = a[i] * b[i], a[i] rounded to bf16 first when `roundA`.
void mulRows(const float* a, const float* b, std::int64_t n, bool roundA, float* out);

}  // namespace murnvale::rt::detail
