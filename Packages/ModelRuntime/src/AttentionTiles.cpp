// Attention's two products over one key block, in registers.
//
// A block of at most 256 keys and a few query rows is too small for a library
// product: its call, its packing and its stores of the scores cost as much as
// the arithmetic at a head width of 64. Here the keys come transposed once per
// call, the scores of a row group stay in one small buffer, and every score and
// every output value is one chain of multiply-adds in a fixed order, so a row
// gives the same bits whichever rows share its group and however many padded
// (zero-weight) keys follow its own.
#include "AttentionTiles.h"

#include "VectorMath.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

namespace murnvale::rt::detail {

namespace {
#define MURNVALE_TILE_AVX512 __attribute__((target("avx512f")))

constexpr int kScoreRows = 12, kValueRows = 6;
constexpr std::int64_t kKeyPanel = 32;

// s[r][0 .. 16 V) = scale * sum_c q[r][c] kt[c][0 ..], c in order; kt one
// panel of keys, [d, 32]. With `mx`, mx[r] also takes the max of the row's
// scores in the lanes of `valid`, while they are still in registers.
template <int R, int V>
MURNVALE_TILE_AVX512 void scoreTile(const float* q, std::int64_t d, const float* kt, float scale, float* s, std::int64_t lds,
                                    __m512* mx, const __mmask16* valid) {
    __m512 acc[R][V];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
#pragma GCC unroll 4
    for (std::int64_t c = 0; c < d; ++c) {
        __m512 k[V];
        _mm_prefetch(reinterpret_cast<const char*>(kt + (c + 8) * kKeyPanel), _MM_HINT_T0);
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) k[v] = _mm512_loadu_ps(kt + c * kKeyPanel + 16 * v);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(q[r * d + c]);
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(x, k[v], acc[r][v]);
        }
    }
    const __m512 sc = _mm512_set1_ps(scale);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            const __m512 out = scale == 1.0f ? acc[r][v] : _mm512_mul_ps(acc[r][v], sc);
            _mm512_storeu_ps(s + r * lds + 16 * v, out);
            if (mx) mx[r] = _mm512_mask_max_ps(mx[r], valid[v], mx[r], out);
        }
}

template <int R>
MURNVALE_TILE_AVX512 void scoreRows(const float* q, std::int64_t d, const float* kt, std::int64_t keys, float scale, float* s,
                                    std::int64_t lds, float* rowMax, std::int64_t valid) {
    constexpr int V = kKeyPanel / 16;
    __m512 mx[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) mx[r] = _mm512_set1_ps(rowMax ? rowMax[r] : 0.0f);
    for (std::int64_t j = 0; j < keys; j += kKeyPanel) {
        __mmask16 lanes[V];
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            const std::int64_t left = std::clamp<std::int64_t>(valid - j - 16 * v, 0, 16);
            lanes[v] = tailMask(left);
        }
        scoreTile<R, V>(q, d, kt + j * d, scale, s + j, lds, rowMax ? mx : nullptr, lanes);
    }
    if (rowMax)
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) rowMax[r] = _mm512_reduce_max_ps(mx[r]);
}

// exp(x) for x <= 0 (Cephes' polynomial on a quarter of ln 2, scaled by 2^n):
// within 2 ulp; below -87 (and -inf) exactly 0.
MURNVALE_TILE_AVX512 inline __m512 expNonPositive(__m512 x) {
    const __mmask16 live = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.0f), _CMP_GE_OQ);
    x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_maskz_scalef_ps(live, p, n);
}

// acc[r][c0 .. c0 + 16 V) = acc[r][c0 ..] rescale[r] + sum_j p[r][j] v[j][c0 ..],
// j in order; the last vector keeps only the lanes of `last`.
template <int R, int V>
MURNVALE_TILE_AVX512 void valueTile(const float* p, std::int64_t ldp, std::int64_t keys, const float* v, std::int64_t d,
                                    __mmask16 last, float* acc, const float* rescale) {
    __m512 o[R][V];
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
        #pragma GCC unroll 16
        for (int i = 0; i < V; ++i) {
            o[r][i] = _mm512_maskz_loadu_ps(i == V - 1 ? last : 0xffff, acc + r * d + 16 * i);
            if (rescale && rescale[r] != 1.0f) o[r][i] = _mm512_mul_ps(o[r][i], _mm512_set1_ps(rescale[r]));
        }
    for (std::int64_t j = 0; j < keys; ++j) {
        __m512 x[V];
        #pragma GCC unroll 16
        for (int i = 0; i < V; ++i) x[i] = _mm512_maskz_loadu_ps(i == V - 1 ? last : 0xffff, v + j * d + 16 * i);
        #pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512 w = _mm512_set1_ps(p[r * ldp + j]);
            #pragma GCC unroll 16
            for (int i = 0; i < V; ++i) o[r][i] = _mm512_fmadd_ps(w, x[i], o[r][i]);
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
        #pragma GCC unroll 16
        for (int i = 0; i < V; ++i) _mm512_mask_storeu_ps(acc + r * d + 16 * i, i == V - 1 ? last : 0xffff, o[r][i]);
}

template <int R>
MURNVALE_TILE_AVX512 void valueRows(const float* p, std::int64_t ldp, std::int64_t keys, const float* v, std::int64_t d, float* acc,
                                    const float* rescale) {
    for (std::int64_t c0 = 0; c0 < d; c0 += 64) {
        const std::int64_t width = std::min<std::int64_t>(64, d - c0);
        const int vectors = static_cast<int>((width + 15) / 16);
        const __mmask16 last = tailMask(width - 16 * (vectors - 1));
        switch (vectors) {
        case 1: valueTile<R, 1>(p, ldp, keys, v + c0, d, last, acc + c0, rescale); break;
        case 2: valueTile<R, 2>(p, ldp, keys, v + c0, d, last, acc + c0, rescale); break;
        case 3: valueTile<R, 3>(p, ldp, keys, v + c0, d, last, acc + c0, rescale); break;
        default: valueTile<R, 4>(p, ldp, keys, v + c0, d, last, acc + c0, rescale); break;
        }
    }
}

template <int... R>
constexpr auto scoreKernels(std::integer_sequence<int, R...>) {
    return std::array{&scoreRows<R + 1>...};
}
template <int... R>
constexpr auto valueKernels(std::integer_sequence<int, R...>) {
    return std::array{&valueRows<R + 1>...};
}
}  // namespace

bool attentionTilesAvailable() {
    static const bool supported = __builtin_cpu_supports("avx512f");
    return supported;
}

std::int64_t attentionScoreRows() { return kScoreRows; }

std::int64_t attentionKeyPanel() { return kKeyPanel; }

void attentionScores(const float* q, std::int64_t rows, std::int64_t d, const float* kt, std::int64_t keys, float scale, float* s,
                     std::int64_t lds, float* rowMax, std::int64_t valid) {
    static constexpr auto kernels = scoreKernels(std::make_integer_sequence<int, kScoreRows>{});
    for (std::int64_t r = 0; r < rows; r += kScoreRows) {
        const std::int64_t n = std::min<std::int64_t>(kScoreRows, rows - r);
        kernels[static_cast<std::size_t>(n - 1)](q + r * d, d, kt, keys, scale, s + r * lds, lds, rowMax ? rowMax + r : nullptr, valid);
    }
}

MURNVALE_TILE_AVX512 float attentionWeights(float* row, std::int64_t width, std::int64_t lo, std::int64_t hi, float shift) {
    const __m512 m = _mm512_set1_ps(shift);
    const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    __m512 sum = _mm512_setzero_ps();
    for (std::int64_t j = 0; j < width; j += 16) {
        if (j >= lo && j + 16 <= hi) {  // every lane inside: no masks to form
            const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_loadu_ps(row + j), m));
            _mm512_storeu_ps(row + j, e);
            sum = _mm512_add_ps(sum, e);
            continue;
        }
        // The lanes inside [lo, hi) and inside the row.
        const __m512i at = _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(j)));
        const __mmask16 in = _mm512_cmp_epi32_mask(at, _mm512_set1_epi32(static_cast<int>(lo)), _MM_CMPINT_NLT) &
                             _mm512_cmp_epi32_mask(at, _mm512_set1_epi32(static_cast<int>(hi)), _MM_CMPINT_LT);
        const __mmask16 stored = tailMask(width - j);
        const __m512 e = _mm512_maskz_mov_ps(in, expNonPositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(in, row + j), m)));
        _mm512_mask_storeu_ps(row + j, stored, e);
        sum = _mm512_add_ps(sum, e);
    }
    return _mm512_reduce_add_ps(sum);
}

void attentionValues(const float* p, std::int64_t rows, std::int64_t ldp, std::int64_t keys, const float* v, std::int64_t d, float* acc,
                     const float* rescale) {
    static constexpr auto kernels = valueKernels(std::make_integer_sequence<int, kValueRows>{});
    for (std::int64_t r = 0; r < rows; r += kValueRows) {
        const std::int64_t n = std::min<std::int64_t>(kValueRows, rows - r);
        kernels[static_cast<std::size_t>(n - 1)](p + r * ldp, ldp, keys, v, d, acc + r * d, rescale ? rescale + r : nullptr);
    }
}

}  // namespace murnvale::rt::detail
