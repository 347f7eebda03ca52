// The vector loops of VectorMath.h. Attention's softmax and GELU spend most of
// their time in exp, which the scalar libm call leaves one lane wide; a norm's
// sum of squares in one double is a chain of dependent adds.
#include "VectorMath.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

// glibc's AVX-512 expf (libmvec, linked through libm).
extern "C" __attribute__((target("avx512f"))) __m512 _ZGVeN16v_expf(__m512);

namespace murnvale::rt::detail {

namespace {
#define MURNVALE_VECTOR_MATH __attribute__((target("avx512f,avx512dq")))

bool hasVectorUnits() {
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    return supported;
}

constexpr float kGeluScale = 2 * 0.7978845608028654f;  // 2 sqrt(2 / pi)

float geluOne(float x) { return x / (1.0f + std::exp(-kGeluScale * (x + 0.044715f * x * x * x))); }

MURNVALE_VECTOR_MATH float maxOfVector(const float* v, std::int64_t n, float start) {
    __m512 m = _mm512_set1_ps(start);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) m = _mm512_max_ps(m, _mm512_loadu_ps(v + i));
    if (i < n) m = _mm512_mask_max_ps(m, static_cast<__mmask16>((1u << (n - i)) - 1), m, _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << (n - i)) - 1), v + i));
    return _mm512_reduce_max_ps(m);
}

MURNVALE_VECTOR_MATH float expShiftSumVector(float* v, std::int64_t n, float shift) {
    const __m512 s = _mm512_set1_ps(shift);
    __m512 sum = _mm512_setzero_ps();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 e = _ZGVeN16v_expf(_mm512_sub_ps(_mm512_loadu_ps(v + i), s));
        _mm512_storeu_ps(v + i, e);
        sum = _mm512_add_ps(sum, e);
    }
    if (i < n) {
        const auto mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 e = _ZGVeN16v_expf(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, v + i), s));
        _mm512_mask_storeu_ps(v + i, mask, e);
        sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(mask, e));
    }
    return _mm512_reduce_add_ps(sum);
}

MURNVALE_VECTOR_MATH __m512 geluVector(__m512 x) {
    const __m512 cube = _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.044715f), x), x), x);
    const __m512 u = _mm512_mul_ps(_mm512_set1_ps(-kGeluScale), _mm512_add_ps(x, cube));
    return _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), _ZGVeN16v_expf(u)));
}

MURNVALE_VECTOR_MATH void geluTanhVector(const float* in, float* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, geluVector(_mm512_loadu_ps(in + i)));
    if (i < n) {
        const auto mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(out + i, mask, geluVector(_mm512_maskz_loadu_ps(mask, in + i)));
    }
}
MURNVALE_VECTOR_MATH double sumSquaresVector(const float* v, std::int64_t n, float centre) {
    const __m512 c = _mm512_set1_ps(centre);
    __m512d a = _mm512_setzero_pd(), b = _mm512_setzero_pd();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(v + i), c);
        const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(d));
        const __m512d hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(d), 1)));
        a = _mm512_add_pd(a, _mm512_mul_pd(lo, lo));
        b = _mm512_add_pd(b, _mm512_mul_pd(hi, hi));
    }
    double sum = _mm512_reduce_add_pd(_mm512_add_pd(a, b));
    for (; i < n; ++i) sum += static_cast<double>(v[i] - centre) * (v[i] - centre);
    return sum;
}
}  // namespace

double sumSquares(const float* v, std::int64_t n, float centre) {
    if (hasVectorUnits()) return sumSquaresVector(v, n, centre);
    double sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += static_cast<double>(v[i] - centre) * (v[i] - centre);
    return sum;
}

float maxOf(const float* v, std::int64_t n, float start) {
    if (hasVectorUnits()) return maxOfVector(v, n, start);
    float m = start;
    for (std::int64_t i = 0; i < n; ++i) m = std::max(m, v[i]);
    return m;
}

float expShiftSum(float* v, std::int64_t n, float shift) {
    if (hasVectorUnits()) return expShiftSumVector(v, n, shift);
    float sum = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        v[i] = std::exp(v[i] - shift);
        sum += v[i];
    }
    return sum;
}

void geluTanhF32(const float* in, float* out, std::int64_t n) {
    if (hasVectorUnits()) return geluTanhVector(in, out, n);
    for (std::int64_t i = 0; i < n; ++i) out[i] = geluOne(in[i]);
}

}  // namespace murnvale::rt::detail
