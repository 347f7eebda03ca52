// The vector loops of VectorMath.h. Attention's softmax and GELU spend most of
// their time in exp, which the scalar libm call leaves one lane wide; a norm's
// sum of squares in one double is a chain of dependent adds.
#include "VectorMath.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "KernelSupport.h"
#include "murnvale/modelruntime/Tensor.h"

// glibc's AVX-512 expf (libmvec, linked through libm).
extern "C" __attribute__((target("avx512f"))) __m512 _ZGVeN16v_expf(__m512);

namespace murnvale::rt::detail {

namespace {
// Lets one function use these instructions whatever flags the rest is built with. Functions marked
// this way must be reached only after hasVectorUnits() returns true, or the processor faults on an
// illegal instruction.
#define MURNVALE_VECTOR_MATH __attribute__((target("avx512f,avx512dq")))

// The processor is asked once; later calls read the stored answer.
bool hasVectorUnits() {
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    return supported;
}

constexpr float kGeluScale = 2 * 0.7978845608028654f;  // 2 sqrt(2 / pi)

// Tanh GELU, 0.5 * x * (1 + tanh(u)), rewritten as x / (1 + exp(-2u)) so that one exp replaces
// tanh. Far negative inputs are handled by overflow: at x = -11 the exp is infinite and the
// quotient is -0.
float geluOne(float x) { return x / (1.0f + std::exp(-kGeluScale * (x + 0.044715f * x * x * x))); }

MURNVALE_VECTOR_MATH float maxOfVector(const float* v, std::int64_t n, float start) {
    __m512 m = _mm512_set1_ps(start);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) m = _mm512_max_ps(m, _mm512_loadu_ps(v + i));
    // The merge mask keeps unused lanes at their old maximum. Their loaded value is zero, which
    // would otherwise win over a row of negative numbers. The masked load also avoids reading past
    // v + n.
    if (i < n) m = _mm512_mask_max_ps(m, tailMask(n - i), m, _mm512_maskz_loadu_ps(tailMask(n - i), v + i));
    return _mm512_reduce_max_ps(m);
}

// Replaces each value by exp(value - shift) and returns the total, the two parts a softmax needs.
// With the row's maximum as shift no exponent is above zero, so nothing overflows and the sum is
// at least about 1.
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
        const __mmask16 mask = tailMask(n - i);
        const __m512 e = _ZGVeN16v_expf(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, v + i), s));
        _mm512_mask_storeu_ps(v + i, mask, e);
        // Unused lanes hold exp(0 - shift), not zero, so they must be masked out before they reach
        // the sum.
        sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(mask, e));
    }
    return _mm512_reduce_add_ps(sum);
}

MURNVALE_VECTOR_MATH __m512 geluVector(__m512 x) {
    const __m512 cube = _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.044715f), x), x), x);
    const __m512 u = _mm512_mul_ps(_mm512_set1_ps(-kGeluScale), _mm512_add_ps(x, cube));
    return _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), _ZGVeN16v_expf(u)));
}

// Each group of 16 is loaded before it is stored, so out may be the same array as in.
MURNVALE_VECTOR_MATH void geluTanhVector(const float* in, float* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, geluVector(_mm512_loadu_ps(in + i)));
    if (i < n) {
        const __mmask16 mask = tailMask(n - i);
        _mm512_mask_storeu_ps(out + i, mask, geluVector(_mm512_maskz_loadu_ps(mask, in + i)));
    }
}
// The difference is taken in float and squared in double, as in the scalar loop. Two accumulators,
// one per half of the 16 lanes, let the additions overlap instead of waiting on one chain.
MURNVALE_VECTOR_MATH double sumSquaresVector(const float* v, std::int64_t n, float centre) {
    const __m512 c = _mm512_set1_ps(centre);
    __m512d a = _mm512_setzero_pd(), b = _mm512_setzero_pd();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(v + i), c);
        const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(d));
        // The casts only relabel bits: the upper eight floats are moved as four doubles, then
        // widened as floats.
        const __m512d hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(d), 1)));
        a = _mm512_add_pd(a, _mm512_mul_pd(lo, lo));
        b = _mm512_add_pd(b, _mm512_mul_pd(hi, hi));
    }
    double sum = _mm512_reduce_add_pd(_mm512_add_pd(a, b));
    for (; i < n; ++i) sum += static_cast<double>(v[i] - centre) * (v[i] - centre);
    return sum;
}

// Adds the bw and vl sets, which the 256-bit masked loads and stores of 16-bit words need. The
// guard for these functions is hasRowVectors(), not hasVectorUnits().
#define MURNVALE_ROW_VECTORS __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl")))

// The products' units (avx512f, dq, bw, vl) are the ones these loops take.
bool hasRowVectors() { return pairPanelAvailable(); }

// floatToBf16 of 16 lanes, in the low halves of the words: nearest even, NaN kept quiet.
MURNVALE_ROW_VECTORS inline __m512i bf16Words(__m512 f) {
    const __m512i bits = _mm512_castps_si512(f);
    // Adding 0x7fff plus the lowest kept bit sends ties to the even neighbour. 0x3f808000 becomes
    // 0x3f80ffff and keeps 0x3f80; 0x3f818000 becomes 0x3f820000 and gives 0x3f82.
    const __m512i rounded = _mm512_srli_epi32(
        _mm512_add_epi32(bits, _mm512_add_epi32(_mm512_set1_epi32(0x7fff), _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1)))), 16);
    // NaNs need their own path because the rounding add can carry out of them: 0x7fffffff would
    // turn into 0x8000, negative zero. Or-ing in 0x40 also keeps a NaN whose payload sits only in
    // the low half from becoming infinity.
    const __mmask16 nan = _mm512_cmpgt_epu32_mask(_mm512_and_si512(bits, _mm512_set1_epi32(0x7fffffff)), _mm512_set1_epi32(0x7f800000));
    return _mm512_mask_mov_epi32(rounded, nan, _mm512_or_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(0x40)));
}

// A bf16 is the upper half of a float, so shifting the word back up gives the rounded value as a
// float.
MURNVALE_ROW_VECTORS inline __m512 roundedBf16(__m512 f) { return _mm512_castsi512_ps(_mm512_slli_epi32(bf16Words(f), 16)); }

MURNVALE_ROW_VECTORS void widenBf16Vector(const std::uint16_t* in, std::int64_t n, float* out) {
    // There is no separate tail loop here or in the row functions below: tailMask must give all 16
    // lanes while 16 or more remain, and just the remainder in the last pass.
    for (std::int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = tailMask(n - i);
        const __m512i w = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, in + i));
        _mm512_mask_storeu_ps(out + i, m, _mm512_castsi512_ps(_mm512_slli_epi32(w, 16)));
    }
}

MURNVALE_ROW_VECTORS void narrowToBf16Vector(const float* in, std::int64_t n, std::uint16_t* out) {
    for (std::int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = tailMask(n - i);
        // The conversion keeps the low 16 bits of each word, which is where bf16Words leaves its
        // result.
        _mm256_mask_storeu_epi16(out + i, m, _mm512_cvtepi32_epi16(bf16Words(_mm512_maskz_loadu_ps(m, in + i))));
    }
}

MURNVALE_ROW_VECTORS void roundToBf16Vector(float* v, std::int64_t n) {
    for (std::int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = tailMask(n - i);
        _mm512_mask_storeu_ps(v + i, m, roundedBf16(_mm512_maskz_loadu_ps(m, v + i)));
    }
}

// Separate multiplies, never fused into one rounding, as the scalar loop computes.
MURNVALE_ROW_VECTORS void scaleRowVector(const float* row, std::int64_t n, float centre, float inv, const float* weight, float* out) {
    const __m512 c = _mm512_set1_ps(centre), s = _mm512_set1_ps(inv);
    for (std::int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = tailMask(n - i);
        __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, row + i), c), s);
        // A null weight means no third factor, matching the 1.0f of the scalar loop.
        if (weight) v = _mm512_mul_ps(v, _mm512_maskz_loadu_ps(m, weight + i));
        _mm512_mask_storeu_ps(out + i, m, v);
    }
}

// Adds b into a, then multiplies by *scale unless scale is null. With bf16 set, the sum and the
// product are rounded separately: 1 + 1/256 rounds to 1 and times 3 gives 3, while a single
// rounding at the end would give 3.015625.
MURNVALE_ROW_VECTORS void addRowsVector(float* a, const float* b, std::int64_t n, bool bf16, const float* scale) {
    const __m512 s = _mm512_set1_ps(scale ? *scale : 1.0f);
    for (std::int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = tailMask(n - i);
        __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i));
        if (bf16) v = roundedBf16(v);
        if (scale) {
            v = _mm512_mul_ps(v, s);
            if (bf16) v = roundedBf16(v);
        }
        _mm512_mask_storeu_ps(a + i, m, v);
    }
}

// Only a is rounded, and only when roundA is set; b and the product keep full float precision.
MURNVALE_ROW_VECTORS void mulRowsVector(const float* a, const float* b, std::int64_t n, bool roundA, float* out) {
    for (std::int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = tailMask(n - i);
        __m512 x = _mm512_maskz_loadu_ps(m, a + i);
        if (roundA) x = roundedBf16(x);
        _mm512_mask_storeu_ps(out + i, m, _mm512_mul_ps(x, _mm512_maskz_loadu_ps(m, b + i)));
    }
}
}  // namespace

void widenBf16(const std::uint16_t* in, std::int64_t n, float* out) {
    if (hasRowVectors()) return widenBf16Vector(in, n, out);
    for (std::int64_t i = 0; i < n; ++i) out[i] = bf16ToFloat(in[i]);
}

void narrowToBf16(const float* in, std::int64_t n, std::uint16_t* out) {
    if (hasRowVectors()) return narrowToBf16Vector(in, n, out);
    for (std::int64_t i = 0; i < n; ++i) out[i] = floatToBf16(in[i]);
}

// The values stay floats in memory but end up as ones a bf16 can hold exactly.
void roundToBf16(float* v, std::int64_t n) {
    if (hasRowVectors()) return roundToBf16Vector(v, n);
    for (std::int64_t i = 0; i < n; ++i) v[i] = bf16ToFloat(floatToBf16(v[i]));
}

void scaleRow(const float* row, std::int64_t n, float centre, float inv, const float* weight, float* out) {
    if (hasRowVectors()) return scaleRowVector(row, n, centre, inv, weight, out);
    for (std::int64_t i = 0; i < n; ++i) out[i] = (row[i] - centre) * inv * (weight ? weight[i] : 1.0f);
}

void addRows(float* a, const float* b, std::int64_t n, bool bf16, const float* scale) {
    if (hasRowVectors()) return addRowsVector(a, b, n, bf16, scale);
    const auto round = [&](float v) { return bf16 ? bf16ToFloat(floatToBf16(v)) : v; };
    for (std::int64_t i = 0; i < n; ++i) {
        a[i] = round(a[i] + b[i]);
        if (scale) a[i] = round(a[i] * *scale);
    }
}

void mulRows(const float* a, const float* b, std::int64_t n, bool roundA, float* out) {
    if (hasRowVectors()) return mulRowsVector(a, b, n, roundA, out);
    for (std::int64_t i = 0; i < n; ++i) out[i] = (roundA ? bf16ToFloat(floatToBf16(a[i])) : a[i]) * b[i];
}

// A centre of zero gives the plain sum of squares; the row's mean gives the numerator of its
// variance. The two paths add in different orders, so their last bits can differ.
double sumSquares(const float* v, std::int64_t n, float centre) {
    if (hasVectorUnits()) return sumSquaresVector(v, n, centre);
    double sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += static_cast<double>(v[i] - centre) * (v[i] - centre);
    return sum;
}

// start takes part in the comparison, so it is a lower bound on the result and is returned as is
// when n is zero.
float maxOf(const float* v, std::int64_t n, float start) {
    if (hasVectorUnits()) return maxOfVector(v, n, start);
    float m = start;
    for (std::int64_t i = 0; i < n; ++i) m = std::max(m, v[i]);
    return m;
}

// Overwrites v, so a caller that still needs the original values must copy them first. An empty
// row returns 0, which must not be used as a divisor.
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
